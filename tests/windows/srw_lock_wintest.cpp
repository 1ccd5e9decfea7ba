// The slim reader/writer locks, their guards and the semaphore under a
// non-recursive CS__Lock_t, with real threads under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "nmb/base/cs_lock.h"
#include "nmb/base/windows/srw_lock.h"

namespace {

// What another thread can take of a lock right now, without waiting.
struct Probe {
    bool shared;
    bool exclusive;
};

Probe probeFromAnotherThread(SRWLOCK* lock) {
    Probe p{false, false};
    std::thread([&] {
        if (TryAcquireSRWLockShared(lock)) {
            p.shared = true;
            ReleaseSRWLockShared(lock);
        }
        if (TryAcquireSRWLockExclusive(lock)) {
            p.exclusive = true;
            ReleaseSRWLockExclusive(lock);
        }
    }).join();
    return p;
}

}  // namespace

// Exclusive holders shut everybody out, shared holders only writers, and
// every guard gives its lock back at the end of its scope.
TEST(SRWLocks, ExclusiveAndSharedHoldersAndGuardsReleaseAtScopeExit) {
    SRWLock_t lock;
    struct Case {
        const char* holder;
        int mode;  // 0 lock(), 1 SRWLockGuard_t, 2 SRWSharedLockGuard_t
        Probe whileHeld;
    };
    const Case cases[] = {
        {"lock()", 0, {false, false}},
        {"exclusive guard", 1, {false, false}},
        {"shared guard", 2, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        if (c.mode == 0) {
            lock.lock();
            EXPECT_TRUE(lock.isHeld());
            Probe p = probeFromAnotherThread(lock.native());
            EXPECT_EQ(p.shared, c.whileHeld.shared);
            EXPECT_EQ(p.exclusive, c.whileHeld.exclusive);
            EXPECT_TRUE(lock.unlock());
        } else if (c.mode == 1) {
            SRWLockGuard_t g(lock.native());
            Probe p = probeFromAnotherThread(lock.native());
            EXPECT_EQ(p.shared, c.whileHeld.shared);
            EXPECT_EQ(p.exclusive, c.whileHeld.exclusive);
        } else {
            SRWSharedLockGuard_t g(lock.native());
            Probe p = probeFromAnotherThread(lock.native());
            EXPECT_EQ(p.shared, c.whileHeld.shared);
            EXPECT_EQ(p.exclusive, c.whileHeld.exclusive);
        }
        EXPECT_FALSE(lock.isHeld());
        Probe after = probeFromAnotherThread(lock.native());
        EXPECT_TRUE(after.shared);
        EXPECT_TRUE(after.exclusive);
    }
    {
        SRWLockGuard_t none(nullptr);  // guards nothing
        SRWSharedLockGuard_t noneShared(nullptr);
    }
    EXPECT_FALSE(lock.isHeld());
}

// An unlock of a free lock, or by a thread that does not hold it, does
// nothing: the holder keeps its lock.
TEST(SRWLocks, UnlockByANonHolderDoesNothing) {
    SRWLock_t lock;
    EXPECT_FALSE(lock.unlock());  // free
    EXPECT_FALSE(lock.isHeld());
    lock.lock();
    bool otherUnlocked = true;
    std::thread([&] { otherUnlocked = lock.unlock(); }).join();
    EXPECT_FALSE(otherUnlocked);
    EXPECT_TRUE(lock.isHeld());
    EXPECT_FALSE(probeFromAnotherThread(lock.native()).exclusive);
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(probeFromAnotherThread(lock.native()).exclusive);
}

// Writers keep two counters equal under the lock; readers in shared mode
// never see them apart; no increment is lost.
TEST(SRWLocks, ContendedWritersAndReadersSeeConsistentState) {
    SRWLock_t lock;
    long a = 0, b = 0;
    std::atomic<int> torn{0};
    std::atomic<bool> stop{false};
    const int kWriters = 4, kReaders = 3, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + w) % 2) {
                    SRWLockGuard_t g(lock.native());
                    ++a;
                    ++b;
                } else {
                    lock.lock();
                    ++a;
                    ++b;
                    lock.unlock();
                }
            }
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&] {
            while (!stop.load()) {
                SRWSharedLockGuard_t g(lock.native());
                if (a != b) ++torn;
            }
        });
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    stop = true;
    for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(a, static_cast<long>(kWriters) * kRounds);
    EXPECT_EQ(b, a);
    EXPECT_EQ(torn.load(), 0);
}

// The semaphore: taken places answer -1 to a wait without time, any thread
// gives a place back, and a post beyond the places answers 298 silently.
TEST(SRWLocks, SemaphoreWaitsPostsAndAnswers) {
    CS__LockSem_t sem(1);
    ASSERT_NE(sem.handle(), nullptr);
    EXPECT_EQ(sem.wait(0), 0);
    EXPECT_EQ(sem.wait(0), -1);
    EXPECT_EQ(sem.lastError(), -1);
    int posted = -5;
    std::thread([&] { posted = sem.post(); }).join();
    EXPECT_EQ(posted, 0);
    EXPECT_EQ(sem.wait(), 0);
    EXPECT_EQ(sem.post(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sem.post(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(sem.lastError(), ERROR_TOO_MANY_POSTS);

    CS__LockSem_t many(-1);  // a negative count: every place there is
    for (int i = 0; i < 3; ++i) EXPECT_EQ(many.wait(0), 0);
}

// The semaphore has no name: nothing named after its address exists, so
// another process whose object sits at the same address has a lock of its
// own.
TEST(SRWLocks, SemaphoreHasNoNameDerivedFromItsAddress) {
    CS__LockSem_t sem(1);
    char name[100];
    std::snprintf(name, sizeof name, "-#-CS__LockSem_t-#-%016llX",
                  static_cast<long long>(reinterpret_cast<intptr_t>(&sem)));
    HANDLE h = OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, name);
    EXPECT_EQ(h, nullptr);
    if (h) CloseHandle(h);
    // Two semaphores are two locks.
    CS__LockSem_t other(1);
    EXPECT_EQ(sem.wait(0), 0);
    EXPECT_EQ(other.wait(0), 0);
}

// A non-recursive CS__Lock_t is not re-entered: its holder blocks on a
// second lock() until another thread unlocks it. Unlocking it while free
// prints nothing.
TEST(SRWLocks, NonRecursiveLockBlocksItsHolderUntilAnotherThreadUnlocks) {
    CS__Lock_t plain(false);
    std::atomic<int> stage{0};
    std::thread holder([&] {
        plain.lock();
        stage = 1;
        plain.lock();  // waits: the lock is not re-entered
        stage = 2;
    });
    while (stage.load() == 0) Sleep(1);
    Sleep(100);
    EXPECT_EQ(stage.load(), 1);
    plain.unlock();  // from this thread: the holder goes on
    holder.join();
    EXPECT_EQ(stage.load(), 2);
    plain.unlock();
    testing::internal::CaptureStdout();
    plain.unlock();  // free
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(plain.tryLock());
    EXPECT_FALSE(plain.tryLock());
    plain.unlock();
}

// Threads counting under a non-recursive CS__Lock_t lose nothing.
TEST(SRWLocks, NonRecursiveLockUnderContention) {
    CS__Lock_t plain(false);
    long n = 0;
    const int kThreads = 4, kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                plain.lock();
                ++n;
                plain.unlock();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(n, static_cast<long>(kThreads) * kRounds);
}
