/*
 * Picks the operations table for a protocol chain: the one the layers installed, or a built-in
 * refusing table used while none is installed and for every chain that table made. Its make logs
 * and hands back the address of a static byte as the chain, so later lookups recognize that chain
 * by pointer and keep refusing it even after a table is installed. Every read, write and
 * completion of such a chain fails with kChainRefused.
 */
#include "nmb/core/chain.h"

#include <atomic>

#include "nmb/message.h"
#include "nmb/nmb_errors.h"
#include "nmb/super_context.h"

namespace {

// Atomic, so installs and lookups may happen on different threads.
std::atomic<const nmb::ChainOps*> g_chain{nullptr};

// The one chain of every refused handle: never dereferenced, only compared.
char g_refusedChain;
Logical_Protocols* refused() { return reinterpret_cast<Logical_Protocols*>(&g_refusedChain); }

Logical_Protocols* makeRefused(Logical_Protocols_Parms*, Handle_t*, Super_Context*) {
    // Without its layers the connection would carry clear text: it fails.
    OS_PrintError(0, __FILE__, __LINE__, "Logical_Protocols: no protocol layers installed, connection refused");
    return refused();
}
void destroyRefused(Logical_Protocols*) {}
int refuse(Logical_Protocols*, unsigned) { return nmb::kChainRefused; }
int refuseWrite(Logical_Protocols*, const char*, unsigned) { return nmb::kChainRefused; }
Nimbo::Context_Evaluate_e deliverRefused(Logical_Protocols*, Super_Context* context, Message_t* message) {
    message->m_result = nmb::kChainRefused;
    if (Super_Context::s_logContextMessage) context->logMessage(__FILE__, __LINE__, message);
    return context->execMessage(message);
}
Logical_Protocol* findNothing(Logical_Protocols*, Protocol_Type_e, Protocol_Type_e) { return nullptr; }

const nmb::ChainOps kRefusing = {makeRefused, destroyRefused, refuse, refuseWrite, deliverRefused, findNothing};

}  // namespace

namespace nmb {

void installChain(const ChainOps* ops) { g_chain.store(ops); }

const ChainOps& chainOps(Logical_Protocols* chain) {
    const ChainOps* ops = g_chain.load();
    return ops && chain != refused() ? *ops : kRefusing;
}

}  // namespace nmb
