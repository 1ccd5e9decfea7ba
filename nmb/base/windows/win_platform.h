// Platform words of the Windows build (included through nmb/base/platform.h only).
//
// WinSock's headers must come before <windows.h>; every file of the build
// reaches them through here, so the order holds everywhere. A socket is a
// SOCKET, and a handle's engine binding is its thread-pool I/O object.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// <wingdi.h> defines ERROR (a region kind) as a macro, which the portable
// code uses as an enumerator; nothing in this build uses the macro.
#ifdef ERROR
#undef ERROR
#endif

struct WinIoBinding;
class CS__LockSem_t;
class SRWLock_t;
class SRWSharedLockGuard_t;

namespace nmb {

// A socket descriptor.
typedef SOCKET sock_t;
constexpr sock_t kInvalidSocket = INVALID_SOCKET;

// What a handle keeps of its engine binding: the socket's thread-pool I/O
// object with the count of its started operations (nmb/engine/windows/win_io.h).
typedef ::WinIoBinding* io_binding_t;

// The system lock under CS__Lock_t: a critical section when recursive, an
// unnamed semaphore of one place otherwise (any thread may release it),
// which the lock owns.
struct NativeLock {
    CRITICAL_SECTION cs;
    ::CS__LockSem_t* sem;
    bool recursive;
};
typedef NativeLock native_lock_t;

// The lock of an object that no thread takes twice, and the guard of its
// look-ups (shared mode): a slim reader/writer lock (nmb/base/windows/srw_lock.h).
typedef ::SRWLock_t plain_lock_t;
typedef ::SRWSharedLockGuard_t SharedGuard_t;

// The error number of a refused connection (ERROR_CONNECTION_REFUSED).
constexpr int kConnRefusedError = 1225;
// What a non-blocking connect that goes on in the background fails with.
constexpr int kConnectInProgressError = WSAEWOULDBLOCK;
// The errors of a name that cannot be resolved: the resolver's own codes
// (host not found, try again, no recovery, no data).
constexpr int kNameErrorFirst = 11001;
constexpr int kNameErrorLast = 11004;

}  // namespace nmb
