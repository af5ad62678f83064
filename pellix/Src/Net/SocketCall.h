#pragma once
// The socket call layer: one free function per system socket call, passing
// its arguments through to the platform layer and returning its result
// (SOCKET_ERROR = -1 on failure, the reason from sockLastError).
#include "Net/IoVec.h"
#include "platform/winsock.h"

namespace Vornex {
namespace DAZEzaruz {

// The most pieces one gather send hands to the system.
constexpr int kMaxSendPieces = 32;

int sockCreate(int family, int type, int protocol);
int sockClose(int fd);
int sockBind(int fd, const sockaddr *addr, int len);
int sockListen(int fd, int backlog);
int sockAccept(int fd, sockaddr *addr, int *len);
int sockConnect(int fd, const sockaddr *addr, int len);
int sockSend(int fd, const char *data, int len);
int sockSendTo(int fd, const char *data, int len, const sockaddr *to, int toLen);
int sockRecv(int fd, char *buf, int size);
int sockRecvFrom(int fd, char *buf, int size, sockaddr *from, int *fromLen);
// -1 without calling the system when value or len is null.
int sockGetOpt(int fd, int level, int name, void *value, int *len);
int sockSetOpt(int fd, int level, int name, const void *value, int len);
int sockGetName(int fd, sockaddr *addr, int *len);
int sockGetPeerName(int fd, sockaddr *addr, int *len);
int sockSelect(int nfds, vxplat::WsaFdSet *readSet, vxplat::WsaFdSet *writeSet, vxplat::WsaFdSet *exceptSet,
               const timeval *timeout);
int sockSetNonBlocking(int fd, bool on);
// Gathers up to kMaxSendPieces pieces into one send; the bytes sent or -1.
int sockSendPieces(int fd, const IoVec *pieces, int count);
int sockJoinGroup(int fd, const char *group);
int sockLeaveGroup(int fd, const char *group);
// The calling thread's last socket error (a Winsock number); fd is ignored.
int sockLastError(int fd);
// The system's text of an error code, into buf of the given size.
int sockErrorText(int code, char *buf, int size);

// The socket options by number (see Socket::getOption): one get and one set
// per number; -1 for a number the table does not offer in that direction.
int sockGetOption(int fd, int option, int *value);
int sockSetOption(int fd, int option, int value);

}  // namespace DAZEzaruz
}  // namespace Vornex
