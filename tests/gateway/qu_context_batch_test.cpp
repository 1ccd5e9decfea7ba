// The relay's batches: several messages per read and per send in each
// direction, every message with its own numbers, and the one-message switch.
#include "session_fixture.h"

using namespace session_test;
using namespace gateway;

namespace {

// The bodies of `count` messages of `size` bytes, each of one letter.
std::string bodies(int count, uint32_t size) {
    std::string s;
    for (int i = 0; i < count; ++i) s += std::string(size, static_cast<char>('a' + i % 26));
    return s;
}

// Messages of a whole client read at the fixture's 512-byte client Buffers
// (398-byte bodies).
constexpr uint32_t kBatchMessages = RELAY_BATCH_BYTES / 512;

// Runs the one-message switch for one test.
struct OneMessageAtATime {
    explicit OneMessageAtATime(SessionHooks& hooks) : hooks(hooks) { hooks.oneMessageAtATime = true; }
    ~OneMessageAtATime() { hooks.oneMessageAtATime = false; }
    SessionHooks& hooks;
};

}  // namespace

// One client read of a whole batch of 398-byte bodies: as many messages in
// one send, each with its own sequence number and running total, all
// retained before the send.
TEST_F(SessionTest, ClientReadIsCutIntoMessagesSentTogether) {
    struct Case {
        uint32_t bytes;
        std::vector<uint32_t> sizes;  // of the messages of the one send
    } cases[] = {
        {64, {64}},  // a short read goes out at once, alone
        {398, {398}},
        {399, {398, 1}},
        {1000, {398, 398, 204}},
        {kBatchMessages * 398, std::vector<uint32_t>(kBatchMessages, 398)},
    };
    for (const auto& c : cases) {
        QUContext* q = establish();
        // A read that comes back full makes the next one ask for the batch.
        const std::string first(398, '-');
        feed(q->clientHandleId, first);
        ASSERT_EQ(std::vector<std::string>{dataMessage(2, 398, first, kSessionId)}, takeMessages(q->serverHandleId));
        EXPECT_EQ(kBatchMessages * 398, op(q->clientHandleId, MSG_READ).capacity);
        const std::string data = bodies(static_cast<int>(c.bytes / 7 + 1), 7).substr(0, c.bytes);
        feed(q->clientHandleId, data);
        EXPECT_EQ(1, count(q->serverHandleId, MSG_WRITE)) << c.bytes;
        // All kept before the send, with the earlier message as far as the
        // retention's minimum holds it: a batch larger than the minimum,
        // which the kernel has not taken yet, stays whole all the same.
        const uint32_t kept = std::max(c.bytes, std::min(c.bytes + 398, q->retention().retentionLimit()));
        EXPECT_EQ(c.sizes.size() + (kept > c.bytes ? 1 : 0), q->retention().retentionList().size()) << c.bytes;
        EXPECT_EQ(kept, q->retention().retainedBytes());
        EXPECT_EQ(0, count(q->clientHandleId, MSG_READ));  // the next read follows the send
        std::vector<std::string> sent = takeMessages(q->serverHandleId);
        ASSERT_EQ(c.sizes.size(), sent.size()) << c.bytes;
        uint32_t total = 398, at = 0;
        for (size_t i = 0; i < sent.size(); ++i) {
            total += c.sizes[i];
            EXPECT_EQ(dataMessage(static_cast<uint32_t>(i + 3), total, data.substr(at, c.sizes[i]), kSessionId),
                      sent[i])
                << c.bytes << " message " << i;
            at += c.sizes[i];
        }
        EXPECT_EQ(total, q->retention().sentTotal());
        EXPECT_EQ(static_cast<int>(sent.size() + 2), q->retention().sendSequence());
        EXPECT_EQ(1, count(q->clientHandleId, MSG_READ));
        feed(q->clientHandleId, "");
        feed(q->serverHandleId, "");
        clientFree = std::max(clientFree, clientPool.freeCount());  // the pool grew for the batch
        expectFinished(q);
    }
}

// A read asks for one message's worth until one comes back full, then for
// the batch until one comes back short, in each direction: a quiet session
// waits with small reads posted, and a batch's buffer is taken only while
// data is waiting.
TEST_F(SessionTest, ReadsAskForTheBatchOnlyAfterAReadCameBackFull) {
    const uint32_t batch = kBatchMessages * 398;
    struct Step {
        uint32_t bytes;  // what the read brings
        uint32_t next;   // what the next read asks for
    };
    QUContext* q = establish();
    EXPECT_EQ(398u, op(q->clientHandleId, MSG_READ).capacity);
    const Step fromClient[] = {{64, 398}, {398, batch}, {batch, batch}, {batch - 1, 398}, {398, batch}, {1, 398}};
    std::string sent;
    for (const Step& st : fromClient) {
        feed(q->clientHandleId, std::string(st.bytes, 'c'));
        for (const std::string& msg : takeMessages(q->serverHandleId)) sent += msg.substr(114);
        EXPECT_EQ(st.next, op(q->clientHandleId, MSG_READ).capacity) << "after a client read of " << st.bytes;
    }
    EXPECT_EQ(64u + 398 + batch + batch - 1 + 398 + 1, sent.size());

    // Broker messages of 300 bytes (414 framed); a read may end inside one.
    std::string wire, bodiesSent;
    for (int i = 0; i < 200; ++i) {
        const std::string body = bodies(1, 300).replace(0, 1, 1, static_cast<char>('A' + i % 26));
        brokerSeq = tunnel::nextSequence(brokerSeq);
        brokerTotal = tunnel::addToTotal(brokerTotal, 300);
        wire += dataMessage(brokerSeq, brokerTotal, body, kSessionId);
        bodiesSent += body;
    }
    EXPECT_EQ(2048u, op(q->serverHandleId, MSG_READ).capacity);
    const uint32_t most = RELAY_BATCH_BYTES;
    const Step fromBroker[] = {{414, 2048}, {2048, most}, {most, most}, {5000, 2048}, {100, 2048}, {2048, most}};
    size_t at = 0;
    std::string delivered;
    for (const Step& st : fromBroker) {
        ASSERT_EQ(0, count(q->serverHandleId, MSG_WRITE));
        complete(q->serverHandleId, MSG_READ, 0, wire.substr(at, st.bytes));
        at += st.bytes;
        if (count(q->clientHandleId, MSG_WRITE) != 0) delivered += takeSend(q->clientHandleId);
        EXPECT_EQ(st.next, op(q->serverHandleId, MSG_READ).capacity) << "after a broker read of " << st.bytes;
    }
    EXPECT_EQ(bodiesSent.substr(0, at / 414 * 300), delivered);
    EXPECT_EQ(ST_NORMAL, q->state);
    feed(q->clientHandleId, "");
    feed(q->serverHandleId, "");
    clientFree = std::max(clientFree, clientPool.freeCount());  // the pool grew for the batches
    expectFinished(q);
}

// One broker read with several messages (and parts of them): each checked
// and counted, the data bodies in one send to the client; a part waits for
// the rest, and the next broker read follows the client send.
TEST_F(SessionTest, BrokerReadOfSeveralMessagesIsOneSendToTheClient) {
    QUContext* q = establish();
    std::string wire;
    std::string expect;
    for (int i = 0; i < 5; ++i) {
        const std::string body = bodies(1, 100 + i).replace(0, 1, std::to_string(i));
        brokerSeq = tunnel::nextSequence(brokerSeq);
        brokerTotal = tunnel::addToTotal(brokerTotal, static_cast<uint32_t>(body.size()));
        wire += dataMessage(brokerSeq, brokerTotal, body, kSessionId);
        expect += body;
        if (i == 1) {
            // A probe answer and an empty data message in the middle.
            brokerSeq = tunnel::nextSequence(brokerSeq);
            wire += header('P', brokerSeq, brokerTotal, 0, kSessionId);
            brokerSeq = tunnel::nextSequence(brokerSeq);
            wire += header('D', brokerSeq, brokerTotal, 0, kSessionId);
        }
    }
    // The read ends in the middle of the fifth message's body.
    const size_t cut = wire.size() - 40;
    feed(q->serverHandleId, wire.substr(0, cut));
    EXPECT_EQ(0, count(q->serverHandleId, MSG_READ));  // after the client send
    EXPECT_EQ(1, count(q->clientHandleId, MSG_WRITE));
    const size_t firstFour = expect.size() - 104;
    EXPECT_EQ(expect.substr(0, firstFour), takeSend(q->clientHandleId));
    EXPECT_EQ(brokerSeq - 1, static_cast<uint32_t>(q->lastReceivedSequence));  // the fifth is not counted yet
    EXPECT_EQ(tunnel::totalAfter(firstFour), q->receivedTotal);
    EXPECT_EQ(1, count(q->serverHandleId, MSG_READ));
    feed(q->serverHandleId, wire.substr(cut));
    EXPECT_EQ(expect.substr(firstFour), takeSend(q->clientHandleId));
    EXPECT_EQ(brokerSeq, static_cast<uint32_t>(q->lastReceivedSequence));
    EXPECT_EQ(brokerTotal, q->receivedTotal);
    EXPECT_EQ(ST_NORMAL, q->state);
}

// A bad message in the middle of a read: the good ones before it reach the
// client (and count), then the link is taken as lost; nothing after it is
// delivered or counted.
TEST_F(SessionTest, BadMessageMidReadDeliversTheGoodOnesFirst) {
    struct Case {
        const char* what;
        std::string bad;
    } cases[] = {
        {"wrong sequence", dataMessage(9, 206, "zz", kSessionId)},
        {"wrong total", dataMessage(4, 999, "zz", kSessionId)},
        {"unknown type", header('X', 4, 0, 0, kSessionId)},
        {"size with a sign", header('D', 4, 204, 0, kSessionId).replace(81, 6, "-00001")},
    };
    for (const auto& c : cases) {
        QUContext* q = establish();
        std::string wire = dataMessage(2, 100, std::string(100, 'a'), kSessionId) +
                           dataMessage(3, 204, std::string(104, 'b'), kSessionId) + c.bad +
                           dataMessage(5, 300, std::string(96, 'c'), kSessionId);
        feed(q->serverHandleId, wire);
        EXPECT_EQ(ST_WAITING_RETRY_TIMEOUT, q->state) << c.what;
        EXPECT_EQ(3, q->lastReceivedSequence) << c.what;
        EXPECT_EQ(204u, q->receivedTotal) << c.what;
        EXPECT_EQ(std::string(100, 'a') + std::string(104, 'b'), takeSend(q->clientHandleId)) << c.what;
        EXPECT_FALSE(q->clientClosed);
        feed(q->clientHandleId, "");
        if (q->state != ST_DEAD) feed(q->serverHandleId, "");
        expectFinished(q);
    }
}

// The switch: one message per client read, the broker's header and body
// read apart, one send each.
TEST_F(SessionTest, OneMessageSwitchReadsAndSendsOneAtATime) {
    OneMessageAtATime one(manager.hooks);
    QUContext* q = establish();
    EXPECT_EQ(398u, op(q->clientHandleId, MSG_READ).capacity);
    EXPECT_EQ(114u, op(q->serverHandleId, MSG_READ).capacity);
    feed(q->serverHandleId, dataMessage(2, 10, "0123456789", kSessionId).substr(0, 114));
    EXPECT_EQ(10u, op(q->serverHandleId, MSG_READ).capacity);
    feed(q->serverHandleId, "0123456789");
    EXPECT_EQ("0123456789", takeSend(q->clientHandleId));
    feed(q->clientHandleId, std::string(398, 'x'));
    EXPECT_EQ(1u, takeMessages(q->serverHandleId).size());
}
