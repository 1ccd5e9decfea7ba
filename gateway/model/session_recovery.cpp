/*
 * Carries out the recovery arithmetic that Retention and the session rely on: sequence successors,
 * running totals on the 999,999,999 ring, the retention limit, the resend plan and the spacing of
 * retries. planResend places each retained message by how far its end lies behind the sent total,
 * so every comparison there is a ring distance rather than a plain subtraction.
 */
#include "gateway/model/session_recovery.h"

#include <ctime>

#include "gateway/model/tunnel_header.h"
#include "nmb/base/util.h"

namespace gateway {

int nextSequence(int seq) {
    // A negative number, as before any message was sent, is followed by 0.
    return seq < 0 ? 0 : static_cast<int>(tunnel::nextSequence(static_cast<uint32_t>(seq)));
}

uint32_t totalAdd(uint32_t total, uint32_t size) { return tunnel::addToTotal(total, size); }

uint32_t retentionLimitFor(uint32_t minimum, long long unacknowledged) {
    // Example: minimum 65,536 with 1,000 unacknowledged gives 66,536; with -1 it gives 65,536 plus
    // the 4,194,304 cap; with -2 it gives 65,536.
    uint64_t extra = RETENTION_UNACKNOWLEDGED_CAP;
    if (unacknowledged < -1)
        extra = 0;
    else if (unacknowledged >= 0 && static_cast<uint64_t>(unacknowledged) < extra)
        extra = static_cast<uint64_t>(unacknowledged);
    uint64_t limit = static_cast<uint64_t>(minimum) + extra;
    return limit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit);
}

uint32_t totalSub(uint32_t total, uint32_t size) {
    // Reducing size first keeps diff above -TOTAL_WRAP, so one added wrap suffices: 11 - 20 gives
    // -9, then 999,999,990.
    int64_t diff = static_cast<int64_t>(total) - static_cast<int64_t>(size % TOTAL_WRAP);
    if (diff < 0) diff += TOTAL_WRAP;
    return static_cast<uint32_t>(diff);
}

uint32_t totalDistance(uint32_t from, uint32_t to) {
    // C++ % keeps the sign of the dividend: from 999,999,990 to 11 gives -999,999,979, and adding
    // the wrap gives 20.
    int64_t d = (static_cast<int64_t>(to) - static_cast<int64_t>(from)) % static_cast<int64_t>(TOTAL_WRAP);
    if (d < 0) d += TOTAL_WRAP;
    return static_cast<uint32_t>(d);
}

// Distance 0 also joins 0 and 999,999,999, which name the same point.
bool totalsMatch(uint32_t a, uint32_t b) { return a == b || totalDistance(a, b) == 0; }

ResendPlan planResend(const std::vector<RetainedMessage>& retained, uint32_t retainedBytes,
                      uint32_t sentTotal, uint32_t brokerTotal) {
    ResendPlan plan;
    plan.brokerTotal = brokerTotal;
    plan.retainedAfter = retainedBytes;
    if (brokerTotal >= TOTAL_LIMIT) {
        // Not a running total at all: the broker claims more than can be sent.
        plan.outcome = SYNC_TOO_BIG;
        return plan;
    }
    // Example: sent 5,000 and broker 4,000 give behind 1,000.
    uint32_t behind = totalDistance(brokerTotal, sentTotal);
    if (behind == 0) {
        plan.outcome = SYNC_NOTHING_LOST;
        return plan;
    }
    // More than half the ring behind is read as the broker being ahead.
    if (behind > TOTAL_WRAP / 2) {
        // The broker total lies ahead of what was sent.
        plan.outcome = SYNC_TOO_BIG;
        return plan;
    }
    plan.missing = behind;
    plan.outcome = SYNC_NOT_RETAINED;
    // Retained ends 3,000 (1,000 bytes) and 5,000 (2,000 bytes), broker 4,000: the first ends
    // 2,000 behind and is skipped; the second gives firstSize 1,000, which is partial.
    for (size_t i = 0; i < retained.size(); ++i) {
        // How far this message's end lies behind the sent total; it has been
        // received whole when it ends at or before the broker's total.
        uint32_t endBehind = totalDistance(retained[i].runningTotal, sentTotal);
        if (endBehind >= behind) continue;
        plan.first = i;
        uint64_t startBehind = static_cast<uint64_t>(endBehind) + retained[i].bodySize;
        if (startBehind < behind) {
            plan.lost = LOST_BEFORE_MESSAGE;
            return plan;
        }
        plan.firstSize = behind - endBehind;
        plan.partial = plan.firstSize < retained[i].bodySize;
        uint64_t leaving = 0;
        for (size_t j = i; j < retained.size(); ++j) leaving += retained[j].bodySize;
        // The subtraction is clamped so that it cannot fall below zero.
        plan.retainedAfter = leaving >= retainedBytes ? 0 : retainedBytes - static_cast<uint32_t>(leaving);
        plan.outcome = SYNC_RESEND;
        return plan;
    }
    plan.lost = LOST_NOTHING_ABOVE;
    return plan;
}

int64_t sessionClockNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

bool withinRetryTime(int64_t now, int64_t recoveryStart, int maxRetryTime) {
    return now - recoveryStart < static_cast<int64_t>(maxRetryTime);
}

RetryChoice chooseRetry(int64_t now, int64_t recoveryStart, int64_t lastAttempt, bool shortWait,
                        int retryInterval, int maxRetryTime) {
    // Unless one of the cases below applies, the wait is the full retry interval.
    RetryChoice c{false, retryInterval};
    if (!withinRetryTime(now, recoveryStart, maxRetryTime)) {
        c.giveUp = true;
        c.waitSeconds = 0;
        return c;
    }
    if (shortWait || now - lastAttempt >= static_cast<int64_t>(retryInterval)) c.waitSeconds = SHORT_RETRY_WAIT;
    return c;
}

bool isConnectionRefused(int error) { return error == nmb_util::E_CONN_REFUSED; }

bool isNameNotResolved(int error) { return error >= nmb::kNameErrorFirst && error <= nmb::kNameErrorLast; }

}  // namespace gateway
