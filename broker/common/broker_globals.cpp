// The broker module's process-wide objects and utilities (see
// broker_globals.h). Built at load in the order declared here, destroyed
// in reverse order at unload.
#define NMB_LOG_TAG "SIF"

#include "broker/common/broker_globals.h"

#include <errno.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "nmb/base/log.h"
#include "nmb/base/util.h"

// Objects at namespace scope in one translation unit are built in the order written and destroyed
// in reverse, so the pools outlive nothing declared after them here.
Message_Pool_t Message_Pool;
Handle_Pool_t Handle_Pool;
// Built with false; the header declares these locks non-recursive. The request path in
// Context_RemoteConn_t checks whether the calling thread already holds its locks before it takes
// them again.
CS__Lock_t lkCtxZEPRASendMonitorSend(false);
CS__Lock_t lkCtxZEPRASendMonitorRead(false);
CS__Lock_t lkCtxZEPRASendBalanceSend(false);
CS__Lock_t lkCtxZEPRASendBalanceRead(false);
CS__Lock_t lkCtxZEPRAReceiveSend(false);
CS__Lock_t lkCtxZEPRAReceiveRead(false);
BrokerMessageCounter nMonitCount;
BrokerMessageCounter nEchoCount;
nmb_util::UniqueCounter uniqueCounter;

// These stay null until a broker program assigns them; nothing in this file does.
Context_RemoteConn_t* ctxZEPRASendMonitor = nullptr;
Context_RemoteConn_t* ctxZEPRASendBalance = nullptr;
Context_RemoteConn_t* ctxZEPRAReceive = nullptr;
Context_Manager_ZEPRA_t* ctxMngZEPRA = nullptr;

// Written only through the server_info setters below and read without locks by other threads.
bool _isElastic = false;
bool _isSpofless = false;
bool _isDynamicBalancing = false;
bool _isElasticSpofless = false;
bool _isSpoflessMaster = false;
int elastic_application_type = 0;

// fetch_add returns the value from before the add, hence the + 1: the first call returns 1, not 0.
// Relaxed order keeps the count exact but orders no other memory around it.
uint64_t BrokerMessageCounter::increment() { return value.fetch_add(1, std::memory_order_relaxed) + 1; }

namespace server_info {
void setElastic(bool on) { _isElastic = on; }
void setSpofless(bool on) { _isSpofless = on; }
void setDynamicBalancing(bool on) { _isDynamicBalancing = on; }
void setElasticSpofless(bool on) { _isElasticSpofless = on; }
void setSpoflessMaster(bool on) { _isSpoflessMaster = on; }
void setElasticApplicationType(int type) { elastic_application_type = type; }
}  // namespace server_info

// Starts and detaches the thread. If detaching fails with anything but EINVAL, the thread is
// cancelled and joined before -1 is returned. Each failure is written to standard error with the
// time, both thread ids and the argument.
int createThread(void* arg, void* (*fn)(void*)) {
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, fn, arg);
    if (rc != 0) {
        // pthread_create reports its failure through rc; errno is printed alongside it only for
        // the log.
        std::fprintf(stderr, "[%s:%04d] error: %d errno: %d na criacao da thread\n", __FILE__, __LINE__, rc, errno);
        return -1;
    }
    unsigned long self = static_cast<unsigned long>(pthread_self());
    unsigned long other = static_cast<unsigned long>(tid);
    rc = pthread_detach(tid);
    // EINVAL is only logged, and the call still returns the thread's id as a success.
    if (rc == EINVAL) {
        std::fprintf(stderr, "[%s:%04d] detached error: %d errno: %d | %ld | %lu | %lu | par: %10p |\n", __FILE__,
                     __LINE__, rc, errno, static_cast<long>(time(nullptr)), self, other, arg);
    } else if (rc != 0) {
        std::fprintf(stderr, "[%s:%04d] pthread_detach error: %d errno: %d | %ld | %lu | %lu | par: %10p |\n", __FILE__,
                     __LINE__, rc, errno, static_cast<long>(time(nullptr)), self, other, arg);
        // The cancel result is only logged; pthread_join still waits for the thread to end whether
        // or not the cancel took effect.
        int c = pthread_cancel(tid);
        if (c != 0)
            std::fprintf(stderr, "[%s:%04d] pthread_cancel error: %d errno: %d | %ld | %lu | %lu | par: %10p |\n",
                         __FILE__, __LINE__, c, errno, static_cast<long>(time(nullptr)), self, other, arg);
        int j = pthread_join(tid, nullptr);
        if (j == 0 || j == EINVAL)
            std::fprintf(stderr, "[%s:%04d] pthread_join ok | %ld | %lu | %lu | par: %10p |\n", __FILE__, __LINE__,
                         static_cast<long>(time(nullptr)), self, other, arg);
        else
            std::fprintf(stderr, "[%s:%04d] pthread_join error: %d errno: %d | %ld | %lu | %lu | par: %10p |\n",
                         __FILE__, __LINE__, j, errno, static_cast<long>(time(nullptr)), self, other, arg);
        std::fprintf(stderr, "[%s:%04d] error: %d errno: %d na criacao da thread\n", __FILE__, __LINE__, rc, errno);
        return -1;
    }
    // The id as a non-negative int: on 32 bits most thread ids have the top
    // bit set and would otherwise read as a failure.
    return static_cast<int>(other & 0x7fffffffUL);
}

int findItemArray(cJSON* item, const char* name, int type, void* dest, size_t destSize) {
    if (item == nullptr || name == nullptr || dest == nullptr) return 0;
    // Descends through first children while they are arrays or objects, then scans only the
    // siblings at the level reached. Example: for {"a":{"name":"x"}} the search moves from member
    // "a" to its child "name". An empty array or object met on the way leaves at null, and the
    // call returns 0.
    cJSON* at = item->child;
    while (at != nullptr && (at->type & 0xFF) & (cJSON_Array | cJSON_Object)) at = at->child;
    for (; at != nullptr; at = at->next) {
        // The type is compared after masking the low byte, so cJSON flag bits such as
        // cJSON_IsReference do not spoil a match.
        if ((at->type & 0xFF) != type || at->string == nullptr || nmb_util::strCmpNoCase(at->string, name) != 0)
            continue;
        if (type == cJSON_Number) {
            // A number needs room for an int; a smaller destination counts as not found.
            if (destSize < sizeof(int)) return 0;
            // cJSON's valueint is an int form of the number, so any fraction is not kept.
            int v = at->valueint;
            std::memcpy(dest, &v, sizeof v);
            return 1;
        }
        if (type == cJSON_String && at->valuestring != nullptr) {
            size_t len = std::strlen(at->valuestring);
            // The copy includes the terminating 0: a 15-character value needs destSize 16 or more.
            if (len + 1 > destSize) {
                NMB_LOG(LOG_E) << "member " << name << " of " << len << " characters does not fit in " << destSize
                               << " bytes: refused";
                return 0;
            }
            std::memcpy(dest, at->valuestring, len + 1);
            return 1;
        }
        // A matching member whose value is missing, or whose type is neither a number nor a
        // string, ends the search with 0 at once; later siblings are not tried.
        return 0;
    }
    return 0;
}

unsigned long long timenow(unsigned long long* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Example: tv_sec 2 and tv_nsec 5 give 2000000005.
    unsigned long long v = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + ts.tv_nsec;
    if (out != nullptr) *out = v;
    return v;
}

unsigned long long timediff(unsigned long long* out, unsigned long long a, unsigned long long b) {
    // The subtraction is unsigned, so b greater than a wraps to a very large value instead of
    // going negative.
    unsigned long long v = a - b;
    if (out != nullptr) *out = v;
    return v;
}

unsigned long long timenow_ftime(unsigned long long* out) {
    // ftime is obsolete; the same milliseconds come from CLOCK_REALTIME.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Sub-millisecond nanoseconds are dropped, not rounded: 1999999 ns adds 1 ms.
    unsigned long long v = static_cast<unsigned long long>(ts.tv_sec) * 1000ULL + ts.tv_nsec / 1000000;
    if (out != nullptr) *out = v;
    return v;
}
