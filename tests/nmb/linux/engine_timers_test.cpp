// The engine's timer set alone (nmb/engine/linux/lnx_timers.h), over an epoll set of
// the test's own: which timers fire, and that none is lost or fires twice
// while owners move and disarm them as an expiry runs.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/engine/linux/lnx_timers.h"

namespace {

using nmb::engine::DueTimers;
using nmb::engine::EngineTimer;
using nmb::engine::monotonicNs;
using nmb::engine::TimerSet;

constexpr int64_t kMs = 1000000;

class EngineTimers : public ::testing::Test {
protected:
    int epfd = -1;
    TimerSet set;
    void SetUp() override {
        epfd = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(epfd, 0);
        set.attach(epfd);
    }
    void TearDown() override { close(epfd); }

    // Waits for the timerfd's event (up to the limit) and runs the expiry;
    // false when no event came.
    bool expireOnce(DueTimers& due, int limitMs = 2000) {
        struct epoll_event ev;
        int n = epoll_wait(epfd, &ev, 1, limitMs);
        if (n != 1) return false;
        EXPECT_EQ(ev.data.u64, kTimerSetKey);
        set.expire(due);
        return true;
    }
    // Expiries until every timer of the set has left it (or the limit).
    void drain(DueTimers& due) {
        for (int i = 0; i < 200 && set.queued() > 0; ++i) expireOnce(due, 50);
    }
};

// Each row arms a timer, then changes it before it is due; the last column
// says whether its read fires, and the set ends empty either way.
TEST_F(EngineTimers, ATimerFiresOnceForItsLastArmingAndNeverWhenDisarmed) {
    struct Row {
        const char* what;
        int64_t firstMs;
        int64_t thenMs;  // -1: disarmed; 0: left as it was
        bool fires;
    };
    const Row rows[] = {
        {"armed once", 20, 0, true},
        {"moved later", 20, 60, true},
        {"moved earlier", 200, 20, true},
        {"disarmed", 20, -1, false},
        {"removed", 20, -2, false},
    };
    std::vector<std::unique_ptr<EngineTimer>> timers;
    const int64_t now = monotonicNs();
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        timers.emplace_back(new EngineTimer(EngineTimer::RECEIVE));
        EngineTimer* t = timers.back().get();
        ASSERT_EQ(set.arm(t, now + rows[i].firstMs * kMs, 100 + static_cast<uint32_t>(i)), 0);
        if (rows[i].thenMs > 0) {
            ASSERT_EQ(set.arm(t, now + rows[i].thenMs * kMs, 100 + static_cast<uint32_t>(i)), 0);
        }
        if (rows[i].thenMs == -1) TimerSet::disarm(t);
        if (rows[i].thenMs == -2) set.remove(t);
    }
    DueTimers due;
    drain(due);
    EXPECT_EQ(set.queued(), 0u);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        size_t n = static_cast<size_t>(std::count(due.reads.begin(), due.reads.end(), 100 + static_cast<uint32_t>(i)));
        EXPECT_EQ(n, rows[i].fires ? 1u : 0u) << rows[i].what;
    }
    EXPECT_FALSE(due.acceptRetry);
}

// A timer moved later is not fired at the deadline it was queued under: an
// expiry at that time queues it again under its new one.
TEST_F(EngineTimers, ATimerMovedLaterIsQueuedAgainNotFired) {
    EngineTimer t(EngineTimer::RECEIVE);
    const int64_t now = monotonicNs();
    ASSERT_EQ(set.arm(&t, now + 10 * kMs, 7), 0);
    ASSERT_EQ(set.arm(&t, now + 10000 * kMs, 7), 0);  // far beyond the test
    DueTimers due;
    ASSERT_TRUE(expireOnce(due));
    EXPECT_TRUE(due.reads.empty());
    EXPECT_EQ(set.queued(), 1u);
    set.remove(&t);
    EXPECT_EQ(set.queued(), 0u);
}

// The accept retry timer fires as such; a read's timer carries the id of
// the read it was last armed for.
TEST_F(EngineTimers, AFiringSaysWhichReadOrThatTheAcceptRetryIsDue) {
    EngineTimer retry(EngineTimer::ACCEPT_RETRY), read(EngineTimer::RECEIVE);
    const int64_t now = monotonicNs();
    ASSERT_EQ(set.arm(&retry, now + 5 * kMs), 0);
    ASSERT_EQ(set.arm(&read, now + 5 * kMs, 41), 0);
    ASSERT_EQ(set.arm(&read, now + 6 * kMs, 42), 0);
    DueTimers due;
    drain(due);
    EXPECT_TRUE(due.acceptRetry);
    EXPECT_EQ(due.reads, std::vector<uint32_t>{42});
}

// Owners move and disarm their timers on their own threads while another
// thread runs the expiries, as engine workers do. Each owner ends with one
// last arming that it leaves alone: that one fires exactly once, and no
// arming fires twice.
TEST_F(EngineTimers, TimersArmedWhileAnExpiryRunsAreNeitherLostNorFiredTwice) {
    constexpr int kOwners = 8, kRounds = 3000;
    std::vector<std::unique_ptr<EngineTimer>> timers;
    for (int i = 0; i < kOwners; ++i) timers.emplace_back(new EngineTimer(EngineTimer::RECEIVE));
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    std::vector<uint32_t> fired;
    std::thread expirer([&] {
        DueTimers due;
        while (!stop.load()) expireOnce(due, 5);
        fired = due.reads;
    });
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; ++o) {
        owners.emplace_back([&, o] {
            EngineTimer* t = timers[static_cast<size_t>(o)].get();
            const uint32_t base = static_cast<uint32_t>(o) * 100000u;
            for (int r = 0; r < kRounds; ++r) {
                // Deadlines around now: some are due as the expiry looks.
                set.arm(t, monotonicNs() + (r % 3) * kMs / 4, base + static_cast<uint32_t>(r) + 1);
                if (r % 2) TimerSet::disarm(t);
            }
            set.arm(t, monotonicNs() + 2 * kMs, base + kRounds + 1);
            ++finished;
        });
    }
    for (std::thread& t : owners) t.join();
    // The last armings are due within a few milliseconds.
    for (int i = 0; i < 400 && set.queued() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    expirer.join();
    EXPECT_EQ(set.queued(), 0u);
    for (int o = 0; o < kOwners; ++o) {
        const uint32_t last = static_cast<uint32_t>(o) * 100000u + kRounds + 1;
        EXPECT_EQ(std::count(fired.begin(), fired.end(), last), 1) << "owner " << o;
    }
    // Nothing fired twice.
    std::vector<uint32_t> sorted = fired;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

}  // namespace
