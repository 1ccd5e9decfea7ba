/*
 * Checks testConnectivity from end to end against real loopback sockets, and checks recvBuffer on
 * its own. Most tests start a TinyServer whose script plays the broker's part, aim the config at
 * it with pointAt, and then compare the returned PING_ code and the captured QPN log lines.
 * TinyServer's thread stores what it saw in public fields that the test reads after
 * testConnectivity returns. The Ping fixture resets the ping timing before and after each test, so
 * a scaled timeout or the steppingClock seam never carries over into another test.
 */
#include "gateway/qu_ping.h"

#include "gateway/config.h"
#include "gateway/model/tunnel_header.h"
#include "support/app_capture.h"
#include "tools/sim/broker_sim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using test_support::LogCapture;

namespace {

using Message = std::vector<uint8_t>;

// Reads exactly n bytes (or less when the peer closes or 5 s pass).
Message readBytes(int fd, size_t n) {
    // The 5 s deadline keeps a silent peer from hanging the test; the caller sees the short result
    // and judges it.
    Message m;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m.size() < n && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Polling for 50 ms at a time lets the deadline be checked even when no data comes.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        uint8_t buf[512];
        // Each read is capped at the bytes still wanted, so nothing past n is taken from the
        // socket.
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - m.size()), 0);
        // Zero means the peer closed and a negative value an error; either way the bytes gathered
        // so far are returned.
        if (r <= 0)
            break;
        m.insert(m.end(), buf, buf + r);
    }
    return m;
}

void sendBytes(int fd, const Message& m) {
    size_t off = 0;
    while (off < m.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE
        // that would kill the test process.
        ssize_t r = ::send(fd, m.data() + off, m.size() - off, MSG_NOSIGNAL);
        if (r <= 0)
            return;
        // Partial sends are resumed from the offset until the whole message is out.
        off += static_cast<size_t>(r);
    }
}

// A proper PingReply (or, with another marker, a reply of the wrong kind).
Message pingReply(char marker = tunnel::MARKER_PING_REPLY) {
    Message m(tunnel::HANDSHAKE_MESSAGE_SIZE, 0);
    // The header announces a body of HANDSHAKE_BODY_SIZE under PING_SESSION_ID; only the marker
    // byte is then changed for the wrong-kind variants.
    tunnel::buildHeader(m.data(), tunnel::TYPE_DATA, 1, 0, tunnel::HANDSHAKE_BODY_SIZE, tunnel::PING_SESSION_ID);
    m[tunnel::HANDSHAKE_MARKER_OFFSET] = static_cast<uint8_t>(marker);
    return m;
}

// A one-connection server on 127.0.0.1: it accepts, runs its script with the
// connection, then closes it. A script that waits uses stopping().
class TinyServer {
public:
    using Script = std::function<void(int fd, TinyServer& self)>;

    explicit TinyServer(Script script) : m_script(std::move(script)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        // Port 0 is left in the address, so bind picks a free port and getsockname below reads it
        // back.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            pollfd p{m_listener, POLLIN, 0};
            // The 20 ms poll steps let the destructor's stop flag end the wait even when nobody
            // ever connects.
            while (!m_stop && ::poll(&p, 1, 20) <= 0) {
            }
            if (m_stop)
                return;
            int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            m_script(fd, *this);
            ::close(fd);
        });
    }
    // The flag is set before the join, so a script blocked in waitForStop returns. The listener is
    // closed only after the thread has finished with it.
    ~TinyServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }
    bool stopping() const { return m_stop; }
    void waitForStop() {
        while (!m_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    Message request;  // what the script read, for the test to look at
    // Both ends are filled in on the server thread by takeRequest.
    sockaddr_in serverEnd{}, clientEnd{};

private:
    Script m_script;
    int m_listener = -1;
    uint16_t m_port = 0;
    // Atomic because the test thread writes it and the server thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Reads the PingRequest and notes both ends of the connection.
void takeRequest(int fd, TinyServer& s) {
    // getsockname gives the broker's end of the accepted connection and getpeername gives the
    // gateway's end; the request test compares both with the body's address fields.
    socklen_t len = sizeof s.serverEnd;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s.serverEnd), &len);
    len = sizeof s.clientEnd;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&s.clientEnd), &len);
    s.request = readBytes(fd, tunnel::HANDSHAKE_MESSAGE_SIZE);
}

void pointAt(const char* host, uint16_t port) {
    // Standard output is captured and dropped while the config is built from an empty line list,
    // and then the remote host and port are set.
    cfg.setDLLFlag();
    testing::internal::CaptureStdout();
    cfg.initFromLines({});
    testing::internal::GetCapturedStdout();
    cfg.setRemoteHost(host);
    cfg.setRemotePort(port);
}

class Ping : public testing::Test {
protected:
    void SetUp() override { setPingTimingForTest(0, nullptr); }
    void TearDown() override { setPingTimingForTest(0, nullptr); }
};

// Clock seam that counts its calls: the first `still` calls give 0, every
// later one 20 "seconds" more than the one before.
std::atomic<int> clockCalls{0};
int clockStill = 0;
// With clockStill 3, calls 1 to 3 return 0, call 4 returns 20000 and call 5 returns 40000.
int64_t steppingClock() {
    int n = ++clockCalls;
    return n <= clockStill ? 0 : static_cast<int64_t>(n - clockStill) * 20000;
}

}  // namespace

TEST_F(Ping, BrokerAnswersWithK) {
    TinyServer server([](int fd, TinyServer& s) {
        takeRequest(fd, s);
        sendBytes(fd, pingReply());
    });
    pointAt("127.0.0.1", server.port());
    LogCapture log;
    // The 'N' lines must come in exactly this order, and no 'E' line may appear.
    EXPECT_EQ(testConnectivity(), PING_OK);
    std::string where = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(log.texts("QPN", 'N'),
              (std::vector<std::string>{"conectivity test with broker " + where, "checking hostname 127.0.0.1",
                                        "sucess in connectivity test with broker " + where}));
    EXPECT_TRUE(log.texts("QPN", 'E').empty());
}

TEST_F(Ping, RequestCarriesTheFieldsOfAPing) {
    TinyServer server([](int fd, TinyServer& s) {
        takeRequest(fd, s);
        sendBytes(fd, pingReply());
    });
    pointAt("127.0.0.1", server.port());
    ASSERT_EQ(testConnectivity(), PING_OK);
    const Message& m = server.request;
    // Offsets 0, 65 and 89 fall inside the 185-byte message's text header, which starts with the
    // request line. The session header carries all nines for a ping.
    ASSERT_EQ(m.size(), 185u);
    EXPECT_EQ(tunnel::findTemplateMismatch(m.data()), -1);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 32), "PUT /D/000001/000000000 HTTP/1.1");
    EXPECT_EQ(std::string(m.begin() + 65, m.begin() + 87), "Content-Length: 000071");
    EXPECT_EQ(std::string(m.begin() + 89, m.begin() + 110), "X-V-Session: 99999999");
    tunnel::HandshakeBody b = tunnel::readHandshakeBody(m.data());
    EXPECT_EQ(b.marker, 'l');
    EXPECT_EQ(b.mode, 'P');
    EXPECT_TRUE(tunnel::reservedBytesZero(m.data()));
    // The uuid must be filled in, not left as zeros.
    EXPECT_NE(std::vector<uint8_t>(b.uuid, b.uuid + 16), std::vector<uint8_t>(16, 0));
    // The gateway's end and the broker's end as the broker sees them.
    EXPECT_EQ(std::memcmp(b.localAddress, &server.clientEnd.sin_addr, 4), 0);
    EXPECT_EQ(std::memcmp(b.localPort, &server.clientEnd.sin_port, 2), 0);
    EXPECT_EQ(std::memcmp(b.peerAddress, &server.serverEnd.sin_addr, 4), 0);
    EXPECT_EQ(std::memcmp(b.peerPort, &server.serverEnd.sin_port, 2), 0);
    const uint8_t zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b.connectionId, zero, 4), 0);
    EXPECT_EQ(std::memcmp(b.sessionId, zero, 4), 0);
}

TEST_F(Ping, BrokerSimulatorAnswers) {
    broker_sim::BrokerSim sim;
    ASSERT_TRUE(sim.start());
    pointAt("127.0.0.1", sim.port());
    EXPECT_EQ(testConnectivity(), PING_OK);
    // The simulator counts its answer once it is sent: the reply may be here first.
    EXPECT_TRUE(sim.waitFor([&] { return sim.counters().pingsAnswered == 1; }, std::chrono::seconds(5)));
    EXPECT_TRUE(sim.violations().empty());
    sim.stop();
}

// Replies of the right length that are no PingReply. The reply is read as
// exactly 185 bytes whatever its header announces.
TEST_F(Ping, RepliesThatAreNoPingReply) {
    struct Row {
        const char* what;
        std::function<Message()> reply;
    };
    const Row rows[] = {
        {"another marker", [] { return pingReply('|'); }},
        {"garbage", [] { return Message(185, 'x'); }},
        {"body size announced beyond the message",
         [] {
             Message m = pingReply();
             // 999999 is far beyond the 185 bytes actually sent.
             tunnel::writeBodySize(m.data(), 999999);
             return m;
         }},
        {"body size not digits",
         [] {
             Message m = pingReply();
             // Six characters fill the body-size field, and a leading minus sign is no digit.
             std::memcpy(m.data() + tunnel::HEADER_BODY_SIZE_OFFSET, "-00071", 6);
             return m;
         }},
        {"sequence not digits",
         [] {
             Message m = pingReply();
             // The space inside the sequence makes the field non-numeric.
             std::memcpy(m.data() + tunnel::HEADER_SEQUENCE_OFFSET, "00 001", 6);
             return m;
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Message reply = r.reply();
        // The reply is captured by value because each row builds its own. The script holds the
        // connection open until the server is destroyed, so only the reply's content decides the
        // result.
        TinyServer server([reply](int fd, TinyServer& s) {
            takeRequest(fd, s);
            sendBytes(fd, reply);
            s.waitForStop();
        });
        pointAt("127.0.0.1", server.port());
        LogCapture log;
        EXPECT_EQ(testConnectivity(), PING_BAD_REPLY);
        EXPECT_EQ(log.texts("QPN", 'E'), std::vector<std::string>{"failure in connectivity test with broker 127.0.0.1:" +
                                                                  std::to_string(server.port())});
    }
}

TEST_F(Ping, ServerClosesAfterTheRequest) {
    // The script returns right after reading, so the connection closes before any reply, which
    // gives a 'D' line and an 'E' line.
    TinyServer server([](int fd, TinyServer& s) { takeRequest(fd, s); });
    pointAt("127.0.0.1", server.port());
    LogCapture log;
    EXPECT_EQ(testConnectivity(), PING_CLOSED_BY_SERVER);
    std::string where = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(log.texts("QPN", 'D'),
              std::vector<std::string>{"error, connection closed by server in reception of 'ping' " + where});
    EXPECT_EQ(log.texts("QPN", 'E'), std::vector<std::string>{"failure in connectivity test with broker " + where});
}

TEST_F(Ping, ServerClosesInTheMiddleOfTheReply) {
    TinyServer server([](int fd, TinyServer& s) {
        takeRequest(fd, s);
        Message m = pingReply();
        // 100 of the 185 bytes arrive before the close, so a partial reply still counts as a
        // close.
        m.resize(100);
        sendBytes(fd, m);
    });
    pointAt("127.0.0.1", server.port());
    EXPECT_EQ(testConnectivity(), PING_CLOSED_BY_SERVER);
}

TEST_F(Ping, SilentServerRunsOutOfTime) {
    setPingTimingForTest(10, nullptr);  // 20 "seconds" of 10 ms
    TinyServer server([](int fd, TinyServer& s) {
        takeRequest(fd, s);
        s.waitForStop();
    });
    pointAt("127.0.0.1", server.port());
    LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(testConnectivity(), PING_RECEIVE_TIMEOUT);
    // Finishing well under 5 s shows that the scaled timing is what bounds the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    std::string where = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(log.texts("QPN", 'E'),
              (std::vector<std::string>{
                  "error, expired timeout when receiving response of 'ping' from server " + where,
                  "failure in connectivity test with broker " + where}));
}

TEST_F(Ping, ShortReplyThenSilenceRunsOutOfTime) {
    setPingTimingForTest(10, nullptr);
    TinyServer server([](int fd, TinyServer& s) {
        takeRequest(fd, s);
        Message m = pingReply();
        // One byte short, with the connection kept open: the reply never completes, so the result
        // is a timeout, not a close.
        m.resize(184);
        sendBytes(fd, m);
        s.waitForStop();
    });
    pointAt("127.0.0.1", server.port());
    EXPECT_EQ(testConnectivity(), PING_RECEIVE_TIMEOUT);
}

TEST_F(Ping, ReplyThatTakesTheWholeBudget) {
    // Start and end of the send, start of the receive: 0; the clock read
    // after the first receive is 20 seconds later.
    clockCalls = 0;
    // Calls 1 to 3 read 0 and call 4 reads 20000, so the reply arrives in time but the elapsed
    // time found after the first receive uses the whole budget.
    clockStill = 3;
    setPingTimingForTest(0, steppingClock);
    TinyServer server([](int fd, TinyServer& s) {
        takeRequest(fd, s);
        sendBytes(fd, pingReply());
    });
    pointAt("127.0.0.1", server.port());
    LogCapture log;
    // A full reply still fails here, with the TOO_SLOW code and not the timeout code.
    EXPECT_EQ(testConnectivity(), PING_RECEIVE_TOO_SLOW);
    std::string where = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(log.texts("QPN", 'E')[0], "error, expired timeout when receiving response of 'ping' from server " +
                                            where + " em 20 segundos (2)");
}

TEST_F(Ping, SendThatTakesTheWholeBudget) {
    clockCalls = 0;
    // Only the first call reads 0; the second, at the end of the send, reads 20000, so the send
    // itself takes the whole budget and no reply is needed.
    clockStill = 1;
    setPingTimingForTest(0, steppingClock);
    TinyServer server([](int fd, TinyServer& s) { takeRequest(fd, s); });
    pointAt("127.0.0.1", server.port());
    LogCapture log;
    EXPECT_EQ(testConnectivity(), PING_SEND_TOO_SLOW);
    std::string where = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(log.texts("QPN", 'E')[0], "error, expired timeout when sending 'ping' to server " + where);
}

TEST_F(Ping, NameThatDoesNotResolve) {
    // A name with spaces cannot resolve, and the failure line still names the host and port.
    pointAt("no such host", 80);
    LogCapture log;
    EXPECT_EQ(testConnectivity(), PING_NOT_RESOLVED);
    EXPECT_EQ(log.texts("QPN", 'E'), (std::vector<std::string>{"error resolving hostname no such host",
                                                               "failure in connectivity test with broker no such "
                                                               "host:80"}));
}

TEST_F(Ping, RefusalReportedByTheConnectWait) {
    // A loopback port without listener: the connect is in progress and its
    // wait reports the refusal.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port is reserved by binding to port 0 and then released by the close, which leaves a
    // loopback port with no listener.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);  // the port is free and nobody listens on it
    pointAt("127.0.0.1", ntohs(a.sin_port));
    LogCapture log;
    EXPECT_EQ(testConnectivity(), PING_NOT_CONNECTED);
    EXPECT_EQ(log.texts("QPN", 'E')[0],
              "erro, could not connect with server 127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
}

TEST_F(Ping, ConnectThatFailsAtOnce) {
    // TCP cannot connect to a multicast group: the call fails at once.
    pointAt("224.0.0.1", 9);
    LogCapture log;
    EXPECT_EQ(testConnectivity(), PING_CONNECT_FAILED);
    std::vector<std::string> e = log.texts("QPN", 'E');
    // Two 'E' lines are expected: the connect error first, then the general failure line.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], "erro when connecting with server " + std::to_string(ENETUNREACH) + " 224.0.0.1:9");
}

TEST_F(Ping, NoSocketWritesNoFailureLine) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's own checks need descriptors of their own.
    GTEST_SKIP() << "descriptor limit not usable under the address sanitizer";
#endif
    pointAt("127.0.0.1", 9);
    LogCapture log;
    // No descriptor left for the socket.
    int next = ::dup(0);
    ::close(next);
    rlimit old;
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    int r = testConnectivity();
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(r, PING_NO_SOCKET);
    // Only the socket error is logged; no general failure line follows it.
    EXPECT_EQ(log.texts("QPN", 'E'), std::vector<std::string>{"error creating socket " + std::to_string(EMFILE)});
}

TEST_F(Ping, RecvBufferClosesTheSocketOnlyOnFailure) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::write(sv[1], "abcdef", 6), 6);
    // The buffer is zeroed and larger than 6 bytes, so it stays terminated for EXPECT_STREQ.
    char buf[8] = {};
    EXPECT_EQ(recvBuffer(sv[0], buf, 6), PING_OK);
    EXPECT_STREQ(buf, "abcdef");
    // A successful read leaves the socket open for the caller to keep using.
    EXPECT_NE(::fcntl(sv[0], F_GETFD), -1);  // still open

    ASSERT_EQ(::write(sv[1], "xy", 2), 2);
    ::close(sv[1]);
    // Two bytes followed by a close is short of the 6 asked for, so the result is a close and
    // recvBuffer closes its socket.
    EXPECT_EQ(recvBuffer(sv[0], buf, 6), PING_CLOSED_BY_SERVER);
    int r = ::fcntl(sv[0], F_GETFD);
    // errno is saved at once, before the EXPECT macros can change it.
    int err = errno;
    EXPECT_EQ(r, -1);  // closed by recvBuffer
    EXPECT_EQ(err, EBADF);
}

TEST_F(Ping, RecvBufferRunsOutOfTimeAndCloses) {
    setPingTimingForTest(5, nullptr);
    int sv[2];
    // Nothing is written and sv[1] stays open, so no end-of-file arrives and only the scaled
    // timeout can end the read.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char buf[4];
    EXPECT_EQ(recvBuffer(sv[0], buf, 4), PING_RECEIVE_TIMEOUT);
    // recvBuffer closed sv[0] itself; the test closes only the other end.
    EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1);
    ::close(sv[1]);
}
