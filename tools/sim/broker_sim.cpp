// Broker server simulator: blocking sockets, a thread per connection. A
// connection's reads take what the socket holds (MessageReader); the
// complete messages of one read are checked and counted under one hold of
// the lock, and their answers go out in one send.
#include "tools/sim/broker_sim.h"

#include "tools/sim/message_reader.h"

#include "gateway/model/tunnel_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace broker_sim {

using namespace tunnel;

const char* modeName(Mode mode) {
    switch (mode) {
        case Mode::Echo: return "echo";
        case Mode::Sink: return "sink";
        case Mode::Source: return "source";
        case Mode::RawEcho: return "raw";
    }
    return "?";
}

bool parseMode(const std::string& text, Mode* mode) {
    for (Mode m : {Mode::Echo, Mode::Sink, Mode::Source, Mode::RawEcho}) {
        if (text == modeName(m)) {
            *mode = m;
            return true;
        }
    }
    return false;
}

const char* badReplyName(BadReply bad) {
    switch (bad) {
        case BadReply::None: return "none";
        case BadReply::Marker: return "marker";
        case BadReply::ConnectionId: return "connection-id";
        case BadReply::Uuid: return "uuid";
        case BadReply::TotalTooBig: return "too-big";
    }
    return "?";
}

bool parseBadReply(const std::string& text, BadReply* bad) {
    for (BadReply b : {BadReply::None, BadReply::Marker, BadReply::ConnectionId, BadReply::Uuid,
                       BadReply::TotalTooBig}) {
        if (text == badReplyName(b)) {
            *bad = b;
            return true;
        }
    }
    return false;
}

uint8_t BrokerSim::patternByte(uint64_t offset) { return static_cast<uint8_t>(offset % 251); }

bool BrokerSim::countForTotal(uint32_t total, uint64_t upTo, uint64_t* count) {
    if (total == 0) {
        *count = 0;
        return true;
    }
    if (total >= TOTAL_LIMIT || upTo == 0) return false;
    const uint32_t top = totalAfter(upTo);  // 1 .. 999,999,999
    const uint64_t back = (static_cast<uint64_t>(top) + TOTAL_WRAP - total) % TOTAL_WRAP;
    if (back > upTo - 1) return false;
    *count = upTo - back;
    return true;
}

// ---------------------------------------------------------------------------
// Internal state
// ---------------------------------------------------------------------------

namespace {

struct Session {
    SessionStats stats;
    uint32_t key = 0;  // the connection id as a number
    // The connection that currently speaks for the session (0 none).
    uint64_t active = 0;
    // Data for the gateway: bytes [0, produced) exist; [0, sentCount) have
    // been handed to a send; bytes [historyStart, historyStart +
    // history.size()) are still held (echo). Source data is generated.
    uint64_t produced = 0;
    uint64_t sentCount = 0;
    uint64_t sentHigh = 0;  // the furthest sentCount ever reached
    uint64_t historyStart = 0;
    std::string history;
    uint64_t receivedCount = 0;
    std::string received;  // SessionStats::received, kept apart from the stats
    std::vector<AcceptedMessage> accepted;  // SessionStats::accepted, likewise
    std::vector<RecoverHandshakeRead> recoverHandshakes;  // likewise
    // Source mode: probes read and not yet answered (see sourceLoop).
    uint32_t probeAnswersOwed = 0;
    // Serialises everything sent for the session, so that messages never
    // interleave and a recovery's 'z' precedes its resends. Taken before
    // the simulator's lock, never while holding it.
    std::mutex outMutex;
};

struct Connection {
    uint64_t id = 0;
    int fd = -1;         // closed only under the simulator's lock
    bool broken = false; // shut down by the simulator
    bool finished = false;
    std::thread thread;
    std::thread sender;  // source mode
    std::shared_ptr<Session> session;
    uint32_t expectedSequence = 0;  // next sequence from the gateway (reader only)
    // Guarded by the simulator's lock: a break waiting for the gateway's
    // data to reach this running total (Faults::dropUntilTotal; -1 none),
    // and the running total of the last data header read on the link.
    int64_t dropUntil = -1;
    int64_t lastDataTotal = -1;
};

bool sendAll(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// True when sequence `a` comes before `b` (within half the sequence space,
// across the wrap).
bool olderSequence(uint32_t a, uint32_t b) {
    const uint32_t behind = (b + SEQUENCE_LIMIT - a) % SEQUENCE_LIMIT;
    return behind != 0 && behind < SEQUENCE_LIMIT / 2;
}

// True when the peer has already closed or reset the connection: nothing
// sent on it will be read any more.
bool peerGone(int fd) {
    uint8_t b = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        return false;
    }
}

std::string hex4(const uint8_t* b) {
    char s[16];
    std::snprintf(s, sizeof s, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    return s;
}

}  // namespace

struct BrokerSim::Impl {
    explicit Impl(const Options& o) : options(o), mode(o.mode), sourceBytes(o.sourceBytes), faults(o.faults) {}

    // The most bytes one send of framed messages carries (a batch may end
    // with a message that goes past it).
    static constexpr size_t kBatchBytes = 64 * 1024;

    Options options;

    mutable std::mutex mutex;
    std::condition_variable changed;
    uint64_t generation = 0;  // bumped on every change that a waiter may look for

    // Everything below is guarded by `mutex`.
    Mode mode;
    uint64_t sourceBytes;
    Faults faults;
    bool started = false;
    bool stopping = false;
    int listenFd = -1;
    uint16_t boundPort = 0;
    std::thread acceptThread;
    std::list<std::shared_ptr<Connection>> connections;
    std::map<uint32_t, std::shared_ptr<Session>> sessionsById;
    std::map<uint32_t, std::shared_ptr<Session>> sessionsByKey;
    uint32_t nextSessionId = 0;
    uint32_t nextConnectionKey = 0;
    uint64_t nextConnectionNumber = 1;
    Counters counters;
    std::vector<Violation> violations;

    // --- helpers, called with `mutex` held --------------------------------

    void bump() {
        ++generation;
        changed.notify_all();
    }

    void note(const std::string& text) {
        if (options.log) options.log(text);
    }

    void violation(const Connection& c, const std::string& text) {
        Violation v;
        v.sessionId = c.session ? c.session->stats.sessionId : 0;
        v.connection = c.id;
        v.text = text;
        ++counters.violations;
        if (violations.size() < 10000) violations.push_back(v);
        std::ostringstream line;
        line << "violation: session " << v.sessionId << " connection " << v.connection << ": " << text;
        note(line.str());
        bump();
    }

    void shutdownLocked(Connection& c) {
        c.broken = true;
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
        changed.notify_all();
    }

    // The connection speaks for its session: not broken, not dropping
    // what it reads before a break, not replaced by a newer one.
    bool isActive(const Connection& c) const {
        return !stopping && !c.broken && c.dropUntil < 0 && c.session && c.session->active == c.id;
    }

    // A mark was reached on `c`: with Faults::dropUntilTotal the link starts
    // dropping what it reads, else it is to be closed now (false).
    bool startDroppingLocked(Connection& c) {
        if (faults.dropUntilTotal < 0) return false;
        c.dropUntil = faults.dropUntilTotal;
        faults.dropUntilTotal = -1;
        note("link cut: reading on and dropping until total " + std::to_string(c.dropUntil));
        bump();
        return true;
    }

    // Closes a dropping link once the data it read reached its total.
    // True when it did.
    bool dropEndedLocked(Connection& c) {
        if (c.dropUntil < 0 || c.lastDataTotal < c.dropUntil) return false;
        ++counters.linksClosedByFault;
        note("closing link after the bytes dropped");
        shutdownLocked(c);
        bump();
        return true;
    }

    std::shared_ptr<Connection> findConnection(uint64_t id) {
        for (auto& c : connections) {
            if (c->id == id) return c;
        }
        return nullptr;
    }

    // --- waits ------------------------------------------------------------

    // Blocks while the stall fault is on; false when the link is gone.
    bool waitWhileStalled(Connection& c) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !faults.stall || stopping || c.broken; });
        return !stopping && !c.broken;
    }

    // The wait before a handshake reply: the stall, then the delay fault.
    bool handshakeDelay(Connection& c) {
        if (!waitWhileStalled(c)) return false;
        std::unique_lock<std::mutex> lock(mutex);
        const int ms = faults.handshakeDelayMs;
        if (ms > 0) {
            changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping || c.broken; });
        }
        return !stopping && !c.broken;
    }

    // --- sending ------------------------------------------------------------

    // Messages framed for one send: the whole of `bytes`, or, when the
    // closeAfterSent mark fell inside them, the first `cutAt` bytes and then
    // the link is closed.
    struct Outgoing {
        std::vector<uint8_t> bytes;
        size_t cutAt = SIZE_MAX;
        bool cut() const { return cutAt != SIZE_MAX; }
        void reset() {
            bytes.clear();
            cutAt = SIZE_MAX;
        }
    };

    // Frames one message of the session at the end of `out`: a data
    // message carries the next `len` bytes of the session's data (from
    // s.sentCount on) and advances the sent count; the fault counts apply.
    // Called with `mutex` held and s.outMutex taken by the caller. False
    // (nothing framed) when those data bytes are no longer held.
    bool frameLocked(Session& s, char type, uint32_t len, Outgoing& out) {
        const size_t at = out.bytes.size();
        out.bytes.resize(at + HEADER_SIZE + len);
        uint8_t* msg = out.bytes.data() + at;
        if (type == TYPE_DATA && !outgoingBytes(s, s.sentCount, len, msg + HEADER_SIZE)) {
            out.bytes.resize(at);
            return false;
        }
        uint32_t cut = len;
        bool closeAfter = false;
        const uint32_t totalBefore = totalAfter(s.sentCount);
        uint32_t seq = nextSequence(s.stats.lastSentSequence);
        s.stats.lastSentSequence = seq;
        if (type == TYPE_DATA) {
            if (s.sentCount < s.sentHigh) {
                s.stats.bytesResent += std::min<uint64_t>(len, s.sentHigh - s.sentCount);
            }
            s.sentCount += len;
            s.sentHigh = std::max(s.sentHigh, s.sentCount);
            s.stats.bytesSent += len;
            s.stats.sentTotal = totalAfter(s.sentCount);
        }
        uint32_t total = totalAfter(s.sentCount);
        uint32_t size = len;
        uint32_t session = s.stats.sessionId;
        char letter = type;
        bool spoilSize = false;
        if (faults.badSequence > 0) {
            --faults.badSequence;
            seq = nextSequence(seq);
        }
        if (faults.badTotal > 0) {
            --faults.badTotal;
            total = addToTotal(total, 1);
        }
        if (faults.badBodySize > 0) {
            --faults.badBodySize;
            size = faults.badBodySizeValue;
            total = type == TYPE_DATA ? addToTotal(totalBefore, size) : total;
        }
        if (faults.badDigits > 0) {
            --faults.badDigits;
            spoilSize = true;
        }
        if (faults.badType > 0) {
            --faults.badType;
            letter = 'X';
        }
        if (faults.badSessionId > 0) {
            --faults.badSessionId;
            session = (session + 1) % SESSION_FIELD_LIMIT;
        }
        if (type == TYPE_DATA && faults.closeAfterSent >= 0) {
            if (static_cast<int64_t>(len) >= faults.closeAfterSent) {
                cut = static_cast<uint32_t>(faults.closeAfterSent);
                faults.closeAfterSent = -1;
                closeAfter = true;
            } else {
                faults.closeAfterSent -= len;
            }
        }
        buildHeader(msg, letter, seq, total, size, session);
        if (spoilSize) std::memcpy(msg + HEADER_BODY_SIZE_OFFSET, "-00001", 6);
        if (type == TYPE_PROBE) {
            ++s.stats.probesAnswered;
            ++counters.probesAnswered;
        }
        if (closeAfter) out.cutAt = at + HEADER_SIZE + cut;
        return true;
    }

    // Frames the data the session has produced and not yet sent, in
    // messages of at most maxBodySize bytes, until `out` holds `limit`
    // bytes or the closeAfterSent mark is reached. Called with `mutex` held
    // and s.outMutex taken. False when the bytes the gateway lacks are no
    // longer held (a violation; the caller closes the link).
    bool frameProducedLocked(Connection& c, Session& s, Outgoing& out, size_t limit) {
        const uint32_t most = std::max<uint32_t>(options.maxBodySize, 1);
        while (!out.cut() && s.sentCount < s.produced && out.bytes.size() < limit) {
            const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(s.produced - s.sentCount, most));
            if (!frameLocked(s, TYPE_DATA, len, out)) {
                violation(c, "cannot resend: the data the gateway lacks is no longer held");
                return false;
            }
        }
        return true;
    }

    // Sends what `out` holds with one send (looping only over partial
    // sends), cut and followed by the closing of the link when the
    // closeAfterSent mark fell inside (or, with Faults::dropUntilTotal, by
    // the dropping of what is read until the link closes). The caller holds
    // s.outMutex. False when the link is gone.
    bool sendOutgoing(Connection& c, const Outgoing& out) {
        if (!out.cut()) return out.bytes.empty() || sendAll(c.fd, out.bytes.data(), out.bytes.size());
        sendAll(c.fd, out.bytes.data(), out.cutAt);
        std::lock_guard<std::mutex> lock(mutex);
        if (startDroppingLocked(c)) return !dropEndedLocked(c);
        ++counters.linksClosedByFault;
        note("closing link after the bytes sent");
        shutdownLocked(c);
        bump();
        return false;
    }

    // Copies the data bytes [from, from + len) of a session into `out`.
    // False when the bytes are no longer held. Called with `mutex` held.
    bool outgoingBytes(const Session& s, uint64_t from, uint32_t len, uint8_t* out) const {
        if (s.stats.mode == Mode::Source) {
            for (uint32_t i = 0; i < len; ++i) out[i] = patternByte(from + i);
            return true;
        }
        if (from < s.historyStart || from + len > s.historyStart + s.history.size()) return false;
        std::memcpy(out, s.history.data() + (from - s.historyStart), len);
        return true;
    }

    // Sends what is produced and not yet sent, in messages of at most
    // maxBodySize bytes, up to kBatchBytes a send. The caller holds
    // s.outMutex.
    bool flush(Connection& c, Session& s) {
        Outgoing out;
        for (;;) {
            bool held = true;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (c.dropUntil >= 0) return !c.broken;  // the reader drops until the link closes
                if (!isActive(c)) return false;
                if (s.sentCount >= s.produced) return true;
                out.reset();
                held = frameProducedLocked(c, s, out, kBatchBytes);
                bump();
            }
            if (!sendOutgoing(c, out)) return false;
            if (!held) {
                std::lock_guard<std::mutex> lock(mutex);
                shutdownLocked(c);
                return false;
            }
        }
    }

    // Source mode: this thread sends everything of the session, the data
    // and the answers to the gateway's probes (in the order they come due:
    // an answer cannot overtake data already handed to the socket). The
    // reading thread only counts the probes, so that it never waits for a
    // send that the gateway is not reading: the gateway's data keeps being
    // read whatever the other direction does.
    void sourceLoop(std::shared_ptr<Connection> c, std::shared_ptr<Session> s) {
        Outgoing out;
        while (waitWhileStalled(*c)) {
            // Up to kBatchBytes a send, so that stalls and probe answers get
            // a turn; the probe answers owed go before the next data.
            std::lock_guard<std::mutex> outLock(s->outMutex);
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (s->sentCount >= s->produced) {
                    // All sent: wait for a probe to answer.
                    changed.wait(lock, [&] { return !isActive(*c) || faults.stall || s->probeAnswersOwed > 0; });
                }
                if (!isActive(*c)) return;
                if (faults.stall) continue;
                out.reset();
                const uint32_t most = std::max<uint32_t>(options.maxBodySize, 1);
                while (!out.cut() && out.bytes.size() < kBatchBytes) {
                    if (s->probeAnswersOwed > 0) {
                        --s->probeAnswersOwed;
                        frameLocked(*s, TYPE_PROBE, 0, out);
                    } else if (s->sentCount < s->produced) {
                        frameLocked(*s, TYPE_DATA,
                                    static_cast<uint32_t>(std::min<uint64_t>(s->produced - s->sentCount, most)), out);
                    } else {
                        break;
                    }
                }
                bump();
            }
            if (!sendOutgoing(*c, out)) return;
        }
    }

    // --- connection handling -------------------------------------------------

    void serve(std::shared_ptr<Connection> c) {
        if (currentMode() == Mode::RawEcho) {
            serveRaw(*c);
        } else {
            serveTunnel(c);
        }
        if (c->sender.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                shutdownLocked(*c);
            }
            c->sender.join();
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (c->session && c->session->active == c->id) {
            c->session->active = 0;
            c->session->stats.connected = false;
        }
        if (c->fd >= 0) {
            ::close(c->fd);
            c->fd = -1;
        }
        c->finished = true;
        --counters.connectionsOpen;
        bump();
    }

    Mode currentMode() {
        std::lock_guard<std::mutex> lock(mutex);
        return mode;
    }

    void serveRaw(Connection& c) {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            if (!waitWhileStalled(c)) return;
            const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (!sendAll(c.fd, buf.data(), static_cast<size_t>(n))) return;
            std::lock_guard<std::mutex> lock(mutex);
            counters.rawBytesEchoed += static_cast<uint64_t>(n);
        }
    }

    void checkTemplate(Connection& c, const uint8_t* h) {
        const int at = findTemplateMismatch(h);
        if (at >= 0) {
            std::lock_guard<std::mutex> lock(mutex);
            violation(c, "header text differs from the template at offset " + std::to_string(at));
        }
    }

    // The same, with `mutex` held.
    void checkTemplateLocked(Connection& c, const uint8_t* h) {
        if (fixedTextMatches(h)) return;
        const int at = findTemplateMismatch(h);
        if (at >= 0) violation(c, "header text differs from the template at offset " + std::to_string(at));
    }

    void serveTunnel(std::shared_ptr<Connection> c) {
        // Reads take what the socket holds: what follows the handshake stays
        // in the reader for the relay.
        MessageReader in;
        uint8_t m[HANDSHAKE_MESSAGE_SIZE];
        if (!waitWhileStalled(*c)) return;
        if (!in.fillTo(c->fd, HEADER_SIZE)) return;
        std::memcpy(m, in.data(), HEADER_SIZE);
        HeaderFields f;
        const HeaderCheck_e parsed = parseHeader(m, &f);
        if (parsed != HEADER_OK || f.bodySize != HANDSHAKE_BODY_SIZE || f.type != TYPE_DATA) {
            std::lock_guard<std::mutex> lock(mutex);
            violation(*c, std::string("first message is not a handshake: ") +
                              (parsed != HEADER_OK ? headerCheckName(parsed)
                                                   : "type " + std::string(1, f.type) + " size " +
                                                         std::to_string(f.bodySize)));
            return;
        }
        if (!in.fillTo(c->fd, HANDSHAKE_MESSAGE_SIZE)) return;
        std::memcpy(m, in.data(), HANDSHAKE_MESSAGE_SIZE);
        in.consume(HANDSHAKE_MESSAGE_SIZE);
        checkTemplate(*c, m);
        const HandshakeBody body = readHandshakeBody(m);
        if (!reservedBytesZero(m)) {
            std::lock_guard<std::mutex> lock(mutex);
            violation(*c, "handshake reserved bytes are not zero");
        }
        bool ok = false;
        switch (body.marker) {
            case MARKER_INITIAL_HANDSHAKE: ok = initialHandshake(c, f, body); break;
            case MARKER_RECOVER_HANDSHAKE: ok = recoverHandshake(c, f, body); break;
            case MARKER_PING_REQUEST: ping(*c, f, body); return;
            default: {
                std::lock_guard<std::mutex> lock(mutex);
                violation(*c, std::string("first message has marker '") + body.marker + "'");
                return;
            }
        }
        if (ok) relay(*c, in);
    }

    bool initialHandshake(std::shared_ptr<Connection> c, const HeaderFields& f, const HandshakeBody& b) {
        std::shared_ptr<Session> s = std::make_shared<Session>();
        bool badMarker = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (f.sequence != 1 || f.runningTotal != 0 || f.sessionId != 0) {
                violation(*c, "initial handshake header: sequence " + std::to_string(f.sequence) + " total " +
                                  std::to_string(f.runningTotal) + " session " + std::to_string(f.sessionId) +
                                  " (expected 1, 0, 0)");
            }
            if (b.mode != MODE_IN_HOST && b.mode != MODE_STANDALONE) {
                violation(*c, std::string("initial handshake mode '") + b.mode + "'");
            }
            if (nextSessionId == 0 || nextSessionId >= SESSION_FIELD_LIMIT) nextSessionId = 1;
            s->stats.sessionId = nextSessionId++;
            if (nextConnectionKey == 0) nextConnectionKey = 1;
            s->key = nextConnectionKey++;
            putBigEndian32(s->stats.connectionId, s->key);
            std::memcpy(s->stats.uuid, b.uuid, 16);
            s->stats.mode = mode;
            s->stats.connections = 1;
            s->stats.connected = true;
            s->stats.lastReceivedSequence = f.sequence;
            s->stats.lastSentSequence = 1;  // the reply
            if (mode == Mode::Source) s->produced = sourceBytes;
            s->active = c->id;
            c->session = s;
            c->expectedSequence = nextSequence(f.sequence);
            sessionsById[s->stats.sessionId] = s;
            sessionsByKey[s->key] = s;
            ++counters.sessionsCreated;
            badMarker = faults.badInitialReply;
            faults.badInitialReply = false;
            note("session " + std::to_string(s->stats.sessionId) + " created");
            bump();
        }
        if (!handshakeDelay(*c)) return false;

        uint8_t reply[HANDSHAKE_MESSAGE_SIZE];
        buildHeader(reply, TYPE_DATA, 1, 0, HANDSHAKE_BODY_SIZE, s->stats.sessionId);
        HandshakeBody r;
        r.marker = badMarker ? 'X' : MARKER_INITIAL_HANDSHAKE_REPLY;
        std::memcpy(r.connectionId, s->stats.connectionId, 4);
        std::memcpy(r.uuid, s->stats.uuid, 16);
        sessionIdToBytes(s->stats.sessionId, r.sessionId);
        writeHandshakeBody(reply, r);
        {
            std::lock_guard<std::mutex> out(s->outMutex);
            if (!sendAll(c->fd, reply, sizeof reply)) return false;
        }
        startSource(c, s);
        return true;
    }

    bool recoverHandshake(std::shared_ptr<Connection> c, const HeaderFields& f, const HandshakeBody& b) {
        std::shared_ptr<Session> s;
        uint64_t resendFrom = 0;
        int slowMs = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = sessionsByKey.find(getBigEndian32(b.connectionId));
            if (it != sessionsByKey.end()) s = it->second;
            if (!s || std::memcmp(s->stats.uuid, b.uuid, 16) != 0 ||
                sessionIdFromBytes(b.sessionId) != s->stats.sessionId) {
                ++counters.recoveriesRejected;
                violation(*c, "recovery handshake for no known session (connection id " + hex4(b.connectionId) +
                                  ", session " + std::to_string(sessionIdFromBytes(b.sessionId)) + ")");
                return false;
            }
            if (peerGone(c->fd)) {
                // Read late (a stall): the gateway gave this attempt up and
                // may already be on a newer connection, which must keep the
                // session.
                ++counters.recoveriesStale;
                note("session " + std::to_string(s->stats.sessionId) +
                     ": recovery handshake of a connection already closed by the gateway, dropped");
                bump();
                return false;
            }
            if (olderSequence(f.sequence, s->stats.lastReceivedSequence)) {
                // Every message of the gateway advances the sequence, so a
                // '}' behind one already taken belongs to an attempt given
                // up since (its close may still be on its way): taking it
                // would drop the live connection.
                ++counters.recoveriesStale;
                note("session " + std::to_string(s->stats.sessionId) + ": recovery handshake with sequence " +
                     std::to_string(f.sequence) + ", older than " + std::to_string(s->stats.lastReceivedSequence) +
                     ": an attempt given up, dropped");
                bump();
                return false;
            }
            c->session = s;
            if (options.recordAccepted) {
                s->recoverHandshakes.push_back({f.sequence, f.runningTotal, s->accepted.size()});
            }
            if (f.sessionId != s->stats.sessionId % SESSION_FIELD_LIMIT) {
                violation(*c, "recovery handshake header session " + std::to_string(f.sessionId));
            }
            if (f.runningTotal != b.totalSent) {
                violation(*c, "recovery handshake header total " + std::to_string(f.runningTotal) +
                                  " differs from the total sent in its body " + std::to_string(b.totalSent));
            }
            if (b.mode != MODE_IN_HOST && b.mode != MODE_STANDALONE) {
                violation(*c, std::string("recovery handshake mode '") + b.mode + "'");
            }
            if (s->receivedCount < TOTAL_LIMIT && b.totalSent < totalAfter(s->receivedCount)) {
                violation(*c, "gateway reports sending " + std::to_string(b.totalSent) + " but " +
                                  std::to_string(totalAfter(s->receivedCount)) + " were received");
            }
            if (!countForTotal(b.totalReceived, s->sentCount, &resendFrom)) {
                violation(*c, "gateway reports receiving " + std::to_string(b.totalReceived) +
                                  ", more than was sent (" + std::to_string(totalAfter(s->sentCount)) + ")");
                return false;
            }
            if (faults.closeOnRecoverHandshake > 0) {
                --faults.closeOnRecoverHandshake;
                ++counters.linksClosedByFault;
                note("session " + std::to_string(s->stats.sessionId) +
                     ": closing link after the recovery handshake, unanswered");
                shutdownLocked(*c);
                bump();
                return false;
            }
            if (faults.slowRecoverReplies > 0) {
                --faults.slowRecoverReplies;
                slowMs = std::max(faults.slowRecoverReplyMs, 0);
            }
            // The session moves to this connection; the old one is dead to
            // the gateway anyway.
            if (s->active != 0 && s->active != c->id) {
                if (auto old = findConnection(s->active)) shutdownLocked(*old);
            }
            s->active = c->id;
            s->stats.connected = true;
            ++s->stats.connections;
            s->stats.gatewayReceivedTotal = b.totalReceived;
            s->stats.gatewaySentTotal = b.totalSent;
            s->stats.gatewayRetainedBytes = b.size;
            s->stats.lastReceivedSequence = f.sequence;
            c->expectedSequence = nextSequence(f.sequence);
            bump();
        }
        if (!handshakeDelay(*c)) return false;
        if (slowMs > 0) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::milliseconds(slowMs), [&] { return stopping || c->broken; });
            if (stopping || c->broken) return false;
        }

        std::lock_guard<std::mutex> out(s->outMutex);
        uint8_t reply[HANDSHAKE_MESSAGE_SIZE];
        bool cut = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!isActive(*c)) return false;
            const BadReply bad = faults.badRecoverReply;
            const int64_t badTotal = faults.badRecoverReplyTotal;
            faults.badRecoverReply = BadReply::None;
            if (bad != BadReply::None) faults.badRecoverReplyTotal = -1;
            if (faults.cutRecoverReply > 0) {
                --faults.cutRecoverReply;
                cut = true;
            }
            const uint32_t seq = nextSequence(s->stats.lastSentSequence);
            s->stats.lastSentSequence = seq;
            s->probeAnswersOwed = 0;  // probes of the old link are answered by the recovery
            s->sentCount = resendFrom;
            s->stats.sentTotal = totalAfter(resendFrom);
            const uint32_t received = totalAfter(s->receivedCount);
            buildHeader(reply, TYPE_DATA, seq, totalAfter(resendFrom), HANDSHAKE_BODY_SIZE, s->stats.sessionId);
            HandshakeBody r;
            r.marker = MARKER_RECOVER_HANDSHAKE_REPLY;
            std::memcpy(r.connectionId, s->stats.connectionId, 4);
            r.size = received;
            std::memcpy(r.uuid, s->stats.uuid, 16);
            sessionIdToBytes(s->stats.sessionId, r.sessionId);
            switch (bad) {
                case BadReply::None: break;
                case BadReply::Marker: r.marker = MARKER_INITIAL_HANDSHAKE_REPLY; break;
                case BadReply::ConnectionId: r.connectionId[3] ^= 0xFF; break;
                case BadReply::Uuid: r.uuid[15] ^= 0xFF; break;
                case BadReply::TotalTooBig: r.size = b.totalSent + 1; break;
            }
            if (bad != BadReply::None && bad != BadReply::TotalTooBig && badTotal >= 0) {
                r.size = static_cast<uint32_t>(badTotal);
            }
            writeHandshakeBody(reply, r);
            if (!cut) {
                s->stats.recoverReplyTotal = r.size;
                ++s->stats.recoveries;
                ++counters.recoveries;
                note("session " + std::to_string(s->stats.sessionId) + " recovered, R " + std::to_string(r.size) +
                     ", resending from " + std::to_string(resendFrom));
                bump();
            }
        }
        if (cut) {
            sendAll(c->fd, reply, sizeof reply / 2);
            std::lock_guard<std::mutex> lock(mutex);
            ++counters.linksClosedByFault;
            note("session " + std::to_string(s->stats.sessionId) +
                 ": closing link in the middle of the recovery reply");
            shutdownLocked(*c);
            bump();
            return false;
        }
        if (!sendAll(c->fd, reply, sizeof reply)) return false;
        if (s->stats.mode == Mode::Echo && !flush(*c, *s)) return false;
        startSource(c, s);
        return true;
    }

    void startSource(std::shared_ptr<Connection> c, std::shared_ptr<Session> s) {
        if (s->stats.mode != Mode::Source) return;
        c->sender = std::thread([this, c, s] { sourceLoop(c, s); });
    }

    void ping(Connection& c, const HeaderFields& f, const HandshakeBody& b) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (f.sequence != 1 || f.runningTotal != 0 || f.sessionId != PING_SESSION_ID || b.mode != MODE_PING) {
                violation(c, "ping request: sequence " + std::to_string(f.sequence) + " total " +
                                 std::to_string(f.runningTotal) + " session " + std::to_string(f.sessionId) +
                                 " mode '" + std::string(1, b.mode) + "'");
            }
        }
        if (!handshakeDelay(c)) return;
        uint8_t reply[HANDSHAKE_MESSAGE_SIZE];
        buildHeader(reply, TYPE_DATA, 1, 0, HANDSHAKE_BODY_SIZE, PING_SESSION_ID);
        HandshakeBody r;
        r.marker = MARKER_PING_REPLY;
        std::memcpy(r.uuid, b.uuid, 16);
        writeHandshakeBody(reply, r);
        if (!sendAll(c.fd, reply, sizeof reply)) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++counters.pingsAnswered;
            bump();
        }
        // Whatever follows is drained until the caller closes.
        uint8_t sink[512];
        while (::recv(c.fd, sink, sizeof sink, 0) > 0) {
        }
    }

    // The normal state: messages from the gateway, a read at a time,
    // checked, counted, echoed or sunk, probes answered.
    void relay(Connection& c, MessageReader& in) {
        std::shared_ptr<Session> s = c.session;
        Outgoing out;
        for (;;) {
            if (in.peek() != MessageReader::Next::More) {
                if (!drain(c, *s, in, out)) return;
                continue;
            }
            if (!waitWhileStalled(c)) return;
            if (in.readFrom(c.fd) <= 0) return;
        }
    }

    // Takes the complete messages the reader holds, in order, under one
    // hold of the lock: each header checked, each message counted (or cut
    // by the receive fault), and the answers (echoes, probe answers)
    // framed into `out`, which then goes out in one send. A stall that
    // begins meanwhile ends the batch after the message in hand: the
    // answers framed so far are sent, the rest waits in the reader. False
    // when the connection is done.
    bool drain(Connection& c, Session& s, MessageReader& in, Outgoing& out) {
        // The source mode's thread answers its probes (see sourceLoop): the
        // reader sends nothing then, and never waits for a send.
        std::unique_lock<std::mutex> outLock(s.outMutex, std::defer_lock);
        if (s.stats.mode != Mode::Source) outLock.lock();
        out.reset();
        bool more = true;           // keep reading after this batch
        bool closeReceived = false; // the closeAfterReceived mark was reached
        bool lost = false;          // data to echo is no longer held
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return !faults.stall || stopping || c.broken; });
            // Checked in the same hold of the lock as the headers below: a
            // link whose session a recovery has moved to another connection
            // may still hold messages read before the move, and checked
            // against the new link's counts they would look like wrong
            // running totals.
            if (stopping || c.broken) return false;
            MessageReader::Message m;
            while (!out.cut() && !faults.stall) {
                const MessageReader::Next what = in.next(&m);
                if (what == MessageReader::Next::More) break;
                checkTemplateLocked(c, m.header);
                if (what == MessageReader::Next::BadSize) {
                    violation(c, "body size field is not digits: the stream cannot be followed");
                    more = false;
                    break;
                }
                HeaderFields f;
                f.type = static_cast<char>(m.header[HEADER_TYPE_OFFSET]);
                f.bodySize = m.bodySize;
                const bool dropping = c.dropUntil >= 0;
                verifyHeader(c, s, m.header, f, !dropping);
                if (f.type == TYPE_DATA) c.lastDataTotal = f.runningTotal;
                if (dropping) {
                    ++counters.messagesDropped;
                    continue;
                }
                // The receive fault cuts the message at its mark. A link
                // already broken (by a fault on the sending side) neither
                // counts toward the mark nor breaks again.
                bool closeNow = false;
                uint32_t want = f.bodySize;
                if (f.type == TYPE_DATA && faults.closeAfterReceived >= 0 && isActive(c)) {
                    if (static_cast<int64_t>(want) >= faults.closeAfterReceived) {
                        closeNow = true;
                        want = static_cast<uint32_t>(faults.closeAfterReceived);
                        faults.closeAfterReceived = -1;
                    } else {
                        faults.closeAfterReceived -= want;
                    }
                }
                const bool whole = want == f.bodySize;
                if ((whole || (faults.countCutMessage && want > 0)) && !commit(c, s, f, m.body, want)) {
                    more = false;
                    break;
                }
                if (closeNow && startDroppingLocked(c)) continue;
                if (closeNow) {
                    closeReceived = true;
                    more = false;
                    break;
                }
                if (f.type == TYPE_PROBE && s.stats.mode == Mode::Source) {
                    ++s.probeAnswersOwed;
                } else if (f.type == TYPE_PROBE) {
                    frameLocked(s, TYPE_PROBE, 0, out);
                } else if (f.type == TYPE_DATA && s.stats.mode == Mode::Echo) {
                    if (!frameProducedLocked(c, s, out, SIZE_MAX)) {
                        lost = true;
                        more = false;
                        break;
                    }
                }
            }
            bump();
        }
        if (!sendOutgoing(c, out)) return false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (dropEndedLocked(c)) return false;
        }
        if (closeReceived || lost) {
            std::lock_guard<std::mutex> lock(mutex);
            if (closeReceived) {
                ++counters.linksClosedByFault;
                note("closing link after the bytes received");
            }
            shutdownLocked(c);
            bump();
        }
        return more;
    }

    // Checks one header from the gateway against the session's counters
    // (its running total only with `checkTotal`: not for a message dropped
    // behind a cut one). Called with `mutex` held; the size field is already
    // read.
    void verifyHeader(Connection& c, Session& s, const uint8_t* h, HeaderFields& f, bool checkTotal = true) {
        if (!readDigits(h + HEADER_SESSION_OFFSET, HEADER_SESSION_DIGITS, &f.sessionId)) {
            violation(c, "session field is not digits");
        } else if (f.sessionId != s.stats.sessionId % SESSION_FIELD_LIMIT) {
            violation(c, "wrong session id " + std::to_string(f.sessionId) + ", expected " +
                             std::to_string(s.stats.sessionId));
        }
        if (!readDigits(h + HEADER_SEQUENCE_OFFSET, HEADER_SEQUENCE_DIGITS, &f.sequence)) {
            violation(c, "sequence field is not digits");
            c.expectedSequence = nextSequence(c.expectedSequence);
        } else {
            if (f.sequence != c.expectedSequence) {
                violation(c, "wrong sequence number " + std::to_string(f.sequence) + ", expected " +
                                 std::to_string(c.expectedSequence));
            }
            c.expectedSequence = nextSequence(f.sequence);  // follow the gateway after a slip
        }
        const uint32_t received = totalAfter(s.receivedCount);
        uint32_t expectedTotal = received;
        if (f.type == TYPE_DATA) {
            expectedTotal = addToTotal(received, f.bodySize);
            if (f.bodySize == 0) violation(c, "data message without a body");
            if (f.bodySize > options.maxGatewayBodySize) {
                violation(c, "data body of " + std::to_string(f.bodySize) + " bytes, more than " +
                                 std::to_string(options.maxGatewayBodySize));
            }
        } else if (f.type == TYPE_PROBE) {
            if (f.bodySize != 0) violation(c, "probe with a body of " + std::to_string(f.bodySize) + " bytes");
        } else {
            violation(c, std::string("unknown message type '") + f.type + "'");
            return;  // no rule for its total
        }
        if (!readDigits(h + HEADER_TOTAL_OFFSET, HEADER_TOTAL_DIGITS, &f.runningTotal)) {
            violation(c, "total field is not digits");
        } else if (checkTotal && f.runningTotal != expectedTotal) {
            violation(c, "wrong running total " + std::to_string(f.runningTotal) + ", expected " +
                             std::to_string(expectedTotal));
        }
    }

    // Counts a whole message from the gateway (or, with countCutMessage,
    // the part of one before the receive fault's mark): its first `len`
    // body bytes. Called with `mutex` held. False when the connection no
    // longer speaks for its session.
    bool commit(Connection& c, Session& s, const HeaderFields& f, const uint8_t* body, size_t len) {
        if (!isActive(c)) return false;
        s.stats.lastReceivedSequence = f.sequence;
        if (options.recordAccepted) {
            s.accepted.push_back({f.sequence, f.runningTotal, static_cast<uint32_t>(len)});
        }
        if (f.type == TYPE_PROBE) {
            ++s.stats.probesReceived;
        } else if (f.type == TYPE_DATA) {
            ++s.stats.dataMessagesReceived;
            s.receivedCount += len;
            s.stats.bytesReceived = s.receivedCount;
            s.stats.receivedTotal = totalAfter(s.receivedCount);
            const size_t room = options.keepReceivedBytes > s.received.size()
                                    ? options.keepReceivedBytes - s.received.size()
                                    : 0;
            const size_t keep = std::min(room, len);
            s.received.append(reinterpret_cast<const char*>(body), keep);
            if (keep < len) s.stats.receivedTruncated = true;
            if (s.stats.mode == Mode::Echo) {
                s.history.append(reinterpret_cast<const char*>(body), len);
                s.produced += len;
                trimHistory(s);
            }
        }
        return true;
    }

    // Drops the oldest sent bytes once the history holds twice its limit.
    void trimHistory(Session& s) {
        const size_t limit = options.historyBytes;
        if (s.history.size() <= 2 * limit + 65536) return;
        const uint64_t drop =
            std::min<uint64_t>(s.history.size() - limit, s.sentCount > s.historyStart ? s.sentCount - s.historyStart : 0);
        s.history.erase(0, static_cast<size_t>(drop));
        s.historyStart += drop;
    }

    // --- accepting -----------------------------------------------------------

    void acceptLoop() {
        for (;;) {
            const int fd = ::accept(listenFd, nullptr, nullptr);
            const int err = errno;
            std::unique_lock<std::mutex> lock(mutex);
            if (stopping) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) {
                if (err != EINTR && err != ECONNABORTED) {
                    // Out of descriptors or memory: give it a moment.
                    changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return stopping; });
                }
                continue;
            }
            ++counters.connectionsAccepted;
            if (faults.refuse) {
                ++counters.connectionsRefused;
                ::close(fd);
                bump();
                continue;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            reapFinished();
            auto c = std::make_shared<Connection>();
            c->id = nextConnectionNumber++;
            c->fd = fd;
            connections.push_back(c);
            ++counters.connectionsOpen;
            c->thread = std::thread([this, c] { serve(c); });
            bump();
        }
    }

    // Joins the threads of finished connections (they no longer need the
    // lock) and forgets them. Called with `mutex` held.
    void reapFinished() {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->finished) {
                if ((*it)->thread.joinable()) (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// ---------------------------------------------------------------------------
// Public interface
// ---------------------------------------------------------------------------

BrokerSim::BrokerSim(const Options& options) : m_impl(new Impl(options)) {
    m_impl->nextSessionId = options.firstSessionId;
    m_impl->nextConnectionKey = options.firstConnectionId;
}

BrokerSim::~BrokerSim() { stop(); }

bool BrokerSim::start(std::string* error) {
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> lock(d.mutex);
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        if (d.listenFd >= 0) ::close(d.listenFd);
        d.listenFd = -1;
        return false;
    };
    if (d.started) {
        if (error) *error = "already started";
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(d.options.port);
    if (::inet_pton(AF_INET, d.options.bindAddress.c_str(), &addr.sin_addr) != 1) {
        if (error) *error = "bad bind address " + d.options.bindAddress;
        return false;
    }
    d.listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (d.listenFd < 0) return fail("socket");
    int one = 1;
    ::setsockopt(d.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(d.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
    if (::listen(d.listenFd, 4096) != 0) return fail("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(d.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
    d.boundPort = ntohs(addr.sin_port);
    d.started = true;
    d.stopping = false;
    d.acceptThread = std::thread([&d] { d.acceptLoop(); });
    return true;
}

void BrokerSim::stop() {
    Impl& d = *m_impl;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.started || d.stopping) return;
        d.stopping = true;
        if (d.listenFd >= 0) ::shutdown(d.listenFd, SHUT_RDWR);
        d.changed.notify_all();
    }
    if (d.acceptThread.joinable()) d.acceptThread.join();
    std::list<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        ::close(d.listenFd);
        d.listenFd = -1;
        for (auto& c : d.connections) d.shutdownLocked(*c);
        all.swap(d.connections);
    }
    for (auto& c : all) {
        if (c->thread.joinable()) c->thread.join();
    }
}

uint16_t BrokerSim::port() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->boundPort;
}

void BrokerSim::setMode(Mode mode) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->mode = mode;
}

Mode BrokerSim::mode() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->mode;
}

void BrokerSim::setSourceBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->sourceBytes = bytes;
}

Faults BrokerSim::faults() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->faults;
}

void BrokerSim::setFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->faults = faults;
    m_impl->bump();
}

void BrokerSim::updateFaults(const std::function<void(Faults&)>& change) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    change(m_impl->faults);
    m_impl->bump();
}

void BrokerSim::breakLinks() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    for (auto& c : m_impl->connections) {
        if (!c->finished) m_impl->shutdownLocked(*c);
    }
    m_impl->bump();
}

Counters BrokerSim::counters() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->counters;
}

namespace {

// The stats of a session; the received data (kept beside them) only when
// asked for.
void copyStats(const Session& from, SessionStats* to, bool withReceived) {
    *to = from.stats;
    if (withReceived) {
        to->received = from.received;
        to->accepted = from.accepted;
        to->recoverHandshakes = from.recoverHandshakes;
    }
}

}  // namespace

std::vector<SessionStats> BrokerSim::sessions(bool withReceived) const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::vector<SessionStats> out(m_impl->sessionsById.size());
    size_t i = 0;
    for (const auto& kv : m_impl->sessionsById) copyStats(*kv.second, &out[i++], withReceived);
    return out;
}

bool BrokerSim::session(uint32_t sessionId, SessionStats* stats, bool withReceived) const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto it = m_impl->sessionsById.find(sessionId);
    if (it == m_impl->sessionsById.end()) return false;
    copyStats(*it->second, stats, withReceived);
    return true;
}

std::vector<Violation> BrokerSim::violations() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->violations;
}

bool BrokerSim::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            seen = m_impl->generation;
        }
        if (condition()) return true;
        std::unique_lock<std::mutex> lock(m_impl->mutex);
        if (!m_impl->changed.wait_until(lock, deadline, [&] { return m_impl->generation != seen; })) {
            lock.unlock();
            return condition();
        }
    }
}

}  // namespace broker_sim
