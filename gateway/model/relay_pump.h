// The two directions of a relayed session, each a pump: it reads from one
// socket (its source) and writes what it read to the other (its sink), with
// at most one read and one write of its own outstanding.
//
//   ClientToBrokerPump  reads the desktop client, writes framed messages
//                       (and the handshakes and probes) to the broker;
//   BrokerToClientPump  reads the broker (messages, handshake replies),
//                       writes message bodies to the client.
//
// A pump keeps the bookkeeping of its outstanding operations, so that the
// session's pending counters are what the pumps hold, and the state of its
// direction between two completions. The session context decides what to
// post and when; the pump refuses what would break its bookkeeping (a second
// outstanding read or write, a completion of an operation it has not
// posted), and the context reports the refusal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "gateway/model/buffer.h"
#include "gateway/model/tunnel_header.h"

namespace gateway {

class Pump {
public:
    // Each records an operation just posted, or just completed; false, with
    // nothing changed, for a second outstanding read (write) or for the
    // completion of a read (write) that is not outstanding.
    bool readPosted() { return take(m_reading, true); }
    bool readDone() { return take(m_reading, false); }
    bool writePosted() { return take(m_writing, true); }
    bool writeDone() { return take(m_writing, false); }
    // The source (sink) socket closed: its outstanding read (write) will
    // never complete.
    void sourceClosed() { m_reading = false; }
    void sinkClosed() { m_writing = false; }

    bool reading() const { return m_reading; }
    bool writing() const { return m_writing; }
    int reads() const { return m_reading ? 1 : 0; }
    int writes() const { return m_writing ? 1 : 0; }
    // Nothing outstanding in this direction.
    bool idle() const { return !m_reading && !m_writing; }

protected:
    void resetOperations() { m_reading = m_writing = false; }

private:
    static bool take(bool& outstanding, bool posted) {
        if (outstanding == posted) return false;
        outstanding = posted;
        return true;
    }

    bool m_reading = false;
    bool m_writing = false;
};

// What the broker socket's outstanding send carries, in the relay.
enum SendKind : int {
    SEND_NONE = 0,   // nothing, or a handshake (outside the relay)
    SEND_PROBE = 1,  // a probe
    SEND_DATA = 2,   // framed client data (new, or resent after a recovery)
};

// Client to broker: one client read (up to a batch), then its messages,
// framed, in one send to the broker; the broker socket's other sends (the
// handshakes and probes) are this pump's writes too.
class ClientToBrokerPump : public Pump {
public:
    // A new connection: nothing outstanding, nothing being sent.
    void reset() {
        resetOperations();
        sendKind = SEND_NONE;
        readSize = 0;
    }
    // The broker socket closed: its send will not complete.
    void sinkClosed() {
        Pump::sinkClosed();
        sendKind = SEND_NONE;
    }

    SendKind sendKind = SEND_NONE;
    // Bytes the outstanding client read asked for.
    uint32_t readSize = 0;
};

// Where the broker message being put together stands.
enum ReadPhase : int {
    READ_NONE = 0,    // at a message boundary
    READ_HEADER = 2,  // its header, done bytes of it in
    READ_BODY = 3,    // its body (the header checked), done bytes of the message in
};

// Broker to client: one broker read (what the broker has, up to a batch),
// then the data bodies of its whole messages in one send to the client; the
// handshake replies are this pump's reads too. A message that a read left
// unfinished waits in the receive Buffer for the rest; a break of the broker
// link drops it (the broker sends it again).
class BrokerToClientPump : public Pump {
public:
    // A new connection: nothing outstanding, at a message boundary (the
    // receive Buffer stays: it belongs to the context, not the connection).
    void reset() {
        resetOperations();
        dropPartial();
        wanted = 0;
    }
    // The broker socket closed: its read will not complete, and a partial
    // message of it is dropped.
    void sourceClosed() {
        Pump::sourceClosed();
        dropPartial();
    }
    // A new broker link starts at a message boundary.
    void dropPartial() {
        phase = READ_NONE;
        done = 0;
    }

    // What collect found in the bytes of a read.
    enum class Collected {
        More,     // the bytes ran out first
        Header,   // a header is whole in the receive Buffer: to be checked
        Message,  // a message is whole: its body at *body, bodySize bytes
    };
    // Takes the bytes of a broker read from p (left of them) into the
    // message being put together, advancing both. After Header, the header
    // must be checked (setting the receive Buffer's bodySize, at most its
    // room) and headerChecked called before the next call. After Message the
    // pump is at a message boundary again; the body is in the read itself
    // when it came whole in it, else in the receive Buffer.
    Collected collect(const char*& p, uint32_t& left, const char** body);
    // The header in the receive Buffer passed its checks: its body is next.
    void headerChecked() { phase = READ_BODY; }

    // A handshake reply of size bytes is awaited.
    void expectReply(uint32_t size) {
        done = 0;
        wanted = size;
    }
    // Takes up to what the reply still wants from a read into the receive
    // Buffer (never past its end); returns the bytes taken.
    uint32_t collectReply(const char* data, uint32_t size);

    Buffer* receiveBuffer = nullptr;
    ReadPhase phase = READ_NONE;
    // Bytes of the current message (or handshake reply) in.
    uint32_t done = 0;
    // Handshake replies: bytes still to come.
    uint32_t wanted = 0;
};

// Inline: the relay calls it twice for every broker message.
inline BrokerToClientPump::Collected BrokerToClientPump::collect(const char*& p, uint32_t& left, const char** body) {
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
    dropPartial();
    return Collected::Message;
}

}  // namespace gateway
