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
    // Under ThreadSanitizer, with other suites beside it, a hundred sessions
    // and the simulator's hundred threads take many seconds to be answered
    // their handshakes: no session timer may run out before the echoes are
    // back (a minute each, the echoes' own bound).
    settings.initialHandshakeTimeout = 3000;
    settings.ackTimeout = 3000;
    settings.idleTimeout = 3000;
    settings.probeTimeout = 3000;
    applySettings();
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

// A client that sends its request, shuts its write side and reads to the
// end (a request/response client, or socat with a file on its input) gets
// the broker's whole answer: the broker reads the end of the stream after
// the request, echoes it, and closes; then the client's stream ends.
TEST_F(SessionE2E, ClientHalfCloseStillReceivesTheWholeAnswer) {
    // The close timer bounds the whole answer after the client's end; under
    // emulation 200 KB can take longer than the fixture's half second, and
    // the timer's reset is its own test below.
    settings.closeTimeout = 1500;
    applySettings();
    for (size_t size : {size_t(1000), size_t(20000), size_t(200000)}) {
        SCOPED_TRACE(size);
        Client c(port);
        ASSERT_TRUE(c.ok());
        const std::string data = pattern(size, static_cast<unsigned>(size));
        std::thread writer([&] {
            c.sendAll(data);
            c.shutdownSend();
        });
        int how = -1;
        std::string back = c.recvToEnd(60s, &how);
        writer.join();
        EXPECT_EQ(0, how) << std::strerror(how);
        ASSERT_EQ(data.size(), back.size());
        EXPECT_TRUE(data == back);
        c.closeNow();
    }
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
    expectAllBack();
    EXPECT_TRUE(sim.waitFor([&] { return sim.counters().connectionsOpen == 0; }, 5s));
}

// After the client's end, a broker that neither answers nor closes is
// reset by the close timer, and so is the client. (The engine shuts a
// socket down before closing it, so the client may read the end of the
// stream just before the reset.)
TEST_F(SessionE2E, BrokerSilentAfterTheClientEndResetsBoth) {
    Client c(port);
    ASSERT_TRUE(c.sendAll("one"));
    ASSERT_EQ("one", c.recvExactly(3, 5s));
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = true; });
    ASSERT_TRUE(c.sendAll("two"));
    c.shutdownSend();
    int how = -1;
    std::string back = c.recvToEnd(10s, &how);
    EXPECT_EQ("", back);
    // A reset, not an end of stream: the client must not take the cut
    // answer for a whole one.
    EXPECT_EQ(ECONNRESET, how) << std::strerror(how);
    expectAllBack();
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = false; });
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().connectionsOpen == 0; }, 5s));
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

// A broker's recovery reply that the gateway must refuse, carrying an R
// below or above what the gateway sent: acting on it would rewind the
// gateway's totals (the next attempt then finds the broker "too big" and
// the client is closed) or give the session up at once. Refused, it only
// costs another attempt, which reports the same counters, and the stream
// goes on byte-exact.
TEST_F(SessionE2E, RefusedRecoveryReplyWithAMisleadingTotalOnlyCostsAnAttempt) {
    using broker_sim::BadReply;
    struct Case {
        BadReply bad;
        int64_t offset;  // R = what was sent + offset
    } cases[] = {{BadReply::Uuid, -1500}, {BadReply::Uuid, 1500}, {BadReply::ConnectionId, -1},
                 {BadReply::Marker, 400}};
    size_t index = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(broker_sim::badReplyName(k.bad)) + " " + std::to_string(k.offset));
        Client c(port);
        ASSERT_TRUE(c.ok());
        const std::string data = pattern(6000, static_cast<unsigned>(index + 11));
        std::string back;
        for (size_t at = 0; at < 3000; at += 1000) {
            ASSERT_TRUE(c.sendAll(data.substr(at, 1000)));
            back += c.recvExactly(1000, 10s);
        }
        ASSERT_EQ(3000u, back.size());
        ASSERT_TRUE(sim.waitFor([&] { return session(index).bytesReceived == 3000; }, 5s));
        const int64_t wrongR = 3000 + k.offset;
        sim.updateFaults([&](broker_sim::Faults& f) {
            f.badRecoverReply = k.bad;
            f.badRecoverReplyTotal = wrongR;
        });
        sim.breakLinks();
        // The refused reply, then the true one.
        ASSERT_TRUE(sim.waitFor([&] { return session(index).recoveries >= 2; }, 10s)) << violationsText();
        auto s = session(index);
        EXPECT_EQ(3000u, s.gatewaySentTotal);
        EXPECT_EQ(3000u, s.gatewayRetainedBytes);
        EXPECT_EQ(3000u, s.gatewayReceivedTotal);
        EXPECT_EQ(3000u, s.recoverReplyTotal);
        ASSERT_TRUE(c.sendAll(data.substr(3000)));
        back += c.recvExactly(3000, 10s);
        EXPECT_TRUE(data == back) << back.size();
        EXPECT_EQ(0u, sim.counters().violations) << violationsText();
        c.closeNow();
        ++index;
    }
    expectAllBack();
}

// Small writes while the broker reads nothing: the gateway keeps them
// joined in a few Buffers, and when the link breaks with all of them
// unread, the resend of the joined stretches reaches the broker at the right
// totals (the simulator checks every header) and the echo is byte-exact.
TEST_F(SessionE2E, SmallWritesLostWithTheLinkAreResentFromJoinedRetention) {
    Client c(port);
    ASSERT_TRUE(c.sendAll("start"));
    ASSERT_EQ("start", c.recvExactly(5, 5s));
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = true; });
    const std::string data = pattern(3000, 5);
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_TRUE(c.sendAll(data.substr(i, 1)));
        if (i % 8 == 0) std::this_thread::sleep_for(200us);
    }
    // Everything has reached the gateway's send to the broker (unread there;
    // the stalled simulator signals nothing, so this polls).
    auto allSent = [&] {
        for (QUContext* q : sessionContexts()) {
            CS__Guard_t g(q->m_lock);
            if (q->retention().sentTotal() == 5 + data.size()) return true;
        }
        return false;
    };
    for (int i = 0; i < 2000 && !allSent(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(allSent());
    sim.breakLinks();
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = false; });
    EXPECT_TRUE(data == c.recvExactly(data.size(), 20s));
    auto s = session();
    EXPECT_GE(s.recoveries, 1u);
    EXPECT_EQ(5u, s.recoverReplyTotal);
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
    c.closeNow();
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
    HookGuard(SessionHooks& hooks, SessionEventHook h) : hooks(hooks) { hooks.eventHook = h; }
    ~HookGuard() { hooks.eventHook = nullptr; }
    SessionHooks& hooks;
};

}  // namespace

// Memory that runs out in one session's handler ends that session (its
// client sees the end, its context, sockets and Buffers go back); the
// process lives on and the other sessions keep relaying.
TEST_F(SessionE2E, OutOfMemoryInOneSessionEndsOnlyThatSession) {
    HookGuard hook(manager.hooks, &failOnOomText);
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
