// The completion engine over epoll: arming of operations, the wait for one
// event, the workers' turn and the operation handlers.
#define NMB_LOG_TAG "ENG"
#include "nmb/linux/lnx_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nmb/context.h"
#include "nmb/context_manager.h"
#include "nmb/handle.h"
#include "nmb/log.h"
#include "nmb/message.h"
#include "nmb/nmb_errors.h"
#include "nmb/recv_timer.h"

#define TRACE(...) nmbTrace("ENG", __LINE__, __VA_ARGS__)

namespace {

int epollCtl(int epfd, int op, int fd, uint32_t events, uint64_t data) {
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = events;
    ev.data.u64 = data;
    return epoll_ctl(epfd, op, fd, &ev);
}

// MOD, or ADD when the descriptor is not registered yet.
int modOrAdd(int epfd, int fd, uint32_t events, uint64_t data, const char* reinclusion) {
    if (epollCtl(epfd, EPOLL_CTL_MOD, fd, events, data) == 0) return 0;
    if (errno != ENOENT) return -1;
    NMB_LOG(LOG_I) << reinclusion;
    return epollCtl(epfd, EPOLL_CTL_ADD, fd, events, data);
}

// Accept failures after which the listener pauses before the next accept:
// the process or the system is out of descriptors or memory, or the
// accepted connection could not be handed to a handle.
bool backOffAfter(int rc) {
    return rc == EMFILE || rc == ENFILE || rc == ENOBUFS || rc == ENOMEM || rc == 100014;
}

constexpr long kRetryNs = 100L * 1000000L;
constexpr int kMaxBatch = 16;
std::atomic<int> g_batch{kMaxBatch};

const nmb::engine::IoCalls kRealIo = {::accept4, ::recv, ::send};
std::atomic<const nmb::engine::IoCalls*> g_io{&kRealIo};
std::atomic<int64_t> g_recvTimerSecondNs{1000000000LL};

int doAccept4(int fd, sockaddr* a, socklen_t* l, int f) {
    const nmb::engine::IoCalls* io = g_io.load();
    return io->accept4 ? io->accept4(fd, a, l, f) : ::accept4(fd, a, l, f);
}
ssize_t doRecv(int fd, void* b, size_t n, int f) {
    const nmb::engine::IoCalls* io = g_io.load();
    return io->recv ? io->recv(fd, b, n, f) : ::recv(fd, b, n, f);
}
ssize_t doSend(int fd, const void* b, size_t n, int f) {
    const nmb::engine::IoCalls* io = g_io.load();
    return io->send ? io->send(fd, b, n, f) : ::send(fd, b, n, f);
}

}  // namespace

namespace nmb {
namespace engine {
void setIoCallsForTest(const IoCalls* calls) { g_io = calls ? calls : &kRealIo; }
void setEventBatch(int n) { g_batch = n < 1 ? 1 : (n > kMaxBatch ? kMaxBatch : n); }
void setRecvTimerSecondLengthForTest(int64_t ns) { g_recvTimerSecondNs = ns > 0 ? ns : 1000000000LL; }
int64_t recvTimerSecondLength() { return g_recvTimerSecondNs.load(); }
}  // namespace engine
}  // namespace nmb

// --- engine and arming ------------------------------------------------------

int nmbCreateEngine(int* masterFd, int* recvFd, int* sendFd, int /*sizeHint*/) {
    // Sockets are written with MSG_NOSIGNAL: the host's SIGPIPE disposition
    // is left as the host set it.
    int* fds[3] = {masterFd, recvFd, sendFd};
    for (int i = 0; i < 3; ++i) {
        *fds[i] = epoll_create1(EPOLL_CLOEXEC);
        if (*fds[i] < 0) {
            int err = errno;
            nimbo_errno = 100001;
            NMB_LOG(LOG_E) << "erro " << err << " em epoll_create";
            for (int j = 0; j < i; ++j) {
                close(*fds[j]);
                *fds[j] = -1;
            }
            return err;
        }
    }
    NMB_LOG(LOG_I) << "nmbCreateEngine" << " epoll_fd=" << *masterFd << " epoll_fd_r=" << *recvFd
                   << " epoll_fd_w=" << *sendFd;
    if (epollCtl(*masterFd, EPOLL_CTL_ADD, *recvFd, kEvtRead, static_cast<uint32_t>(*recvFd)) != 0 ||
        epollCtl(*masterFd, EPOLL_CTL_ADD, *sendFd, kEvtRead, static_cast<uint32_t>(*sendFd)) != 0) {
        int err = errno;
        nimbo_errno = 100001;
        NMB_LOG(LOG_E) << "erro " << err << " em epoll_ctl";
        for (int i = 0; i < 3; ++i) {
            close(*fds[i]);
            *fds[i] = -1;
        }
        return err;
    }
    return 0;
}

int nmbCloseEngine(int* fd) {
    if (fd == nullptr || *fd < 0) return 0;
    int rc = close(*fd);
    *fd = -1;
    if (rc != 0) {
        nimbo_errno = 100002;
        return errno;
    }
    return 0;
}

int nmbStartAcceptingInt(Message_t* message, ThreadPool* io, int op) {
    NMB_LOG(LOG_I) << "nmbStartAcceptingInt m_id=" << (message ? message->m_id.load() : 0u);
    if (message == nullptr || io == nullptr || io->m_pool == nullptr) {
        nimbo_errno = 100007;
        return 100007;
    }
    int rc = epollCtl(io->m_pool->m_recvFd, op, io->m_fd, kEvtRead, message->m_id.load());
    // A listener that left the set (or is still in it) is armed all the same.
    if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        rc = epollCtl(io->m_pool->m_recvFd, EPOLL_CTL_ADD, io->m_fd, kEvtRead, message->m_id.load());
    else if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
        rc = epollCtl(io->m_pool->m_recvFd, EPOLL_CTL_MOD, io->m_fd, kEvtRead, message->m_id.load());
    if (rc != 0) {
        int err = errno;
        nimbo_errno = 100007;
        TRACE("erro %d em epoll_ctl", err);
        return err;
    }
    return 0;
}

int nmbStartConnectingInt(Message_t* message, ThreadPool* io, const sockaddr* address, unsigned length) {
    NMB_LOG(LOG_I) << "nmbStartConnectingInt m_id=" << (message ? message->m_id.load() : 0u);
    if (message == nullptr || io == nullptr || io->m_pool == nullptr || address == nullptr) {
        nimbo_errno = 100008;
        NMB_LOG(LOG_E) << "threadpool invalida em connect";
        return 100008;
    }
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    NMB_LOG(LOG_I) << "connect: socket=" << io->m_fd << " ip=" << ip << " port=" << ntohs(in->sin_port);
    if (connect(io->m_fd, address, length) != 0 && errno != EINPROGRESS) {
        int err = errno;
        nimbo_errno = 100008;
        NMB_LOG(LOG_E) << "erro " << err << " em connect";
        return err;
    }
    NMB_LOG(LOG_I) << "started connecting: id=" << message->m_id.load();
    int rc = epollCtl(io->m_pool->m_sendFd, EPOLL_CTL_ADD, io->m_fd, kEvtWrite, message->m_id.load());
    if (rc != 0 && errno == EEXIST)
        rc = epollCtl(io->m_pool->m_sendFd, EPOLL_CTL_MOD, io->m_fd, kEvtWrite, message->m_id.load());
    if (rc != 0) {
        int err = errno;
        nimbo_errno = 100009;
        NMB_LOG(LOG_E) << "erro " << err << " em epoll_ctl";
        return err;
    }
    return 0;
}

int nmbStartSendingInt(Message_t* message, ThreadPool* io) {
    NMB_LOG(LOG_I) << "nmbStartSendingInt m_id=" << (message ? message->m_id.load() : 0u);
    if (message == nullptr || io == nullptr || io->m_pool == nullptr) {
        NMB_LOG(LOG_E) << "pTP zerado";
        nimbo_errno = 100010;
        return 100010;
    }
    if (modOrAdd(io->m_pool->m_sendFd, io->m_fd, kEvtWrite, message->m_id.load(), "re-incluindo epoll de envio") != 0) {
        int err = errno;
        nimbo_errno = 100010;
        NMB_LOG(LOG_E) << "erro " << err << " ao iniciar envio" << " epoll_fd=" << io->m_pool->m_sendFd
                       << " fd=" << io->m_fd;
        return err;
    }
    return 0;
}

int nmbStartReceivingInt(Message_t* message, ThreadPool* io) {
    NMB_LOG(LOG_I) << "nmbStartReceivingInt m_id=" << (message ? message->m_id.load() : 0u);
    if (message == nullptr || io == nullptr || io->m_pool == nullptr) {
        NMB_LOG(LOG_E) << "pTP=" << static_cast<void*>(io) << " pTPI"
                       << static_cast<void*>(io ? io->m_pool : nullptr);
        nimbo_errno = 100011;
        return 100011;
    }
    if (modOrAdd(io->m_pool->m_recvFd, io->m_fd, kEvtRead, message->m_id.load(), "re-incluindo epoll de recepcao") !=
        0) {
        int err = errno;
        nimbo_errno = 100011;
        NMB_LOG(LOG_E) << "erro " << err << " ao iniciar recepcao (EPOLL_CTL_MOD" << " epoll_fd=" << io->m_pool->m_recvFd
                       << " fd=" << io->m_fd;
        return err;
    }
    return 0;
}

int nmbRemoveFD(ThreadPool* io) {
    NMB_LOG(LOG_D) << "nmbRemoveFD fd";
    if (io == nullptr || io->m_fd == -1) {
        NMB_LOG(LOG_W) << "nmbRemoveFD fd invalido";
        return 0;
    }
    if (io->m_sharedFd || io->m_pool == nullptr) {
        // The listener's socket: its own handle takes it out.
        io->m_fd = -1;
        return 0;
    }
    int result = 0;
    int recvFd = io->m_pool->m_recvFd, sendFd = io->m_pool->m_sendFd;
    NMB_LOG(LOG_I) << "nmbRemoveFD fd=" << io->m_fd << " epoll_fd_r=" << recvFd << " epoll_fd_w=" << sendFd;
    if (epoll_ctl(recvFd, EPOLL_CTL_DEL, io->m_fd, nullptr) != 0 && errno != ENOENT) {
        result = errno;
        nimbo_errno = 100012;
        NMB_LOG(LOG_W) << "erro " << result << " ao remover fd=" << io->m_fd << " do epoll_fd_r=" << recvFd;
    }
    if (epoll_ctl(sendFd, EPOLL_CTL_DEL, io->m_fd, nullptr) != 0 && errno != ENOENT) {
        result = errno;
        nimbo_errno = 100012;
        NMB_LOG(LOG_W) << "erro " << result << " ao remover fd=" << io->m_fd << " do epoll_fd_w=" << sendFd;
    }
    io->m_fd = -1;
    return result;
}

int nmbAddAcceptClient(Context_Manager_t* manager, Handle_t* listener, int op, unsigned /*previous*/,
                       char contextType) {
    if (listener == nullptr || manager == nullptr) {
        nimbo_errno = 100037;
        return 100037;
    }
    Handle_t* h = nullptr;
    int error = 0;
    if (!SocketOpenAndListenInt(h, manager, 0, error, HANDLE_ACCEPTING, listener->m_socket, contextType,
                                listener->logicalProtocolsParms()) ||
        h == nullptr) {
        if (error != 0) return error;
        nimbo_errno = 100014;
        return 100014;
    }
    Context_t* ctx = manager->newContext(h, contextType);
    if (ctx == nullptr) {
        nimbo_errno = 100014;
        h->setInUse(false);
        h->Close(false, true);
        return 100014;
    }
    // The new context is held until its accept is armed: a manager that
    // stops meanwhile closes it only afterwards.
    CS__Guard_t ctxGuard(ctx->m_lock);
    Message_t* m = manager->getMessageLocked(72);
    if (m == nullptr) {
        nimbo_errno = 100035;
        h->setInUse(false);
        ctx->Close();
        return 100035;
    }
    StartThreadpoolIo(h->m_io);
    m->m_type = MSG_ACCEPT;
    m->m_handleId = h->m_id.load();
    AcceptInfo info{listener->m_id.load(), listener->m_socket, listener->logicalProtocolsParms()};
    std::memcpy(m->m_data, &info, sizeof info);
    uint32_t id = m->m_id.load();
    if (ctx->MessageSend(m, h) != 0) {
        m->m_lock.unlock();
        nimbo_errno = 100035;
        ctx->Close();  // the new handle and context are not left behind
        return 100035;
    }
    NMB_LOG(LOG_I) << "nmbAddAcceptClient m_id=" << id;
    // In a worker the accept is tried as soon as the current completion is
    // done, so that a burst of connections is taken without a round through
    // epoll for each; the listener is armed only once it has none left.
    int rc = nmbCompleteInTurn(m, h->m_io->m_pool) ? 0 : nmbStartAcceptingInt(m, h->m_io, op);
    m->m_lock.unlock();
    if (rc != 0) {
        CancelThreadpoolIo(h->m_io);
        ctx->Close();
        return rc;
    }
    return 0;
}

// --- accept retries -----------------------------------------------------------

namespace {

void armRetryTimer(ThreadPoolInt* pool) {
    // retry lock held
    if (pool->m_retryFd.load() < 0) {
        int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) {
            NMB_LOG(LOG_E) << "erro " << errno << " ao criar timer de accept";
            return;
        }
        if (epollCtl(pool->m_masterFd, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLONESHOT, static_cast<uint32_t>(fd)) != 0) {
            NMB_LOG(LOG_E) << "erro " << errno << " ao registrar timer de accept";
            close(fd);
            return;
        }
        pool->m_retryFd = fd;
    } else {
        epollCtl(pool->m_masterFd, EPOLL_CTL_MOD, pool->m_retryFd.load(), EPOLLIN | EPOLLONESHOT,
                 static_cast<uint32_t>(pool->m_retryFd.load()));
    }
    struct itimerspec spec = {};
    spec.it_value.tv_nsec = kRetryNs;
    timerfd_settime(pool->m_retryFd.load(), 0, &spec, nullptr);
}

void defer(ThreadPoolInt* pool, Context_Manager_t* manager, uint32_t listenerId, char type) {
    CS__Guard_t g(pool->m_retryLock);
    // A manager that stops drops its retries under this lock after it is
    // marked stopped: none is added behind its back.
    if (!manager->isRunning()) return;
    for (const DeferredAccept& d : pool->m_deferred)
        if (d.manager == manager && d.listenerId == listenerId) return;
    pool->m_deferred.push_back(DeferredAccept{manager, listenerId, type});
    armRetryTimer(pool);
}

}  // namespace

void nmbPostNextAccept(ThreadPoolInt* pool, Context_Manager_t* manager, uint32_t listenerId, char type, bool backOff) {
    if (pool == nullptr || manager == nullptr) return;
    if (!manager->isRunning()) return;
    if (!backOff) {
        // The listener's context is held while its next accept is set up, so
        // that the listener cannot close under it.
        Handle_t* listener = manager->findHandle(listenerId);
        Context_t* lctx = listener ? manager->findContext(listener->m_ctxId.load()) : nullptr;
        if (lctx == nullptr) {
            NMB_LOG(LOG_I) << "listener " << listenerId << " fechado, accept encerrado";
            return;
        }
        int rc;
        {
            CS__Guard_t g(lctx->m_lock);
            Context_Status_e st = lctx->m_status.load();
            if (listener->m_id.load() != listenerId || listener->m_state.load() != HANDLE_LISTEN ||
                listener->m_socket < 0 || st == CTX_FREE || st == CTX_CLOSING || !manager->isRunning()) {
                NMB_LOG(LOG_I) << "listener " << listenerId << " fechado, accept encerrado";
                return;
            }
            rc = nmbAddAcceptClient(manager, listener, EPOLL_CTL_MOD, 0, type);
        }
        if (rc == 0) return;
        NMB_LOG(LOG_W) << "erro " << rc << " ao preparar o proximo accept do listener " << listenerId
                       << ", nova tentativa em 100 ms";
    }
    defer(pool, manager, listenerId, type);
}

void nmbDropDeferredAccepts(Context_Manager_t* manager) {
    for (ThreadPoolInt* pool : nmb::engine::pools()) {
        CS__Guard_t g(pool->m_retryLock);
        std::vector<DeferredAccept> keep;
        for (const DeferredAccept& d : pool->m_deferred)
            if (d.manager != manager) keep.push_back(d);
        pool->m_deferred.swap(keep);
    }
}

void nmbRunDeferredAccepts(ThreadPoolInt* pool) {
    std::vector<DeferredAccept> due;
    {
        CS__Guard_t g(pool->m_retryLock);
        due.swap(pool->m_deferred);
    }
    for (const DeferredAccept& d : due) {
        if (!d.manager->isRunning()) continue;
        nmbPostNextAccept(pool, d.manager, d.listenerId, d.contextType, false);
    }
}

// --- event side ---------------------------------------------------------------

namespace {

void clearInfo(nmb_lnx_EvtInfo& info) {
    info.m_data = 0;
    info.m_message = nullptr;
    info.m_handle = nullptr;
    info.m_timeout = false;
    info.m_inTurn = false;
    info.m_retry = false;
    info.m_events = 0;
}

// Takes a handle's receive timer out of the receive slave once the read it
// guards has completed (or timed out).
void dropRecvTimer(Handle_t* h, uint32_t id, int recvFd) {
    if (h->m_recvTimer == nullptr || !h->m_recvTimer->m_configured.load()) return;
    int tfd = h->m_recvTimer->getTimerFD();
    NMB_LOG(LOG_I) << "removendo fd do timer fd=" << tfd << " epoll_fd_r=" << recvFd;
    if (tfd >= 0 && epoll_ctl(recvFd, EPOLL_CTL_DEL, tfd, nullptr) != 0 && errno != ENOENT) {
        NMB_LOG(LOG_E) << "erro " << errno << " ao desregistrar timer_fd m_id=" << id << " h_id=" << h->m_id.load()
                       << " fd=" << tfd << " epoll_fd_r=" << recvFd;
    }
}

// Step 3 for one slave event: the message (now handled), its handle, and
// the receive timer's part.
uint32_t lookupEvent(const struct epoll_event& sev, int slave, nmb_lnx_EvtInfo& info) {
    unsigned events = sev.events;
    info.m_events = sev.events;
    uint32_t result = static_cast<uint32_t>(sev.data.u64);
    NMB_LOG(LOG_I) << "slave epoll fd=" << slave << " message id: " << result << " events=" << events;
    if (result == 0) {
        NMB_LOG(LOG_D) << "evento nulo fd=" << slave << " mask=" << events;
        return 0;
    }
    info.m_data = result;
    uint32_t id = result & 0x7FFFFFFFu;
    Context_Manager_t* mgr = info.m_manager;
    Message_t* m = mgr ? mgr->findMessageHandled(id) : nullptr;
    info.m_message = m;
    if (m == nullptr) {
        NMB_LOG(LOG_E) << "nao encontrou mensagem: m_id=" << id;
        return result;
    }
    uint32_t hid = m->m_handleId.load();
    Handle_t* h = mgr->findHandleNoLock(hid);
    info.m_handle = h;
    if (h == nullptr) {
        NMB_LOG(LOG_E) << "nao encontrou handle: m_id=" << id << " h_id=" << hid;
        return result;
    }
    if (h->m_type.load() != HANDLE_TYPE_SOCKET) {
        NMB_LOG(LOG_E) << "handle nao e' socket: m_id=" << id << " h_id=" << hid;
        return result;
    }
    if (m->m_type != MSG_READ || h->m_recvTimer == nullptr || !h->m_recvTimer->m_configured.load()) return result;
    ThreadPool* io = h->m_io;
    int handleRecv = (io && io->m_pool) ? io->m_pool->m_recvFd : -1;
    if (handleRecv != info.m_recvFd) {
        NMB_LOG(LOG_E) << "epoll inconsistente: m_id=" << id << " h_id=" << hid << " epoll_fd=" << handleRecv
                       << " epoll_fd_r=" << info.m_recvFd;
        return result;
    }
    int sock = h->m_socket;
    if (result & kTimerKeyBit) {
        info.m_data = id;
        info.m_timeout = true;
        NMB_LOG(LOG_I) << "evtInfo.timeout=true";
        NMB_LOG(LOG_I) << "desativando recepcao por timeout: epoll_fd_r=" << info.m_recvFd << " hnd_fd=" << sock;
        if (epollCtl(info.m_recvFd, EPOLL_CTL_MOD, sock, kEvtDisarmed, static_cast<uint32_t>(sock)) != 0) {
            NMB_LOG(LOG_E) << "erro " << errno << " ao desregistrar fd de recepcao m_id=" << id << " h_id=" << hid
                           << " fd=" << sock << " epoll_fd_r=" << info.m_recvFd;
        }
    }
    dropRecvTimer(h, id, info.m_recvFd);
    return result;
}

}  // namespace

int nmbWaitEvents(int masterFd, int* error, nmb_lnx_EvtInfo* infos, int max) {
    *error = 0;
    for (int i = 0; i < max; ++i) clearInfo(infos[i]);
    nmb_lnx_EvtInfo& info = infos[0];
    struct epoll_event ev;
    int n = epoll_wait(masterFd, &ev, 1, -1);
    if (n < 0) {
        *error = errno;
        if (errno != EINTR) {
            nimbo_errno = 100025;
            NMB_LOG(LOG_E) << "erro " << *error << " em epoll_wait main fd=" << masterFd;
        }
        return 0;
    }
    if (n == 0) {
        nimbo_errno = 100026;
        NMB_LOG(LOG_W) << "timeout do epoll main fd=" << masterFd;
        return 0;
    }
    int slave = static_cast<int>(ev.data.u64);
    if (info.m_pool != nullptr && slave == info.m_pool->m_retryFd.load()) {
        uint64_t count;
        if (read(slave, &count, sizeof count) < 0) {
        }
        info.m_retry = true;
        return 0;
    }
    struct epoll_event sevs[kMaxBatch];
    if (max > kMaxBatch) max = kMaxBatch;
    int sn = epoll_wait(slave, sevs, max, 0);
    int taken = 0;
    if (sn < 0) {
        *error = errno;
        nimbo_errno = 100025;
        if (errno != EINTR) {
            NMB_LOG(LOG_E) << "erro " << *error << " em epoll_wait encadeado fd=" << slave;
        }
    } else if (sn == 0) {
        nimbo_errno = 100026;
    } else {
        for (int i = 0; i < sn; ++i) lookupEvent(sevs[i], slave, infos[i]);
        taken = sn;
    }
    // The slave goes back to the master at once, so that the next worker can
    // take the next events while these are handled.
    if (epollCtl(masterFd, EPOLL_CTL_MOD, slave, kEvtRead, static_cast<uint32_t>(slave)) != 0) {
        NMB_LOG(LOG_E) << "erro " << errno << " ao rearmar segunoo epoll";
    }
    return taken;
}

uint32_t nmbWaitEvent(int masterFd, int* error, int, unsigned& events, nmb_lnx_EvtInfo& info) {
    int n = nmbWaitEvents(masterFd, error, &info, 1);
    events = info.m_events;
    return n > 0 ? info.m_data : 0;
}

int nmbOnAccept(Message_t* message, Handle_t* accepting, int listenFd, Logical_Protocols_Parms* parms,
                Context_Manager_t* manager, char contextType) {
    NMB_LOG(LOG_I) << "nmbOnAccept";
    if (message == nullptr || accepting == nullptr || listenFd < 0 || manager == nullptr) {
        nimbo_errno = 100013;
        NMB_LOG(LOG_E) << "erro, ponteiro nulo: event=" << static_cast<void*>(message) << " listener=" << listenFd
                       << " context_manager=" << static_cast<void*>(manager)
                       << " acceptingHandle=" << static_cast<void*>(accepting);
        return 100013;
    }
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    std::memset(&peer, 0, sizeof peer);
    int fd = doAccept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        nimbo_errno = 100013;
        if (err == EAGAIN || err == EWOULDBLOCK) return EAGAIN;
        NMB_LOG(LOG_E) << "erro " << err << " no accept event=" << static_cast<void*>(message)
                       << " eventt_type=" << static_cast<int>(message->m_type)
                       << " handle_id=" << message->m_handleId.load() << " listener=" << listenFd
                       << " listener_fd=" << listenFd;
        return err;
    }
    int error = 0;
    Handle_t* h = accepting;
    if (nmbOpenAndListen(h, manager, 0, error, HANDLE_ACCEPT, fd, contextType, parms)) {
        accepting->m_address = peer.sin_addr.s_addr;
        accepting->m_port = ntohs(peer.sin_port);
        return 0;
    }
    // The hand-off failed: the accepted connection is closed here (unless the
    // hand-off already did), never left open without a handle.
    if (fd != -1) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    if (error != 0) return error;
    nimbo_errno = 100014;
    return 100014;
}

int nmbOnConnect(Message_t* message, int socket, int recvFd, int events) {
    int result = 0;
    if (!(events & EPOLLOUT)) {
        nimbo_errno = 100017;
        char mask[16];
        snprintf(mask, sizeof mask, "%04x", static_cast<unsigned>(events) & 0xFFFFu);
        NMB_LOG(LOG_E) << "erro " << 100017 << " na conclusao do connect" << " handleId="
                       << (message ? message->m_handleId.load() : 0u) << " event_mask=" << mask;
        result = 100017;
    }
    int rc = epollCtl(recvFd, EPOLL_CTL_ADD, socket, kEvtRead, 0);
    if (rc != 0 && errno == EEXIST) rc = epollCtl(recvFd, EPOLL_CTL_MOD, socket, kEvtRead, 0);
    if (rc != 0) {
        int err = errno;
        nimbo_errno = 100009;
        NMB_LOG(LOG_E) << "erro " << err << " em epoll_ctl";
        return err;
    }
    return result;
}

int nmbOnReceive(Message_t* message, Handle_t* handle, int events, unsigned& size) {
    size = 0;
    if (!(events & EPOLLIN)) {
        nimbo_errno = 100022;
        return 100022;
    }
    ssize_t n = doRecv(handle->m_socket, message->m_data, message->m_capacity, 0);
    if (n > 0) {
        size = static_cast<unsigned>(n);
        return 0;
    }
    if (n == 0) {
        nimbo_errno = 100023;
        return 0;
    }
    int err = errno;
    nimbo_errno = 100021;
    NMB_LOG(LOG_I) << "erro " << err << " em receive m_id=" << message->m_id.load() << " h_id=" << handle->m_id.load();
    return err;
}

int nmbOnSend(Message_t* message, Handle_t* handle, unsigned events, unsigned& size) {
    size = 0;
    if (!(events & EPOLLOUT)) {
        nimbo_errno = 100019;
        NMB_LOG(LOG_E) << "erro EPOLLOUT zerado...m_id=" << (message ? static_cast<long long>(message->m_id.load()) : -1LL)
                       << " h_id=" << (handle ? static_cast<long long>(handle->m_id.load()) : -1LL) << " size=" << 0;
        return 100019;
    }
    NMB_LOG(LOG_I) << "numero de bytes a enviar " << size;
    while (message->m_sent < message->m_capacity) {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE, never a signal.
        ssize_t n = doSend(handle->m_socket, message->m_data + message->m_sent, message->m_capacity - message->m_sent,
                         MSG_NOSIGNAL);
        if (n == 0) {
            nimbo_errno = 100020;
            return 100020;
        }
        if (n < 0) {
            int err = errno;
            nimbo_errno = 100018;
            NMB_LOG(LOG_I) << "erro " << err << " em send m_id=" << message->m_id.load()
                           << " h_id=" << handle->m_id.load();
            return err;
        }
        message->m_sent += static_cast<uint32_t>(n);
    }
    if (message->m_sent > message->m_capacity) {
        nimbo_errno = 100018;
        size = message->m_sent;
        return 100018;
    }
    size = message->m_capacity;
    return 0;
}

int nmbEventBatch() { return g_batch.load(); }

namespace {

// The operations a worker completes in its own turn (see nmbCompleteInTurn):
// a ring of the ones queued and not yet run, and a budget per wake-up so
// that one busy socket cannot keep its worker from epoll for ever.
struct InTurn {
    Message_t* message;
    uint32_t id;  // the message's id when it was queued
    Context_Manager_t* manager;
    ThreadPoolInt* pool;
};
struct WorkerLocal {
    bool worker = false;  // the thread is an engine worker
    unsigned head = 0;    // next queued completion to run
    unsigned tail = 0;    // where the next one is queued
    int budget = 0;       // completions still to be queued this wake-up
    InTurn items[kMaxInTurn];
};
thread_local WorkerLocal t_local;

}  // namespace

bool nmbCompleteInTurn(Message_t* message, ThreadPoolInt* pool) {
    WorkerLocal& w = t_local;
    if (!w.worker || message == nullptr || pool == nullptr || w.budget <= 0 || w.tail - w.head >= kMaxInTurn)
        return false;
    InTurn& it = w.items[w.tail++ % kMaxInTurn];
    it.message = message;
    it.id = message->m_id.load();
    it.manager = message->m_manager;
    it.pool = pool;
    --w.budget;
    return true;
}

ssize_t nmbSend(int fd, const void* buffer, size_t length, int flags) { return doSend(fd, buffer, length, flags); }

// --- the worker's turn ----------------------------------------------------------

namespace {

void nextAccept(nmb_lnx_EvtInfo& ev, uint32_t listenerId, char type, bool backOff) {
    ev.m_postAccept = true;
    ev.m_postListener = listenerId;
    ev.m_postType = type;
    ev.m_postBackOff = backOff;
}

nmb::Finish_e finishOperation(Message_t* m, Handle_t* h, Context_t* ctx, void* arg, int& result, unsigned& size) {
    nmb_lnx_EvtInfo& ev = *static_cast<nmb_lnx_EvtInfo*>(arg);
    // Every completion starts from a clean result and size.
    result = 0;
    size = 0;
    switch (h->m_state.load()) {
        case HANDLE_ACCEPTING: {
            AcceptInfo ai{0, -1, nullptr};
            if (m->m_data != nullptr && m->m_capacity >= sizeof ai) std::memcpy(&ai, m->m_data, sizeof ai);
            int rc = nmbOnAccept(m, h, ai.listenFd, ai.parms, ev.m_manager, ctx->type());
            if (rc == EAGAIN) {
                if (!m->setRollbackPosted()) {
                    result = 100038;
                    nimbo_errno = 100038;
                    nextAccept(ev, ai.listenerId, ctx->type(), true);
                    return nmb::FINISH_COMPLETE;
                }
                int rc2 = nmbStartAcceptingInt(m, h->m_io, EPOLL_CTL_MOD);
                if (rc2 == 0) return nmb::FINISH_REARMED;
                result = rc2;
                nextAccept(ev, ai.listenerId, ctx->type(), true);
                return nmb::FINISH_COMPLETE;
            }
            nextAccept(ev, ai.listenerId, ctx->type(), backOffAfter(rc));
            result = rc;
            return nmb::FINISH_COMPLETE;
        }
        case HANDLE_CONNECTING: {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(h->m_socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err != 0) {
                result = err;
                NMB_LOG(LOG_E) << "erro " << err << " na conclusao do connect";
                nimbo_errno = 100017;
            } else {
                result = nmbOnConnect(m, h->m_socket, ev.m_recvFd, static_cast<int>(ev.m_events));
            }
            return nmb::FINISH_COMPLETE;
        }
        case HANDLE_WORKING: {
            if (m->m_type == MSG_READ || m->m_type == MSG_WRITE) {
                bool read = m->m_type == MSG_READ;
                if (read && ev.m_timeout) {
                    result = 995;
                    if (h->m_recvTimer) h->m_recvTimer->m_fired = true;
                    return nmb::FINISH_COMPLETE;
                }
                int rc = read ? nmbOnReceive(m, h, static_cast<int>(ev.m_events), size)
                              : nmbOnSend(m, h, ev.m_events, size);
                if (rc != EAGAIN) {
                    // A read done in the poster's worker meets its receive
                    // timer here, as an event's does when it is looked up.
                    if (read && ev.m_inTurn) dropRecvTimer(h, m->m_id.load(), ev.m_recvFd);
                    result = rc;
                    return nmb::FINISH_COMPLETE;
                }
                NMB_LOG(LOG_D) << "EAGAIN m_id=" << m->m_id.load() << (read ? " em receive" : " em send");
                if (!m->setRollbackPosted()) {
                    result = 100038;
                    nimbo_errno = 100038;
                    return nmb::FINISH_COMPLETE;
                }
                int rc2 = read ? nmbStartReceivingInt(m, h->m_io) : nmbStartSendingInt(m, h->m_io);
                if (rc2 == 0) return nmb::FINISH_REARMED;
                if (read)
                    TRACE("Erro ao chamar read: %10p estado: %d erro: %d", static_cast<void*>(h), 0, rc2);
                else
                    TRACE("Erro ao chamar write: %10p estado: %d erro: %d", static_cast<void*>(h), 0, rc2);
                result = rc2;
                size = 0;
                return nmb::FINISH_COMPLETE;
            }
            NMB_LOG(LOG_E) << "erro no tratamento de evento:" << " handle_state=working"
                           << " message_type=" << static_cast<int>(m->m_type)
                           << " handle_recving=" << (h->m_reading.load() ? 1 : 0)
                           << " handle_sending=" << (h->m_writing.load() ? 1 : 0);
            return nmb::FINISH_COMPLETE;
        }
        case HANDLE_CLOSE:
            return nmb::FINISH_RELEASE;
        default:
            return nmb::FINISH_COMPLETE;
    }
}

void logDispatch(nmb::Dispatch_e d, uint32_t data, Message_t* m) {
    switch (d) {
        case nmb::DISPATCH_NO_MANAGER: NMB_LOG(LOG_W) << "evento " << data << " sem context manager"; break;
        case nmb::DISPATCH_NO_HANDLE: NMB_LOG(LOG_W) << "evento m_id=" << data << " sem handle"; break;
        case nmb::DISPATCH_NO_CONTEXT: NMB_LOG(LOG_W) << "evento m_id=" << data << " sem contexto"; break;
        case nmb::DISPATCH_MESSAGE_FREE: NMB_LOG(LOG_W) << "ignorando evento m_id=" << data << " estado MST_FREE"; break;
        case nmb::DISPATCH_MESSAGE_REUSED:
            NMB_LOG(LOG_W) << "ignorando evento m_id=" << data << " handle alterado";
            break;
        case nmb::DISPATCH_HANDLE_GONE: NMB_LOG(LOG_W) << "ignorando evento m_id=" << data << " handle fechado"; break;
        case nmb::DISPATCH_CONTEXT_GONE: NMB_LOG(LOG_W) << "ignorando evento m_id=" << data << " contexto fechado"; break;
        case nmb::DISPATCH_DONE: NMB_LOG(LOG_I) << "liberando mensagem m_id=" << data; break;
        default: break;
    }
    (void)m;
}

// Takes the operations queued in this worker's turn to their contexts, in
// the order they were posted; what they post meanwhile is queued behind them
// and taken in the same loop, never by recursion. A message released
// meanwhile (its handle closed) or taken anew is left alone, as a stale event
// would be.
void runInTurn() {
    WorkerLocal& w = t_local;
    while (w.head != w.tail) {
        InTurn it = w.items[w.head++ % kMaxInTurn];
        Message_t* m = it.message;
        {
            CS__Guard_t g(m->m_lock);
            if (m->m_id.load() != it.id || m->m_status.load() != MSG_POSTED) continue;
            m->m_status = MSG_HANDLED;
        }
        nmb_lnx_EvtInfo info;
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        info.m_recvFd = it.pool->m_recvFd;
        info.m_manager = it.manager;
        info.m_pool = it.pool;
        info.m_events = m->m_type == MSG_WRITE ? EPOLLOUT : EPOLLIN;
        info.m_inTurn = true;
        info.m_data = it.id;
        info.m_message = m;
        m->m_result = 0;
        nmb::Dispatch_e d = Context_Manager_t::runCompletion(m, finishOperation, &info);
        logDispatch(d, it.id, m);
        if (info.m_postAccept)
            nmbPostNextAccept(it.pool, info.m_manager, info.m_postListener, info.m_postType, info.m_postBackOff);
    }
}

}  // namespace

void* nmbThreadFunc(void* param) {
    ThreadParam* p = static_cast<ThreadParam*>(param);
    if (p == nullptr) {
        NMB_LOG(LOG_E) << "nmbThreadFunc com parametro NULL!";
        return nullptr;
    }
    p->m_started = true;
    t_local.worker = true;
    ThreadPoolInt* pool = p->m_pool;
    ++pool->m_busyCount;
    nmb_lnx_EvtInfo infos[kMaxBatch];
    for (nmb_lnx_EvtInfo& info : infos) {
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        info.m_recvFd = pool->m_recvFd;
        info.m_manager = static_cast<Context_Manager_t*>(pool->m_context);
        info.m_pool = pool;
    }
    for (;;) {
        if (!p->m_run.load()) {
            nmbWorkerLeave(p);
            return nullptr;
        }
        --pool->m_busyCount;
        p->m_busy = false;
        t_local.head = t_local.tail = 0;
        t_local.budget = kInTurnBudget;
        int error = 0;
        int n = nmbWaitEvents(pool->m_masterFd, &error, infos, nmbEventBatch());
        ++pool->m_busyCount;
        p->m_busy = true;
        if (infos[0].m_retry) {
            nmbRunDeferredAccepts(pool);
            runInTurn();
            continue;
        }
        for (int i = 0; i < n; ++i) {
            nmb_lnx_EvtInfo& info = infos[i];
            if (info.m_data == 0) continue;
            Message_t* m = info.m_message;
            if (m == nullptr) {
                NMB_LOG(LOG_D) << "mensagem " << info.m_data << " nao encontrada";
                continue;
            }
            if (info.m_timeout) {
                NMB_LOG(LOG_I) << "timeout!";
                m->m_result = 995;
            } else {
                m->m_result = 0;
            }
            info.m_postAccept = false;
            nmb::Dispatch_e d = Context_Manager_t::runCompletion(m, finishOperation, &info);
            logDispatch(d, info.m_data, m);
            if (info.m_postAccept)
                nmbPostNextAccept(pool, info.m_manager, info.m_postListener, info.m_postType, info.m_postBackOff);
            runInTurn();
        }
    }
}
