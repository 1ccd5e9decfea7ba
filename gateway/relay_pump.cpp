/*
 * Tracks each direction's outstanding read and write as two flags. BrokerToClientPump gathers
 * broker bytes into its receive Buffer: first the tunnel header, which the context checks to set
 * bodySize, then the body. A separate counter gathers handshake replies until the wanted count
 * reaches zero.
 */
#include "gateway/relay_pump.h"

#include <algorithm>
#include <cstring>

#include "gateway/tunnel_header.h"

namespace gateway {

bool Pump::readPosted() {
    if (m_reading) return false;
    m_reading = true;
    return true;
}

bool Pump::readDone() {
    if (!m_reading) return false;
    m_reading = false;
    return true;
}

bool Pump::writePosted() {
    if (m_writing) return false;
    m_writing = true;
    return true;
}

bool Pump::writeDone() {
    if (!m_writing) return false;
    m_writing = false;
    return true;
}

// p and left are advanced past what is consumed. done counts the header and body bytes stored so
// far. Header is returned once the header is whole and its checks must run.
BrokerToClientPump::Collected BrokerToClientPump::collect(const char*& p, uint32_t& left, const char** body) {
    const uint32_t header = static_cast<uint32_t>(tunnel::HEADER_SIZE);
    if (phase != READ_BODY) {
        if (left == 0) return Collected::More;
        // The header, whole or in part, goes to the receive Buffer, where
        // the checks read it.
        phase = READ_HEADER;
        uint32_t n = std::min(header - done, left);
        std::memcpy(receiveBuffer->data + done, p, n);
        p += n;
        left -= n;
        done += n;
        return done < header ? Collected::More : Collected::Header;
    }
    const uint32_t size = receiveBuffer->bodySize;
    // Example: bodySize 100, with 60 bytes left after the header. Those 60 are copied and More is
    // returned. The next read brings 50, of which 40 are copied, Message is returned and 10 bytes
    // are left.
    if (done == header && left >= size) {
        *body = p;  // the whole body is in this read: no copy
        p += size;
        left -= size;
    } else {
        uint32_t n = std::min(header + size - done, left);
        std::memcpy(receiveBuffer->data + done, p, n);
        p += n;
        left -= n;
        done += n;
        if (done < header + size) return Collected::More;
        *body = receiveBuffer->data + header;
    }
    // The partial-message state is cleared only after a whole message is collected.
    dropPartial();
    return Collected::Message;
}

uint32_t BrokerToClientPump::collectReply(const char* data, uint32_t size) {
    uint32_t n = std::min(size, wanted);
    uint32_t cap = receiveBuffer ? receiveBuffer->capacity : 0;
    uint32_t room = done < cap ? cap - done : 0;
    uint32_t copy = std::min(n, room);
    if (copy > 0) std::memcpy(receiveBuffer->data + done, data, copy);
    // done and wanted advance by n even past capacity. With wanted 10 and size 15, n is 10 and 5
    // bytes go uncounted.
    done += n;
    wanted -= n;
    return n;
}

}  // namespace gateway
