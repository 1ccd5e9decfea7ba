// Receive: arming a read on the receive set, the read itself, and the
// finishing step: a timed-out read completes with 995, a read that finds
// nothing is armed again, and a read done in the poster's worker disarms its
// receive timer as an event's lookup does.
#define NMB_LOG_TAG "ENG"
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nmb/context.h"
#include "nmb/context_manager.h"
#include "nmb/handle.h"
#include "nmb/linux/lnx_engine_internal.h"
#include "nmb/log.h"
#include "nmb/message.h"
#include "nmb/nmb_errors.h"
#include "nmb/recv_timer.h"

namespace detail = nmb::engine::detail;

#define TRACE(...) nmbTrace("ENG", __LINE__, __VA_ARGS__)

int nmbStartReceivingInt(Message_t* message, ThreadPool* io) {
    NMB_LOG(LOG_I) << "nmbStartReceivingInt m_id=" << (message ? message->m_id.load() : 0u);
    if (message == nullptr || io == nullptr || io->m_pool == nullptr) {
        NMB_LOG(LOG_E) << "pTP=" << static_cast<void*>(io) << " pTPI"
                       << static_cast<void*>(io ? io->m_pool : nullptr);
        nimbo_errno = 100011;
        return 100011;
    }
    // While it waits the read holds no block; it takes one again when its
    // socket has something (finishReceive).
    message->releaseWaitingData();
    if (detail::modOrAdd(io->m_pool->m_recvFd, io->m_fd, kEvtRead, message->m_id.load(), "re-incluindo epoll de recepcao") !=
        0) {
        int err = errno;
        nimbo_errno = 100011;
        NMB_LOG(LOG_E) << "erro " << err << " ao iniciar recepcao (EPOLL_CTL_MOD" << " epoll_fd=" << io->m_pool->m_recvFd
                       << " fd=" << io->m_fd;
        return err;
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
    if (!m->ensureData()) {
        result = ENOMEM;
        return nmb::FINISH_COMPLETE;
    }
    if (ev.m_timeout) {
        result = 995;
        if (h->m_recvTimer) h->m_recvTimer->m_fired = true;
        return nmb::FINISH_COMPLETE;
    }
    int rc = nmbOnReceive(m, h, static_cast<int>(ev.m_events), size);
    if (rc != EAGAIN) {
        if (ev.m_inTurn) dropRecvTimer(h);
        result = rc;
        return nmb::FINISH_COMPLETE;
    }
    NMB_LOG(LOG_D) << "EAGAIN em receive m_id=" << m->m_id.load();
    nmb::Finish_e f = rearm(m, h, nmbStartReceivingInt, result);
    if (f != nmb::FINISH_REARMED && result != 100038)
        TRACE("Erro ao chamar read: %10p estado: %d erro: %d", static_cast<void*>(h), 0, result);
    return f;
}
