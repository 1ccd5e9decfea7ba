// Sessions end to end: the real engine and sockets, the gateway's session
// contexts behind a listener, the broker simulator on loopback, and a
// desktop client made of plain sockets. Timers run on a shortened second.
#include "session_e2e_fixture.h"

using namespace gateway;
using namespace session_e2e;
using namespace std::chrono_literals;

class SessionE2E : public session_e2e::Fixture {};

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

namespace {

// Memory "runs out" when a session reads "OOM!" from its desktop client.
void failOnOomText(QUContext* q, Message_t* m) {
    if (m->m_type == MSG_READ && m->m_handleId == q->clientHandleId && m->m_data && m->m_size >= 4 &&
        std::string(m->m_data, 4) == "OOM!")
        throw std::bad_alloc();
}

struct HookGuard {
    explicit HookGuard(SessionEventHook h) { setSessionEventHookForTest(h); }
    ~HookGuard() { setSessionEventHookForTest(nullptr); }
};

}  // namespace

// Memory that runs out in one session's handler ends that session (its
// client sees the end, its context, sockets and Buffers go back); the
// process lives on and the other sessions keep relaying.
TEST_F(SessionE2E, OutOfMemoryInOneSessionEndsOnlyThatSession) {
    HookGuard hook(&failOnOomText);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->ok());
        const std::string hello = "hello " + std::to_string(i);
        ASSERT_TRUE(clients.back()->sendAll(hello));
        ASSERT_EQ(hello, clients.back()->recvExactly(hello.size(), 10s));
    }
    ASSERT_TRUE(clients[1]->sendAll("OOM!"));
    EXPECT_TRUE(clients[1]->waitClosed(10s));
    for (int i : {0, 2}) {
        const std::string more = pattern(3000, static_cast<unsigned>(i + 40));
        ASSERT_TRUE(clients[i]->sendAll(more));
        EXPECT_TRUE(more == clients[i]->recvExactly(more.size(), 10s)) << i;
    }
    // A new session is served too.
    Client late(port);
    ASSERT_TRUE(late.sendAll("late"));
    EXPECT_EQ("late", late.recvExactly(4, 10s));
    EXPECT_EQ(0u, sim.counters().violations);
    late.closeNow();
    clients.clear();
    expectAllBack();
}

// The manager's stop ends every session, whatever its state: a session in
// recovery (its broker link down, client data held) and a session in the
// normal state both close their client at once, and every context, timer
// and Buffer goes back.
TEST_F(SessionE2E, StopEndsEverySessionAndGivesEverythingBack) {
    settings.retryInterval = 50;
    applySettings();
    Client recovering(port);
    ASSERT_TRUE(recovering.sendAll("before the break"));
    ASSERT_EQ("before the break", recovering.recvExactly(16, 10s));
    sim.updateFaults([](broker_sim::Faults& f) { f.refuse = true; });
    sim.breakLinks();
    ASSERT_TRUE(sim.waitFor([&] { return !session(0).connected; }, 10s));
    ASSERT_TRUE(recovering.sendAll("held while the link is down"));
    sim.updateFaults([](broker_sim::Faults& f) { f.refuse = false; });

    Client normal(port);
    ASSERT_TRUE(normal.sendAll("normal"));
    ASSERT_EQ("normal", normal.recvExactly(6, 10s));

    manager.stop();
    EXPECT_TRUE(normal.waitClosed(10s));
    EXPECT_TRUE(recovering.waitClosed(10s));
    expectAllBack();
}
