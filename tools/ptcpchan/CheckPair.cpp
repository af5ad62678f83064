// The pair: both ends as child processes of this program, talking to it by
// lines on their standard input and output.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CheckOptions.h"
#include "LibraryLines.h"

namespace PtcpCheck {

namespace {

constexpr int kMarkTries = 100;
constexpr int kMarkPauseMs = 20;
constexpr unsigned long long kFreshMs = 100;

// One child process with a pipe each way; its lines are echoed to `out`.
class EndProcess {
public:
    explicit EndProcess(FILE* out) : m_echo(out) {}

    bool start(const char* self, const CheckOptions& options, const char* role) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0) return false;
        if (pipe(fromChild) != 0) {
            closePair(toChild);
            return false;
        }
        const std::string& netns = std::string(role) == "listen" ? options.listenNetns : options.connectNetns;
        std::vector<std::string> args;
        if (!netns.empty()) args = {"/usr/sbin/ip", "netns", "exec", netns};
        // A benchmark measures one end by running it under a command of its
        // own (words separated by spaces, the end's command line after them).
        const char* prefix = getenv(std::string(role) == "listen" ? "PTCP_CHECK_LISTEN_PREFIX" : "PTCP_CHECK_CONNECT_PREFIX");
        for (std::istringstream words(prefix != nullptr ? prefix : ""); ;) {
            std::string word;
            if (!(words >> word)) break;
            args.push_back(word);
        }
        std::vector<std::string> own = {self,
                                          "--role", role,
                                          "--kind", kindName(options.kind),
                                          "--bytes", std::to_string(options.bytes),
                                          "--packet", std::to_string(options.packetSize),
                                          "--silence-ms", std::to_string(options.silenceMs),
                                          "--limit-ms", std::to_string(options.limitMs),
                                          "--buffer", std::to_string(options.bufferBytes),
                                          "--listen-ip", options.listenIp,
                                          "--connect-ip", options.connectIp};
        args.insert(args.end(), own.begin(), own.end());
        if (options.oneWay) args.push_back("--one-way");
        const std::vector<std::string> libraryLines = cli::libraryLineArguments();
        args.insert(args.end(), libraryLines.begin(), libraryLines.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0) {
            closePair(toChild);
            closePair(fromChild);
            return false;
        }
        if (m_pid == 0) {
            // The end dies with this process, however it ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            closePair(toChild);
            closePair(fromChild);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        m_in = toChild[1];
        m_out = fromChild[0];
        return true;
    }

    ~EndProcess() {
        kill();
        if (m_in >= 0) close(m_in);
        if (m_out >= 0) close(m_out);
    }

    void send(const std::string& line) {
        if (m_pid <= 0) return;
        std::string text = line + "\n";
        if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            fprintf(stderr, "could not write to child %d\n", static_cast<int>(m_pid));
        }
    }

    // Reads lines until one starts with `word`; false when the end's output
    // ends first. No time limit of its own: each end bounds itself (its
    // transfer's watchdog, its channel's time-outs, the silence watch).
    bool waitFor(const char* word, std::string& found) {
        for (;;) {
            size_t eol;
            while ((eol = m_buffer.find('\n')) != std::string::npos) {
                std::string line = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                fprintf(m_echo, "%s\n", line.c_str());
                m_lines.push_back(line);
                if (line.compare(0, strlen(word), word) == 0) {
                    found = line;
                    return true;
                }
            }
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, -1) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0) return false;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    const std::vector<std::string>& lines() const { return m_lines; }

    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        reap();
    }

    // The exit status, or -1 when the child did not exit normally.
    int reap() {
        if (m_pid <= 0) return m_status;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }

private:
    static void closePair(int fds[2]) {
        close(fds[0]);
        close(fds[1]);
    }

    FILE* m_echo;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_buffer;
    std::vector<std::string> m_lines;
};

// Joins the two TCP-relay ends as a relay would: accepts both connections
// on 127.0.0.1 and copies each one's bytes to the other until they close.
class TcpForwarder {
public:
    ~TcpForwarder() { stop(); }

    // The port the ends connect to; 0 when no socket could listen.
    int start() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 2) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return 0;
        }
        m_accepter = std::thread([this] {
            // Both ends connect soon after learning the port, or never.
            for (int& fd : m_ends) {
                pollfd p{m_listener, POLLIN, 0};
                if (poll(&p, 1, 30000) <= 0) return;
                fd = accept(m_listener, nullptr, nullptr);
                if (fd < 0) return;
            }
            m_copiers[0] = std::thread([this] { copy(m_ends[0], m_ends[1]); });
            m_copiers[1] = std::thread([this] { copy(m_ends[1], m_ends[0]); });
        });
        return ntohs(addr.sin_port);
    }

    void stop() {
        if (m_listener >= 0) shutdown(m_listener, SHUT_RDWR);
        if (m_accepter.joinable()) m_accepter.join();
        for (int fd : m_ends)
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
        for (std::thread& t : m_copiers)
            if (t.joinable()) t.join();
        for (int& fd : m_ends) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        if (m_listener >= 0) close(m_listener);
        m_listener = -1;
    }

private:
    static void copy(int from, int to) {
        char chunk[65536];
        for (;;) {
            ssize_t n = read(from, chunk, sizeof chunk);
            if (n <= 0) break;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::send(to, chunk + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) return;
                done += w;
            }
        }
        shutdown(to, SHUT_WR);
    }

    int m_listener = -1;
    int m_ends[2] = {-1, -1};
    std::thread m_accepter;
    std::thread m_copiers[2];
};

// "key=value" fields of a report line.
std::map<std::string, std::string> fieldsOf(const std::string& line) {
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    while ((pos = line.find('=', pos)) != std::string::npos) {
        size_t start = line.rfind(' ', pos);
        size_t end = line.find(' ', pos);
        fields[line.substr(start + 1, pos - start - 1)] = line.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
        pos += 1;
    }
    return fields;
}

std::string lineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    return std::string();
}

// Why an end that never said DONE stopped: its FAIL line, or what is known.
std::string whyUnfinished(const EndProcess& end, const char* role) {
    std::string fail = lineStarting(end.lines(), "FAIL");
    if (!fail.empty()) return fail;
    return std::string("the ") + role + " end ended without a report";
}

}  // namespace

int runPair(const char* self, const CheckOptions& options, FILE* out) {
    signal(SIGPIPE, SIG_IGN);
    EndProcess listener(out), connector(out);
    if (!listener.start(self, options, "listen") || !connector.start(self, options, "connect")) {
        fprintf(out, "VERDICT FAILED: could not start the two ends\n");
        return 1;
    }
    // "PORT <role> <port>": each end learns the other's port.
    std::string listenPort, connectPort, done;
    if (!listener.waitFor("PORT", listenPort) || !connector.waitFor("PORT", connectPort)) {
        fprintf(out, "VERDICT FAILED: an end reported no port\n");
        return 1;
    }
    TcpForwarder forwarder;
    if (options.kind == ChannelKindOption::tcp) {
        // Both ends reach each other through the forwarder.
        const std::string relayPort = "PORT relay " + std::to_string(forwarder.start());
        listenPort = connectPort = relayPort;
    }
    listener.send("PEER " + connectPort.substr(connectPort.rfind(' ') + 1));
    connector.send("PEER " + listenPort.substr(listenPort.rfind(' ') + 1));
    if (options.kind == ChannelKindOption::noltSub) {
        // "HS <role> <noltfd> <mss> <session>": each end gets the other's record.
        std::string listenHs, connectHs;
        if (listener.waitFor("HS", listenHs) && connector.waitFor("HS", connectHs)) {
            listener.send("PEERHS " + connectHs.substr(connectHs.find(' ', 3) + 1));
            connector.send("PEERHS " + listenHs.substr(listenHs.find(' ', 3) + 1));
        }
    }
    const bool listenerDone = listener.waitFor("DONE", done);
    const bool connectorDone = connector.waitFor("DONE", done);
    const bool finished = listenerDone && connectorDone;

    bool silenceSeen = false;
    if (finished && options.silenceMs > 0) {
        // Kill the peer only once the listening end has just heard from it,
        // so that the silence it then sees starts when its peer dies.
        std::string mark;
        for (int tries = 0; tries < kMarkTries; ++tries) {
            listener.send("MARK");
            if (!listener.waitFor("MARK", mark)) break;
            if (std::stoull(fieldsOf(mark)["quietMs"]) < kFreshMs) break;
            usleep(kMarkPauseMs * 1000);
        }
        connector.kill();
        listener.send("WATCH");
        std::string silence;
        silenceSeen = listener.waitFor("SILENCE", silence);
    }
    listener.send("QUIT");
    connector.send("QUIT");
    listener.reap();
    connector.reap();
    forwarder.stop();

    // One verdict, once both ends have finished or failed.
    std::vector<std::string> failures;
    if (!listenerDone) failures.push_back(whyUnfinished(listener, "listening"));
    if (!connectorDone) failures.push_back(whyUnfinished(connector, "connecting"));
    if (finished) {
        auto l = fieldsOf(lineStarting(listener.lines(), "RESULT"));
        auto c = fieldsOf(lineStarting(connector.lines(), "RESULT"));
        auto lp = fieldsOf(lineStarting(listener.lines(), "PERF"));
        auto cp = fieldsOf(lineStarting(connector.lines(), "PERF"));
        const uint64_t back = options.oneWay ? 0 : options.bytes;  // connect -> listen
        const std::string bytes = std::to_string(options.bytes), backBytes = std::to_string(back);
        auto expect = [&](bool ok, const char* what) {
            if (!ok) failures.push_back(what);
        };
        expect(l["complete"] == "1" && c["complete"] == "1",
               "not every byte arrived unchanged (or the transfer stood still for --limit-ms)");
        expect(l["sent"] == bytes && c["received"] == bytes && l["sentHash"] == c["receivedHash"],
               "listen -> connect: length or hash differ");
        expect(c["sent"] == backBytes && l["received"] == backBytes && c["sentHash"] == l["receivedHash"],
               "connect -> listen: length or hash differ");
        // The receive figure counts what the end took off its channel: its
        // stream and the keep-alives of a peer that finished first. Over TCP
        // the figures also count the frames' headers, and a frame as it is
        // cut from the stream, before it is taken.
        const bool framed = options.kind == ChannelKindOption::tcp;
        auto counts = [&](const std::string& figure, uint64_t moved) {
            if (figure.empty()) return false;
            uint64_t kb = std::stoull(figure);
            return framed ? kb >= (moved >> 10) && kb <= ((moved + moved / 100) >> 10) + 1 : kb == (moved >> 10);
        };
        auto took = [](std::map<std::string, std::string>& perf, uint64_t stream) {
            uint64_t bytes = perf["took"].empty() ? 0 : std::stoull(perf["took"]);
            return bytes >= stream ? bytes : 0;  // less than the stream: counted wrong
        };
        expect(counts(lp["sendKB"], options.bytes) && counts(cp["recvKB"], took(cp, options.bytes)) &&
                   counts(cp["sendKB"], back) && counts(lp["recvKB"], took(lp, back)),
               "the channel figures do not count the bytes moved");
        const std::string transport = std::to_string(options.kind == ChannelKindOption::ptcp  ? 0
                                                     : options.kind == ChannelKindOption::tcp ? 2
                                                                                               : 1);
        expect(lp["transport"] == transport && cp["transport"] == transport,
               "the channels report another transport");
        if (options.silenceMs > 0) {
            auto s = fieldsOf(lineStarting(listener.lines(), "SILENCE"));
            bool quietBefore = !s["quietAtStartMs"].empty() && std::stoull(s["quietAtStartMs"]) < options.silenceMs;
            expect(silenceSeen && quietBefore && s["state"] == "4" && s["reason"] == "6",
                   "the listening end was not lost by silence after its peer stopped");
        }
    }
    if (failures.empty()) {
        fprintf(out, "VERDICT ok: %s bytes %s arrived unchanged and the figures count them%s\n",
                std::to_string(options.bytes).c_str(), options.oneWay ? "one way" : "each way",
                options.silenceMs > 0 ? "; the listening end was lost by silence" : "");
        return 0;
    }
    std::string text;
    for (const std::string& f : failures) text += (text.empty() ? "" : "; ") + f;
    fprintf(out, "VERDICT FAILED: %s\n", text.c_str());
    return 1;
}

}  // namespace PtcpCheck
