/*
 * Drives the broker simulator over loopback TCP from the gateway's side and checks it byte for
 * byte: handshakes, echo, probes, recovery, the data modes, injected faults, the violations it
 * records of the gateway, and its life cycle. Each test starts a BrokerSim and connects one or
 * more TinyGateway clients. A TinyGateway keeps the gateway's sequence and running-total counters
 * and builds and checks messages with the shared tunnel codec. The test then compares what comes
 * back with what the simulator reports through sessions(), counters(), faults() and violations().
 * Faults are armed with updateFaults between steps, and the tests read faults() back to see which
 * ones were spent.
 */
#include "tools/sim/broker_sim.h"

#include "gateway/model/tunnel_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace tunnel;
using broker_sim::BrokerSim;
using broker_sim::Faults;
using broker_sim::Mode;
using namespace std::chrono_literals;

// The process environment, passed unchanged to the spawned simulator program in the last test.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// The uuid every TinyGateway sends in its handshakes; replies are checked for carrying these same
// sixteen bytes back.
const uint8_t kUuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Turns the first HEADER_SIZE bytes into a string so that a mismatch against headerOf prints as
// readable text.
std::string headerText(const uint8_t* h) { return std::string(reinterpret_cast<const char*>(h), HEADER_SIZE); }

// Expected header text; the numeric fields are passed as already zero-padded digit strings, e.g.
// sequence "000001", total "000000000", size "000071", session "12345678", and everything between
// them is fixed text.
std::string headerOf(char type, const char* seq, const char* total, const char* size, const char* session) {
    return std::string("PUT /") + type + "/" + seq + "/" + total +
           " HTTP/1.1\r\nUser-Agent: Dalvo Proxy v1.6 \r\nContent-Length: " + size +
           "\r\nX-V-Session: " + session + "\r\n\r\n";
}

// Returns a connected socket or -1 when the connect fails, as it does once a simulator has
// stopped.
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // With this receive timeout, a blocking recv in readBytes fails after 5 s instead of hanging,
    // so a silent simulator turns into a failed assertion.
    timeval tv{5, 0};  // no test waits this long unless something is wrong
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// True when the peer closed (or reset) the connection within `ms`; data
// still pending before the end is read and dropped.
bool closedWithin(int fd, int ms) {
    // The deadline is fixed once, and the time left is recomputed on each pass, so draining many
    // pending reads still ends within ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Returns false when no time is left or when poll reports a timeout or an error.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        uint8_t b[4096];
        // The read is non-blocking because poll already said readable. A result of 0 (end of
        // stream) or below 0 (a reset) means closed; data is dropped and the loop goes on.
        if (::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0) return true;
    }
}

// True when anything, data or an end of stream, can be read within ms; the tests use false to show
// that the simulator held back an answer.
bool readableWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// The gateway's side of one session, kept as small as possible: its
// counters, a socket, and the codec.
class TinyGateway {
public:
    // Connects at once; when the connect fails, m_fd stays -1, which connected() reports. The port
    // is kept so that reconnect can open further connections to the same simulator.
    explicit TinyGateway(uint16_t port) : m_port(port) { m_fd = connectTo(port); }
    ~TinyGateway() { closeSocket(); }

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Sets m_fd to -1 after closing, so the destructor and a later reconnect never close the same
    // descriptor twice.
    void closeSocket() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // Closes the current connection before opening the next one, so the simulator sees the earlier
    // connection end unless the test holds a dup of it.
    bool reconnect() {
        closeSocket();
        m_fd = connectTo(m_port);
        return m_fd >= 0;
    }

    // Reads the local and peer address and port of the live socket as getsockname and getpeername
    // give them, in network byte order, for the handshake bodies.
    HandshakeEndpoints endpoints() const {
        HandshakeEndpoints e;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        e.localAddress = a.sin_addr.s_addr;
        e.localPort = a.sin_port;
        len = sizeof a;
        ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        e.peerAddress = a.sin_addr.s_addr;
        e.peerPort = a.sin_port;
        return e;
    }

    // Succeeds only when the whole message goes out in one call. MSG_NOSIGNAL makes a send on a
    // link the simulator closed fail with an error instead of raising SIGPIPE in the test process.
    bool sendBytes(const Bytes& b) { return ::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }

    // Loops because TCP may deliver a message in several pieces. Returns false on end of stream,
    // on a reset, or when the 5 s receive timeout runs out.
    bool readBytes(uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t r = ::recv(m_fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // Builds the '~' message: a data header with sequence 1, total 0 and session 0, carrying a
    // HANDSHAKE_BODY_SIZE body. The replies' size field "000071" shows that body size.
    Bytes initialHandshake() const {
        Bytes m(HANDSHAKE_MESSAGE_SIZE);
        buildHeader(m.data(), TYPE_DATA, 1, 0, HANDSHAKE_BODY_SIZE, 0);
        writeHandshakeBody(m.data(), initialHandshakeBody(kUuid, endpoints(), MODE_IN_HOST));
        return m;
    }

    // '~' and its '|'; takes the ids over as the gateway does.
    bool open(Bytes* replyOut = nullptr) {
        // The handshake uses sequence 1, so the first data message gets nextSequence(1), which is
        // 2, as the echoed "hello" in the byte-exact test shows.
        sendSequence = 1;
        if (!sendBytes(initialHandshake())) return false;
        Bytes reply(HANDSHAKE_MESSAGE_SIZE);
        if (!readBytes(reply.data(), reply.size())) return false;
        // The reply is copied out before the marker check, so a caller can still look at a refused
        // reply, as BadRepliesToHandshakes does.
        if (replyOut) *replyOut = reply;
        const HandshakeBody b = readHandshakeBody(reply.data());
        // On any other marker, false is returned and none of the ids or counters are taken.
        if (b.marker != MARKER_INITIAL_HANDSHAKE_REPLY) return false;
        // Connection id, session bytes and uuid are kept as received, because the '}' of a later
        // recovery must carry them back.
        std::memcpy(connectionId, b.connectionId, 4);
        std::memcpy(sessionBytes, b.sessionId, 4);
        std::memcpy(uuid, b.uuid, 16);
        sessionId = sessionIdFromBytes(b.sessionId);
        // The reply itself carries sequence 1, so the next message expected from the simulator is
        // sequence 2; the received total stays 0.
        lastReceivedSequence = 1;
        return true;
    }

    // Sequence and total advance before the header is built, so each message carries the total
    // including its own body: "hello" right after open goes out as sequence 2, total 5.
    Bytes dataMessage(const std::string& body) {
        sendSequence = nextSequence(sendSequence);
        sentTotal = addToTotal(sentTotal, static_cast<uint32_t>(body.size()));
        Bytes m(HEADER_SIZE + body.size());
        buildHeader(m.data(), TYPE_DATA, sendSequence, sentTotal, static_cast<uint32_t>(body.size()), sessionId);
        std::memcpy(m.data() + HEADER_SIZE, body.data(), body.size());
        retained += body;
        return m;
    }
    bool sendData(const std::string& body) { return sendBytes(dataMessage(body)); }

    // A probe takes a sequence number but carries the unchanged sent total and no body: after
    // "hello" it is sequence 3, total 5.
    Bytes probe() {
        sendSequence = nextSequence(sendSequence);
        Bytes m(HEADER_SIZE);
        buildHeader(m.data(), TYPE_PROBE, sendSequence, sentTotal, 0, sessionId);
        return m;
    }
    bool sendProbe() { return sendBytes(probe()); }

    // One message from the simulator: the raw header bytes, the body, and the result of the
    // gateway-side header check.
    struct Message {
        Bytes header;
        std::string body;
        HeaderCheckResult check;
    };

    // One message from the simulator, checked as the gateway checks it; the
    // counters advance only for a good one.
    bool readMessage(Message* m) {
        // Header and body are reset first, so a failed read leaves nothing from the previous
        // message in m.
        m->header.assign(HEADER_SIZE, 0);
        m->body.clear();
        if (!readBytes(m->header.data(), HEADER_SIZE)) return false;
        // The header is checked against the session id, the last received sequence and the
        // received total, the state the next message must follow.
        m->check = checkReceivedHeader(m->header.data(), {sessionId, lastReceivedSequence, receivedTotal}, 2048);
        // On a failed check the call still returns true, with the body left unread in the socket
        // and the counters unchanged. The caller judges by m->check.code, and the link is out of
        // step from then on.
        if (m->check.code != HEADER_OK) return true;
        m->body.resize(m->check.fields.bodySize);
        if (!m->body.empty() && !readBytes(reinterpret_cast<uint8_t*>(&m->body[0]), m->body.size())) return false;
        // Any good message moves the sequence on, probes included; only data bodies add to the
        // received total and to received.
        lastReceivedSequence = m->check.fields.sequence;
        if (m->check.fields.type == TYPE_DATA) {
            receivedTotal = addToTotal(receivedTotal, static_cast<uint32_t>(m->body.size()));
            received += m->body;
        }
        return true;
    }

    // The '}' for the current connection.
    Bytes recoverHandshake(uint32_t retainedBytes) {
        // The '}' takes the next sequence and carries the sent total. Its body reports the
        // received and sent totals and the retained byte count together with the session's ids,
        // which the simulator compares against its own state.
        sendSequence = nextSequence(sendSequence);
        Bytes m(HANDSHAKE_MESSAGE_SIZE);
        buildHeader(m.data(), TYPE_DATA, sendSequence, sentTotal, HANDSHAKE_BODY_SIZE, sessionId);
        writeHandshakeBody(m.data(), recoverHandshakeBody(connectionId, sessionBytes, uuid, receivedTotal, sentTotal,
                                                          retainedBytes, endpoints(), MODE_IN_HOST));
        return m;
    }

    // A new connection with '}' and its 'z'; the sequence is re-seeded
    // from the reply's header as the gateway does.
    bool recover(Bytes* replyOut, uint32_t retainedBytes) {
        // Reconnects first; closing the old descriptor ends that connection only when no dup of it
        // is held.
        if (!reconnect()) return false;
        if (!sendBytes(recoverHandshake(retainedBytes))) return false;
        replyOut->assign(HANDSHAKE_MESSAGE_SIZE, 0);
        if (!readBytes(replyOut->data(), replyOut->size())) return false;
        uint32_t s = 0;
        // Only the reply's sequence is taken over, so the next check expects what follows it. When
        // the digits do not parse, the old value stays. Marker and R are not checked here, so this
        // returns true for any full-length reply, and tests inspect refused replies through
        // replyOut.
        if (readDigits(replyOut->data() + HEADER_SEQUENCE_OFFSET, HEADER_SEQUENCE_DIGITS, &s)) lastReceivedSequence = s;
        return true;
    }

    // The counters are public so a test can set them to what a real gateway would do after a
    // recovery or a slip, e.g. sentTotal set back to R before resending.
    uint32_t sendSequence = 0;
    uint32_t sentTotal = 0;
    uint32_t lastReceivedSequence = 0;
    uint32_t receivedTotal = 0;
    uint32_t sessionId = 0;
    uint8_t connectionId[4] = {};
    uint8_t sessionBytes[4] = {};
    uint8_t uuid[16] = {};
    std::string received;
    std::string retained;

private:
    uint16_t m_port;
    int m_fd = -1;
};

// Fixed ids make replies predictable: session 12345678 appears as the header's eight session
// digits, and connection id 0x0A0B0C0D appears as the bytes 0A 0B 0C 0D in reply bodies.
broker_sim::Options exampleOptions() {
    broker_sim::Options o;
    o.firstSessionId = 12345678;
    o.firstConnectionId = 0x0A0B0C0D;
    return o;
}

// The simulator's pattern bytes for stream positions from to from+n-1, so a piece from anywhere in
// a generated stream can be compared; pattern(0, 10000) is the whole of a 10000-byte source.
std::string pattern(uint64_t from, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(BrokerSim::patternByte(from + i));
    return s;
}

// Records a failure unless exactly one session exists, and returns default stats when there is
// none, so callers never read from an empty list.
broker_sim::SessionStats onlySession(const BrokerSim& sim) {
    const auto all = sim.sessions();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? broker_sim::SessionStats() : all.front();
}

// One violation per line, appended to failure messages so that a failing count shows what was
// recorded.
std::string violationsText(const BrokerSim& sim) {
    std::string s;
    for (const auto& v : sim.violations()) s += v.text + "\n";
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers
// ---------------------------------------------------------------------------

TEST(BrokerSim, CountForTotalInvertsTheRunningTotal) {
    // Each case gives a running-total field value, the bytes sent so far (upTo), whether a byte
    // count up to upTo maps to that total, and which count. By these cases the total wraps: a
    // count of 1000000000 has total 1 and 1000000010 has total 11. A total of 999999990 within
    // 1000000010 bytes can only mean 999999990.
    struct Case { uint32_t total; uint64_t upTo; bool ok; uint64_t count; } cases[] = {
        {0, 0, true, 0},
        {0, 500, true, 0},
        {5, 11, true, 5},
        {11, 11, true, 11},
        {12, 11, false, 0},               // more than was sent
        {5, 0, false, 0},
        {1, 1000000000ull, true, 1000000000ull},  // after the first wrap
        {999999999, 1000000000ull, true, 999999999},
        {999999990, 1000000010ull, true, 999999990},
        {11, 1000000010ull, true, 1000000010ull},
        {TOTAL_LIMIT, 5, false, 0},
    };
    for (const auto& c : cases) {
        // Seeded with a value no case expects, so a call that returns true without writing its
        // result fails the comparison.
        uint64_t got = 777;
        EXPECT_EQ(BrokerSim::countForTotal(c.total, c.upTo, &got), c.ok) << c.total << " " << c.upTo;
        if (c.ok) {
            EXPECT_EQ(got, c.count) << c.total << " " << c.upTo;
            // The found count must map back to the total through totalAfter, so each accepted case
            // is a round trip.
            EXPECT_EQ(totalAfter(got), c.total);
        }
    }
}

TEST(BrokerSim, ModeAndBadReplyNamesParse) {
    // Every mode's printed name parses back to the same mode.
    for (Mode m : {Mode::Echo, Mode::Sink, Mode::Source, Mode::RawEcho}) {
        Mode back = Mode::Echo;
        ASSERT_TRUE(broker_sim::parseMode(broker_sim::modeName(m), &back));
        EXPECT_EQ(back, m);
    }
    Mode m;
    // Unknown names are refused for modes, and an empty string for bad replies.
    EXPECT_FALSE(broker_sim::parseMode("loud", &m));
    broker_sim::BadReply b;
    ASSERT_TRUE(broker_sim::parseBadReply("connection-id", &b));
    EXPECT_EQ(b, broker_sim::BadReply::ConnectionId);
    EXPECT_FALSE(broker_sim::parseBadReply("", &b));
}

// ---------------------------------------------------------------------------
// The worked examples end to end
// ---------------------------------------------------------------------------

TEST(BrokerSim, HandshakeEchoAndProbeAreByteExact) {
    // exampleOptions fixes the session and connection ids, so the whole reply can be compared byte
    // for byte.
    BrokerSim sim(exampleOptions());
    ASSERT_TRUE(sim.start());
    ASSERT_NE(sim.port(), 0);
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.connected());

    Bytes reply;
    ASSERT_TRUE(gw.open(&reply));
    // '|': header D 000001 000000000 000071 12345678; body '|', the
    // connection id, the gateway's uuid echoed, the session id LE.
    EXPECT_EQ(headerText(reply.data()), headerOf('D', "000001", "000000000", "000071", "12345678"));
    // Body offsets are message offsets minus the 114-byte header: the uuid at 131 lands at 17, and
    // the session id bytes at 181 land at 67; all other body bytes are zero.
    Bytes body(reply.begin() + HEADER_SIZE, reply.end());
    Bytes expected(HANDSHAKE_BODY_SIZE, 0);
    expected[0] = '|';
    std::memcpy(&expected[1], "\x0A\x0B\x0C\x0D", 4);
    std::memcpy(&expected[131 - 114], kUuid, 16);
    std::memcpy(&expected[181 - 114], "\x4E\x61\xBC\x00", 4);
    EXPECT_EQ(body, expected);
    EXPECT_EQ(gw.sessionId, 12345678u);

    // "hello" comes back as the very same 119 bytes.
    const Bytes hello = gw.dataMessage("hello");
    ASSERT_TRUE(gw.sendBytes(hello));
    Bytes echo(hello.size());
    ASSERT_TRUE(gw.readBytes(echo.data(), echo.size()));
    EXPECT_EQ(echo, hello);

    // The probe after it is answered by the same 114 bytes.
    const Bytes probe = gw.probe();
    ASSERT_TRUE(gw.sendBytes(probe));
    Bytes answer(HEADER_SIZE);
    ASSERT_TRUE(gw.readBytes(answer.data(), answer.size()));
    EXPECT_EQ(answer, probe);
    // The probe after "hello" is sequence 3 with the total still 5 and size 0.
    EXPECT_EQ(headerText(answer.data()), headerOf('P', "000003", "000000005", "000000", "12345678"));

    // The simulator updates its counters on its own thread, possibly after the answer was already
    // read, so they are polled rather than read once.
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().probesAnswered == 1; }, 5s));
    const auto s = onlySession(sim);
    EXPECT_EQ(s.received, "hello");
    EXPECT_EQ(s.bytesReceived, 5u);
    EXPECT_EQ(s.bytesSent, 5u);
    EXPECT_EQ(s.probesReceived, 1u);
    // Both directions stand at 3: the simulator received '~', "hello" and the probe, and sent '|',
    // the echo and the probe answer.
    EXPECT_EQ(s.lastReceivedSequence, 3u);
    EXPECT_EQ(s.lastSentSequence, 3u);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(sim.counters().sessionsCreated, 1u);
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, RecoveryAfterAForcedBreakGetsTheRightR) {
    BrokerSim sim(exampleOptions());
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    TinyGateway::Message m;
    ASSERT_TRUE(gw.sendData("hello"));
    ASSERT_TRUE(gw.readMessage(&m));
    ASSERT_EQ(m.check.code, HEADER_OK);
    ASSERT_TRUE(gw.sendProbe());
    ASSERT_TRUE(gw.readMessage(&m));
    ASSERT_EQ(m.check.fields.type, TYPE_PROBE);

    // The simulator reads 3 bytes of "world!" and breaks the link: the
    // message is not counted.
    sim.updateFaults([](Faults& f) { f.closeAfterReceived = 3; });
    ASSERT_TRUE(gw.sendData("world!"));
    EXPECT_TRUE(closedWithin(gw.fd(), 5000));
    // -1 after the break shows that the one-shot fault was spent.
    EXPECT_EQ(sim.faults().closeAfterReceived, -1);

    // '}' from the gateway: sequence 5, total 11, received 5, retained 11.
    Bytes z;
    // 11 retained: the gateway keeps both "hello" and "world!", since it cannot know how much the
    // broker got.
    ASSERT_TRUE(gw.recover(&z, 11));
    // Reply sequence 4 follows the simulator's own 1 to 3. Total 5 is what it has sent, which here
    // equals what the gateway received.
    EXPECT_EQ(headerText(z.data()), headerOf('D', "000004", "000000005", "000071", "12345678"));
    Bytes expected(HANDSHAKE_BODY_SIZE, 0);
    expected[0] = 'z';
    std::memcpy(&expected[1], "\x0A\x0B\x0C\x0D", 4);
    // R sits at message offset 127, body offset 13, as four bytes giving 5: of the gateway's 11
    // bytes only "hello" was counted.
    std::memcpy(&expected[127 - 114], "\x00\x00\x00\x05", 4);
    std::memcpy(&expected[131 - 114], kUuid, 16);
    std::memcpy(&expected[181 - 114], "\x4E\x61\xBC\x00", 4);
    EXPECT_EQ(Bytes(z.begin() + HEADER_SIZE, z.end()), expected);

    // The gateway resends "world!" with a new sequence and its first total;
    // the echo continues from the reply's sequence.
    gw.sentTotal = 5;
    const Bytes world = gw.dataMessage("world!");
    EXPECT_EQ(headerText(world.data()), headerOf('D', "000006", "000000011", "000006", "12345678"));
    ASSERT_TRUE(gw.sendBytes(world));
    ASSERT_TRUE(gw.readMessage(&m));
    ASSERT_EQ(m.check.code, HEADER_OK) << headerCheckName(m.check.code);
    // The echo takes the simulator's next sequence after its reply's 4, and total 11, the 5 + 6
    // bytes the simulator has now sent.
    EXPECT_EQ(headerText(m.header.data()), headerOf('D', "000005", "000000011", "000006", "12345678"));
    EXPECT_EQ(m.body, "world!");

    // Polled, because bytesSent moves on the simulator's thread after the echo is written.
    ASSERT_TRUE(sim.waitFor([&] { return onlySession(sim).bytesSent == 11; }, 5s));
    const auto s = onlySession(sim);
    EXPECT_EQ(s.received, "helloworld!");
    EXPECT_EQ(s.recoveries, 1u);
    EXPECT_EQ(s.connections, 2u);
    EXPECT_EQ(s.recoverReplyTotal, 5u);
    // These are the figures the '}' reported: received 5, sent 11, retained 11.
    EXPECT_EQ(s.gatewayReceivedTotal, 5u);
    EXPECT_EQ(s.gatewaySentTotal, 11u);
    EXPECT_EQ(s.gatewayRetainedBytes, 11u);
    // Nothing is resent, because the gateway's received total 5 equals all that the simulator had
    // sent.
    EXPECT_EQ(s.bytesResent, 0u);
    EXPECT_EQ(sim.counters().linksClosedByFault, 1u);
    EXPECT_EQ(sim.counters().recoveries, 1u);
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, ACutMessageCanCountUpToTheCut) {
    BrokerSim sim(exampleOptions());
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    TinyGateway::Message m;
    ASSERT_TRUE(gw.sendData("hello"));
    ASSERT_TRUE(gw.readMessage(&m));
    // With countCutMessage, the 3 bytes read before the break count, so R becomes 5 + 3 = 8.
    sim.updateFaults([](Faults& f) {
        f.closeAfterReceived = 3;
        f.countCutMessage = true;
    });
    ASSERT_TRUE(gw.sendData("world!"));
    EXPECT_TRUE(closedWithin(gw.fd(), 5000));
    // R = 8: "wor" is in; the gateway resends the tail "ld!" as a message of
    // its own, with the total "world!" had.
    Bytes z;
    ASSERT_TRUE(gw.recover(&z, 11));
    EXPECT_EQ(readHandshakeBody(z.data()).size, 8u);
    // The total restarts from R = 8, so the tail's total is 11. Its sequence is 5: '~' 1, "hello"
    // 2, "world!" 3, '}' 4.
    gw.sentTotal = 8;
    const Bytes tail = gw.dataMessage("ld!");
    EXPECT_EQ(headerText(tail.data()), headerOf('D', "000005", "000000011", "000003", "12345678"));
    ASSERT_TRUE(gw.sendBytes(tail));
    ASSERT_TRUE(sim.waitFor([&] { return onlySession(sim).bytesReceived == 11; }, 5s));
    EXPECT_EQ(onlySession(sim).received, "helloworld!");
    // The echo: "wor" and "ld!" come back after the reply.
    std::string echoed;
    while (echoed.size() < 6) {
        ASSERT_TRUE(gw.readMessage(&m));
        ASSERT_EQ(m.check.code, HEADER_OK) << headerCheckName(m.check.code);
        echoed += m.body;
    }
    EXPECT_EQ(echoed, "world!");
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, RecoveryResendsWhatTheGatewayLacks) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    ASSERT_TRUE(gw.sendData("abc"));
    // Waits until the echo of "abc" has been written (bytesSent 3) while the gateway has read none
    // of it.
    ASSERT_TRUE(sim.waitFor([&] { return onlySession(sim).bytesSent == 3; }, 5s));

    // The link breaks before the gateway has read the echo.
    sim.breakLinks();
    EXPECT_TRUE(closedWithin(gw.fd(), 5000));
    Bytes z;
    // The gateway's received total is still 0 because it never read the echo, and it retains the 3
    // bytes it sent.
    ASSERT_TRUE(gw.recover(&z, 3));
    const HandshakeBody b = readHandshakeBody(z.data());
    EXPECT_EQ(b.marker, 'z');
    EXPECT_EQ(b.size, 3u);  // R: the broker has all of "abc"
    // The reply's total is the gateway's received total: the echo comes
    // again, after the reply, with total 3.
    EXPECT_EQ(headerText(z.data()).substr(0, 24), "PUT /D/000003/000000000 ");
    TinyGateway::Message m;
    ASSERT_TRUE(gw.readMessage(&m));
    ASSERT_EQ(m.check.code, HEADER_OK) << headerCheckName(m.check.code);
    EXPECT_EQ(m.body, "abc");
    // The resent echo takes sequence 4 and total 3, continuing after the reply.
    EXPECT_EQ(m.check.fields.sequence, 4u);
    EXPECT_EQ(m.check.fields.runningTotal, 3u);
    // With the false argument, sessions() leaves the received data out, as the empty check shows;
    // session(id) fills it in.
    ASSERT_TRUE(sim.waitFor([&] { return sim.sessions(false).front().bytesResent == 3; }, 5s));
    EXPECT_TRUE(sim.sessions(false).front().received.empty());
    broker_sim::SessionStats one;
    ASSERT_TRUE(sim.session(sim.sessions(false).front().sessionId, &one));
    EXPECT_EQ(one.received, "abc");
    // An id the simulator never issued returns false.
    EXPECT_FALSE(sim.session(one.sessionId + 1, &one));
    // bytesSent counts the resent bytes as well: 3 + 3 = 6.
    EXPECT_EQ(onlySession(sim).bytesSent, 6u);
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, RecoveryOnASecondConnectionClosesTheFirst) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    ASSERT_TRUE(gw.sendData("one"));
    TinyGateway::Message m;
    ASSERT_TRUE(gw.readMessage(&m));
    // The dup keeps the first connection open on the test's side once recover has closed m_fd, so
    // an end seen on it can only come from the simulator.
    const int first = ::dup(gw.fd());  // the old connection stays open on our side
    Bytes z;
    ASSERT_TRUE(gw.recover(&z, 3));
    // R 3: the simulator had all of "one".
    EXPECT_EQ(readHandshakeBody(z.data()).size, 3u);
    // Moving the session to the new connection makes the simulator close the old one.
    EXPECT_TRUE(closedWithin(first, 5000));
    ::close(first);
    ASSERT_TRUE(gw.sendData("two"));
    ASSERT_TRUE(gw.readMessage(&m));
    EXPECT_EQ(m.check.code, HEADER_OK);
    EXPECT_EQ(m.body, "two");
    EXPECT_EQ(onlySession(sim).received, "onetwo");
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, UnknownRecoveryIsClosedUnanswered) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    // The session was never opened, so the '}' names an id the simulator does not know.
    gw.sessionId = 4242;
    sessionIdToBytes(4242, gw.sessionBytes);
    Bytes z;
    // The simulator closes without a reply, so recover's read of the reply fails.
    EXPECT_FALSE(gw.recover(&z, 0));
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().recoveriesRejected == 1; }, 5s));
    EXPECT_EQ(sim.counters().recoveries, 0u);
    // The rejected recovery is also recorded as a violation.
    EXPECT_EQ(sim.counters().violations, 1u);
}

// ---------------------------------------------------------------------------
// Data modes
// ---------------------------------------------------------------------------

TEST(BrokerSim, SourceModeSendsThePatternAndStillAnswersProbes) {
    broker_sim::Options o;
    o.mode = Mode::Source;
    o.sourceBytes = 10000;
    BrokerSim sim(o);
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    ASSERT_TRUE(gw.sendProbe());
    int probes = 0;
    // Loops until all data and the probe answer are in, however the two interleave.
    while (gw.received.size() < 10000 || probes == 0) {
        TinyGateway::Message m;
        ASSERT_TRUE(gw.readMessage(&m));
        ASSERT_EQ(m.check.code, HEADER_OK) << headerCheckName(m.check.code);
        // Each source message body is at most 1934 bytes.
        EXPECT_LE(m.body.size(), 1934u);
        if (m.check.fields.type == TYPE_PROBE) ++probes;
    }
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(gw.received, pattern(0, 10000));
    // Nothing more comes after the configured 10000 bytes.
    EXPECT_FALSE(readableWithin(gw.fd(), 50));  // nothing beyond the 10000 bytes
    EXPECT_EQ(onlySession(sim).bytesSent, 10000u);
}

TEST(BrokerSim, SourceKeepsReadingWhileTheGatewayDoesNotRead) {
    broker_sim::Options o;
    o.mode = Mode::Source;
    o.sourceBytes = 64u << 20;  // far more than the sockets hold
    BrokerSim sim(o);
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    // The gateway reads nothing for now: the simulator's sender blocks. A
    // probe is taken in, its answer waits behind the data; data from the
    // gateway is still read and counted. The probe goes only once the
    // sender has stopped (the sockets are full), not after a fixed time: on
    // a slow machine it may not have sent a byte yet.
    uint64_t sent = 0;
    // The predicate sleeps 100 ms itself and holds once bytesSent is above 0 and has not grown
    // over that time, i.e. the sender is blocked on full sockets. It is given up to 30 s on slow
    // machines.
    ASSERT_TRUE(sim.waitFor(
        [&] {
            uint64_t before = onlySession(sim).bytesSent;
            std::this_thread::sleep_for(100ms);
            sent = onlySession(sim).bytesSent;
            return sent > 0 && sent == before;
        },
        30s));
    // If everything had been sent already, the sender was never blocked and the test would prove
    // nothing.
    ASSERT_LT(sent, o.sourceBytes);
    ASSERT_TRUE(gw.sendProbe());
    ASSERT_TRUE(gw.sendData("abc"));
    // The gateway's data is read and counted even though the simulator's sender is blocked.
    ASSERT_TRUE(sim.waitFor([&] { return onlySession(sim).bytesReceived == 3; }, 5s));
    EXPECT_EQ(onlySession(sim).probesReceived, 1u);
    // Reading again, the gateway finds the answer in order among the data.
    int probes = 0;
    uint64_t data = 0;
    // Draining the data queued ahead of it shows that the probe answer is written in order behind
    // that data, not ahead of it.
    while (probes == 0) {
        TinyGateway::Message m;
        ASSERT_TRUE(gw.readMessage(&m));
        ASSERT_EQ(m.check.code, HEADER_OK) << headerCheckName(m.check.code);
        if (m.check.fields.type == TYPE_PROBE) ++probes;
        data += m.body.size();
    }
    EXPECT_GT(data, 0u);
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, SourceResumesAfterACutSendFromWhatTheGatewayGot) {
    broker_sim::Options o;
    o.mode = Mode::Source;
    o.sourceBytes = 10000;
    // The first message carries 1934 bytes, so the cut falls 3000 - 1934 = 1066 bytes into the
    // second message's body.
    o.faults.closeAfterSent = 3000;  // the second message goes out cut
    BrokerSim sim(o);
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    TinyGateway::Message m;
    ASSERT_TRUE(gw.readMessage(&m));
    ASSERT_EQ(m.check.code, HEADER_OK);
    ASSERT_EQ(gw.received.size(), 1934u);
    // The header of the next one, then 1066 of its 1934 bytes, then the end.
    Bytes h(HEADER_SIZE);
    ASSERT_TRUE(gw.readBytes(h.data(), h.size()));
    std::vector<uint8_t> part(1066);
    ASSERT_TRUE(gw.readBytes(part.data(), part.size()));
    EXPECT_TRUE(closedWithin(gw.fd(), 5000));

    Bytes z;
    // The gateway's received total is 1934 from the one whole message; R is not of interest here,
    // so 0 bytes are reported retained.
    ASSERT_TRUE(gw.recover(&z, 0));
    // The reply's total field equals the gateway's received total, the point from which the
    // simulator resumes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(z.data()) + HEADER_TOTAL_OFFSET, 9), "000001934");
    while (gw.received.size() < 10000) {
        ASSERT_TRUE(gw.readMessage(&m));
        ASSERT_EQ(m.check.code, HEADER_OK) << headerCheckName(m.check.code);
    }
    EXPECT_EQ(gw.received, pattern(0, 10000));
    // The cut message counts in full: 1934 for the first message, 1934 for the cut one, then 10000
    // - 1934 = 8066 from offset 1934 again, of which 1934 repeat the cut message.
    ASSERT_TRUE(sim.waitFor([&] { return onlySession(sim).bytesSent == 1934 * 2 + 10000 - 1934; }, 5s));
    EXPECT_EQ(onlySession(sim).bytesResent, 1934u);
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, SinkModeKeepsDataAndAnswersOnlyProbes) {
    broker_sim::Options o;
    o.mode = Mode::Sink;
    // Only the first 4 bytes received are kept; the counts go on beyond them.
    o.keepReceivedBytes = 4;
    BrokerSim sim(o);
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    ASSERT_TRUE(gw.sendData("ab"));
    ASSERT_TRUE(gw.sendData("cd"));
    ASSERT_TRUE(gw.sendData("ef"));
    ASSERT_TRUE(gw.sendProbe());
    TinyGateway::Message m;
    ASSERT_TRUE(gw.readMessage(&m));
    ASSERT_EQ(m.check.code, HEADER_OK);
    EXPECT_EQ(m.check.fields.type, TYPE_PROBE);
    // The probe answer is sequence 2 with total 0: in sink mode the simulator has sent only its
    // '|' before it.
    EXPECT_EQ(m.check.fields.sequence, 2u);
    EXPECT_EQ(m.check.fields.runningTotal, 0u);
    const auto s = onlySession(sim);
    EXPECT_EQ(s.bytesReceived, 6u);
    EXPECT_EQ(s.receivedTotal, 6u);
    EXPECT_EQ(s.received, "abcd");  // kept up to the limit, counted beyond it
    EXPECT_TRUE(s.receivedTruncated);
    EXPECT_EQ(s.dataMessagesReceived, 3u);
    EXPECT_EQ(s.bytesSent, 0u);
}

TEST(BrokerSim, RawEchoModeEchoesBytesWithoutHeaders) {
    broker_sim::Options o;
    o.mode = Mode::RawEcho;
    BrokerSim sim(o);
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    const std::string data = pattern(7, 100000);
    // A separate writer is used because 100000 bytes are more than the socket buffers hold while
    // nobody reads the echo; on one thread both sides could block.
    std::thread writer([&] { ::send(gw.fd(), data.data(), data.size(), MSG_NOSIGNAL); });
    std::string back(data.size(), '\0');
    EXPECT_TRUE(gw.readBytes(reinterpret_cast<uint8_t*>(&back[0]), back.size()));
    writer.join();
    EXPECT_EQ(back, data);
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().rawBytesEchoed == data.size(); }, 5s));
    // In raw echo mode no handshake is expected and no session is made.
    EXPECT_EQ(sim.counters().sessionsCreated, 0u);
}

TEST(BrokerSim, PingIsAnsweredWithK) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    Bytes req(HANDSHAKE_MESSAGE_SIZE);
    // A ping is a handshake-sized message and needs no session; the reply is marked 'k', carries
    // the uuid back, and its header shows the session digits 99999999.
    buildPingRequest(req.data(), kUuid, gw.endpoints());
    ASSERT_TRUE(gw.sendBytes(req));
    Bytes reply(HANDSHAKE_MESSAGE_SIZE);
    ASSERT_TRUE(gw.readBytes(reply.data(), reply.size()));
    const HandshakeBody b = readHandshakeBody(reply.data());
    EXPECT_EQ(b.marker, 'k');
    EXPECT_EQ(std::memcmp(b.uuid, kUuid, 16), 0);
    EXPECT_EQ(headerText(reply.data()), headerOf('D', "000001", "000000000", "000071", "99999999"));
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().pingsAnswered == 1; }, 5s));
    EXPECT_EQ(sim.counters().sessionsCreated, 0u);
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

// ---------------------------------------------------------------------------
// Faults of the simulator, as the gateway sees them
// ---------------------------------------------------------------------------

TEST(BrokerSim, SpoiledMessagesFailTheGatewaysCheck) {
    // Each case arms one fault that spoils the simulator's next message and names the check code
    // the gateway must then report.
    struct Case {
        const char* name;
        void (*arm)(Faults&);
        HeaderCheck_e code;
    } cases[] = {
        {"sequence", [](Faults& f) { f.badSequence = 1; }, HEADER_WRONG_SEQUENCE},
        {"total", [](Faults& f) { f.badTotal = 1; }, HEADER_WRONG_TOTAL},
        {"body size", [](Faults& f) { f.badBodySize = 1; }, HEADER_SIZE_TOO_LARGE},
        {"digits", [](Faults& f) { f.badDigits = 1; }, HEADER_BAD_SIZE_FIELD},
        {"session", [](Faults& f) { f.badSessionId = 1; }, HEADER_WRONG_SESSION},
    };
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    for (const auto& c : cases) {
        // Each case uses a fresh gateway and session, because a failed check leaves the body
        // unread and the counters behind.
        TinyGateway gw(sim.port());
        ASSERT_TRUE(gw.open()) << c.name;
        sim.updateFaults(c.arm);
        ASSERT_TRUE(gw.sendData("x")) << c.name;
        TinyGateway::Message m;
        ASSERT_TRUE(gw.readMessage(&m)) << c.name;
        EXPECT_EQ(m.check.code, c.code) << c.name << ": " << headerCheckName(m.check.code);
        // One-shot: the fault is spent, the next message is good again...
        const Faults left = sim.faults();
        // The armed fault was used once: all five counts are back to 0.
        EXPECT_EQ(left.badSequence + left.badTotal + left.badBodySize + left.badDigits + left.badSessionId, 0u);
    }
    // ...which a fresh session shows.
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    ASSERT_TRUE(gw.sendData("y"));
    TinyGateway::Message m;
    ASSERT_TRUE(gw.readMessage(&m));
    EXPECT_EQ(m.check.code, HEADER_OK);
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, BadTypeAndBadProbeAnswer) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    // A count of 2 spoils two messages: the echo and the probe answer both carry type 'X'.
    sim.updateFaults([](Faults& f) { f.badType = 2; });
    ASSERT_TRUE(gw.sendData("x"));
    TinyGateway::Message m;
    ASSERT_TRUE(gw.readMessage(&m));
    EXPECT_EQ(m.check.code, HEADER_OK);  // the check passes; the relay refuses the type
    EXPECT_EQ(m.check.fields.type, 'X');
    ASSERT_TRUE(gw.sendProbe());
    ASSERT_TRUE(gw.readMessage(&m));
    EXPECT_EQ(m.check.fields.type, 'X');
    // After both messages the count is back to 0.
    EXPECT_EQ(sim.faults().badType, 0u);
}

TEST(BrokerSim, BadRepliesToHandshakes) {
    using broker_sim::BadReply;
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    {
        // The initial reply gets a wrong marker; open returns false but still hands the reply out
        // through its argument.
        sim.updateFaults([](Faults& f) { f.badInitialReply = true; });
        TinyGateway gw(sim.port());
        Bytes reply;
        EXPECT_FALSE(gw.open(&reply));
        EXPECT_NE(reply[HANDSHAKE_MARKER_OFFSET], '|');
        EXPECT_FALSE(sim.faults().badInitialReply);
    }
    // Each fault spoils one recovery reply: its marker, connection id or uuid, or an R one above
    // the 5 bytes the simulator has (6).
    struct Case { BadReply bad; } cases[] = {
        {BadReply::Marker}, {BadReply::ConnectionId}, {BadReply::Uuid}, {BadReply::TotalTooBig}};
    for (const auto& c : cases) {
        const char* name = broker_sim::badReplyName(c.bad);
        TinyGateway gw(sim.port());
        ASSERT_TRUE(gw.open()) << name;
        ASSERT_TRUE(gw.sendData("hello")) << name;
        TinyGateway::Message m;
        ASSERT_TRUE(gw.readMessage(&m)) << name;
        // Armed only after the session is open, so open itself is not affected.
        sim.updateFaults([&](Faults& f) { f.badRecoverReply = c.bad; });
        Bytes z;
        ASSERT_TRUE(gw.recover(&z, 5)) << name;
        const HandshakeBody b = readHandshakeBody(z.data());
        EXPECT_EQ(b.marker == 'z', c.bad != BadReply::Marker) << name;
        EXPECT_EQ(std::memcmp(b.connectionId, gw.connectionId, 4) == 0, c.bad != BadReply::ConnectionId) << name;
        EXPECT_EQ(std::memcmp(b.uuid, gw.uuid, 16) == 0, c.bad != BadReply::Uuid) << name;
        EXPECT_EQ(b.size, c.bad == BadReply::TotalTooBig ? 6u : 5u) << name;
        EXPECT_EQ(sim.faults().badRecoverReply, BadReply::None) << name;
        // A good second attempt follows a bad reply.
        ASSERT_TRUE(gw.recover(&z, 5)) << name;
        EXPECT_EQ(readHandshakeBody(z.data()).marker, 'z') << name;
        EXPECT_EQ(readHandshakeBody(z.data()).size, 5u) << name;
    }
    // A refused reply can carry a chosen R, misleading whoever acts on it;
    // the next reply is true again.
    for (BadReply bad : {BadReply::Marker, BadReply::ConnectionId, BadReply::Uuid}) {
        const char* name = broker_sim::badReplyName(bad);
        TinyGateway gw(sim.port());
        ASSERT_TRUE(gw.open()) << name;
        ASSERT_TRUE(gw.sendData("hello")) << name;
        TinyGateway::Message m;
        ASSERT_TRUE(gw.readMessage(&m)) << name;
        sim.updateFaults([&](Faults& f) {
            f.badRecoverReply = bad;
            f.badRecoverReplyTotal = 2;
        });
        Bytes z;
        ASSERT_TRUE(gw.recover(&z, 5)) << name;
        EXPECT_EQ(readHandshakeBody(z.data()).size, 2u) << name;
        EXPECT_EQ(sim.faults().badRecoverReplyTotal, -1) << name;
        ASSERT_TRUE(gw.recover(&z, 5)) << name;
        EXPECT_EQ(readHandshakeBody(z.data()).size, 5u) << name;
    }
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, RecoveryHandshakeFaults) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    ASSERT_TRUE(gw.sendData("hello"));
    TinyGateway::Message m;
    ASSERT_TRUE(gw.readMessage(&m));
    Bytes z;

    // Closed once the '}' is read: no reply at all.
    sim.updateFaults([](Faults& f) { f.closeOnRecoverHandshake = 1; });
    // The simulator closes as soon as it reads the '}', so reading the reply fails and no recovery
    // is counted.
    EXPECT_FALSE(gw.recover(&z, 5));
    EXPECT_EQ(sim.faults().closeOnRecoverHandshake, 0u);
    EXPECT_EQ(sim.counters().linksClosedByFault, 1u);
    EXPECT_EQ(sim.counters().recoveries, 0u);

    // Half of the reply, then the end of the stream.
    sim.updateFaults([](Faults& f) { f.cutRecoverReply = 1; });
    ASSERT_TRUE(gw.reconnect());
    // Sent by hand because recover would stop on the short reply without telling how many bytes
    // came.
    ASSERT_TRUE(gw.sendBytes(gw.recoverHandshake(5)));
    uint8_t part[HANDSHAKE_MESSAGE_SIZE];
    size_t got = 0;
    // Reads until end of stream or error, adding up the bytes of the cut reply.
    for (;;) {
        const ssize_t n = ::recv(gw.fd(), part + got, sizeof part - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Exactly half the handshake message arrives before the close.
    EXPECT_EQ(got, HANDSHAKE_MESSAGE_SIZE / 2);
    EXPECT_EQ(sim.faults().cutRecoverReply, 0u);
    // Each fault that closes a link adds one: this is the second.
    EXPECT_EQ(sim.counters().linksClosedByFault, 2u);
    EXPECT_EQ(sim.counters().recoveries, 0u);

    // A slow reply, once; the next one comes at once.
    sim.updateFaults([](Faults& f) {
        f.slowRecoverReplies = 1;
        f.slowRecoverReplyMs = 300;
    });
    auto t0 = std::chrono::steady_clock::now();
    // Only one reply is slowed, by 300 ms; the next attempt is answered at once.
    ASSERT_TRUE(gw.recover(&z, 5));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_EQ(readHandshakeBody(z.data()).marker, 'z');
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(gw.recover(&z, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_EQ(readHandshakeBody(z.data()).size, 5u);

    // The session goes on.
    ASSERT_TRUE(gw.sendData("again"));
    ASSERT_TRUE(gw.readMessage(&m));
    EXPECT_EQ(m.check.code, HEADER_OK) << headerCheckName(m.check.code);
    EXPECT_EQ(m.body, "again");
    EXPECT_EQ(onlySession(sim).received, "helloagain");
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, SlowReplyGivesWayToTheNextAttempt) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    ASSERT_TRUE(gw.sendData("abc"));
    TinyGateway::Message m;
    ASSERT_TRUE(gw.readMessage(&m));
    sim.updateFaults([](Faults& f) {
        f.slowRecoverReplies = 1;
        // A reply slowed by a minute, far beyond the test's waits.
        f.slowRecoverReplyMs = 60000;
    });
    // The first attempt is left waiting; the second one takes the session
    // over and is answered at once; the first never gets its reply.
    ASSERT_TRUE(gw.reconnect());
    // The dup keeps the slow attempt's connection open on the test's side after recover's
    // reconnect closes m_fd.
    const int first = ::dup(gw.fd());
    ASSERT_TRUE(gw.sendBytes(gw.recoverHandshake(3)));
    // Waits until the simulator has taken in the first '}' and moved the session to it (two
    // connections) before the second attempt starts, so the order of the two attempts is known.
    ASSERT_TRUE(sim.waitFor([&] { return onlySession(sim).connections == 2; }, 5s));
    Bytes z;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(gw.recover(&z, 3));
    // Well under the 60 s delay: only the first reply was slowed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(readHandshakeBody(z.data()).marker, 'z');
    // The simulator closes the first attempt without ever replying.
    EXPECT_TRUE(closedWithin(first, 5000));
    ::close(first);
    EXPECT_EQ(sim.counters().recoveries, 1u);
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, RecoveryHandshakeReadAfterTheGatewayLeftIsDropped) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    ASSERT_TRUE(gw.sendData("abc"));
    TinyGateway::Message m;
    ASSERT_TRUE(gw.readMessage(&m));
    // Stalled: an attempt that the gateway gives up (its '}' still waits in
    // the simulator's socket), then a second attempt.
    sim.updateFaults([](Faults& f) { f.stall = true; });
    ASSERT_TRUE(gw.reconnect());
    ASSERT_TRUE(gw.sendBytes(gw.recoverHandshake(3)));
    // Closing the first attempt's connection here means its '}' may be read only after its owner
    // has gone.
    ASSERT_TRUE(gw.reconnect());  // closes the first
    ASSERT_TRUE(gw.sendBytes(gw.recoverHandshake(3)));
    // Three connections: the session's first, and the two attempts.
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().connectionsAccepted == 3; }, 5s));
    std::this_thread::sleep_for(50ms);
    sim.updateFaults([](Faults& f) { f.stall = false; });
    // Only the live attempt is answered, whichever '}' is read first.
    Bytes z(HANDSHAKE_MESSAGE_SIZE);
    ASSERT_TRUE(gw.readBytes(z.data(), z.size()));
    EXPECT_EQ(readHandshakeBody(z.data()).marker, 'z');
    // The dead attempt's '}' is counted as stale, not as a recovery.
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().recoveriesStale == 1; }, 5s));
    EXPECT_EQ(sim.counters().recoveries, 1u);
    uint32_t s = 0;
    // readBytes was used instead of recover, so the sequence is taken from the reply's header by
    // hand.
    ASSERT_TRUE(readDigits(z.data() + HEADER_SEQUENCE_OFFSET, HEADER_SEQUENCE_DIGITS, &s));
    gw.lastReceivedSequence = s;
    ASSERT_TRUE(gw.sendData("def"));
    ASSERT_TRUE(gw.readMessage(&m));
    EXPECT_EQ(m.check.code, HEADER_OK) << headerCheckName(m.check.code);
    EXPECT_EQ(m.body, "def");
    EXPECT_EQ(onlySession(sim).received, "abcdef");
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

// A '}' of an earlier attempt still open (its close not yet arrived), read
// after the live attempt's: its older sequence tells it apart, and the live
// connection keeps the session.
TEST(BrokerSim, AnOlderAttemptsRecoveryHandshakeReadLateIsDropped) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    ASSERT_TRUE(gw.sendData("abc"));
    TinyGateway::Message m;
    ASSERT_TRUE(gw.readMessage(&m));
    // The earlier attempt: its '}' made, its connection open, nothing sent yet.
    ASSERT_TRUE(gw.reconnect());
    // Built first, so it holds a lower sequence than the '}' made next for the live attempt.
    const Bytes older = gw.recoverHandshake(3);
    // A second socket stands for the earlier attempt; the gateway's own connection, opened by
    // reconnect, is the live one.
    const int earlier = connectTo(sim.port());
    ASSERT_GE(earlier, 0);
    // The live attempt, answered.
    ASSERT_TRUE(gw.sendBytes(gw.recoverHandshake(3)));
    Bytes z(HANDSHAKE_MESSAGE_SIZE);
    ASSERT_TRUE(gw.readBytes(z.data(), z.size()));
    EXPECT_EQ(readHandshakeBody(z.data()).marker, 'z');
    uint32_t s = 0;
    ASSERT_TRUE(readDigits(z.data() + HEADER_SEQUENCE_OFFSET, HEADER_SEQUENCE_DIGITS, &s));
    gw.lastReceivedSequence = s;
    // The earlier '}' arrives late.
    ASSERT_EQ(::send(earlier, older.data(), older.size(), MSG_NOSIGNAL), static_cast<ssize_t>(older.size()));
    // On reading the late '}', the simulator closes that connection and leaves the session on the
    // live one.
    EXPECT_TRUE(closedWithin(earlier, 5000));
    ::close(earlier);
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().recoveriesStale == 1; }, 5s));
    EXPECT_EQ(sim.counters().recoveries, 1u);
    ASSERT_TRUE(gw.sendData("def"));
    ASSERT_TRUE(gw.readMessage(&m));
    EXPECT_EQ(m.body, "def");
    EXPECT_EQ(onlySession(sim).received, "abcdef");
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
}

TEST(BrokerSim, RefuseClosesAtOnce) {
    broker_sim::Options o;
    // With refuse set, each accepted connection is closed at once.
    o.faults.refuse = true;
    BrokerSim sim(o);
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.connected());
    EXPECT_TRUE(closedWithin(gw.fd(), 5000));
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().connectionsRefused == 1; }, 5s));
    // Cleared, a new connection completes its handshake.
    sim.updateFaults([](Faults& f) { f.refuse = false; });
    TinyGateway again(sim.port());
    EXPECT_TRUE(again.open());
}

TEST(BrokerSim, StallHoldsEveryAnswerUntilItIsCleared) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    sim.updateFaults([](Faults& f) { f.stall = true; });
    ASSERT_TRUE(gw.sendProbe());
    // The probe answer is held back while the stall lasts.
    EXPECT_FALSE(readableWithin(gw.fd(), 150));
    sim.updateFaults([](Faults& f) { f.stall = false; });
    TinyGateway::Message m;
    ASSERT_TRUE(gw.readMessage(&m));
    EXPECT_EQ(m.check.fields.type, TYPE_PROBE);

    // A stalled simulator does not answer a new connection's handshake either.
    sim.updateFaults([](Faults& f) { f.stall = true; });
    TinyGateway late(sim.port());
    ASSERT_TRUE(late.sendBytes(late.initialHandshake()));
    EXPECT_FALSE(readableWithin(late.fd(), 150));
    sim.updateFaults([](Faults& f) { f.stall = false; });
    // Once cleared, the held handshake reply is sent.
    EXPECT_TRUE(readableWithin(late.fd(), 5000));
}

TEST(BrokerSim, HandshakeReplyCanBeDelayed) {
    broker_sim::Options o;
    o.faults.handshakeDelayMs = 200;
    BrokerSim sim(o);
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(gw.open());
    // The reply came no sooner than the 200 ms delay.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST(BrokerSim, CloseAfterSentCutsAnEcho) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    // Only 2 body bytes of the next message go out before the close.
    sim.updateFaults([](Faults& f) { f.closeAfterSent = 2; });
    ASSERT_TRUE(gw.sendData("hello"));
    Bytes got(HEADER_SIZE + 2);
    // The header plus "he", then the end of the stream.
    ASSERT_TRUE(gw.readBytes(got.data(), got.size()));
    EXPECT_EQ(std::string(got.begin() + HEADER_SIZE, got.end()), "he");
    EXPECT_TRUE(closedWithin(gw.fd(), 5000));
    EXPECT_EQ(sim.faults().closeAfterSent, -1);
}

// A break with dropUntilTotal: the link stays open after the mark, what the
// gateway sends up to that total is read and dropped (not counted, not
// echoed, its sequence still checked), and the link closes once it is in.
// The recovery handshake that follows is recorded with its numbers.
TEST(BrokerSim, ABreakCanWaitForTheGatewaysDataToEnd) {
    // Each case puts the mark on the receiving side or on the echo, and may make one dropped
    // message skip a sequence number.
    struct Case {
        const char* what;
        bool onReceive;       // the mark on the receiving side, else on the echo
        bool skipSequence;    // a dropped message skips a sequence number
        const char* counted;  // what the simulator counts as received
        const char* echoed;   // the echo bytes the gateway gets before the close
    } cases[] = {
        {"receive mark inside the second message", true, false, "hello", ""},
        {"receive mark, a dropped message out of sequence", true, true, "hello", ""},
        {"echo mark inside the first message", false, false, "hello", "he"},
        {"echo mark, a dropped message out of sequence", false, true, "hello", "he"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        broker_sim::Options o = exampleOptions();
        // recordAccepted lets the session list each message it accepted, checked after the
        // recovery.
        o.recordAccepted = true;
        BrokerSim sim(o);
        ASSERT_TRUE(sim.start());
        TinyGateway gw(sim.port());
        ASSERT_TRUE(gw.open());
        TinyGateway::Message m;
        if (c.onReceive) {
            ASSERT_TRUE(gw.sendData("hello"));
            ASSERT_TRUE(gw.readMessage(&m));
            sim.updateFaults([](Faults& f) {
                f.closeAfterReceived = 3;
                f.dropUntilTotal = 18;
            });
        } else {
            sim.updateFaults([](Faults& f) {
                f.closeAfterSent = 2;
                f.dropUntilTotal = 18;
            });
            ASSERT_TRUE(gw.sendData("hello"));
        }
        // Receive mark: "world!" is cut, "abc" and "defg" dropped (5 + 6 +
        // 3 + 4 = 18). Echo mark: "abc", "defg" and "xyz!!!" dropped (5 + 3
        // + 4 + 6 = 18).
        const std::vector<std::string> rest = c.onReceive ? std::vector<std::string>{"world!", "abc", "defg"}
                                                          : std::vector<std::string>{"abc", "defg", "xyz!!!"};
        for (const std::string& body : rest) {
            // Taking an extra number before "abc" makes its sequence one higher than expected;
            // dropped messages are still checked, so one violation is recorded.
            if (c.skipSequence && body == "abc") gw.sendSequence = nextSequence(gw.sendSequence);
            ASSERT_TRUE(gw.sendData(body));
        }
        // The close comes only once total 18 was read; before it, only the
        // cut echo.
        std::string got;
        uint8_t buf[4096];
        // Reads until the close; the socket's 5 s receive timeout ends the loop if it never comes.
        for (;;) {
            const ssize_t r = ::recv(gw.fd(), buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(r));
        }
        // No bytes for a receive mark; for an echo mark, the header plus the 2 echoed bytes.
        EXPECT_EQ(got.size(), std::string(c.echoed).empty() ? 0u : HEADER_SIZE + 2);
        if (got.size() > HEADER_SIZE) {
            EXPECT_EQ(got.substr(HEADER_SIZE), c.echoed);
        }
        const broker_sim::SessionStats s = onlySession(sim);
        EXPECT_EQ(s.received, c.counted);
        EXPECT_EQ(sim.counters().linksClosedByFault, 1u);
        // Receive mark: "abc" and "defg" are dropped whole, "world!" was cut. Echo mark: "abc",
        // "defg" and "xyz!!!" are dropped.
        EXPECT_EQ(sim.counters().messagesDropped, c.onReceive ? 2u : 3u);
        EXPECT_EQ(sim.faults().dropUntilTotal, -1);
        if (c.skipSequence) {
            ASSERT_EQ(sim.counters().violations, 1u);
            EXPECT_NE(sim.violations().front().text.find("wrong sequence number"), std::string::npos)
                << violationsText(sim);
        } else {
            EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
        }

        // The recovery: R is what was counted; the '}' is recorded with its
        // sequence and total, after the one message accepted.
        gw.receivedTotal = c.onReceive ? 5 : 0;
        Bytes z;
        // The gateway retains all 18 bytes it sent.
        ASSERT_TRUE(gw.recover(&z, 18));
        // R 5: of everything sent, only "hello" was counted.
        EXPECT_EQ(readHandshakeBody(z.data()).size, 5u);
        ASSERT_TRUE(sim.waitFor([&] { return onlySession(sim).recoverHandshakes.size() == 1; }, 5s));
        const broker_sim::SessionStats after = onlySession(sim);
        ASSERT_EQ(after.accepted.size(), 1u);
        // The one accepted message is "hello", the gateway's first data message.
        EXPECT_EQ(after.accepted[0], (broker_sim::AcceptedMessage{2, 5, 5}));
        // The '}' is recorded with the sequence recover gave it and the gateway's sent total of
        // 18.
        EXPECT_EQ(after.recoverHandshakes[0], (broker_sim::RecoverHandshakeRead{gw.sendSequence, 18, 1}));
    }
}

// ---------------------------------------------------------------------------
// What the simulator checks of the gateway
// ---------------------------------------------------------------------------

TEST(BrokerSim, GatewayHeaderViolationsAreRecorded) {
    broker_sim::Options o;
    // Sink mode sends no echoes, so the test need not read anything between the malformed
    // messages.
    o.mode = Mode::Sink;
    BrokerSim sim(o);
    ASSERT_TRUE(sim.start());
    TinyGateway gw(sim.port());
    ASSERT_TRUE(gw.open());
    const uint32_t session = gw.sessionId;

    // Each case builds one malformed message from the gateway's counters and names part of the
    // violation text it must produce.
    struct Case {
        const char* name;
        std::function<Bytes(TinyGateway&)> make;
        const char* text;  // part of the violation recorded
    } cases[] = {
        {"skipped sequence",
         [](TinyGateway& g) { g.sendSequence = nextSequence(g.sendSequence); return g.dataMessage("a"); },
         "wrong sequence number"},
        {"wrong total",
         [](TinyGateway& g) { Bytes m = g.dataMessage("b"); writeDigits(m.data() + 14, 9, 99); return m; },
         "wrong running total"},
        {"wrong session",
         [](TinyGateway& g) { Bytes m = g.dataMessage("c"); writeDigits(m.data() + 102, 8, 1); return m; },
         "wrong session id"},
        {"negative total",
         [](TinyGateway& g) { Bytes m = g.dataMessage("d"); std::memcpy(m.data() + 14, "-00000001", 9); return m; },
         "total field is not digits"},
        {"changed text",
         [](TinyGateway& g) { Bytes m = g.dataMessage("e"); m[HEADER_PRODUCT_OFFSET] = 'X'; return m; },
         "differs from the template at offset 46"},
        {"body too large",
         [](TinyGateway& g) { return g.dataMessage(std::string(399, 'f')); },
         "more than 398"},
        {"probe with a body",
         [](TinyGateway& g) {
             // Built by hand because probe() never adds a body.
             g.sendSequence = nextSequence(g.sendSequence);
             Bytes m(HEADER_SIZE + 1, 'g');
             buildHeader(m.data(), TYPE_PROBE, g.sendSequence, g.sentTotal, 1, g.sessionId);
             return m;
         },
         "probe with a body"},
        {"unknown type",
         [](TinyGateway& g) { Bytes m = g.dataMessage("h"); m[HEADER_TYPE_OFFSET] = 'Q'; return m; },
         "unknown message type 'Q'"},
    };
    size_t seen = 0;
    for (auto& c : cases) {
        // make advances the gateway's counters as it builds the message.
        ASSERT_TRUE(gw.sendBytes(c.make(gw))) << c.name;
        // Wait until the message has been taken in whole.
        ASSERT_TRUE(sim.waitFor([&] { return onlySession(sim).lastReceivedSequence == gw.sendSequence; }, 5s))
            << c.name;
        const auto v = sim.violations();
        ASSERT_EQ(v.size(), seen + 1) << c.name << "\n" << violationsText(sim);
        seen = v.size();
        EXPECT_NE(v.back().text.find(c.text), std::string::npos) << c.name << ": " << v.back().text;
        EXPECT_EQ(v.back().sessionId, session) << c.name;
        // The simulator counts with its own arithmetic after a slip (an
        // unknown type adds nothing); the test gateway follows it.
        gw.sentTotal = onlySession(sim).receivedTotal;
    }
    // A clean message afterwards adds nothing.
    ASSERT_TRUE(gw.sendData("z"));
    // In sink mode the body is kept, so its last byte shows the clean message arrived.
    ASSERT_TRUE(sim.waitFor([&] { return onlySession(sim).received.back() == 'z'; }, 5s));
    EXPECT_EQ(sim.violations().size(), seen) << violationsText(sim);
    EXPECT_EQ(sim.counters().violations, seen);
}

TEST(BrokerSim, HandshakeViolationsAreRecorded) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    {
        // '~' with sequence 5 and a total: recorded, answered all the same.
        TinyGateway gw(sim.port());
        Bytes m = gw.initialHandshake();
        // The '~' should carry sequence 1 and total 0, as initialHandshake builds it; 5 and 7 are
        // recorded but still answered.
        writeDigits(m.data() + HEADER_SEQUENCE_OFFSET, 6, 5);
        writeDigits(m.data() + HEADER_TOTAL_OFFSET, 9, 7);
        ASSERT_TRUE(gw.sendBytes(m));
        Bytes reply(HANDSHAKE_MESSAGE_SIZE);
        ASSERT_TRUE(gw.readBytes(reply.data(), reply.size()));
        EXPECT_EQ(reply[HANDSHAKE_MARKER_OFFSET], '|');
    }
    {
        // A first message that is not a handshake is refused.
        TinyGateway gw(sim.port());
        // This gateway never opened, so its data message is the first message on the connection.
        gw.sessionId = 0;
        ASSERT_TRUE(gw.sendData("data first"));
        EXPECT_TRUE(closedWithin(gw.fd(), 5000));
    }
    {
        // A handshake body with a marker nobody knows.
        TinyGateway gw(sim.port());
        Bytes m = gw.initialHandshake();
        m[HANDSHAKE_MARKER_OFFSET] = '#';
        // An unknown marker and a non-zero reserved byte in one message: two violations, four in
        // all with the cases above.
        m[HANDSHAKE_RESERVED_OFFSET] = 1;
        ASSERT_TRUE(gw.sendBytes(m));
        EXPECT_TRUE(closedWithin(gw.fd(), 5000));
    }
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().violations >= 4; }, 5s));
    const std::string all = violationsText(sim);
    EXPECT_NE(all.find("initial handshake header: sequence 5 total 7"), std::string::npos) << all;
    EXPECT_NE(all.find("first message is not a handshake"), std::string::npos) << all;
    EXPECT_NE(all.find("reserved bytes"), std::string::npos) << all;
    EXPECT_NE(all.find("marker '#'"), std::string::npos) << all;
}

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

TEST(BrokerSim, StopJoinsEveryThreadWhateverTheConnectionsDo) {
    broker_sim::Options o;
    o.mode = Mode::Source;
    o.sourceBytes = 64u << 20;  // far more than the socket buffers hold
    BrokerSim sim(o);
    ASSERT_TRUE(sim.start());
    TinyGateway reading(sim.port());    // a source session nobody reads
    ASSERT_TRUE(reading.open());
    TinyGateway silent(sim.port());     // connected, never speaks
    TinyGateway halfway(sim.port());    // half a handshake
    const Bytes hs = halfway.initialHandshake();
    // Only the first 50 bytes of the handshake.
    ASSERT_TRUE(halfway.sendBytes(Bytes(hs.begin(), hs.begin() + 50)));
    // Armed before the last connection, so only its reply waits a minute.
    sim.updateFaults([](Faults& f) { f.handshakeDelayMs = 60000; });
    TinyGateway delayed(sim.port());    // waiting for a delayed reply
    ASSERT_TRUE(delayed.sendBytes(delayed.initialHandshake()));
    // Two sessions come from the two complete handshakes, reading's and delayed's; the silent and
    // half-sent connections make none.
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().sessionsCreated == 2; }, 5s));
    // All four connections must be open, so that stop has each kind to end.
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().connectionsOpen == 4; }, 5s));

    const auto t0 = std::chrono::steady_clock::now();
    sim.stop();
    // stop ends the blocked source sender and the minute-long delay well within 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(sim.counters().connectionsOpen, 0u);
    EXPECT_TRUE(closedWithin(silent.fd(), 5000));
    // A second stop returns without effect.
    sim.stop();  // twice is fine
    // A stopped simulator no longer accepts.
    EXPECT_EQ(connectTo(sim.port()), -1);
}

TEST(BrokerSim, ManySessionsInParallel) {
    BrokerSim sim;
    ASSERT_TRUE(sim.start());
    std::vector<std::thread> clients;
    // Plain ints, one per thread, so each thread writes its own element and none shares storage
    // with another.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&, i] {
            TinyGateway gw(sim.port());
            if (!gw.open()) return;
            std::string expect;
            for (int k = 0; k < 50; ++k) {
                // Sizes 1 + (k * 37) % 398 run from 1 to 398, e.g. k = 1 gives 38; the starting
                // position i * 1000 + k gives each thread its own bytes.
                const std::string body = pattern(i * 1000 + k, 1 + (k * 37) % 398);
                expect += body;
                if (!gw.sendData(body)) return;
                TinyGateway::Message m;
                // Any failure leaves ok[i] at 0.
                if (!gw.readMessage(&m) || m.check.code != HEADER_OK) return;
            }
            ok[i] = gw.received == expect;
        });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 1) << i;
    EXPECT_EQ(sim.counters().sessionsCreated, 8u);
    EXPECT_EQ(sim.counters().violations, 0u) << violationsText(sim);
    std::vector<uint32_t> ids;
    for (const auto& s : sim.sessions()) ids.push_back(s.sessionId);
    EXPECT_EQ(ids.size(), 8u);
    // Without exampleOptions, the first session's id is 10000001.
    EXPECT_EQ(ids.front(), 10000001u);
}

TEST(BrokerSim, ProgramPrintsItsPortAndStopsOnSigterm) {
    const std::string program = std::string(NMB_TEST_BINARY_DIR) + "/broker_sim";
    const std::string emulator = NMB_TEST_EMULATOR;
    std::vector<std::string> args;
    // When an emulator is set, it runs first and takes the program and its arguments after it.
    if (!emulator.empty()) args.push_back(emulator);
    for (const char* a : {program.c_str(), "--port", "0", "--mode", "echo", "--quiet"}) args.push_back(a);
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay alive until the spawn.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to the pipe's write end, and the child does not keep the
    // read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    std::string line;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    // Reads one byte at a time up to the first newline, waiting at most 20 s for each byte; an end
    // of stream or a timeout stops the loop.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0 && ::read(out[0], &ch, 1) == 1) {
        line += ch;
    }
    ::close(out[0]);
    unsigned port = 0;
    // The first line must read "port N" with the port the program got.
    ASSERT_EQ(std::sscanf(line.c_str(), "port %u", &port), 1) << line;
    ASSERT_GT(port, 0u);

    {
        TinyGateway gw(static_cast<uint16_t>(port));
        ASSERT_TRUE(gw.open());
        ASSERT_TRUE(gw.sendData("over the wire"));
        TinyGateway::Message m;
        ASSERT_TRUE(gw.readMessage(&m));
        EXPECT_EQ(m.check.code, HEADER_OK);
        EXPECT_EQ(m.body, "over the wire");
    }
    // SIGTERM must make the program exit normally with status 0.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
