// Transports other than the engine's sockets, as the object model reaches
// them: the table a transport installs for its type of handle. The only one
// today is the inter-process transport (HANDLE_TYPE_IPC, nmb/ipc/install.h),
// whose sockets stay opaque to the core (IpcAsyncSocket).
//
// A program that did not install a transport for a type gets the errors a
// handle of that type gives when its transport cannot serve it: no socket
// is made for it (Handle_t::newIpcAsyncSocket answers null), a message
// posted on it is refused with -3 (the handle has no socket), and a
// manager's listener on a name does not start (Context_Manager_t::start
// answers -2).
#pragma once

#include "nmb/core/nmb_types.h"

namespace nmb {

struct TransportOps {
    // Queues the connect, read or write of the message on the handle's
    // socket; 0 when queued, else a negative code of the transport.
    int (*post)(Handle_t* handle, Message_t* message);
    // Detaches, closes and deletes the handle's socket, when it has one.
    void (*close)(Handle_t* handle);
    // A new socket for a handle; null when none can be made.
    IpcAsyncSocket* (*open)();
    // Marks a socket the handle has let go of as closed (under the handle's
    // socket lock).
    void (*markClosed)(IpcAsyncSocket* socket);
    // The transport's machinery for a manager: started before its listener,
    // stopped with it; false when it cannot start.
    bool (*startManager)(Context_Manager_t* manager);
    void (*stopManager)(Context_Manager_t* manager);
    // Waits until no task of the transport works for the stopped manager.
    bool (*waitForTasks)(Context_Manager_t* manager);
    // Starts the manager's listener on the name; false when it cannot.
    bool (*listen)(Context_Manager_t* manager, const char* name, bool global, char contextType,
                   Logical_Protocols_Parms* protocols);
    // The names of the two ends of a socket ("" when none).
    const char* (*localName)(IpcAsyncSocket* socket);
    const char* (*peerName)(IpcAsyncSocket* socket);
};

// Installs the transport of a type of handle (null: none).
void installTransport(Handle_Type_e type, const TransportOps* ops);
// The transport of the type: the installed one, or one that refuses
// everything as described above.
const TransportOps& transport(Handle_Type_e type);

}  // namespace nmb
