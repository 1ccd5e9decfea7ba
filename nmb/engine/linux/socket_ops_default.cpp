// The socket operations of the Linux build: the epoll engine's socket layer
// and its receive timers (entries of the engine's timer sets).
#define NMB_LOG_TAG "HND"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nmb/engine/install.h"
#include "nmb/core/handle.h"
#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/engine/linux/lnx_engine_internal.h"
#include "nmb/base/log.h"
#include "nmb/core/socket_layer.h"

namespace nmb {
namespace lnx {
int socketCreate(Handle_t* h, bool b, int p, Context_Manager_t* m);
int socketConnect(Message_t* m);
int socketReceive(Message_t* m);
int socketSend(Message_t* m);
void socketClose(Handle_t* h);
int socketShutdownSend(Handle_t* h);
bool socketOpenAndListen(Context_Manager_t* m, int port, int& error, char type, Logical_Protocols_Parms* p);
void stopListeners(Context_Manager_t* m);
int startEphemeralListener(Context_Manager_t* manager, Handle_t* h, int (*listenFn)(sock_t, int));
int closeSocket(sock_t socket);
}  // namespace lnx
namespace engine {
bool waitIdleLinux(void* manager, int limitMs);
}  // namespace engine
}  // namespace nmb

namespace {

// A handle's receive timer: an entry of the timer set of the pool that
// serves the handle (lnx_timers.h), without a descriptor of its own.
using nmb::engine::EngineTimer;

void* timerCreate(nmb::timeout::RecvTimer*) { return new EngineTimer(EngineTimer::RECEIVE); }

void timerStop(void* p) {
    EngineTimer* t = static_cast<EngineTimer*>(p);
    if (t != nullptr && t->m_set != nullptr) t->m_set->remove(t);
}

void timerDestroy(void* p) {
    EngineTimer* t = static_cast<EngineTimer*>(p);
    if (t == nullptr) return;
    timerStop(t);
    delete t;
}

int timerConfigure(void* p, Handle_t* handle, int seconds) {
    EngineTimer* t = static_cast<EngineTimer*>(p);
    if (t == nullptr) return EBADF;
    t->m_length = static_cast<int64_t>(seconds > 0 ? seconds : 0) * nmb::engine::recvTimerSecondLength();
    ThreadPool* io = handle ? handle->m_io : nullptr;
    nmb::engine::TimerSet* set = (io && io->m_pool) ? &io->m_pool->m_timers : nullptr;
    if (t->m_set != nullptr && t->m_set != set) t->m_set->remove(t);
    t->m_set = set;
    return set != nullptr ? 0 : EINVAL;
}

int timerStart(void* p, unsigned messageId) {
    EngineTimer* t = static_cast<EngineTimer*>(p);
    if (t == nullptr || t->m_set == nullptr) return EBADF;
    // A timer configured with 0 seconds guards nothing: the read waits for
    // its data without a deadline, and an earlier read's deadline goes.
    if (t->m_length <= 0) {
        nmb::engine::TimerSet::disarm(t);
        return 0;
    }
    return t->m_set->arm(t, nmb::engine::monotonicNs() + t->m_length, messageId);
}

void timerCancel(void* p) {
    if (p != nullptr) nmb::engine::TimerSet::disarm(static_cast<EngineTimer*>(p));
}

int timerFd(void*) { return -1; }

bool completeLater(Message_t* m, int) { return nmbCompleteSendLater(m); }

int sendNow(nmb::sock_t socket, const char* bytes, unsigned length) {
    return static_cast<int>(::send(socket, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT));
}

const nmb::SocketOps kLinuxOps = {
    nmb::lnx::socketCreate,        nmb::lnx::socketConnect, nmb::lnx::socketReceive, nmb::lnx::socketSend,
    nmb::lnx::socketClose,         nmb::lnx::socketShutdownSend, nmb::lnx::socketOpenAndListen,
    nmb::lnx::stopListeners,       timerCreate,             timerDestroy,            timerConfigure,
    timerStart,                    timerCancel,             timerStop,               timerFd,
    nmb::lnx::startEphemeralListener, nmb::lnx::closeSocket, nmb::engine::waitIdleLinux, completeLater,
    sendNow,                       nmbHandOverPolling,
    true,   // sendsFileParts
    true,   // abortsPendingOnClose
    true,   // waitsIdleAtStop
};

}  // namespace

void nmb::engine::install() { nmb::installSocketOps(&kLinuxOps); }
