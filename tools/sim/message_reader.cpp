#include "tools/sim/message_reader.h"

#include "gateway/tunnel_header.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace broker_sim {

using namespace tunnel;

MessageReader::MessageReader(size_t readSize) : m_readSize(std::max<size_t>(readSize, 1)) {}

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

MessageReader::Next MessageReader::peek() const {
    if (buffered() < static_cast<size_t>(HEADER_SIZE)) return Next::More;
    uint32_t size = 0;
    if (!readDigits(data() + HEADER_BODY_SIZE_OFFSET, HEADER_BODY_SIZE_DIGITS, &size)) return Next::BadSize;
    return buffered() - HEADER_SIZE >= size ? Next::Message : Next::More;
}

MessageReader::Next MessageReader::next(Message* message) {
    const Next what = peek();
    if (what != Next::Message) {
        if (what == Next::BadSize) message->header = data();
        return what;
    }
    readDigits(data() + HEADER_BODY_SIZE_OFFSET, HEADER_BODY_SIZE_DIGITS, &message->bodySize);
    message->header = data();
    message->body = data() + HEADER_SIZE;
    m_start += HEADER_SIZE + static_cast<size_t>(message->bodySize);
    return Next::Message;
}

}  // namespace broker_sim
