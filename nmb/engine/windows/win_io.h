// The Windows socket engine's own records (nmb/windows/ only).
//
// Every socket is bound to one thread-pool I/O object whose callback is
// ioCompletionCallback. A WinIoBinding holds that object with a reference
// count: one reference for the handle that owns the socket and one for each
// started overlapped operation. The I/O object is closed when the count
// falls to 0, that is after the socket was closed and after the last
// completion ran: never while an operation can still complete on it.
//
// Every overlapped call is given an IoOp, allocated by the starter and freed
// by the completion (or by the starter when the call fails at once). The
// IoOp names its message by id, never by pointer alone: the completion
// finds the message through the manager and takes it only when it is still
// posted under that id, so a completion that arrives after its message was
// released (the handle closed, the manager stopped) changes nothing.
#pragma once

#include "nmb/base/platform.h"

#include <atomic>
#include <cstdint>

#include "nmb/core/nmb_types.h"

namespace nmb {
namespace win {
struct Listener;
struct IoOp;
}  // namespace win
}  // namespace nmb

struct WinIoBinding {
    PTP_IO io = nullptr;
    SOCKET socket = INVALID_SOCKET;
    std::atomic<long> refs{1};
    // The receive in flight (at most one per socket), for the receive
    // timer's abort; guarded by readLock.
    SRWLOCK readLock = SRWLOCK_INIT;
    nmb::win::IoOp* readOp = nullptr;
};

namespace nmb {
namespace win {

// Room AcceptEx needs for each of the two addresses.
constexpr unsigned kAcceptAddressSize = sizeof(sockaddr_in) + 16;

struct IoOp {
    OVERLAPPED ov;  // first: the completion's pointer is the IoOp
    WinIoBinding* binding;
    Context_Manager_t* manager;
    uint32_t messageId;
    Message_Type_e type;
    WSABUF buf;
    // Accepts only: the loop that posted it, the accepted socket and the
    // address areas AcceptEx fills.
    Listener* listener;
    SOCKET acceptSocket;
    char addresses[2 * kAcceptAddressSize];
};

IoOp* newOp(WinIoBinding* binding, Message_t* message, Message_Type_e type);
void freeOp(IoOp* op);

// Binds a socket to a new I/O object whose callback context is the manager;
// null with error set on failure.
WinIoBinding* bindSocket(SOCKET socket, Context_Manager_t* manager, int& error);
// An operation is about to start on the binding (StartThreadpoolIo and one
// reference), or did not start after all (CancelThreadpoolIo, reference back).
void beginIo(WinIoBinding* b);
void cancelIo(WinIoBinding* b);
// Drops one reference; the last one closes the I/O object.
void releaseBinding(WinIoBinding* b);

// An overlapped socket (WSA_FLAG_OVERLAPPED) for AF_INET/TCP. With bindIt it
// is bound exclusively (SO_EXCLUSIVEADDRUSE) to the port: on 127.0.0.1 when
// loopbackOnly, else on every interface. INVALID_SOCKET with error set.
SOCKET createBindSocket(bool bindIt, unsigned port, bool loopbackOnly, int& error);

// The extension entry points, fetched once through WSAIoctl (null when the
// provider has none).
LPFN_ACCEPTEX acceptEx(SOCKET s);
LPFN_GETACCEPTEXSOCKADDRS getAcceptExSockaddrs(SOCKET s);
LPFN_CONNECTEX connectEx(SOCKET s);

// The accept completion's step (SO_UPDATE_ACCEPT_CONTEXT, the addresses, the
// accepted socket's own binding); 0 or an error number.
int onAccept(IoOp* op, Handle_t* accepted);
// Called once for every finished accept of a loop, after its completion ran.
void acceptFinished(Listener* listener);

// Test seams.
struct WinSockCalls {
    // Submits a work item to the process's pool; false when refused.
    BOOL(WINAPI* trySubmit)(PTP_SIMPLE_CALLBACK fn, PVOID data, PTP_CALLBACK_ENVIRON env);
    // How long a refused submission waits before the next try (ms).
    DWORD submitPauseMs;
    // The most bytes one WSASend is given (0: all of the message's rest):
    // a transport that takes part of a send.
    ULONG sendLimit;
};
void setWinSockCallsForTest(const WinSockCalls* calls);
const WinSockCalls& winSockCalls();

// Aborts the receive in flight on the binding (CancelIoEx); false when none
// is in flight or it had completed already.
bool abortReceive(WinIoBinding* b);

}  // namespace win
}  // namespace nmb
