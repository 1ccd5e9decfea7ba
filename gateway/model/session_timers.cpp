/*
 * Maps each session timer to its notification type and letter through one table indexed by the
 * timer, and keeps SessionTimerBook's arming rules. arm stops every other armed timer before
 * marking its own. stop resets the shared context letter only when that letter names the stopped
 * timer. Each arming bumps the timer's generation, which isCurrent compares with a delivery's
 * stamp.
 */
#include "gateway/model/session_timers.h"

#include "gateway/model/context_defs.h"

namespace gateway {

namespace {
// Indexed by SessionTimer, so the entries must stay in the enum's order.
const int kTypes[SESSION_TIMER_COUNT] = {NT_ACK_TIMEOUT,  NT_INITIAL_HANDSHAKE_TIMEOUT,
                                         NT_RECOVER_HANDSHAKE_TIMEOUT, NT_IDLE_TIMEOUT,
                                         NT_PROBE_TIMEOUT, NT_RETRY_TIMEOUT};
}

int sessionTimerType(SessionTimer t) { return kTypes[t]; }

char sessionTimerLetter(SessionTimer t) { return notificationLetter(kTypes[t]); }

// *out is written only on a match; on false it keeps the caller's value.
bool sessionTimerOfType(int type, SessionTimer* out) {
    for (int i = 0; i < SESSION_TIMER_COUNT; ++i) {
        if (kTypes[i] == type) {
            *out = static_cast<SessionTimer>(i);
            return true;
        }
    }
    return false;
}

uint32_t SessionTimerBook::arm(SessionTimer t, char& letter, unsigned* clearedOthers) {
    unsigned cleared = 0;
    for (int i = 0; i < SESSION_TIMER_COUNT; ++i) {
        SessionTimer o = static_cast<SessionTimer>(i);
        if (o != t && stop(o, letter)) cleared |= timerBit(o);
    }
    if (clearedOthers) *clearedOthers = cleared;
    m_armed[t] = true;
    letter = sessionTimerLetter(t);
    // A timer's first arming returns 1, so a stamp of 0 never passes isCurrent.
    return ++m_generation[t];
}

bool SessionTimerBook::stop(SessionTimer t, char& letter) {
    if (!m_armed[t]) return false;
    m_armed[t] = false;
    if (letter == sessionTimerLetter(t)) letter = TIMER_NONE;
    return true;
}

unsigned SessionTimerBook::clearAll(char& letter) {
    unsigned cleared = 0;
    for (int i = 0; i < SESSION_TIMER_COUNT; ++i) {
        SessionTimer t = static_cast<SessionTimer>(i);
        if (stop(t, letter)) cleared |= timerBit(t);
    }
    return cleared;
}

int SessionTimerBook::armedCount() const {
    int n = 0;
    for (bool a : m_armed) n += a ? 1 : 0;
    return n;
}

SessionTimer SessionTimerBook::armedTimer() const {
    for (int i = 0; i < SESSION_TIMER_COUNT; ++i)
        if (m_armed[i]) return static_cast<SessionTimer>(i);
    return SESSION_TIMER_COUNT;
}

}  // namespace gateway
