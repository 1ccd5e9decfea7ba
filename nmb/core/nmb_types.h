// Enumerations and forward declarations shared by messages, handles,
// contexts and their managers.
#pragma once

#include <cstdint>

class Message_t;
class Message_Pool_t;
class Handle_t;
class Handle_Pool_t;
class Super_Context;
class Context_t;
class Context_Pool_t;
class Context_Manager_t;
class Logical_Protocols;
class Logical_Protocol;
struct Logical_Protocols_Parms;
class IpcAsyncSocket;

namespace nmb {
namespace timeout {
class RecvTimer;
class TimerEvent;
}  // namespace timeout
}  // namespace nmb

// Kind of a protocol layer (defined with the layers,
// nmb/protocols/logical_protocol.h).
enum Protocol_Type_e : int;

// Kind of request a message carries.
enum Message_Type_e : int {
    MSG_NULL = 0,
    MSG_ACCEPT = 1,
    MSG_CONNECT = 2,
    MSG_READ = 3,
    MSG_WRITE = 4,
    HTTP_PAGE_REQUEST = 5,
};

// Life state of a message.
enum Message_Status_e : int {
    MSG_FREE = 0,     // in the pool, reusable
    MSG_POSTED = 1,   // taken; the operation is outstanding or being set up
    MSG_HANDLED = 2,  // its completion is being processed
};

// I/O state of a handle.
enum Handle_State_e : int {
    HANDLE_LISTEN = 0,
    HANDLE_ACCEPTING = 1,
    HANDLE_ACCEPT = 2,
    HANDLE_CONNECTING = 3,
    HANDLE_CONNECT = 4,
    HANDLE_READING_X = 5,
    HANDLE_READ_X = 6,
    HANDLE_WRITING_X = 7,
    HANDLE_WRITE_X = 8,
    HANDLE_WORKING = 9,
    HANDLE_IDLE = 10,
    HANDLE_CLOSE = 11,
};

// Kind of endpoint behind a handle.
enum Handle_Type_e : int {
    HANDLE_TYPE_NONE = 0,
    HANDLE_TYPE_SOCKET = 1,
    HANDLE_TYPE_IPC = 3,
};

// Life state of a context.
enum Context_Status_e : int {
    CTX_FREE = 0,
    CTX_CLOSING = 1,
    CTX_IDLE = 2,
    CTX_STALED = 3,
    CTX_RUNNING = 4,
};

namespace Nimbo {

// A context's answer to an event. Any other value is invalid and closes the
// context; the type is wide enough to carry such a value unchanged.
enum Context_Evaluate_e : int {
    CONTEXT_STALED = 0,
    CONTEXT_QUIT_OK = 1,
    CONTEXT_QUIT_WITH_ERROR = 2,
    CONTEXT_CONTINUE = 3,
};

}  // namespace Nimbo

// Display names of the message types, indexed by Message_Type_e.
extern const char* const MessageType[6];
