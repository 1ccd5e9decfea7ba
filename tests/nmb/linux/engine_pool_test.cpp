// Emulated pools: sharing by key, and the self-sizing step on real workers
// with an injected clock.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "nmb/engine/linux/lnx_engine.h"

namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool waitFor(Pred p, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return p();
}

std::atomic<uint64_t> g_now{1000};
uint64_t fakeUptime() { return g_now.load(); }

int running(ThreadPoolInt* p) {
    int n = 0;
    p->m_threadTable.hold();
    for (unsigned i = 0; i < p->m_threadTable.count(); ++i)
        if (p->m_threadTable.at(i)->m_run.load()) ++n;
    p->m_threadTable.release();
    return n;
}

// Feeds events with data 0 (ignored by the workers) until the table has
// the wanted size: a worker told to leave goes after its next event.
bool feedUntil(ThreadPoolInt* p, unsigned size) {
    int ev = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    struct epoll_event e = {};
    e.events = kEvtRead;
    e.data.u64 = 0;
    epoll_ctl(p->m_recvFd, EPOLL_CTL_ADD, ev, &e);
    bool ok = waitFor([&] {
        epoll_ctl(p->m_recvFd, EPOLL_CTL_MOD, ev, &e);
        return p->m_threadTable.count() == size;
    });
    epoll_ctl(p->m_recvFd, EPOLL_CTL_DEL, ev, nullptr);
    close(ev);
    return ok;
}

}  // namespace

TEST(EnginePool, SameKeySharesOnePool) {
    int key = 0;
    ThreadPool* a = CreateThreadpoolIo(-1, nullptr, &key, nullptr);
    ASSERT_NE(a, nullptr);
    ThreadPoolInt* pool = a->m_pool;
    ASSERT_TRUE(waitFor([&] { return pool->m_busyCount.load() == 0; }));
    EXPECT_EQ(pool->m_threadCount.load(), 8);
    EXPECT_EQ(pool->m_minThreads, 8);
    EXPECT_EQ(pool->m_maxThreads, 10);
    EXPECT_EQ(pool->m_minUsePercent, 13);
    ThreadPool* b = CreateThreadpoolIo(-1, nullptr, &key, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->m_pool, pool);
    EXPECT_EQ(pool->m_refs.load(), 2);
    EXPECT_EQ(pool->m_threadTable.count(), 8u);
    CancelThreadpoolIo(a);  // socket -1: nothing to take out
    EXPECT_EQ(a->m_fd, -1);
    CloseThreadpoolIo(a);
    CloseThreadpoolIo(b);
    EXPECT_EQ(pool->m_refs.load(), 0);
    EXPECT_EQ(nmb::engine::poolOf(&key), pool);  // the pool and its workers live on
    EXPECT_EQ(pool->m_threadTable.count(), 8u);
}

TEST(EnginePool, GrowsWhenBusyAndShrinksAfterAQuietMinute) {
    nmb::engine::setUptimeForTest(fakeUptime);
    int key = 0;
    ThreadPoolInt* pool = CreateThreadpoolInt(8, 8, 10, true, nullptr, &key, nullptr);
    ASSERT_NE(pool, nullptr);
    ThreadPool rec{pool, -1, false};
    ASSERT_TRUE(waitFor([&] { return pool->m_busyCount.load() == 0; }));

    pool->m_busyCount += 6;  // 6 of 8 handling events: 75 %
    StartThreadpoolIo(&rec);
    EXPECT_EQ(pool->m_threadCount.load(), 9);
    EXPECT_EQ(pool->m_lastGrow.load(), 1000);
    pool->m_busyCount += 1;  // 7 of 9
    StartThreadpoolIo(&rec);
    EXPECT_EQ(pool->m_threadCount.load(), 10);
    pool->m_busyCount += 1;  // 8 of 10: over the limit, at the maximum
    g_now = 1005;
    StartThreadpoolIo(&rec);
    EXPECT_EQ(pool->m_threadCount.load(), 10);
    EXPECT_EQ(pool->m_lastGrow.load(), 1005);
    pool->m_busyCount -= 8;
    ASSERT_TRUE(waitFor([&] { return pool->m_busyCount.load() == 0 && pool->m_threadTable.count() == 10; }));

    g_now = 1065;  // exactly a minute: not yet
    StartThreadpoolIo(&rec);
    EXPECT_EQ(pool->m_threadCount.load(), 10);
    g_now = 1066;
    StartThreadpoolIo(&rec);
    EXPECT_EQ(pool->m_threadCount.load(), 9);
    EXPECT_EQ(running(pool), 9);  // the chosen worker leaves after its next event
    StartThreadpoolIo(&rec);
    EXPECT_EQ(pool->m_threadCount.load(), 8);
    EXPECT_EQ(running(pool), 8);
    g_now = 5000;
    StartThreadpoolIo(&rec);  // never below the minimum
    EXPECT_EQ(pool->m_threadCount.load(), 8);
    EXPECT_EQ(running(pool), 8);
    nmb::engine::setUptimeForTest(nullptr);
}

TEST(EnginePool, RemovalPrefersABusyWorkerAndReportsWhenNoneIsLeft) {
    int key = 0;
    ThreadPoolInt* pool = CreateThreadpoolInt(3, 0, 3, true, nullptr, &key, nullptr);
    ASSERT_NE(pool, nullptr);
    ThreadPool rec{pool, -1, false};
    // Every worker started and waiting (one polling, the others parked):
    // none writes its flag again until it is woken, so the mark below stays.
    ASSERT_TRUE(waitFor([&] {
        if (pool->m_threadTable.count() != 3) return false;
        for (unsigned i = 0; i < 3; ++i)
            if (!pool->m_threadTable.at(i)->m_started.load()) return false;
        return pool->m_busyCount.load() == 0;
    }));
    ThreadParam* all[3];
    for (unsigned i = 0; i < 3; ++i) all[i] = pool->m_threadTable.at(i);
    ThreadParam* second = all[1];
    second->m_busy = true;  // as if handling an event
    // The workers still in the table that were told to leave (a parked one
    // leaves at once and frees its record; the polling one after its next
    // event). Under the table's lock, where no worker frees itself.
    auto leaving = [&] {
        std::vector<ThreadParam*> out;
        pool->m_threadTable.hold();
        for (ThreadParam* p : all) {
            bool present = false;
            for (unsigned i = 0; i < pool->m_threadTable.count(); ++i) present |= pool->m_threadTable.at(i) == p;
            if (!present || !p->m_run.load()) out.push_back(p);
        }
        pool->m_threadTable.release();
        return out;
    };
    EXPECT_EQ(nmbRemoveThread(&rec), 0);
    EXPECT_EQ(leaving(), std::vector<ThreadParam*>{second});
    EXPECT_EQ(nmbRemoveThread(&rec), 0);  // none busy with m_run: the first in the table
    EXPECT_EQ(leaving().size(), 2u);
    EXPECT_EQ(nmbRemoveThread(&rec), 0);
    EXPECT_EQ(leaving().size(), 3u);
    EXPECT_EQ(nmbRemoveThread(&rec), 100030);  // nobody left to remove
    EXPECT_EQ(pool->m_threadCount.load(), 0);
    ASSERT_TRUE(feedUntil(pool, 0));
    EXPECT_EQ(nmbRemoveThread(nullptr), 100030);
}

TEST(EnginePool, ACountBelowOneIsResetByTheNextStep) {
    int key = 0;
    ThreadPoolInt* pool = CreateThreadpoolInt(2, 2, 4, true, nullptr, &key, nullptr);
    ASSERT_NE(pool, nullptr);
    ThreadPool rec{pool, -1, false};
    pool->m_threadCount = -2;
    StartThreadpoolIo(&rec);
    EXPECT_EQ(pool->m_threadCount.load(), 0);
    // A pool asked with no workers is usable, and its use percentage is defined.
    int other = 0;
    ThreadPoolInt* none = CreateThreadpoolInt(0, 0, 2, true, nullptr, &other, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->m_minUsePercent, 101);
    EXPECT_EQ(none->m_threadCount.load(), 0);
}
