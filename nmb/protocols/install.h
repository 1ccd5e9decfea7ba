// Installs the protocol layers: the chain a handle with a protocol list
// gets (nmb/core/chain.h), with the TLS and framing layers and the HTTP
// family's layers (HTTP, WebSocket, AJAX). A program whose handles carry
// protocol lists calls it once, before it starts a manager; without it such
// handles are refused.
#pragma once

namespace nmb {
namespace protocols {

void install();

}  // namespace protocols
}  // namespace nmb
