#include "nmb/base/notification.h"
#include "nmb/base/nmb_thread.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kUnitNs = 20 * 1000 * 1000;  // one "second" of set() is 20 ms here
constexpr auto kUnit = 20ms;

template <typename Pred>
bool waitFor(Pred p, std::chrono::milliseconds limit = 5000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return p();
}

// Every queued callback has returned: the pool runs nothing but the watcher.
bool poolIdle() {
    auto s = nmb::thread::stats();
    return s.queued == 0 && s.freeThreads == static_cast<int>(s.threads) - 1;
}

struct Record {
    std::atomic<int> deliveries{0};
    std::atomic<int> timeouts{0};
    std::atomic<int> waitingSeen{0};
    std::atomic<bool> otherThread{true};
    std::thread::id caller = std::this_thread::get_id();
    Clock::time_point last{};
    std::atomic<int64_t> lastNs{0};
};

void onNotify(void* p) {
    auto* n = static_cast<Notification*>(p);
    auto* r = static_cast<Record*>(n->m_data);
    if (n->m_timedOut) r->timeouts++;
    if (n->m_waiting) r->waitingSeen++;
    if (std::this_thread::get_id() == r->caller) r->otherThread = false;
    r->lastNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    r->deliveries++;
}

class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override { Notification::setSecondLengthForTest(kUnitNs); }
    void TearDown() override {
        EXPECT_TRUE(waitFor(poolIdle));
        Notification::setSecondLengthForTest(0);
    }

    std::unique_ptr<Notification> make(Record& r, int type = 7) {
        auto n = std::make_unique<Notification>(onNotify, type);
        n->m_data = &r;
        n->m_size = 42;
        n->m_contextId = 0xFFFFFFF0u;
        n->m_handleId = 12;
        return n;
    }
};

int countDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

}  // namespace

TEST_F(NotificationTest, SetZeroDeliversOnlyWhenFired) {
    Record r;
    auto n = make(r);
    EXPECT_EQ(n->m_type, 7);
    n->m_waiting = true;
    n->set(0);
    std::this_thread::sleep_for(5 * kUnit);
    EXPECT_EQ(r.deliveries.load(), 0);
    n->fire();
    ASSERT_TRUE(waitFor([&] { return r.deliveries.load() == 1; }));
    EXPECT_FALSE(n->m_timedOut.load());
    EXPECT_FALSE(n->m_waiting.load());
    EXPECT_EQ(r.waitingSeen.load(), 0);
    EXPECT_TRUE(r.otherThread.load());
    EXPECT_EQ(n->m_size, 42u);
    EXPECT_EQ(n->m_contextId.load(), 0xFFFFFFF0u);
    EXPECT_EQ(n->m_handleId, 12u);
    std::this_thread::sleep_for(5 * kUnit);
    EXPECT_EQ(r.deliveries.load(), 1);
    EXPECT_FALSE(n->pendingForTest());
}

TEST_F(NotificationTest, TimesOutOnceAndALateFireDoesNotDeliver) {
    Record r;
    auto n = make(r);
    auto start = Clock::now();
    n->set(3);
    ASSERT_TRUE(waitFor([&] { return r.deliveries.load() == 1; }));
    EXPECT_GE(Clock::now() - start, 3 * kUnit);
    EXPECT_TRUE(n->m_timedOut.load());
    EXPECT_EQ(r.timeouts.load(), 1);
    // Fire after the timeout was delivered: nothing, now or at the next set.
    n->fire();
    std::this_thread::sleep_for(3 * kUnit);
    EXPECT_EQ(r.deliveries.load(), 1);
    auto again = Clock::now();
    n->set(4);
    ASSERT_TRUE(waitFor([&] { return r.deliveries.load() == 2; }));
    EXPECT_GE(Clock::now() - again, 4 * kUnit);
    EXPECT_EQ(r.timeouts.load(), 2);
}

TEST_F(NotificationTest, SetThenFireAtOnceIsOneEventAndNoTimeoutLater) {
    Record r;
    auto n = make(r);
    n->set(10);
    n->fire();
    ASSERT_TRUE(waitFor([&] { return r.deliveries.load() == 1; }));
    EXPECT_FALSE(n->m_timedOut.load());
    std::this_thread::sleep_for(14 * kUnit);
    EXPECT_EQ(r.deliveries.load(), 1);
    EXPECT_EQ(r.timeouts.load(), 0);
}

TEST_F(NotificationTest, CancelDisarmsAndClearsTheFlags) {
    Record r;
    auto n = make(r);
    n->m_waiting = true;
    n->m_timedOut = true;
    n->cancel();  // idle: only the flags
    EXPECT_FALSE(n->m_waiting.load());
    EXPECT_FALSE(n->m_timedOut.load());
    n->set(2);
    n->cancel();
    n->set(0);
    n->fire();
    n->cancel();  // fired but not yet taken: usually stops the delivery
    std::this_thread::sleep_for(5 * kUnit);
    EXPECT_LE(r.deliveries.load(), 1);
    EXPECT_EQ(r.timeouts.load(), 0);
    EXPECT_FALSE(n->pendingForTest());
    // Armed again after a cancel it works as usual.
    int before = r.deliveries.load();
    n->set(1);
    ASSERT_TRUE(waitFor([&] { return r.deliveries.load() == before + 1; }));
    EXPECT_EQ(r.timeouts.load(), 1);
}

// A timer re-armed later than before (as a session re-arms its idle timer on
// every message) wakes the watcher at the old deadline at most: nothing is
// delivered then, and the new deadline is kept. A deadline brought forward
// is kept too.
TEST_F(NotificationTest, ARearmedDeadlineIsNeitherAnticipatedNorMissed) {
    Record later, sooner;
    auto a = make(later);
    auto b = make(sooner);
    auto t0 = Clock::now();
    auto deliveredAfter = [&](const Record& r) {
        return std::chrono::nanoseconds(r.lastNs.load()) - t0.time_since_epoch();
    };
    a->set(1);
    a->cancel();
    a->set(10);  // pushed back from 1 to 10 units
    b->set(1000);
    b->cancel();
    b->set(3);  // brought forward from 1000 units (20 s) to 3
    // A delivery counts itself last, after its time is written.
    ASSERT_TRUE(waitFor([&] { return sooner.deliveries.load() == 1; }));
    EXPECT_EQ(sooner.timeouts.load(), 1);
    EXPECT_GE(deliveredAfter(sooner), 3 * kUnit);
    ASSERT_TRUE(waitFor([&] { return later.deliveries.load() == 1; }));
    EXPECT_EQ(later.timeouts.load(), 1);
    EXPECT_GE(deliveredAfter(later), 10 * kUnit);
    EXPECT_EQ(later.deliveries.load(), 1);
    EXPECT_EQ(sooner.deliveries.load(), 1);
}

TEST_F(NotificationTest, SetOnAnArmedNotificationChangesNothing) {
    Record r;
    auto n = make(r);
    auto start = Clock::now();
    n->set(2);
    n->set(50);  // refused: the first timer stays
    ASSERT_TRUE(waitFor([&] { return r.deliveries.load() == 1; }, 2000ms));
    EXPECT_LT(Clock::now() - start, 40 * kUnit);
    EXPECT_TRUE(n->m_timedOut.load());
    n->set(-1);  // refused
    std::this_thread::sleep_for(3 * kUnit);
    EXPECT_FALSE(n->pendingForTest());
}

TEST_F(NotificationTest, ManyNotificationsOfTheSameSecondAreAllDeliveredInDeadlineOrder) {
    Record a, b;
    auto na = make(a);
    auto nb = make(b);
    std::vector<std::unique_ptr<Notification>> others;
    std::vector<std::unique_ptr<Record>> recs;
    for (int i = 0; i < 50; ++i) {
        recs.push_back(std::make_unique<Record>());
        others.push_back(make(*recs.back()));
        others.back()->set(1 + i % 5);
    }
    nb->set(60);  // 1.2 s behind a: a loaded machine (the emulated i386 suite) cannot swap them
    na->set(2);
    ASSERT_TRUE(waitFor([&] { return a.deliveries.load() == 1 && b.deliveries.load() == 1; }));
    EXPECT_LT(a.lastNs.load(), b.lastNs.load());
    for (auto& rec : recs) ASSERT_TRUE(waitFor([&] { return rec->deliveries.load() == 1; }));
    for (auto& rec : recs) EXPECT_EQ(rec->timeouts.load(), 1);
    ASSERT_TRUE(waitFor(poolIdle));
}

TEST_F(NotificationTest, NotificationsOwnNoDescriptors) {
    Record r;
    auto first = make(r);  // starts the watcher and its shared descriptors
    int before = countDescriptors();
    std::vector<std::unique_ptr<Notification>> many;
    for (int i = 0; i < 2000; ++i) {
        many.push_back(make(r));
        many.back()->set(100);
    }
    EXPECT_EQ(countDescriptors(), before);
    for (auto& n : many) n->cancel();
}

TEST_F(NotificationTest, FireAndCancelRacingExpiryKeepTheWatcherAlive) {
    Notification::setSecondLengthForTest(200 * 1000);  // 0.2 ms: expiry races every call
    constexpr int kOwners = 6;
    constexpr int kPerOwner = 20;
    struct Owned {
        Record rec;
        std::unique_ptr<Notification> n;
        int sets = 0;
    };
    std::vector<std::unique_ptr<Owned>> all;
    for (int i = 0; i < kOwners * kPerOwner; ++i) {
        all.push_back(std::make_unique<Owned>());
        all.back()->n = make(all.back()->rec);
    }
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; ++o) {
        owners.emplace_back([&, o] {
            std::mt19937 rng(o);
            auto end = Clock::now() + 700ms;
            while (Clock::now() < end) {
                Owned& w = *all[o * kPerOwner + rng() % kPerOwner];
                switch (rng() % 4) {
                    case 0:
                    case 1:
                        w.n->set(static_cast<int>(rng() % 3));
                        ++w.sets;
                        break;
                    case 2: w.n->fire(); break;
                    default: w.n->cancel(); break;
                }
            }
        });
    }
    for (auto& t : owners) t.join();
    for (auto& w : all) w->n->cancel();
    // Deliveries never exceed armings.
    ASSERT_TRUE(waitFor(poolIdle));
    int delivered = 0, armed = 0;
    for (auto& w : all) {
        EXPECT_LE(w->rec.deliveries.load(), w->sets);
        delivered += w->rec.deliveries.load();
        armed += w->sets;
    }
    EXPECT_GT(delivered, 0);
    EXPECT_LE(delivered, armed);
    // The watcher still serves timers and fires.
    Notification::setSecondLengthForTest(kUnitNs);
    Record r;
    auto n = make(r);
    n->set(1);
    ASSERT_TRUE(waitFor([&] { return r.deliveries.load() == 1; }));
    EXPECT_EQ(r.timeouts.load(), 1);
    n->set(0);
    n->fire();
    ASSERT_TRUE(waitFor([&] { return r.deliveries.load() == 2; }));
    ASSERT_TRUE(waitFor(poolIdle));
}

namespace {

struct OwnerSeen {
    std::atomic<int> deliveries{0};
    std::atomic<int> unknown{0};
};

// Reads the owner's fields as a delivery does, before any owner's lock.
// Each field must hold a value some stamp wrote, never a torn one. The two
// are read apart, so a delivery may see one stamp's id beside the other's
// manager: the owner (whose manager never changes) checks the id under its
// manager's lock afterwards, so only each value on its own is promised.
void onNotifyReadOwner(void* p) {
    auto* n = static_cast<Notification*>(p);
    auto* seen = static_cast<OwnerSeen*>(n->m_data);
    unsigned id = n->m_contextId.load();
    auto manager = reinterpret_cast<uintptr_t>(n->m_manager.load());
    if (id < 1000u || id > 1200u || manager < 0x1000u + 1000u || manager > 0x1000u + 1200u) seen->unknown++;
    seen->deliveries++;
}

}  // namespace

// The owner stamps its context and manager while a delivery of the arming
// before may still be reading them on the pool: the fields are shared
// between threads without a common lock (a data race under the thread
// sanitizer when they are plain fields).
TEST_F(NotificationTest, OwnerFieldsAreRewrittenWhileADeliveryReadsThem) {
    OwnerSeen seen;
    Notification n(onNotifyReadOwner, 3);
    n.m_data = &seen;
    auto stamp = [&](unsigned id) {
        n.m_contextId = id;
        n.m_manager = reinterpret_cast<Context_Manager_t*>(static_cast<uintptr_t>(0x1000u + id));
    };
    stamp(1000);
    for (int i = 0; i < 200; ++i) {
        n.set(0);
        n.fire();
        stamp(1000u + static_cast<unsigned>(i) + 1);  // while the delivery runs
        ASSERT_TRUE(waitFor([&] { return seen.deliveries.load() == i + 1; }));
    }
    EXPECT_EQ(seen.unknown.load(), 0);
}
