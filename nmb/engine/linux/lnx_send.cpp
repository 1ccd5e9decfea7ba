// Send: starting a send (written at once, in the poster's turn), arming it on
// the send set, the send loop that resumes where the socket stopped taking
// bytes and the finishing step (a send that finds the socket full is armed
// again). The core starts a socket's sends one at a time, in the order they
// were posted (nmb/core/write_turn.h): a send here is the only one of its
// socket on its way.
#define NMB_LOG_TAG "ENG"
#include <sys/epoll.h>
#include <sys/sendfile.h>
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

// Sends what is left of the message once: its m_data bytes, or for a file
// write (m_fileFd set) its head bytes and then the file's part with
// sendfile. The answer of send: bytes sent, or -1 with errno; a file that
// ends before its part does gives 0, so that the write fails instead of
// waiting for bytes that will not come.
ssize_t sendPart(Message_t* m, int socket) {
    if (m->m_fileFd < 0)
        return detail::ioSend(socket, m->m_data + m->m_sent, m->m_capacity - m->m_sent, MSG_NOSIGNAL);
    if (m->m_sent < m->m_fileHead)
        return detail::ioSend(socket, m->m_data + m->m_sent, m->m_fileHead - m->m_sent, MSG_NOSIGNAL | MSG_MORE);
    off64_t offset = static_cast<off64_t>(m->m_fileOffset + (m->m_sent - m->m_fileHead));
    return ::sendfile64(socket, m->m_fileFd, &offset, m->m_capacity - m->m_sent);
}

}  // namespace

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

int nmbOnSend(Message_t* message, Handle_t* handle, unsigned events, unsigned& size) {
    size = 0;
    if (!(events & EPOLLOUT)) {
        // An error or a hang-up without room to write: the send fails with
        // the socket's own error (a hang-up that left none is a broken pipe).
        int err = 0;
        socklen_t len = sizeof err;
        if (handle == nullptr || getsockopt(handle->m_socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0)
            err = EPIPE;
        nimbo_errno = 100019;
        NMB_LOG(LOG_E) << "erro EPOLLOUT zerado...m_id=" << (message ? static_cast<long long>(message->m_id.load()) : -1LL)
                       << " h_id=" << (handle ? static_cast<long long>(handle->m_id.load()) : -1LL) << " size=" << 0
                       << " erro " << err;
        return err;
    }
    NMB_LOG(LOG_I) << "numero de bytes a enviar " << size;
    while (message->m_sent < message->m_capacity) {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE, never a signal.
        ssize_t n = sendPart(message, handle->m_socket);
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

ssize_t nmbSend(int fd, const void* buffer, size_t length, int flags) { return detail::ioSend(fd, buffer, length, flags); }

namespace {

// Starts the send of the socket's turn: the bytes go out now, in the
// poster's turn, and the completion finds them sent (or resumes where the
// socket stopped taking them; errors are left to it). A send written whole
// is completed by an engine worker right after its current event instead of
// waiting for the send set.
int startSend(Message_t* m, Handle_t* h) {
    h->m_state = HANDLE_WORKING;
    h->m_writing = true;
    while (m->m_sent < m->m_capacity) {
        ssize_t n = sendPart(m, h->m_socket);
        if (n <= 0) break;
        m->m_sent += static_cast<uint32_t>(n);
    }
    if (m->m_sent >= m->m_capacity && nmbCompleteInTurn(m, h->m_io->m_pool)) return 0;
    return nmbStartSendingInt(m, h->m_io);
}

}  // namespace

int nmbPostSend(Message_t* m, Handle_t* h) {
    int rc = startSend(m, h);
    if (rc != 0) {
        h->m_writing = false;
        if (!h->m_reading.load()) h->m_state = HANDLE_IDLE;
    }
    return rc;
}

bool nmbCompleteSendLater(Message_t* m) {
    Handle_t* h = m->m_manager ? m->m_manager->findHandleNoLock(m->m_handleId.load()) : nullptr;
    if (h == nullptr || h->m_io == nullptr) return false;
    // Its finishing step gives it the socket's error.
    h->m_state = HANDLE_WORKING;
    h->m_writing = true;
    return nmbCompleteInTurn(m, h->m_io->m_pool);
}

nmb::Finish_e nmb::engine::detail::finishSend(Message_t* m, Handle_t* h, nmb_lnx_EvtInfo& ev, int& result,
                                              unsigned& size) {
    int rc = nmbOnSend(m, h, ev.m_events, size);
    nmb::Finish_e f = nmb::FINISH_COMPLETE;
    if (rc != EAGAIN) {
        result = rc;
    } else {
        NMB_LOG(LOG_D) << "EAGAIN em send m_id=" << m->m_id.load();
        f = rearm(m, h, nmbStartSendingInt, result);
        if (f == nmb::FINISH_REARMED) return f;
        if (result != 100038) {
            TRACE("Erro ao chamar write: %10p estado: %d erro: %d", static_cast<void*>(h), 0, result);
            size = 0;
        }
    }
    return f;
}
