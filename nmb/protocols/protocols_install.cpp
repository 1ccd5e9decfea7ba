/*
 * Gathers the chain's create, destroy, read, write, deliver and find entry points into one table
 * of plain functions and hands it to the core once the HTTP layer has registered; each function
 * only forwards to the matching Logical_Protocols method.
 */
#include "nmb/protocols/install.h"

#include "nmb/core/chain.h"
#include "nmb/protocols/logical_protocol.h"
#include "nmb/protocols/lp_http.h"

namespace {

Logical_Protocols* make(Logical_Protocols_Parms* parms, Handle_t* handle, Super_Context* context) {
    return new Logical_Protocols(parms, handle, context);
}
void destroy(Logical_Protocols* chain) { delete chain; }
int read(Logical_Protocols* chain, unsigned size) { return chain->HandleRead(size, nullptr); }
int write(Logical_Protocols* chain, const char* data, unsigned length) {
    return chain->HandleWrite(data, length, nullptr);
}
Nimbo::Context_Evaluate_e deliver(Logical_Protocols* chain, Super_Context*, Message_t* message) {
    return chain->execMessage(message);
}
Logical_Protocol* find(Logical_Protocols* chain, Protocol_Type_e type, Protocol_Type_e subType) {
    return chain->findProtocol(type, subType);
}

// Aggregate initialisation is positional, so this order must match the field order of
// nmb::ChainOps.
const nmb::ChainOps kChain = {make, destroy, read, write, deliver, find};

}  // namespace

void nmb::protocols::install() {
    LP_HTTP::registerLayer();
    nmb::installChain(&kChain);
}
