// Real TCP servers behind the simulated device: an echo server and a file
// server that sends a seeded stream and hashes what it is sent. Both listen
// on 127.0.0.1 and serve each connection on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTestSupport.h"
#include "ProxyTestSupport.h"
#include "progress.h"

namespace ProxyTest {

// Seeded byte streams and their SHA-256, in chunks.
class StreamHash {
public:
    StreamHash() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr); }
    ~StreamHash() { EVP_MD_CTX_free(m_ctx); }
    void update(const char* bytes, size_t size)
    {
        EVP_DigestUpdate(m_ctx, bytes, size);
        m_size += size;
    }
    std::string hex()
    {
        unsigned char digest[32];
        unsigned len = 0;
        EVP_DigestFinal_ex(m_ctx, digest, &len);
        static const char d[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) out += std::string{d[digest[i] >> 4], d[digest[i] & 15]};
        return out;
    }
    uint64_t size() const { return m_size; }

private:
    EVP_MD_CTX* m_ctx;
    uint64_t m_size = 0;
};

inline void streamChunk(uint32_t seed, uint64_t offset, char* out, size_t size)
{
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(ChannelTest::streamByte(seed, offset + i));
}

inline std::string streamHash(uint32_t seed, uint64_t total)
{
    StreamHash h;
    char buf[65536];
    for (uint64_t at = 0; at < total;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, total - at));
        streamChunk(seed, at, buf, n);
        h.update(buf, n);
        at += n;
    }
    return h.hex();
}

// Writes `total` bytes of the stream to fd; false on error or when the
// other side took nothing for testsupport::kNoProgressMs (a hang). With
// `until`, for a reader that holds by design: a wait for room has no bound
// and ends (false) once *until is set.
inline bool sendStream(int fd, uint32_t seed, uint64_t total, std::atomic<uint64_t>* progress = nullptr,
                       const std::atomic<bool>* until = nullptr)
{
    char buf[65536];
    for (uint64_t at = 0; at < total;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, total - at));
        streamChunk(seed, at, buf, n);
        for (size_t done = 0; done < n;) {
            pollfd p{fd, POLLOUT, 0};
            if (until != nullptr && until->load()) return false;
            const int ready = ::poll(&p, 1, until != nullptr ? 100 : testsupport::kNoProgressMs);
            if (ready != 1 && until != nullptr) continue;
            if (ready != 1) return false;
            const ssize_t k = ::send(fd, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (k <= 0) return false;
            done += static_cast<size_t>(k);
            if (progress != nullptr) progress->fetch_add(static_cast<uint64_t>(k));
        }
        at += n;
    }
    return true;
}

// Reads until `total` bytes, the end, or testsupport::kNoProgressMs without
// a byte (a hang); the hash of what came, its size in *got.
inline std::string receiveStream(int fd, uint64_t total, uint64_t* got = nullptr,
                                 std::atomic<uint64_t>* progress = nullptr)
{
    StreamHash h;
    char buf[65536];
    while (h.size() < total) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, testsupport::kNoProgressMs) != 1) break;
        const ssize_t k = ::recv(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, total - h.size())), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        h.update(buf, static_cast<size_t>(k));
        if (progress != nullptr) progress->store(h.size());
    }
    if (got != nullptr) *got = h.size();
    return h.hex();
}

class TcpServer {
public:
    virtual ~TcpServer() { stop(); }
    uint16_t port() const { return m_port; }
    // Connections whose serving has ended (the other side closed, or the
    // server's own stream is out).
    size_t finished() const { return m_finished.load(); }
    void stop()
    {
        m_stop = true;
        if (m_acceptor.joinable()) m_acceptor.join();
        for (std::thread& t : m_workers) t.join();
        m_workers.clear();
        if (m_listener >= 0) ::close(m_listener);
        m_listener = -1;
    }

protected:
    void start()
    {
        m_listener = boundLoopbackTcp(m_port, 16);
        m_acceptor = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_listener, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                const int fd = ::accept(m_listener, nullptr, nullptr);
                if (fd >= 0) m_workers.emplace_back([this, fd] {
                    serve(fd);
                    ::close(fd);
                    ++m_finished;
                });
            }
        });
    }
    virtual void serve(int fd) = 0;

    std::atomic<bool> m_stop{false};

private:
    std::atomic<size_t> m_finished{0};
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
};

class EchoServer : public TcpServer {
public:
    EchoServer() { start(); }
    ~EchoServer() override { stop(); }

private:
    void serve(int fd) override
    {
        char buf[65536];
        for (;;) {
            const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
            if (k <= 0) return;
            for (ssize_t done = 0; done < k;) {
                const ssize_t w = ::send(fd, buf + done, static_cast<size_t>(k - done), MSG_NOSIGNAL);
                if (w <= 0) return;
                done += w;
            }
        }
    }
};

// Sends `size` bytes of stream `seed` and hashes the same number of bytes
// it is sent; the upload hashes are kept in arrival order.
class FileServer : public TcpServer {
public:
    FileServer(uint32_t seed, uint64_t size) : m_seed(seed), m_size(size) { start(); }
    ~FileServer() override { stop(); }
    std::vector<std::string> uploads()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_uploads;
    }

private:
    void serve(int fd) override
    {
        std::thread sender([this, fd] { sendStream(fd, m_seed, m_size); });
        const std::string hash = receiveStream(fd, m_size);
        sender.join();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_uploads.push_back(hash);
        }
        // The client closes first: its last bytes are never behind a close.
        char byte;
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1 && ::recv(fd, &byte, 1, 0) <= 0) return;
        }
    }
    uint32_t m_seed;
    uint64_t m_size;
    std::mutex m_lock;
    std::vector<std::string> m_uploads;
};

}  // namespace ProxyTest
