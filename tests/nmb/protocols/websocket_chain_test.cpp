// The HTTP layer's WebSocket sub-type at the byte level, through a chain
// without an engine: the server's upgrade answer, frames cut anywhere, pings
// answered, the close read whole and answered once, an oversized message
// refused with 1009, and the client's upgrade request, its check of the
// answer and its masked frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nmb/protocols/lp_http.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/protocols/lp_websocket.h"
#include "tests/nmb/protocols/chain_harness.h"

using namespace nmb_test;

namespace {

// mask is true for frames a client sends and false for a server's. The tests use it to build both
// input and expected output.
std::string frame(unsigned char op, bool fin, const std::string& payload, bool mask) {
    std::string out;
    nmb_ws::appendFrame(out, op, fin, payload.data(), payload.size(), mask);
    return out;
}

// A complete client handshake with a fixed key. Its expected accept value is checked in the first
// test.
const char* kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://example.com\r\nSec-WebSocket-Version: 13\r\n\r\n";

class WsChain : public ::testing::Test {
protected:
    void SetUp() override {
        LP_HTTP::registerLayer();
        http.hostName = "test";
        HTTP_Site site;
        site.url = "/";
        // No page is ever served from this root; the site only exists so the HTTP layer has
        // somewhere to route the upgrade.
        site.rootPath = "/nonexistent/";
        site.defaultPage = "index.html";
        http.sites.sites["/"] = site;
        // bodyLimit is also the WebSocket message cap. OversizedMessageIsRefusedWith1009 announces
        // exactly one byte more than this.
        http.bodyLimit = 100000;
        parms.addHTTP(&http);
        chain.reset(new QueuedChain(&parms, &handle, &ctx));
        // After an accept or a non-empty read, the next read is requested so the chain keeps
        // reading. A successful empty read is the peer's end and quits the context.
        ctx.onMessage = [this](Message_t* m) {
            if (m->m_type == MSG_ACCEPT || (m->m_type == MSG_READ && m->m_size)) chain->HandleRead(8192, nullptr);
            return m->m_type == MSG_READ && m->m_size == 0 && m->m_result == 0 ? Nimbo::CONTEXT_QUIT_OK
                                                                            : Nimbo::CONTEXT_CONTINUE;
        };
    }
    // Accepts and upgrades; the answer's bytes.
    std::string upgrade() {
        complete(*chain, 1, MSG_ACCEPT, "");
        EXPECT_TRUE(feed(*chain, ctx, kUpgrade));
        chain->drain();
        // Only the handshake answer is written at this point, so the completed writes are exactly
        // its bytes.
        return completeWrites(*chain, ctx);
    }
    std::vector<std::string> reads() const {
        std::vector<std::string> out;
        for (auto& s : ctx.seen)
            if (s.type == MSG_READ) out.push_back(std::to_string(s.result) + ":" + s.data);
        return out;
    }

    Handle_t handle;
    RecordingContext ctx;
    HTTP_Parms http;
    Logical_Protocols_Parms parms;
    std::unique_ptr<QueuedChain> chain;
};

}  // namespace

TEST_F(WsChain, ServerAnswersTheUpgradeAndReadsFramesCutAnywhere) {
    std::string answer = upgrade();
    EXPECT_EQ(answer.rfind("HTTP/1.1 101 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: Upgrade\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("Server:"), std::string::npos);
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
    ASSERT_FALSE(ctx.seen.empty());
    EXPECT_EQ(ctx.seen[0].type, MSG_ACCEPT);

    // The text message is split into a fragment and a continuation with a ping between them. The
    // 300-byte binary payload exceeds 125 bytes, forcing the extended length form. Feeding one
    // byte at a time cuts every header and payload.
    std::string wire = frame(0x1, false, "Hel", true) + frame(0x9, true, "p", true) + frame(0x0, true, "lo", true) +
                       frame(0x2, true, std::string(300, 'b'), true);
    for (char c : wire) {
        ASSERT_TRUE(feed(*chain, ctx, std::string(1, c)));
        chain->drain();
    }
    EXPECT_EQ(reads(), (std::vector<std::string>{"0:Hello", "0:" + std::string(300, 'b')}));
    // 0x8A is a final pong with length 1. It is unmasked because the server sends it.
    EXPECT_EQ(completeWrites(*chain, ctx), std::string("\x8A\x01p", 3)) << "the ping's pong";
}

TEST_F(WsChain, PeerCloseGivesAnEmptyReadAndOneAnswer) {
    upgrade();
    // The first close carries code 1000 and is echoed once. The second close produces neither
    // another read nor another answer.
    std::string wire = frame(0x8, true, std::string("\x03\xE8", 2), true) + frame(0x8, true, "", true);
    feed(*chain, ctx, wire);
    chain->drain();
    EXPECT_EQ(reads(), std::vector<std::string>{"0:"});
    EXPECT_EQ(completeWrites(*chain, ctx), std::string("\x88\x02\x03\xE8", 4));
}

TEST_F(WsChain, OversizedMessageIsRefusedWith1009) {
    upgrade();
    // 100001 bytes announced, masked as a client's frame is.
    std::string header = std::string("\x82\xFF\x00\x00\x00\x00\x00\x01\x86\xA1\x01\x02\x03\x04", 14);
    feed(*chain, ctx, header);
    chain->drain();
    // The answer is a close with code 0x03F1 = 1009.
    EXPECT_EQ(completeWrites(*chain, ctx), std::string("\x88\x02\x03\xF1", 4));
    bool failed = false;
    for (auto& s : ctx.seen) failed = failed || s.result == nmb_ws::WebSocket_Endpoint::kErrTooBig;
    EXPECT_TRUE(failed);
}

TEST_F(WsChain, ClientSendsARandomKeyChecksTheAnswerAndMasks) {
    Logical_Protocols_Parms cparms;
    cparms.addWebSocket(&http);
    RecordingContext cctx;
    // cparms has only the WebSocket layer added, so this chain acts as a client and writes its
    // upgrade request on connect.
    QueuedChain c(&cparms, &handle, &cctx);
    complete(c, 1, MSG_CONNECT, "");
    std::string request = completeWrites(c, cctx);
    EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
    size_t k = request.find("Sec-WebSocket-Key: ");
    ASSERT_NE(k, std::string::npos);
    // 19 is the length of "Sec-WebSocket-Key: ".
    std::string key = request.substr(k + 19, request.find("\r\n", k) - k - 19);
    EXPECT_TRUE(nmb_ws::isValidClientKey(key)) << key;
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + nmb_ws::makeWSKey(key) + "\r\n\r\n";
    ASSERT_TRUE(feed(c, cctx, answer + frame(0x1, true, "hi", false)));
    c.drain();
    // cctx is given no onMessage that requests further reads, so the read after the handshake is
    // requested here directly.
    c.HandleRead(8192, nullptr);
    c.drain();
    ASSERT_GE(cctx.seen.size(), 1u);
    EXPECT_EQ(cctx.seen[0].type, MSG_CONNECT);
    EXPECT_EQ(cctx.seen.back().data, "hi");
    ASSERT_EQ(c.HandleWrite("abc", 3, nullptr), 0);
    std::string out = completeWrites(c, cctx);
    // 9 bytes = 2 header bytes + 4 mask-key bytes + 3 payload bytes. The second byte, 0x83, is the
    // mask bit with length 3.
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x83) << "masked";

    // A wrong accept key fails the connection.
    RecordingContext bctx;
    QueuedChain b(&cparms, &handle, &bctx);
    complete(b, 1, MSG_CONNECT, "");
    completeWrites(b, bctx);
    // This accept value belongs to kUpgrade's fixed key, not to the random key this client sent,
    // so the handshake fails with result 3.
    feed(b, bctx, "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    b.drain();
    ASSERT_FALSE(bctx.seen.empty());
    EXPECT_EQ(bctx.seen.back().result, 3);
}

TEST_F(WsChain, ClosingBytesOnlyWhileThePeerIsThereAndNoCloseWasSent) {
    upgrade();
    LP_HTTP* layer = static_cast<LP_HTTP*>(chain->findProtocol(PROTOCOL_HTTP, PROTOCOL_NONE));
    ASSERT_NE(layer, nullptr);
    unsigned n = 0;
    // While the connection is open, the layer offers a 4-byte close with code 1000 to send at
    // shutdown.
    const char* bytes = layer->closingData(n);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(std::string(bytes, n), std::string("\x88\x02\x03\xE8", 4));
    // The peer's end of the stream: nothing more is said to it.
    feed(*chain, ctx, "");
    EXPECT_EQ(layer->closingData(n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST_F(WsChain, ACloseSentIsNotRepeatedAtTheEnd) {
    upgrade();
    LP_HTTP* layer = static_cast<LP_HTTP*>(chain->findProtocol(PROTOCOL_HTTP, PROTOCOL_NONE));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->sendWsCloseMessage(), Nimbo::CONTEXT_QUIT_OK);
    // The second call writes nothing more: only one close appears on the wire.
    EXPECT_EQ(layer->sendWsCloseMessage(), Nimbo::CONTEXT_QUIT_OK);
    EXPECT_EQ(completeWrites(*chain, ctx), std::string("\x88\x02\x03\xE8", 4));
    unsigned n = 0;
    EXPECT_EQ(layer->closingData(n), nullptr);
    // The peer's answer to our close is not answered again.
    feed(*chain, ctx, frame(0x8, true, std::string("\x03\xE8", 2), true));
    chain->drain();
    // Once our own close has gone out, the peer's close is taken as its reply and is not answered.
    EXPECT_EQ(completeWrites(*chain, ctx), "");
}

TEST_F(WsChain, ThePeersCloseIsAnsweredBeforeTheConnectionEndsEvenBehindAnEcho) {
    upgrade();
    // The context echoes every message and quits on the peer's close, as a
    // plain echo server does.
    ctx.onMessage = [this](Message_t* m) {
        if (m->m_type != MSG_READ || m->m_result != 0) return Nimbo::CONTEXT_CONTINUE;
        if (m->m_size == 0) return Nimbo::CONTEXT_QUIT_OK;
        // The echo is posted as a write while the read is still being handled.
        chain->HandleWrite(m->m_data, m->m_size, nullptr);
        return Nimbo::CONTEXT_CONTINUE;
    };
    // A message and the close in one read: the echo is still on its way
    // when the close is read, so the answer to the close waits behind it.
    int answer = -1;
    // answer receives the context's result for this read. CONTINUE shows the quit was held back
    // while the close's answer was still pending.
    ASSERT_TRUE(feed(*chain, ctx, frame(0x1, true, "bye", true) + frame(0x8, true, std::string("\x03\xE8", 2), true),
                     &answer));
    chain->drain();
    EXPECT_EQ(answer, Nimbo::CONTEXT_CONTINUE) << "the connection ended with the close's answer never written";
    std::vector<int> answers;
    std::string wire;
    // size() is re-read on each pass, so writes posted while an earlier one completes are also
    // completed here, in order.
    for (size_t i = 0; i < ctx.posted.size(); ++i) {
        RecordingContext::Posted& p = ctx.posted[i];
        if (p.type != MSG_WRITE || p.done) continue;
        p.done = true;
        wire += p.data;
        answers.push_back(complete(*chain, p.id, MSG_WRITE, p.data));
    }
    // The echo goes out unmasked as a server frame, followed by the close answer.
    EXPECT_EQ(wire, frame(0x1, true, "bye", false) + std::string("\x88\x02\x03\xE8", 4));
    // The connection ends once the answer is out, not before.
    EXPECT_EQ(answers, (std::vector<int>{Nimbo::CONTEXT_CONTINUE, Nimbo::CONTEXT_QUIT_OK}));
}
