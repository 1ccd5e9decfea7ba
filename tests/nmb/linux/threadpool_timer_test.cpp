/*
 * Exercises the Linux thread-pool timer calls: creating timers, arming them with _FILETIME due
 * times and periods, cancelling and closing them, and the TimerQueue_t and TimerThreadPool_t
 * wrappers. Each test builds its own timers and counts callbacks through a shared counter struct
 * passed as the context. Tests that change the timer second length set it back to 0 at the end so
 * later tests run at the normal length.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "nmb/engine/linux/threadpool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls every 1 ms until the predicate holds or the limit passes, then checks once more so a
// condition met right at the deadline still counts.
template <typename Pred>
bool waitFor(Pred p, std::chrono::milliseconds limit = 5000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return p();
}

// Tests reset start just before arming, so firstNs is measured from the arming and not from
// construction.
struct Fires {
    std::atomic<int> count{0};
    std::atomic<int64_t> firstNs{0};
    Clock::time_point start = Clock::now();
};

void onFire(void*, void* ctx, ThreadTimerParam*) {
    auto* f = static_cast<Fires*>(ctx);
    // firstNs is stored before count rises, so a test that sees a count of at least 1 also sees
    // the first fire's time.
    if (f->count.load() == 0)
        f->firstNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - f->start).count();
    f->count++;
}

// Goes through uint64_t so a negative value keeps its two's-complement bits: -400000 gives high
// 0xFFFFFFFF and low 0xFFF9E580.
_FILETIME fileTime(int64_t v) {
    _FILETIME ft;
    ft.dwLowDateTime = static_cast<uint32_t>(static_cast<uint64_t>(v));
    ft.dwHighDateTime = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
    return ft;
}

// Disarming first and waiting with cancel-pending set lets in-flight callbacks finish before the
// close, so none runs on a closed timer.
void closeAndWait(ThreadTimerParam* t) {
    SetThreadpoolTimer(t, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(t, true);
    CloseThreadpoolTimer(t);
}

}  // namespace

TEST(ThreadpoolTimer, RelativeDueThenPeriodic) {
    Fires f;
    ThreadTimerParam* t = CreateThreadpoolTimer(onFire, &f, glbThreadPoolEnv().m_env);
    // A negative due time is relative, in 100 ns units: 400000 x 100 ns = 40 ms.
    _FILETIME due = fileTime(-400000);  // 40 ms
    f.start = Clock::now();
    SetThreadpoolTimer(t, &due, 30, 0);
    ASSERT_TRUE(waitFor([&] { return f.count.load() >= 4; }));
    EXPECT_GE(f.firstNs.load(), 40 * 1000 * 1000);
    // 4 fires need at least 40 + 3 x 30 ms.
    EXPECT_GE(Clock::now() - f.start, 130ms);
    closeAndWait(t);
}

TEST(ThreadpoolTimer, PeriodZeroFiresOnceAndDueZeroOrPastFiresAtOnce) {
    Fires once, now, past;
    ThreadTimerParam* a = CreateThreadpoolTimer(onFire, &once, nullptr);
    ThreadTimerParam* b = CreateThreadpoolTimer(onFire, &now, nullptr);
    ThreadTimerParam* c = CreateThreadpoolTimer(onFire, &past, nullptr);
    // A positive due time is absolute; 1000 units after the epoch is long past, so c fires at once
    // like b.
    _FILETIME d1 = fileTime(-100000), d0 = fileTime(0), dp = fileTime(1000);  // dp: in the year 1601
    SetThreadpoolTimer(a, &d1, 0, 0);
    SetThreadpoolTimer(b, &d0, 0, 0);
    SetThreadpoolTimer(c, &dp, 0, 0);
    ASSERT_TRUE(waitFor([&] { return once.count.load() == 1 && now.count.load() == 1 && past.count.load() == 1; }));
    EXPECT_LT(now.firstNs.load(), 500LL * 1000 * 1000);
    EXPECT_LT(past.firstNs.load(), 500LL * 1000 * 1000);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(once.count.load(), 1);
    // An ended timer may be armed again.
    SetThreadpoolTimer(a, &d0, 0, 0);
    ASSERT_TRUE(waitFor([&] { return once.count.load() == 2; }));
    closeAndWait(a);
    closeAndWait(b);
    closeAndWait(c);
}

TEST(ThreadpoolTimer, ArmingARunningTimerIsRefused) {
    Fires f;
    ThreadTimerParam* t = CreateThreadpoolTimer(onFire, &f, nullptr);
    _FILETIME due = fileTime(-2000000);  // 200 ms
    SetThreadpoolTimer(t, &due, 0, 0);
    _FILETIME soon = fileTime(0);
    SetThreadpoolTimer(t, &soon, 0, 0);  // refused: the first arming stays
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.count.load(), 0);
    ASSERT_TRUE(waitFor([&] { return f.count.load() == 1; }));
    closeAndWait(t);
}

TEST(ThreadpoolTimer, CancelPendingOnASleepingTimerReturnsAtOnce) {
    Fires f;
    ThreadTimerParam* t = CreateThreadpoolTimer(onFire, &f, nullptr);
    _FILETIME due = fileTime(-1000000);  // 100 ms
    SetThreadpoolTimer(t, &due, 10, 0);
    auto start = Clock::now();
    // With no callback running yet, the wait has nothing to join and returns at once, and the
    // pending 100 ms arming never fires afterwards.
    WaitForThreadpoolTimerCallbacks(t, true);
    EXPECT_LT(Clock::now() - start, 50ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.count.load(), 0);
    CloseThreadpoolTimer(t);
}

TEST(ThreadpoolTimer, CloseRacingTheThreadsEndNeitherLeaksNorFreesTwice) {
    static Fires f;  // a late callback may still run after the loop moved on
    for (int i = 0; i < 300; ++i) {
        ThreadTimerParam* t = CreateThreadpoolTimer(onFire, &f, nullptr);
        _FILETIME due = fileTime(0);
        SetThreadpoolTimer(t, &due, 0, 0);
        // Odd rounds sleep 0 to 300 microseconds before cancelling, so the close lands at varying
        // points relative to the timer thread's end.
        if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 50));
        WaitForThreadpoolTimerCallbacks(t, true);
        CloseThreadpoolTimer(t);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_LE(f.count.load(), 300);
    std::this_thread::sleep_for(50ms);
}

TEST(ThreadpoolTimer, DirectTimerWithAFireLimit) {
    Fires f;
    ThreadTimerParam* t = nmbCreateThreadTimer(onFire, &f, 3, 0, 1000000, 0, 5000000);
    ASSERT_NE(t, nullptr);
    // The extra 40 ms check below shows the timer stops by itself after three fires, with no
    // disarm before the close.
    ASSERT_TRUE(waitFor([&] { return f.count.load() == 3; }));
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(f.count.load(), 3);
    CloseThreadpoolTimer(t);
}

namespace {
struct QueueCalls {
    std::atomic<int> calls{0};
    int stopAt = 3;
};
bool queueCallback(void* p) {
    auto* q = static_cast<QueueCalls*>(p);
    int stop = q->stopAt;  // read before the count that releases the test
    // With stopAt 3 the calls return true, true, false, so the queue stops after exactly three
    // calls.
    return ++q->calls < stop;
}
}  // namespace

TEST(ThreadpoolTimer, TimerQueueStopsWhenItsCallbackSaysSo) {
    nmb::setTimerSecondLengthForTest(10 * 1000 * 1000);  // one second is 10 ms here
    TimerQueue_t q;
    QueueCalls c;
    ASSERT_TRUE(q.start(queueCallback, &c, 1));
    ASSERT_TRUE(waitFor([&] { return c.calls.load() == 3; }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(c.calls.load(), 3);
    QueueCalls once;
    once.stopAt = 100;
    ASSERT_TRUE(q.start(queueCallback, &once, 0));  // 0 seconds: once, at once
    ASSERT_TRUE(waitFor([&] { return once.calls.load() == 1; }));
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(once.calls.load(), 1);
    nmb::setTimerSecondLengthForTest(0);
}

namespace {
std::atomic<int> g_poolCalls{0};
bool poolCallback(void*) {
    ++g_poolCalls;
    return false;  // the result is ignored
}
}  // namespace

TEST(ThreadpoolTimer, TimerThreadPoolStartsOnceAndStops) {
    nmb::setTimerSecondLengthForTest(10 * 1000 * 1000);
    {
        TimerThreadPool_t t(poolCallback, nullptr, 2);
        ASSERT_TRUE(t.start());
        // A second start on a running pool is refused; after stop, start works again.
        EXPECT_FALSE(t.start());
        ASSERT_TRUE(waitFor([] { return g_poolCalls.load() >= 3; }));
        t.stop();
        int after = g_poolCalls.load();
        std::this_thread::sleep_for(80ms);
        // One callback may already be under way when stop is called, hence the allowance of one.
        EXPECT_LE(g_poolCalls.load(), after + 1);
        EXPECT_TRUE(t.start());
    }  // the destructor stops it
    nmb::setTimerSecondLengthForTest(0);
}

TEST(ThreadpoolTimer, EnvironmentIsZeroAndSubmitRunsNothing) {
    ST_TP_CALLBACK_ENVIRON* env = glbThreadPoolEnv().m_env;
    ASSERT_NE(env, nullptr);
    // OR-ing the three words is 0 only if every word is 0.
    EXPECT_EQ(env->m_words[0] | env->m_words[1] | env->m_words[2], 0u);
    EXPECT_EQ(&glbThreadPoolEnv(), &glbThreadPoolEnv());
    // Submitting is expected to fail and the callback is never run, so the lambda's return value
    // plays no part.
    EXPECT_FALSE(OS_TrySubmitThreadpoolCallback([](void*) { return true; }, nullptr));
    EXPECT_EQ(InitializeThreadpoolEnvironment(nullptr), nullptr);
}
