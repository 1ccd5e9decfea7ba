// The one-shot timer with the real pool timer.
#include "gateway/windows/oneshot_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/log_capture.h"

namespace {

std::atomic<int> g_calls{0};
std::atomic<void*> g_data{nullptr};
void onTimer(void* data) {
    g_data = data;
    ++g_calls;
}

TEST(OneShotTimer, FiresOnceWithItsDataAndASecondStartKeepsTheFirst) {
    // With a test second of 100 ms, start(3) arms the timer for about 300 ms, so the later check
    // allows 280 ms for clock slack.
    gateway::OneShotTimer_t::setSecondMsForTest(100);
    g_calls = 0;
    int first = 1, second = 2;
    gateway::OneShotTimer_t t(onTimer);
    auto start = std::chrono::steady_clock::now();
    nmb_test::LogCapture log;
    ASSERT_TRUE(t.start(3, &first));
    EXPECT_FALSE(t.start(1, &second));  // refused: the first arming stands
    EXPECT_EQ(log.count("WTI"), 1) << log.text();
    EXPECT_EQ(log.count(" E error when starting timer"), 1) << log.text();
    // Polls every 5 ms for at most 400 rounds, about 2 s, and stops at the first call.
    for (int i = 0; i < 400 && g_calls.load() == 0; ++i) Sleep(5);
    ASSERT_EQ(g_calls.load(), 1);
    EXPECT_EQ(g_data.load(), &first);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(280));
    // Both the 300 ms arming and the refused 100 ms one are past by now, so a second call would
    // show the timer firing twice or the refused start taking effect.
    Sleep(300);
    EXPECT_EQ(g_calls.load(), 1);
    // Setting 0 restores the normal second for the tests that follow.
    gateway::OneShotTimer_t::setSecondMsForTest(0);
}

TEST(OneShotTimer, StopOrDestructionBeforeExpiryMeansNoCall) {
    gateway::OneShotTimer_t::setSecondMsForTest(100);
    g_calls = 0;
    {
        gateway::OneShotTimer_t t(onTimer);
        ASSERT_TRUE(t.start(2, nullptr));
        t.stop();
        ASSERT_TRUE(t.start(2, nullptr));  // stopped: it may start again
    }  // destroyed while armed
    // Twice the 200 ms expiry, so a timer that survived stop() or destruction would have called by
    // now.
    Sleep(400);
    EXPECT_EQ(g_calls.load(), 0);
    gateway::OneShotTimer_t::setSecondMsForTest(0);
}

}  // namespace
