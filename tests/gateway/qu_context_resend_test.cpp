// The resend path under breaks at every interesting point, in both relay
// modes. A scripted broker takes the gateway's bytes up to each break (a
// message cut there is dropped, or counted up to the cut), answers the
// recovery handshake with the total it counted, and checks every message it
// accepts: its sequence number on the link, its running total, its size and
// its bytes against the client's stream. The client keeps writing
// throughout, also while the link is down.
#include <deque>

#include "session_fixture.h"
#include "support/log_capture.h"

using namespace session_test;
using namespace gateway;

namespace {

int64_t g_now = 1000;
int64_t fakeNow() { return g_now; }

struct RelayMode {
    RelayMode(SessionHooks& hooks, bool oneMessage) : hooks(hooks) { hooks.oneMessageAtATime = oneMessage; }
    ~RelayMode() { hooks.oneMessageAtATime = false; }
    SessionHooks& hooks;
};

// A data message the broker accepted (or, cut by a break, counted in part).
struct Accepted {
    uint32_t sequence;
    uint32_t total;
    uint32_t size;
};

// The client's bytes: no period that a message size could hide a slip in.
std::string clientStream(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + i / 251) % 90);
    return s;
}

uint32_t field(const std::string& m, int offset, int digits) {
    uint32_t v = 0;
    if (!tunnel::readDigits(reinterpret_cast<const uint8_t*>(m.data() + offset), digits, &v)) return UINT32_MAX;
    return v;
}

// The broker's side of the links: what one broker that follows the wire
// rules would count, and everything it would refuse.
class ScriptedBroker {
public:
    explicit ScriptedBroker(const std::string& expected) : m_expected(expected) {}

    // A link begins; its handshake carried sequence number `seq`.
    void linkUp(uint32_t seq) {
        m_nextSequence = tunnel::nextSequence(seq);
        m_partial.clear();
    }
    // Bytes that reached the broker on the current link, in order.
    void arrive(const std::string& bytes) {
        m_partial += bytes;
        for (;;) {
            if (m_partial.size() < tunnel::HEADER_SIZE) return;
            const uint32_t size = field(m_partial, tunnel::HEADER_BODY_SIZE_OFFSET, tunnel::HEADER_BODY_SIZE_DIGITS);
            if (size > 65536) {
                problem("size field " + m_partial.substr(tunnel::HEADER_BODY_SIZE_OFFSET, 6));
                m_partial.clear();
                return;
            }
            if (m_partial.size() < tunnel::HEADER_SIZE + size) return;
            take(m_partial.substr(0, tunnel::HEADER_SIZE + size), size);
            m_partial.erase(0, tunnel::HEADER_SIZE + size);
        }
    }
    // The link ends: a message it cut is dropped, or with `countCut` its
    // body up to the cut is counted (the gateway then resends the rest).
    void linkDown(bool countCut) {
        if (countCut && m_partial.size() > tunnel::HEADER_SIZE &&
            m_partial[tunnel::HEADER_TYPE_OFFSET] == tunnel::TYPE_DATA) {
            const uint32_t size = field(m_partial, tunnel::HEADER_BODY_SIZE_OFFSET, tunnel::HEADER_BODY_SIZE_DIGITS);
            take(m_partial, size);
        }
        m_partial.clear();
    }
    // R: the body bytes counted.
    uint32_t total() const { return tunnel::totalAfter(m_received.size()); }
    const std::string& received() const { return m_received; }
    const std::vector<Accepted>& accepted() const { return m_accepted; }
    const std::vector<std::string>& problems() const { return m_problems; }
    void problem(const std::string& what) { m_problems.push_back(what + " (after " + std::to_string(m_received.size()) + " bytes)"); }

private:
    // One message, whole or cut: `m` holds its header and the body bytes
    // that arrived; `size` is its size field.
    void take(const std::string& m, uint32_t size) {
        const char type = m[tunnel::HEADER_TYPE_OFFSET];
        const uint32_t seq = field(m, tunnel::HEADER_SEQUENCE_OFFSET, tunnel::HEADER_SEQUENCE_DIGITS);
        const uint32_t claimed = field(m, tunnel::HEADER_TOTAL_OFFSET, tunnel::HEADER_TOTAL_DIGITS);
        const uint32_t session = field(m, tunnel::HEADER_SESSION_OFFSET, tunnel::HEADER_SESSION_DIGITS);
        if (seq != m_nextSequence)
            problem("sequence " + std::to_string(seq) + ", expected " + std::to_string(m_nextSequence));
        m_nextSequence = tunnel::nextSequence(seq);
        if (session != kSessionId) problem("session " + std::to_string(session));
        if (type == tunnel::TYPE_PROBE) {
            if (size != 0) problem("probe with a body");
            if (claimed != total()) problem("probe total " + std::to_string(claimed) + ", expected " + std::to_string(total()));
            return;
        }
        if (type != tunnel::TYPE_DATA) {
            problem(std::string("type ") + type);
            return;
        }
        const uint32_t expectedTotal = tunnel::totalAfter(m_received.size() + size);
        if (claimed != expectedTotal)
            problem("wrong running total " + std::to_string(claimed) + ", expected " + std::to_string(expectedTotal));
        if (size == 0 || size > 398) problem("data body of " + std::to_string(size) + " bytes");
        const std::string body = m.substr(tunnel::HEADER_SIZE);
        if (m_expected.compare(m_received.size(), body.size(), body) != 0) problem("wrong bytes");
        m_received += body;
        m_accepted.push_back({seq, claimed, static_cast<uint32_t>(body.size())});
    }

    const std::string& m_expected;
    std::string m_partial;
    std::string m_received;
    std::vector<Accepted> m_accepted;
    std::vector<std::string> m_problems;
    uint32_t m_nextSequence = 0;
};

}  // namespace

class ResendTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        g_now = 1000;
        manager.hooks.clock = &fakeNow;
    }

    // How the link ends once the broker has taken the break's bytes (the
    // send that carries the break point is outstanding then).
    enum How {
        END_OF_STREAM,  // the broker closes: the gateway's read ends
        SEND_ERROR,     // the send completes with an error
        PROBE_TIMEOUT,  // no answer: the acknowledgement, then the probe timer run out
        LATE_ABORT,     // the broker closes, and the send's abort comes only after the recovery
        AFTER_SEND,     // the send that reaches the break point arrives whole and completes, then the broker closes
    };
    // The first reconnection attempt after the break.
    enum Attempt {
        ANSWERED,              // the reply comes
        HANDSHAKE_SEND_FAILS,  // the '}' cannot be sent: another attempt
        NO_REPLY,              // the recovery-handshake timer runs out: another attempt
    };
    struct Break {
        size_t at;  // bytes of the link's data messages that reach the broker before it breaks
        How how;
        bool countCut;  // a message cut at the break counts up to the cut
        Attempt first;
    };

    struct Outcome {
        std::vector<Accepted> accepted;
        size_t breaksUsed = 0;
    };

    // Streams `data`, written by the client in `chunks`, through a session
    // whose link breaks at each of `breaks` in turn; the broker checks every
    // message. Returns what the broker accepted.
    Outcome stream(const std::string& data, const std::vector<size_t>& chunks, const std::vector<Break>& breaks) {
        Outcome out;
        ScriptedBroker broker(data);
        std::deque<std::string> pending;  // in the client socket, not yet read by the gateway
        for (size_t at = 0, i = 0; at < data.size(); at += chunks[i % chunks.size()], ++i)
            pending.push_back(data.substr(at, chunks[i % chunks.size()]));
        QUContext* q = establish();
        if (!q) return out;
        broker.linkUp(1);
        size_t carried = 0;  // data bytes of this link that reached the broker
        auto feedClient = [&] {
            if (pending.empty() || count(q->clientHandleId, MSG_READ) == 0) return false;
            const size_t room = op(q->clientHandleId, MSG_READ).capacity;
            std::string piece = pending.front().substr(0, room);
            pending.front().erase(0, piece.size());
            if (pending.front().empty()) pending.pop_front();
            feed(q->clientHandleId, piece);
            return true;
        };
        for (int turns = 0; turns < 100000; ++turns) {
            bool moved = false;
            if (count(q->clientHandleId, MSG_WRITE) != 0) {
                ADD_FAILURE() << "the broker sent nothing for the client";
                takeSend(q->clientHandleId);
            }
            if (turns % 2 == 0) moved = feedClient();  // sometimes while a send is outstanding
            if (!moved && q->state == ST_NORMAL && count(q->serverHandleId, MSG_WRITE) != 0) {
                const auto o = op(q->serverHandleId, MSG_WRITE);
                const size_t room =
                    out.breaksUsed < breaks.size() ? breaks[out.breaksUsed].at - carried : SIZE_MAX;
                if (o.data.size() <= room) {
                    broker.arrive(o.data);
                    carried += o.data.size();
                    engine.complete(o.messageId, 0);
                } else if (breaks[out.breaksUsed].how == AFTER_SEND) {
                    broker.arrive(o.data);
                    engine.complete(o.messageId, 0);
                    breakAndRecover(q, broker, breaks[out.breaksUsed++], feedClient);
                    carried = 0;
                    if (::testing::Test::HasFatalFailure() || q->state != ST_NORMAL) break;
                } else {
                    broker.arrive(o.data.substr(0, room));
                    breakAndRecover(q, broker, breaks[out.breaksUsed++], feedClient);
                    carried = 0;
                    if (::testing::Test::HasFatalFailure() || q->state != ST_NORMAL) break;
                }
                moved = true;
            }
            if (!moved) moved = feedClient();
            if (!moved) break;
        }
        for (const std::string& p : broker.problems()) ADD_FAILURE() << p;
        EXPECT_TRUE(pending.empty()) << "the client's stream stopped";
        EXPECT_EQ(data.size(), broker.received().size());
        EXPECT_TRUE(data == broker.received()) << "the broker did not get the client's stream";
        EXPECT_EQ(ST_NORMAL, q->state);
        EXPECT_EQ(tunnel::totalAfter(data.size()), q->retention().sentTotal());
        EXPECT_TRUE(q->retention().scrapList().empty());
        out.accepted = broker.accepted();
        // The client ends: the session closes once the broker does.
        feed(q->clientHandleId, "");
        if (q->state != ST_DEAD) feed(q->serverHandleId, "");
        clientFree = std::max(clientFree, clientPool.freeCount());
        expectFinished(q);
        return out;
    }

    // The link breaks as `b` says, with the send that carries the break
    // point outstanding; then the reconnection, the recovery handshake
    // answered with the broker's count, and the session back to normal. The
    // client writes while the link is down.
    template <class FeedClient>
    void breakAndRecover(QUContext* q, ScriptedBroker& broker, const Break& b, FeedClient& feedClient) {
        const unsigned old = q->serverHandleId;
        const auto send = op(old, MSG_WRITE);
        if (b.how != AFTER_SEND) {
            ASSERT_NE(0u, send.messageId);
        }
        switch (b.how) {
            case AFTER_SEND:  // a send posted since then does not arrive
            case END_OF_STREAM:
                ASSERT_EQ(1, count(old, MSG_READ));
                feed(old, "");
                break;
            case SEND_ERROR:
                engine.complete(send.messageId, 104);
                break;
            case PROBE_TIMEOUT:
                ASSERT_TRUE(q->ackArmed());
                fire(q->ackNotification);
                EXPECT_TRUE(q->probeOwed);  // no probe over the outstanding send
                EXPECT_EQ(1, count(old, MSG_WRITE));
                fire(q->probeNotification);
                break;
            case LATE_ABORT:
                ASSERT_EQ(1, count(old, MSG_READ));
                dropOnClose(old);  // delivered by hand below
                feed(old, "");
                break;
        }
        broker.linkDown(b.countCut);
        feedClient();  // held while the link is down
        if (q->state == ST_WAITING_RETRY_TIMEOUT) fire(q->retryNotification);
        ASSERT_EQ(ST_WAITING_RECOVER_CONNECT, q->state);
        complete(q->serverHandleId, MSG_CONNECT);
        if (b.first == HANDSHAKE_SEND_FAILS) {
            takeSend(q->serverHandleId, 104);
            ASSERT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
            feedClient();
            fire(q->retryNotification);
            complete(q->serverHandleId, MSG_CONNECT);
        } else if (b.first == NO_REPLY) {
            takeSend(q->serverHandleId);
            ASSERT_EQ(ST_READING_RECOVER_HANDSHAKE_REPLY, q->state);
            const unsigned silent = q->serverHandleId;
            dropOnClose(silent);
            fire(q->recoverHandshakeNotification);
            deliverAbort(q, silent, MSG_READ);
            ASSERT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state);
            fire(q->retryNotification);
            complete(q->serverHandleId, MSG_CONNECT);
        }
        ASSERT_EQ(ST_SENDING_RECOVER_HANDSHAKE, q->state);
        const std::string h = takeSend(q->serverHandleId);
        ASSERT_EQ(tunnel::HANDSHAKE_MESSAGE_SIZE, h.size());
        EXPECT_EQ(tunnel::MARKER_RECOVER_HANDSHAKE, h[tunnel::HANDSHAKE_MARKER_OFFSET]);
        const uint32_t sent = tunnel::getBigEndian32(reinterpret_cast<const uint8_t*>(h.data()) +
                                                     tunnel::HANDSHAKE_TOTAL_SENT_OFFSET);
        EXPECT_EQ(sent, field(h, tunnel::HEADER_TOTAL_OFFSET, tunnel::HEADER_TOTAL_DIGITS));
        EXPECT_EQ(q->retention().sentTotal(), sent);
        EXPECT_GE(sent, broker.total()) << "the gateway reports less than the broker received";
        broker.linkUp(field(h, tunnel::HEADER_SEQUENCE_OFFSET, tunnel::HEADER_SEQUENCE_DIGITS));
        feed(q->serverHandleId, reply('z', 1, broker.total(), uuid), 100);
        ASSERT_EQ(ST_NORMAL, q->state);
        // The old link's send ends only now: nothing changes.
        if (b.how == LATE_ABORT) deliverAbort(q, old, MSG_WRITE);
        ASSERT_EQ(ST_NORMAL, q->state);
    }

    // An operation of a closed handle ends with the close's abort.
    void deliverAbort(QUContext* q, unsigned handle, Message_Type_e type) {
        Message_t m;
        m.m_type = type;
        m.m_handleId = handle;
        m.m_result = Handle_t::kAbortedByClose;
        m.m_size = 0;
        CS__Guard_t g(q->m_lock);
        q->execAborted(&m);
    }
};

// Framed: one message of 398 bytes takes 512 on the wire.
constexpr size_t kFramed = 512;

TEST_F(ResendTest, EveryBreakPointIsResentAtTheSameTotalsInBothModes) {
    nmb_test::LogCapture log(15);
    const std::string data = clientStream(40000);
    // Writes of every kind: bulk, a short one, single bytes, one Buffer and
    // one more byte.
    const std::vector<size_t> chunks = {5000, 64, 1, 9000, 398, 399, 1, 7000, 2000};
    struct Case {
        const char* what;
        std::vector<Break> breaks;
    } cases[] = {
        {"in the middle of the third message's body",
         {{2 * kFramed + 114 + 200, END_OF_STREAM, false, ANSWERED}}},
        {"the same, the cut message counted up to the cut (R inside a message)",
         {{2 * kFramed + 114 + 200, END_OF_STREAM, true, ANSWERED}}},
        {"between two messages", {{3 * kFramed, END_OF_STREAM, false, ANSWERED}}},
        {"inside a header", {{2 * kFramed + 50, END_OF_STREAM, true, ANSWERED}}},
        {"before anything of a send arrived", {{0, END_OF_STREAM, false, ANSWERED}}},
        {"after a send completed (nothing lost, or the next send lost whole)",
         {{1, AFTER_SEND, false, ANSWERED}, {3 * kFramed, AFTER_SEND, true, NO_REPLY}}},
        {"the send fails", {{kFramed + 300, SEND_ERROR, true, ANSWERED}}},
        {"the broker stops answering", {{4 * kFramed + 10, PROBE_TIMEOUT, true, ANSWERED}}},
        {"the old send's abort after the recovery", {{2 * kFramed + 200, LATE_ABORT, false, ANSWERED}}},
        {"the first '}' cannot be sent", {{2 * kFramed + 200, END_OF_STREAM, true, HANDSHAKE_SEND_FAILS}}},
        {"the first attempt gets no reply", {{3 * kFramed + 114, SEND_ERROR, false, NO_REPLY}}},
        {"breaks during the resends, one after the other",
         {{6 * kFramed + 7, END_OF_STREAM, true, ANSWERED},
          {kFramed + 200, END_OF_STREAM, true, ANSWERED},
          {0, SEND_ERROR, false, NO_REPLY},
          {300, PROBE_TIMEOUT, true, HANDSHAKE_SEND_FAILS},
          {kFramed + 114, LATE_ABORT, false, ANSWERED},
          {5 * kFramed, AFTER_SEND, false, HANDSHAKE_SEND_FAILS},
          {20 * kFramed + 1, END_OF_STREAM, false, ANSWERED}}},
        {"many breaks far apart",
         {{9000, END_OF_STREAM, true, ANSWERED},
          {7000, SEND_ERROR, false, ANSWERED},
          {5000, PROBE_TIMEOUT, false, ANSWERED},
          {11000, LATE_ABORT, true, ANSWERED}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Accepted> byMode[2];
        for (bool one : {false, true}) {
            SCOPED_TRACE(one ? "one message at a time" : "batched");
            RelayMode mode(manager.hooks, one);
            Outcome o = stream(data, chunks, c.breaks);
            if (::testing::Test::HasFatalFailure()) return;
            EXPECT_EQ(c.breaks.size(), o.breaksUsed);
            byMode[one] = o.accepted;
        }
        // The same messages at the broker: totals and sizes. (Sequence
        // numbers may differ after a break: a batch frames, and numbers,
        // messages that one message at a time still leaves in the client
        // socket.)
        ASSERT_EQ(byMode[0].size(), byMode[1].size());
        for (size_t i = 0; i < byMode[0].size(); ++i) {
            EXPECT_EQ(byMode[0][i].total, byMode[1][i].total) << i;
            EXPECT_EQ(byMode[0][i].size, byMode[1][i].size) << i;
        }
    }
    // Every path of the resend was taken: a tail cut at R, whole retained
    // messages, data held while the link was down, nothing to resend.
    EXPECT_GE(log.count("partial recovery buffer"), 1);
    EXPECT_GE(log.count("sending recovery message to server"), 1);
    EXPECT_GE(log.count("sending saved message to server"), 1);
    EXPECT_GE(log.count("server has not lost data in recovery"), 1);
}
