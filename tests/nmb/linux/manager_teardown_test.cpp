// A manager destroyed while deliveries of its contexts' notifications are
// queued on the worker pool or running there: the deliveries still queued
// are cancelled, one running is waited for, and nothing runs on freed
// memory (the address sanitizer build reports any use after free).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/base/nmb_thread.h"
#include "nmb/base/notification.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool waitFor(Pred p, std::chrono::milliseconds limit = 10000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return p();
}

struct Seen {
    std::atomic<int> deliveries{0};
    std::atomic<int> eventsRun{0};
    // The running-delivery case: the callback waits for `release`.
    std::atomic<bool> holdInCallback{false};
    std::atomic<bool> inCallback{false};
    std::atomic<bool> release{false};
    std::atomic<bool> callbackReturned{false};
};

// A context that owns a notification, as the application's contexts do;
// the callback finds its owner again through the manager, as theirs do.
class TimerContext : public Context_t {
public:
    TimerContext(Context_Manager_t* m, Seen* seen) : Context_t(m), timer(new Notification(&TimerContext::expired, 0)) {
        timer->m_data = seen;
    }
    ~TimerContext() override { delete timer; }
    char type() override { return 0; }
    Nimbo::Context_Evaluate_e execMessage(Message_t*) override { return Nimbo::CONTEXT_CONTINUE; }

    static void expired(void* arg) {
        Notification* n = static_cast<Notification*>(arg);
        Seen* seen = static_cast<Seen*>(n->m_data);
        if (seen->holdInCallback.load()) {
            seen->inCallback = true;
            for (int i = 0; i < 10000 && !seen->release.load(); ++i) std::this_thread::sleep_for(1ms);
        }
        // Read after the wait: the notification must still be there.
        seen = static_cast<Seen*>(n->m_data);
        ++seen->deliveries;
        Context_Manager_t* manager = n->m_manager.load();
        if (manager && !seen->holdInCallback.load())
            manager->runEvent(n->m_contextId.load(), [](Context_t*, void* p) {
                ++static_cast<Seen*>(p)->eventsRun;
                return Nimbo::CONTEXT_CONTINUE;
            }, seen);
        seen->callbackReturned = true;
    }

    Notification* timer;
};

class TimerManager : public Context_Manager_t {
public:
    TimerManager(Message_Pool_t* m, Handle_Pool_t* h, Seen* seen) : Context_Manager_t(m, h), m_seen(seen) {}
    ~TimerManager() override { stop(); }
    Context_t* allocNewContext(char) override { return new TimerContext(this, m_seen); }

private:
    Seen* m_seen;
};

// Fires the context's notification: its delivery goes to the worker pool.
TimerContext* contextWithFiredTimer(TimerManager& manager) {
    auto* c = static_cast<TimerContext*>(manager.newContext(nullptr, 0));
    if (!c) return nullptr;
    c->timer->m_manager.store(&manager);
    c->timer->m_contextId.store(c->m_id.load());
    c->timer->set(0);
    c->timer->fire();
    return c;
}

// Occupies every free worker of the pool (and keeps it from growing), so
// that what is queued next waits in the queue.
class BusyPool {
public:
    BusyPool() {
        nmb::thread::Stats s = nmb::thread::stats();
        nmb::thread::setMaxThreads(static_cast<int16_t>(s.threads));
        m_max = s.maxThreads;
        for (int i = 0; i < s.freeThreads; ++i) nmb::thread::run(&BusyPool::hold, this);
        ok = waitFor([] { return nmb::thread::stats().freeThreads == 0; });
    }
    ~BusyPool() { letGo(); }
    void letGo() {
        m_release = true;
        nmb::thread::setMaxThreads(m_max);
    }
    bool ok = false;

private:
    static void hold(void* p) {
        auto* self = static_cast<BusyPool*>(p);
        for (int i = 0; i < 20000 && !self->m_release.load(); ++i) std::this_thread::sleep_for(1ms);
    }
    std::atomic<bool> m_release{false};
    int16_t m_max = 0;
};

bool poolIdle() {
    auto s = nmb::thread::stats();
    return s.queued == 0 && s.freeThreads == static_cast<int>(s.threads) - 1;
}

TEST(ManagerTeardown, DeliveriesStillQueuedAreCancelledWithTheirNotifications) {
    ASSERT_TRUE(Notification::startWatchingEvents());
    ASSERT_TRUE(waitFor(poolIdle));
    Seen seen;
    Message_Pool_t messages;
    Handle_Pool_t handles;
    auto manager = std::make_unique<TimerManager>(&messages, &handles, &seen);
    ASSERT_EQ(manager->start(), 0);
    BusyPool busy;
    ASSERT_TRUE(busy.ok);
    std::vector<TimerContext*> contexts;
    for (int i = 0; i < 3; ++i) {
        TimerContext* c = contextWithFiredTimer(*manager);
        ASSERT_NE(c, nullptr);
        contexts.push_back(c);
    }
    // Taken by the watcher and queued behind the busy workers.
    ASSERT_TRUE(waitFor([&] {
        for (TimerContext* c : contexts)
            if (c->timer->pendingForTest()) return false;
        return nmb::thread::stats().queued >= contexts.size();
    }));
    manager.reset();
    busy.letGo();
    ASSERT_TRUE(waitFor(poolIdle));
    EXPECT_EQ(seen.deliveries.load(), 0);
    EXPECT_EQ(seen.eventsRun.load(), 0);
}

TEST(ManagerTeardown, ARunningDeliveryIsWaitedForBeforeItsNotificationGoes) {
    ASSERT_TRUE(Notification::startWatchingEvents());
    ASSERT_TRUE(waitFor(poolIdle));
    Seen seen;
    seen.holdInCallback = true;
    Message_Pool_t messages;
    Handle_Pool_t handles;
    auto manager = std::make_unique<TimerManager>(&messages, &handles, &seen);
    ASSERT_EQ(manager->start(), 0);
    ASSERT_NE(contextWithFiredTimer(*manager), nullptr);
    ASSERT_TRUE(waitFor([&] { return seen.inCallback.load(); }));
    std::atomic<bool> destroying{false};
    std::thread releaser([&] {
        while (!destroying.load()) std::this_thread::yield();
        // Lets the destruction reach the notification before the callback
        // goes on.
        std::this_thread::sleep_for(100ms);
        seen.release = true;
    });
    destroying = true;
    manager.reset();
    bool returnedFirst = seen.callbackReturned.load();
    releaser.join();
    EXPECT_TRUE(returnedFirst) << "the notification went while its callback ran";
    ASSERT_TRUE(waitFor(poolIdle));
    EXPECT_EQ(seen.deliveries.load(), 1);
}

// A handle's close timer (armed by CloseWhenWritten) belongs to the handle
// pool, which outlives the manager: its delivery, queued when the manager
// goes, would run the manager's events on freed memory.
TEST(ManagerTeardown, AHandlesCloseTimerQueuedForAGoneManagerIsCancelled) {
    ASSERT_TRUE(Notification::startWatchingEvents());
    ASSERT_TRUE(waitFor(poolIdle));
    Notification::setSecondLengthForTest(1000 * 1000);  // 1 ms
    Seen seen;
    Message_Pool_t messages;
    Handle_Pool_t handles;
    auto manager = std::make_unique<TimerManager>(&messages, &handles, &seen);
    ASSERT_EQ(manager->start(), 0);
    Context_t* c = manager->newContext(nullptr, 0);
    ASSERT_NE(c, nullptr);
    Handle_t* h = manager->getHandleToUse(HANDLE_CONNECT, HANDLE_TYPE_NONE);
    ASSERT_NE(h, nullptr);
    h->setInUse(false);
    h->writeQueued(100);  // a backlog still to be written
    struct Arg {
        unsigned handleId;
    } arg{h->m_id.load()};
    BusyPool busy;
    ASSERT_TRUE(busy.ok);
    ASSERT_TRUE(manager->runEvent(c->m_id.load(), [](Context_t* ctx, void* p) {
        return ctx->CloseWhenWritten(static_cast<Arg*>(p)->handleId, 1);
    }, &arg));
    Notification* timer = h->m_closeTimer;
    ASSERT_NE(timer, nullptr);
    // Run out and queued behind the busy workers.
    ASSERT_TRUE(waitFor([&] { return !timer->pendingForTest() && nmb::thread::stats().queued >= 1; }));
    manager.reset();
    busy.letGo();
    ASSERT_TRUE(waitFor(poolIdle));
    EXPECT_EQ(h->m_closeTimer, nullptr);
    Notification::setSecondLengthForTest(0);
}

}  // namespace
