// The per-thread objects of nmb/base/thread_store.h: one per thread, the
// same on every call of that thread, listed while the thread lives, and
// destroyed on the thread itself when it ends.
#include "nmb/base/thread_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_destroyed{0};
thread_local bool t_destroyedHere = false;

struct Scratch {
    std::vector<int> room;
    std::thread::id owner = std::this_thread::get_id();
    ~Scratch() {
        // Runs on the ending thread, which may still ask for its object:
        // it gets none from now on.
        if (std::this_thread::get_id() == owner && nmb::ThreadStore<Scratch>::get() == nullptr) ++g_destroyed;
        t_destroyedHere = true;
    }
};

TEST(ThreadStore, OneObjectPerThreadDestroyedOnItWhenItEnds) {
    Scratch* mine = nmb::ThreadStore<Scratch>::get();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(nmb::ThreadStore<Scratch>::get(), mine);
    const size_t before = nmb::ThreadStore<Scratch>::count();

    constexpr int kThreads = 4;
    std::atomic<int> ready{0};
    std::atomic<bool> end{false};
    Scratch* theirs[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            theirs[i] = nmb::ThreadStore<Scratch>::get();
            if (theirs[i] != nullptr && nmb::ThreadStore<Scratch>::get() == theirs[i]) theirs[i]->room.assign(1000, i);
            ++ready;
            while (!end.load()) std::this_thread::yield();
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    EXPECT_EQ(nmb::ThreadStore<Scratch>::count(), before + kThreads);
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(theirs[i], nullptr);
        EXPECT_NE(theirs[i], mine);
        for (int j = 0; j < i; ++j) EXPECT_NE(theirs[i], theirs[j]);
    }
    end = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(g_destroyed.load(), kThreads);
    EXPECT_EQ(nmb::ThreadStore<Scratch>::count(), before);
    EXPECT_FALSE(t_destroyedHere);
    EXPECT_EQ(nmb::ThreadStore<Scratch>::get(), mine);
}

}  // namespace
