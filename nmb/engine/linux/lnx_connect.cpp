// Connect: starting a non-blocking connect armed on the send set, and its
// completion, which registers the connected socket in the receive set for
// good (lnx_receive.cpp) before the context learns of it.
#define NMB_LOG_TAG "ENG"
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/engine/linux/lnx_engine_internal.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/base/nmb_errors.h"

namespace detail = nmb::engine::detail;

// Starts a non-blocking connect on io->m_fd, then arms that socket on the pool's send set for
// write readiness, keyed by the message id, so the finishing step runs when the connect resolves.
// Returns 0, 100008 for null arguments, or the errno of the failing call.
int nmbStartConnectingInt(Message_t* message, ThreadPool* io, const sockaddr* address, unsigned length) {
    NMB_LOG(LOG_I) << "nmbStartConnectingInt m_id=" << (message ? message->m_id.load() : 0u);
    if (message == nullptr || io == nullptr || io->m_pool == nullptr || address == nullptr) {
        nimbo_errno = 100008;
        NMB_LOG(LOG_E) << "threadpool invalida em connect";
        return 100008;
    }
    // Only the log reads the address as IPv4; connect gets address and length unchanged.
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    NMB_LOG(LOG_I) << "connect: socket=" << io->m_fd << " ip=" << ip << " port=" << ntohs(in->sin_port);
    // Both an immediate success and EINPROGRESS go on to arming, so either outcome is reported
    // through write readiness.
    if (connect(io->m_fd, address, length) != 0 && errno != EINPROGRESS) {
        int err = errno;
        nimbo_errno = 100008;
        NMB_LOG(LOG_E) << "erro " << err << " em connect";
        return err;
    }
    NMB_LOG(LOG_I) << "started connecting: id=" << message->m_id.load();
    int rc = detail::epollCtl(io->m_pool->m_sendFd, EPOLL_CTL_ADD, io->m_fd, kEvtWrite, message->m_id.load());
    // A socket already in the send set (EEXIST) is modified instead, so the new message id
    // replaces the old key.
    if (rc != 0 && errno == EEXIST)
        rc = detail::epollCtl(io->m_pool->m_sendFd, EPOLL_CTL_MOD, io->m_fd, kEvtWrite, message->m_id.load());
    if (rc != 0) {
        int err = errno;
        nimbo_errno = 100009;
        NMB_LOG(LOG_E) << "erro " << err << " em epoll_ctl";
        return err;
    }
    return 0;
}

// Moves the connected socket into the receive set under kHandleKey plus the handle id, the key the
// wait loop sends to lookupReady. An epoll error's errno takes precedence over 100017.
int nmbOnConnect(Message_t* message, int socket, int recvFd, int events) {
    int result = 0;
    // Without EPOLLOUT the error 100017 is recorded, yet the socket is still registered.
    if (!(events & EPOLLOUT)) {
        nimbo_errno = 100017;
        char mask[16];
        // Logs the low 16 bits as four hex digits, for example events 0x18 gives "0018".
        snprintf(mask, sizeof mask, "%04x", static_cast<unsigned>(events) & 0xFFFFu);
        NMB_LOG(LOG_E) << "erro " << 100017 << " na conclusao do connect" << " handleId="
                       << (message ? message->m_handleId.load() : 0u) << " event_mask=" << mask;
        result = 100017;
    }
    // The connected socket joins the receive set for good: what comes before
    // its first read marks it readable.
    const uint64_t key = kHandleKey | (message ? message->m_handleId.load() : 0u);
    int rc = detail::epollCtl(recvFd, EPOLL_CTL_ADD, socket, kEvtReadReady, key);
    if (rc != 0 && errno == EEXIST) rc = detail::epollCtl(recvFd, EPOLL_CTL_MOD, socket, kEvtReadReady, key);
    if (rc != 0) {
        int err = errno;
        nimbo_errno = 100009;
        NMB_LOG(LOG_E) << "erro " << err << " em epoll_ctl";
        return err;
    }
    return result;
}

namespace nmb {
namespace engine {
namespace detail {

nmb::Finish_e finishConnect(Message_t* m, Handle_t* h, nmb_lnx_EvtInfo& ev, int& result) {
    int err = 0;
    socklen_t len = sizeof err;
    // If getsockopt itself fails, its errno stands in as the connect's error.
    if (getsockopt(h->m_socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
        result = err;
        NMB_LOG(LOG_E) << "erro " << err << " na conclusao do connect";
        nimbo_errno = 100017;
    } else {
        result = nmbOnConnect(m, h->m_socket, ev.m_recvFd, static_cast<int>(ev.m_events));
        // Marks the socket as in the receive set whenever nmbOnConnect registered it, including
        // the 100017 case.
        if (h->m_io && (result == 0 || result == 100017)) h->m_io->m_inRecvSet = true;
    }
    return nmb::FINISH_COMPLETE;
}

}  // namespace detail
}  // namespace engine
}  // namespace nmb
