#pragma once
// One build of the library loaded with dlopen (RTLD_LOCAL) and called
// through dlsym, so that both builds can be driven in one process.
#include <dlfcn.h>

#include "NoltPump.h"
#include "nolt/nolt.h"

namespace nolttest {

struct LoadedBuild {
    void *handle;
    // The calls the tests make; null when the object lacks the name.
    int (*initialization)(nolt_init_config_t *);
    int (*deinitialization)();
    int (*socket)(int, int, int);
    int (*bind)(int, const sockaddr *, int);
    int (*bind_udp)(int, int);
    int (*listen)(int, int);
    int (*accept)(int, sockaddr *, int *);
    int (*getsockname)(int, sockaddr *, int *);
    int (*connect)(int, const sockaddr *, int);
    int (*connect_without_hs)(int, const sockaddr *, int);
    int (*set_handshakeinfo)(int, nolt_handshake_info_t *);
    int (*setsockopt)(int, int, int, const void *, int);
    int (*getsockstatus)(int);
    int (*send)(int, const char *, int, int);
    int (*recv)(int, char *, int, int);
    int (*close)(int);
    void (*attach_print)(nolt_print_callback);

    // The objects stay loaded: the debugger output they log to keeps a
    // block for the life of the process, which unloading would leak.
    explicit LoadedBuild(const char *path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        initialization = fn<int(nolt_init_config_t *)>("nolt_initialization");
        deinitialization = fn<int()>("nolt_deinitialization");
        socket = fn<int(int, int, int)>("nolt_socket");
        bind = fn<int(int, const sockaddr *, int)>("nolt_bind");
        bind_udp = fn<int(int, int)>("nolt_bind_udp");
        listen = fn<int(int, int)>("nolt_listen");
        accept = fn<int(int, sockaddr *, int *)>("nolt_accept");
        getsockname = fn<int(int, sockaddr *, int *)>("nolt_getsockname");
        connect = fn<int(int, const sockaddr *, int)>("nolt_connect");
        connect_without_hs = fn<int(int, const sockaddr *, int)>("nolt_connect_without_hs");
        set_handshakeinfo = fn<int(int, nolt_handshake_info_t *)>("nolt_set_handshakeinfo");
        setsockopt = fn<int(int, int, int, const void *, int)>("nolt_setsockopt");
        getsockstatus = fn<int(int)>("nolt_getsockstatus");
        send = fn<int(int, const char *, int, int)>("nolt_send");
        recv = fn<int(int, char *, int, int)>("nolt_recv");
        close = fn<int(int)>("nolt_close");
        attach_print = fn<void(nolt_print_callback)>("nolt_attach_print");
    }
    template <class F>
    F *fn(const char *name) {
        return handle == nullptr ? nullptr : reinterpret_cast<F *>(dlsym(handle, name));
    }
    NoltIo io() const { return NoltIo{send, recv}; }
};

}  // namespace nolttest
