// Broker server simulator: the server side of the gateway's tunnel, for
// tests and benchmarks.
//
// Plain blocking POSIX sockets and std::thread, none of the framework. One
// thread accepts; each connection gets a thread of its own (and, in source
// mode, a second one that sends). The simulator speaks the server side of
// the tunnel: it reads the first message of every connection as a
// handshake ('~' new session, '}' recovery, 'l' connectivity ping), answers
// '|', 'z' or 'k', keeps per-session counters in both directions so that a
// recovery gets the right 'z' (R = data body bytes it received) and resends
// what the gateway reports missing, verifies every header the gateway
// sends (violations are recorded), answers probes with a probe, and can
// misbehave on purpose.
//
// Typical use in a test:
//   broker_sim::BrokerSim sim;            // echo mode, port 0
//   ASSERT_TRUE(sim.start());
//   ... connect the gateway to sim.port() ...
//   sim.updateFaults([](broker_sim::Faults& f) { f.closeAfterReceived = 100; });
//   ASSERT_TRUE(sim.waitFor([&] { return sim.counters().recoveries == 1; }, 5s));
//   sim.stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace broker_sim {

enum class Mode {
    Echo,    // each data body received is sent back as data messages
    Sink,    // data is counted and kept, nothing is sent back
    Source,  // every session gets Options::sourceBytes of patternByte(); data from
             // the gateway is kept as in Sink; a thread of the connection sends
             // the data and the probe answers, so that the gateway's data is read
             // even while the gateway does not read
    RawEcho, // no header, no handshake: bytes are echoed as they come
};
const char* modeName(Mode mode);
bool parseMode(const std::string& text, Mode* mode);

// What a deliberately bad reply to a handshake gets wrong.
enum class BadReply {
    None,
    Marker,        // '|' / 'z' replaced by another letter
    ConnectionId,  // 'z': connection id not the session's
    Uuid,          // 'z': uuid not the session's
    TotalTooBig,   // 'z': R one above the total the gateway says it sent
};
const char* badReplyName(BadReply bad);
bool parseBadReply(const std::string& text, BadReply* bad);

// Misbehaviour on purpose. Counts are one-shot: they go down as they are
// used and the fault is over at 0 (or -1 for the two link breaks). The raw
// echo mode honours only stall and refuse (and breakLinks).
struct Faults {
    // Close the link once this many more data body bytes have come in (over
    // all connections, counted from when it was set). A message that
    // would cross the mark is read up to it and not counted; then -1.
    int64_t closeAfterReceived = -1;
    // With closeAfterReceived: the bytes of the message cut at the mark
    // count as received (a broker that counts body bytes as they arrive),
    // so that R falls inside the message and the gateway has to resend only
    // its tail. Lasting until changed.
    bool countCutMessage = false;
    // Close the link once this many more data body bytes have gone out. The
    // message that crosses the mark is sent cut at it; then -1.
    int64_t closeAfterSent = -1;
    // With either mark above: the link is not closed when the mark is
    // reached but once a data message whose header's running total is at
    // least this has been read on it (at once if one already was). The
    // messages read in between are dropped, as bytes a link loses in
    // flight: neither counted nor answered (only their session and sequence
    // are checked), and nothing more is sent on the link. A test that knows
    // where the gateway's data will end thus breaks the link only once the
    // gateway has framed all of it. Taken by the next mark reached; then -1.
    // (Running totals below the wrap.)
    int64_t dropUntilTotal = -1;
    // Each spoils the next N messages the simulator sends after the
    // handshake (data or probe answers).
    uint32_t badSequence = 0;   // a sequence number skipped
    uint32_t badTotal = 0;      // running total one too high
    uint32_t badBodySize = 0;   // announces badBodySizeValue (the total agrees with it)
    uint32_t badDigits = 0;     // body-size field "-00001"
    uint32_t badType = 0;       // type letter 'X'
    uint32_t badSessionId = 0;  // another session's id
    uint32_t badBodySizeValue = 999999;
    // The next '|' carries a wrong marker (the gateway ends the session).
    bool badInitialReply = false;
    // The next 'z' is wrong in this way.
    BadReply badRecoverReply = BadReply::None;
    // With a marker, connection id or uuid fault above: the R that wrong
    // reply carries instead of the true one (-1: the true one), so that a
    // gateway acting on a refused reply is misled. Used with it, once.
    int64_t badRecoverReplyTotal = -1;
    // Faults in the recovery handshake, each for the next N good '}':
    // The link is closed once the '}' is read, with no reply (the way a
    // broker ends a session: the gateway gives it up).
    uint32_t closeOnRecoverHandshake = 0;
    // Only the first half of the 'z' is sent, then the link is closed (the
    // gateway gives the session up too).
    uint32_t cutRecoverReply = 0;
    // The 'z' waits slowRecoverReplyMs first. Longer than the gateway's
    // RECOVER_HANDSHAKE_TIMEOUT, the attempt fails and is made again.
    uint32_t slowRecoverReplies = 0;
    int slowRecoverReplyMs = 0;
    // Lasting until changed:
    // Read nothing and answer nothing (a message whose read had already
    // begun is taken in, but its answer waits for the end of the stall).
    bool stall = false;
    bool refuse = false;       // accept and close at once
    int handshakeDelayMs = 0;  // wait before each '|', 'z' and 'k'
};

struct Options {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port, see BrokerSim::port()
    Mode mode = Mode::Echo;
    uint64_t sourceBytes = 0;          // Source: data bytes each session receives
    uint32_t maxBodySize = 1934;       // largest body sent (gateway SERVER_BUFFER_SIZE - 114)
    uint32_t maxGatewayBodySize = 398; // larger gateway data bodies are violations (CLIENT_BUFFER_SIZE - 114)
    uint32_t firstSessionId = 10000001;  // session ids stay below 100,000,000
    uint32_t firstConnectionId = 1;      // sent big-endian at offset 115
    size_t keepReceivedBytes = 16u << 20;  // per session: received data kept for inspection
    size_t historyBytes = 8u << 20;        // per session: sent data kept for resending
    bool recordAccepted = false;           // SessionStats::accepted and recoverHandshakes are kept
    Faults faults;
    // Called for every violation and notable event, with the simulator's
    // lock held: print or store, never call back into the simulator.
    std::function<void(const std::string&)> log;
};

// One message from the gateway as the simulator accepted it, in the order
// accepted: its header's sequence number and running total and the body
// bytes taken.
struct AcceptedMessage {
    uint32_t sequence = 0;
    uint32_t runningTotal = 0;
    uint32_t size = 0;
    bool operator==(const AcceptedMessage& o) const {
        return sequence == o.sequence && runningTotal == o.runningTotal && size == o.size;
    }
};

// A recovery handshake ('}') as the simulator read it, good or not: its
// header's sequence number and running total, and how many messages had
// been accepted before it.
struct RecoverHandshakeRead {
    uint32_t sequence = 0;
    uint32_t runningTotal = 0;
    size_t acceptedBefore = 0;
    bool operator==(const RecoverHandshakeRead& o) const {
        return sequence == o.sequence && runningTotal == o.runningTotal && acceptedBefore == o.acceptedBefore;
    }
};

struct SessionStats {
    uint32_t sessionId = 0;
    uint8_t connectionId[4] = {0, 0, 0, 0};
    uint8_t uuid[16] = {};
    Mode mode = Mode::Echo;
    bool connected = false;        // a connection currently carries it
    uint32_t connections = 0;      // '~' and every accepted '}'
    uint32_t recoveries = 0;       // accepted '}'
    uint64_t bytesReceived = 0;    // data body bytes accepted from the gateway
    uint64_t bytesSent = 0;        // data body bytes sent, resends included
    uint64_t bytesResent = 0;      // of which sent again after a recovery
    uint32_t receivedTotal = 0;    // running totals as on the wire
    uint32_t sentTotal = 0;
    uint32_t lastReceivedSequence = 0;  // gateway -> simulator
    uint32_t lastSentSequence = 0;      // simulator -> gateway
    uint32_t dataMessagesReceived = 0;
    uint32_t probesReceived = 0;
    uint32_t probesAnswered = 0;
    // The last recovery: what the gateway reported in '}' and R in 'z'.
    uint32_t gatewayReceivedTotal = 0;
    uint32_t gatewaySentTotal = 0;
    uint32_t gatewayRetainedBytes = 0;
    uint32_t recoverReplyTotal = 0;
    std::string received;          // data accepted, in order (up to keepReceivedBytes)
    bool receivedTruncated = false;
    // With Options::recordAccepted: every message accepted (data and
    // probes); filled like `received`.
    std::vector<AcceptedMessage> accepted;
    // With Options::recordAccepted: every recovery handshake read for the
    // session; filled like `received`.
    std::vector<RecoverHandshakeRead> recoverHandshakes;
};

struct Counters {
    uint64_t connectionsAccepted = 0;
    uint64_t connectionsRefused = 0;   // by the refuse fault
    uint64_t connectionsOpen = 0;
    uint64_t sessionsCreated = 0;
    uint64_t recoveries = 0;           // '}' answered with 'z'
    uint64_t recoveriesRejected = 0;   // '}' for no known session: closed unanswered
    // '}' of an attempt the gateway has given up: read only after the
    // gateway had closed its connection (it gave the attempt up while the
    // simulator was stalled), or carrying an older sequence than a '}' or
    // message already taken (a link that delivers late). Dropped and closed;
    // the session stays where it is.
    uint64_t recoveriesStale = 0;
    uint64_t pingsAnswered = 0;
    uint64_t probesAnswered = 0;
    uint64_t linksClosedByFault = 0;
    uint64_t messagesDropped = 0;      // read behind a cut (Faults::dropUntilTotal)
    uint64_t violations = 0;
    uint64_t rawBytesEchoed = 0;
};

struct Violation {
    uint32_t sessionId = 0;     // 0 before a session is known
    uint64_t connection = 0;    // connection number, from 1 in accept order
    std::string text;
};

class BrokerSim {
public:
    explicit BrokerSim(const Options& options = Options());
    ~BrokerSim();  // stops
    BrokerSim(const BrokerSim&) = delete;
    BrokerSim& operator=(const BrokerSim&) = delete;

    // Binds, listens and starts accepting. False (with a reason) when the
    // socket cannot be set up or when already started (a simulator starts
    // once; make a new one to listen again).
    bool start(std::string* error = nullptr);
    // Closes the listener and every connection and joins all threads. Safe
    // to call twice; the counters stay readable.
    void stop();
    uint16_t port() const;

    // The mode of sessions created from now on.
    void setMode(Mode mode);
    Mode mode() const;
    void setSourceBytes(uint64_t bytes);

    Faults faults() const;
    void setFaults(const Faults& faults);
    void updateFaults(const std::function<void(Faults&)>& change);

    // Closes every live connection now; the sessions stay for recovery.
    void breakLinks();

    Counters counters() const;
    // Every session in order of their ids; `withReceived` false leaves
    // SessionStats::received empty (cheap enough for polling loops).
    std::vector<SessionStats> sessions(bool withReceived = true) const;
    bool session(uint32_t sessionId, SessionStats* stats, bool withReceived = true) const;
    std::vector<Violation> violations() const;

    // Waits until `condition` (called without the simulator's lock, so it
    // may use the getters above) is true, re-checking on every change in
    // the simulator. False when the time ran out first.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

    // Byte `offset` of the source mode's data.
    static uint8_t patternByte(uint64_t offset);

    // The byte count c <= upTo, nearest to upTo, whose running total is
    // `total` (the inverse of tunnel::totalAfter up to the wrap). False
    // when there is none (a total of 0 means count 0).
    static bool countForTotal(uint32_t total, uint64_t upTo, uint64_t* count);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace broker_sim
