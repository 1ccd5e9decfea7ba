// The protocol chain and the framing layer, driven without an engine.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nmb/protocols/lp_buffer.h"
#include "nmb/protocols/lp_nimbo.h"
#include "nmb/protocols/lp_parms.h"
#include "tests/nmb/protocols/chain_harness.h"

using nmb_test::completeWrites;
using nmb_test::feed;
using nmb_test::QueuedChain;
using nmb_test::RecordingContext;

namespace {

std::string frame(const std::string& payload) {
    char h[8];
    unsigned n = LP_NIMBO::writeHeader(h, payload.size());
    return std::string(h, n) + payload;
}

// A chain of one framing layer, accepted: the context saw the accept and
// asked for a read.
struct FramingRig {
    Handle_t handle;
    RecordingContext ctx;
    Logical_Protocols_Parms parms;
    std::unique_ptr<QueuedChain> chain;

    void build(uint32_t maxFrame = Logical_Protocols_Parms::kDefaultMaxFrame) {
        parms.addNimbo(maxFrame);
        chain.reset(new QueuedChain(&parms, &handle, &ctx));
        ASSERT_EQ(nmb_test::complete(*chain, 1, MSG_ACCEPT, ""), Nimbo::CONTEXT_CONTINUE);
        ASSERT_EQ(ctx.seen.size(), 1u);
        EXPECT_EQ(ctx.seen[0].type, MSG_ACCEPT);
        ASSERT_EQ(chain->HandleRead(4096, nullptr), 0);
    }
    std::vector<std::string> reads() {
        std::vector<std::string> out;
        for (auto& s : ctx.seen)
            if (s.type == MSG_READ) out.push_back(s.data);
        return out;
    }
};

struct Framing : ::testing::Test, FramingRig {};

}  // namespace

TEST_F(Framing, FramesArriveWholeWhateverTheReadBoundaries) {
    build();
    ASSERT_EQ(ctx.openReads().size(), 1u);
    EXPECT_EQ(ctx.openReads()[0].size, 20480u);

    // One frame in one read.
    ASSERT_TRUE(feed(*chain, ctx, std::string("\x01\x05hello", 7)));
    ASSERT_EQ(reads(), std::vector<std::string>{"hello"});

    // A lone length byte waits for the rest; no error.
    ASSERT_EQ(chain->HandleRead(4096, nullptr), 0);
    ASSERT_TRUE(feed(*chain, ctx, std::string("\x02", 1)));
    EXPECT_EQ(reads().size(), 1u);
    ASSERT_EQ(ctx.openReads().size(), 1u);
    // 02 01 00 and 256 payload bytes, over three reads.
    std::string payload(256, 'p');
    payload[255] = 'z';
    ASSERT_TRUE(feed(*chain, ctx, std::string("\x01\x00", 2) + payload.substr(0, 100)));
    ASSERT_TRUE(feed(*chain, ctx, payload.substr(100)));
    ASSERT_EQ(reads().size(), 2u);
    EXPECT_EQ(reads()[1], payload);

    // A frame of length 0 goes up as an empty read.
    ASSERT_EQ(chain->HandleRead(4096, nullptr), 0);
    ASSERT_TRUE(feed(*chain, ctx, std::string("\x01\x00", 2)));
    ASSERT_EQ(reads().size(), 3u);
    EXPECT_EQ(reads()[2], "");
    EXPECT_TRUE(ctx.openReads().empty());
}

TEST_F(Framing, TwoFramesInOneReadTheSecondWithoutASocketRead) {
    build();
    ASSERT_TRUE(feed(*chain, ctx, frame("first") + frame("second") + std::string("\x01", 1)));
    EXPECT_EQ(reads(), std::vector<std::string>{"first"});
    size_t postedBefore = ctx.posted.size();
    ASSERT_EQ(chain->HandleRead(4096, nullptr), 0);
    EXPECT_EQ(chain->queued.size(), 1u);
    chain->drain();
    EXPECT_EQ(reads(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(ctx.posted.size(), postedBefore);
    // The start of a third frame waits: the next request reads the socket.
    ASSERT_EQ(chain->HandleRead(4096, nullptr), 0);
    chain->drain();
    ASSERT_EQ(ctx.openReads().size(), 1u);
    ASSERT_TRUE(feed(*chain, ctx, std::string("\x03xyz", 4)));
    EXPECT_EQ(reads().back(), "xyz");
}

TEST_F(Framing, BadLengthsAreRefusedWithError12AndClose) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"length byte 0", std::string("\x00\x05hello", 7)},
        {"length byte 3", std::string("\x03\x00\x00\x05hello", 9)},
        {"beyond the maximum", std::string("\x04\x00\x10\x00\x01", 5)},
        {"8 bytes beyond 32 bits", std::string("\x08\x00\x00\x00\x01\x00\x00\x00\x05hello", 14)},
        {"0xFFFFFFFF", std::string("\x04\xFF\xFF\xFF\xFF", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramingRig f;
        f.build(1024 * 1024);
        int answer = -1;
        ASSERT_TRUE(feed(*f.chain, f.ctx, c.bytes, &answer));
        EXPECT_EQ(answer, Nimbo::CONTEXT_QUIT_OK);
        ASSERT_EQ(f.ctx.seen.size(), 2u);
        // The context knows the connection: the error comes as an accept.
        EXPECT_EQ(f.ctx.seen[1].type, MSG_ACCEPT);
        EXPECT_EQ(f.ctx.seen[1].result, 12);
        // Nothing was read for the announced length.
        EXPECT_TRUE(f.ctx.openReads().empty());
    }
}

// A maximum set to 0xFFFFFFFF is lowered to what one buffer holds: a frame
// announcing 4 GiB - 1 bytes is refused at its header instead of being read
// into a buffer whose size wrapped.
TEST_F(Framing, AMaximumOfAllOnesIsLoweredAndTheLongestFrameRefused) {
    build(0xFFFFFFFFu);
    int answer = -1;
    ASSERT_TRUE(feed(*chain, ctx, std::string("\x04\xFF\xFF\xFF\xFF", 5) + std::string(100, 'x'), &answer));
    EXPECT_EQ(answer, Nimbo::CONTEXT_QUIT_OK);
    ASSERT_EQ(ctx.seen.size(), 2u);
    EXPECT_EQ(ctx.seen[1].result, 12);
    EXPECT_TRUE(ctx.openReads().empty());
}

TEST_F(Framing, EightByteLengthsWithinRangeAreRead) {
    build();
    ASSERT_TRUE(feed(*chain, ctx, std::string("\x08\x00\x00\x00\x00\x00\x00\x00\x03", 9) + "abc"));
    EXPECT_EQ(reads(), std::vector<std::string>{"abc"});
}

TEST_F(Framing, ARandomStreamSplitAnywhereComesOutAsTheSamePayloads) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        FramingRig f;
        f.build();
        std::vector<std::string> sent;
        std::string stream;
        const size_t sizes[] = {0, 1, 255, 256, 65535, 65536, 70000};
        for (int i = 0; i < 30; ++i) {
            size_t n = rng() % 3 == 0 ? sizes[rng() % 7] : rng() % 600;
            std::string p(n, '\0');
            for (char& ch : p) ch = static_cast<char>(rng());
            sent.push_back(p);
            stream += frame(p);
        }
        size_t at = 0;
        int guard = 0;
        while (f.reads().size() < sent.size() && ++guard < 100000) {
            // The context asks after every delivery.
            if (f.ctx.openReads().empty() && f.chain->queued.empty()) {
                ASSERT_EQ(f.chain->HandleRead(4096, nullptr), 0);
            }
            f.chain->drain();
            auto open = f.ctx.openReads();
            if (open.empty()) continue;
            ASSERT_LT(at, stream.size());
            size_t n = 1 + rng() % (rng() % 4 == 0 ? 3 : 9000);
            if (n > open[0].size) n = open[0].size;
            if (n > stream.size() - at) n = stream.size() - at;
            ASSERT_TRUE(feed(*f.chain, f.ctx, stream.substr(at, n)));
            at += n;
        }
        ASSERT_EQ(f.reads(), sent) << "round " << round;
        EXPECT_EQ(at, stream.size());
        for (auto& p : f.ctx.posted) EXPECT_LE(p.size, Logical_Protocols::kMaxReadSize);
    }
}

TEST_F(Framing, WritesAreFramedWithTheShortestLength) {
    build();
    struct Case {
        size_t n;
        size_t header;
    } cases[] = {{0, 2}, {255, 2}, {256, 3}, {65535, 3}, {65536, 5}};
    for (const Case& c : cases) {
        std::string p(c.n, 'w');
        ASSERT_EQ(chain->HandleWrite(p.data(), static_cast<unsigned>(p.size()), nullptr), 0);
        std::string out = completeWrites(*chain, ctx);
        ASSERT_EQ(out.size(), c.header + c.n) << c.n;
        EXPECT_EQ(static_cast<unsigned char>(out[0]), c.header - 1);
        EXPECT_EQ(out.substr(c.header), p);
    }
    // Write completions reach the context.
    EXPECT_EQ(ctx.seen.back().type, MSG_WRITE);
}

// --- the chain's own rules, with test layers ---------------------------------

namespace {

// Passes every line of a read up at once, as a message protocol that
// decodes eagerly would; writes its own "hello" when accepted and counts
// clearState calls.
class LineLayer : public Logical_Protocol {
public:
    explicit LineLayer(LP_Interface* lpi) : Logical_Protocol(lpi) {}
    Protocol_Type_e protocolType() override { return PROTOCOL_HTTP; }
    Protocol_Type_e subProtocolType() override { return PROTOCOL_WEBSOCKET; }
    void clearState() override { ++clears; }
    void peerClosed() override { ++ends; }
    bool haveLeftOverData() override { return false; }
    unsigned estimatedReadSize(unsigned n) override { return n; }
    Nimbo::Context_Evaluate_e evaluate(Message_t* m) override {
        if (m->m_type == MSG_ACCEPT) {
            m_chain->HandleWrite("hello", 5, this);
            m_state = LP_STATE_ESTABLISHED | LP_STATE_DATA;
            return callEncapsulated(m, true);
        }
        if (m->m_type != MSG_READ) return callEncapsulated(m, true);
        std::string s(m->m_data, m->m_size);
        size_t at = 0;
        Nimbo::Context_Evaluate_e rc = Nimbo::CONTEXT_CONTINUE;
        while (at < s.size()) {
            size_t nl = s.find('\n', at);
            if (nl == std::string::npos) nl = s.size();
            std::string line = s.substr(at, nl - at);
            rc = callEncapsulated(MSG_READ, 0, &line[0], static_cast<unsigned>(line.size()), true);
            at = nl + 1;
        }
        return rc;
    }
    int encode(const char* d, unsigned n) override {
        out.assign(d, n);
        return 0;
    }
    const char* encodedData() override { return out.data(); }
    unsigned encodedDataLength() override { return static_cast<unsigned>(out.size()); }
    int close() override { return 0; }
    int receiveTimeout() override { return timeout; }

    int clears = 0;
    int ends = 0;
    int timeout = 0;
    std::string out;
};

Logical_Protocol* makeLineLayer(LP_Interface* lpi, Logical_Protocol_Parm*) { return new LineLayer(lpi); }

struct Chains : ::testing::Test {
    Handle_t handle;
    RecordingContext ctx;
    Logical_Protocols_Parms parms;
    std::unique_ptr<QueuedChain> chain;
    HTTP_Parms http;

    void SetUp() override { Logical_Protocols::setLayerFactory(PROTOCOL_WEBSOCKET, makeLineLayer); }
    void TearDown() override { Logical_Protocols::setLayerFactory(PROTOCOL_WEBSOCKET, nullptr); }
    LineLayer* line() { return static_cast<LineLayer*>(chain->findProtocol(PROTOCOL_HTTP, PROTOCOL_WEBSOCKET)); }
    std::vector<std::string> reads() {
        std::vector<std::string> out;
        for (auto& s : ctx.seen)
            if (s.type == MSG_READ) out.push_back(s.data + (s.result ? "#" + std::to_string(s.result) : ""));
        return out;
    }
};

}  // namespace

TEST_F(Chains, ReadsNobodyAskedForAreKeptInOrderAndHandedOutOnePerRequest) {
    parms.addWebSocket(&http);
    chain.reset(new QueuedChain(&parms, &handle, &ctx));
    ASSERT_EQ(nmb_test::complete(*chain, 1, MSG_ACCEPT, ""), Nimbo::CONTEXT_CONTINUE);
    ASSERT_EQ(chain->HandleRead(100, nullptr), 0);
    // Two context requests before data: one socket read.
    ASSERT_EQ(chain->HandleRead(100, nullptr), 0);
    ASSERT_EQ(ctx.openReads().size(), 1u);
    ASSERT_TRUE(feed(*chain, ctx, "a\nb\nc\nd"));
    // Two requests were open: two lines went up, two wait.
    EXPECT_EQ(reads(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(chain->savedReads(), 2u);
    // The end of the stream, read for the layer, queues behind them.
    ASSERT_EQ(chain->HandleRead(100, line()), 0);
    ASSERT_EQ(ctx.openReads().size(), 1u);
    ASSERT_TRUE(feed(*chain, ctx, ""));
    EXPECT_EQ(reads().size(), 2u);
    size_t posted = ctx.posted.size();
    // Each request takes the oldest kept read, without a socket read.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(chain->HandleRead(100, nullptr), 0);
        chain->drain();
    }
    EXPECT_EQ(reads(), (std::vector<std::string>{"a", "b", "c", "d", ""}));
    EXPECT_EQ(ctx.posted.size(), posted);
    // The end is told to the layer once, and clears nothing: what a layer
    // still sends (a response, a file) goes on after the peer's end.
    EXPECT_EQ(line()->ends, 1);
    EXPECT_EQ(line()->clears, 0);
    EXPECT_TRUE(ctx.seen.back().end);
}

TEST_F(Chains, ErrorsAndEmptyReadsGoStraightToTheContext) {
    parms.addWebSocket(&http);
    chain.reset(new QueuedChain(&parms, &handle, &ctx));
    nmb_test::complete(*chain, 1, MSG_ACCEPT, "");
    ASSERT_EQ(chain->HandleRead(100, nullptr), 0);
    unsigned id = ctx.openReads()[0].id;
    ASSERT_EQ(nmb_test::complete(*chain, id, MSG_READ, "x\ny", 104), Nimbo::CONTEXT_CONTINUE);
    EXPECT_EQ(reads(), std::vector<std::string>{"x\ny#104"});
    EXPECT_EQ(line()->clears, 1);
}

TEST_F(Chains, ALayersOwnWriteCompletionNeverReachesTheContext) {
    parms.addWebSocket(&http);
    chain.reset(new QueuedChain(&parms, &handle, &ctx));
    nmb_test::complete(*chain, 1, MSG_ACCEPT, "");
    ASSERT_EQ(ctx.posted.size(), 1u);
    EXPECT_EQ(ctx.posted[0].data, "hello");
    ASSERT_EQ(chain->HandleWrite("ctx", 3, nullptr), 0);
    EXPECT_EQ(completeWrites(*chain, ctx), "helloctx");
    int writes = 0;
    for (auto& s : ctx.seen) writes += s.type == MSG_WRITE;
    EXPECT_EQ(writes, 1);
}

TEST_F(Chains, WritesAreEncodedFromTheWritersSideDownAndSentOnce) {
    parms.addNimbo();
    parms.addWebSocket(&http);
    chain.reset(new QueuedChain(&parms, &handle, &ctx));
    ASSERT_EQ(chain->layerCount(), 2u);
    ASSERT_EQ(chain->HandleWrite("abc", 3, nullptr), 0);
    ASSERT_EQ(ctx.posted.size(), 1u);
    EXPECT_EQ(ctx.posted[0].data, std::string("\x01\x03" "abc", 5));
    // A layer's own write passes only the layers below it; it waits while
    // the first write is outstanding, and the order holds.
    ASSERT_EQ(chain->HandleWrite("xy", 2, line()), 0);
    ASSERT_EQ(chain->HandleWrite("z", 1, nullptr), 0);
    EXPECT_EQ(ctx.posted.size(), 1u);
    // Each completion posts the next write.
    EXPECT_EQ(completeWrites(*chain, ctx), std::string("\x01\x03" "abc" "\x01\x02xy" "\x01\x01z", 12));
    EXPECT_EQ(ctx.posted.size(), 3u);
    // The layer's own completion stays with it.
    int writes = 0;
    for (auto& s : ctx.seen) writes += s.type == MSG_WRITE;
    EXPECT_EQ(writes, 2);
}

TEST_F(Chains, FindProtocolAndNextProtocol) {
    HTTP_Parms other;
    parms.addNimbo();
    parms.addWebSocket(&http);
    parms.addNimbo();
    chain.reset(new QueuedChain(&parms, &handle, &ctx));
    Logical_Protocol* first = chain->findProtocol(PROTOCOL_FRAMING, PROTOCOL_NONE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, chain->layer(0));
    EXPECT_EQ(chain->nextProtocol(PROTOCOL_FRAMING), chain->layer(2));
    EXPECT_EQ(chain->nextProtocol(PROTOCOL_FRAMING), nullptr);
    EXPECT_EQ(chain->findProtocol(PROTOCOL_HTTP, PROTOCOL_WEBSOCKET), chain->layer(1));
    EXPECT_EQ(chain->findProtocol(PROTOCOL_HTTP, PROTOCOL_AJAX), nullptr);
    EXPECT_EQ(chain->findProtocol(PROTOCOL_SSL, PROTOCOL_NONE), nullptr);
}

TEST_F(Chains, AnEmptyListPassesEverythingThrough) {
    chain.reset(new QueuedChain(&parms, &handle, &ctx));
    EXPECT_EQ(chain->layerCount(), 0u);
    ASSERT_EQ(chain->HandleRead(5000000, nullptr), 0);
    EXPECT_EQ(ctx.posted[0].size, Logical_Protocols::kMaxReadSize);
    ASSERT_EQ(chain->HandleWrite("raw", 3, nullptr), 0);
    EXPECT_EQ(ctx.posted[1].data, "raw");
    ASSERT_TRUE(feed(*chain, ctx, "bytes"));
    EXPECT_EQ(reads(), std::vector<std::string>{"bytes"});
}

TEST_F(Chains, AReadAfterTheReceiveDeadlineFailsInsteadOfWaitingForever) {
    parms.addWebSocket(&http);
    chain.reset(new QueuedChain(&parms, &handle, &ctx));
    nmb_test::complete(*chain, 1, MSG_ACCEPT, "");
    LineLayer* l = line();
    l->timeout = 2;
    Message_t m;
    m.m_type = MSG_READ;
    // Within the deadline: a read is posted.
    EXPECT_EQ(l->read(&m), Nimbo::CONTEXT_CONTINUE);
    EXPECT_EQ(ctx.openReads().size(), 1u);
    // Past it: the read fails with the timeout code.
    l->m_firstReadMs -= 2500;
    size_t posted = ctx.posted.size();
    l->read(&m);
    EXPECT_EQ(ctx.posted.size(), posted);
    ASSERT_FALSE(ctx.seen.empty());
    EXPECT_EQ(ctx.seen.back().result, Logical_Protocol::kReceiveTimeoutError);
}

// A wanted size no buffer may hold fails as memory running out, whatever
// the kind's sizing rule would make of it, and the buffer stays as it was.
TEST(LpBuffers, ASizeBeyondTheLargestFailsAsMemoryRunningOut) {
    NMB_SSL_BUFFER ssl;
    NMB_BIO_BUFFER bio;
    NMB_WS_BUFFER ws;
    NMB_HTTP_MESSAGE http;
    LPHP_BODY body;
    NMB_LP_BUFFER* kinds[] = {&ssl, &bio, &ws, &http, &body};
    for (NMB_LP_BUFFER* b : kinds) {
        b->append("abc", 3);
        const uint32_t cap = b->capacity();
        for (uint32_t n : {0xFFFFFFFFu, 0xFFFFFFF0u, NMB_LP_BUFFER::kMaxLength + 1}) {
            SCOPED_TRACE(n);
            EXPECT_THROW(b->reserve(n, true), std::bad_alloc);
            EXPECT_THROW(b->reset(n), std::bad_alloc);
        }
        // Appends whose sum passes the largest size (nothing is read from
        // the source: the size is refused first).
        // (The size goes through a volatile so that no compiler folds it into
        // the copy it can never reach.)
        const char* volatile source = "x";
        volatile uint32_t huge = 0xFFFFFFFFu;
        EXPECT_THROW(b->append(source, huge), std::bad_alloc);
        EXPECT_EQ(b->capacity(), cap);
    }
}

TEST(LpBuffers, SizingRules) {
    NMB_SSL_BUFFER ssl;
    EXPECT_EQ(ssl.calcBufferSize(1), 16384u);
    EXPECT_EQ(ssl.calcBufferSize(16384), 16384u);
    EXPECT_EQ(ssl.calcBufferSize(16385), 32768u);
    EXPECT_EQ(ssl.calcBufferSize(32768), 49152u);
    NMB_WS_BUFFER ws;
    EXPECT_EQ(ws.calcBufferSize(0), 20480u);
    EXPECT_EQ(ws.calcBufferSize(20479), 20480u);
    EXPECT_EQ(ws.calcBufferSize(20480), 20481u);
    LPHP_BODY body;
    EXPECT_EQ(body.calcBufferSize(20480), 20481u);
    EXPECT_EQ(body.calcBufferSize(30000), 39521u);
    EXPECT_EQ(body.calcBufferSize(40960), 40961u);
    // Appends of a long body grow it geometrically, keeping the bytes.
    std::string chunk(1000, 'b');
    unsigned grows = 0, cap = body.capacity();
    for (int i = 0; i < 1000; ++i) {
        body.append(chunk.data(), 1000);
        if (body.capacity() != cap) ++grows, cap = body.capacity();
    }
    EXPECT_EQ(body.length(), 1000000u);
    EXPECT_LT(grows, 20u);
    EXPECT_EQ(body.data()[1000000], 0);
}
