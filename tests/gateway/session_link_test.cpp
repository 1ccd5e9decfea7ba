// Sessions on a slow or stalling link: the gateway, a link stand-in that
// delays, limits, stalls and cuts (link_proxy.h), and the broker simulator
// behind it. Every timer of the running session keeps its default value, on
// a shortened second. The initial handshake keeps the fixture's generous
// timer: its default (45 shortened seconds, under 2 s) is less than what
// setting up the session through the stand-in can take in a sanitizer build
// on a loaded machine, and no test here is about it.
#include "link_proxy.h"
#include "session_e2e_fixture.h"

using namespace gateway;
using namespace session_e2e;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kUnitMs = 40;  // one second of the timers in these tests

int64_t unitNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) / kUnitMs;
}

std::chrono::milliseconds units(double n) { return std::chrono::milliseconds(static_cast<int64_t>(n * kUnitMs)); }

}  // namespace

class SessionLink : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        Notification::setSecondLengthForTest(kUnitMs * 1000000);
        manager.hooks.clock = &unitNow;
        SessionSettings defaults;
        settings.closeTimeout = defaults.closeTimeout;
        settings.ackTimeout = defaults.ackTimeout;
        settings.idleTimeout = defaults.idleTimeout;
        settings.probeTimeout = defaults.probeTimeout;
        settings.recoverHandshakeTimeout = defaults.recoverHandshakeTimeout;
        settings.retryInterval = defaults.retryInterval;
        settings.maxRetryTime = defaults.maxRetryTime;
        settings.clientRetentionSize = defaults.clientRetentionSize;
        link.reset(new link_proxy::LinkProxy(sim.port(), link_proxy::Shape{5, 0}));
        ASSERT_TRUE(link->start());
        settings.remoteServerPort = link->port();
        applySettings();
    }
    void TearDown() override {
        manager.stop();
        if (link) link->stop();
        Fixture::TearDown();
    }

    // A client that writes `size` bytes every `every` units for `span`
    // units, reading the echo meanwhile.
    void type(Client& c, double span, double every, size_t size) {
        auto end = std::chrono::steady_clock::now() + units(span);
        while (std::chrono::steady_clock::now() < end) {
            std::string piece = pattern(size, static_cast<unsigned>(sent.size()));
            ASSERT_TRUE(c.sendAll(piece));
            sent += piece;
            readEcho(c, units(every));
        }
    }
    void readEcho(Client& c, std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        char buf[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            ssize_t n = c.recvSome(buf, sizeof buf, left);
            if (n > 0) echoed.append(buf, static_cast<size_t>(n));
            if (n == 0) {
                clientEnded = true;  // the gateway closed: the comparison tells
                return;
            }
        }
    }
    // The rest of the echo, within a generous bound.
    void readRest(Client& c) {
        auto end = std::chrono::steady_clock::now() + 60s;
        while (echoed.size() < sent.size() && std::chrono::steady_clock::now() < end) {
            size_t before = echoed.size();
            readEcho(c, 50ms);
            if (echoed.size() == before && clientEnded) break;
        }
    }

    // Everything typed so far has come back: the session is past its
    // initial handshake, whose failure ends it (only a running session is
    // recovered). A test that cuts the link waits for this first, however
    // long a loaded machine takes to set the session up.
    bool echoedAll(Client& c) {
        readRest(c);
        return echoed.size() == sent.size() && !clientEnded;
    }

    std::unique_ptr<link_proxy::LinkProxy> link;
    std::string sent;
    std::string echoed;
    bool clientEnded = false;
};

// A client typing all the time into a link stalled for longer than
// ACK_TIMEOUT + PROBE_TIMEOUT: its traffic must not keep the gateway from
// probing and reconnecting, and nothing is lost.
TEST_F(SessionLink, BusyClientOnAStalledLinkReconnectsAndLosesNothing) {
    Client c(port);
    ASSERT_TRUE(c.ok());
    type(c, 5, 0.5, 200);
    ASSERT_TRUE(echoedAll(c));
    uint64_t accepted = link->connectionsAccepted();
    link->setStalled(true);
    // Typing on until the gateway reconnects (ACK_TIMEOUT + PROBE_TIMEOUT
    // and a few units on an idle machine), within a bound that only a
    // gateway kept from probing reaches.
    auto end = std::chrono::steady_clock::now() + units(600);
    type(c, 60, 0.5, 200);
    while (link->connectionsAccepted() == accepted && std::chrono::steady_clock::now() < end) type(c, 1, 0.5, 200);
    EXPECT_GT(link->connectionsAccepted(), accepted) << "no reconnection while the link was stalled";
    link->setStalled(false);
    type(c, 10, 0.5, 200);
    readRest(c);
    EXPECT_EQ(sent.size(), echoed.size());
    EXPECT_TRUE(sent == echoed) << "the echo differs";
    EXPECT_GE(session().recoveries, 1u);
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
    c.closeNow();
    expectAllBack(30s);
}

// An upload whose send to the broker cannot complete (the link stalled and
// every buffer on the way full) is watched all the same.
TEST_F(SessionLink, UploadIntoAStalledLinkIsNoticedAndResumed) {
    sim.setMode(broker_sim::Mode::Sink);
    Client c(port);
    ASSERT_TRUE(c.ok());
    // Writes without blocking: a stalled gateway stops reading the client.
    auto upload = [&](double span) {
        auto end = std::chrono::steady_clock::now() + units(span);
        while (std::chrono::steady_clock::now() < end) {
            std::string piece = pattern(4096, static_cast<unsigned>(sent.size()));
            pollfd p{c.fd(), POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(units(0.1).count())) <= 0) continue;
            ssize_t n = ::send(c.fd(), piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent.append(piece, 0, static_cast<size_t>(n));
            std::this_thread::sleep_for(units(0.05));
        }
    };
    upload(5);
    ASSERT_TRUE(sim.waitFor([&] { return session().bytesReceived > 0; }, 10s));
    uint64_t accepted = link->connectionsAccepted();
    link->setStalled(true);
    auto end = std::chrono::steady_clock::now() + units(100);
    while (link->connectionsAccepted() == accepted && std::chrono::steady_clock::now() < end) upload(1);
    EXPECT_GT(link->connectionsAccepted(), accepted) << "the upload into the stall went unnoticed";
    link->setStalled(false);
    ASSERT_TRUE(sim.waitFor([&] { return session().bytesReceived >= sent.size(); }, 60s))
        << session().bytesReceived << " of " << sent.size();
    EXPECT_TRUE(session(0, true).received == sent) << "the broker's copy differs";
    EXPECT_GE(session().recoveries, 1u);
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
    c.closeNow();
    expectAllBack(30s);
}

// A client typing about 2 KB a second, the link stalled (for less than the
// acknowledgement timer) and then cut: the kernel took more than the
// configured retention meanwhile, all counted as sent, and the session is
// recovered byte-exact instead of given up.
TEST_F(SessionLink, TypingClientSurvivesAStallAndACut) {
    Client c(port);
    ASSERT_TRUE(c.ok());
    type(c, 5, 0.1, 200);
    ASSERT_TRUE(echoedAll(c)) << "the session did not start";
    link->setStalled(true);
    type(c, 14, 0.1, 200);
    link->cut();
    link->setStalled(false);
    type(c, 5, 0.1, 200);
    readRest(c);
    EXPECT_EQ(sent.size(), echoed.size());
    EXPECT_TRUE(sent == echoed) << "the echo differs";
    EXPECT_GE(session().recoveries, 1u);
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
    c.closeNow();
    expectAllBack(30s);
}

// After a recovery handshake that times out (a broker side that accepts and
// never answers), the next attempt follows the retry wait: the closed
// socket's pending read completes with the abort at once, so the session
// does not sit out CLOSE_TIMEOUT waiting for a failure. Here CLOSE_TIMEOUT
// is 40 s and the handshake timeout 120 ms: a session that waited for the
// close timer could not make a second attempt within the bound below.
TEST_F(SessionLink, AttemptsFollowTheRetryIntervalAfterAHandshakeTimeout) {
    settings.recoverHandshakeTimeout = 3;
    settings.closeTimeout = 1000;
    settings.maxRetryTime = 100000;
    applySettings();
    Client c(port);
    ASSERT_TRUE(c.ok());
    type(c, 3, 0.5, 200);
    ASSERT_TRUE(echoedAll(c)) << "the session did not start";
    uint64_t accepted = link->connectionsAccepted();
    link->setStalled(true);
    link->cut();
    constexpr uint64_t kAttempts = 4;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (link->connectionsAccepted() < accepted + kAttempts && std::chrono::steady_clock::now() < end)
        readEcho(c, 20ms);
    EXPECT_GE(link->connectionsAccepted(), accepted + kAttempts)
        << "attempts after handshake timeouts: " << link->connectionsAccepted() - accepted;
    EXPECT_FALSE(clientEnded) << "the session was given up";
    // The link returns: the session recovers and goes on.
    auto recoveries = session().recoveries;
    link->setStalled(false);
    EXPECT_TRUE(sim.waitFor([&] { return session().recoveries > recoveries; }, 30s)) << "no recovery";
    type(c, 3, 0.5, 200);
    readRest(c);
    EXPECT_EQ(sent.size(), echoed.size());
    EXPECT_TRUE(sent == echoed) << "the echo differs";
    c.closeNow();
    expectAllBack(30s);
}
