// The socket layer: the operations through which handles and contexts reach
// the platform's sockets and its I/O engine.
//
// The framework core calls only the free functions below. Each of them goes
// through the table of operations of the engine the program installed
// (nmb::engine::install, nmb/engine/install.h: the platform's engine), or of
// one a test put in front of it with nmb::setSocketOps to drive contexts
// without sockets. What differs between engines is decided here, once, by
// the table's capability flags: shared code tests those, never the
// platform. A program that installed no engine gets a table whose
// operations fail (-1, false; no socket is ever made).
//
// Contract of every engine behind this table:
// - The completion of a connect, receive or send is taken to its context
//   through Context_Manager_t::runCompletion (nmb/core/context_manager.h), which
//   holds the context's lock around the platform's finishing step, the
//   handle's state change, the context's evaluation and the application of
//   its answer.
// - When SocketClose returns, the socket has left the engine: no event of an
//   operation posted on it is delivered afterwards (an event already taken
//   finds its message released and is dropped). The handle relies on this to
//   release the messages still posted on it.
// - Receive timers: timerStart replaces any earlier registration of the same
//   timer; timerStop disarms the timer and takes it out of the engine.
//
// End of stream and writes: what every transport, protocol layer and engine
// guarantees a context (raw TCP, framing, TLS 1.2 and 1.3, HTTP, WebSocket):
// - The peer's end reaches the context once, as an end: a MSG_READ with
//   m_result 0, m_size 0 and m_end set (a receive that completes with
//   nothing, a TLS close_notify, both mark it so). A layer's own empty
//   message (a WebSocket frame of length 0) is data: m_end is not set. A
//   read posted after the end fails with Handle_t::kReadAfterEnd.
// - Writes posted on one handle go out whole and in the order posted; none
//   completes before its bytes are handed to the transport. The core keeps
//   the order (nmb/core/write_turn.h): an engine starts a socket's sends one
//   at a time, as it is told to.
// - After the peer's end, what the context writes for data received before
//   it still goes out, then the connection closes:
//   Context_t::CloseWhenWritten, bounded by its close timer. TLS 1.2 is
//   treated as TLS 1.3 here: writes continue after the peer's close_notify.
// - What a handle has to write is bounded (Handle_t::m_writeBound, bytes
//   posted and bytes waiting in its protocol chain): past the bound a read
//   posted on the handle waits until half of it is written, so that a peer
//   that sends without reading is no longer read from.
// - A write may end with a part of a file (Message_t::m_fileFd, Linux): the
//   engine sends it from the file once the write's own bytes are out,
//   resuming where the socket stopped taking bytes; its bytes count in the
//   bound as any others, and a file that ends before its part does fails
//   the write. The file closes when the write's message is released, also
//   when the handle closes with the write still posted.
// - A reset or a failed write ends with an error completion; nothing of the
//   connection is left once its context closes the handle.
#pragma once

#include <cstdint>

#include "nmb/core/nmb_types.h"
#include "nmb/base/platform.h"

namespace nmb {

// Connect request at the start of a MSG_CONNECT message's data for a socket
// handle: the host text (a copy kept in the same message, after this record)
// and the port.
struct ConnectRequest {
    const char* host;
    uint32_t port;
};

struct SocketOps {
    // A TCP socket for the handle (bound to 0.0.0.0 and the port when bindIt)
    // with its engine binding; 0 or an error number. On failure the handle is
    // closed.
    int (*socketCreate)(Handle_t* handle, bool bindIt, int port, Context_Manager_t* manager);
    // Starts the connect of a MSG_CONNECT message (request: ConnectRequest).
    int (*socketConnect)(Message_t* message);
    // Arms the receive of a MSG_READ message (m_capacity bytes into m_data).
    int (*socketReceive)(Message_t* message);
    // Starts the send of a MSG_WRITE message (bytes m_sent..m_capacity). The
    // core calls it for the send that holds the socket's write turn only
    // (nmb/core/write_turn.h): no other send of the socket is on its way.
    int (*socketSend)(Message_t* message);
    // Takes the socket out of the engine, shuts it down and closes it.
    void (*socketClose)(Handle_t* handle);
    // Shuts down the sending direction of the handle's socket; 0 or errno.
    int (*socketShutdownSend)(Handle_t* handle);
    // Opens a TCP listener whose accepted connections get contexts of the
    // type and handles with the protocol list.
    bool (*socketOpenAndListen)(Context_Manager_t* manager, int port, int& error, char contextType,
                                Logical_Protocols_Parms* protocols);
    // Ends the listeners of a manager that is stopping (nothing on Linux).
    void (*stopListeners)(Context_Manager_t* manager);

    // Receive timer of a handle: the platform's timer object.
    void* (*timerCreate)(timeout::RecvTimer* owner);
    void (*timerDestroy)(void* timer);
    // Expiry after the seconds, to be registered in the read event queue of
    // the engine that serves the handle; 0 or an error number.
    int (*timerConfigure)(void* timer, Handle_t* handle, int seconds);
    // Registers the timer for the read of the message and arms it.
    int (*timerStart)(void* timer, unsigned messageId);
    void (*timerCancel)(void* timer);
    void (*timerStop)(void* timer);
    // The timer's descriptor, -1 when none.
    int (*timerFd)(void* timer);

    // The gateway's listener (startEphemeralListener below); null: the
    // engine has none.
    int (*startEphemeralListener)(Context_Manager_t* manager, Handle_t* listener,
                                  int (*listenFn)(sock_t socket, int backlog));
    // Closes a socket that no handle owns yet (closeSocket below).
    int (*closeSocket)(sock_t socket);
    // Waits for the engine to let go of a stopped manager
    // (nmb::engine::waitIdle, nmb/core/engine_idle.h); null: nothing to wait for.
    bool (*waitIdle)(void* manager, int limitMs);
    // Completes a posted write whose send could not be started where nobody
    // waits for the answer (a queued write when its turn came) from a thread
    // of the engine, with the error; false when it cannot (null: never).
    bool (*completeLater)(Message_t* message, int error);
    // Sends what the socket takes at once, never waiting for room and never
    // raising a signal (a layer's last words right before its socket
    // closes); the bytes sent or -1. Null: nothing is sent.
    int (*sendNow)(sock_t socket, const char* bytes, unsigned length);
    // The calling thread is about to wait for something outside the engine
    // (a pause, a reply); when it is one of the engine's threads, the
    // engine lets another serve the sockets meanwhile. Null: nothing to do.
    void (*aboutToWait)();

    // Capabilities.
    // A write may end with a part of a file, which the engine sends from the
    // file (Message_t::m_fileFd); else writes carry their bytes only.
    bool sendsFileParts;
    // A socket's read, write or connect still pending when its handle closes
    // completes to its context with Handle_t::kAbortedByClose; else it is
    // only given back.
    bool abortsPendingOnClose;
    // A stopped manager waits (waitIdle) for the engine's threads to let go
    // of its pools: they may still look an event taken before the stop up
    // in them.
    bool waitsIdleAtStop;
};

// Installs the engine's table (null: none).
void installSocketOps(const SocketOps* ops);
// Puts a table in front of the installed engine's (null: the engine's
// again). A test seam.
void setSocketOps(const SocketOps* ops);
// The table in use.
const SocketOps* socketOps();

// Writes the connect request for host and port into the message's data
// (the host text copied behind the record). False when the message has no
// room for it.
bool writeConnectRequest(Message_t* message, const char* host, uint32_t port);
// Reads the connect request of a message; false when it carries none.
bool readConnectRequest(const Message_t* message, const char*& host, uint32_t& port);

// Serves the gateway's listener on a system-chosen port: the handle (taken
// from the manager, not in use) holds a socket bound to 127.0.0.1 and made
// non-blocking, and the manager runs. listenFn is the listen call (a test
// seam). 0 when accepting; else an error number, logged, with the handle
// closed (-1 when the engine has none).
int startEphemeralListener(Context_Manager_t* manager, Handle_t* listener,
                           int (*listenFn)(sock_t socket, int backlog));
// Closes a socket that no handle owns yet; 0 or the system's error.
int closeSocket(sock_t socket);

namespace engine {
// Said by code that may run on an engine's thread before it waits for
// something else (SocketOps::aboutToWait).
void aboutToWait();
}  // namespace engine

}  // namespace nmb

// The operations under the names the framework uses.
int SocketCreate(Handle_t* handle, bool bindIt, int port, Context_Manager_t* manager);
int SocketConnect(Message_t* message);
int SocketReceive(Message_t* message);
int SocketSend(Message_t* message);
void SocketClose(Handle_t* handle);
int SocketShutdownSend(Handle_t* handle);
bool SocketOpenAndListen(Context_Manager_t* manager, int port, int& error, char contextType,
                         Logical_Protocols_Parms* protocols);
