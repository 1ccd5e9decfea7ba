// Which of a pool's workers wait in its receive set.
//
// Linux wakes one of the threads waiting in an epoll set per event. Were
// every worker waiting there, each event of one busy connection would wake
// another sleeping worker while the one that handled the event before goes
// to sleep: a pair of context switches per event. So the workers take
// turns. One polls, or several while the events come in batches, and the
// others park here:
//
// - a worker polls when nobody polls, or when its last wait brought more
//   than one event (there is work for more than one thread);
// - otherwise it parks; a poller whose wait brought more than one event,
//   when it was the only one polling, wakes a parked worker to poll while it
//   handles them;
// - a handler about to wait for something (a pause, a reply) hands the
//   polling over first (handOver);
// - no more workers run (poll or handle what they polled) than the process
//   has CPUs to run them on: a worker past that parks even after a batch,
//   since it could only take a CPU from a worker already running;
// - a handler that takes long without saying so is caught by the parked
//   worker on watch: while the pool is busy one parked worker wakes once
//   per stall interval, and when nobody has polled for a whole interval it
//   polls itself. When a whole interval passes with a poller waiting and no
//   event, the pool is idle: the watch ends and every parked worker sleeps
//   without a timeout, until the next poller that comes back with an event
//   wakes one to watch again.
//
// Everything here is under one lock, taken twice per wait (enter and left):
// the parked workers' wake-ups are the only system calls it makes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nmb {
namespace engine {

class PollTurn {
public:
    // How long the pool goes without a poller before a parked worker polls.
    static constexpr int64_t kDefaultStallNs = 5 * 1000 * 1000;

    // runCap: how many workers run at most, by batches (0: no bound).
    explicit PollTurn(int64_t stallNs = kDefaultStallNs, int runCap = 0)
        : m_stallNs(stallNs), m_runCap(runCap) {}
    // Test seam: another stall interval, from the watch's next look on.
    void setStallInterval(int64_t ns) { m_stallNs = ns; }
    // Bounds the workers that run at once (0: no bound); set before the
    // workers start, or as a test seam.
    void setRunCap(int cap);
    // The CPUs this process may run on (at least 1).
    static int usableCpus();
    PollTurn(const PollTurn&) = delete;
    PollTurn& operator=(const PollTurn&) = delete;

    // Before a wait: returns true when the caller polls now (and calls
    // left() once its wait returns), false once run is down (the worker
    // leaves). many: the caller's last wait brought more than one event;
    // handling: the caller comes from handling what its last wait brought
    // (its last enter returned true).
    bool enter(const std::atomic<bool>& run, bool many, bool handling);
    // After a wait that brought the given number of events.
    void left(int events);
    // The calling worker is about to wait outside the engine, or leaves the
    // pool: when nobody polls, a parked worker is woken to poll. running:
    // the caller counted as running (it handles what its wait brought);
    // while it waits it takes no CPU, and another worker may run in its
    // place.
    void handOver(bool running = false);
    // Wakes every parked worker, to see whether it is to leave.
    void wakeAll();

    // What the turn holds (for tests and reports).
    struct State {
        int polling;       // workers in a wait
        int parked;        // workers parked, the watch included
        bool watched;      // a parked worker keeps the watch
        int promoted;      // parked workers asked to poll, not yet gone
        int handling;      // workers handling what their wait brought
        uint64_t rounds;   // waits that came back so far
    };
    State state();

private:
    // Parks the caller until it is asked to poll, run goes down or (on
    // watch) the pool stalls; under the lock. True when it is to poll.
    bool park(std::unique_lock<std::mutex>& l, const std::atomic<bool>& run);
    void promoteOne();
    // Workers running (polling or handling) below the cap.
    bool roomToRun() const { return m_runCap <= 0 || m_polling + m_handling < m_runCap; }

    std::atomic<int64_t> m_stallNs;
    int m_runCap;
    std::mutex m_lock;
    std::condition_variable m_sleep;  // parked workers off watch
    std::condition_variable m_watch;  // the parked worker on watch
    int m_polling = 0;
    int m_parked = 0;
    int m_sleepers = 0;            // parked off watch, waiting on m_sleep
    bool m_watched = false;
    bool m_watchWanted = false;    // a sleeper was woken to take the watch
    bool m_active = false;  // a wait came back with events since the last idle watch
    int m_promoted = 0;
    int m_handling = 0;
    uint64_t m_rounds = 0;
};

}  // namespace engine
}  // namespace nmb
