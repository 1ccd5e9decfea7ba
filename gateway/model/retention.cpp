#include "gateway/model/retention.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "gateway/model/tunnel_header.h"

namespace gateway {

namespace {

uint32_t bodyOf(Buffer* b) { return b->bodySize; }

}  // namespace

void Retention::reset(uint32_t minimum, int sequence, uint32_t total) {
    release();
    m_sendSequence = sequence;
    m_sentTotal = total;
    m_retentionLimit = minimum;
    m_askedRetentionLimit = 0;
    m_sentSinceAsked = 0;
    m_callsSinceAsked = 0;
    m_unsentBytes = 0;
}

int Retention::advanceSequence() {
    m_sendSequence = nextSequence(m_sendSequence);
    return m_sendSequence;
}

uint32_t Retention::countSent(uint32_t bodySize) {
    m_sentTotal = totalAdd(m_sentTotal, bodySize);
    return m_sentTotal;
}

uint32_t Retention::bodyRoom() const {
    uint32_t size = m_pool ? m_pool->getElementSize() : 0;
    return size > static_cast<uint32_t>(tunnel::HEADER_SIZE) ? size - tunnel::HEADER_SIZE : 1u;
}

void Retention::giveBack(Buffer* b) {
    if (b && m_pool) m_pool->giveBack(b);
}

void Retention::keep(Buffer* b, bool lastOfSend) {
    Buffer* last = m_retentionList.empty() ? nullptr : m_retentionList.back();
    uint64_t held = static_cast<uint64_t>(m_retentionList.size() + 1) * (last ? last->capacity : 0);
    if (last && last != b && held > m_retentionLimit) {
        // The room of one message, never more than a client receive fills,
        // nor than the retention itself.
        uint32_t room = std::min({bodyRoom(), last->capacity - static_cast<uint32_t>(tunnel::HEADER_SIZE),
                                  m_retentionLimit});
        if (last->bodySize + b->bodySize <= room &&
            totalsMatch(totalAdd(last->runningTotal, b->bodySize), b->runningTotal)) {
            // The sends are copied as they are posted: this Buffer is free.
            // The joined entry is then kept anew, under the same rule.
            m_retentionNodes.splice(m_retentionNodes.end(), m_retentionList, std::prev(m_retentionList.end()));
            m_retainedBytes -= std::min(m_retainedBytes, last->bodySize);
            std::memcpy(last->data + tunnel::HEADER_SIZE + last->bodySize, b->data + tunnel::HEADER_SIZE,
                        b->bodySize);
            last->bodySize += b->bodySize;
            last->runningTotal = b->runningTotal;
            uint8_t* p = reinterpret_cast<uint8_t*>(last->data);
            tunnel::writeBodySize(p, last->bodySize);
            tunnel::writeDigits(p + tunnel::HEADER_TOTAL_OFFSET, tunnel::HEADER_TOTAL_DIGITS, last->runningTotal);
            giveBack(b);
            b = last;
        }
    }
    // Beyond the minimum, the owner is asked what the broker has not
    // acknowledged: that much more stays (a break after a stall is then
    // recovered), and no more once the broker has it.
    m_unsentBytes = m_unsentBytes + b->bodySize < m_unsentBytes ? UINT32_MAX : m_unsentBytes + b->bodySize;
    uint32_t limit = m_retentionLimit;
    if (static_cast<uint64_t>(m_retainedBytes) + b->bodySize > m_retentionLimit)
        limit = limitNow(b->bodySize + static_cast<uint32_t>(tunnel::HEADER_SIZE), lastOfSend);
    Buffer* old = saveRetention(m_retentionList, m_retainedBytes, limit, b, &bodyOf, &m_retentionNodes);
    giveBack(old);
    trim(limit);
}

uint32_t Retention::limitNow(uint32_t adding, bool mayAsk) {
    const uint32_t kAskEvery = 32;
    if (m_callsSinceAsked < kAskEvery) ++m_callsSinceAsked;
    if (m_askedRetentionLimit == 0 || (mayAsk && m_callsSinceAsked >= kAskEvery)) {
        m_askedRetentionLimit = retentionLimitFor(m_retentionLimit, m_unacknowledged ? m_unacknowledged() : -1);
        // Kept but not yet in the kernel (this message included): not in
        // its count, and not acknowledged either. They are the newest bytes,
        // which the minimum holds first: only what it cannot hold is added.
        m_sentSinceAsked = m_unsentBytes > m_retentionLimit ? m_unsentBytes - m_retentionLimit : 0;
        m_callsSinceAsked = 0;
    } else {
        m_sentSinceAsked = m_sentSinceAsked + adding < m_sentSinceAsked ? UINT32_MAX : m_sentSinceAsked + adding;
    }
    uint64_t limit = static_cast<uint64_t>(m_askedRetentionLimit) + m_sentSinceAsked;
    uint32_t most = retentionLimitFor(m_retentionLimit, -1);
    return limit > most ? most : static_cast<uint32_t>(limit);
}

void Retention::trim(uint32_t limit) {
    while (m_retainedBytes > limit && m_retentionList.size() > 1) {
        Buffer* oldest = m_retentionList.front();
        m_retentionNodes.splice(m_retentionNodes.end(), m_retentionList, m_retentionList.begin());
        m_retainedBytes -= std::min(m_retainedBytes, oldest->bodySize);
        giveBack(oldest);
    }
}

void Retention::trimAcknowledged() {
    if (m_retainedBytes > m_retentionLimit) trim(limitNow(0));
}

ResendPlan Retention::plan(uint32_t brokerTotal) const {
    std::vector<RetainedMessage> retained;
    retained.reserve(m_retentionList.size());
    for (Buffer* b : m_retentionList) retained.push_back({b->bodySize, b->runningTotal});
    return planResend(retained, m_retainedBytes, m_sentTotal, brokerTotal);
}

size_t Retention::moveToScrap(const ResendPlan& plan, const MakeFirst& makeFirst) {
    if (plan.outcome != SYNC_RESEND || plan.first >= m_retentionList.size()) return 0;
    const size_t count = m_retentionList.size() - plan.first;
    if (!moveResendToScrap(m_retentionList, m_scrapList, plan, makeFirst)) return 0;
    m_retainedBytes = plan.retainedAfter;
    m_sentTotal = plan.brokerTotal;
    return count;
}

Buffer* Retention::takeScrap() {
    if (m_scrapList.empty()) return nullptr;
    Buffer* b = m_scrapList.front();
    m_scrapList.pop_front();
    return b;
}

void Retention::release() {
    for (Buffer* b : m_scrapList) giveBack(b);
    m_scrapList.clear();
    for (Buffer* b : m_retentionList) giveBack(b);
    m_retentionList.clear();
    m_retentionNodes.clear();
    m_retainedBytes = 0;
}

}  // namespace gateway
