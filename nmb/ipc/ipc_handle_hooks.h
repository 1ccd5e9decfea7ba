// The inter-process socket of a handle of type HANDLE_TYPE_IPC, as the
// framework core reaches it. Until the inter-process transport is present,
// no such socket can be made: creating one yields null, and a manager cannot
// start the machinery or a listener.
#pragma once

#include <atomic>
#include <cstdint>

#include "nmb/nmb_types.h"

class IpcAsyncSocket {
public:
    IpcAsyncSocket();
    virtual ~IpcAsyncSocket();
    IpcAsyncSocket(const IpcAsyncSocket&) = delete;
    IpcAsyncSocket& operator=(const IpcAsyncSocket&) = delete;

    // Makes the inter-process socket of one handle; null when it cannot be
    // made.
    static IpcAsyncSocket* make();

    static bool start(Context_Manager_t* manager);
    static void stop(Context_Manager_t* manager);
    static bool startListener(Context_Manager_t* manager, const char* name, bool global,
                              char contextType, Logical_Protocols_Parms* protocols);
    // Queues the connect, read or write of the message; 0 when queued, -1 no
    // handle, -2 no message, -3 the handle has no inter-process socket, -4 its
    // lock fails, -5 connect on a connected socket, -6 write on a socket that
    // is not connected.
    static int process(Handle_t* handle, Message_t* message);
    // Detaches, closes and deletes the handle's socket, when it has one.
    static void close(Handle_t* handle);

    std::atomic<bool> m_closed{false};
    char* m_localName = nullptr;
    char* m_peerName = nullptr;
};
