/*
 * Tests the session timer book and its helpers. Six timers map to notification type numbers and
 * one-letter tags. The book keeps at most one timer armed and writes that timer's letter into a
 * letter the caller owns. Each arm returns a generation number, which isCurrent uses to tell a
 * late delivery from a current one. Also tested are the separate close-timer stamp and whether
 * each timer's seconds, read one at a time, match the whole settings from either the configuration
 * or the test seam.
 */
#include "gateway/model/session_timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "gateway/config.h"
#include "gateway/model/context_defs.h"
#include "gateway/session_settings.h"

using namespace gateway;

TEST(SessionTimers, TypesAndLetters) {
    // The six timers take the type numbers 5 to 10 in order, each with its own letter; each row is
    // checked in both directions.
    struct Case { SessionTimer t; int type; char letter; } cases[] = {
        {TIMER_ACK, 5, 'A'},          {TIMER_INITIAL_HANDSHAKE, 6, 'N'},
        {TIMER_RECOVER_HANDSHAKE, 7, 'V'}, {TIMER_IDLE, 8, 'I'},
        {TIMER_PROBE, 9, 'P'},        {TIMER_RETRY, 10, 'R'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type, sessionTimerType(c.t));
        EXPECT_EQ(c.letter, sessionTimerLetter(c.t));
        SessionTimer back;
        // sessionTimerOfType is the inverse of sessionTimerType and reports success only for the
        // six types.
        ASSERT_TRUE(sessionTimerOfType(c.type, &back));
        EXPECT_EQ(c.t, back);
    }
    SessionTimer dummy;
    // The close timeout is a notification type but not one of the book's timers, and 0 matches no
    // timer, so both lookups fail.
    EXPECT_FALSE(sessionTimerOfType(NT_CLOSE_TIMEOUT, &dummy));
    EXPECT_FALSE(sessionTimerOfType(0, &dummy));
}

TEST(SessionTimers, StartingOneStopsTheOther) {
    SessionTimerBook book;
    char letter = 'x';
    // arm writes the armed timer's letter into the caller's letter.
    book.arm(TIMER_ACK, letter);
    EXPECT_EQ('A', letter);
    unsigned cleared = 0;
    // Arming a second timer clears the first, and the optional out-parameter receives the bitmask
    // of what was cleared, here only the ack timer's bit.
    book.arm(TIMER_IDLE, letter, &cleared);
    EXPECT_EQ(timerBit(TIMER_ACK), cleared);
    EXPECT_FALSE(book.armed(TIMER_ACK));
    EXPECT_TRUE(book.armed(TIMER_IDLE));
    EXPECT_EQ(1, book.armedCount());
    EXPECT_EQ('I', letter);
}

TEST(SessionTimers, ClearWithNothingArmedKeepsTheLetter) {
    SessionTimerBook book;
    char letter = 'C';  // the close timer is not one of the six
    // clearAll returns the bitmask of cleared timers, zero when none was armed, and does not touch
    // a letter that belongs to no book timer.
    EXPECT_EQ(0u, book.clearAll(letter));
    EXPECT_EQ('C', letter);
    book.arm(TIMER_PROBE, letter);
    EXPECT_EQ('P', letter);
    EXPECT_EQ(timerBit(TIMER_PROBE), book.clearAll(letter));
    // Once the probe timer is cleared, the letter falls back to 'x', the no-timer letter.
    EXPECT_EQ('x', letter);
}

TEST(SessionTimers, StopLeavesAForeignLetterAlone) {
    SessionTimerBook book;
    char letter = 'x';
    book.arm(TIMER_RETRY, letter);
    letter = 'x';  // the dispatch resets the letter when the timer fires
    EXPECT_TRUE(book.armed(TIMER_RETRY));  // a fired timer keeps its flag
    letter = 'C';
    // stop reports true because the flag was set, but 'C' is not the retry timer's letter, so the
    // letter stays.
    EXPECT_TRUE(book.stop(TIMER_RETRY, letter));
    EXPECT_EQ('C', letter);
    // A second stop finds nothing armed and reports false.
    EXPECT_FALSE(book.stop(TIMER_RETRY, letter));
}

TEST(SessionTimers, StaleDeliveriesAreRecognised) {
    SessionTimerBook book;
    char letter = 'x';
    uint32_t g1 = book.arm(TIMER_IDLE, letter);
    EXPECT_TRUE(book.isCurrent(TIMER_IDLE, g1));
    // The timer fired, but the event that held the context cancelled it.
    book.clearAll(letter);
    // Clearing alone makes the old generation stale, even with no new arm.
    EXPECT_FALSE(book.isCurrent(TIMER_IDLE, g1));
    // Armed again before the old delivery got the lock.
    uint32_t g2 = book.arm(TIMER_IDLE, letter);
    EXPECT_NE(g1, g2);
    EXPECT_FALSE(book.isCurrent(TIMER_IDLE, g1));
    // Only the newest generation of the same timer counts as current.
    EXPECT_TRUE(book.isCurrent(TIMER_IDLE, g2));
    // A delivery of another timer with a matching number is not current.
    EXPECT_FALSE(book.isCurrent(TIMER_ACK, g2));
}

TEST(SessionTimers, AtMostOneArmedUnderAnySequence) {
    // A fixed seed makes the random sequence of arm, stop and clearAll the same on every run.
    std::mt19937 rng(12345);
    SessionTimerBook book;
    char letter = 'x';
    // Each timer's generation must strictly increase across its own arms; starting at zero means
    // the first arm must return at least 1.
    uint32_t lastGen[SESSION_TIMER_COUNT] = {};
    for (int step = 0; step < 20000; ++step) {
        SessionTimer t = static_cast<SessionTimer>(rng() % SESSION_TIMER_COUNT);
        switch (rng() % 3) {
            case 0: {
                uint32_t g = book.arm(t, letter);
                EXPECT_GT(g, lastGen[t]);
                lastGen[t] = g;
                break;
            }
            case 1: book.stop(t, letter); break;
            default: book.clearAll(letter); break;
        }
        // This invariant holds after every step, whatever mix of operations came before.
        ASSERT_LE(book.armedCount(), 1);
        SessionTimer a = book.armedTimer();
        // armedTimer returns SESSION_TIMER_COUNT when nothing is armed, and the letter must then
        // be 'x'.
        if (a == SESSION_TIMER_COUNT)
            ASSERT_EQ('x', letter);
        else
            ASSERT_EQ(sessionTimerLetter(a), letter);
    }
}

TEST(SessionTimers, CloseTimerStamp) {
    TimerStamp close;
    // A fresh stamp is not armed, so even generation 0 is not current.
    EXPECT_FALSE(close.isCurrent(0));
    uint32_t g = close.arm();
    EXPECT_TRUE(close.isCurrent(g));
    // Clearing the armed flag by hand makes the outstanding generation stale, as a cancel would.
    close.armed = false;
    EXPECT_FALSE(close.isCurrent(g));
    uint32_t g2 = close.arm();
    EXPECT_FALSE(close.isCurrent(g));
    EXPECT_TRUE(close.isCurrent(g2));
}

// The relay's timer values read one at a time agree with the whole
// settings, from the configuration (unset and non-positive values keep the
// default) and from the test seam (below one second taken as one).
TEST(SessionTimers, TimerSecondsAgreeWithTheWholeSettings) {
    // Member pointers pair each settings field with the configuration value it is read from.
    struct Field { int SessionSettings::*field; int* fromFile; } fields[] = {
        {&SessionSettings::closeTimeout, &cfg.CLOSE_TIMEOUT},
        {&SessionSettings::ackTimeout, &cfg.ACK_TIMEOUT},
        {&SessionSettings::initialHandshakeTimeout, &cfg.INITIAL_HANDSHAKE_TIMEOUT},
        {&SessionSettings::recoverHandshakeTimeout, &cfg.RECOVER_HANDSHAKE_TIMEOUT},
        {&SessionSettings::idleTimeout, &cfg.IDLE_TIMEOUT},
        {&SessionSettings::probeTimeout, &cfg.PROBE_TIMEOUT},
        {&SessionSettings::retryInterval, &cfg.RETRY_INTERVAL},
    };
    // The configuration values are saved here and restored at the end, so that later tests see
    // them unchanged.
    int saved[7];
    for (int i = 0; i < 7; ++i) saved[i] = *fields[i].fromFile;
    const int values[] = {0, -4, 1, 3, 97};
    for (int round = 0; round < 5; ++round) {
        // Each field gets a different value in each round.
        for (int i = 0; i < 7; ++i) {
            // Values 0, -4 and 1 are written as they are; 3 and 97 get the field index added. For
            // example, round 0 gives field 3 the value 3+3=6 and field 4 the value 97+4=101.
            int v = values[(i + round) % 5];
            *fields[i].fromFile = v > 1 ? v + i : v;
        }
        SessionSettings whole = sessionSettings();
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(whole.*fields[i].field, sessionTimerSeconds(fields[i].field))
                << "field " << i << " round " << round;
            // Every timer value is at least one second, including fields set to 0 or -4.
            EXPECT_GE(sessionTimerSeconds(fields[i].field), 1);
        }
        SessionSettings seam;
        // In round 0, field 1 gets 3*2+1=7 and field 4 gets -4*2+4=-4, which must read back as 1.
        for (int i = 0; i < 7; ++i) seam.*fields[i].field = values[(i + round + 2) % 5] * 2 + i;
        setSessionSettingsForTest(&seam);
        whole = sessionSettings();
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(whole.*fields[i].field, sessionTimerSeconds(fields[i].field)) << "seam, field " << i;
            EXPECT_EQ(std::max(1, seam.*fields[i].field), sessionTimerSeconds(fields[i].field));
        }
        // Passing nullptr returns the settings to the configuration source before the next round
        // writes new values.
        setSessionSettingsForTest(nullptr);
    }
    for (int i = 0; i < 7; ++i) *fields[i].fromFile = saved[i];
}
