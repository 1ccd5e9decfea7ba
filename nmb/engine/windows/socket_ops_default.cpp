// The socket operations of the Windows build: the thread-pool socket layer
// (win_socket.cpp, win_listener.cpp) and its receive timers.
//
// A receive timer is a pool timer in the default environment. It delivers
// no event of its own: when it fires it takes the context's lock (trying,
// 1 ms apart, and giving up as soon as the timer was cancelled, so that a
// cancel waiting for the callback under that lock cannot deadlock), marks
// the timer fired and aborts the pending receive, which then completes with
// 995 and is turned into the timeout code by the context. When the receive
// had completed already, the abort fails and the fired mark is taken back:
// the data stands.
#include <cstring>

#include "nmb/core/context.h"
#include "nmb/core/handle.h"
#include "nmb/core/recv_timer.h"
#include "nmb/core/socket_layer.h"
#include "nmb/engine/install.h"
#include "nmb/engine/windows/win_io.h"
#include "nmb/engine/windows/win_listener.h"

namespace nmb {
namespace win {
int opSocketCreate(Handle_t* h, bool b, int p, Context_Manager_t* m);
int opSocketConnect(Message_t* m);
int opSocketReceive(Message_t* m);
int opSocketSend(Message_t* m);
void opSocketClose(Handle_t* h);
int opSocketShutdownSend(Handle_t* h);
bool opCompleteLater(Message_t* m, int error);
bool waitIdle(void* manager, int limitMs);
int closeSocket(sock_t socket);
int startEphemeralListener(Context_Manager_t* manager, Handle_t* listener, int (*listenFn)(sock_t, int));

namespace {
std::atomic<int64_t> g_recvSecondMs{1000};
}
void setRecvTimerSecondMsForTest(int64_t ms) { g_recvSecondMs.store(ms > 0 ? ms : 1000); }

}  // namespace win
}  // namespace nmb

namespace {

struct WinRecvTimer {
    PTP_TIMER timer = nullptr;
    nmb::timeout::RecvTimer* owner = nullptr;
    Handle_t* handle = nullptr;
    int64_t ms = 0;
};

void CALLBACK recvTimerCallback(PTP_CALLBACK_INSTANCE, PVOID data, PTP_TIMER) {
    WinRecvTimer* t = static_cast<WinRecvTimer*>(data);
    nmb::timeout::RecvTimer* owner = t->owner;
    Context_t* ctx = nullptr;
    for (;;) {
        if (owner->m_cancelled.load()) return;
        ctx = owner->m_context;
        if (!ctx) return;
        if (ctx->m_lock.tryLock()) break;
        Sleep(1);
    }
    if (!owner->m_cancelled.load()) {
        owner->m_fired = true;
        Handle_t* h = t->handle;
        if (!h || !nmb::win::abortReceive(h->m_io)) owner->m_fired = false;
    }
    ctx->m_lock.unlock();
}

void* timerCreate(nmb::timeout::RecvTimer* owner) {
    WinRecvTimer* t = new WinRecvTimer;
    t->owner = owner;
    t->timer = CreateThreadpoolTimer(recvTimerCallback, t, nullptr);
    if (!t->timer) {
        delete t;
        return nullptr;
    }
    return t;
}

void timerCancel(void* p) {
    WinRecvTimer* t = static_cast<WinRecvTimer*>(p);
    if (!t) return;
    SetThreadpoolTimer(t->timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(t->timer, TRUE);
}

void timerDestroy(void* p) {
    WinRecvTimer* t = static_cast<WinRecvTimer*>(p);
    if (!t) return;
    timerCancel(t);
    CloseThreadpoolTimer(t->timer);
    delete t;
}

int timerConfigure(void* p, Handle_t* handle, int seconds) {
    WinRecvTimer* t = static_cast<WinRecvTimer*>(p);
    if (!t) return -1;
    t->handle = handle;
    t->ms = static_cast<int64_t>(seconds > 0 ? seconds : 0) * nmb::win::g_recvSecondMs.load();
    return 0;
}

int timerStart(void* p, unsigned) {
    WinRecvTimer* t = static_cast<WinRecvTimer*>(p);
    if (!t) return -1;
    // A timer configured with 0 seconds guards nothing: a due time of 0
    // would fire at once, so the read waits without one, and an earlier
    // read's due time goes.
    if (t->ms <= 0) {
        SetThreadpoolTimer(t->timer, nullptr, 0, 0);
        return 0;
    }
    ULARGE_INTEGER u;
    u.QuadPart = static_cast<ULONGLONG>(-(t->ms * 10000));
    FILETIME due;
    due.dwLowDateTime = u.LowPart;
    due.dwHighDateTime = u.HighPart;
    SetThreadpoolTimer(t->timer, &due, 0, 0);
    return 0;
}

int timerFd(void*) { return -1; }

// WinSock has no per-call flag for a send that must not wait: the socket
// becomes non-blocking, which is all it is used for until it closes, right
// after.
int sendNow(nmb::sock_t socket, const char* bytes, unsigned length) {
    u_long on = 1;
    if (::ioctlsocket(socket, FIONBIO, &on) != 0) return -1;
    return ::send(socket, bytes, static_cast<int>(length), 0);
}

const nmb::SocketOps kWindowsOps = {
    nmb::win::opSocketCreate,        // socketCreate
    nmb::win::opSocketConnect,       // socketConnect
    nmb::win::opSocketReceive,       // socketReceive
    nmb::win::opSocketSend,          // socketSend
    nmb::win::opSocketClose,         // socketClose
    nmb::win::opSocketShutdownSend,  // socketShutdownSend
    nmb::win::socketOpenAndListen,   // socketOpenAndListen
    nmb::win::stopListeners,         // stopListeners
    timerCreate,                     // timerCreate
    timerDestroy,                    // timerDestroy
    timerConfigure,                  // timerConfigure
    timerStart,                      // timerStart
    timerCancel,                     // timerCancel
    timerCancel,                     // timerStop
    timerFd,                         // timerFd
    nmb::win::startEphemeralListener,  // startEphemeralListener
    nmb::win::closeSocket,           // closeSocket
    nmb::win::waitIdle,              // waitIdle
    nmb::win::opCompleteLater,       // completeLater
    sendNow,                         // sendNow
    nullptr,                         // aboutToWait: the thread pool adds threads itself
    false,                           // sendsFileParts
    false,                           // abortsPendingOnClose
    false,                           // waitsIdleAtStop
};

}  // namespace

void nmb::engine::install() { nmb::installSocketOps(&kWindowsOps); }
