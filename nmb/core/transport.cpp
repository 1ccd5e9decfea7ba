/*
 * Keeps one transport table per handle type in an atomic slot; lookups get the installed table, or
 * a refusing table when none is installed or the type is out of range.
 */
#include "nmb/core/transport.h"

#include <atomic>

namespace {

int refusePost(Handle_t*, Message_t*) { return -3; }
void closeNothing(Handle_t*) {}
IpcAsyncSocket* openNothing() { return nullptr; }
void markNothing(IpcAsyncSocket*) {}
bool startNothing(Context_Manager_t*) { return false; }
void stopNothing(Context_Manager_t*) {}
bool noTasks(Context_Manager_t*) { return true; }
bool listenNowhere(Context_Manager_t*, const char*, bool, char, Logical_Protocols_Parms*) { return false; }
const char* noName(IpcAsyncSocket*) { return ""; }

// Entries follow the field order of TransportOps; noName serves both localName and peerName.
const nmb::TransportOps kNone = {refusePost, closeNothing, openNothing, markNothing, startNothing,
                                 stopNothing, noTasks,     listenNowhere, noName,     noName};

// Indexed by Handle_Type_e.
constexpr int kTypes = 4;
std::atomic<const nmb::TransportOps*> g_transports[kTypes];

}  // namespace

namespace nmb {

void installTransport(Handle_Type_e type, const TransportOps* ops) {
    // A type outside 0..3 is ignored; storing null uninstalls.
    if (type >= 0 && type < kTypes) g_transports[type].store(ops);
}

const TransportOps& transport(Handle_Type_e type) {
    const TransportOps* ops = type >= 0 && type < kTypes ? g_transports[type].load() : nullptr;
    // An empty slot falls back to kNone, so callers never get null.
    return ops ? *ops : kNone;
}

}  // namespace nmb
