// Waiting for an engine to let go of a stopped manager: both engines
// (nmb/linux/, nmb/windows/) define it.
//
// A manager's stop closes its contexts and listeners at once, while
// operations it started may still be completing on the engine's threads;
// waitIdle waits for those, so that the manager may be destroyed after it.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace nmb {
namespace engine {

// Waits up to the limit until no thread of the engine works for the
// manager; true when none does.
bool waitIdle(void* manager, int limitMs);

// The rule both engines' waitIdle apply to their count of work in hand:
// idle for 20 ms in a row, so that a completion just queued or a worker
// just woken has had time to count itself. True when that happened within
// the limit.
template <typename Count>
bool waitQuiet(const std::atomic<Count>& busy, int limitMs) {
    int quiet = 0;
    for (int i = 0; i <= limitMs; ++i) {
        quiet = busy.load() <= 0 ? quiet + 1 : 0;
        if (quiet >= 20) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace engine
}  // namespace nmb
