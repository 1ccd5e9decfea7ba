// The socket operations of the Linux build: the epoll engine's socket layer
// and its receive timers.
#define NMB_LOG_TAG "HND"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nmb/engine/install.h"
#include "nmb/handle.h"
#include "nmb/linux/lnx_engine.h"
#include "nmb/linux/lnx_engine_internal.h"
#include "nmb/log.h"
#include "nmb/socket_layer.h"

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

// A handle's receive timer: a timerfd on the monotonic clock, registered in
// the receive set of the engine that serves the handle under the read's
// message id with bit 31 set.
struct LinuxRecvTimer {
    int fd = -1;
    int epoll = -1;
    bool registered = false;
    struct itimerspec spec = {};
};

void* timerCreate(nmb::timeout::RecvTimer*) {
    LinuxRecvTimer* t = new LinuxRecvTimer();
    t->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    return t;
}

void timerStop(void* p) {
    LinuxRecvTimer* t = static_cast<LinuxRecvTimer*>(p);
    if (t == nullptr || t->fd < 0) return;
    struct itimerspec zero = {};
    timerfd_settime(t->fd, 0, &zero, nullptr);
    // The timer is disarmed first: a registration that cannot be removed
    // stays without events, is replaced by the next start and is tried
    // again by the next stop.
    if (t->registered && t->epoll >= 0 && nmb::engine::detail::epollCtl(t->epoll, EPOLL_CTL_DEL, t->fd, 0, 0) != 0 &&
        errno != ENOENT) {
        NMB_LOG(LOG_W) << "erro " << errno << " ao remover timer_fd=" << t->fd << " do epoll_fd_r=" << t->epoll;
        return;
    }
    t->registered = false;
}

void timerDestroy(void* p) {
    LinuxRecvTimer* t = static_cast<LinuxRecvTimer*>(p);
    if (t == nullptr) return;
    timerStop(t);
    if (t->fd >= 0) close(t->fd);
    delete t;
}

int timerConfigure(void* p, Handle_t* handle, int seconds) {
    LinuxRecvTimer* t = static_cast<LinuxRecvTimer*>(p);
    if (t == nullptr || t->fd < 0) return EBADF;
    std::memset(&t->spec, 0, sizeof t->spec);
    int64_t ns = static_cast<int64_t>(seconds > 0 ? seconds : 0) * nmb::engine::recvTimerSecondLength();
    t->spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    t->spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000LL);
    ThreadPool* io = handle ? handle->m_io : nullptr;
    int epoll = (io && io->m_pool) ? io->m_pool->m_recvFd : -1;
    if (t->registered && t->epoll != epoll) timerStop(t);
    t->epoll = epoll;
    return epoll >= 0 ? 0 : EINVAL;
}

int timerStart(void* p, unsigned messageId) {
    LinuxRecvTimer* t = static_cast<LinuxRecvTimer*>(p);
    if (t == nullptr || t->fd < 0 || t->epoll < 0) return EBADF;
    const uint64_t key = static_cast<uint32_t>(messageId | kTimerKeyBit);
    // A registration left from an earlier read is replaced.
    int rc = nmb::engine::detail::epollCtl(t->epoll, EPOLL_CTL_ADD, t->fd, kEvtRead, key);
    if (rc != 0 && errno == EEXIST) rc = nmb::engine::detail::epollCtl(t->epoll, EPOLL_CTL_MOD, t->fd, kEvtRead, key);
    int err = 0;
    if (rc != 0) {
        err = errno;
        NMB_LOG(LOG_E) << "*** erro " << err << " em add timerfd to epoll";
    } else {
        t->registered = true;
    }
    if (timerfd_settime(t->fd, 0, &t->spec, nullptr) != 0) {
        err = errno;
        NMB_LOG(LOG_E) << "*** erro em timerfd_settime";
    }
    return err;
}

void timerCancel(void*) {}

int timerFd(void* p) {
    LinuxRecvTimer* t = static_cast<LinuxRecvTimer*>(p);
    return t ? t->fd : -1;
}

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
    sendNow,
    true,   // sendsFileParts
    true,   // abortsPendingOnClose
};

}  // namespace

void nmb::engine::install() { nmb::installSocketOps(&kLinuxOps); }
