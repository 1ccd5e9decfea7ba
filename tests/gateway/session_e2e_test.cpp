// Sessions end to end: the real engine and sockets, the gateway's session
// contexts behind a listener, the broker simulator on loopback, and a
// desktop client made of plain sockets. Timers run on a shortened second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/buffer.h"
#include "gateway/qu_context.h"
#include "gateway/session_settings.h"
#include "nmb/context_manager.h"
#include "nmb/context_pool.h"
#include "nmb/handle.h"
#include "nmb/message.h"
#include "nmb/notification.h"
#include "tools/sim/broker_sim.h"

using namespace gateway;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kSecondMs = 20;  // one "second" of the timers

int64_t scaledNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return ms / kSecondMs;
}

class E2EManager : public Context_Manager_t {
public:
    E2EManager(Message_Pool_t* m, Handle_Pool_t* h, ProtectedList<Buffer>* client, ProtectedList<Buffer>* server)
        : Context_Manager_t(m, h), m_client(client), m_server(server) {}
    ~E2EManager() override { stop(); }
    Context_t* allocNewContext(char) override {
        QUContext* q = new QUContext();
        q->m_manager = this;
        q->setBufferPools(m_client, m_server);
        return q;
    }

private:
    ProtectedList<Buffer>* m_client;
    ProtectedList<Buffer>* m_server;
};

int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    int port = ntohs(a.sin_port);
    close(s);
    return port;
}

// The desktop client.
class Client {
public:
    explicit Client(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { closeNow(); }
    bool ok() const { return m_ok; }
    bool sendAll(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(m_fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads exactly n bytes, or what came before the end, an error or the
    // time running out.
    std::string recvExactly(size_t n, std::chrono::milliseconds timeout) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t r = ::recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // True when the gateway ended the connection (end of stream or reset).
    bool waitClosed(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
            if (r <= 0) return true;
        }
    }
    void shutdownSend() { ::shutdown(m_fd, SHUT_WR); }
    void closeNow() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace

class SessionE2E : public ::testing::Test {
protected:
    void SetUp() override {
        Notification::setSecondLengthForTest(kSecondMs * 1000000);
        setSessionClockForTest(&scaledNow);
        ASSERT_TRUE(sim.start());
        settings.remoteServerName = "127.0.0.1";
        settings.remoteServerPort = sim.port();
        // Generous timers (sanitizer builds run slowly); the keep-alive tests
        // shorten what they need.
        settings.closeTimeout = 25;
        settings.ackTimeout = 250;
        settings.idleTimeout = 250;
        settings.probeTimeout = 100;
        settings.initialHandshakeTimeout = 500;
        settings.recoverHandshakeTimeout = 250;
        settings.retryInterval = 3;
        settings.maxRetryTime = 1000;
        settings.clientRetentionSize = 512 * 35;
        setSessionSettingsForTest(&settings);
        port = freePort();
        ASSERT_EQ(0, manager.start(port, 0, nullptr, nullptr, false));
    }
    void TearDown() override {
        manager.stop();
        sim.stop();
        setSessionSettingsForTest(nullptr);
        setSessionClockForTest(nullptr);
    }

    std::vector<QUContext*> contexts() {
        std::vector<QUContext*> v;
        Context_Pool_t* pool = manager.m_contextPool;
        CS__Guard_t g(pool->m_lock);
        for (Context_t* c : pool->m_contexts) v.push_back(dynamic_cast<QUContext*>(c));
        return v;
    }
    // Contexts that carried a connection (the engine also keeps contexts
    // of its own for the listener, which are never initialised).
    std::vector<QUContext*> sessionContexts() {
        std::vector<QUContext*> v;
        for (QUContext* q : contexts()) {
            if (!q) continue;
            CS__Guard_t g(q->m_lock);
            if (q->state != ST_CONSTRUCTED) v.push_back(q);
        }
        return v;
    }
    // Finished: nothing open, counted, armed or held. (A finished context
    // may already be taken again, held by the engine for the next accept.)
    bool allFinished() {
        for (QUContext* q : sessionContexts()) {
            CS__Guard_t g(q->m_lock);
            if (q->state != ST_DEAD || !q->clientClosed || !q->serverClosed || q->pendingOperations != 0 ||
                q->timers.armedCount() != 0 || q->closeTimeoutArmed || !q->scrapList.empty() ||
                !q->retentionList.empty())
                return false;
        }
        return true;
    }
    // Every context back in its pool, nothing counted, every Buffer back.
    void expectAllBack(std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!allFinished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        if (!allFinished()) {
            for (QUContext* q : sessionContexts()) {
                CS__Guard_t g(q->m_lock);
                ADD_FAILURE() << "status " << q->m_status.load() << " state " << q->state << " letter "
                              << q->timerLetter << q->counters() << " closed " << q->clientClosed
                              << q->serverClosed << " lists " << q->scrapList.size() << "/"
                              << q->retentionList.size();
            }
        }
        ASSERT_TRUE(allFinished()) << "a context never finished";
        size_t receiveBuffers = 0;
        for (QUContext* q : contexts()) {
            if (q && q->receiveBuffer) ++receiveBuffers;
        }
        EXPECT_EQ(kClientBuffers, clientPool.freeCount());
        EXPECT_EQ(kServerBuffers - receiveBuffers, serverPool.freeCount());
    }
    // The session the simulator knows (the first one).
    broker_sim::SessionStats session(size_t i = 0, bool withReceived = false) {
        auto all = sim.sessions(withReceived);
        return i < all.size() ? all[i] : broker_sim::SessionStats();
    }

    static constexpr size_t kClientBuffers = 20000;
    static constexpr size_t kServerBuffers = 200;
    broker_sim::BrokerSim sim;
    SessionSettings settings;
    ProtectedList<Buffer> clientPool{kClientBuffers, 512};
    ProtectedList<Buffer> serverPool{kServerBuffers, 2048};
    Message_Pool_t messages;
    Handle_Pool_t handles;
    E2EManager manager{&messages, &handles, &clientPool, &serverPool};
    int port = 0;
};

TEST_F(SessionE2E, HandshakeAndEchoBothWays) {
    Client c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.sendAll("hello"));
    EXPECT_EQ("hello", c.recvExactly(5, 5s));
    auto s = session();
    EXPECT_EQ(1u, s.connections);
    EXPECT_EQ(10000001u, s.sessionId);
    EXPECT_EQ(0u, sim.counters().violations);
    c.closeNow();
    expectAllBack();
}

TEST_F(SessionE2E, OneMegabyteEchoedByteExact) {
    Client c(port);
    ASSERT_TRUE(c.ok());
    const std::string data = pattern(1 << 20, 1);
    std::thread writer([&] { c.sendAll(data); });
    std::string back = c.recvExactly(data.size(), 60s);
    writer.join();
    ASSERT_EQ(data.size(), back.size());
    EXPECT_TRUE(data == back);
    EXPECT_EQ(0u, sim.counters().violations);
    c.closeNow();
    expectAllBack();
}

TEST_F(SessionE2E, HundredConcurrentSessions) {
    constexpr int kSessions = 100;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->ok());
    }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
        threads.emplace_back([&, i] {
            std::string data = pattern(20000, static_cast<unsigned>(i + 7));
            std::thread w([&] { clients[i]->sendAll(data); });
            std::string back = clients[i]->recvExactly(data.size(), 60s);
            w.join();
            if (back == data) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(kSessions, good.load());
    uint64_t recoveries = 0;
    for (const auto& st : sim.sessions(false)) recoveries += st.recoveries;
    EXPECT_EQ(0u, recoveries);
    EXPECT_EQ(static_cast<uint64_t>(kSessions), sim.counters().sessionsCreated);
    EXPECT_EQ(0u, sim.counters().violations);
    clients.clear();
    expectAllBack(20s);
}

TEST_F(SessionE2E, IdleSessionIsProbedAndTheAnswerKeepsIt) {
    settings.idleTimeout = 25;
    settings.probeTimeout = 50;
    setSessionSettingsForTest(&settings);
    Client c(port);
    ASSERT_TRUE(c.sendAll("x"));
    ASSERT_EQ("x", c.recvExactly(1, 5s));
    ASSERT_TRUE(sim.waitFor([&] { return session().probesAnswered >= 2; }, 10s));
    EXPECT_EQ(0u, session().recoveries);
    ASSERT_TRUE(c.sendAll("still here"));
    EXPECT_EQ("still here", c.recvExactly(10, 5s));
    c.closeNow();
    expectAllBack();
}

TEST_F(SessionE2E, UnansweredProbeReconnectsAndLosesNothing) {
    settings.idleTimeout = 25;
    settings.probeTimeout = 10;
    setSessionSettingsForTest(&settings);
    Client c(port);
    ASSERT_TRUE(c.sendAll("before"));
    ASSERT_EQ("before", c.recvExactly(6, 5s));
    uint64_t accepted = sim.counters().connectionsAccepted;
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = true; });
    // Idle, then the probe, unanswered: the gateway reconnects at once.
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().connectionsAccepted > accepted; }, 10s));
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = false; });
    ASSERT_TRUE(sim.waitFor([&] { return session().recoveries >= 1; }, 10s));
    ASSERT_TRUE(c.sendAll("after"));
    EXPECT_EQ("after", c.recvExactly(5, 5s));
    EXPECT_EQ(0u, sim.counters().violations);
    c.closeNow();
    expectAllBack();
}

TEST_F(SessionE2E, ClientCloseHalfClosesTowardTheBroker) {
    Client c(port);
    ASSERT_TRUE(c.sendAll("bye"));
    ASSERT_EQ("bye", c.recvExactly(3, 5s));
    c.shutdownSend();
    // The broker reads the end of the stream, closes, and the session ends.
    EXPECT_TRUE(c.waitClosed(5s));
    expectAllBack();
    EXPECT_TRUE(sim.waitFor([&] { return sim.counters().connectionsOpen == 0; }, 5s));
}

TEST_F(SessionE2E, BrokerThatDoesNotCloseIsResetAfterTheCloseTimer) {
    Client c(port);
    ASSERT_TRUE(c.sendAll("bye"));
    ASSERT_EQ("bye", c.recvExactly(3, 5s));
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = true; });
    c.closeNow();
    expectAllBack(5s);
    // The stalled broker reads again and finds its connection reset.
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = false; });
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().connectionsOpen == 0; }, 5s));
}

TEST_F(SessionE2E, LinkBreaksMidStreamAreRecoveredWithoutLoss) {
    Client c(port);
    const std::string data = pattern(200000, 3);
    std::string back;
    // A client that keeps what is in flight within the retention: it sends
    // a piece and waits for its echo.
    for (size_t at = 0, i = 0; at < data.size(); ++i) {
        size_t n = std::min<size_t>(4000, data.size() - at);
        ASSERT_TRUE(c.sendAll(data.substr(at, n)));
        if (i % 10 == 5) sim.breakLinks();
        std::string got = c.recvExactly(n, 20s);
        ASSERT_EQ(n, got.size()) << "at " << at;
        back += got;
        at += n;
    }
    EXPECT_TRUE(data == back);
    EXPECT_GE(session().recoveries, 4u);
    EXPECT_EQ(0u, sim.counters().violations);
    c.closeNow();
    expectAllBack();
}

TEST_F(SessionE2E, BrokerMisbehaviourStartsRecovery) {
    for (int fault = 0; fault < 5; ++fault) {
        Client c(port);
        ASSERT_TRUE(c.sendAll("a"));
        ASSERT_EQ("a", c.recvExactly(1, 5s));
        uint32_t before = session(static_cast<size_t>(fault)).recoveries;
        sim.updateFaults([&](broker_sim::Faults& f) {
            switch (fault) {
                case 0: f.badSequence = 1; break;
                case 1: f.badTotal = 1; break;
                case 2: f.badBodySize = 1; break;
                case 3: f.badDigits = 1; break;
                default: f.badSessionId = 1; break;
            }
        });
        ASSERT_TRUE(c.sendAll("bc"));
        // The spoiled echo is refused, the link recovered, and the echo
        // arrives resent.
        EXPECT_EQ("bc", c.recvExactly(2, 10s)) << fault;
        EXPECT_GT(session(static_cast<size_t>(fault)).recoveries, before) << fault;
        c.closeNow();
    }
    expectAllBack();
}

TEST_F(SessionE2E, BrokerClosingInEveryStateEndsOrRecovers) {
    // Refused at once: the initial reply never comes, the session ends.
    sim.updateFaults([](broker_sim::Faults& f) { f.refuse = true; });
    {
        Client c(port);
        EXPECT_TRUE(c.waitClosed(5s));
    }
    sim.updateFaults([](broker_sim::Faults& f) { f.refuse = false; f.badInitialReply = true; });
    {
        Client c(port);
        EXPECT_TRUE(c.waitClosed(5s));
    }
    // A wrong recovery reply is tried again; a broker ahead of the gateway
    // ends the session.
    sim.updateFaults([](broker_sim::Faults& f) { f.badInitialReply = false; });
    {
        Client c(port);
        ASSERT_TRUE(c.sendAll("q"));
        ASSERT_EQ("q", c.recvExactly(1, 5s));
        sim.updateFaults([](broker_sim::Faults& f) { f.badRecoverReply = broker_sim::BadReply::Uuid; });
        sim.breakLinks();
        ASSERT_TRUE(sim.waitFor([&] { return sim.sessions(false).back().recoveries >= 1; }, 10s));
        ASSERT_TRUE(c.sendAll("r"));
        EXPECT_EQ("r", c.recvExactly(1, 10s));
        sim.updateFaults([](broker_sim::Faults& f) { f.badRecoverReply = broker_sim::BadReply::TotalTooBig; });
        sim.breakLinks();
        EXPECT_TRUE(c.waitClosed(10s));
    }
    // The broker gone for good: recovery gives up (refused reconnect).
    {
        Client c(port);
        ASSERT_TRUE(c.sendAll("s"));
        ASSERT_EQ("s", c.recvExactly(1, 5s));
        sim.stop();
        EXPECT_TRUE(c.waitClosed(10s));
    }
    expectAllBack();
}
