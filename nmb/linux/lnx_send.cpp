// Send: arming a send on the send slave, the send loop that resumes where
// the socket stopped taking bytes, and the finishing step (a send that finds
// the socket full is armed again).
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

namespace detail = nmb::engine::detail;

#define TRACE(...) nmbTrace("ENG", __LINE__, __VA_ARGS__)

int nmbStartSendingInt(Message_t* message, ThreadPool* io) {
    NMB_LOG(LOG_I) << "nmbStartSendingInt m_id=" << (message ? message->m_id.load() : 0u);
    if (message == nullptr || io == nullptr || io->m_pool == nullptr) {
        NMB_LOG(LOG_E) << "pTP zerado";
        nimbo_errno = 100010;
        return 100010;
    }
    if (detail::modOrAdd(io->m_pool->m_sendFd, io->m_fd, kEvtWrite, message->m_id.load(), "re-incluindo epoll de envio") != 0) {
        int err = errno;
        nimbo_errno = 100010;
        NMB_LOG(LOG_E) << "erro " << err << " ao iniciar envio" << " epoll_fd=" << io->m_pool->m_sendFd
                       << " fd=" << io->m_fd;
        return err;
    }
    return 0;
}

// Sends from m_data offset m_sent up to m_capacity. m_sent is kept in the message, so a send armed
// again after EAGAIN resumes where the socket stopped: with capacity 1000, a first call that sends
// 600 and then hits EAGAIN leaves m_sent at 600, and the next call sends the last 400 from offset
// 600.
int nmbOnSend(Message_t* message, Handle_t* handle, unsigned events, unsigned& size) {
    size = 0;
    // Without EPOLLOUT nothing is sent, and size stays 0.
    if (!(events & EPOLLOUT)) {
        nimbo_errno = 100019;
        NMB_LOG(LOG_E) << "erro EPOLLOUT zerado...m_id=" << (message ? static_cast<long long>(message->m_id.load()) : -1LL)
                       << " h_id=" << (handle ? static_cast<long long>(handle->m_id.load()) : -1LL) << " size=" << 0;
        return 100019;
    }
    NMB_LOG(LOG_I) << "numero de bytes a enviar " << size;
    while (message->m_sent < message->m_capacity) {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE, never a signal.
        ssize_t n = detail::ioSend(handle->m_socket, message->m_data + message->m_sent, message->m_capacity - message->m_sent,
                         MSG_NOSIGNAL);
        // A send that takes no bytes ends the loop with 100020 instead of retrying forever.
        if (n == 0) {
            nimbo_errno = 100020;
            return 100020;
        }
        // errno is returned as is; EAGAIN is what makes finishSend arm the send again.
        if (n < 0) {
            int err = errno;
            nimbo_errno = 100018;
            NMB_LOG(LOG_I) << "erro " << err << " em send m_id=" << message->m_id.load()
                           << " h_id=" << handle->m_id.load();
            return err;
        }
        message->m_sent += static_cast<uint32_t>(n);
    }
    // Catches an m_sent that was already past m_capacity on entry, since the loop only stops when
    // m_sent reaches m_capacity, and reports that count in size.
    if (message->m_sent > message->m_capacity) {
        nimbo_errno = 100018;
        size = message->m_sent;
        return 100018;
    }
    size = message->m_capacity;
    return 0;
}

ssize_t nmbSend(int fd, const void* buffer, size_t length, int flags) { return detail::ioSend(fd, buffer, length, flags); }

// Any result other than EAGAIN completes the send, including 0 for a full send.
nmb::Finish_e nmb::engine::detail::finishSend(Message_t* m, Handle_t* h, nmb_lnx_EvtInfo& ev, int& result,
                                              unsigned& size) {
    int rc = nmbOnSend(m, h, ev.m_events, size);
    if (rc != EAGAIN) {
        result = rc;
        return nmb::FINISH_COMPLETE;
    }
    NMB_LOG(LOG_D) << "EAGAIN em send m_id=" << m->m_id.load();
    // The same message is re-registered for write, keyed by its id, through nmbStartSendingInt.
    nmb::Finish_e f = rearm(m, h, nmbStartSendingInt, result);
    // A rearm that fails is traced unless its result is 100038, and size is zeroed so that the
    // partial count is not reported.
    if (f != nmb::FINISH_REARMED && result != 100038) {
        TRACE("Erro ao chamar write: %10p estado: %d erro: %d", static_cast<void*>(h), 0, result);
        size = 0;
    }
    return f;
}
