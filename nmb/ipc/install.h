// Installs the inter-process transport for handles of HANDLE_TYPE_IPC
// (nmb/core/transport.h). A program that uses inter-process handles or a
// manager's listener on a name calls it once, before it starts a manager.
#pragma once

namespace nmb {
namespace ipc {

void install();

}  // namespace ipc
}  // namespace nmb
