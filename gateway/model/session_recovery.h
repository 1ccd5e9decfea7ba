// Arithmetic of a session's recovery, kept free of the context so that it
// can be checked on its own:
//
//  - running totals: sums of body bytes that lose 999,999,999 whenever they
//    reach 1,000,000,000, compared and subtracted modulo that wrap, so that a
//    session that has carried more than a gigabyte recovers like any other;
//  - the retention rule (append, then give back at most the oldest one);
//  - the resend plan after a reconnection: from the broker's received total R
//    and the retained messages, what goes out again (nothing; the tail of the
//    message that R cuts, as a message of its own, then every later message;
//    or nothing can be done because R is ahead of what was sent or older than
//    what is retained);
//  - the spacing of reconnection attempts, on a monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace gateway {

// ---------------------------------------------------------------------------
// Sequence numbers and running totals
// ---------------------------------------------------------------------------
constexpr int SEQUENCE_LIMIT = 1000000;           // 0..999,999
constexpr uint32_t TOTAL_LIMIT = 1000000000u;     // a sum reaching this wraps
constexpr uint32_t TOTAL_WRAP = 999999999u;       // ... by losing this much

// The successor of a sequence number (999,999 is followed by 0).
int nextSequence(int seq);

// total + size with the wrap rule: 999,999,990 + 20 gives 11.
uint32_t totalAdd(uint32_t total, uint32_t size);
// The inverse of totalAdd: 11 - 20 gives 999,999,990.
uint32_t totalSub(uint32_t total, uint32_t size);
// How far `to` lies ahead of `from` on the ring of totals, 0..999,999,998.
uint32_t totalDistance(uint32_t from, uint32_t to);
// The two totals name the same point of the ring.
bool totalsMatch(uint32_t a, uint32_t b);

// ---------------------------------------------------------------------------
// Retention
// ---------------------------------------------------------------------------
// Keeps item at the end of the retention list and adds its size to retained;
// when retained is then above limit, the oldest entry leaves the list (its
// size is taken off) and is returned so that the caller can give it back;
// otherwise returns a value-initialised T. At most one entry leaves per call,
// and never the one just kept: the list always ends with the last message
// sent, even under a limit smaller than one message. With spare, the list
// takes its node from there when it can and leaves the oldest's node there,
// so that a full list keeps messages without allocating.
template <class T, class SizeOf>
T saveRetention(std::list<T>& list, uint32_t& retained, uint32_t limit, T item, SizeOf sizeOf,
                std::list<T>* spare = nullptr) {
    if (spare && !spare->empty()) {
        spare->front() = item;
        list.splice(list.end(), *spare, spare->begin());
    } else {
        list.push_back(item);
    }
    retained += sizeOf(item);
    if (retained > limit && list.size() > 1) {
        T oldest = list.front();
        if (spare)
            spare->splice(spare->end(), list, list.begin());
        else
            list.pop_front();
        retained -= sizeOf(oldest);
        return oldest;
    }
    return T();
}

// What the retention keeps beyond its configured minimum: every byte the
// broker's TCP has not yet acknowledged (on a stalled link the kernel's
// buffers take far more than the minimum, all counted as sent), up to this
// much per session.
constexpr uint32_t RETENTION_UNACKNOWLEDGED_CAP = 4u << 20;
// Where the system does not tell what is unacknowledged (Windows), the
// broker socket's send buffer is set to this, and that much is kept.
constexpr int BOUNDED_SEND_BUFFER = 256 << 10;

// The retention limit for a minimum and the unacknowledged bytes of the
// broker socket: -1 (no longer told, after a reset) keeps the cap, -2 (no
// TCP socket to ask) the minimum alone.
uint32_t retentionLimitFor(uint32_t minimum, long long unacknowledged);

// ---------------------------------------------------------------------------
// Resynchronisation after a recovery handshake
// ---------------------------------------------------------------------------
// A retained message: its body size and the running total it was sent with.
struct RetainedMessage {
    uint32_t bodySize;
    uint32_t runningTotal;
};

enum SyncOutcome {
    SYNC_NOTHING_LOST,   // R equals the sent total
    SYNC_RESEND,         // the plan's messages go out again
    SYNC_TOO_BIG,        // R is ahead of the sent total, or no total at all
    SYNC_NOT_RETAINED,   // R is older than the oldest retained byte
};

// Why a resend is impossible (for the log lines).
enum LostReason {
    LOST_NONE = 0,
    LOST_BEFORE_MESSAGE,   // R lies before the start of the first message it lacks
    LOST_NOTHING_ABOVE,    // no retained message ends after R (empty list)
};

struct ResendPlan {
    SyncOutcome outcome = SYNC_NOTHING_LOST;
    uint32_t brokerTotal = 0; // the broker total R the plan was made for
    LostReason lost = LOST_NONE;
    uint32_t missing = 0;     // body bytes the broker lacks (sent total - R)
    size_t first = 0;         // index of the first retained message to resend
    uint32_t firstSize = 0;   // bytes of it to resend (its tail when partial)
    bool partial = false;     // the first message is cut at R
    uint32_t retainedAfter = 0;  // retained bytes once the resent messages left the list
};

// What to resend when the broker reports it has received `brokerTotal` body
// bytes while `sentTotal` have been sent and `retained` (oldest first, the
// last one ending at sentTotal) are still held with `retainedBytes` in all.
ResendPlan planResend(const std::vector<RetainedMessage>& retained, uint32_t retainedBytes,
                      uint32_t sentTotal, uint32_t brokerTotal);

// Carries out a SYNC_RESEND plan on the two lists: the messages from
// plan.first on leave the retention list and go, in order, to the front of
// the scrap list, ahead of what it already holds. The first of them is
// replaced by makeFirst(message, plan.firstSize), which returns the message
// itself when it goes whole and otherwise a new message holding its last
// firstSize bytes (and disposes of the original). False, with both lists
// unchanged, for another plan or when makeFirst gives a value-initialised T
// (it could not make the message; the original is then left as it was).
template <class T, class MakeFirst>
bool moveResendToScrap(std::list<T>& retention, std::list<T>& scrap, const ResendPlan& plan,
                       MakeFirst makeFirst) {
    if (plan.outcome != SYNC_RESEND || plan.first >= retention.size()) return false;
    auto it = retention.begin();
    for (size_t i = 0; i < plan.first; ++i) ++it;
    T head = makeFirst(*it, plan.firstSize);
    if (head == T()) return false;
    *it = head;
    std::list<T> resend;
    resend.splice(resend.end(), retention, it, retention.end());
    scrap.splice(scrap.begin(), resend);
    return true;
}

// ---------------------------------------------------------------------------
// Reconnection attempts
// ---------------------------------------------------------------------------
constexpr int SHORT_RETRY_WAIT = 2;  // seconds

// Whole seconds of a monotonic clock.
int64_t sessionClockNow();

// Whether a recovery that began at `recoveryStart` may still try again.
bool withinRetryTime(int64_t now, int64_t recoveryStart, int maxRetryTime);

struct RetryChoice {
    bool giveUp;      // MAX_RETRY_TIME has passed since the recovery began
    int waitSeconds;  // otherwise: the wait before the next attempt
};

// After a failed attempt: give up once maxRetryTime seconds have passed since
// the recovery began; otherwise wait 2 seconds when asked for the short wait
// or when the failed attempt began retryInterval or more seconds ago, else
// retryInterval seconds.
RetryChoice chooseRetry(int64_t now, int64_t recoveryStart, int64_t lastAttempt, bool shortWait,
                        int retryInterval, int maxRetryTime);

// A reconnection refused by the broker host ends the session at once.
bool isConnectionRefused(int error);
// The broker's name did not resolve: the framework's code for a resolver
// failure, which a connect to a name reports as its completion.
bool isNameNotResolved(int error);

}  // namespace gateway
