// What a message send does the same way on both kinds of one-way stream
// (the ring of a connection and the simplex channel of a listener): the
// refusals, the IO lock, the empty message and the size limit, with one set
// of log texts and codes.
#pragma once

#include <cstdint>

#include "nmb/base/exec_info.h"
#include "nmb/ipc/ipc_types.h"
#include "nmb/core/message.h"

namespace IPC {

// Sends message through stream (named name for the log), whose state and
// broken mark are given: refused when the stream is not open, is broken or
// does not send (sends false), or when its IO lock (a guard of type Io, of
// the send kind) is held; an empty message goes out as nothing at once; one
// above kMaxMessageSize is refused. Otherwise put(total) writes it under
// the lock and answers whether it did; the message then counts as sent
// whole.
template <class Io, class Stream, class Put>
bool sendMessage(ExecutionInfo* info, Stream* stream, const char* name, bool sends, uint64_t state, bool broken,
                 Message_t* message, Put&& put) {
    if (!sends || state != ST_OPEN || broken) {
        IPC_REC(info, 3, 78130, "send error, the connection %s is %s", name, broken ? "broken" : stateName(state));
        return false;
    }
    Io io(info, stream, 1);
    if (!io.acquired()) {
        IPC_REC(info, 3, 78131, "send error waiting IO locker on connection %s", name);
        return false;
    }
    const uint64_t total = message->m_capacity;
    if (total == 0) {
        message->m_size = 0;
        message->m_result = 0;
        return true;
    }
    if (total > kMaxMessageSize) {
        IPC_REC(info, 3, 78138, "send error, the message size %llu is greater than the limit on connection %s",
                static_cast<unsigned long long>(total), name);
        return false;
    }
    if (!put(total)) return false;
    message->m_size = static_cast<uint32_t>(total);
    message->m_result = 0;
    return true;
}

}  // namespace IPC
