/*
 * Routes every poolSleep call through one atomically swapped function pointer, the real thread
 * sleep unless a test installs another.
 */
#include "nmb/base/pool_sleep.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

void realSleep(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::atomic<nmb::SleepFn> g_sleep{realSleep};

}  // namespace

namespace nmb {

void poolSleep(unsigned ms) { g_sleep.load()(ms); }

void setPoolSleepForTest(SleepFn fn) { g_sleep.store(fn ? fn : realSleep); }

}  // namespace nmb
