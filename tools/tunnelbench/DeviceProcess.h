// The simulated device in its own process: started with its options, told
// commands on its standard input, its output lines collected by a thread.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunnelbench {

class DeviceProcess {
public:
    // BINARY --tunnel KIND [--peer-port PEER] and the extra options (no port: 0).
    DeviceProcess(const std::string& binary, const std::string& kind, int peerPort,
                  const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {binary, "--tunnel", kind};
        if (peerPort > 0) args.insert(args.end(), {"--peer-port", std::to_string(peerPort)});
        args.insert(args.end(), extra.begin(), extra.end());
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_reader = std::thread([this, fd = out[0]] { readLines(fd); });
    }
    ~DeviceProcess()
    {
        command("quit");
        if (m_stdin >= 0) close(m_stdin);
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 300 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        if (m_reader.joinable()) m_reader.join();
    }

    void command(const std::string& line)
    {
        if (m_stdin < 0) return;
        const std::string text = line + "\n";
        (void)!write(m_stdin, text.data(), text.size());
    }
    // The device's port from its "tunnel IP:PORT" line; 0 when none came.
    // A loaded machine may start the device slowly: the wait ends when the
    // line comes or the device's output ends, the long bound only catches
    // a device that hangs before it binds.
    int port()
    {
        std::string line;
        if (!waitLine("tunnel ", 120000, &line)) return 0;
        return std::atoi(line.substr(line.rfind(':') + 1).c_str());
    }
    // False when no such line came within MS or the device's output ended.
    bool waitLine(const std::string& prefix, int ms, std::string* found = nullptr)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        bool seen = false;
        m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const std::string& l : m_lines)
                if (l.compare(0, prefix.size(), prefix) == 0) {
                    if (found != nullptr) *found = l;
                    seen = true;
                    return true;
                }
            return m_ended;
        });
        return seen;
    }
    pid_t pid() const { return m_pid; }
    // "running", or how the device ended ("exit N", "signal N"); the
    // child is left to the destructor to reap.
    std::string status() const
    {
        if (m_pid <= 0) return "not started";
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return "unknown";
        if (info.si_pid != m_pid) return "running";
        return std::string(info.si_code == CLD_EXITED ? "exit " : "signal ") + std::to_string(info.si_status);
    }
    // Every line so far, in the device's order.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    size_t countLines(const std::string& prefix)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const std::string& l : m_lines) n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

private:
    void readLines(int fd)
    {
        FILE* in = fdopen(fd, "r");
        char text[70000];
        while (in != nullptr && fgets(text, sizeof text, in) != nullptr) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.emplace_back(text, strcspn(text, "\r\n"));
            m_cv.notify_all();
        }
        if (in != nullptr) fclose(in);
        std::lock_guard<std::mutex> guard(m_lock);
        m_ended = true;
        m_cv.notify_all();
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    bool m_ended = false;  // the device's output closed: no line will come
};

}  // namespace tunnelbench
