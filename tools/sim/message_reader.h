// The simulator's reading side of a tunnel connection: one read takes what
// the socket holds (several messages, or a part of one); complete messages
// are then taken out of the buffer one by one, and a partial one waits for
// the rest.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace broker_sim {

class MessageReader {
public:
    // `readSize`: the room offered to each read (the buffer grows beyond it
    // only to hold one message larger than that).
    explicit MessageReader(size_t readSize = 64 * 1024);

    // One receive from `fd` into the buffer: the bytes read, 0 at the end
    // of the stream, -1 on an error (EINTR is retried).
    ssize_t readFrom(int fd);
    // Receives until at least `n` bytes are buffered; false at the end of
    // the stream or on an error.
    bool fillTo(int fd, size_t n);
    // Adds bytes as a read would.
    void append(const uint8_t* data, size_t len);

    size_t buffered() const { return m_end - m_start; }
    const uint8_t* data() const { return m_buf.data() + m_start; }
    void consume(size_t n);

    enum class Next {
        More,     // no complete message buffered
        Message,  // one taken out of the buffer
        BadSize,  // the header in front has a body-size field that is not
                  // digits: the stream cannot be followed (nothing taken)
    };
    struct Message {
        const uint8_t* header = nullptr;  // the header's bytes
        const uint8_t* body = nullptr;    // bodySize bytes after it
        uint32_t bodySize = 0;
    };
    // What the front of the buffer holds, without taking it.
    Next peek() const;
    // Takes the next complete message. Its bytes stay valid until the next
    // read or append.
    Next next(Message* message);

private:
    Next front(uint32_t* bodySize) const;
    void makeRoom(size_t room);

    std::vector<uint8_t> m_buf;
    size_t m_start = 0;
    size_t m_end = 0;
    size_t m_readSize;
};

// True when the fixed text of `header` (all but its variable fields) is the
// template's: the quick form of tunnel::findTemplateMismatch(header) < 0.
bool fixedTextMatches(const uint8_t* header);

}  // namespace broker_sim
