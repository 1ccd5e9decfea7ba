// Accept: arming a listener for the accept of one accepting handle, the
// accept itself with the hand-off of the connection to that handle, the
// listener's next accept (posted by the worker after the completion, or
// later from the pool's retry timer when it cannot be posted now) and the
// finishing step the worker runs under the accepting context's lock.
#define NMB_LOG_TAG "ENG"
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/engine/linux/lnx_engine_internal.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/base/nmb_errors.h"

namespace detail = nmb::engine::detail;

#define TRACE(...) nmbTrace("ENG", __LINE__, __VA_ARGS__)

namespace {

constexpr int64_t kRetryNs = 100LL * 1000000LL;

}  // namespace

int nmbStartAcceptingInt(Message_t* message, ThreadPool* io, int op) {
    NMB_LOG(LOG_I) << "nmbStartAcceptingInt m_id=" << (message ? message->m_id.load() : 0u);
    if (message == nullptr || io == nullptr || io->m_pool == nullptr) {
        nimbo_errno = 100007;
        return 100007;
    }
    int rc = detail::epollCtl(io->m_pool->m_recvFd, op, io->m_fd, kEvtRead, message->m_id.load());
    // A listener that left the set (or is still in it) is armed all the same.
    if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        rc = detail::epollCtl(io->m_pool->m_recvFd, EPOLL_CTL_ADD, io->m_fd, kEvtRead, message->m_id.load());
    else if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
        rc = detail::epollCtl(io->m_pool->m_recvFd, EPOLL_CTL_MOD, io->m_fd, kEvtRead, message->m_id.load());
    if (rc != 0) {
        int err = errno;
        nimbo_errno = 100007;
        TRACE("erro %d em epoll_ctl", err);
        return err;
    }
    return 0;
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
    const unsigned hid = h->m_id;
    Context_t* ctx = manager->newContext(h, contextType);
    if (ctx == nullptr) {
        nimbo_errno = 100014;
        h->closeTaken(hid, true, true);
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
    pool->m_timers.arm(&pool->m_retryTimer, nmb::engine::monotonicNs() + kRetryNs);
}

void defer(ThreadPoolInt* pool, Context_Manager_t* manager, uint32_t listenerId, char type, unsigned retries) {
    CS__Guard_t g(pool->m_retryLock);
    // A manager that stops drops its retries under this lock after it is
    // marked stopped: none is added behind its back.
    if (!manager->isRunning()) return;
    for (const DeferredAccept& d : pool->m_deferred)
        if (d.manager == manager && d.listenerId == listenerId) return;
    pool->m_deferred.push_back(DeferredAccept{manager, listenerId, type, retries});
    armRetryTimer(pool);
}

// Posts the next accept, or defers it to the retry timer. `retries` counts
// the failed tries since the listener began to wait: a listener kept waiting
// (every context busy, say) tries again every 100 ms, and the log says when
// it begins to wait and when it is served again, not each try.
void postNextAccept(ThreadPoolInt* pool, Context_Manager_t* manager, uint32_t listenerId, char type, bool backOff,
                    unsigned retries) {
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
        if (rc == 0) {
            if (retries > 0)
                NMB_LOG(LOG_N) << "proximo accept do listener " << listenerId << " preparado apos " << retries
                               << " tentativas";
            return;
        }
        if (retries == 0)
            NMB_LOG(LOG_W) << "erro " << rc << " ao preparar o proximo accept do listener " << listenerId
                           << ", nova tentativa a cada 100 ms";
        ++retries;
    }
    defer(pool, manager, listenerId, type, retries);
}

}  // namespace

void nmbPostNextAccept(ThreadPoolInt* pool, Context_Manager_t* manager, uint32_t listenerId, char type, bool backOff) {
    postNextAccept(pool, manager, listenerId, type, backOff, 0);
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
        postNextAccept(pool, d.manager, d.listenerId, d.contextType, false, d.retries);
    }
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
    int fd = detail::ioAccept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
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

namespace nmb {
namespace engine {
namespace detail {

namespace {

// Accept failures after which the listener pauses before the next accept:
// the process or the system is out of descriptors or memory, or the
// accepted connection could not be handed to a handle.
bool backOffAfter(int rc) {
    return rc == EMFILE || rc == ENFILE || rc == ENOBUFS || rc == ENOMEM || rc == 100014;
}

// The listener's next accept, posted by the worker once it has left the
// accepting context's lock.
void nextAccept(nmb_lnx_EvtInfo& ev, uint32_t listenerId, char type, bool backOff) {
    ev.m_postAccept = true;
    ev.m_postListener = listenerId;
    ev.m_postType = type;
    ev.m_postBackOff = backOff;
}

int restartAccepting(Message_t* m, ThreadPool* io) { return nmbStartAcceptingInt(m, io, EPOLL_CTL_MOD); }

}  // namespace

nmb::Finish_e finishAccept(Message_t* m, Handle_t* h, Context_t* ctx, nmb_lnx_EvtInfo& ev, int& result) {
    AcceptInfo ai{0, -1, nullptr};
    if (m->m_data != nullptr && m->m_capacity >= sizeof ai) std::memcpy(&ai, m->m_data, sizeof ai);
    int rc = nmbOnAccept(m, h, ai.listenFd, ai.parms, ev.m_manager, ctx->type());
    if (rc == EAGAIN) {
        // Nothing pending: the listener is armed, or (when that fails) the
        // next accept is posted after a pause. The listener may be closing on
        // another thread meanwhile (a stop): its descriptor is armed only
        // under the listener's state lock and while it is still open, so
        // epoll is never handed a descriptor number that was closed, or
        // reused by another socket, in between.
        nmb::Finish_e f = nmb::FINISH_COMPLETE;
        Handle_t* listener = ev.m_manager ? ev.m_manager->findHandleIdNoLock(ai.listenerId) : nullptr;
        if (listener != nullptr) {
            CS__Guard_t g(listener->m_stateLock);
            if (listener->m_id == ai.listenerId && listener->m_state != HANDLE_CLOSE && listener->m_socket == ai.listenFd)
                f = rearm(m, h, restartAccepting, result);
            else
                result = rc;
        } else {
            result = rc;
        }
        if (f != nmb::FINISH_REARMED) nextAccept(ev, ai.listenerId, ctx->type(), true);
        return f;
    }
    nextAccept(ev, ai.listenerId, ctx->type(), backOffAfter(rc));
    result = rc;
    return nmb::FINISH_COMPLETE;
}

}  // namespace detail
}  // namespace engine
}  // namespace nmb
