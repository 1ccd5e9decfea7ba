// Platform words used by the shared framework headers.
//
// This is the one shared header that looks at the platform: it picks the
// socket type and the engine binding a handle keeps, and on Windows it brings
// in the WinSock and Win32 headers (in the order WinSock needs) so that no
// shared file has to name them.
#pragma once

#include <cstdint>

// Marks a printf-like function for the compiler's format checks (MinGW's
// plain "printf" archetype is the Microsoft runtime's, which lacks %zu and
// %lld; the build uses the GNU-compatible one).
#if defined(_WIN32)
#define NMB_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define NMB_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

#if defined(_WIN32)

#include "nmb/base/windows/win_platform.h"
// The slim lock behind nmb::plain_lock_t, complete for every shared file
// that holds one (CS__Guard_t over it).
#include "nmb/base/windows/srw_lock.h"

#else

#include <pthread.h>

// The engine's per-socket I/O record (the emulated thread-pool I/O object on
// Linux). Its layout belongs to the engine; the framework core only stores
// the pointer.
struct ThreadPool;
class CS__Lock_t;
class CS__Guard_t;

namespace nmb {

// A socket descriptor.
typedef int sock_t;
constexpr sock_t kInvalidSocket = -1;

// What a handle keeps of its engine binding.
typedef ::ThreadPool* io_binding_t;

// The system lock under CS__Lock_t.
typedef pthread_mutex_t native_lock_t;

// The lock of an object that no thread takes twice (nmb/base/cs_lock.h), and the
// guard of its look-ups: the framework's mutex wrapper here.
typedef ::CS__Lock_t plain_lock_t;
typedef ::CS__Guard_t SharedGuard_t;

// The error number of a refused connection.
constexpr int kConnRefusedError = 111;  // ECONNREFUSED
// What a non-blocking connect that goes on in the background fails with.
constexpr int kConnectInProgressError = 115;  // EINPROGRESS
// The errors of a name that cannot be resolved: 200000 minus the
// resolver's code (nmb/base/nmb_errors.h).
constexpr int kNameErrorFirst = 200001;
constexpr int kNameErrorLast = 200209;

}  // namespace nmb

// Record of a started command, laid out like the Windows record of the same
// name (four 32-bit fields). On Linux hProcess holds the child's process id
// while the child is considered alive and -1 once it was killed or failed to
// start; dwProcessId holds the child's process id (0 after a failed start);
// the two thread fields stay 0.
struct _PROCESS_INFORMATION {
    int32_t hProcess;
    int32_t hThread;
    uint32_t dwProcessId;
    uint32_t dwThreadId;
};

#endif
