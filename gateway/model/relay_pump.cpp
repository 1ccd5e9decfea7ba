/*
 * Copies a handshake reply's bytes into the receive Buffer, as far as the Buffer has room.
 */
#include "gateway/model/relay_pump.h"

#include <algorithm>
#include <cstring>

#include "gateway/model/tunnel_header.h"

namespace gateway {

uint32_t BrokerToClientPump::collectReply(const char* data, uint32_t size) {
    uint32_t n = std::min(size, wanted);
    uint32_t cap = receiveBuffer ? receiveBuffer->capacity : 0;
    uint32_t room = done < cap ? cap - done : 0;
    uint32_t copy = std::min(n, room);
    if (copy > 0) std::memcpy(receiveBuffer->data + done, data, copy);
    // done and wanted advance by all n bytes, even when fewer were copied. Example: capacity 185,
    // done 180 and 10 bytes give 5 copied and done 190.
    done += n;
    wanted -= n;
    return n;
}

}  // namespace gateway
