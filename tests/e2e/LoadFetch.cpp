/*
 * Runs many HTTP/1.0 GETs or PUTs at once and checks each body by length and SHA-256. loadFetch()
 * opens all the sockets non-blocking and drives them from a single poll() loop in a thread of its
 * own. A connection waits to be writable until its request, and an upload's body, is out, and to
 * be readable after that. onWritable() and onReadable() move it along and end it through finish()
 * or fail(). The outcomes are gathered once no connection is left open.
 */
#include "LoadFetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace e2e {

namespace {

uint64_t nowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// High half of each byte first, in lower case, so that a digest compares equal to
// LoadRequest::sha256 as text: 0x3f becomes "3f".
std::string hex(const unsigned char* bytes, unsigned size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) out += std::string{digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return out;
}

// One fetch: connect, send the request (and an upload's body), read the
// head, hash the body.
struct Fetch {
    int fd = -1;
    bool sent = false;     // the request is out, whole
    bool headSent = false;
    uint64_t uploaded = 0;
    uint32_t seed = 0;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sentHash{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    bool done = false;
    bool ok = false;
    std::string head;  // until the blank line
    std::string answer;  // an upload's answer body
    uint64_t body = 0;
    uint64_t started = 0;
    // Set at the opening and by each body send or receive that carried bytes; the newest one among
    // all connections decides whether the round has stalled.
    uint64_t lastMove = 0;
    double firstByteMs = -1;
    double endMs = -1;
    bool whole = false;  // untilClose: the body is all there, its close is due
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> hash{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::string failure;

    // The local port has to be read before finish() closes the socket; it lets a failure be
    // matched with other records of the same connection.
    void fail(const std::string& why)
    {
        failure = why;
        if (fd >= 0) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
                failure = "from port " + std::to_string(ntohs(local.sin_port)) + ": " + why;
        }
        finish();
    }
    // Leaves ok alone, so a caller sets it beforehand. Clearing fd keeps a second call from
    // closing a number that may by then belong to another socket.
    void finish()
    {
        done = true;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A non-blocking connect normally reports EINPROGRESS, which counts as opened here; its real
// outcome is read in onWritable(). On false the descriptor may still be open, and the caller's
// fail() closes it.
bool open(Fetch& f, const LoadRequest& r, uint64_t now)
{
    f.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (f.fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(r.port));
    inet_pton(AF_INET, r.host.c_str(), &to.sin_addr);
    f.started = f.lastMove = now;
    EVP_DigestInit_ex(f.hash.get(), EVP_sha256(), nullptr);
    EVP_DigestInit_ex(f.sentHash.get(), EVP_sha256(), nullptr);
    const int rc = ::connect(f.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return rc == 0 || errno == EINPROGRESS;
}

// An upload's bytes: a stream of the connection's own.
void uploadChunk(uint32_t seed, uint64_t offset, char* out, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        // A byte depends only on the seed and its position, so after a partial send the rest can
        // be made again without keeping a buffer. The product wraps at 64 bits and the top byte is
        // used: position 1 with seed 5 gives 0x9E.
        const uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull + seed;
        out[i] = static_cast<char>(x >> 56);
    }
}

void onWritable(Fetch& f, const LoadRequest& r, uint64_t now)
{
    if (!f.headSent) {
        int err = 0;
        socklen_t len = sizeof err;
        // The first writable event means that the connect has ended, well or badly; SO_ERROR tells
        // which.
        getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return f.fail("connect: " + std::to_string(err));
        const std::string request = r.upload ? "PUT " + r.path + " HTTP/1.0\r\nHost: " + r.host +
                                                   "\r\nContent-Length: " + std::to_string(r.size) + "\r\n\r\n"
                                             : "GET " + r.path + " HTTP/1.0\r\nHost: " + r.host + "\r\n\r\n";
        // The short request must go out in one send: a partial one counts as a failure, as no
        // position within it is kept.
        if (::send(f.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return f.fail("request not sent");
        f.headSent = true;
        // A GET turns to reading at once; an upload stays on POLLOUT until its body is out.
        f.sent = !r.upload;
        return;
    }
    char buf[65536];
    // At most 64 KiB at a time: a size of 100000 goes as 65536 and then 34464 bytes if each send
    // takes all it is given.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, r.size - f.uploaded));
    uploadChunk(f.seed, f.uploaded, buf, n);
    const ssize_t k = ::send(f.fd, buf, n, MSG_NOSIGNAL);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (k <= 0) return f.fail("upload error after " + std::to_string(f.uploaded) + " bytes");
    // Only the k bytes the socket took are hashed and counted; the others are generated and
    // offered again next time.
    EVP_DigestUpdate(f.sentHash.get(), buf, static_cast<size_t>(k));
    f.uploaded += static_cast<uint64_t>(k);
    f.lastMove = now;
    if (f.uploaded < r.size) return;
    f.sent = true;
    f.started = now;  // the answer's first byte counts from the end of the upload
}

void onReadable(Fetch& f, const LoadRequest& r, uint64_t now)
{
    char buf[65536];
    const ssize_t n = ::recv(f.fd, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return f.fail("receive error " + std::to_string(errno) + " after " + std::to_string(f.body) + " bytes");
    }
    // With the body already checked, the server's close is the good end that untilClose waits for;
    // a close at any other point is a failure.
    if (n == 0 && f.whole) {
        f.ok = true;
        f.endMs = static_cast<double>(now - f.started);
        return f.finish();
    }
    if (n == 0) return f.fail("closed after " + std::to_string(f.body) + " of " + std::to_string(r.size) + " bytes");
    if (f.whole) return f.fail("bytes after the body's " + std::to_string(r.size));
    f.lastMove = now;
    if (f.firstByteMs < 0) f.firstByteMs = static_cast<double>(now - f.started);
    size_t at = 0;
    const size_t got = static_cast<size_t>(n);
    // The test looks at the end of the collected head, so a blank line split between two receives
    // is still found.
    if (f.head.size() < 4 || f.head.compare(f.head.size() - 4, 4, "\r\n\r\n") != 0) {
        // Going byte by byte leaves `at` on the first body byte when head and body arrive
        // together.
        while (at < got && (f.head.size() < 4 || f.head.compare(f.head.size() - 4, 4, "\r\n\r\n") != 0))
            f.head += buf[at++];
        if (f.head.size() > 65536) return f.fail("head too long");
        if (f.head.size() < 4 || f.head.compare(f.head.size() - 4, 4, "\r\n\r\n") != 0) return;
        if (f.head.find(" 200 ") == std::string::npos) return f.fail("answer: " + f.head.substr(0, f.head.find('\r')));
    }
    const size_t bodyBytes = got - at;
    if (r.upload) {
        // The answer: the SHA-256 of what was sent, 64 hexadecimal digits.
        f.answer.append(buf + at, bodyBytes);
        // The digest may come in pieces; nothing is decided below 64 characters. The comparison
        // covers the whole answer, so extra characters already received make it fail.
        if (f.answer.size() < 64) return;
        unsigned char digest[32];
        unsigned size = 0;
        EVP_DigestFinal_ex(f.sentHash.get(), digest, &size);
        f.ok = f.answer == hex(digest, size);
        if (!f.ok) f.failure = "the server's SHA-256 differs";
        f.body = f.uploaded;
        f.endMs = static_cast<double>(now - f.started);
        return f.finish();
    }
    // Checked before hashing and adding, so body never exceeds r.size.
    if (f.body + bodyBytes > r.size) return f.fail("body longer than " + std::to_string(r.size));
    EVP_DigestUpdate(f.hash.get(), buf + at, bodyBytes);
    f.body += bodyBytes;
    if (f.body < r.size) return;
    // The whole body, as the answer's length says: done, as a browser is
    // (the connection's end may come later).
    if (f.head.find("Content-Length: " + std::to_string(r.size) + "\r\n") == std::string::npos)
        return f.fail("no Content-Length of " + std::to_string(r.size));
    unsigned char digest[32];
    unsigned size = 0;
    EVP_DigestFinal_ex(f.hash.get(), digest, &size);
    f.ok = hex(digest, size) == r.sha256;
    if (!f.ok) return f.fail("SHA-256 differs");
    if (!r.untilClose) {
        f.endMs = static_cast<double>(now - f.started);
        return f.finish();
    }
    // Exact so far: it ends well only with the server's close.
    f.ok = false;
    // The connection stays in the poll loop with ok false, so a stall from here on still counts as
    // a failure.
    f.whole = true;
    f.failure = "the whole body came, the connection's end did not";
}

}  // namespace

bool enterNamespace(const std::string& ns)
{
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return false;
    const int entered = ::setns(nsfd, CLONE_NEWNET);
    ::close(nsfd);
    // The thread stays in the namespace after the descriptor is closed.
    return entered == 0;
}

namespace {

// Nearest rank over the entries that are not negative. With 5 times, p = 50 gives rank 2, the
// third smallest, and p = 90 gives 3.6 + 0.5, cut to 4, the largest.
double percentile(const std::vector<double>& all, double p)
{
    std::vector<double> times;
    for (double t : all)
        if (t >= 0) times.push_back(t);
    if (times.empty()) return -1;
    std::sort(times.begin(), times.end());
    const size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(times.size() - 1) + 0.5);
    return times[std::min(rank, times.size() - 1)];
}

}  // namespace

double LoadResult::firstBytePercentile(double p) const { return percentile(firstByteMs, p); }

// Covers only connections that ended well, as loadFetch() stores -1 for the others.
double LoadResult::endPercentile(double p) const { return percentile(endMs, p); }

LoadResult loadFetch(const LoadRequest& r)
{
    LoadResult result;
    // setns() moves only the calling thread: a thread of its own fetches.
    std::thread fetcher([&] {
        if (!r.ns.empty() && !enterNamespace(r.ns)) {
            // connections is still 0 on this path, so allExact() is false.
            result.failures.push_back("cannot enter " + r.ns);
            return;
        }
        // Sized once and never resized, because owners holds pointers into it.
        std::vector<Fetch> fetches(static_cast<size_t>(r.connections));
        const uint64_t begun = nowMs();
        for (size_t i = 0; i < fetches.size(); ++i) {
            fetches[i].seed = static_cast<uint32_t>(i * 7919 + begun);
            if (!open(fetches[i], r, begun)) fetches[i].fail("socket or connect failed");
        }
        for (;;) {
            std::vector<pollfd> watch;
            std::vector<Fetch*> owners;
            const uint64_t now = nowMs();
            // A burst is served in turn: a connection whose turn has not come
            // yet is not hung while the others move.
            uint64_t roundMoved = begun;
            // With a limit of 60000 ms, a connection idle for 90 s is kept if another one moved 10
            // s ago.
            for (const Fetch& f : fetches) roundMoved = std::max(roundMoved, f.lastMove);
            for (Fetch& f : fetches) {
                if (f.done) continue;
                if (now - roundMoved > static_cast<uint64_t>(r.stallMs)) {
                    f.fail("nothing of the round moved for " + std::to_string(r.stallMs) + " ms, this one after " +
                           std::to_string(f.body) + " bytes" + (f.whole ? " (all of them), waiting for the close" : ""));
                    continue;
                }
                // One direction only: a socket with its request out is nearly always writable, and
                // POLLOUT would make the loop spin.
                watch.push_back({f.fd, static_cast<short>(f.sent ? POLLIN : POLLOUT), 0});
                owners.push_back(&f);
            }
            if (watch.empty()) break;
            // The 100 ms limit brings the loop back to the stall check even when no socket has an
            // event.
            if (::poll(watch.data(), watch.size(), 100) <= 0) continue;
            const uint64_t at = nowMs();
            for (size_t i = 0; i < watch.size(); ++i) {
                if (watch[i].revents == 0) continue;
                Fetch& f = *owners[i];
                if (!f.sent) onWritable(f, r, at);
                else onReadable(f, r, at);
            }
        }
        result.seconds = static_cast<double>(nowMs() - begun) / 1000.0;
        result.connections = r.connections;
        for (Fetch& f : fetches) {
            // Failed fetches add the part of the body they received.
            result.bytes += f.body;
            result.exact += f.ok ? 1 : 0;
            result.firstByteMs.push_back(f.firstByteMs);
            result.endMs.push_back(f.ok ? f.endMs : -1);
            // At most 8 reasons are kept; exact still tells how many connections succeeded.
            if (!f.ok && result.failures.size() < 8) result.failures.push_back(f.failure);
        }
    });
    // The thread writes result without a lock; it may be read only after this join.
    fetcher.join();
    return result;
}

LoadResult loadFetchReported(const LoadRequest& r)
{
    LoadResult got = loadFetch(r);
    for (const std::string& failure : got.failures)
        std::fprintf(stderr, "  %s:%d %s: %s\n", r.host.c_str(), r.port, r.path.c_str(), failure.c_str());
    return got;
}

}  // namespace e2e
