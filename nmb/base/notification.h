// One-shot event-or-timeout object.
//
// The owner stamps the public members, arms the notification with
// `set(seconds)` and later either fires it (`fire`) or lets the time run
// out; `cancel` disarms it. Each arming is delivered at most once: the
// callback runs on the worker pool with the Notification as its argument,
// `m_waiting` already false and `m_timedOut` telling a timeout (true) from a
// fire (false). A callback may still run after a `cancel` that came too late
// to stop it, so callbacks find their owner again before acting.
//
// All notifications of the process share one watcher task and one timer
// structure: a notification owns no descriptor of its own.
#pragma once

#include <atomic>
#include <cstdint>

class Context_Manager_t;

class Notification {
public:
    Notification(void (*callback)(void*), int type);
    ~Notification();
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    // Arms the notification; 0 seconds arms it without a timer, so that only
    // `fire` delivers it. Arming one that is armed (or fired and not yet
    // delivered) is refused with a log line and changes nothing.
    void set(int seconds);
    // Disarms without delivery; clears both flags.
    void cancel();
    // Delivers an armed notification at once as an event. A fire on a
    // notification that is not armed is ignored: it never makes a later
    // `set` deliver at once.
    void fire();

    // Creates the shared timer structure and queues the watcher on the
    // worker pool; true when the watcher runs. The first construction calls
    // it; a failed start is tried again by the next construction or `set`.
    static bool startWatchingEvents();

    // Test seam: the length of one "second" of `set`, in nanoseconds
    // (1000000000 by default), so that tests run in milliseconds.
    static void setSecondLengthForTest(int64_t nanoseconds);
    // True while armed or fired and not yet delivered.
    bool pendingForTest() const;

    std::atomic<bool> m_timedOut;
    std::atomic<bool> m_waiting;
    void* m_data;
    unsigned int m_size;
    int m_type;
    unsigned int m_handleId;
    // The owner's context and manager: written by the owner when it arms the
    // notification and read by the delivery before it takes the owner's
    // lock (a late delivery of an earlier arming may read them while the
    // owner arms it anew), hence atomic.
    std::atomic<unsigned int> m_contextId;
    std::atomic<Context_Manager_t*> m_manager;
    void (*m_callback)(void*);

private:
    friend struct NotificationWatcher;
    enum State { IDLE, ARMED, FIRED };
    // Guarded by the watcher's lock.
    State m_state;
    int64_t m_deadline;  // monotonic nanoseconds; valid while in the heap
    int m_heapIndex;     // -1 when not in the heap
    Notification* m_prevFired;
    Notification* m_nextFired;
    // Its deliveries taken by the watcher whose callbacks have not returned
    // (queued on the worker pool or running).
    void* m_deliveries = nullptr;
    // The platform's own record, when its notifications need one.
    // (Only the Windows build has such a record.)
    [[maybe_unused]] void* m_platform = nullptr;
};
