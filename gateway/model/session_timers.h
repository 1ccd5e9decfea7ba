// Bookkeeping of the six timers of a session context.
//
// At most one of them is armed at any time: arming one clears the others
// first, and the timer letter of the context names the armed one ('x' when
// none). Every arming gets a new generation number, stamped into the
// notification, so that a delivery that belongs to an earlier arming (one
// that fired while another event held the context and cancelled it) is
// recognised and ignored.
//
// The class only keeps flags, generations and the letter; the owner cancels
// and arms the notifications themselves and writes the log lines.
#pragma once

#include <cstdint>

namespace gateway {

// In the order in which the context clears them.
enum SessionTimer {
    TIMER_ACK = 0,
    TIMER_INITIAL_HANDSHAKE,
    TIMER_RECOVER_HANDSHAKE,
    TIMER_IDLE,
    TIMER_PROBE,
    TIMER_RETRY,
    SESSION_TIMER_COUNT
};

// Notification type and letter of each timer.
int sessionTimerType(SessionTimer t);
char sessionTimerLetter(SessionTimer t);
// The timer of a notification type; false for a type that is not one of the
// six (the close timer included).
bool sessionTimerOfType(int type, SessionTimer* out);

// Bit of a timer in the masks below.
constexpr unsigned timerBit(SessionTimer t) { return 1u << static_cast<unsigned>(t); }

class SessionTimerBook {
public:
    SessionTimerBook() = default;

    // Marks t armed with a new generation and sets the letter. Any other
    // timer still marked armed is cleared first; their bits are stored in
    // *clearedOthers (0 when the caller had cleared them, as it should).
    // Returns the generation to stamp into the notification.
    uint32_t arm(SessionTimer t, char& letter, unsigned* clearedOthers = nullptr);

    // Clears t when armed; the letter becomes 'x' when it named t. Returns
    // whether t was armed (the caller then cancels its notification).
    bool stop(SessionTimer t, char& letter);

    // Clears every armed timer, in order; returns their bits.
    unsigned clearAll(char& letter);

    bool armed(SessionTimer t) const { return m_armed[t]; }
    uint32_t generation(SessionTimer t) const { return m_generation[t]; }
    int armedCount() const;
    // The armed timer, or SESSION_TIMER_COUNT when none is.
    SessionTimer armedTimer() const;

    // A delivery of t stamped with gen belongs to the current arming of t.
    bool isCurrent(SessionTimer t, uint32_t gen) const { return m_armed[t] && m_generation[t] == gen; }

private:
    bool m_armed[SESSION_TIMER_COUNT] = {};
    uint32_t m_generation[SESSION_TIMER_COUNT] = {};
};

// Armed mark and generation of a single timer (the close timer).
struct TimerStamp {
    bool armed = false;
    uint32_t generation = 0;

    uint32_t arm() {
        armed = true;
        return ++generation;
    }
    bool isCurrent(uint32_t gen) const { return armed && generation == gen; }
};

}  // namespace gateway
