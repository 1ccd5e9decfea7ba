/*
 * Checks the pool's sizing decision as a function of plain numbers, with no pool or workers: the
 * share of busy workers against a growth limit above 70 % and the pool's minimum use percentage,
 * the seconds since the pool was last over its limit, and the pool's minimum and maximum size.
 * Every row runs with a minimum of 8, a maximum of 10 and a minimum use of 13 %, the values a pool
 * started with 8 workers gets (100 / 8 + 1).
 */
#include <gtest/gtest.h>

#include "nmb/engine/linux/lnx_engine.h"

using nmb::engine::decideSizing;
using nmb::engine::SizingDecision;

TEST(EngineSizing, DecisionTable) {
    struct Row {
        int64_t threads, busy;
        uint64_t sinceGrow;  // seconds since the pool was last over its limit
        SizingDecision::Action action;
        bool setLastGrow;
        const char* what;
    };
    const Row rows[] = {
        {8, 6, 0, SizingDecision::GROW, true, "6 of 8 busy (75 %): grow"},
        {8, 5, 0, SizingDecision::NONE, false, "5 of 8 (62 %): stay"},
        {9, 7, 0, SizingDecision::GROW, true, "7 of 9 (77 %): grow to 10"},
        {10, 8, 0, SizingDecision::NONE, true, "at the maximum: no growth, time noted"},
        {10, 7, 100, SizingDecision::NONE, false, "70 % is not above 70 %"},
        {9, 1, 61, SizingDecision::SHRINK, false, "1 of 9 (11 %) after a quiet minute: shrink"},
        {9, 1, 60, SizingDecision::NONE, false, "not yet past the minute"},
        {10, 0, 3600, SizingDecision::SHRINK, false, "idle pool of 10: shrink"},
        {9, 2, 3600, SizingDecision::NONE, false, "22 % is not below 13 %"},
        {8, 0, 3600, SizingDecision::NONE, false, "never below the minimum"},
        {0, 0, 0, SizingDecision::RESET_COUNT, false, "no workers: count reset"},
        {-3, 0, 0, SizingDecision::RESET_COUNT, false, "count below zero: reset"},
    };
    // The clock is passed as lastGrow plus each row's seconds, so only the difference counts: 1060
    // against 1000 is not yet past the minute, 1061 is.
    const uint64_t lastGrow = 1000;
    for (const Row& r : rows) {
        SizingDecision d = decideSizing(r.threads, r.busy, lastGrow + r.sinceGrow, lastGrow, 8, 10, 13);
        EXPECT_EQ(d.action, r.action) << r.what;
        EXPECT_EQ(d.setLastGrow, r.setLastGrow) << r.what;
    }
}

// The minimum use is 100 divided by the starting workers plus one, here 100 / 4 + 1 = 26: 1 of 6
// busy is about 16 % and shrinks, while 2 of 6 is about 33 % and stays.
TEST(EngineSizing, MinimumUseFollowsTheStartingSize) {
    // A pool started with 4 workers may give one back below 26 % busy.
    SizingDecision d = decideSizing(6, 1, 5000, 0, 4, 10, 100 / 4 + 1);
    EXPECT_EQ(d.action, SizingDecision::SHRINK);
    d = decideSizing(6, 2, 5000, 0, 4, 10, 100 / 4 + 1);
    EXPECT_EQ(d.action, SizingDecision::NONE);
}
