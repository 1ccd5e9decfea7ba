// Session context: the retention list (data sent to the broker, kept for a
// resend), the scrap list (client data that cannot be sent yet, and resends
// queued after a recovery), and the client's events while the broker link
// is down.
//
// The retention list is bounded by memory as well as by body bytes: once
// its Buffers would hold more than CLIENT_RETENTION_SIZE, a message
// whose body fits behind the last retained one (in the room one message may
// carry) is appended to it and its own Buffer goes back to the pool. Small
// client writes then cost about one Buffer per room of bytes instead of one
// per write (8.75 MiB for one session of 1-byte writes at the defaults):
// whatever the write sizes, the list holds at most about three times
// CLIENT_RETENTION_SIZE (Buffers just over half full are the worst case). A
// retained entry is one stretch of the stream, its body and the running
// total at its end, which is all that a resend needs: a resend carries the
// same bytes at the same totals, a joined stretch as one message.
#define NMB_LOG_TAG "CTC"
#include <algorithm>
#include <cstring>
#include <iterator>

#include "gateway/buffer.h"
#include "gateway/qu_context.h"
#include "gateway/tunnel_header.h"
#include "nmb/context_manager.h"
#include "nmb/handle.h"
#include "nmb/message.h"
#include "nmb/send_queue.h"

using namespace gateway;

namespace {

uint8_t* bytes(Buffer* b) { return reinterpret_cast<uint8_t*>(b->data); }
uint32_t bodyOf(Buffer* b) { return b->bodySize; }

}  // namespace

void QUContext::saveRetentionBuffer(Buffer* b) {
    Buffer* last = retentionList.empty() ? nullptr : retentionList.back();
    uint64_t held = static_cast<uint64_t>(retentionList.size() + 1) * (last ? last->capacity : 0);
    if (last && last != b && held > retentionLimit) {
        // The room of one message, never more than a client receive fills,
        // nor than the retention itself.
        uint32_t room = std::min({clientBodyRoom(), last->capacity - static_cast<uint32_t>(tunnel::HEADER_SIZE),
                                  retentionLimit});
        if (last->bodySize + b->bodySize <= room &&
            totalsMatch(totalAdd(last->runningTotal, b->bodySize), b->runningTotal)) {
            // The sends are copied as they are posted: this Buffer is free.
            // The joined entry is then kept anew, under the same rule.
            retentionNodes.splice(retentionNodes.end(), retentionList, std::prev(retentionList.end()));
            retainedBytes -= std::min(retainedBytes, last->bodySize);
            std::memcpy(last->data + tunnel::HEADER_SIZE + last->bodySize, b->data + tunnel::HEADER_SIZE,
                        b->bodySize);
            last->bodySize += b->bodySize;
            last->runningTotal = b->runningTotal;
            uint8_t* p = bytes(last);
            tunnel::writeBodySize(p, last->bodySize);
            tunnel::writeDigits(p + tunnel::HEADER_TOTAL_OFFSET, tunnel::HEADER_TOTAL_DIGITS, last->runningTotal);
            giveBackClientBuffer(b);
            b = last;
        }
    }
    // Beyond the minimum, the kernel is asked what the broker has not
    // acknowledged: that much more stays (a break after a stall is then
    // recovered), and no more once the broker has it.
    uint32_t limit = retentionLimit;
    if (static_cast<uint64_t>(retainedBytes) + b->bodySize > retentionLimit)
        limit = retentionLimitNow(b->bodySize + static_cast<uint32_t>(tunnel::HEADER_SIZE));
    Buffer* old = saveRetention(retentionList, retainedBytes, limit, b, &bodyOf, &retentionNodes);
    if (old) giveBackClientBuffer(old);
    trimRetention(limit);
}

uint32_t QUContext::currentRetentionLimit() {
    long long unacknowledged = -1;
    Handle_t* h = (serverHandleId != 0 && !serverClosed && m_manager) ? m_manager->findHandle(serverHandleId) : nullptr;
    if (h && h->m_socket != nmb::kInvalidSocket) {
        nmb::sock_t s = h->m_socket;
        unacknowledged = nmb_util::unacknowledgedSendBytes(&s);
    }
    return retentionLimitFor(retentionLimit, unacknowledged);
}

uint32_t QUContext::retentionLimitNow(uint32_t adding) {
    const uint32_t kAskEvery = 32;
    if (askedRetentionLimit == 0 || ++callsSinceAsked >= kAskEvery) {
        askedRetentionLimit = currentRetentionLimit();
        sentSinceAsked = 0;
        callsSinceAsked = 0;
        return askedRetentionLimit;
    }
    sentSinceAsked = sentSinceAsked + adding < sentSinceAsked ? UINT32_MAX : sentSinceAsked + adding;
    uint64_t limit = static_cast<uint64_t>(askedRetentionLimit) + sentSinceAsked;
    uint32_t most = retentionLimitFor(retentionLimit, -1);
    return limit > most ? most : static_cast<uint32_t>(limit);
}

void QUContext::trimRetention(uint32_t limit) {
    while (retainedBytes > limit && retentionList.size() > 1) {
        Buffer* oldest = retentionList.front();
        retentionNodes.splice(retentionNodes.end(), retentionList, retentionList.begin());
        retainedBytes -= std::min(retainedBytes, oldest->bodySize);
        giveBackClientBuffer(oldest);
    }
}

void QUContext::boundServerSendBuffer() {
    Handle_t* h = (serverHandleId != 0 && m_manager) ? m_manager->findHandle(serverHandleId) : nullptr;
    if (!h || h->m_socket == nmb::kInvalidSocket) return;
    nmb::sock_t s = h->m_socket;
    nmb_util::boundSendBuffer(&s, BOUNDED_SEND_BUFFER);
}

void QUContext::releaseRetentionBuffers() {
    for (Buffer* b : retentionList) {
        if (b) clientPool()->giveBack(b);
    }
    retentionList.clear();
    retentionNodes.clear();
    retainedBytes = 0;
}

void QUContext::releaseBuffers(std::list<Buffer*>& list) {
    for (Buffer* b : list) {
        if (b) clientPool()->giveBack(b);
    }
    list.clear();
}

void QUContext::releaseScrapBuffers() {
    for (Buffer* b : scrapList) {
        if (b) clientPool()->giveBack(b);
    }
    scrapList.clear();
}

void QUContext::saveScrapBuffers(std::list<Buffer*>& list) { list.splice(list.begin(), scrapList); }

void QUContext::restoreScrapBuffers(std::list<Buffer*>& list) { scrapList.splice(scrapList.end(), list); }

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
        scrapList.push_back(b);
        done += n;
    }
    return true;
}

std::vector<RetainedMessage> QUContext::retainedMessages() const {
    std::vector<RetainedMessage> v;
    v.reserve(retentionList.size());
    for (Buffer* b : retentionList) v.push_back({b->bodySize, b->runningTotal});
    return v;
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
    ResendPlan plan = planResend(retainedMessages(), retainedBytes, sentTotal, brokerTotal);
    CTX_LOG(LOG_W) << "server lost data " << totalDistance(brokerTotal, sentTotal) << " available size "
                   << retainedBytes << " " << endpoints();
    if (plan.outcome != SYNC_RESEND) {
        if (plan.lost == LOST_BEFORE_MESSAGE) {
            auto it = retentionList.begin();
            std::advance(it, static_cast<long>(plan.first));
            CTX_LOG(LOG_E) << "error, recovery not possible, recovery data unavailable " << endpoints();
            CTX_LOG(LOG_W) << "size received by server " << brokerTotal << ", total size with this buffer "
                           << (*it)->runningTotal << ", size in this buffer " << (*it)->bodySize << " "
                           << endpoints();
        } else {
            CTX_LOG(LOG_E) << "error, recovery is not possible, recovery data unavailable " << endpoints();
            for (Buffer* b : retentionList) {
                CTX_LOG(LOG_I) << "total size sent before this buffer " << b->runningTotal << ", size in this buffer "
                               << b->bodySize;
            }
        }
        return false;
    }
    std::list<Buffer*> resend;
    auto it = retentionList.begin();
    std::advance(it, static_cast<long>(plan.first));
    resend.splice(resend.end(), retentionList, it, retentionList.end());
    for (Buffer* b : resend) {
        retainedBytes -= std::min(retainedBytes, b->bodySize);
    }
    Buffer* first = createFirstRecoveredBuffer(resend.front(), plan.firstSize);
    if (!first) {
        // No Buffer for the cut message: what the broker lacks cannot go.
        CTX_LOG(LOG_E) << "error, no buffer available for recovery " << endpoints();
        releaseBuffers(resend);
        return false;
    }
    resend.front() = first;
    for (Buffer* b : resend) {
        sentTotal = totalSub(sentTotal, b->bodySize);
        CTX_LOG(LOG_D) << " transmission 1, size=" << b->bodySize << ", total size sento to server " << sentTotal;
    }
    // The rest of the ring arithmetic continues from the broker's own count.
    sentTotal = brokerTotal;
    // Resends first, then what was already held, each in its order.
    std::list<Buffer*> held;
    saveScrapBuffers(held);
    scrapList.swap(resend);
    restoreScrapBuffers(held);
    CTX_LOG(LOG_D) << " final: total size sent to server " << sentTotal;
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
