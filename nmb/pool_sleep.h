// The pauses of the framework's retry loops (pool shutdown), replaceable by
// tests.
#pragma once

namespace nmb {

typedef void (*SleepFn)(unsigned ms);

// Sleeps ms milliseconds through the installed function.
void poolSleep(unsigned ms);
// Test seam: installs the sleep function (null restores the real sleep).
void setPoolSleepForTest(SleepFn fn);

}  // namespace nmb
