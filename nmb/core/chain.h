// The protocol chain of a handle (nmb/protocols/logical_protocol.h), as the
// object model reaches it: a table the protocol layers install
// (nmb/protocols/install.h). Handle_t::m_protocols keeps the chain as an
// opaque Logical_Protocols*; only the core calls through this table.
//
// A handle given a protocol list while no chain is installed is refused,
// never run in clear text: it gets a chain of the core's own that refuses
// the connection as a refusing layer does. Every completion reaches the
// context with m_result kChainRefused, and reads and writes posted through
// it fail with that code, so that the context closes the connection.
#pragma once

#include "nmb/core/nmb_types.h"

namespace nmb {

// What a refused chain answers (the code of a refusing layer).
constexpr int kChainRefused = 13;

struct ChainOps {
    // The chain of the handle for the list, bound to the context.
    Logical_Protocols* (*make)(Logical_Protocols_Parms* parms, Handle_t* handle, Super_Context* context);
    void (*destroy)(Logical_Protocols* chain);
    // A read of the context through the chain; 0 when posted or served.
    int (*read)(Logical_Protocols* chain, unsigned size);
    // A write of the context through the chain; 0 when posted or queued.
    int (*write)(Logical_Protocols* chain, const char* data, unsigned length);
    // A completed message of the handle through the chain to the context.
    Nimbo::Context_Evaluate_e (*deliver)(Logical_Protocols* chain, Super_Context* context, Message_t* message);
    // The first layer of the type (and sub-type when not 0), null when none.
    Logical_Protocol* (*find)(Logical_Protocols* chain, Protocol_Type_e type, Protocol_Type_e subType);
};

// Installs the chain's table (null: none; handles with a list are refused).
void installChain(const ChainOps* ops);
// The table that serves the chain: the refusing one for a chain made while
// none was installed, else the installed one (or the refusing one).
const ChainOps& chainOps(Logical_Protocols* chain = nullptr);

}  // namespace nmb
