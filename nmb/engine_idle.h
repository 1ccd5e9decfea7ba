// Waiting for an engine to let go of a stopped manager: both engines
// (nmb/linux/, nmb/windows/) define it.
//
// A manager's stop closes its contexts and listeners at once, while
// operations it started may still be completing on the engine's threads;
// waitIdle waits for those, so that the manager may be destroyed after it.
#pragma once

namespace nmb {
namespace engine {

// Waits up to the limit until no thread of the engine works for the
// manager; true when none does.
bool waitIdle(void* manager, int limitMs);

}  // namespace engine
}  // namespace nmb
