#include "nmb/base/cs_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

// Stand-ins that leave the real mutex alone, so that a failing call never
// leaves it in a state the next call would trip over.
int okLock(pthread_mutex_t*) { return 0; }
int okUnlock(pthread_mutex_t*) { return 0; }
// EINVAL is 22 on Linux, which is why the expected lines read "erro 22".
int failLock(pthread_mutex_t*) { return EINVAL; }
int failUnlock(pthread_mutex_t*) { return EINVAL; }
int permUnlock(pthread_mutex_t*) { return EPERM; }
int failTry(pthread_mutex_t*) { return EINVAL; }
int busyTry(pthread_mutex_t*) { return EBUSY; }

// Installs the ops for its scope and restores the real calls with nullptr at scope end, so later
// cases and tests use the real mutex again.
struct OpsGuard {
    explicit OpsGuard(const CS__Lock_t::Ops* ops) { CS__Lock_t::setOpsForTest(ops); }
    ~OpsGuard() { CS__Lock_t::setOpsForTest(nullptr); }
};

}  // namespace

TEST(CsLock, RecursiveLockIsTakenAgainByItsOwner) {
    CS__Lock_t l(true);
    l.lock();
    l.lock();
    EXPECT_EQ(l.count(), 2);
    // The owner's tryLock on a recursive lock also counts, so the three takes need three unlocks
    // to bring the count back to 0.
    EXPECT_TRUE(l.tryLock());
    l.unlock();
    l.unlock();
    l.unlock();
    EXPECT_EQ(l.count(), 0);
}

TEST(CsLock, TryLockOfLockHeldElsewhereIsSilentlyFalse) {
    CS__Lock_t l(false);
    l.lock();
    bool taken = true;
    testing::internal::CaptureStdout();
    std::thread([&] { taken = l.tryLock(); }).join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(taken);
    l.unlock();
}

TEST(CsLock, FailuresPrintTheirCodeLines) {
    struct Case {
        CS__Lock_t::Ops ops;
        const char* expected;
    };
    const Case cases[] = {
        {{failLock, okUnlock, pthread_mutex_trylock}, "QRT0054 erro 22 em mutex lock, count=0\n"},
        {{okLock, failUnlock, pthread_mutex_trylock}, "QRT0073 erro 22 em mutex unlock, count=1\n"},
        {{okLock, permUnlock, pthread_mutex_trylock}, ""},
        {{pthread_mutex_lock, pthread_mutex_unlock, failTry}, "QRT0093 erro 22 em mutex trylock, count=0\n"},
        {{pthread_mutex_lock, pthread_mutex_unlock, busyTry}, ""},
    };
    for (const Case& c : cases) {
        CS__Lock_t l(true);
        testing::internal::CaptureStdout();
        {
            OpsGuard g(&c.ops);
            if (c.ops.trylock != pthread_mutex_trylock) {
                EXPECT_FALSE(l.tryLock());
            } else {
                l.lock();
                l.unlock();
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
}

TEST(UniqueCounter, BothGettersAdvance) {
    nmb_util::UniqueCounter c;
    // getCurrent also advances, so a fresh counter yields 0, 1, then getNext yields 2.
    EXPECT_EQ(c.getCurrent(), 0);
    EXPECT_EQ(c.getCurrent(), 1);
    EXPECT_EQ(c.getNext(), 2);
}

TEST(UniqueCounter, ConcurrentCallersGetDistinctValues) {
    nmb_util::UniqueCounter c;
    std::vector<std::thread> ts;
    std::vector<std::vector<int32_t>> got(4);
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) got[t].push_back(c.getNext());
        });
    for (auto& t : ts) t.join();
    // 4 threads times 1000 calls must produce each of 0..3999 exactly once.
    std::vector<bool> seen(4000, false);
    for (auto& v : got)
        for (int32_t x : v) {
            ASSERT_GE(x, 0);
            ASSERT_LT(x, 4000);
            EXPECT_FALSE(seen[x]);
            seen[x] = true;
        }
}

// A lock that tries a while before it waits: still exclusive, still
// recursive, and a try that fails for another reason than a busy lock goes
// to the wait, which reports its own failure.
TEST(CsLock, SpinningLockKeepsEveryRule) {
    CS__Lock_t l(true);
    l.setSpin(50);
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                l.lock();
                l.lock();
                // counter is not atomic, so reaching 4 × 20000 = 80000 shows the spinning lock
                // stays exclusive.
                ++counter;
                l.unlock();
                l.unlock();
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(l.count(), 0);

    const CS__Lock_t::Ops ops = {failLock, okUnlock, failTry};
    CS__Lock_t broken(true);
    broken.setSpin(50);
    testing::internal::CaptureStdout();
    {
        OpsGuard g(&ops);
        broken.lock();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "QRT0054 erro 22 em mutex lock, count=0\n");
    // The count rises to 1 even though the wait's lock call failed.
    EXPECT_EQ(broken.count(), 1);
}
