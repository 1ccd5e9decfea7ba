// Locks, guards, semaphores and shared-memory blocks of the inter-process
// classes, within one process and against the peer program.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ipc_test_util.h"
#include "nmb/ipc/ipc_lock.h"
#include "nmb/ipc/ipc_semaphore.h"
#include "nmb/ipc/ipc_shared_memory.h"

using namespace std::chrono;

namespace {

// A lock that counts its calls and answers what it is told.
struct CountingLock : IpcReadLockerInterface {
    int answer = 0;
    int locks = 0, unlocks = 0, readUnlocks = 0;
    int lock(ExecutionInfo*, unsigned) override { ++locks; return answer; }
    int tryLock(ExecutionInfo*) override { ++locks; return answer; }
    bool unlock(ExecutionInfo*) override { ++unlocks; return true; }
    int readLock(ExecutionInfo*, unsigned) override { ++locks; return answer; }
    int readTryLock(ExecutionInfo*) override { ++locks; return answer; }
    bool readUnlock(ExecutionInfo*) override { ++readUnlocks; return true; }
};

TEST(IpcLockGuards, ReleaseOnlyWhatWasAcquiredAndOnlyOnce) {
    ExecutionInfo info;
    for (int answer : {0, 1, 2, 3}) {
        CountingLock l;
        l.answer = answer;
        {
            IpcLocker a(&info, &l, 5);
            EXPECT_EQ(a.result(), answer);
        }
        {
            IpcTryLocker b(&info, &l);
        }
        {
            IpcReadLocker c(&info, &l);
            IpcReadTryLocker d(&info, &l);
        }
        EXPECT_EQ(l.unlocks, answer == 0 ? 2 : 0) << answer;
        EXPECT_EQ(l.readUnlocks, answer == 0 ? 2 : 0) << answer;
    }
    // Without a lock: 3, nothing recorded.
    IpcLocker n1(&info, nullptr, 0);
    IpcTryLocker n2(&info, nullptr);
    IpcReadLocker n3(&info, nullptr);
    IpcReadTryLocker n4(&info, nullptr);
    EXPECT_EQ(n1.result() + n2.result() + n3.result() + n4.result(), 12);
    EXPECT_TRUE(info.m_messages.empty());
}

TEST(IpcLockRW, HolderAndOtherThreads) {
    ExecutionInfo info;
    IpcLockRW rw;
    ASSERT_EQ(rw.lock(&info, 0xFFFFFFFFu), 0);
    EXPECT_EQ(rw.tryLock(&info), 1);  // the holder's own try
    EXPECT_EQ(rw.lock(&info, 5), 3);  // not recursive: an error, not a wait
    EXPECT_EQ(info.m_retCode, EDEADLK);
    ExecutionInfo other;
    int readTry = -1;
    std::thread([&] { readTry = rw.readTryLock(&other); }).join();
    EXPECT_EQ(readTry, 1);
    EXPECT_TRUE(other.m_messages.empty());
    EXPECT_TRUE(rw.unlock(&info));

    // A limited lock on a lock held 50 ms by another thread waits for it:
    // it is granted only after the holder let go. (Not timed: this thread
    // may see `held` late, when most of the 50 ms have already passed.)
    std::atomic<bool> held{false};
    std::atomic<bool> releasing{false};
    std::thread holder([&] {
        ExecutionInfo i;
        rw.lock(&i, 0xFFFFFFFFu);
        held = true;
        std::this_thread::sleep_for(milliseconds(50));
        releasing = true;
        rw.unlock(&i);
    });
    while (!held) std::this_thread::yield();
    {
        IpcLocker g(&info, &rw, 5);
        EXPECT_EQ(g.result(), 0);
        EXPECT_TRUE(releasing.load()) << "granted while another thread held it";
    }
    holder.join();
}

TEST(IpcSemaphore, NamesCountsAndClosedObject) {
    std::string tag = ipc_test::uniqueName("sl");
    ipc_test::Cleanup cleanup_(tag);
    ExecutionInfo info;
    IpcSemaphore a;
    std::string n243 = tag + std::string(243 - tag.size(), 'x');
    EXPECT_TRUE(a.create(&info, n243.c_str(), 0, true));
    EXPECT_TRUE(ipc_test::shmHas("sem.IPC_SEM_" + n243));
    EXPECT_TRUE(a.close(&info));
    EXPECT_FALSE(ipc_test::shmHas("sem.IPC_SEM_" + n243));

    IpcSemaphore b;
    std::string n244 = n243 + "y";
    EXPECT_FALSE(b.create(&info, n244.c_str(), 0, true));
    EXPECT_EQ(info.m_retCode, 99901);
    EXPECT_FALSE(b.create(&info, nullptr, 0, true));
    EXPECT_EQ(info.m_retCode, 99900);
    EXPECT_FALSE(b.unlock(&info));
    EXPECT_EQ(info.m_retCode, 99950);
    EXPECT_EQ(b.lock(&info, 0), 3);  // closed: touches nothing

    ExecutionInfo quiet;
    IpcSemaphore z;
    ASSERT_TRUE(z.create(&quiet, 0u));
    EXPECT_EQ(z.lock(&quiet, 0), 1);
    EXPECT_EQ(z.tryLock(&quiet), 1);
    EXPECT_TRUE(quiet.m_messages.empty());
    auto t0 = steady_clock::now();
    EXPECT_EQ(z.lock(&quiet, 1500), 1);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(1500));
    // A count above the largest is clipped, not refused.
    IpcSemaphore big;
    EXPECT_TRUE(big.create(&quiet, 0xFFFFFFFFu));
}

// The wall clock as this program reads it: a test may shift its readings
// from the system's, as if the clock were set right after each reading.
// Every other clock, and the kernel's own wall clock, stay as they are.
std::atomic<long long> g_wallClockShiftSeconds{0};

struct WallClockShift {
    explicit WallClockShift(long long seconds) { g_wallClockShiftSeconds = seconds; }
    ~WallClockShift() { g_wallClockShiftSeconds = 0; }
};

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
    using Fn = int (*)(clockid_t, struct timespec*);
    // With 64-bit time values on i386 the headers name the call of that width.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__clock_gettime64"));
#else
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
#endif
    int rc = real(id, ts);
    if (rc == 0 && id == CLOCK_REALTIME) ts->tv_sec += static_cast<time_t>(g_wallClockShiftSeconds.load());
    return rc;
}

namespace {

// A wall clock set while a timed wait runs moves neither end of the wait:
// set forward, the wait does not end at once; set back, it does not last
// the hour more.
TEST(IpcSemaphore, ATimedWaitKeepsItsLengthWhenTheWallClockIsSet) {
    struct Case {
        const char* what;
        long long readingSeconds;  // where the reading stands from the wall clock
    };
    for (const Case& c : {Case{"set forward an hour", -3600}, Case{"set back an hour", 3600}}) {
        SCOPED_TRACE(c.what);
        ExecutionInfo info;
        IpcSemaphore z;
        ASSERT_TRUE(z.create(&info, 0u));
        std::atomic<bool> done{false};
        int result = -1;
        steady_clock::duration took{};
        {
            WallClockShift shift(c.readingSeconds);
            std::thread w([&] {
                auto t0 = steady_clock::now();
                result = z.lock(&info, 400);
                took = steady_clock::now() - t0;
                done = true;
            });
            // The test's own limit on the wait: a minute, far past its 400 ms.
            auto limit = steady_clock::now() + seconds(60);
            while (!done && steady_clock::now() < limit) std::this_thread::sleep_for(milliseconds(10));
            if (!done) {
                ADD_FAILURE() << "a 400 ms wait still ran after a minute";
                ExecutionInfo wake;
                z.unlock(&wake);
            }
            w.join();
        }
        EXPECT_EQ(result, 1);  // timed out
        EXPECT_GE(took, milliseconds(400));
    }
}

void onSignal(int) {}

TEST(IpcSemaphore, SignalDoesNotEndTimedWait) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;  // no SA_RESTART: the wait sees EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    ExecutionInfo info;
    IpcSemaphore z;
    ASSERT_TRUE(z.create(&info, 0u));
    std::atomic<bool> waiting{false};
    int result = -1;
    steady_clock::duration took{};
    std::thread w([&] {
        waiting = true;
        auto t0 = steady_clock::now();
        result = z.lock(&info, 400);
        took = steady_clock::now() - t0;
    });
    while (!waiting) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(milliseconds(40));
        pthread_kill(w.native_handle(), SIGUSR1);
    }
    w.join();
    EXPECT_EQ(result, 1);  // timed out, not an error
    EXPECT_GE(took, milliseconds(400));
    signal(SIGUSR1, SIG_DFL);
}

TEST(IpcSemaphore, CrossProcessPostAndWhoRemovesTheName) {
    std::string name = ipc_test::uniqueName("sx");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSemaphore creator;
    ASSERT_TRUE(creator.create(&info, name.c_str(), 0, true));
    test_support::ChildProcess peer;
    ASSERT_TRUE(ipc_test::startPeer(peer, {"sempost", name, "3"}));
    ASSERT_TRUE(ipc_test::expectLine(peer, "POSTED"));
    EXPECT_EQ(peer.wait(10000), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(creator.lock(&info, 5000), 0);
    EXPECT_EQ(creator.tryLock(&info), 1);

    IpcSemaphore opener;
    ASSERT_TRUE(opener.open(&info, name.c_str(), true));
    EXPECT_TRUE(opener.close(&info));
    EXPECT_TRUE(ipc_test::shmHas("sem.IPC_SEM_" + name));
    EXPECT_TRUE(creator.close(&info));
    EXPECT_FALSE(ipc_test::shmHas("sem.IPC_SEM_" + name));
}

TEST(IpcSemaphore, CreateModesOnAnExistingName) {
    std::string name = ipc_test::uniqueName("sm");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSemaphore stale;
    ASSERT_TRUE(stale.create(&info, name.c_str(), 3, true));
    // Joining keeps the count.
    IpcSemaphore join;
    ASSERT_TRUE(join.create(&info, name.c_str(), 0, true));
    EXPECT_EQ(join.tryLock(&info), 0);
    join.unlock(&info);
    // Exclusive refuses.
    IpcSemaphore excl;
    EXPECT_FALSE(excl.create(&info, name.c_str(), 0, true, IpcSemaphore::EXCLUSIVE));
    // Replacing starts from a fresh count of 0.
    IpcSemaphore fresh;
    ASSERT_TRUE(fresh.create(&info, name.c_str(), 0, true, IpcSemaphore::REPLACE_EXISTING));
    EXPECT_EQ(fresh.tryLock(&info), 1);
    EXPECT_TRUE(fresh.close(&info));
    ExecutionInfo rest;
    join.close(&rest);
    stale.close(&rest);
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

TEST(IpcSharedMemory, BoundsThatCannotWrap) {
    std::string name = ipc_test::uniqueName("mb");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSharedMemory m;
    char buf[64] = {0};
    EXPECT_FALSE(m.read(&info, buf, 0, 1));
    EXPECT_EQ(info.m_retCode, 78005);
    ASSERT_TRUE(m.open(&info, true, false, name.c_str(), 100));
    EXPECT_TRUE(ipc_test::shmHas("SM_" + name));
    struct Case {
        unsigned long long off, len;
        bool ok;
    } cases[] = {{100, 0, true},  {100, 1, false}, {0, 100, true}, {0, 101, false},
                 {20, ~0ull - 9, false}, {~0ull, 2, false}, {99, 1, true}};
    static char big[128];
    for (const Case& c : cases) {
        ExecutionInfo i;
        EXPECT_EQ(m.write(&i, big, c.off, c.len), c.ok) << c.off << "+" << c.len;
        if (!c.ok) {
            EXPECT_EQ(i.m_retCode, 78004);
        }
        EXPECT_EQ(m.read(&i, big, c.off, c.len), c.ok) << c.off << "+" << c.len;
        if (!c.ok) {
            EXPECT_EQ(i.m_retCode, 78006);
        }
    }
    EXPECT_TRUE(m.close(&info));
    EXPECT_FALSE(ipc_test::shmHas("SM_" + name));
}

TEST(IpcSharedMemory, OpenChecksNameSizeAndTheRealObject) {
    std::string name = ipc_test::uniqueName("mo");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSharedMemory missing;
    EXPECT_FALSE(missing.open(&info, false, false, name.c_str(), 10));
    EXPECT_EQ(missing.descriptor(), -1);
    EXPECT_TRUE(missing.close(&info));

    IpcSharedMemory owner;
    ASSERT_TRUE(owner.open(&info, true, false, name.c_str(), 4096));
    // A peer claiming a larger block than there is gets an error, not a crash
    // on touching the missing pages.
    IpcSharedMemory liar;
    EXPECT_FALSE(liar.open(&info, false, false, name.c_str(), 1 << 20));
    EXPECT_EQ(info.m_retCode, 78007);
    EXPECT_EQ(liar.descriptor(), -1);
    // Sizes beyond the cap (or the address space) are refused before any call.
    IpcSharedMemory huge;
    EXPECT_FALSE(huge.open(&info, true, false, (name + "h").c_str(), 1ull << 40));
    EXPECT_EQ(info.m_retCode, 78008);
    EXPECT_FALSE(ipc_test::shmHas("SM_" + name + "h"));
    // An opener never removes the name.
    IpcSharedMemory opener;
    ASSERT_TRUE(opener.open(&info, false, false, name.c_str(), 4096));
    EXPECT_TRUE(opener.close(&info));
    EXPECT_TRUE(ipc_test::shmHas("SM_" + name));
    // Names: 246 characters at most for open; exists looks one further.
    std::string n247 = name + std::string(247 - name.size(), 'q');
    IpcSharedMemory longName;
    EXPECT_FALSE(longName.open(&info, true, false, n247.c_str(), 10));
    EXPECT_EQ(info.m_retCode, 78001);
    EXPECT_TRUE(IpcSharedMemory::exists(name.c_str()));
    EXPECT_TRUE(owner.close(&info));
    EXPECT_FALSE(IpcSharedMemory::exists(name.c_str()));
    EXPECT_TRUE(IpcSharedMemory::unlink(&info, name.c_str()));  // missing: fine
}

TEST(IpcSharedMemory, CreateOverABlockAnotherProcessMaps) {
    std::string name = ipc_test::uniqueName("mp");
    ipc_test::Cleanup cleanup_(name);
    test_support::ChildProcess peer;
    ASSERT_TRUE(ipc_test::startPeer(peer, {"shmhold", name, "4096", "65"}));
    ASSERT_TRUE(ipc_test::expectLine(peer, "READY"));
    ExecutionInfo info;
    IpcSharedMemory reader;
    ASSERT_TRUE(reader.open(&info, false, false, name.c_str(), 4096));
    char c = 0;
    ASSERT_TRUE(reader.read(&info, &c, 4095, 1));
    EXPECT_EQ(c, 65);
    reader.close(&info);
    // Replacing the name gives this process a new block; the peer keeps its
    // own bytes.
    IpcSharedMemory mine;
    ASSERT_TRUE(mine.open(&info, true, false, name.c_str(), 4096));
    std::string zeros(4096, 'z');
    ASSERT_TRUE(mine.write(&info, zeros.data(), 0, 4096));
    ASSERT_TRUE(peer.writeLine("go"));
    EXPECT_TRUE(ipc_test::expectLine(peer, "SAME"));
    EXPECT_EQ(peer.wait(10000), 0);
    mine.close(&info);
    ipc_test::cleanShm(name);
}

}  // namespace
