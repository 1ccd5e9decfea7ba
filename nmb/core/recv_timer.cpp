/*
 * Ties a handle's receive timer to the platform's timer object. TimerEvent makes that object
 * lazily through the socket operations and forwards every call to them. RecvTimer keeps the fired,
 * cancelled and configured marks and the context and message of the guarded read. Configure comes
 * before start, and reset disarms the timer and clears each mark.
 */
#include "nmb/core/recv_timer.h"

#include "nmb/core/message.h"
#include "nmb/core/socket_layer.h"

namespace nmb {
namespace timeout {

TimerEvent::TimerEvent(RecvTimer* owner) : m_owner(owner) {}

TimerEvent::~TimerEvent() {
    if (m_impl) m_ops->timerDestroy(m_impl);
}

// The operations table is captured once, at creation, so a later setSocketOps does not move an
// existing timer. A failed create leaves m_impl null and returns -1, and the next configure tries
// again.
int TimerEvent::configure(Handle_t* handle, int seconds) {
    if (!m_impl) {
        m_ops = socketOps();
        m_impl = m_ops->timerCreate(m_owner);
        if (!m_impl) return -1;
    }
    return m_ops->timerConfigure(m_impl, handle, seconds);
}

// Without an earlier successful configure there is no platform timer to arm.
int TimerEvent::start(unsigned messageId) {
    if (!m_impl) return -1;
    return m_ops->timerStart(m_impl, messageId);
}

void TimerEvent::cancel() {
    if (m_impl) m_ops->timerCancel(m_impl);
}

void TimerEvent::stop() {
    if (m_impl) m_ops->timerStop(m_impl);
}

int TimerEvent::getTimerFD() const { return m_impl ? m_ops->timerFd(m_impl) : -1; }

RecvTimer::RecvTimer(Handle_t* handle) : m_handle(handle), m_event(new TimerEvent(this)) {}

RecvTimer::~RecvTimer() { delete m_event; }

void RecvTimer::configure(Context_t* context, int seconds) {
    m_event->configure(m_handle, seconds);
    m_fired = false;
    m_cancelled = false;
    m_configured = true;
    m_context = context;
}

void RecvTimer::unconfigure() { m_configured = false; }

// A null message arms the timer under id 0.
void RecvTimer::start(Message_t* message) {
    m_fired = false;
    m_cancelled = false;
    m_message = message;
    m_event->start(message ? static_cast<unsigned>(message->m_id) : 0u);
}

void RecvTimer::cancel() {
    m_cancelled = true;
    m_event->cancel();
}

void RecvTimer::reset() {
    m_event->stop();
    m_configured = false;
    m_fired = false;
    m_cancelled = false;
    m_context = nullptr;
    m_message = nullptr;
}

int RecvTimer::getTimerFD() const { return m_event->getTimerFD(); }

}  // namespace timeout
}  // namespace nmb
