// Platform words used by the shared framework headers.
#pragma once

// The engine's per-socket I/O record (the emulated thread-pool I/O object on
// Linux). Its layout belongs to the engine; the framework core only stores
// the pointer.
struct ThreadPool;

namespace nmb {

// A socket descriptor.
typedef int sock_t;
constexpr sock_t kInvalidSocket = -1;

// What a handle keeps of its engine binding.
typedef ::ThreadPool* io_binding_t;

}  // namespace nmb
