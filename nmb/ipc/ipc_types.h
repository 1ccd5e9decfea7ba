// Shared definitions of the inter-process classes: the message and channel
// kinds, the connection record exchanged between processes, the connection
// states with their printed names, the limits that every name and size
// derived from a peer must respect, and the recording macros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nmb/base/exec_info.h"

namespace IPC {

enum MESSAGE_TYPE : uint32_t {
    CONNECTION_REQUEST = 0,  // not counted in a channel's sequence
    CONNECTION_OK = 2,
    DATA = 3,
    LISTENER_CLOSE = 4,
};

enum CONNECTION_TYPE : int {
    LISTENER = 0,
    CONNECTION = 1,
};

// The 263-byte connection record (machine byte order, no padding).
#pragma pack(push, 1)
struct CONN_MESSAGE {
    uint64_t bufferSize;
    char global;  // '1' or '0'
    char name[254];
};
#pragma pack(pop)
static_assert(sizeof(CONN_MESSAGE) == 263, "connection record layout");

// Channel and connection states.
enum STATE : uint32_t {
    ST_BINDING = 0,
    ST_ACCEPTING = 1,
    ST_CONNECTING = 2,
    ST_OPENING = 3,
    ST_OPEN = 4,
    ST_SHUTTING_DOWN = 5,
    ST_CLOSING = 6,
    ST_CLOSED = 7,
};
const char* stateName(uint64_t state);

// Largest data area of a channel and largest message total a peer may
// announce: a larger claim is refused before anything is allocated.
constexpr uint64_t kMaxChannelSize = 64ull << 20;
constexpr uint64_t kMaxMessageSize = 64ull << 20;
// Smallest data area: the first piece of a message needs room past the
// 20-byte header.
constexpr uint64_t kMinChannelSize = 21;
// Longest base name of a connection: "CTRL_" + base + "_1" and base + "_1" +
// "_SIMPLEX_RCV" must stay within the semaphore name limit.
constexpr size_t kMaxBaseName = 229;
// Longest server name that still leaves room for a base name around it
// ("<pid>_<seq>_<16 hex>_" is at most 20 + 1 + 20 + 1 + 16 + 1 characters).
constexpr size_t kMaxServerName = kMaxBaseName - 59;

}  // namespace IPC

#define IPC_REC(info, con, ret, ...)                                                          \
    do {                                                                                      \
        if (info) (info)->logMessage(false, __FILE__, __LINE__, (con), (ret), nullptr, 0, __VA_ARGS__); \
    } while (0)
#define IPC_REC_NOW(info, con, ret, ...)                                                      \
    do {                                                                                      \
        if (info) (info)->logMessage(true, __FILE__, __LINE__, (con), (ret), nullptr, 0, __VA_ARGS__); \
    } while (0)
