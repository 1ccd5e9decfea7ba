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

#include <cstdint>

struct Buffer;

namespace gateway {

class Pump {
public:
    // Each records an operation just posted, or just completed; false, with
    // nothing changed, for a second outstanding read (write) or for the
    // completion of a read (write) that is not outstanding.
    bool readPosted();
    bool readDone();
    bool writePosted();
    bool writeDone();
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
    bool m_reading = false;
    bool m_writing = false;
};

// Client to broker: one client read (up to a batch), then its messages,
// framed, in one send to the broker; the broker socket's other sends (the
// handshakes and probes) are this pump's writes too.
class ClientToBrokerPump : public Pump {
public:
    // A new connection: nothing outstanding.
    void reset() { resetOperations(); }
};

// Broker to client: one broker read (what the broker has, up to a batch),
// then the data bodies of its whole messages in one send to the client; the
// handshake replies are this pump's reads too.
class BrokerToClientPump : public Pump {
public:
    // A new connection: nothing outstanding.
    void reset() { resetOperations(); }
};

}  // namespace gateway
