// Routes every socket, listen and timer operation through a table of function pointers chosen at
// each call. A table set with setSocketOps wins over the engine's table from installSocketOps, and
// with neither a built-in table answers. That fallback logs an error once, fails creates, posts
// and listens with -1, closes nothing and makes no timers. Entries an engine may leave null are
// checked by their wrappers, which then give a fixed default.
#define NMB_LOG_TAG "NCT"

#include "nmb/core/socket_layer.h"

#include <atomic>

#include "nmb/core/engine_idle.h"
#include "nmb/base/log.h"

namespace {

// The table of a program that installed no engine: nothing is ever made,
// so nothing is ever pending on it.
void noEngine() {
    // The exchange lets only the first failing call, across all threads, write the log line.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) NMB_LOG(LOG_E) << "no I/O engine installed: socket operations fail";
}
int noCreate(Handle_t*, bool, int, Context_Manager_t*) {
    noEngine();
    return -1;
}
int noPost(Message_t*) {
    noEngine();
    return -1;
}
void noClose(Handle_t*) {}
int noShutdown(Handle_t*) { return -1; }
bool noListen(Context_Manager_t*, int, int& error, char, Logical_Protocols_Parms*) {
    noEngine();
    error = -1;
    return false;
}
void noListeners(Context_Manager_t*) {}
void* noTimer(nmb::timeout::RecvTimer*) { return nullptr; }
void noTimerDestroy(void*) {}
int noTimerConfigure(void*, Handle_t*, int) { return -1; }
int noTimerStart(void*, unsigned) { return -1; }
void noTimerStop(void*) {}
int noTimerFd(void*) { return -1; }

const nmb::SocketOps kNoEngine = {
    noCreate,    noPost,         noPost,           noPost,       noClose,     noShutdown, noListen,
    noListeners, noTimer,        noTimerDestroy,   noTimerConfigure, noTimerStart, noTimerStop,
    noTimerStop, noTimerFd,      nullptr,          nullptr,      nullptr,     nullptr,    nullptr,
    nullptr,
    false,
    false,       false,
};

// Both start null, and storing null again makes ops() fall through to the next choice.
std::atomic<const nmb::SocketOps*> g_engine{nullptr};
std::atomic<const nmb::SocketOps*> g_ops{nullptr};

const nmb::SocketOps* ops() {
    const nmb::SocketOps* o = g_ops.load();
    if (o) return o;
    o = g_engine.load();
    return o ? o : &kNoEngine;
}

}  // namespace

namespace nmb {

void installSocketOps(const SocketOps* o) { g_engine.store(o); }

void setSocketOps(const SocketOps* o) { g_ops.store(o); }

const SocketOps* socketOps() { return ops(); }

// With no entry for closing a socket, the answer is -1 and nothing is closed.
int closeSocket(sock_t socket) {
    const SocketOps* o = ops();
    return o->closeSocket ? o->closeSocket(socket) : -1;
}

namespace engine {

// An engine without this entry is taken as already idle, so the call returns true at once.
bool waitIdle(void* manager, int limitMs) {
    const SocketOps* o = ops();
    return o->waitIdle ? o->waitIdle(manager, limitMs) : true;
}

void aboutToWait() {
    const SocketOps* o = ops();
    if (o->aboutToWait) o->aboutToWait();
}

}  // namespace engine

}  // namespace nmb

// Each wrapper loads the table anew, so a table swapped between two calls serves the second one.
int SocketCreate(Handle_t* handle, bool bindIt, int port, Context_Manager_t* manager) {
    return ops()->socketCreate(handle, bindIt, port, manager);
}

int SocketConnect(Message_t* message) { return ops()->socketConnect(message); }

int SocketReceive(Message_t* message) { return ops()->socketReceive(message); }

int SocketSend(Message_t* message) { return ops()->socketSend(message); }

void SocketClose(Handle_t* handle) { ops()->socketClose(handle); }

int SocketShutdownSend(Handle_t* handle) { return ops()->socketShutdownSend(handle); }

bool SocketOpenAndListen(Context_Manager_t* manager, int port, int& error, char contextType,
                         Logical_Protocols_Parms* protocols) {
    return ops()->socketOpenAndListen(manager, port, error, contextType, protocols);
}
