// Session context: client data kept on the scrap list, the resend prepared
// after a recovery, and the client's events while the broker link is down.
// The lists themselves and their rules are the session's Retention
// (retention.h).
#define NMB_LOG_TAG "CTC"
#include <algorithm>
#include <cstring>
#include <iterator>

#include "gateway/model/buffer.h"
#include "gateway/qu_context.h"
#include "gateway/model/tunnel_header.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/base/send_queue.h"

using namespace gateway;

namespace {

uint8_t* bytes(Buffer* b) { return reinterpret_cast<uint8_t*>(b->data); }

}  // namespace

long long QUContext::brokerUnacknowledged() {
    long long unacknowledged = -1;
    Handle_t* h = (serverHandleId != 0 && !serverClosed && m_manager) ? m_manager->findHandle(serverHandleId) : nullptr;
    if (h && h->m_socket != nmb::kInvalidSocket) {
        nmb::sock_t s = h->m_socket;
        unacknowledged = nmb_util::unacknowledgedSendBytes(&s);
    }
    return unacknowledged;
}

void QUContext::boundServerSendBuffer() {
    Handle_t* h = (serverHandleId != 0 && m_manager) ? m_manager->findHandle(serverHandleId) : nullptr;
    if (!h || h->m_socket == nmb::kInvalidSocket) return;
    nmb::sock_t s = h->m_socket;
    nmb_util::boundSendBuffer(&s, BOUNDED_SEND_BUFFER);
}

// Client bytes that cannot be sent now: one Buffer per message body (more
// than one only when a receive brought more than a Buffer holds).
bool QUContext::saveScrapBuffer(Message_t* m) {
    CTX_LOG(LOG_W) << "saving client buffer received while waiting for recovery or probe response " << endpoints();
    uint32_t room = clientBodyRoom();
    uint32_t done = 0;
    while (done < m->m_size) {
        uint32_t n = std::min(room, m->m_size - done);
        Buffer* b = requestClientBuffer();
        if (!b) return false;
        uint8_t* p = bytes(b);
        p[tunnel::HEADER_TYPE_OFFSET] = tunnel::TYPE_DATA;
        b->bodySize = n;
        tunnel::writeBodySize(p, n);
        tunnel::writeDigits(p + tunnel::HEADER_SESSION_OFFSET, tunnel::HEADER_SESSION_DIGITS, sessionId);
        b->runningTotal = 0;
        tunnel::writeDigits(p + tunnel::HEADER_TOTAL_OFFSET, tunnel::HEADER_TOTAL_DIGITS, 0);
        std::memcpy(b->data + tunnel::HEADER_SIZE, m->m_data + done, n);
        m_retention.hold(b);
        done += n;
    }
    return true;
}

Buffer* QUContext::createFirstRecoveredBuffer(Buffer* b, uint32_t size) {
    if (size >= b->bodySize) return b;
    Buffer* n = requestClientBuffer();
    if (!n) return nullptr;
    uint8_t* p = bytes(n);
    p[tunnel::HEADER_TYPE_OFFSET] = tunnel::TYPE_DATA;
    tunnel::writeDigits(p + tunnel::HEADER_SESSION_OFFSET, tunnel::HEADER_SESSION_DIGITS, sessionId);
    n->bodySize = size;
    tunnel::writeBodySize(p, size);
    n->runningTotal = b->runningTotal;
    tunnel::writeDigits(p + tunnel::HEADER_TOTAL_OFFSET, tunnel::HEADER_TOTAL_DIGITS, n->runningTotal);
    std::memcpy(n->data + tunnel::HEADER_SIZE, b->data + tunnel::HEADER_SIZE + (b->bodySize - size), size);
    giveBackClientBuffer(b);
    CTX_LOG(LOG_W) << "partial recovery buffer, size:" << size << " total size:" << n->runningTotal;
    return n;
}

// The broker received brokerTotal body bytes: what it lacks goes to the
// front of the scrap list, the message cut at that point as a message of
// its own holding the rest, then every later retained message; what was
// already held stays behind them.
bool QUContext::recoverBuffersForServer(uint32_t brokerTotal) {
    ResendPlan plan = m_retention.plan(brokerTotal);
    const std::list<Buffer*>& retained = m_retention.retentionList();
    CTX_LOG(LOG_W) << "server lost data " << totalDistance(brokerTotal, m_retention.sentTotal()) << " available size "
                   << m_retention.retainedBytes() << " " << endpoints();
    if (plan.outcome != SYNC_RESEND) {
        if (plan.lost == LOST_BEFORE_MESSAGE) {
            auto it = retained.begin();
            std::advance(it, static_cast<long>(plan.first));
            CTX_LOG(LOG_E) << "error, recovery not possible, recovery data unavailable " << endpoints();
            CTX_LOG(LOG_W) << "size received by server " << brokerTotal << ", total size with this buffer "
                           << (*it)->runningTotal << ", size in this buffer " << (*it)->bodySize << " "
                           << endpoints();
        } else {
            CTX_LOG(LOG_E) << "error, recovery is not possible, recovery data unavailable " << endpoints();
            for (Buffer* b : retained) {
                CTX_LOG(LOG_I) << "total size sent before this buffer " << b->runningTotal << ", size in this buffer "
                               << b->bodySize;
            }
        }
        return false;
    }
    uint32_t total = m_retention.sentTotal();
    size_t queued = m_retention.moveToScrap(plan, [this](Buffer* b, uint32_t size) {
        return createFirstRecoveredBuffer(b, size);
    });
    if (queued == 0) {
        // No Buffer for the cut message: what the broker lacks cannot go.
        CTX_LOG(LOG_E) << "error, no buffer available for recovery " << endpoints();
        return false;
    }
    // The resend heads the scrap list; the total counts back over it to the
    // broker's own count, which the rest of the ring arithmetic continues
    // from.
    auto it = m_retention.scrapList().begin();
    for (size_t i = 0; i < queued; ++i, ++it) {
        total = totalSub(total, (*it)->bodySize);
        CTX_LOG(LOG_D) << " transmission 1, size=" << (*it)->bodySize << ", total size sento to server " << total;
    }
    CTX_LOG(LOG_D) << " final: total size sent to server " << m_retention.sentTotal();
    return true;
}

// ---------------------------------------------------------------------------
// Client events while the broker link is down
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e QUContext::onReadStateWaitingRetryTimeoutFromClient(Message_t* m) {
    if (m->m_result == 0 && m->m_size > 0) {
        if (!saveScrapBuffer(m)) return outOfBuffers();
        return Nimbo::CONTEXT_CONTINUE;
    }
    if (m->m_result != 0) {
        SystemError e(m->m_result);
        CTX_LOG(LOG_E) << "error in reception waiting for reconnection, client connection has been closed" << " ("
                       << m->m_result << "," << e << ") " << "client " << clientEndpoint;
    } else {
        CTX_LOG(LOG_E) << "client connection was remotely closed when waiting for reconnection " << clientEndpoint;
    }
    if (recoverHandshakeArmed()) {
        CTX_LOG(LOG_D) << "cancelling timeout for recovery handshake";
        cancelSessionTimer(TIMER_RECOVER_HANDSHAKE);
    }
    return giveUpSession();
}

Nimbo::Context_Evaluate_e QUContext::onReadStateRetryingClient(Message_t* m) {
    if (m->m_result != 0) {
        CTX_LOG(LOG_E) << "error in reception in recovery mode" << " " << clientEndpoint << " "
                       << m->m_handleId.load();
    } else if (m->m_size == 0) {
        CTX_LOG(LOG_E) << "error, connection closed by server in recovery mode" << " " << clientEndpoint << " "
                       << m->m_handleId.load();
    } else {
        if (!saveScrapBuffer(m)) return outOfBuffers();
        return Nimbo::CONTEXT_CONTINUE;
    }
    return giveUpSession();
}

Nimbo::Context_Evaluate_e QUContext::onWriteClientWaitingRetryTimeout(Message_t* m) {
    if (m->m_result == 0) return Nimbo::CONTEXT_CONTINUE;
    SystemError e(m->m_result);
    CTX_LOG(LOG_E) << "error when sending message to cliente in recovery mode" << " (" << m->m_result << "," << e
                   << ") " << "client " << clientEndpoint;
    return giveUpSession();
}

Nimbo::Context_Evaluate_e QUContext::clientReceiveDuringRecovery(Message_t* m) {
    return onReadStateWaitingRetryTimeoutFromClient(m);
}

Nimbo::Context_Evaluate_e QUContext::clientSendDuringRecovery(Message_t* m) {
    return onWriteClientWaitingRetryTimeout(m);
}
