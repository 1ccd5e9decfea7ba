// Receive timer of a handle: guards each read posted on the handle with a
// number of seconds. The timer object itself belongs to the platform (see
// nmb/core/socket_layer.h); this side keeps the marks the engine and the context
// read.
#pragma once

#include <atomic>

#include "nmb/core/nmb_types.h"

namespace nmb {

struct SocketOps;

namespace timeout {

// The platform's timer, made on first use through the socket operations in
// force at that moment (and always served by them afterwards).
class TimerEvent {
public:
    explicit TimerEvent(RecvTimer* owner);
    ~TimerEvent();
    TimerEvent(const TimerEvent&) = delete;
    TimerEvent& operator=(const TimerEvent&) = delete;

    int configure(Handle_t* handle, int seconds);
    int start(unsigned messageId);
    void cancel();
    // Disarms the timer and takes it out of the engine.
    void stop();
    int getTimerFD() const;
    // The platform's object, null until first configured.
    void* impl() const { return m_impl; }

private:
    RecvTimer* m_owner;
    const SocketOps* m_ops = nullptr;
    void* m_impl = nullptr;
};

class RecvTimer {
public:
    explicit RecvTimer(Handle_t* handle);
    ~RecvTimer();
    RecvTimer(const RecvTimer&) = delete;
    RecvTimer& operator=(const RecvTimer&) = delete;

    void configure(Context_t* context, int seconds);
    void unconfigure();
    // Starts the timer for the read of the message.
    void start(Message_t* message);
    void cancel();
    // Forgets everything of the connection that used it: disarms the timer,
    // takes it out of the engine and unconfigures it.
    void reset();
    int getTimerFD() const;

    std::atomic<bool> m_fired{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_configured{false};
    Handle_t* m_handle;
    Context_t* m_context = nullptr;
    Message_t* m_message = nullptr;
    TimerEvent* m_event;
};

}  // namespace timeout
}  // namespace nmb
