// Sessions whose broker is named by a host name: a slow or failing name
// resolution of some sessions while others run.
#include <netdb.h>

#include "nmb/core/resolve.h"
#include "session_e2e_fixture.h"
#include "support/log_capture.h"

using namespace gateway;
using namespace session_e2e;
using namespace std::chrono_literals;

namespace {

// The resolver the tests put in place: the system's, made slow or failing
// while a test says so.
constexpr auto kSlowResolve = 5s;
std::atomic<bool> g_slow{false};
std::atomic<bool> g_fail{false};
std::atomic<int> g_slowStarted{0};
std::atomic<int> g_slowEnded{0};
// How many look-ups may be slow (a test that wants only the first round of
// the resolver's threads slow: a thread freed at the end of its slow
// look-up must not take another slow one before the test says so).
std::atomic<int> g_slowLimit{1 << 30};

bool claimSlow() {
    if (!g_slow.load()) return false;
    int n = g_slowStarted.load();
    while (n < g_slowLimit.load()) {
        if (g_slowStarted.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
}

int testResolve(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
    if (g_fail.load()) return EAI_NONAME;
    if (claimSlow()) {
        std::this_thread::sleep_for(kSlowResolve);
        int rc = getaddrinfo(host, service, hints, result);
        ++g_slowEnded;
        return rc;
    }
    return getaddrinfo(host, service, hints, result);
}

template <typename Pred>
bool waitFor(Pred p, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class SessionResolve : public session_e2e::Fixture {
protected:
    void SetUp() override {
        g_slow = false;
        g_fail = false;
        g_slowStarted = 0;
        g_slowEnded = 0;
        g_slowLimit = 1 << 30;
        nmb::resolve::setResolveForTest(&testResolve);
        Fixture::SetUp();
        // Room for a resolution that takes its time: the attempts stay
        // within their deadlines and the sessions keep retrying.
        settings.recoverHandshakeTimeout = 2000;
        settings.maxRetryTime = 10000;
        applySettings();
        ASSERT_TRUE(named.start());
    }
    void TearDown() override {
        Fixture::TearDown();
        named.stop();
        // A resolution still sleeping ends before the next test's.
        g_slow = false;
        waitFor([] { return g_slowEnded.load() == g_slowStarted.load(); }, 30s);
        nmb::resolve::setResolveForTest(nullptr);
    }

    // Sessions opened from here on reach the second simulator by name.
    void useNamedBroker() {
        settings.remoteServerName = "localhost";
        settings.remoteServerPort = named.port();
        applySettings();
    }
    // Opens n sessions through the named broker, each with one round trip.
    void openNamed(std::vector<std::unique_ptr<Client>>& clients, int n) {
        for (int i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(clients.back()->ok());
            ASSERT_TRUE(clients.back()->sendAll("n"));
            ASSERT_EQ("n", clients.back()->recvExactly(1, 10s)) << i;
        }
    }

    SimEvents namedEvents;
    broker_sim::BrokerSim named{simOptions(&namedEvents)};
};

}  // namespace

TEST_F(SessionResolve, SlowResolutionOfStartingSessionsLeavesOtherSessionsRunning) {
    // The healthy session reaches its broker by address.
    Client healthy(port);
    ASSERT_TRUE(healthy.ok());
    ASSERT_TRUE(healthy.sendAll("h"));
    ASSERT_EQ("h", healthy.recvExactly(1, 10s));

    // 20 sessions start whose broker name resolves slowly: every resolver
    // thread is taken by a slow look-up, the others wait their turn.
    useNamedBroker();
    g_slowLimit = static_cast<int>(nmb::resolve::kResolverThreads);
    g_slow = true;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->ok());
        ASSERT_TRUE(clients.back()->sendAll("s"));
    }
    ASSERT_TRUE(waitFor([] { return g_slowStarted.load() >= 1; }, 30s));

    // While the first names are still being resolved, the healthy session
    // runs round trips and a new session by address starts and answers.
    settings.remoteServerName = "127.0.0.1";
    settings.remoteServerPort = sim.port();
    applySettings();
    Client fresh(port);
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(fresh.sendAll("f"));
    int trips = 0;
    bool freshAnswered = false;
    while (g_slowEnded.load() == 0) {
        ASSERT_TRUE(healthy.sendAll("r"));
        ASSERT_EQ("r", healthy.recvExactly(1, 30s));
        char c = 0;
        if (!freshAnswered && fresh.recvSome(&c, 1, 0ms) == 1) {
            ASSERT_EQ('f', c);
            freshAnswered = g_slowEnded.load() == 0;
            if (!freshAnswered) break;
        }
        if (g_slowEnded.load() == 0) ++trips;
    }
    std::printf("healthy round trips while names were resolved: %d\n", trips);
    EXPECT_GE(trips, 10) << "round trips of the healthy session while names were being resolved";
    EXPECT_TRUE(freshAnswered) << "a session by address started only after a name had resolved";

    // Every slow session starts once its name resolves.
    g_slow = false;
    for (auto& c : clients) EXPECT_EQ("s", c->recvExactly(1, 60s));
    clients.clear();
    healthy.closeNow();
    fresh.closeNow();
    expectAllBack(60s);
}

TEST_F(SessionResolve, SlowResolutionOfReconnectingSessionsLeavesAHealthySessionRunning) {
    // The healthy session reaches its broker by address.
    Client healthy(port);
    ASSERT_TRUE(healthy.ok());
    ASSERT_TRUE(healthy.sendAll("h"));
    ASSERT_EQ("h", healthy.recvExactly(1, 10s));

    useNamedBroker();
    constexpr int kReconnecting = 20;
    std::vector<std::unique_ptr<Client>> clients;
    openNamed(clients, kReconnecting);

    // Their links break; every reconnect resolves the name slowly, while
    // their clients keep writing.
    g_slow = true;
    named.breakLinks();
    ASSERT_TRUE(waitFor([] { return g_slowStarted.load() >= static_cast<int>(nmb::resolve::kResolverThreads); }, 30s));
    // Every session is past its retry wait and reconnecting.
    std::this_thread::sleep_for(500ms);
    for (auto& c : clients) ASSERT_TRUE(c->sendAll("w"));

    // Round trips of the healthy session while the first resolutions sleep.
    int trips = 0, lost = 0;
    auto windowEnd = std::chrono::steady_clock::now() + kSlowResolve;
    while (std::chrono::steady_clock::now() < windowEnd && g_slowEnded.load() == 0) {
        ASSERT_TRUE(healthy.sendAll("r"));
        std::string back = healthy.recvExactly(1, 30s);
        if (back != "r") {
            ++lost;
            break;
        }
        if (g_slowEnded.load() == 0) ++trips;
    }
    std::printf("healthy round trips while names were resolved: %d\n", trips);
    EXPECT_EQ(0, lost);
    EXPECT_GE(trips, 10) << "round trips of the healthy session while names were being resolved";

    // Once names resolve again, every session comes back and loses nothing.
    g_slow = false;
    for (int i = 0; i < kReconnecting; ++i) {
        std::string back = clients[static_cast<size_t>(i)]->recvExactly(1, 60s);
        EXPECT_EQ("w", back) << i;
    }
    ASSERT_TRUE(healthy.sendAll("e"));
    EXPECT_EQ("e", healthy.recvExactly(1, 10s));
    EXPECT_EQ(0u, sim.counters().violations);
    EXPECT_EQ(0u, named.counters().violations);
    clients.clear();
    healthy.closeNow();
    expectAllBack(60s);
}

TEST_F(SessionResolve, SessionsEndingWhileTheirNamesResolveEndCleanly) {
    useNamedBroker();
    std::vector<std::unique_ptr<Client>> clients;
    openNamed(clients, 3);
    g_slow = true;
    named.breakLinks();
    ASSERT_TRUE(waitFor([] { return g_slowStarted.load() >= 3; }, 30s));
    // The clients leave while their sessions' reconnects are resolving:
    // the sessions end without waiting for the resolver, and the late
    // answers find nothing to complete.
    clients.clear();
    expectAllBack(30s);
    ASSERT_TRUE(waitFor([] { return g_slowEnded.load() == g_slowStarted.load(); }, 60s));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(allFinished());
    // The manager stops with a resolution in flight as well.
    Client late(port);
    ASSERT_TRUE(late.sendAll("l"));
    ASSERT_EQ("l", late.recvExactly(1, 10s));
    int started = g_slowStarted.load();
    named.breakLinks();
    ASSERT_TRUE(waitFor([&] { return g_slowStarted.load() > started; }, 30s));
    manager.stop();
    EXPECT_TRUE(late.waitClosed(30s));
}

TEST_F(SessionResolve, AFailedResolutionTakesTheErrorPathOfAConnectThatCannotStart) {
    nmb_test::LogCapture log;
    useNamedBroker();
    const std::string where = "localhost:" + std::to_string(named.port());

    // The first connect: the session ends.
    g_fail = true;
    {
        Client c(port);
        ASSERT_TRUE(c.ok());
        EXPECT_TRUE(c.waitClosed(30s));
    }
    ASSERT_TRUE(waitFor([&] { return log.count("error when starting connection with server 200002 " + where) == 1; },
                        30s))
        << log.text();
    EXPECT_EQ(1, log.count("SocketConnect erro 200002 em getaddrinfo")) << log.text();
    EXPECT_EQ(0, log.count("error on connection with server")) << log.text();
    expectAllBack();

    // A reconnect: the attempt fails and is made again; once the name
    // resolves, the session comes back.
    g_fail = false;
    std::vector<std::unique_ptr<Client>> clients;
    openNamed(clients, 1);
    g_fail = true;
    named.breakLinks();
    ASSERT_TRUE(waitFor([&] { return log.count("error 200002 starting connection with server " + where) >= 2; }, 30s))
        << log.text();
    EXPECT_EQ(0, log.count("error in reconnection attempt")) << log.text();
    g_fail = false;
    ASSERT_TRUE(clients[0]->sendAll("b"));
    EXPECT_EQ("b", clients[0]->recvExactly(1, 30s));
    ASSERT_TRUE(named.waitFor([&] { return named.sessions(false).at(0).recoveries >= 1; }, 30s));
    clients.clear();
    expectAllBack();
}
