#pragma once
// Whether this process still holds a given socket. A UDP socket handed to the
// library with nolt_bind_udp is the library's from then on: it closes it when
// the last link on it is released, and the caller must not close it too. The
// socket is named by its inode: a closed descriptor's number is soon given to
// another file, an inode is not while the socket lives.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace nolttest {

inline ino_t socketInode(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

inline bool processHoldsSocket(ino_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool held = false;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir)) {
            char target[64];
            std::string path = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) held = true;
        }
        closedir(dir);
    }
    return held;
}

}  // namespace nolttest
