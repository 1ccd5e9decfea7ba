// The Windows platform pieces under Wine with their real system calls:
// notifications over pool waits, pool timers and the timer queue, the lock
// types, the utilities' error texts, connect wait and process start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "nmb/base/cs_lock.h"
#include "nmb/base/notification.h"
#include "nmb/base/util.h"
#include "nmb/base/windows/threadpool.h"
#include "nmb/engine/windows/win_io.h"

namespace {

// Polls every 5 ms for ms / 5 rounds, 1000 with the default 5000, then tests once more, so a
// condition met on the last sleep still counts.
bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) return true;
        Sleep(5);
    }
    return done();
}

// What the callback saw: how many deliveries and whether the latest one was marked timed out.
struct Delivery {
    std::atomic<int> calls{0};
    std::atomic<bool> timedOut{false};
};
Delivery g_delivery;
void record(void* arg) {
    // The argument is read as the Notification, and its flag is read at delivery time, before
    // anything can arm it again.
    g_delivery.timedOut = static_cast<Notification*>(arg)->m_timedOut.load();
    ++g_delivery.calls;
}

class WinNotification : public ::testing::Test {
protected:
    void SetUp() override {
        Notification::setSecondLengthForTest(50000000);  // a "second" of 50 ms
        g_delivery.calls = 0;
        g_delivery.timedOut = false;
    }
    void TearDown() override { Notification::setSecondLengthForTest(0); }
};

TEST_F(WinNotification, TimeoutFireAndCancel) {
    Notification n(record, 1);
    // A timeout: one delivery, marked timed out.
    n.m_waiting = true;
    // At 50 ms a second, 2 is about 100 ms; the timeout must clear m_waiting as well as deliver.
    n.set(2);
    ASSERT_TRUE(waitFor([] { return g_delivery.calls.load() == 1; }));
    EXPECT_TRUE(g_delivery.timedOut.load());
    EXPECT_FALSE(n.m_waiting.load());
    // Waits past another two expiries to show that a timeout delivers only once.
    Sleep(200);
    EXPECT_EQ(g_delivery.calls.load(), 1);

    // A fire before the time: one delivery, not timed out.
    n.set(100);
    n.fire();
    ASSERT_TRUE(waitFor([] { return g_delivery.calls.load() == 2; }));
    EXPECT_FALSE(g_delivery.timedOut.load());

    // Armed without a timer: nothing until fired.
    n.set(0);
    // Four test seconds pass with no delivery, showing that 0 arms with no timer rather than
    // expiring at once.
    Sleep(200);
    EXPECT_EQ(g_delivery.calls.load(), 2);
    EXPECT_TRUE(n.pendingForTest());
    n.fire();
    ASSERT_TRUE(waitFor([] { return g_delivery.calls.load() == 3; }));

    // Cancelled: never delivered.
    n.set(2);
    // Cancelled well before its 100 ms timeout; the 300 ms wait covers it three times over.
    n.cancel();
    Sleep(300);
    EXPECT_EQ(g_delivery.calls.load(), 3);
    EXPECT_FALSE(n.pendingForTest());

    // A fire while idle is ignored: the next arming waits for its time.
    n.fire();
    // 4 is 200 ms: nothing at 100 ms shows the earlier idle fire was not kept for this arming.
    n.set(4);
    Sleep(100);
    EXPECT_EQ(g_delivery.calls.load(), 3);
    ASSERT_TRUE(waitFor([] { return g_delivery.calls.load() == 4; }));
    EXPECT_TRUE(g_delivery.timedOut.load());
}

TEST_F(WinNotification, ArmingAnArmedNotificationChangesNothing) {
    Notification n(record, 1);
    n.set(0);
    n.set(1);  // refused: the first arming (no timer) stands
    Sleep(200);
    EXPECT_EQ(g_delivery.calls.load(), 0);
    n.fire();
    ASSERT_TRUE(waitFor([] { return g_delivery.calls.load() == 1; }));
    EXPECT_FALSE(g_delivery.timedOut.load());
}

TEST_F(WinNotification, DestroyingAnArmedNotificationDeliversNothingAfterwards) {
    {
        Notification n(record, 1);
        // Armed for 50 ms and destroyed at once; the 200 ms wait would catch a late callback.
        n.set(1);
    }
    Sleep(200);
    EXPECT_EQ(g_delivery.calls.load(), 0);
}

std::atomic<int> g_ticks{0};
bool tick(void*) {
    ++g_ticks;
    return true;
}
// Answers true for the first two ticks and false on the third, since 3 < 3 fails, so a timer that
// stops on false runs exactly three times.
bool untilThird(void*) { return ++g_ticks < 3; }

TEST(WinTimers, PoolTimerFirstFiresAfterOnePeriodAndStartsOnce) {
    // Seconds of 100 ms with a period of 2 make a 200 ms period; the first tick must come no
    // sooner than 180 ms, not at start.
    nmb::setTimerSecondLengthForTest(100000000);  // 100 ms
    g_ticks = 0;
    TimerThreadPool_t t(tick, nullptr, 2);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.start());
    // The second start is refused while the timer runs.
    EXPECT_FALSE(t.start());
    ASSERT_TRUE(waitFor([] { return g_ticks.load() >= 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(180));
    t.stop();
    // Ticks counted at stop; none may arrive in the 400 ms after.
    int after = g_ticks.load();
    Sleep(400);
    EXPECT_EQ(g_ticks.load(), after);
    nmb::setTimerSecondLengthForTest(0);
}

TEST(WinTimers, TimerQueueOnceAtOnceAndStopsOnTheFirstFalse) {
    nmb::setTimerSecondLengthForTest(20000000);  // 20 ms
    {
        TimerQueue_t q;
        g_ticks = 0;
        // A period of 0 ticks once, right away; the 100 ms wait shows no repeat.
        ASSERT_TRUE(q.start(tick, nullptr, 0));
        ASSERT_TRUE(waitFor([] { return g_ticks.load() == 1; }));
        Sleep(100);
        EXPECT_EQ(g_ticks.load(), 1);
        q.stopAll();

        g_ticks = 0;
        // Repeats every 20 ms until untilThird answers false, after which the queue must count no
        // active timer.
        ASSERT_TRUE(q.start(untilThird, nullptr, 1));
        ASSERT_TRUE(waitFor([&] { return g_ticks.load() >= 3 && q.activeCount() == 0; }));
        Sleep(150);
        EXPECT_EQ(g_ticks.load(), 3);
    }  // destroyed with a retired timer: waits, frees, no call afterwards
    nmb::setTimerSecondLengthForTest(0);
}

TEST(WinLocks, RecursiveReentersAndNonRecursiveIsReleasedByAnotherThread) {
    CS__Lock_t rec(true);
    rec.lock();
    // The holder re-enters, so the count becomes 2 and two unlocks are needed before another
    // thread can take it.
    EXPECT_TRUE(rec.tryLock());
    EXPECT_EQ(rec.count(), 2);
    std::atomic<bool> other{true};
    std::thread([&] { other = rec.tryLock(); }).join();
    EXPECT_FALSE(other.load());
    rec.unlock();
    rec.unlock();
    std::thread([&] {
        other = rec.tryLock();
        if (other) rec.unlock();
    }).join();
    EXPECT_TRUE(other.load());

    CS__Lock_t plain(false);
    plain.lock();
    EXPECT_FALSE(plain.tryLock());
    // The non-recursive lock has no owner check: another thread's unlock frees it.
    std::thread([&] { plain.unlock(); }).join();
    EXPECT_TRUE(plain.tryLock());
    plain.unlock();
    plain.unlock();  // a free lock: nothing happens
    EXPECT_TRUE(plain.tryLock());
    EXPECT_FALSE(plain.tryLock());  // one place only, even after the extra unlock
    plain.unlock();
}

TEST(WinUtil, SystemErrorTextsFromTheTableAndFromTheSystem) {
    char buf[256];
    EXPECT_STREQ(nmb_util::formatSystemError(10054, buf, sizeof buf), "operacao em conexao fechada remotamente");
    EXPECT_STREQ(nmb_util::formatSystemError(0, buf, sizeof buf), "");
    // Code 2 has no table entry, so the text comes from the system, with its trailing line end
    // removed.
    nmb_util::formatSystemError(2, buf, sizeof buf);  // the system's own text, line end cut
    size_t n = std::strlen(buf);
    ASSERT_GT(n, 0u);
    EXPECT_NE(buf[n - 1], '\n');
    // An 8-byte buffer keeps 7 characters and the terminator.
    EXPECT_STREQ(nmb_util::formatSystemError(1225, buf, 8), "aplicac");
}

TEST(WinUtil, ConnectWaitAnswersOneWhenConnectedAndPromptlyOnRefusal) {
    nmb_util::initSocketAPI();
    int error = 0;
    // Port 0 lets the system choose; getsockname then reads back the bound address and port to
    // connect to.
    SOCKET listener = nmb::win::createBindSocket(true, 0, true, error);
    ASSERT_NE(listener, INVALID_SOCKET);
    ASSERT_EQ(listen(listener, 4), 0);
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

    auto attempt = [&](const sockaddr_in& to) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_TRUE(nmb_util::makeSocketNonBlocking(&s));
        connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        int r = nmb_util::waitSocketConnectToServer(&s, 5000);
        closesocket(s);
        return r;
    };
    EXPECT_EQ(attempt(a), 1);
    // With the listener closed, the same address refuses the connection; the answer must be a
    // negative code below -6000, well inside the 5 s wait.
    closesocket(listener);
    auto start = std::chrono::steady_clock::now();
    int refused = attempt(a);
    EXPECT_LT(refused, -6000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(WinUtil, ExecuteCommandReportsExitCodesAndStartFailures) {
    unsigned long code = 0;
    PROCESS_INFORMATION pi{};
    // A non-zero exit code makes the call fail, report that code and leave no process handle.
    EXPECT_FALSE(nmb_util::logExecuteCommand("cmd /c exit 3", false, ".", &code, &pi));
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(pi.hProcess, INVALID_HANDLE_VALUE);
    // On success the process handle is kept, and the caller closes it.
    EXPECT_TRUE(nmb_util::logExecuteCommand("cmd /c exit 0", false, ".", &code, &pi));
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hProcess);
    EXPECT_FALSE(nmb_util::logExecuteCommand("no_such_program_here.exe", false, ".", &code, &pi));
    EXPECT_EQ(code, 2u);  // ERROR_FILE_NOT_FOUND
    // Without a PROCESS_INFORMATION the call fails and sets the code to the largest 32-bit
    // unsigned value.
    EXPECT_FALSE(nmb_util::logExecuteCommand("cmd /c exit 0", false, ".", &code, nullptr));
    EXPECT_EQ(code, 4294967295u);
}

}  // namespace
