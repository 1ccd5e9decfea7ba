/*
 * Buffers what a tunnel socket delivers and splits it into messages. readFrom and append write
 * behind m_end, front parses the body-size digits of the header at m_start, and next hands out
 * pointers into the buffer and moves m_start past header and body. Because makeRoom may shift or
 * reallocate the buffer, those pointers last only until the next read or append.
 */
#include "tools/sim/message_reader.h"

#include "gateway/model/tunnel_header.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace broker_sim {

using namespace tunnel;

// A read size of 0 would make recv read 0 bytes, which readFrom reports as the end of the stream.
MessageReader::MessageReader(size_t readSize) : m_readSize(std::max<size_t>(readSize, 1)) {}

// Moves the unread bytes to the front only when the tail is too small, and grows the buffer only
// if that is still not enough, so the buffer stays at about one read plus a partial message.
void MessageReader::makeRoom(size_t room) {
    if (m_start == m_end) m_start = m_end = 0;
    if (m_buf.size() - m_end >= room) return;
    if (m_start > 0) {
        std::memmove(m_buf.data(), m_buf.data() + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    if (m_buf.size() - m_end < room) m_buf.resize(m_end + room);
}

ssize_t MessageReader::readFrom(int fd) {
    makeRoom(m_readSize);
    for (;;) {
        const ssize_t n = ::recv(fd, m_buf.data() + m_end, m_buf.size() - m_end, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) m_end += static_cast<size_t>(n);
        return n < 0 ? -1 : n;
    }
}

bool MessageReader::fillTo(int fd, size_t n) {
    while (buffered() < n) {
        if (readFrom(fd) <= 0) return false;
    }
    return true;
}

void MessageReader::append(const uint8_t* data, size_t len) {
    makeRoom(len);
    if (len > 0) std::memcpy(m_buf.data() + m_end, data, len);
    m_end += len;
}

void MessageReader::consume(size_t n) {
    m_start += std::min(n, buffered());
}

MessageReader::Next MessageReader::front(uint32_t* bodySize) const {
    if (buffered() < static_cast<size_t>(HEADER_SIZE)) return Next::More;
    // A header whose size field is not all digits stops the stream, because the start of the next
    // message cannot be found.
    if (!readDigits(data() + HEADER_BODY_SIZE_OFFSET, HEADER_BODY_SIZE_DIGITS, bodySize)) return Next::BadSize;
    return buffered() - HEADER_SIZE >= *bodySize ? Next::Message : Next::More;
}

MessageReader::Next MessageReader::peek() const {
    uint32_t size = 0;
    return front(&size);
}

MessageReader::Next MessageReader::next(Message* message) {
    uint32_t size = 0;
    const Next what = front(&size);
    // On BadSize the caller still gets the header so it can report the bad bytes, but nothing is
    // consumed.
    if (what == Next::BadSize) message->header = data();
    if (what != Next::Message) return what;
    message->header = data();
    message->body = data() + HEADER_SIZE;
    message->bodySize = size;
    m_start += HEADER_SIZE + static_cast<size_t>(size);
    return Next::Message;
}

bool fixedTextMatches(const uint8_t* header) {
    static const struct {
        int from;
        int to;
    } fixed[] = {
        {0, HEADER_TYPE_OFFSET},
        {HEADER_TYPE_OFFSET + 1, HEADER_SEQUENCE_OFFSET},
        {HEADER_SEQUENCE_OFFSET + HEADER_SEQUENCE_DIGITS, HEADER_TOTAL_OFFSET},
        {HEADER_TOTAL_OFFSET + HEADER_TOTAL_DIGITS, HEADER_BODY_SIZE_OFFSET},
        {HEADER_BODY_SIZE_OFFSET + HEADER_BODY_SIZE_DIGITS, HEADER_SESSION_OFFSET},
        {HEADER_SESSION_OFFSET + HEADER_SESSION_DIGITS, HEADER_SIZE},
    };
    // Compares only the gaps between the variable fields (type, sequence, total, body size,
    // session) against messageHeader.
    for (const auto& r : fixed) {
        if (std::memcmp(header + r.from, messageHeader + r.from, static_cast<size_t>(r.to - r.from)) != 0) return false;
    }
    return true;
}

}  // namespace broker_sim
