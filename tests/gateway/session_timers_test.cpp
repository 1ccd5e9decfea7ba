#include "gateway/session_timers.h"

#include <gtest/gtest.h>

#include <random>

#include "gateway/context_defs.h"

using namespace gateway;

TEST(SessionTimers, TypesAndLetters) {
    struct Case { SessionTimer t; int type; char letter; } cases[] = {
        {TIMER_ACK, 5, 'A'},          {TIMER_INITIAL_HANDSHAKE, 6, 'N'},
        {TIMER_RECOVER_HANDSHAKE, 7, 'V'}, {TIMER_IDLE, 8, 'I'},
        {TIMER_PROBE, 9, 'P'},        {TIMER_RETRY, 10, 'R'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type, sessionTimerType(c.t));
        EXPECT_EQ(c.letter, sessionTimerLetter(c.t));
        SessionTimer back;
        ASSERT_TRUE(sessionTimerOfType(c.type, &back));
        EXPECT_EQ(c.t, back);
    }
    SessionTimer dummy;
    EXPECT_FALSE(sessionTimerOfType(NT_CLOSE_TIMEOUT, &dummy));
    EXPECT_FALSE(sessionTimerOfType(0, &dummy));
}

TEST(SessionTimers, StartingOneStopsTheOther) {
    SessionTimerBook book;
    char letter = 'x';
    book.arm(TIMER_ACK, letter);
    EXPECT_EQ('A', letter);
    unsigned cleared = 0;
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
    EXPECT_EQ(0u, book.clearAll(letter));
    EXPECT_EQ('C', letter);
    book.arm(TIMER_PROBE, letter);
    EXPECT_EQ('P', letter);
    EXPECT_EQ(timerBit(TIMER_PROBE), book.clearAll(letter));
    EXPECT_EQ('x', letter);
}

TEST(SessionTimers, StopLeavesAForeignLetterAlone) {
    SessionTimerBook book;
    char letter = 'x';
    book.arm(TIMER_RETRY, letter);
    letter = 'x';  // the dispatch resets the letter when the timer fires
    EXPECT_TRUE(book.armed(TIMER_RETRY));  // a fired timer keeps its flag
    letter = 'C';
    EXPECT_TRUE(book.stop(TIMER_RETRY, letter));
    EXPECT_EQ('C', letter);
    EXPECT_FALSE(book.stop(TIMER_RETRY, letter));
}

TEST(SessionTimers, StaleDeliveriesAreRecognised) {
    SessionTimerBook book;
    char letter = 'x';
    uint32_t g1 = book.arm(TIMER_IDLE, letter);
    EXPECT_TRUE(book.isCurrent(TIMER_IDLE, g1));
    // The timer fired, but the event that held the context cancelled it.
    book.clearAll(letter);
    EXPECT_FALSE(book.isCurrent(TIMER_IDLE, g1));
    // Armed again before the old delivery got the lock.
    uint32_t g2 = book.arm(TIMER_IDLE, letter);
    EXPECT_NE(g1, g2);
    EXPECT_FALSE(book.isCurrent(TIMER_IDLE, g1));
    EXPECT_TRUE(book.isCurrent(TIMER_IDLE, g2));
    // A delivery of another timer with a matching number is not current.
    EXPECT_FALSE(book.isCurrent(TIMER_ACK, g2));
}

TEST(SessionTimers, AtMostOneArmedUnderAnySequence) {
    std::mt19937 rng(12345);
    SessionTimerBook book;
    char letter = 'x';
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
        ASSERT_LE(book.armedCount(), 1);
        SessionTimer a = book.armedTimer();
        if (a == SESSION_TIMER_COUNT)
            ASSERT_EQ('x', letter);
        else
            ASSERT_EQ(sessionTimerLetter(a), letter);
    }
}

TEST(SessionTimers, CloseTimerStamp) {
    TimerStamp close;
    EXPECT_FALSE(close.isCurrent(0));
    uint32_t g = close.arm();
    EXPECT_TRUE(close.isCurrent(g));
    close.armed = false;
    EXPECT_FALSE(close.isCurrent(g));
    uint32_t g2 = close.arm();
    EXPECT_FALSE(close.isCurrent(g));
    EXPECT_TRUE(close.isCurrent(g2));
}
