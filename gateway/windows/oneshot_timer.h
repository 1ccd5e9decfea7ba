// A timer that calls back once, a number of seconds after its start, on a
// pool thread. One arming at a time: a start while armed is refused (logged)
// and leaves the first arming as it is. stop (and the destructor) disarm and
// wait for a running callback: never from the timer's own callback.
#pragma once

#include "nmb/base/platform.h"

#include <atomic>

namespace gateway {

class OneShotTimer_t {
public:
    explicit OneShotTimer_t(void (*callback)(void*));
    ~OneShotTimer_t();
    OneShotTimer_t(const OneShotTimer_t&) = delete;
    OneShotTimer_t& operator=(const OneShotTimer_t&) = delete;

    // False when armed already or when the timer cannot be made.
    bool start(unsigned seconds, void* data);
    void stop();

    // Test seam: the length of one second in milliseconds (1000 by default).
    static void setSecondMsForTest(unsigned ms);

private:
    static void CALLBACK fired(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER);
    void (*m_callback)(void*);
    void* m_data = nullptr;
    PTP_TIMER m_timer = nullptr;
};

}  // namespace gateway
