// The pauses of the framework's retry loops (pool shutdown), replaceable by
// tests.
#pragma once

namespace nmb {

typedef void (*SleepFn)(unsigned ms);

// Sleeps ms milliseconds through the installed function.
void poolSleep(unsigned ms);
// Test seam: installs the sleep function (null restores the real sleep).
void setPoolSleepForTest(SleepFn fn);

// A pool's shutdown: closeAll(try) up to 601 times, 100 ms apart, until it
// reports everything closed. False when something stayed open.
template <class CloseAll>
bool closeWithRetries(CloseAll closeAll) {
    for (unsigned i = 0; i <= 600; ++i) {
        if (closeAll(i)) return true;
        if (i < 600) poolSleep(100);
    }
    return false;
}

}  // namespace nmb
