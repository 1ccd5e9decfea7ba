#include "nmb/base/nmb_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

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

// A task that stays busy until the gate opens.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
};
void holdTask(void* p) {
    auto* g = static_cast<Gate*>(p);
    g->entered++;
    while (!g->open.load()) std::this_thread::sleep_for(1ms);
}

// Allocations of the calling thread fail while it is set: the memory of
// one session running out.
thread_local bool t_failAllocations = false;

}  // namespace

// The replaced pair is malloc and free on both sides; with the sanitizers
// the compiler sees the inlined free and takes it for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Every form is replaced, so that whatever the program allocates (the
// nothrow and array forms included) is given back through the same pair.
void* operator new(std::size_t n) {
    if (t_failAllocations) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return t_failAllocations ? nullptr : std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

TEST(NmbThreadGrowth, StepTable) {
    struct Row {
        unsigned threads;
        int free;
        int max;
        int expected;
    };
    const Row rows[] = {
        {2, 1, 64, 0},      // 50 % busy: no growth
        {2, 0, 64, 1},      // 100 %: 2 x 20 % = 0, at least 1
        {9, 1, 64, 1},      // 88 %: 1
        {10, 2, 64, 2},     // 80 % reaches the load factor: 2
        {14, 0, 64, 2},
        {15, 0, 64, 3},
        {62, 0, 64, 12},    // one step may end above the maximum (74)
        {64, 0, 64, 0},     // at the maximum
        {100, 0, 0, 20},    // 0 means no limit
        {0, 0, 64, 1},      // no worker at all counts as fully busy
        {4, -3, 64, 1},     // a negative free count is clamped
    };
    for (const Row& r : rows) {
        EXPECT_EQ(nmb::thread::growthStep(r.threads, r.free, r.max, 80, 20), r.expected)
            << "threads=" << r.threads << " free=" << r.free << " max=" << r.max;
    }
    EXPECT_EQ(nmb::thread::growthStep(4, 0, 64, 80, -50), 0);  // negative step
    EXPECT_EQ(nmb::thread::growthStep(4, 0, 64, 80, -5), 1);   // truncated to 0, then 1
}

TEST(NmbThread, FirstRunStartsTheDefaultWorkers) {
    std::atomic<int> ran{0};
    ASSERT_TRUE(nmb::thread::run([](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ran));
    ASSERT_TRUE(waitFor([&] { return ran.load() == 1; }));
    auto s = nmb::thread::stats();
    EXPECT_EQ(s.threads, 2u);
    EXPECT_EQ(s.initThreads, 2);
    EXPECT_EQ(s.minThreads, 5);
    EXPECT_EQ(s.maxThreads, 64);
    EXPECT_EQ(s.maxLoadFactor, 80);
    EXPECT_EQ(s.growthFactor, 20);
    EXPECT_EQ(s.maxIdleTime, 120u);
}

TEST(NmbThread, EnvironmentSetsTheSizes) {
    setenv("NMB_THREAD_INIT_THREADS", "4", 1);
    setenv("NMB_THREAD_MAX_THREADS", "0", 1);
    setenv("NMB_THREAD_MAX_IDLE_TIME", " 30 ", 1);
    Gate g;
    ASSERT_TRUE(nmb::thread::run(holdTask, &g));
    auto s = nmb::thread::stats();
    EXPECT_EQ(s.threads, 4u);
    EXPECT_EQ(s.maxThreads, 0);
    EXPECT_EQ(s.maxIdleTime, 30u);
    g.open = true;
    ASSERT_TRUE(waitFor([&] { return g.entered.load() == 1 && nmb::thread::stats().freeThreads == 4; }));
}

TEST(NmbThread, BadEnvironmentValuesKeepTheirDefaults) {
    setenv("NMB_THREAD_INIT_THREADS", "0", 1);
    setenv("NMB_THREAD_MIN_THREADS", "-3", 1);
    setenv("NMB_THREAD_MAX_THREADS", "70000", 1);
    setenv("NMB_THREAD_MAX_LOAD_FACTOR", "abc", 1);
    setenv("NMB_THREAD_GROWTH_FACTOR", "12x", 1);
    setenv("NMB_THREAD_MAX_IDLE_TIME", "0", 1);
    std::atomic<int> ran{0};
    ASSERT_TRUE(nmb::thread::run([](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ran));
    ASSERT_TRUE(waitFor([&] { return ran.load() == 1; }));
    auto s = nmb::thread::stats();
    EXPECT_EQ(s.threads, 2u);
    EXPECT_EQ(s.initThreads, 2);
    EXPECT_EQ(s.minThreads, 5);
    EXPECT_EQ(s.maxThreads, 64);
    EXPECT_EQ(s.maxLoadFactor, 80);
    EXPECT_EQ(s.growthFactor, 20);
    EXPECT_EQ(s.maxIdleTime, 120u);
}

TEST(NmbThread, GrowsWhenMostWorkersAreBusy) {
    Gate g;
    ASSERT_TRUE(nmb::thread::run(holdTask, &g));  // 1 of 2 busy: 50 %
    ASSERT_TRUE(waitFor([&] { return g.entered.load() == 1; }));
    EXPECT_EQ(nmb::thread::stats().threads, 2u);
    ASSERT_TRUE(nmb::thread::run(holdTask, &g));  // 2 of 2: grows by 1
    EXPECT_EQ(nmb::thread::stats().threads, 3u);
    ASSERT_TRUE(waitFor([&] { return g.entered.load() == 2; }));
    ASSERT_TRUE(nmb::thread::run(holdTask, &g));  // 3 of 3: grows by 1
    EXPECT_EQ(nmb::thread::stats().threads, 4u);
    ASSERT_TRUE(waitFor([&] { return g.entered.load() == 3; }));
    EXPECT_EQ(nmb::thread::stats().freeThreads, 1);
    g.open = true;
    ASSERT_TRUE(waitFor([&] { return nmb::thread::stats().freeThreads == 4; }));
}

TEST(NmbThread, TasksRunInTheOrderQueued) {
    setenv("NMB_THREAD_INIT_THREADS", "1", 1);
    setenv("NMB_THREAD_MAX_THREADS", "1", 1);
    Gate g;
    ASSERT_TRUE(nmb::thread::run(holdTask, &g));
    ASSERT_TRUE(waitFor([&] { return g.entered.load() == 1; }));
    struct Rec {
        std::mutex m;
        std::vector<int> order;
    } rec;
    struct Item {
        Rec* rec;
        int n;
    };
    std::vector<Item> items;
    for (int i = 0; i < 200; ++i) items.push_back(Item{&rec, i});
    for (auto& it : items) {
        ASSERT_TRUE(nmb::thread::run(
            [](void* p) {
                auto* item = static_cast<Item*>(p);
                std::lock_guard<std::mutex> l(item->rec->m);
                item->rec->order.push_back(item->n);
            },
            &it));
    }
    EXPECT_EQ(nmb::thread::stats().threads, 1u);
    EXPECT_EQ(nmb::thread::stats().queued, 200u);
    g.open = true;
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(rec.m);
        return rec.order.size() == 200;
    }));
    for (int i = 0; i < 200; ++i) EXPECT_EQ(rec.order[i], i);
}

TEST(NmbThread, ManyProducersEveryTaskRunsOnce) {
    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                nmb::thread::run([](void* q) { static_cast<std::atomic<int>*>(q)->fetch_add(1); }, &ran);
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(waitFor([&] { return ran.load() == 2000; }));
    EXPECT_LE(nmb::thread::stats().threads, 64u + 12u);
}

TEST(NmbThread, IdleWorkersAboveTheMinimumLeave) {
    setenv("NMB_THREAD_INIT_THREADS", "4", 1);
    setenv("NMB_THREAD_MIN_THREADS", "1", 1);
    setenv("NMB_THREAD_MAX_IDLE_TIME", "1", 1);
    std::atomic<int> ran{0};
    ASSERT_TRUE(nmb::thread::run([](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ran));
    EXPECT_EQ(nmb::thread::stats().threads, 4u);
    ASSERT_TRUE(waitFor([] { return nmb::thread::stats().threads == 1; }, 5000ms));
    // The last worker stays and still runs tasks.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(nmb::thread::stats().threads, 1u);
    ASSERT_TRUE(nmb::thread::run([](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ran));
    ASSERT_TRUE(waitFor([&] { return ran.load() == 2; }));
}

TEST(NmbThread, NoMinimumTheLastWorkerLeavesAndAPoolOfNoneGrowsAgain) {
    setenv("NMB_THREAD_INIT_THREADS", "1", 1);
    setenv("NMB_THREAD_MIN_THREADS", "0", 1);
    setenv("NMB_THREAD_MAX_IDLE_TIME", "1", 1);
    std::atomic<int> ran{0};
    auto inc = [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); };
    ASSERT_TRUE(nmb::thread::run(inc, &ran));
    ASSERT_TRUE(waitFor([] { return nmb::thread::stats().threads == 0; }, 5000ms));
    ASSERT_TRUE(nmb::thread::run(inc, &ran));
    ASSERT_TRUE(waitFor([&] { return ran.load() == 2; }));
}

TEST(NmbThread, BlockReturnsOnlyAfterRelease) {
    void* handle = nullptr;
    std::atomic<bool> returned{false};
    std::thread t([&] {
        nmb::thread::block(&handle);
        returned = true;
    });
    // block publishes the handle before it waits.
    ASSERT_TRUE(waitFor([&] { return __atomic_load_n(&handle, __ATOMIC_ACQUIRE) != nullptr; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(returned.load());
    nmb::thread::release(__atomic_load_n(&handle, __ATOMIC_ACQUIRE));
    t.join();
    EXPECT_TRUE(returned.load());
}

// A task that throws (memory running out in a notification's delivery) ends
// with a log line; the worker lives on and runs the next tasks.
TEST(NmbThread, ATaskThatThrowsDoesNotEndTheWorker) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(nmb::thread::run([](void*) { throw std::bad_alloc(); }, nullptr));
    ASSERT_TRUE(nmb::thread::run([](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ran));
    ASSERT_TRUE(waitFor([&] { return ran.load() == 1; }));
    ASSERT_TRUE(waitFor([] {
        auto s = nmb::thread::stats();
        return s.queued == 0 && s.freeThreads == static_cast<int>(s.threads);
    }));
}

// Queueing a task when the memory runs out fails that task only: the queue's
// lock is not left held, and the pool goes on taking and running tasks.
TEST(NmbThread, MemoryRunningOutWhileQueueingFailsThatTaskOnly) {
    // Static: a thread left waiting on a held lock outlives the test.
    static std::atomic<int> ran{0};
    static std::atomic<bool> queued{false};
    void (*count)(void*) = [](void*) { ran.fetch_add(1); };
    ASSERT_TRUE(nmb::thread::run(count, nullptr));
    // The queue allocates a block now and then: queue with allocations
    // failing until one fails.
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        t_failAllocations = true;
        try {
            refused = !nmb::thread::run(count, nullptr);
        } catch (...) {
            refused = true;
        }
        t_failAllocations = false;
    }
    ASSERT_TRUE(refused);
    // From another thread, so that a lock left held shows as a failure, not
    // as a hang of the test.
    std::thread([count] { queued = nmb::thread::run(count, nullptr); }).detach();
    ASSERT_TRUE(waitFor([] { return queued.load(); })) << "the queue's lock stayed held";
    ASSERT_TRUE(waitFor([] {
        auto s = nmb::thread::stats();
        return s.queued == 0 && s.freeThreads == static_cast<int>(s.threads);
    }));
    EXPECT_GE(ran.load(), 2);
}
