// Receive on the readiness engine. A connected socket is registered in the
// receive set once (edge-triggered, kept; kEvtReadReady under kHandleKey |
// the handle's id) and its handle's readiness word (Handle_t::m_readiness)
// says what its edges meet: the read waiting for the socket (its id), or,
// with no read waiting, that the socket has something (kReadable). A read
// is posted, and an edge taken, by compare-and-swap on that word, so that
// exactly one of them finds the other:
// - a read posted on a socket marked readable (a new connection, a read that
//   filled its buffer, an edge that came between reads, a reported end of
//   the peer, which no later edge repeats) is tried at once,
//   in the poster's worker (nmbCompleteInTurn) or, outside the workers,
//   through a new edge (the registration is modified, which reports a ready
//   socket again);
// - any other read waits in the word, holding no data block, and the edge
//   that comes claims it; a read that comes back short leaves the socket
//   unmarked, so that the next read waits without a system call;
// - a receive timer that runs out claims the waiting read the same way, and
//   completes it with 995 (lnx_engine.cpp).
// No system call is made to arm or disarm a read.
#define NMB_LOG_TAG "ENG"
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
#include "nmb/core/recv_timer.h"

namespace detail = nmb::engine::detail;

#define TRACE(...) nmbTrace("ENG", __LINE__, __VA_ARGS__)

namespace {

// Registers the handle's socket in the receive set, once.
int registerSocket(Handle_t* h, ThreadPool* io) {
    if (io->m_inRecvSet) return 0;
    const int recvFd = io->m_pool->m_recvFd;
    const uint64_t key = kHandleKey | h->m_id.load();
    NMB_LOG(LOG_I) << "re-incluindo epoll de recepcao";
    int rc = detail::epollCtl(recvFd, EPOLL_CTL_ADD, io->m_fd, kEvtReadReady, key);
    if (rc != 0 && errno == EEXIST) rc = detail::epollCtl(recvFd, EPOLL_CTL_MOD, io->m_fd, kEvtReadReady, key);
    if (rc != 0) return errno;
    io->m_inRecvSet = true;
    return 0;
}

// Leaves the read waiting in the handle's word; false (and the readable
// mark taken) when the socket was marked readable or its end was reported:
// the caller reads at once instead.
bool publishWait(Handle_t* h, uint32_t id) {
    uint64_t s = h->m_readiness.load();
    for (;;) {
        if (s & (kReadable | kHangUp)) {
            if (h->m_readiness.compare_exchange_weak(s, s & kHangUp)) return false;
            continue;
        }
        if ((s >> 32) != 0 && (s >> 32) != id)
            NMB_LOG(LOG_E) << "leitura m_id=" << (s >> 32) << " ja aguardava h_id=" << h->m_id.load();
        if (h->m_readiness.compare_exchange_weak(s, uint64_t{id} << 32)) return true;
    }
}

int failArm(int err, ThreadPool* io) {
    nimbo_errno = 100011;
    NMB_LOG(LOG_E) << "erro " << err << " ao iniciar recepcao (EPOLL_CTL_MOD" << " epoll_fd=" << io->m_pool->m_recvFd
                   << " fd=" << io->m_fd;
    return err;
}

}  // namespace

int nmbStartReceivingInt(Message_t* message, ThreadPool* io) {
    NMB_LOG(LOG_I) << "nmbStartReceivingInt m_id=" << (message ? message->m_id.load() : 0u);
    if (message == nullptr || io == nullptr || io->m_pool == nullptr || message->m_manager == nullptr) {
        NMB_LOG(LOG_E) << "pTP=" << static_cast<void*>(io) << " pTPI"
                       << static_cast<void*>(io ? io->m_pool : nullptr);
        nimbo_errno = 100011;
        return 100011;
    }
    Handle_t* h = message->m_manager->findHandleNoLock(message->m_handleId.load());
    if (h == nullptr) {
        nimbo_errno = 100011;
        return 100011;
    }
    int err = registerSocket(h, io);
    if (err != 0) return failArm(err, io);
    const uint32_t id = message->m_id.load();
    // The read's block goes before it waits (it takes one again when it is
    // read, finishReceive).
    message->releaseWaitingData();
    if (publishWait(h, id)) return 0;
    // Readable: in a worker the read is tried right after the current
    // completion; elsewhere it waits for the edge that a modified
    // registration reports for a ready socket.
    if (nmbCompleteInTurn(message, io->m_pool)) return 0;
    h->m_readiness.store((uint64_t{id} << 32) | (h->m_readiness.load() & kHangUp));
    if (detail::epollCtl(io->m_pool->m_recvFd, EPOLL_CTL_MOD, io->m_fd, kEvtReadReady, kHandleKey | h->m_id.load()) !=
        0) {
        err = errno;
        uint64_t mine = h->m_readiness.load();
        if ((mine >> 32) == id) h->m_readiness.compare_exchange_strong(mine, (mine & kHangUp) | kReadable);
        return failArm(err, io);
    }
    return 0;
}

int nmbOnReceive(Message_t* message, Handle_t* handle, int events, unsigned& size) {
    size = 0;
    if (!(events & EPOLLIN)) {
        nimbo_errno = 100022;
        return 100022;
    }
    ssize_t n = detail::ioRecv(handle->m_socket, message->m_data, message->m_capacity, 0);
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

void nmb::engine::detail::dropRecvTimer(Handle_t* h) {
    if (h->m_recvTimer == nullptr || !h->m_recvTimer->m_configured.load()) return;
    h->m_recvTimer->m_event->cancel();
}

nmb::Finish_e nmb::engine::detail::finishReceive(Message_t* m, Handle_t* h, nmb_lnx_EvtInfo& ev, int& result,
                                                 unsigned& size) {
    if (ev.m_timeout) {
        // The read completes with its block, as every read does.
        if (!m->ensureData()) {
            result = ENOMEM;
            return nmb::FINISH_COMPLETE;
        }
        result = 995;
        if (h->m_recvTimer) h->m_recvTimer->m_fired = true;
        return nmb::FINISH_COMPLETE;
    }
    const uint32_t id = m->m_id.load();
    for (;;) {
        if (!m->ensureData()) {
            result = ENOMEM;
            return nmb::FINISH_COMPLETE;
        }
        int rc = nmbOnReceive(m, h, EPOLLIN, size);
        if (rc != EAGAIN) {
            // A read that filled its buffer may have left bytes behind: the
            // next read tries the socket at once.
            if (rc == 0 && size != 0 && size == m->m_capacity) h->m_readiness.fetch_or(kReadable);
            dropRecvTimer(h);
            result = rc;
            return nmb::FINISH_COMPLETE;
        }
        NMB_LOG(LOG_D) << "EAGAIN em receive m_id=" << id;
        // Nothing yet: the read waits for the socket's next edge.
        if (!m->setRollbackPosted()) {
            result = 100038;
            nimbo_errno = 100038;
            return nmb::FINISH_COMPLETE;
        }
        ThreadPool* io = h->m_io;
        int err = (io && io->m_pool) ? registerSocket(h, io) : EBADF;
        if (err != 0) {
            m->setHandled();
            result = failArm(err, io);
            TRACE("Erro ao chamar read: %10p estado: %d erro: %d", static_cast<void*>(h), 0, result);
            return nmb::FINISH_COMPLETE;
        }
        m->releaseWaitingData();
        if (publishWait(h, id)) return nmb::FINISH_REARMED;
        // An edge came meanwhile: the read is tried again.
        if (!m->setHandled()) {
            result = 100038;
            return nmb::FINISH_COMPLETE;
        }
    }
}
