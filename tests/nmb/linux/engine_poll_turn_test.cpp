// The workers' turns at polling (nmb/engine/linux/lnx_poll_turn.h) alone,
// with threads of the test standing for workers and no epoll: who polls,
// who parks, and what wakes a parked worker (a batch, a hand-over, a stall,
// the end of its run), and that an idle pool's parked workers sleep for good.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <sched.h>

#include "nmb/engine/linux/lnx_poll_turn.h"

namespace {

using nmb::engine::PollTurn;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMs = 1000 * 1000;
// Long enough that only the step a case tests can wake a parked worker.
constexpr int64_t kNeverNs = int64_t{3600} * 1000 * kMs;

// A worker of the test: enters the turn on its own thread (handling: it
// comes from handling its last wait's events); done and polls tell how
// enter() returned.
struct Worker {
    std::atomic<bool> run{true};
    std::atomic<bool> done{false};
    std::atomic<bool> polls{false};
    std::thread thread;

    Worker(PollTurn& turn, bool many, bool handling = false) {
        thread = std::thread([this, &turn, many, handling] {
            polls = turn.enter(run, many, handling);
            done = true;
        });
    }
    ~Worker() {
        if (thread.joinable()) thread.join();
    }
};

template <typename F>
bool eventually(F f, int limitMs = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// The turn has the parked workers it should, and they stay parked a while.
void expectParked(PollTurn& turn, int parked, Worker& w) {
    ASSERT_TRUE(eventually([&] { return turn.state().parked == parked; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(w.done.load());
}

TEST(PollTurn, OnePollsTheOthersParkUnlessTheirLastWaitBroughtMany) {
    PollTurn turn(kNeverNs);
    std::atomic<bool> run{true};
    ASSERT_TRUE(turn.enter(run, false, false));  // nobody polled: this one does
    Worker second(turn, false);
    expectParked(turn, 1, second);
    // A worker whose last wait brought a batch polls beside the first.
    ASSERT_TRUE(turn.enter(run, true, false));
    EXPECT_EQ(turn.state().polling, 2);
    turn.left(1);
    turn.left(1);
    // Each came back with one event and nobody polls: the parked one is
    // left alone, for the two will poll again after their events.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(second.done.load());
    second.run = false;
    turn.wakeAll();
    ASSERT_TRUE(eventually([&] { return second.done.load(); }));
    EXPECT_FALSE(second.polls.load());
    EXPECT_EQ(turn.state().parked, 0);
}

TEST(PollTurn, ABatchWakesAParkedWorkerToPollWhileItIsHandled) {
    PollTurn turn(kNeverNs);
    std::atomic<bool> run{true};
    ASSERT_TRUE(turn.enter(run, false, false));
    Worker a(turn, false), b(turn, false);
    ASSERT_TRUE(eventually([&] { return turn.state().parked == 2; }));
    turn.left(3);
    // Exactly one of the two polls now.
    ASSERT_TRUE(eventually([&] { return a.done.load() || b.done.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_NE(a.done.load(), b.done.load());
    EXPECT_TRUE(a.done.load() ? a.polls.load() : b.polls.load());
    EXPECT_EQ(turn.state().polling, 1);
    EXPECT_EQ(turn.state().parked, 1);
    Worker& parked = a.done.load() ? b : a;
    parked.run = false;
    turn.wakeAll();
    ASSERT_TRUE(eventually([&] { return parked.done.load(); }));
}

TEST(PollTurn, AHandlerAboutToWaitHandsThePollingOver) {
    PollTurn turn(kNeverNs);
    std::atomic<bool> run{true};
    ASSERT_TRUE(turn.enter(run, false, false));
    Worker parked(turn, false);
    ASSERT_TRUE(eventually([&] { return turn.state().parked == 1; }));
    turn.left(1);
    // With a poller in its wait, handing over asks nothing of anyone.
    ASSERT_TRUE(turn.enter(run, true, true));
    turn.handOver();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(parked.done.load());
    turn.left(1);
    // Nobody polls, and the handler of that event is about to wait.
    turn.handOver();
    ASSERT_TRUE(eventually([&] { return parked.done.load(); }, 1000));
    EXPECT_TRUE(parked.polls.load());
    EXPECT_EQ(turn.state().promoted, 0);
}

TEST(PollTurn, AHandlerHeldLongIsCaughtByTheParkedWorkerOnWatch) {
    PollTurn turn(2 * kMs);
    std::atomic<bool> run{true};
    ASSERT_TRUE(turn.enter(run, false, false));
    Worker parked(turn, false);
    ASSERT_TRUE(eventually([&] { return turn.state().parked == 1; }));
    // One event, and its handler never comes back: nobody polls. (With an
    // interval that never ends, the first case shows the parked worker
    // left alone after such an event.)
    turn.left(1);
    ASSERT_TRUE(eventually([&] { return parked.done.load(); }));
    EXPECT_TRUE(parked.polls.load());
    EXPECT_EQ(turn.state().polling, 1);
}

// Each state the case looks at lasts until the case's own next step: the
// watch runs with an interval that never ends while the case looks for it
// (with a short one, a watch that nobody polls beside would take over the
// polling after one interval, before a slow look sees it), and with a
// short one only while the idle pool is to end it.
TEST(PollTurn, AnIdlePoolsParkedWorkersSleepUntilEventsComeAgain) {
    PollTurn turn(2 * kMs);
    std::atomic<bool> run{true};
    ASSERT_TRUE(turn.enter(run, false, false));
    Worker parked(turn, false);
    ASSERT_TRUE(eventually([&] { return turn.state().parked == 1; }));
    // The pool starts idle: nobody keeps a watch, however many intervals
    // pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(turn.state().watched);
    // Events: the parked worker watches while the poller comes and goes.
    turn.setStallInterval(kNeverNs);
    turn.left(1);
    ASSERT_TRUE(eventually([&] { return turn.state().watched; }));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(turn.enter(run, false, true));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        turn.left(1);
    }
    EXPECT_TRUE(turn.state().watched);
    EXPECT_FALSE(parked.done.load());
    // The poller waits with nothing coming: after an interval the watch
    // ends, and the parked worker sleeps without a timeout. (Woken, the
    // watch sees the rounds of the loop and looks again, for one short
    // interval.)
    ASSERT_TRUE(turn.enter(run, false, true));
    turn.setStallInterval(2 * kMs);
    turn.wakeAll();
    ASSERT_TRUE(eventually([&] { return !turn.state().watched; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(turn.state().watched);
    EXPECT_FALSE(parked.done.load());
    EXPECT_EQ(turn.state().parked, 1);
    EXPECT_EQ(turn.state().polling, 1);
    // The next event brings the watch back.
    turn.setStallInterval(kNeverNs);
    turn.left(1);
    ASSERT_TRUE(eventually([&] { return turn.state().watched; }));
    EXPECT_FALSE(parked.done.load());
    parked.run = false;
    turn.wakeAll();
    ASSERT_TRUE(eventually([&] { return parked.done.load(); }));
    EXPECT_FALSE(parked.polls.load());
}

// Two workers running under a cap of two: a (the caller) handles its
// batch, and b, woken by that batch, polls.
std::unique_ptr<Worker> twoRunning(PollTurn& turn, std::atomic<bool>& run) {
    EXPECT_TRUE(turn.enter(run, false, false));  // a polls
    std::unique_ptr<Worker> b(new Worker(turn, false));
    EXPECT_TRUE(eventually([&] { return turn.state().parked == 1; }));
    turn.left(3);  // a's batch: b polls while a handles it
    EXPECT_TRUE(eventually([&] { return b->done.load(); }));
    EXPECT_TRUE(b->polls.load());
    return b;
}

// Two CPUs: a third worker parks even after a batch, and comes only when a
// running one leaves the pool.
TEST(PollTurn, NoMoreWorkersRunThanTheCap) {
    PollTurn turn(kNeverNs, 2);
    std::atomic<bool> run{true};
    std::unique_ptr<Worker> b = twoRunning(turn, run);
    // c's last wait brought a batch, but a handles and b polls.
    Worker c(turn, true);
    expectParked(turn, 1, c);
    turn.left(3);  // b's batch: nobody to promote, both handle
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(c.done.load());
    ASSERT_TRUE(turn.enter(run, true, true));  // a polls again
    ASSERT_TRUE(turn.enter(run, true, true));  // so does b
    PollTurn::State s = turn.state();
    EXPECT_EQ(s.polling, 2);
    EXPECT_EQ(s.handling, 0);
    EXPECT_EQ(s.parked, 1);
    // b comes back and leaves the pool. a still polls, so c sleeps on (a
    // batch of a's would wake it); a worker coming with a batch finds the
    // room b left.
    turn.left(2);
    turn.handOver(true);  // b leaves the pool
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(c.done.load());
    ASSERT_TRUE(turn.enter(run, true, false));
    EXPECT_EQ(turn.state().polling, 2);
    c.run = false;
    turn.wakeAll();
    ASSERT_TRUE(eventually([&] { return c.done.load(); }));
    EXPECT_FALSE(c.polls.load());
}

// A running worker about to wait gives its place up: the next batch wakes
// a parked worker to poll although the cap's count of workers were there.
TEST(PollTurn, AWorkerAboutToWaitLeavesItsPlaceToAnother) {
    PollTurn turn(kNeverNs, 2);
    std::atomic<bool> run{true};
    std::unique_ptr<Worker> b = twoRunning(turn, run);
    Worker c(turn, false);
    expectParked(turn, 1, c);
    // a's handler is about to wait: b still polls, so nobody is woken.
    turn.handOver(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(c.done.load());
    EXPECT_EQ(turn.state().handling, 0);
    // b's batch: a waits, so there is room for c beside b.
    turn.left(3);
    EXPECT_TRUE(eventually([&] { return c.done.load(); }, 1000));
    EXPECT_TRUE(c.polls.load());
    if (!c.done.load()) {
        c.run = false;
        turn.wakeAll();
    }
}

// The CPUs a thread may run on, as the pool's cap takes them.
TEST(PollTurn, UsableCpusFollowTheThreadsAffinity) {
    int n = 0;
    std::thread([&n] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) n = PollTurn::usableCpus();
    }).join();
    EXPECT_EQ(n, 1);
    EXPECT_GE(PollTurn::usableCpus(), 1);
}

TEST(PollTurn, WorkersLeavingWhileParkedOrEnteringDoNotPoll) {
    PollTurn turn(kNeverNs);
    std::atomic<bool> run{true};
    ASSERT_TRUE(turn.enter(run, false, false));
    std::unique_ptr<Worker> ws[4];
    for (auto& w : ws) w.reset(new Worker(turn, false));
    ASSERT_TRUE(eventually([&] { return turn.state().parked == 4; }));
    for (auto& w : ws) w->run = false;
    turn.wakeAll();
    for (auto& w : ws) {
        ASSERT_TRUE(eventually([&] { return w->done.load(); }));
        EXPECT_FALSE(w->polls.load());
    }
    std::atomic<bool> stopped{false};
    EXPECT_FALSE(turn.enter(stopped, true, false));
    PollTurn::State s = turn.state();
    EXPECT_EQ(s.polling, 1);
    EXPECT_EQ(s.parked, 0);
}

}  // namespace
