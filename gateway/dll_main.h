// Start-up and stop of the gateway: the work behind the three exported
// entry points (gateway/exports.cpp, declared for hosts in gateway/kpx1.h).
//
// The first start call builds everything on the caller's thread, in this
// order: the broker defaults and the caller's host and port in the
// configuration, the configuration file "dalvo_broker_cg.ini" of the
// program directory (its values override the caller's), the framework log
// ("<program directory>/qlx_log_" or the single file LOG_NAME), the
// configuration dump, the QUApp with its pools and its QUContextManager,
// and the listener on 127.0.0.1: the predefined ports PORT_BASE ..
// PORT_BASE + PORT_RANGE - 1 in order, then a port the system chooses. From
// then on the engine's threads do the work. Nothing is undone by a stop or
// a failure: the gateway starts once per process.
#pragma once

#include <cerrno>
#include <string>

#include <sys/socket.h>

#include "nmb/base/platform.h"

namespace dll_main {

// Results of a start call besides those of the start-up itself (a manager
// code -1..-3, a system error number of the listener, an engine error).
constexpr int START_INVALID_ARGUMENT = EINVAL;  // null host or null port pointer
constexpr int START_OUT_OF_MEMORY = ENOMEM;     // an allocation failed
constexpr int START_STOPPED = ESHUTDOWN;        // stopped: no second start in this process
constexpr int START_UNEXPECTED = ECANCELED;     // the start-up ended by an unexpected fault

// kpx1_startClientProxy: 0 and the local port, or an error number.
int startClientProxy(const char* host, unsigned short port, unsigned short* localPort) noexcept;
// kpx1_stopClientProxy: stops the context manager when the gateway runs; 0.
int stopClientProxy() noexcept;
// kpx1_setLogFunc: accepted and ignored.
void setLogFunc(void (*fn)(const char* line, unsigned int length)) noexcept;

// Environment variable read by the first start call, for tests only: the
// path of a Unix datagram socket that takes the system-log lines in place
// of "/dev/log".
constexpr const char TEST_SYSTEM_LOG_ENV[] = "DALVO_BROKER_CG_TEST_SYSTEM_LOG";

// ---- test seams -------------------------------------------------------------
// The directory of the configuration file and of the default log in place
// of the program's (empty: the program's again).
void setProgramDirectoryForTest(const std::string& directory);
// The system calls of the listener on a system-chosen port (null entries
// keep the real ones; null restores them all).
struct EphemeralCalls {
    nmb::sock_t (*socket)(int domain, int type, int protocol);
    int (*bind)(nmb::sock_t fd, const sockaddr* address, socklen_t length);
    int (*getsockname)(nmb::sock_t fd, sockaddr* address, socklen_t* length);
    bool (*makeNonBlocking)(void* socket);
    int (*listen)(nmb::sock_t fd, int backlog);
};
void setEphemeralCallsForTest(const EphemeralCalls* calls);

}  // namespace dll_main

namespace broker {
namespace server {
// Hook for a crash handler; empty, and nothing calls it.
void setCrashHandler();
}  // namespace server
}  // namespace broker
