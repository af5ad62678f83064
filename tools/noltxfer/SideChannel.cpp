/*
 * Gives two processes one TCP connection and carries text lines ended by '\n' over it. One side
 * waits in sideListen, the other calls sideConnect; both then own the returned descriptor and pass
 * it to sendLine and readLine.
 */
#include "SideChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace noltxfer {

int sideListen(const char *host, int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
        close(s);
        return -1;
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    // Waits 30 s at most for the peer; the listening socket is closed after one accept.
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) {
        close(s);
        return -1;
    }
    int c = accept(s, nullptr, nullptr);
    close(s);
    return c;
}

int sideConnect(const char *host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return -1;
    // Makes 200 attempts with 50 ms between them, so the listener may start later. Each takes a
    // new socket, as one whose connect failed cannot be relied on for another try.
    for (int i = 0; i < 200; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) return s;
        close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

bool sendLine(int fd, const std::string &line) {
    std::string l = line + "\n";
    // With MSG_NOSIGNAL a closed peer gives false instead of a SIGPIPE that ends the process.
    return send(fd, l.data(), l.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(l.size());
}

bool readLine(int fd, std::string &line, int timeoutMs) {
    line.clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (line.size() < 4096) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (!line.empty() && left < 1000) left = 1000;  // the rest of a started line follows
        if (left < 0) left = 0;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) != 1) return false;
        // Reads single bytes, so nothing after the '\n' is taken from the next line.
        char c;
        if (recv(fd, &c, 1, 0) != 1) return false;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

}  // namespace noltxfer
