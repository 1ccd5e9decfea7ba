// The batched relay end to end, against the broker simulator: breaks that
// cut a batch (inside a message, between two, inside a header) are
// recovered byte-exact in both directions, and seeded runs through the
// batched relay and through the one-message switch give every client the
// same bytes and the simulator the same messages, down to their sequence
// numbers when the breaks come at points the gateway cannot race.
#include <poll.h>

#include <random>

#include "gateway/model/tunnel_header.h"
#include "session_e2e_fixture.h"

using namespace session_e2e;
using namespace gateway;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct OneMessageAtATime {
    OneMessageAtATime(SessionHooks& hooks, bool on) : hooks(hooks) { hooks.oneMessageAtATime = on; }
    ~OneMessageAtATime() { hooks.oneMessageAtATime = false; }
    SessionHooks& hooks;
};

// A plain TCP relay between the gateway and the simulator that cuts its
// first connection in one direction after exactly `cutAt` bytes: those
// bytes pass, then both sides are shut. Later connections are relayed
// whole.
class CuttingRelay {
public:
    enum Way { GatewayToBroker, BrokerToGateway };
    CuttingRelay(uint16_t target, Way way, size_t cutAt) : m_target(target), m_way(way), m_cutAt(cutAt) {}
    ~CuttingRelay() { stop(); }

    bool start() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 16) != 0)
            return false;
        socklen_t n = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
        return true;
    }
    void stop() {
        if (m_listen < 0) return;
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_acceptor.joinable()) m_acceptor.join();
        {
            std::lock_guard<std::mutex> g(m_mutex);
            for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : m_pumps) t.join();
        for (int fd : m_fds) ::close(fd);
        ::close(m_listen);
        m_listen = -1;
    }
    uint16_t port() const { return m_port; }
    bool cut() const { return m_cut; }

private:
    void acceptLoop() {
        for (int number = 0;; ++number) {
            int g = ::accept(m_listen, nullptr, nullptr);
            if (g < 0 || m_stopping) {
                if (g >= 0) ::close(g);
                return;
            }
            int b = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(m_target);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(g);
                ::close(b);
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fds.push_back(g);
            m_fds.push_back(b);
            const bool first = number == 0;
            m_pumps.emplace_back([=] { pump(g, b, first && m_way == GatewayToBroker); });
            m_pumps.emplace_back([=] { pump(b, g, first && m_way == BrokerToGateway); });
        }
    }
    // Copies from -> to; with `cutting`, only m_cutAt bytes, then both
    // connections are shut.
    void pump(int from, int to, bool cutting) {
        char buf[4096];
        size_t moved = 0;
        for (;;) {
            size_t want = sizeof buf;
            if (cutting) want = std::min(want, m_cutAt - moved);
            if (want == 0) break;
            ssize_t n = ::recv(from, buf, want, 0);
            if (n <= 0) break;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) return;
                done += w;
            }
            moved += static_cast<size_t>(n);
        }
        if (cutting) m_cut = true;
        // The pair ends together (a cut, or either side's end).
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
    }

    uint16_t m_target;
    Way m_way;
    size_t m_cutAt;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_cut{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_fds;
    std::vector<std::thread> m_pumps;
};

}  // namespace

class RelayBatchE2E : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        settings.recoverHandshakeTimeout = 20;
        settings.closeTimeout = 5;
        applySettings();
    }
    // The live session (one at a time here).
    QUContext* theSession() {
        for (QUContext* q : sessionContexts()) {
            CS__Guard_t g(q->m_lock);
            if (q->state != ST_DEAD) return q;
        }
        return nullptr;
    }
    bool sessionNormal() {
        QUContext* q = theSession();
        if (!q) return false;
        CS__Guard_t g(q->m_lock);
        return q->state == ST_NORMAL && q->retention().scrapList().empty() && q->toBroker.sendKind == SEND_NONE;
    }
};

// Five full messages in one batch (the client writes 5 x 398 bytes at once);
// the link is cut in the middle of the third, between the second and the
// third, or inside the third's header, on the way to the broker or back.
// The client gets its bytes back exactly and the broker got them exactly.
TEST_F(RelayBatchE2E, BreaksInsideABatchAreRecoveredByteExact) {
    const size_t handshake = tunnel::HANDSHAKE_MESSAGE_SIZE;
    const size_t framed = 398 + static_cast<size_t>(tunnel::HEADER_SIZE);
    struct Case {
        const char* what;
        CuttingRelay::Way way;
        size_t cutAt;
    } cases[] = {
        {"to the broker, middle of the third message", CuttingRelay::GatewayToBroker, handshake + 2 * framed + 114 + 199},
        {"to the broker, between two messages", CuttingRelay::GatewayToBroker, handshake + 2 * framed},
        {"to the broker, inside a header", CuttingRelay::GatewayToBroker, handshake + 2 * framed + 50},
        {"to the client, middle of the third message", CuttingRelay::BrokerToGateway, handshake + 2 * framed + 114 + 199},
        {"to the client, between two messages", CuttingRelay::BrokerToGateway, handshake + 2 * framed},
        {"to the client, inside a header", CuttingRelay::BrokerToGateway, handshake + 2 * framed + 50},
    };
    unsigned seed = 1;
    for (bool one : {false, true}) {
        OneMessageAtATime mode(manager.hooks, one);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (one ? ", one message at a time" : ", batched"));
            CuttingRelay relay(sim.port(), c.way, c.cutAt);
            ASSERT_TRUE(relay.start());
            settings.remoteServerPort = relay.port();
            applySettings();
            const size_t before = sim.sessions(false).size();
            Client client(port);
            ASSERT_TRUE(client.ok());
            ASSERT_TRUE(waitUntil([&] { return sim.sessions(false).size() > before && sessionNormal(); }, 20s))
                << sim.sessions(false).size() << " sessions, " << sessionContexts().size() << " contexts";
            const std::string out = pattern(5 * 398, seed++);
            ASSERT_TRUE(client.sendAll(out));
            EXPECT_TRUE(client.recvExactly(out.size(), 30s) == out) << "the echo differs";
            EXPECT_TRUE(relay.cut());
            broker_sim::SessionStats s = sim.sessions(true).back();
            EXPECT_TRUE(s.received == out) << "the broker did not get exactly what was sent";
            EXPECT_GE(s.recoveries, 1u);
            EXPECT_EQ(0u, sim.counters().violations) << violationsText();
            client.closeNow();
            ASSERT_TRUE(waitUntil([&] { return allFinished(); }, 20s));
            relay.stop();
        }
    }
    expectAllBack();
}

namespace {

// What one seeded run left behind.
struct RunResult {
    std::string problem;
    int breaks = 0;
    std::vector<broker_sim::AcceptedMessage> accepted;
};

}  // namespace

class RelayDifferential : public RelayBatchE2E {
protected:
    // A client that writes seeded pieces (1 to 15,920 bytes) and waits for
    // each piece's echo before the next, so that what a read finds does not
    // depend on timing; before every fourth piece a break is set up at a
    // seeded byte of it, on the way to the broker or back.
    RunResult run(uint32_t seed, int pieces) {
        RunResult r;
        std::mt19937 rng(seed);
        std::uniform_int_distribution<uint32_t> size(1, 40 * 398);
        std::uniform_int_distribution<int> percent(0, 99);
        const size_t before = sim.sessions(false).size();
        Client client(port);
        if (!client.ok() || !waitUntil([&] { return sim.sessions(false).size() > before && sessionNormal(); }, 20s)) {
            r.problem = "no session";
            return r;
        }
        for (int i = 0; i < pieces; ++i) {
            const uint32_t n = size(rng);
            const std::string out = pattern(n, seed + static_cast<uint32_t>(i));
            const int p = percent(rng);
            const int64_t at = std::uniform_int_distribution<int64_t>(1, n)(rng);
            const bool countCut = percent(rng) < 50;
            if (i % 4 == 1) {
                ++r.breaks;
                const uint64_t closed = sim.counters().linksClosedByFault;
                sim.updateFaults([&](broker_sim::Faults& f) {
                    if (p < 50) {
                        f.closeAfterReceived = at;
                    } else {
                        f.closeAfterSent = at;
                    }
                    f.countCutMessage = countCut;
                });
                if (!client.sendAll(out) || client.recvExactly(n, 30s) != out) {
                    r.problem = "piece " + std::to_string(i) + " did not come back whole after a break";
                    return r;
                }
                if (!waitUntil([&] { return sim.counters().linksClosedByFault > closed; }, 10s)) {
                    r.problem = "piece " + std::to_string(i) + ": the break did not happen";
                    return r;
                }
                sim.updateFaults([](broker_sim::Faults& f) {
                    f.closeAfterReceived = -1;
                    f.closeAfterSent = -1;
                });
            } else if (!client.sendAll(out) || client.recvExactly(n, 30s) != out) {
                r.problem = "piece " + std::to_string(i) + " did not come back whole";
                return r;
            }
            if (!waitUntil([&] { return sessionNormal(); }, 20s)) {
                r.problem = "piece " + std::to_string(i) + ": the session did not settle";
                return r;
            }
        }
        r.accepted = sim.sessions(true).back().accepted;
        client.closeNow();
        if (!waitUntil([&] { return allFinished(); }, 20s)) r.problem = "the session did not finish";
        return r;
    }
};

// The same seeded run through the batched relay and through the one-message
// switch: every byte comes back, the simulator sees no violation (each
// message's sequence number follows the one before on its link), and it
// accepted the same messages, running totals and sizes, in the same order.
// (Sequence numbers themselves may differ after a break: a message read
// before the break takes a number whether or not it was sent before it.)
TEST_F(RelayDifferential, BatchedAndOneMessageRunsCarryTheSameMessages) {
    const uint32_t seed = 20261215;
    const int pieces = NMB_TEST_EMULATOR[0] != '\0' ? 12 : 40;
    RunResult batched;
    RunResult single;
    {
        OneMessageAtATime mode(manager.hooks, false);
        batched = run(seed, pieces);
    }
    {
        OneMessageAtATime mode(manager.hooks, true);
        single = run(seed, pieces);
    }
    ASSERT_EQ("", batched.problem);
    ASSERT_EQ("", single.problem);
    EXPECT_GE(batched.breaks, 3);
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
    auto totalsAndSizes = [](const std::vector<broker_sim::AcceptedMessage>& v) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& m : v) out.emplace_back(m.runningTotal, m.size);
        return out;
    };
    EXPECT_EQ(batched.accepted.size(), single.accepted.size());
    EXPECT_TRUE(totalsAndSizes(batched.accepted) == totalsAndSizes(single.accepted))
        << "the simulator accepted different messages";
    std::printf("[ figures  ] %zu messages accepted in each run, %d breaks\n", batched.accepted.size(),
                batched.breaks);
    expectAllBack();
}

// The same comparison down to each message's sequence number, and the
// recovery handshakes' numbers too.
//
// A message takes its sequence number when the gateway frames it, and the
// numbers of messages framed on a link that breaks are used up whether or
// not the broker got them: the recovery handshake and the resends carry the
// numbers after them. How many messages are framed before the gateway sees
// the break is what differs: batched, all the messages of a read are framed
// before their one send; one message at a time, the next is framed only
// once the previous send completed and the next client read came in, a
// chain that races with the broker's close. Within a link the numbers
// follow each other either way, and across links the broker may not expect
// them to (the first message of a new link comes after a gap), so both are
// sound; only the timing of the break differs. Here the simulator breaks
// the link only once the gateway has framed every byte the client wrote
// (Faults::dropUntilTotal: what the gateway sends after the cut is read and
// dropped, as a link loses bytes in flight), the client writes a piece and
// waits for its echo before the next, and no keep-alive timer can fire: the
// gateway then frames the same messages with the same numbers in both
// modes, and any difference is the relay's own.
namespace {

// The stress suite's kinds of break: where the link is cut, and what the
// first recovery reply after it does.
enum class Cut { Received, ReceivedCounted, Boundary, Sent };
enum class Reply { Good, Marker, ConnectionId, Uuid, Late };
struct BreakKind {
    const char* name;
    Cut cut;
    Reply reply;
};
const BreakKind kBreakKinds[] = {
    {"cut inside a message on the way to the broker", Cut::Received, Reply::Good},
    {"cut inside a message on the way to the broker, counted up to the cut", Cut::ReceivedCounted, Reply::Good},
    {"cut between two messages on the way to the broker", Cut::Boundary, Reply::Good},
    {"cut inside a message on the way back", Cut::Sent, Reply::Good},
    {"cut on the way to the broker, then a reply with a wrong marker", Cut::Received, Reply::Marker},
    {"cut on the way back, then a reply with a wrong connection id", Cut::Sent, Reply::ConnectionId},
    {"cut and counted up to the cut, then a reply with a wrong uuid", Cut::ReceivedCounted, Reply::Uuid},
    {"cut between two messages, then a reply too late", Cut::Boundary, Reply::Late},
};

// What one run left at the simulator and at the client.
struct WireRun {
    std::string problem;
    std::string echoed;    // every byte the client got back
    std::string received;  // every byte the simulator counted
    std::vector<broker_sim::AcceptedMessage> accepted;
    std::vector<broker_sim::RecoverHandshakeRead> handshakes;
    int breaks = 0;
};

std::string describe(const broker_sim::AcceptedMessage& m) {
    return "(" + std::to_string(m.sequence) + ", " + std::to_string(m.runningTotal) + ", " + std::to_string(m.size) +
           ")";
}

// Where two runs' records first differ, for a failure message.
std::string firstDifference(const WireRun& a, const WireRun& b) {
    for (size_t i = 0; i < std::max(a.accepted.size(), b.accepted.size()); ++i) {
        if (i >= a.accepted.size() || i >= b.accepted.size() || !(a.accepted[i] == b.accepted[i])) {
            return "message " + std::to_string(i) + ": " +
                   (i < a.accepted.size() ? describe(a.accepted[i]) : std::string("none")) + " against " +
                   (i < b.accepted.size() ? describe(b.accepted[i]) : std::string("none"));
        }
    }
    for (size_t i = 0; i < std::max(a.handshakes.size(), b.handshakes.size()); ++i) {
        if (i >= a.handshakes.size() || i >= b.handshakes.size() || !(a.handshakes[i] == b.handshakes[i])) {
            auto text = [](const std::vector<broker_sim::RecoverHandshakeRead>& v, size_t j) {
                if (j >= v.size()) return std::string("none");
                return "(" + std::to_string(v[j].sequence) + ", " + std::to_string(v[j].runningTotal) + ") after " +
                       std::to_string(v[j].acceptedBefore) + " messages";
            };
            return "recovery handshake " + std::to_string(i) + ": " + text(a.handshakes, i) + " against " +
                   text(b.handshakes, i);
        }
    }
    return "none";
}

}  // namespace

class RelaySequenceDifferential : public RelayBatchE2E {
protected:
    void SetUp() override {
        RelayBatchE2E::SetUp();
        // No probe: a keep-alive timer that fires takes a sequence number
        // at a moment of its own.
        settings.ackTimeout = 100000;
        settings.idleTimeout = 100000;
        // Long enough that only the late reply outlasts it (a slow build's
        // recovery must not, or it takes an extra handshake's number).
        settings.recoverHandshakeTimeout = slowBuild() ? 250 : 100;
        applySettings();
    }

    // One seeded run: pieces of 1 to 15,920 bytes (a third of them of one
    // message), each written at once and waited for; every other piece
    // carries a break of the next kind in a seeded order, at a seeded byte.
    WireRun run(uint32_t seed) {
        WireRun r;
        std::mt19937 rng(seed);
        std::vector<const BreakKind*> order;
        for (const BreakKind& k : kBreakKinds) order.push_back(&k);
        std::shuffle(order.begin(), order.end(), rng);
        const size_t room = 398;
        const size_t before = sim.sessions(false).size();
        Client client(port);
        if (!client.ok() || !waitUntil([&] { return sim.sessions(false).size() > before && sessionNormal(); }, 20s)) {
            r.problem = "no session";
            return r;
        }
        auto thisSession = [&] {
            auto all = sim.sessions(true);
            return all.size() > before ? all[before] : broker_sim::SessionStats();
        };
        uint64_t sent = 0;
        size_t handshakes = 0;
        const int pieces = static_cast<int>(2 * order.size() + 1);
        for (int i = 0; i < pieces; ++i) {
            std::uniform_int_distribution<int> percent(0, 99);
            const size_t n = percent(rng) < 33 ? std::uniform_int_distribution<size_t>(1, room)(rng)
                                               : std::uniform_int_distribution<size_t>(1, 40 * room)(rng);
            const std::string out = pattern(n, seed + static_cast<uint32_t>(i));
            sent += n;
            const BreakKind* kind = i % 2 == 1 ? order[static_cast<size_t>(i / 2)] : nullptr;
            const uint64_t closed = sim.counters().linksClosedByFault;
            if (kind) {
                ++r.breaks;
                handshakes += kind->reply == Reply::Good ? 1 : 2;
                // A byte of the piece; between two messages: a message start.
                int64_t at = std::uniform_int_distribution<int64_t>(1, static_cast<int64_t>(n))(rng);
                if (kind->cut == Cut::Boundary) at = static_cast<int64_t>(room) * ((at - 1) / static_cast<int64_t>(room));
                sim.updateFaults([&](broker_sim::Faults& f) {
                    if (kind->cut == Cut::Sent) {
                        f.closeAfterSent = at;
                    } else {
                        f.closeAfterReceived = at;
                    }
                    f.countCutMessage = kind->cut == Cut::ReceivedCounted;
                    f.dropUntilTotal = static_cast<int64_t>(sent);
                    switch (kind->reply) {
                        case Reply::Good: break;
                        case Reply::Marker: f.badRecoverReply = broker_sim::BadReply::Marker; break;
                        case Reply::ConnectionId: f.badRecoverReply = broker_sim::BadReply::ConnectionId; break;
                        case Reply::Uuid: f.badRecoverReply = broker_sim::BadReply::Uuid; break;
                        case Reply::Late:
                            // Held until the next attempt takes the session over.
                            f.slowRecoverReplies = 1;
                            f.slowRecoverReplyMs = 60000;
                            break;
                    }
                });
            }
            const std::string back = client.sendAll(out) ? client.recvExactly(n, 60s) : std::string();
            r.echoed += back;
            const std::string where = "piece " + std::to_string(i) + (kind ? std::string(", ") + kind->name : "");
            if (back != out) {
                r.problem = where + ": " + std::to_string(back.size()) + " of " + std::to_string(n) +
                            " bytes came back as sent";
                return r;
            }
            // A break is over once the gateway has sent its last recovery
            // handshake for it and is back to normal with nothing left to
            // resend.
            if (kind && !waitUntil(
                            [&] {
                                return sim.counters().linksClosedByFault > closed &&
                                       thisSession().recoverHandshakes.size() >= handshakes && sessionNormal();
                            },
                            60s)) {
                r.problem = where + ": not recovered (" + std::to_string(thisSession().recoverHandshakes.size()) +
                            " recovery handshakes)";
                return r;
            }
            if (!kind && !waitUntil([&] { return sessionNormal(); }, 20s)) {
                r.problem = where + ": the session did not settle";
                return r;
            }
        }
        const broker_sim::SessionStats s = thisSession();
        r.received = s.received;
        r.accepted = s.accepted;
        r.handshakes = s.recoverHandshakes;
        if (r.handshakes.size() != handshakes) {
            r.problem = std::to_string(r.handshakes.size()) + " recovery handshakes, " + std::to_string(handshakes) +
                        " expected";
        }
        client.closeNow();
        if (!waitUntil([&] { return allFinished(); }, 20s) && r.problem.empty()) r.problem = "the session did not finish";
        return r;
    }
};

// For each seed (the stress suite's, this file's, and NMB_STRESS_SEED when
// set), a run through the batched relay and one through the one-message
// switch, eight breaks of the stress suite's kinds each: the client gets
// the same bytes back, and the simulator accepted the same messages with
// the same sequence numbers, running totals and sizes, and read the same
// recovery handshakes (sequence number, total, place) in the same order.
TEST_F(RelaySequenceDifferential, BatchedAndOneMessageRunsNumberEveryMessageAlike) {
    std::vector<uint32_t> seeds = {20261214, 20261215};
    if (slowBuild()) seeds.resize(1);
    if (const char* text = std::getenv("NMB_STRESS_SEED")) {
        if (*text) seeds.push_back(static_cast<uint32_t>(std::strtoul(text, nullptr, 0)));
    }
    for (size_t k = 0; k < seeds.size(); ++k) {
        const uint32_t seed = seeds[k];
        SCOPED_TRACE("seed " + std::to_string(seed));
        WireRun batched;
        WireRun single;
        // The order alternates from seed to seed.
        for (bool one : {k % 2 == 1, k % 2 == 0}) {
            OneMessageAtATime mode(manager.hooks, one);
            (one ? single : batched) = run(seed);
        }
        ASSERT_EQ("", batched.problem) << "batched";
        ASSERT_EQ("", single.problem) << "one message at a time";
        EXPECT_EQ(static_cast<int>(std::size(kBreakKinds)), batched.breaks);
        EXPECT_TRUE(batched.echoed == single.echoed) << "the client got different bytes";
        EXPECT_TRUE(batched.received == single.received) << "the simulator counted different bytes";
        EXPECT_TRUE(batched.received == batched.echoed);
        EXPECT_EQ(batched.accepted.size(), single.accepted.size());
        EXPECT_TRUE(batched.accepted == single.accepted && batched.handshakes == single.handshakes)
            << "first difference, batched against one message at a time: " << firstDifference(batched, single);
        std::printf("[ figures  ] seed %u: %zu bytes, %zu messages and %zu recovery handshakes alike, %d breaks\n",
                    seed, batched.echoed.size(), batched.accepted.size(), batched.handshakes.size(), batched.breaks);
    }
    EXPECT_EQ(0u, sim.counters().violations) << violationsText();
    EXPECT_EQ(-1, sim.faults().dropUntilTotal);
    expectAllBack();
}
