#pragma once
// A network namespace of the test's own: created with a unique name, removed
// when the object goes. Code runs inside it on a thread of its own (a
// network namespace is a per-thread property), so the test process itself
// stays in the host's namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace nettest {

class Netns {
public:
    // True when this process may create namespaces (root and `ip netns`).
    static bool available() {
        return ::geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1") == 0;
    }

    Netns() {
        static std::atomic<int> serial{0};
        m_name = "vxnet" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
        // A namespace of this name can only be left over by a dead process
        // that had this pid (killed before its clean-up ran).
        run("ip netns delete " + m_name + " 2>/dev/null");
        m_ok = run("ip netns add " + m_name) && run("ip netns exec " + m_name + " ip link set lo up");
    }

    ~Netns() { run("ip netns delete " + m_name + " 2>/dev/null"); }

    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;

    bool ok() const { return m_ok; }
    const std::string &name() const { return m_name; }

    // Runs a command inside the namespace; true when it exits with 0.
    bool exec(const std::string &command) { return run("ip netns exec " + m_name + " " + command); }

    // Runs fn on a thread that has joined the namespace; false when the
    // thread could not join it.
    bool runInside(const std::function<void()> &fn) {
        bool joined = false;
        std::thread worker([&] {
            int fd = ::open(("/var/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            joined = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (joined) fn();
        });
        worker.join();
        return joined;
    }

private:
    static bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

    std::string m_name;
    bool m_ok = false;
};

}  // namespace nettest
