// Sessions end to end under faults: megabytes streamed through the gateway
// in both directions while the broker simulator breaks the link at random
// points, answers recovery handshakes wrongly or too late, goes away or
// stops answering. Every byte must arrive exactly once and in order, or the
// session must end visibly (the desktop client's connection closed); never a
// silent gap.
//
// The protocol has no acknowledgement: after a break the gateway can resend
// only what its retention list still holds (CLIENT_BUFFER_SIZE x
// CLIENT_RETENTION_FACTOR bytes). The zero-loss clients here therefore never
// run more than a window of bytes ahead of what the broker is known to have
// received, a window smaller than the retention; one test shows the session
// given up when the broker misses more than that.
//
// The random break points come from a seeded generator. The seed is printed;
// NMB_STRESS_SEED=<n> in the environment repeats a run; without it a fixed
// seed is used, and NMB_STRESS_RANDOM_SEED=1 draws a new one each run.
// NMB_STRESS_ONE_MESSAGE=1 runs the relay one message at a time (the
// switch that the batched relay is compared with).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>

#include "session_e2e_fixture.h"
#include "support/log_capture.h"

using namespace gateway;
using namespace session_e2e;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Under the slow builds (slowBuild) the streams are shorter and the breaks
// closer together, so that their number stays the same.

uint32_t stressSeed() {
    const char* text = std::getenv("NMB_STRESS_SEED");
    uint32_t seed = 0;
    if (text && *text) {
        seed = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
    } else if (std::getenv("NMB_STRESS_RANDOM_SEED") != nullptr) {
        seed = std::random_device{}();
    } else {
        seed = 20261214;  // the suite's own runs repeat the same break points
    }
    std::printf("[   seed   ] NMB_STRESS_SEED=%u\n", seed);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// One desktop client streaming both ways. The writer sends `out` in random
// pieces and never runs more than `window` bytes ahead of what the broker is
// known to have received; the reader checks every byte that comes in
// against what is expected, in order.
class Stream {
public:
    // `brokerHas(n, timeout)`: waits until the broker has received n bytes;
    // null means an echo, where the bytes read back tell it.
    using BrokerWait = std::function<bool(uint64_t, std::chrono::milliseconds)>;

    // `pace` (0: none) slows the reader down while it is more than that many
    // bytes ahead of the writer, so that both directions move together.
    Stream(Client& client, const std::string& out, uint64_t inTotal, std::function<char(uint64_t)> expectedIn,
           size_t window, BrokerWait brokerHas, uint32_t seed, uint64_t pace = 0)
        : m_client(client),
          m_out(out),
          m_inTotal(inTotal),
          m_expectedIn(std::move(expectedIn)),
          m_window(window),
          m_brokerHas(std::move(brokerHas)),
          m_rng(seed),
          m_pace(pace) {}
    ~Stream() { stop(); }

    void start() {
        m_writer = std::thread([this] { write(); });
        m_reader = std::thread([this] { read(); });
    }
    void stop() {
        m_stop = true;
        m_cv.notify_all();
        if (m_writer.joinable()) m_writer.join();
        if (m_reader.joinable()) m_reader.join();
    }
    bool readerDone() const { return m_readerDone; }
    bool writerDone() const { return m_writerDone; }
    uint64_t received() const { return m_received; }
    uint64_t sent() const { return m_sent; }
    // What went wrong, empty when nothing did.
    std::string problem() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_problem;
    }

private:
    void fail(const std::string& what) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_problem.empty()) m_problem = what;
        }
        m_stop = true;
        m_cv.notify_all();
    }

    // Waits until n bytes are known to be with the broker.
    bool waitBroker(uint64_t n) {
        auto deadline = Clock::now() + 30s;
        while (!m_stop) {
            if (Clock::now() > deadline) return false;
            if (m_brokerHas) {
                if (m_brokerHas(n, 100ms)) return true;
            } else {
                std::unique_lock<std::mutex> g(m_mutex);
                if (m_cv.wait_for(g, 100ms, [&] { return m_received >= n || m_stop; }) && m_received >= n)
                    return true;
            }
        }
        return false;
    }

    void write() {
        std::uniform_int_distribution<size_t> piece(1, std::max<size_t>(1, m_window / 2));
        uint64_t sent = 0;
        while (sent < m_out.size() && !m_stop) {
            size_t n = std::min<size_t>(piece(m_rng), m_out.size() - sent);
            if (sent + n > m_window && !waitBroker(sent + n - m_window)) {
                if (!m_stop) fail("the broker stopped taking data at byte " + std::to_string(sent));
                break;
            }
            if (!m_client.sendAll(m_out.data() + sent, n)) {
                fail("the client could not send at byte " + std::to_string(sent));
                break;
            }
            sent += n;
            m_sent = sent;
        }
        m_writerDone = true;
    }

    void read() {
        std::vector<char> buf(65536);
        uint64_t at = 0;
        while (at < m_inTotal && !m_stop) {
            if (m_pace != 0 && !m_writerDone && at >= m_sent + m_pace && ++m_pausedTurns < 10) {
                // Ahead of the writer: slow down, without stopping (a client
                // that stops reading stalls the gateway's relay toward it, and
                // the writer may be waiting for that).
                std::this_thread::sleep_for(1ms);
                continue;
            }
            m_pausedTurns = 0;
            ssize_t r = m_client.recvSome(buf.data(), std::min<uint64_t>(buf.size(), m_inTotal - at), 200ms);
            if (r < 0) {
                // Nothing for a while: give up only after a long silence.
                if (++m_quietTurns > 300) {
                    fail("nothing arrived for 60 s at byte " + std::to_string(at));
                    break;
                }
                continue;
            }
            m_quietTurns = 0;
            if (r == 0) {
                fail("the client connection ended at byte " + std::to_string(at));
                break;
            }
            for (ssize_t i = 0; i < r; ++i) {
                if (buf[static_cast<size_t>(i)] != m_expectedIn(at + static_cast<uint64_t>(i))) {
                    fail("wrong byte at offset " + std::to_string(at + static_cast<uint64_t>(i)));
                    m_readerDone = true;
                    return;
                }
            }
            at += static_cast<uint64_t>(r);
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_received = at;
            }
            m_cv.notify_all();
        }
        m_readerDone = true;
    }

    Client& m_client;
    const std::string& m_out;
    uint64_t m_inTotal;
    std::function<char(uint64_t)> m_expectedIn;
    size_t m_window;
    BrokerWait m_brokerHas;
    std::mt19937 m_rng;
    uint64_t m_pace;
    std::thread m_writer;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_readerDone{false};
    std::atomic<bool> m_writerDone{false};
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_sent{0};
    int m_quietTurns = 0;
    int m_pausedTurns = 0;
    std::string m_problem;
};

// What the fault injector did.
struct Tally {
    int breaks = 0;
    int afterReceived = 0;  // breaks while the broker was reading
    int afterSent = 0;      // breaks while it was sending
    int badMarker = 0;
    int badId = 0;
    int badUuid = 0;
    int slow = 0;
    int badReplies() const { return badMarker + badId + badUuid; }
};

}  // namespace

class SessionStress : public session_e2e::Fixture {
protected:
    void SetUp() override {
        session_e2e::Fixture::SetUp();
        const char* one = std::getenv("NMB_STRESS_ONE_MESSAGE");
        manager.hooks.oneMessageAtATime = one && one[0] == '1';
        // Recovery-handshake timer and close timer short enough that a late
        // reply costs well under a second.
        settings.recoverHandshakeTimeout = 20;
        settings.closeTimeout = 5;
        applySettings();
        // After every event of a session its pending-operation counters are
        // compared with what its handles have listed as posted.
        driftsBefore = AppContext::pendingDriftsForTest();
        AppContext::setPendingCheckForTest(true);
    }
    void TearDown() override {
        AppContext::setPendingCheckForTest(false);
        EXPECT_EQ(AppContext::pendingDriftsForTest(), driftsBefore)
            << "pending-operation counters drifted from the handles' posted operations (\"pending counters drift\" in the log)";
        session_e2e::Fixture::TearDown();
    }
    uint64_t driftsBefore = 0;

    // The context of the one session (null when there is none).
    QUContext* theSession() {
        auto all = sessionContexts();
        return all.empty() ? nullptr : all.front();
    }
    // The session context's state, for failure messages.
    std::string describeSession() {
        QUContext* q = theSession();
        if (!q) return "no session context";
        CS__Guard_t g(q->m_lock);
        std::ostringstream o;
        o << "state " << q->state << " timer " << q->timerLetter << q->counters() << " send kind "
          << q->toBroker.sendKind << " read phase " << q->toClient.phase << " closed " << q->clientClosed
          << q->serverClosed << " scrap " << q->retention().scrapList().size() << " retained " << q->retention().retentionList().size() << "/"
          << q->retention().retainedBytes() << " sent total " << q->retention().sentTotal() << " received total " << q->receivedTotal;
        return o.str();
    }
    // The simulator's last events, for failure messages.
    std::string recentEvents(size_t n = 12) {
        auto all = simEvents.all();
        std::string text;
        for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) text += all[i].text + "\n";
        return text;
    }
    uint32_t gatewaySentTotal() {
        QUContext* q = theSession();
        if (!q) return 0;
        CS__Guard_t g(q->m_lock);
        return q->retention().sentTotal();
    }
    // Waits until the session context, under its lock, satisfies `holds`.
    bool waitForSession(const std::function<bool(const QUContext&)>& holds, std::chrono::milliseconds timeout) {
        return waitUntil(
            [&] {
                QUContext* q = theSession();
                if (!q) return false;
                CS__Guard_t g(q->m_lock);
                return holds(*q);
            },
            timeout);
    }

    // Breaks the link at random points until `done` holds: the next break
    // comes after 1 .. 2 x meanGap data bytes have crossed the simulator
    // (received or sent, chosen at random). After a break the next recovery
    // reply may be wrong (marker, connection id, uuid) or come after the
    // gateway's recovery-handshake timer (at most maxSlow times).
    Tally injectFaults(std::mt19937& rng, uint64_t meanGap, int maxSlow, const std::function<bool()>& done) {
        Tally t;
        // Two marks at once, one on each side of the simulator; the first
        // reached breaks the link.
        std::uniform_int_distribution<int64_t> gap(1, static_cast<int64_t>(3 * meanGap));
        std::uniform_int_distribution<int> percent(0, 99);
        while (!done()) {
            const uint64_t before = sim.counters().linksClosedByFault;
            const int64_t onReceive = gap(rng);
            const int64_t onSend = gap(rng);
            // Half of the time a message cut on the receiving side counts
            // up to the cut: the gateway then resends only its tail.
            const bool countCut = percent(rng) < 50;
            sim.updateFaults([&](broker_sim::Faults& f) {
                f.closeAfterReceived = onReceive;
                f.closeAfterSent = onSend;
                f.countCutMessage = countCut;
            });
            const auto deadline = Clock::now() + 90s;
            bool fired = false;
            while (!done() && Clock::now() < deadline) {
                if (sim.waitFor([&] { return sim.counters().linksClosedByFault > before; }, 100ms)) {
                    fired = true;
                    break;
                }
            }
            if (!fired) {
                if (!done()) ADD_FAILURE() << "no break within 90 s after " << t.breaks << " breaks";
                break;
            }
            ++t.breaks;
            const int p = percent(rng);
            sim.updateFaults([&](broker_sim::Faults& f) {
                uncountUnused(f, t);
                if (f.closeAfterReceived < 0) ++t.afterReceived;
                if (f.closeAfterSent < 0) ++t.afterSent;
                f.closeAfterReceived = -1;
                f.closeAfterSent = -1;
                if (p < 8) {
                    f.badRecoverReply = broker_sim::BadReply::Marker;
                    ++t.badMarker;
                } else if (p < 16) {
                    f.badRecoverReply = broker_sim::BadReply::ConnectionId;
                    ++t.badId;
                } else if (p < 24) {
                    f.badRecoverReply = broker_sim::BadReply::Uuid;
                    ++t.badUuid;
                } else if (p < 30 && t.slow < maxSlow) {
                    // Held until the next attempt takes the session over.
                    f.slowRecoverReplies = 1;
                    f.slowRecoverReplyMs = 60000;
                    ++t.slow;
                }
            });
        }
        sim.updateFaults([&](broker_sim::Faults& f) {
            uncountUnused(f, t);
            f.closeAfterReceived = -1;
            f.closeAfterSent = -1;
        });
        return t;
    }

    // A wrong or late reply is counted once it was given: one still waiting
    // for a recovery handshake when it is withdrawn or replaced (the last
    // break's recovery may come only after the stream is complete) is taken
    // off the tally, so that the checks below count only replies the gateway
    // saw.
    static void uncountUnused(broker_sim::Faults& f, Tally& t) {
        switch (f.badRecoverReply) {
            case broker_sim::BadReply::Marker: --t.badMarker; break;
            case broker_sim::BadReply::ConnectionId: --t.badId; break;
            case broker_sim::BadReply::Uuid: --t.badUuid; break;
            default: break;
        }
        f.badRecoverReply = broker_sim::BadReply::None;
        t.slow -= static_cast<int>(f.slowRecoverReplies);
        f.slowRecoverReplies = 0;
    }

    // Every break was followed by a completed recovery, and the session is
    // back in the normal state. (A break that hits a connection whose reply
    // was wrong or late, which the gateway is leaving anyway, needs no
    // recovery of its own.)
    void expectEveryBreakRecovered(const Tally& t, nmb_test::LogCapture& log) {
        auto recovered = [&] { return log.count("sucess in reconnection ") + t.badReplies() + t.slow >= t.breaks; };
        auto normal = [&] {
            QUContext* q = theSession();
            if (!q) return false;
            CS__Guard_t g(q->m_lock);
            return q->state == ST_NORMAL;
        };
        // The last break may be recovered only now.
        EXPECT_TRUE(waitUntil([&] { return recovered() && normal(); }, 10s))
            << describeSession() << "\n" << recentEvents();
        EXPECT_GE(static_cast<int>(session().recoveries), log.count("sucess in reconnection ") + t.badReplies());
    }

    void printFigures(const char* what, uint64_t bytes, const Tally& t, const broker_sim::SessionStats& s,
                      nmb_test::LogCapture& log, int64_t ms) {
        std::printf(
            "[ figures  ] %s: %.2f MB each way in %.1f s; %d breaks (%d while the broker read, %d while it sent); "
            "%u recovery replies, %d of them wrong (marker %d, id %d, uuid %d), %d late; "
            "%d recoveries completed by the gateway; %d messages resent by the gateway (%d of them a tail), "
            "%llu bytes by the broker\n",
            what, static_cast<double>(bytes) / (1 << 20), static_cast<double>(ms) / 1000, t.breaks, t.afterReceived,
            t.afterSent, s.recoveries, t.badReplies(), t.badMarker, t.badId, t.badUuid, t.slow,
            log.count("sucess in reconnection "), log.count("sending recovery message to server"),
            log.count("partial recovery buffer"), static_cast<unsigned long long>(s.bytesResent));
    }
};

// Echo: everything the client sends comes back. Both directions are broken
// into and recovered dozens of times.
TEST_F(SessionStress, EchoStreamSurvivesDozensOfRandomBreaks) {
    nmb_test::LogCapture log(15);
    const uint32_t seed = stressSeed();
    SCOPED_TRACE("NMB_STRESS_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const size_t total = slowBuild() ? (1u << 20) : (4u << 20);
    const uint64_t meanGap = total / 40;
    const std::string out = pattern(total, seed);

    Client c(port);
    ASSERT_TRUE(c.ok());
    const auto t0 = Clock::now();
    // The window (12,000 bytes) stays below the retention (17,920).
    Stream stream(c, out, out.size(), [&](uint64_t i) { return out[static_cast<size_t>(i)]; }, 12000, nullptr,
                  seed + 1);
    stream.start();
    Tally t = injectFaults(rng, meanGap, 3, [&] { return stream.readerDone(); });
    stream.stop();
    const int64_t ms = msSince(t0);

    EXPECT_EQ("", stream.problem()) << describeSession();
    EXPECT_EQ(out.size(), stream.received());
    broker_sim::SessionStats s = session(0, true);
    EXPECT_EQ(out.size(), s.received.size());
    EXPECT_TRUE(out == s.received) << "the broker did not get exactly what was sent";
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
    EXPECT_GE(t.breaks, 20);
    EXPECT_EQ(1u, sim.counters().sessionsCreated);
    expectEveryBreakRecovered(t, log);
    EXPECT_EQ(0, log.count("recovery is impossible"));
    printFigures("echo", total, t, session(), log, ms);
    c.closeNow();
    expectAllBack();
}

// Source mode: the broker sends its own stream to the client while the
// client sends one to the broker; the link breaks under both.
TEST_F(SessionStress, BothDirectionsAtOnceSurviveRandomBreaks) {
    nmb_test::LogCapture log(15);
    const uint32_t seed = stressSeed();
    SCOPED_TRACE("NMB_STRESS_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const size_t total = slowBuild() ? (1u << 20) : (4u << 20);
    const uint64_t meanGap = total / 40;
    const std::string out = pattern(total, seed);
    sim.setMode(broker_sim::Mode::Source);
    sim.setSourceBytes(total);

    Client c(port);
    ASSERT_TRUE(c.ok());
    const auto t0 = Clock::now();
    auto brokerHas = [&](uint64_t n, std::chrono::milliseconds timeout) {
        return sim.waitFor([&] { return session().bytesReceived >= n; }, timeout);
    };
    Stream stream(c, out, total,
                  [](uint64_t i) { return static_cast<char>(broker_sim::BrokerSim::patternByte(i)); }, 12000,
                  brokerHas, seed + 1, 256 * 1024);
    stream.start();
    Tally t = injectFaults(rng, meanGap, 3, [&] {
        return !stream.problem().empty() ||
               (stream.readerDone() && stream.writerDone() && session().bytesReceived >= out.size());
    });
    const bool allIn = sim.waitFor([&] { return session().bytesReceived >= out.size(); }, 30s);
    stream.stop();
    const int64_t ms = msSince(t0);

    EXPECT_EQ("", stream.problem()) << describeSession();
    EXPECT_TRUE(allIn);
    EXPECT_EQ(total, stream.received());
    EXPECT_EQ(total, stream.sent());
    broker_sim::SessionStats s = session(0, true);
    EXPECT_EQ(out.size(), s.received.size());
    EXPECT_TRUE(out == s.received) << "the broker did not get exactly what was sent";
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
    EXPECT_GE(t.breaks, 20);
    expectEveryBreakRecovered(t, log);
    EXPECT_EQ(0, log.count("recovery is impossible"));
    printFigures("both ways", total, t, session(), log, ms);
    c.closeNow();
    expectAllBack();
}

// A broker that ends the session from its side during a recovery: by
// refusing the connection (its port closed), by closing each connection at
// once, by closing after reading the '}', or in the middle of the 'z'. The
// client is closed promptly, not after MAX_RETRY_TIME.
TEST_F(SessionStress, BrokerEndingTheRecoveryClosesTheClientAtOnce) {
    nmb_test::LogCapture log(15);
    enum Kind { ACCEPT_AND_CLOSE, CLOSE_AFTER_REQUEST, CUT_REPLY, PORT_CLOSED };
    struct Case {
        Kind kind;
        const char* name;
        const char* line;  // the gateway's reason
    } cases[] = {
        {ACCEPT_AND_CLOSE, "accepted and closed", "response of recovery handshake"},
        {CLOSE_AFTER_REQUEST, "closed after the '}'", "connection closed by server in response of recovery handshake "},
        {CUT_REPLY, "'z' cut half-way", "connection closed by server in response of recovery handshake "},
        {PORT_CLOSED, "port closed (connection refused)", "cancelling reconnection attempt "},
    };
    // MAX_RETRY_TIME is 1000 shortened seconds (20 s): "at once" is far below.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int linesBefore = log.count(k.line);
        const int attemptsBefore = log.count("new reconnection attempt with server ");
        Client c(port);
        ASSERT_TRUE(c.sendAll("ping"));
        ASSERT_EQ("ping", c.recvExactly(4, 10s));
        sim.updateFaults([&](broker_sim::Faults& f) {
            f.refuse = k.kind == ACCEPT_AND_CLOSE;
            f.closeOnRecoverHandshake = k.kind == CLOSE_AFTER_REQUEST ? 1 : 0;
            f.cutRecoverReply = k.kind == CUT_REPLY ? 1 : 0;
        });
        const auto t0 = Clock::now();
        if (k.kind == PORT_CLOSED) {
            sim.stop();
        } else {
            sim.breakLinks();
        }
        EXPECT_TRUE(c.waitClosed(10s));
        const int64_t ms = msSince(t0);
        EXPECT_LT(ms, 4000) << "the client was closed only after " << ms << " ms";
        EXPECT_GE(ms, seconds(settings.retryInterval).count() - kSecondMs);
        EXPECT_GE(log.count(k.line), linesBefore + 1) << log.text();
        const int attempts = log.count("new reconnection attempt with server ") - attemptsBefore;
        EXPECT_GE(attempts, 1);
        // Accept-and-close can fail the '}' send first, which is retried.
        EXPECT_LE(attempts, k.kind == ACCEPT_AND_CLOSE ? 3 : 1);
        c.closeNow();
        sim.updateFaults([](broker_sim::Faults& f) { f.refuse = false; });
        expectAllBack();
    }
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
}

// A broker that cannot be reached (it accepts and never answers, or the
// connection never completes): attempt after attempt fails, and the session
// is given up once MAX_RETRY_TIME has passed since the recovery began, not
// much later and not earlier.
TEST_F(SessionStress, UnreachableBrokerIsGivenUpAfterMaxRetryTime) {
    nmb_test::LogCapture log(15);
    // The first attempt waits RETRY_INTERVAL: long enough for this thread,
    // however loaded the machine, to put the never-accepting listener on the
    // broker's port after stopping the simulator (an attempt in between is
    // refused, which ends the session at once).
    settings.retryInterval = 10;
    settings.maxRetryTime = 80;
    settings.recoverHandshakeTimeout = 5;
    settings.closeTimeout = 3;
    applySettings();
    // One attempt: the wait before it (2 or RETRY_INTERVAL), the
    // recovery-handshake timer, then the close timer.
    const int attemptSeconds = std::max(2, settings.retryInterval) + settings.recoverHandshakeTimeout +
                               settings.closeTimeout;
    enum Kind { SILENT_BROKER, CONNECT_NEVER_COMPLETES };
    struct Case {
        Kind kind;
        const char* name;
        const char* line;
    } cases[] = {
        {SILENT_BROKER, "accepts and never answers", "timeout in response of recovery handshake "},
        {CONNECT_NEVER_COMPLETES, "connection never completes", "timeout when waiting recovery connection "},
    };
    std::vector<int> holders;  // the listener that never accepts, and what fills its queue
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int attemptsBefore = log.count("new reconnection attempt with server ");
        Client c(port);
        ASSERT_TRUE(c.sendAll("ping"));
        ASSERT_EQ("ping", c.recvExactly(4, 10s));
        const auto t0 = Clock::now();
        if (k.kind == SILENT_BROKER) {
            sim.updateFaults([](broker_sim::Faults& f) { f.stall = true; });
            sim.breakLinks();
        } else {
            const uint16_t brokerPort = sim.port();
            sim.stop();
            // A listener on the broker's port whose queue is full: connects
            // to it are neither accepted nor refused.
            int l = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(brokerPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a)) << std::strerror(errno);
            ASSERT_EQ(0, listen(l, 0));
            holders.push_back(l);
            bool full = false;
            for (int i = 0; i < 8 && !full; ++i) {
                int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                holders.push_back(s);
                connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
                pollfd p{s, POLLOUT, 0};
                full = poll(&p, 1, 100) == 0;
            }
            if (!full) GTEST_SKIP() << "this system completes connects to a full listener";
        }
        EXPECT_TRUE(c.waitClosed(30s));
        const int64_t ms = msSince(t0);
        // The recovery began when the gateway saw the break, just after t0;
        // the clock counts whole shortened seconds.
        EXPECT_GE(ms, seconds(settings.maxRetryTime - 1).count()) << "given up too early";
        EXPECT_LE(ms, seconds(settings.maxRetryTime + attemptSeconds + 2).count() + 1500) << "given up too late";
        const int attempts = log.count("new reconnection attempt with server ") - attemptsBefore;
        EXPECT_GE(attempts, settings.maxRetryTime / attemptSeconds - 1);
        EXPECT_GE(log.count(k.line), attempts - 1);
        EXPECT_GE(log.count("cancelling reconnection attempt "), 1);
        c.closeNow();
        expectAllBack();
        std::printf("[ figures  ] %s: given up after %lld ms (MAX_RETRY_TIME %lld ms), %d attempts\n", k.name,
                    static_cast<long long>(ms), static_cast<long long>(seconds(settings.maxRetryTime).count()),
                    attempts);
        if (k.kind == SILENT_BROKER) sim.updateFaults([](broker_sim::Faults& f) { f.stall = false; });
    }
    for (int fd : holders) close(fd);
}

// A recovery reply with the wrong connection id, uuid or marker: the
// attempt fails, the next one comes after the short wait of 2 seconds (not
// RETRY_INTERVAL), and the session goes on without losing a byte, including
// what the broker missed at the break and what the client sent meanwhile.
TEST_F(SessionStress, WrongRecoveryReplyIsTriedAgainAfterTwoSecondsWithoutLoss) {
    nmb_test::LogCapture log(15);
    settings.retryInterval = 25;
    applySettings();
    struct Case {
        broker_sim::BadReply bad;
        const char* line;
    } cases[] = {
        {broker_sim::BadReply::ConnectionId, "error, invalid id in recovery handshake "},
        {broker_sim::BadReply::Uuid, "error, invalid 'uuid' in recovery handshake "},
        {broker_sim::BadReply::Marker, "error, invalid response in recovery handshake "},
    };
    size_t i = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(broker_sim::badReplyName(k.bad));
        Client c(port);
        const std::string before = pattern(8000, 10 + static_cast<unsigned>(i));
        const std::string during = pattern(5000, 20 + static_cast<unsigned>(i));
        const size_t recoveriesBefore = simEvents.matching(" recovered, R ").size();
        // The broker takes 1001 bytes of the 8000 (a cut inside a message,
        // whose tail is resent) and breaks the link.
        sim.updateFaults([&](broker_sim::Faults& f) {
            f.closeAfterReceived = 1001;
            f.countCutMessage = true;
            f.badRecoverReply = k.bad;
        });
        ASSERT_TRUE(c.sendAll(before));
        ASSERT_TRUE(sim.waitFor([&] { return sim.faults().closeAfterReceived < 0; }, 10s));
        ASSERT_TRUE(c.sendAll(during));
        const std::string back = c.recvExactly(before.size() + during.size(), 20s);
        EXPECT_TRUE(before + during == back) << "got " << back.size() << " bytes";
        auto replies = simEvents.matching(" recovered, R ");
        ASSERT_EQ(recoveriesBefore + 2, replies.size());
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
            replies.back().at - replies[replies.size() - 2].at);
        EXPECT_GE(gap.count(), seconds(SHORT_RETRY_WAIT).count() - 2);
        EXPECT_LT(gap, seconds(settings.retryInterval)) << "the long wait was taken";
        EXPECT_EQ(1, log.count(k.line));
        broker_sim::SessionStats s = session(i, true);
        EXPECT_TRUE(before + during == s.received);
        EXPECT_EQ(2u, s.recoveries);
        std::printf("[ figures  ] %s: next attempt %lld ms after the wrong reply (2 s = %lld ms)\n",
                    broker_sim::badReplyName(k.bad), static_cast<long long>(gap.count()),
                    static_cast<long long>(seconds(SHORT_RETRY_WAIT).count()));
        c.closeNow();
        expectAllBack();
        ++i;
    }
    EXPECT_GE(log.count("partial recovery buffer"), 1);
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
}

// The broker stops answering: the link breaks with data it never read, the
// reconnection attempts get no reply for a while, and the client keeps
// sending throughout. When the broker answers again, what it missed is
// resent first, then the data held meanwhile, then the rest, in order.
TEST_F(SessionStress, ClientSendingThroughAnOutageLosesNothing) {
    nmb_test::LogCapture log(15);
    settings.recoverHandshakeTimeout = 5;
    settings.closeTimeout = 3;
    applySettings();
    Client c(port);
    const std::string first = pattern(60000, 1);
    const std::string unread = pattern(8000, 2);     // within the retention
    const std::string outage = pattern(200000, 3);
    for (size_t at = 0; at < first.size(); at += 6000) {
        ASSERT_TRUE(c.sendAll(first.substr(at, 6000)));
        ASSERT_EQ(first.substr(at, 6000), c.recvExactly(6000, 10s)) << at;
    }
    // The broker stops reading; what the gateway sends now stays unread.
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = true; });
    ASSERT_TRUE(c.sendAll(unread));
    // Everything went to the broker's socket and the next client receive is
    // posted: the data sent during the outage is then held by the gateway
    // (not left in the client socket until the link is back).
    const uint32_t expected = static_cast<uint32_t>(first.size() + unread.size());
    ASSERT_TRUE(waitForSession(
        [&](const QUContext& q) {
            return q.retention().sentTotal() == expected && q.toBroker.sendKind == SEND_NONE && q.pendingServerSends() == 0 &&
                   q.pendingClientReads() == 1;
        },
        10s))
        << describeSession();
    const uint64_t accepted = sim.counters().connectionsAccepted;
    sim.breakLinks();
    // The client writes only once the gateway has seen the break: read
    // before, its first bytes would go out as an ordinary message (and be
    // resent from the retention), not be held.
    ASSERT_TRUE(waitForSession([](const QUContext& q) { return q.state != ST_NORMAL; }, 10s)) << describeSession();
    std::thread writer([&] { c.sendAll(outage); });
    // Three attempts go unanswered.
    EXPECT_TRUE(sim.waitFor([&] { return sim.counters().connectionsAccepted >= accepted + 3; }, 20s));
    writer.join();
    EXPECT_EQ(0u, session().recoveries);
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = false; });

    const std::string back = c.recvExactly(unread.size() + outage.size(), 30s);
    EXPECT_EQ(unread.size() + outage.size(), back.size());
    EXPECT_TRUE(unread + outage == back);
    broker_sim::SessionStats s = session(0, true);
    EXPECT_TRUE(first + unread + outage == s.received);
    EXPECT_GE(s.recoveries, 1u);
    EXPECT_GE(log.count("timeout in response of recovery handshake "), 2);
    EXPECT_GE(log.count("sending recovery message to server"), 1);  // the unread data
    EXPECT_GE(log.count("sending saved message to server"), 1);     // held during the outage
    // The attempts given up were closed by the gateway: the simulator reads
    // their handshakes once the stall is over and drops them, each on its
    // own connection thread, which may run only after the data came back.
    // Wait until it is done with every connection but the live one.
    EXPECT_TRUE(sim.waitFor([&] { return sim.counters().connectionsOpen == 1; }, 10s))
        << sim.counters().connectionsOpen << " connections still open\n" << recentEvents();
    EXPECT_GE(sim.counters().recoveriesStale, 1u) << recentEvents();
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
    std::printf("[ figures  ] outage: %llu attempts, %d gateway resends, %d saved messages sent after it\n",
                static_cast<unsigned long long>(sim.counters().connectionsAccepted - accepted),
                log.count("sending recovery message to server"), log.count("sending saved message to server"));
    c.closeNow();
    expectAllBack();
}

// The broker misses more than the retention holds (a bulk stream into a
// broker that stopped reading, then a break): the gap cannot be filled, so
// the session is given up and the client closed, with the reason logged.
// What the broker did get is exactly the start of the stream.
TEST_F(SessionStress, BrokerMissingMoreThanTheRetentionEndsTheSession) {
    nmb_test::LogCapture log(15);
    Client c(port);
    ASSERT_TRUE(c.sendAll("hello"));
    ASSERT_EQ("hello", c.recvExactly(5, 10s));
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = true; });
    const std::string bulk = pattern(4u << 20, 5);
    std::thread writer([&] { c.sendAll(bulk); });
    // Far more than the retention goes into the unread socket.
    const uint32_t enough = 5 + 4 * settings.clientRetentionSize;
    const auto deadline = Clock::now() + 20s;
    while (gatewaySentTotal() < enough && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_GE(gatewaySentTotal(), enough);
    sim.breakLinks();
    sim.updateFaults([](broker_sim::Faults& f) { f.stall = false; });
    const auto t0 = Clock::now();
    EXPECT_TRUE(c.waitClosed(10s));
    EXPECT_LT(msSince(t0), 5000);
    ::shutdown(c.fd(), SHUT_RDWR);  // wakes the writer
    writer.join();
    EXPECT_EQ(1, log.count("server has lost data sent by client, recovery is impossible ")) << log.text();
    broker_sim::SessionStats s = session(0, true);
    ASSERT_GE(s.received.size(), 5u);
    EXPECT_LT(s.received.size(), 5 + bulk.size());
    EXPECT_TRUE(("hello" + bulk).compare(0, s.received.size(), s.received) == 0) << "a gap or foreign bytes";
    EXPECT_EQ(1u, s.recoveries);
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
    c.closeNow();
    expectAllBack();
}
