// Process-wide objects of the broker's server connections: the pools of
// their context managers, the shared request-connection slots with their
// request locks, the broker's mode flags and their setters, the message
// counters, and the utilities used across the module (thread creation, the
// member lookup in a parsed JSON command, time stamps).
//
// Invariants:
// - Everything here is built when the library is loaded, before any thread
//   of the module exists, and destroyed at unload; nothing frees it earlier.
// - The flags and slots are plain values written by a broker program (the
//   gateway never writes them, so there they keep their initial values)
//   and read without locks.
// - The two message counters are exact under concurrent increments; each
//   sits alone in a 64-byte block so that their writers do not share a
//   cache line.
// - findItemArray never writes more than the destination holds: a text that
//   does not fit counts as not found, never as a shortened match.
#pragma once

#include <cjson/cJSON.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nmb/base/cs_lock.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"

class Context_RemoteConn_t;
class Context_Manager_ZEPRA_t;

// Pools of the broker's context managers, apart from the gateway's.
extern Message_Pool_t Message_Pool;
extern Handle_Pool_t Handle_Pool;

// Send and read locks for the three shared request connections
// (non-recursive).
extern CS__Lock_t lkCtxZEPRASendMonitorSend;
extern CS__Lock_t lkCtxZEPRASendMonitorRead;
extern CS__Lock_t lkCtxZEPRASendBalanceSend;
extern CS__Lock_t lkCtxZEPRASendBalanceRead;
extern CS__Lock_t lkCtxZEPRAReceiveSend;
extern CS__Lock_t lkCtxZEPRAReceiveRead;

// A 64-bit counter alone in its cache line.
struct alignas(64) BrokerMessageCounter {
    std::atomic<uint64_t> value{0};
    // Adds one and returns the new value.
    uint64_t increment();
    // The value as messages print it ("%d" of its low 32 bits).
    static int printable(uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); }
};
// Numbers of the stopped-monitor messages and of the echo messages.
extern BrokerMessageCounter nMonitCount;
extern BrokerMessageCounter nEchoCount;
// Unique ids of the server objects.
extern nmb_util::UniqueCounter uniqueCounter;

// Slots a broker program assigns.
extern Context_RemoteConn_t* ctxZEPRASendMonitor;
extern Context_RemoteConn_t* ctxZEPRASendBalance;
extern Context_RemoteConn_t* ctxZEPRAReceive;
extern Context_Manager_ZEPRA_t* ctxMngZEPRA;

// Mode flags.
extern bool _isElastic;
extern bool _isSpofless;
extern bool _isDynamicBalancing;
extern bool _isElasticSpofless;
extern bool _isSpoflessMaster;
// Kind of the elastic application servers: 0 Quenta servers, else HTTP.
extern int elastic_application_type;

namespace server_info {
void setElastic(bool on);
void setSpofless(bool on);
void setDynamicBalancing(bool on);
void setElasticSpofless(bool on);
void setSpoflessMaster(bool on);
void setElasticApplicationType(int type);
}  // namespace server_info

// Starts fn(arg) on a detached thread. Returns the thread's id reduced to
// 31 bits (so that no id reads as a failure), or -1 when the thread could
// not be started; failures are written to standard error.
int createThread(void* arg, void* (*fn)(void*));

// Looks up a member of a parsed command: from the item's first child, down
// through first children while they are arrays or objects, then along the
// siblings, the first member whose cJSON type (cJSON_Number or cJSON_String)
// and name (without regard to case) match. A number is stored as an int at
// dest; a string is copied with its terminating 0 when it fits in destSize
// bytes. Returns 1 when found and copied; 0 otherwise (dest untouched),
// which includes a string too long for the destination.
int findItemArray(cJSON* item, const char* name, int type, void* dest, size_t destSize);

// CLOCK_REALTIME in nanoseconds, stored at *out and returned.
unsigned long long timenow(unsigned long long* out);
// a - b, stored at *out and returned.
unsigned long long timediff(unsigned long long* out, unsigned long long a, unsigned long long b);
// Milliseconds since the epoch, stored at *out and returned.
unsigned long long timenow_ftime(unsigned long long* out);
