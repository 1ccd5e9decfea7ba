// The WebSocket frame reader and writer, the handshake keys and the
// data-URL decode: known byte sequences, a stream of every frame kind cut at
// every point, random messages fragmented and interleaved with control
// frames, the violations that end a connection, and sizes that would wrap
// on 32 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nmb/protocols/lp_websocket.h"

using namespace nmb_ws;

namespace {

// Tests the WebSocket frame reader, the frame writer functions, the handshake key and header
// helpers, the data-URL decode, and the endpoint that joins the reader and writer to a sink. The
// helpers turn each reader event into one comparable line,
// "kind/messageType/lastFrameType/code/error/value:payload". In the expected lines, kind 0 is a
// message, 1 a ping, 2 a pong, 3 a close and 4 an error. readAll feeds a wire string in pieces and
// collects those lines, and frame builds wire bytes through appendFrame. The endpoint tests drive
// WebSocket_Endpoint::onRead with a FakeSink that logs every delivery, send and failure in call
// order. bytes itself turns a list of ints into raw bytes, so that bytes above 0x7F can be written
// plainly.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Writes at most max bytes as uppercase two-digit pairs separated by spaces, so {0x81, 0x7E} gives
// "81 7E". The failure messages and the FakeSink send log both use it.
std::string hex(const std::string& s, size_t max = 16) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        if (i) out += ' ';
        unsigned char c = static_cast<unsigned char>(s[i]);
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Fails the running test if appendFrame refuses the frame. With mask set, each call draws its own
// key, so two identical calls give different bytes.
std::string frame(unsigned char opcode, bool final, const std::string& payload, bool mask) {
    std::string out;
    EXPECT_TRUE(appendFrame(out, opcode, final, payload.data(), payload.size(), mask));
    return out;
}

// Everything a reader reports for the input fed in pieces of the sizes
// given (cycled; empty: whole), one line per event.
std::vector<std::string> readAll(const std::string& input, const std::vector<size_t>& cuts = {},
                                 uint64_t max = kDefaultMaxMessage) {
    // The loop ends as soon as the reader is finished, after a close or an error, so bytes after
    // that point are never offered.
    WebSocket_Reader r(max);
    std::vector<std::string> out;
    size_t at = 0, k = 0;
    while (at < input.size() && !r.finished()) {
        // Piece sizes cycle: {3, 1} feeds 3, 1, 3, 1 and so on. An empty list feeds the whole rest
        // at once, and a size past the end is cut to what is left.
        size_t n = cuts.empty() ? input.size() - at : cuts[k++ % cuts.size()];
        if (n > input.size() - at) n = input.size() - at;
        size_t took = r.feed(input.data() + at, n);
        EXPECT_LE(took, n);
        // at advances by the whole piece; a piece the reader took only in part is not offered
        // again.
        at += n;
        WebSocket_Event e;
        // Events are drained after every feed, so their order follows the stream whatever the cut.
        while (r.next(e)) {
            out.push_back(std::to_string(e.kind) + "/" + std::to_string(e.messageType) + "/" +
                          std::to_string(e.lastFrameType) + "/" + std::to_string(e.code) + "/" +
                          std::to_string(e.error) + "/" + std::to_string(e.value) + ":" + e.payload);
        }
    }
    return out;
}

// Builds the line for a data message with code, error and value zero. last is the type of the
// message's final frame: a single text frame gives 1, while "Hel" + "lo" ends on a continuation
// and gives 0.
std::string msg(int type, int last, const std::string& payload) {
    return "0/" + std::to_string(type) + "/" + std::to_string(last) + "/0/0/0:" + payload;
}

}  // namespace

TEST(WebSocketReader, KnownFramesOfTheProtocolDocument) {
    // Single-frame unmasked and masked "Hello", a fragmented "Hel"+"lo",
    // an unmasked ping "Hello", and 256 bytes / 64 KiB binary frames.
    std::string bin256(256, 'b'), bin64k(65536, 'c');
    // Each wire string is paired with the exact event lines it must produce.
    struct Case {
        std::string wire;
        std::vector<std::string> events;
    } cases[] = {
        {bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}), {msg(1, 1, "Hello")}},
        {bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), {msg(1, 1, "Hello")}},
        {bytes({0x01, 0x03, 'H', 'e', 'l', 0x80, 0x02, 'l', 'o'}), {msg(1, 0, "Hello")}},
        {bytes({0x89, 0x05, 'H', 'e', 'l', 'l', 'o'}), {"1/0/0/0/0/0:Hello"}},
        {bytes({0x82, 0x7E, 0x01, 0x00}) + bin256, {msg(2, 2, bin256)}},
        {bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}) + bin64k, {msg(2, 2, bin64k)}},
    };
    // 0x7E announces a 16-bit length, so 01 00 gives 256. 0x7F announces a 64-bit length, so 00 00
    // 00 00 00 01 00 00 gives 65536.
    for (auto& c : cases) {
        EXPECT_EQ(readAll(c.wire), c.events) << hex(c.wire);
        // One byte per read gives the same, delivered when the last byte came.
        EXPECT_EQ(readAll(c.wire, {1}), c.events) << hex(c.wire);
    }
}

TEST(WebSocketReader, EveryCutOfAMixedStreamGivesTheSameEvents) {
    // Text in three fragments with a ping and a pong between them, a 300-byte
    // frame (16-bit length), a masked binary frame, an empty message, and a
    // close with code 1001 and a reason; bytes after the close are not read.
    std::string big(300, 'x');
    // Frames mix masked and unmasked ones, and the final three bytes (81 01 'Z') follow the close.
    std::string wire = frame(0x1, false, "one ", true) + frame(0x9, true, "p1", true) + frame(0x0, false, "two ", false) +
                       frame(0xA, true, "", false) + frame(0x0, true, "three", true) + frame(0x1, true, big, false) +
                       frame(0x2, true, std::string("\0\1\2", 3), true) + frame(0x1, true, "", true) +
                       frame(0x8, true, bytes({0x03, 0xE9}) + "going", true) + bytes({0x81, 0x01, 'Z'});
    // The ping and the pong come before "one two three" because a fragmented message is reported
    // only when its final fragment is read. Its last-frame type is 0, a continuation. The 300-byte
    // frame is a single text frame, so its line is msg(1, 1, ...).
    std::vector<std::string> expected = {"1/0/0/0/0/0:p1",
                                         "2/0/0/0/0/0:",
                                         msg(1, 0, "one two three"),
                                         msg(1, 1, big),
                                         msg(2, 2, std::string("\0\1\2", 3)),
                                         msg(1, 1, ""),
                                         "3/0/0/1001/0/0:going"};
    EXPECT_EQ(readAll(wire), expected);
    // Pieces of 1 to 39 bytes split every frame header, including the masked ones of up to 8
    // bytes, at every offset.
    for (size_t cut = 1; cut < 40; ++cut) EXPECT_EQ(readAll(wire, {cut}), expected) << "pieces of " << cut;
    EXPECT_EQ(readAll(wire, {3, 1}), expected);
    // The split-header case: a 16-bit length whose header comes in 3 + 1.
    std::string h = frame(0x1, true, big, false);
    // 300 is 0x012C. The 3-byte piece ends after 0x01, so the second length byte arrives on its
    // own.
    EXPECT_EQ(readAll(h, {3, 1, 400}), std::vector<std::string>{msg(1, 1, big)});

    WebSocket_Reader r;
    size_t took = r.feed(wire.data(), wire.size());
    // The 3 bytes left are the text frame sent after the close.
    EXPECT_EQ(took, wire.size() - 3) << "the frame after the close is left alone";
    EXPECT_TRUE(r.finished());
}

TEST(WebSocketReader, RandomFragmentedMessagesWithControlFramesComeBackWhole) {
    // A fixed seed makes every round the same on every run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 60; ++round) {
        std::string wire;
        std::vector<std::string> expected;
        int messages = 1 + rng() % 6;
        for (int m = 0; m < messages; ++m) {
            // One message in three may reach 69999 bytes, so 16-bit and 64-bit length headers both
            // show up.
            size_t len = rng() % 3 == 0 ? rng() % 70000 : rng() % 200;
            int type = 1 + rng() % 2;
            std::string payload;
            if (type == 2) {
                payload.assign(len, '\0');
                for (char& c : payload) c = static_cast<char>(rng());
            } else {
                // Text: characters of 1 to 4 bytes, so that fragments cut
                // some of them.
                static const char* const kChars[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
                while (payload.size() < len) payload += kChars[rng() % 4];
            }
            size_t at = 0;
            bool first = true;
            std::vector<std::string> controls;
            do {
                size_t piece = payload.size() - at;
                // Half the time a piece takes the whole rest, so the loop always ends. A zero
                // piece gives an empty fragment.
                if (rng() % 2) piece = rng() % (piece + 1);
                bool last = at + piece == payload.size();
                wire += frame(first ? type : 0, last, payload.substr(at, piece), rng() % 2);
                at += piece;
                first = false;
                if (!last && rng() % 2) {
                    // Ping bodies stay at 0 to 125 bytes. The "long ping" violation below shows
                    // that 126 is refused.
                    std::string ping(rng() % 126, 'p');
                    wire += frame(0x9, true, ping, rng() % 2);
                    controls.push_back("1/0/0/0/0/0:" + ping);
                }
                if (last) break;
            } while (true);
            // Pings go before their message, because the message's event comes only once its last
            // fragment is read.
            for (auto& c : controls) expected.push_back(c);
            expected.push_back(msg(type, type, payload));
        }
        // Kinds, message types and payloads as sent (the last-frame type
        // depends on the cut into fragments); cut reads give the same.
        std::vector<std::string> whole = readAll(wire);
        ASSERT_EQ(whole.size(), expected.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            // The first three characters hold the kind and the message type, for example "0/1".
            // The payload is compared from the ':' on.
            EXPECT_EQ(whole[i].substr(0, 3), expected[i].substr(0, 3)) << round << "/" << i;
            EXPECT_EQ(whole[i].substr(whole[i].find(':')), expected[i].substr(expected[i].find(':')))
                << round << "/" << i;
        }
        std::vector<size_t> cuts;
        for (int k = 0; k < 8; ++k) cuts.push_back(1 + rng() % 3000);
        // Cut reads must match the whole read exactly, last-frame types included.
        EXPECT_EQ(readAll(wire, cuts), whole) << "round " << round;
    }
}

// Each case is read one byte at a time, and only the final event is checked.
TEST(WebSocketReader, ViolationsEndTheReaderWithTheirCode) {
    struct Case {
        const char* what;
        std::string wire;
        int error;
        uint64_t value;
        uint16_t code;
    } cases[] = {
        {"reserved bit", bytes({0xC1, 0x00}), 6, 193, 1002},
        {"opcode 3", bytes({0x83, 0x00}), 3, 3, 1002},
        {"opcode 11", bytes({0x8B, 0x00}), 3, 11, 1002},
        {"long ping", bytes({0x89, 0x7E, 0x00, 0x80}), 12, 126, 1002},
        {"fragmented ping", bytes({0x09, 0x00}), 12, 0, 1002},
        {"continuation alone", bytes({0x80, 0x00}), 12, 0, 1002},
        {"text inside a message", bytes({0x01, 0x01, 'a', 0x81, 0x01, 'b'}), 12, 1, 1002},
        {"length with the top bit", bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1}), 12, 0x8000000000000001ull, 1002},
        {"close of one byte", bytes({0x88, 0x01, 0x03}), 12, 1, 1002},
    };
    for (auto& c : cases) {
        std::vector<std::string> ev = readAll(c.wire, {1});
        ASSERT_FALSE(ev.empty()) << c.what;
        std::string want = "4/0/0/" + std::to_string(c.code) + "/" + std::to_string(c.error) + "/" +
                           std::to_string(c.value) + ":";
        EXPECT_EQ(ev.back(), want) << c.what;
    }
}

// value in the 1007 errors is the offset within the message (or the close reason) where decoding
// fails. In "ok \xc3\x28" it is 4, the 0x28 that follows the lead byte 0xC3. When a message ends
// inside a character, value is the message length: "ab\xe2\x82" gives 4.
TEST(WebSocketReader, TextMessagesAreUtf8AcrossTheirFragments) {
    const std::string ping = frame(0x9, true, "p", true);
    struct Case {
        const char* what;
        std::string wire;
        std::vector<std::string> events;
    } cases[] = {
        {"not UTF-8", frame(0x1, true, "\xff\xfe\xc3\x28", true), {"4/0/0/1007/7/0:"}},
        {"bad second byte", frame(0x1, true, "ok \xc3\x28", false), {"4/0/0/1007/7/4:"}},
        {"character cut between fragments", frame(0x1, false, "ab\xc3", true) + frame(0x0, true, "\xa9!", true),
         {msg(1, 0, "ab\xc3\xa9!")}},
        {"4 bytes in 3 fragments around a ping",
         frame(0x1, false, "\xf0\x9f", true) + ping + frame(0x0, false, "\x98", false) + frame(0x0, true, "\x80", true),
         {"1/0/0/0/0/0:p", msg(1, 0, "\xf0\x9f\x98\x80")}},
        {"bad byte in the next fragment", frame(0x1, false, "ab\xc3", true) + frame(0x0, true, "\x28", true),
         {"4/0/0/1007/7/3:"}},
        {"message ends inside a character", frame(0x1, true, "ab\xe2\x82", true), {"4/0/0/1007/7/4:"}},
        {"empty last fragment after a lead byte", frame(0x1, false, "ab\xe2", true) + frame(0x0, true, "", true),
         {"4/0/0/1007/7/3:"}},
        {"overlong slash", frame(0x1, true, "\xc0\xaf", true), {"4/0/0/1007/7/0:"}},
        {"overlong 3 bytes", frame(0x1, true, "\xe0\x80\xaf", true), {"4/0/0/1007/7/1:"}},
        {"surrogate", frame(0x1, true, "\xed\xa0\x80", true), {"4/0/0/1007/7/1:"}},
        {"above U+10FFFF", frame(0x1, true, "\xf4\x90\x80\x80", true), {"4/0/0/1007/7/1:"}},
        {"no such lead byte", frame(0x1, true, "a\xf5\x80\x80\x80", true), {"4/0/0/1007/7/1:"}},
        {"edges that are text", frame(0x1, true, "\x7f\xc2\x80\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", true),
         {msg(1, 1, "\x7f\xc2\x80\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf")}},
        {"binary is not text", frame(0x2, true, "\xff\xfe", true), {msg(2, 2, "\xff\xfe")}},
        {"close reason not UTF-8", frame(0x8, true, "\x03\xe8\xff", true), {"4/0/0/1007/7/0:"}},
        {"close reason in UTF-8", frame(0x8, true, "\x03\xe8\xc3\xa9", true), {"3/0/0/1000/0/0:\xc3\xa9"}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(readAll(c.wire), c.events) << c.what;
        // Pieces of 1 to 3 bytes split multi-byte characters as well as headers.
        for (size_t cut = 1; cut < 4; ++cut) EXPECT_EQ(readAll(c.wire, {cut}), c.events) << c.what << ", pieces of " << cut;
    }
    // Every byte up to the faulty one is taken, however the reads were cut.
    std::string bad = frame(0x1, true, "abc\xff def", false);
    WebSocket_Reader whole, bytewise;
    // 2 header bytes and 'a', 'b', 'c', 0xFF make 6. The faulty byte is taken, and " def" after it
    // is not.
    EXPECT_EQ(whole.feed(bad.data(), bad.size()), 2u + 4);
    size_t taken = 0;
    // Fed one byte at a time, the same 6 bytes add up across the single-byte feeds.
    for (size_t i = 0; i < bad.size(); ++i) taken += bytewise.feed(bad.data() + i, 1);
    EXPECT_EQ(taken, 2u + 4);
}

TEST(WebSocketReader, OversizedMessagesAreRefusedBeforeTheirBytesArrive) {
    // One frame over the maximum: refused on its header alone.
    WebSocket_Reader r(1000);
    // 0x03E9 is 1001, one above the reader's limit of 1000.
    std::string h = bytes({0x82, 0x7E, 0x03, 0xE9});  // 1001 bytes announced
    r.feed(h.data(), h.size());
    WebSocket_Event e;
    ASSERT_TRUE(r.next(e));
    EXPECT_EQ(e.kind, WebSocket_Event::ERROR);
    EXPECT_EQ(e.code, kCloseTooBig);
    EXPECT_EQ(e.value, 1001u);
    // No payload is kept for the refused frame.
    EXPECT_EQ(r.messageLength(), 0u);

    // Two frames that are each allowed but not together.
    std::string two = frame(0x2, false, std::string(600, 'a'), false) + frame(0x0, true, std::string(600, 'b'), false);
    std::vector<std::string> ev = readAll(two, {}, 1000);
    ASSERT_EQ(ev.size(), 1u);
    // Each 600-byte fragment fits under the limit, but together they make 1200, which gives 1009.
    EXPECT_EQ(ev[0], "4/0/0/1009/9/1200:");

    // A 64-bit length of 2^32 + 5 must not be read as 5 (a 32-bit size_t
    // would keep the low half and take the next 5 bytes as the message).
    std::string wrap = bytes({0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 5}) + "abcde";
    ev = readAll(wrap);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], "4/0/0/1009/9/4294967301:");
    // And 0xFFFFFFFF, whose "+ 1" wraps to 0 on 32 bits.
    ev = readAll(bytes({0x82, 0x7F, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], "4/0/0/1009/9/4294967295:");
}

TEST(WebSocketReader, ACloseIsReportedOnlyWhenReadWhole) {
    // The masked frame is 2 header bytes, 4 key bytes and 5 payload bytes (the code 03 E8 = 1000
    // and "bye"), 11 in all.
    std::string close = frame(0x8, true, bytes({0x03, 0xE8}) + "bye", true);
    WebSocket_Reader r;
    for (size_t i = 0; i + 1 < close.size(); ++i) {
        r.feed(close.data() + i, 1);
        EXPECT_FALSE(r.hasEvents()) << "after byte " << i;
        EXPECT_FALSE(r.finished());
    }
    // Only the final payload byte is still owed.
    EXPECT_EQ(r.missing(), 1u);
    r.feed(close.data() + close.size() - 1, 1);
    WebSocket_Event e;
    ASSERT_TRUE(r.next(e));
    EXPECT_EQ(e.kind, WebSocket_Event::CLOSE);
    EXPECT_EQ(e.code, 1000);
    EXPECT_EQ(e.payload, "bye");
    EXPECT_TRUE(r.finished());
    // An empty close carries no code.
    EXPECT_EQ(readAll(bytes({0x88, 0x00})), std::vector<std::string>{"3/0/0/0/0/0:"});
}

TEST(WebSocketReader, MissingBytesHintFollowsTheFrame) {
    WebSocket_Reader r;
    // Before any byte arrives, the reader asks for the 2 bytes of a minimal header.
    EXPECT_EQ(r.missing(), 2u);
    std::string f = frame(0x2, true, std::string(70000, 'z'), true);
    r.feed(f.data(), 1);
    EXPECT_EQ(r.missing(), 1u);
    r.feed(f.data() + 1, 1);
    EXPECT_EQ(r.missing(), 12u);  // 8 length bytes and the key
    r.feed(f.data() + 2, 12 + 100);
    // 12 header-tail bytes and 100 payload bytes have arrived, so 69900 remain.
    EXPECT_EQ(r.missing(), 70000u - 100);
}

TEST(WebSocketWriter, HeadersAndOpcodes) {
    std::string d200(200, 'a'), d70000(70000, 'b');
    // 200 = 0xC8 fits the 16-bit form.
    EXPECT_EQ(hex(frame(wireOpcode(WS_TEXT), true, d200, false), 4), "81 7E 00 C8");
    // 70000 = 0x11170 needs the 64-bit form.
    EXPECT_EQ(hex(frame(wireOpcode(WS_TEXT), true, d70000, false), 10), "81 7F 00 00 00 00 00 01 11 70");
    EXPECT_EQ(hex(frame(wireOpcode(WS_TEXT), true, "abc", false), 2), "81 03");
    // A non-final binary frame has no FIN bit, so its first byte is just the opcode 0x02.
    EXPECT_EQ(hex(frame(wireOpcode(WS_BINARY), false, "abc", false), 1), "02");
    // 70000 payload bytes plus a 10-byte header give 70010.
    EXPECT_EQ(frame(0x1, true, d70000, false).size(), 70010u);
    struct {
        WebSockets_OpCode kind;
        unsigned char wire;
    } ops[] = {{WS_CLOSE, 0x8}, {WS_PING, 0x9}, {WS_PONG, 0xA}, {WS_TEXT, 0x1},
               {WS_BINARY, 0x2}, {WS_DATA, 0x0}, {WS_CONTINUATION, 0x0}};
    for (auto& o : ops) EXPECT_EQ(wireOpcode(o.kind), o.wire) << o.kind;
    // An unmasked close carries 03 E8, which is 1000.
    EXPECT_EQ(closeFrame(1000, false), bytes({0x88, 0x02, 0x03, 0xE8}));
}

TEST(WebSocketWriter, ClientFramesAreMaskedWithFreshKeys) {
    std::string a = frame(0x1, true, "Hello Hello", true), b = frame(0x1, true, "Hello Hello", true);
    // 2 header bytes, a 4-byte key and 11 payload bytes make 17; the second byte is the mask bit
    // plus 11.
    ASSERT_EQ(a.size(), 2u + 4 + 11);
    EXPECT_EQ(static_cast<unsigned char>(a[1]), 0x80 | 11);
    EXPECT_NE(a.substr(2, 4), b.substr(2, 4)) << "two frames, two keys";
    EXPECT_EQ(a.find("Hello"), std::string::npos) << "the payload is not sent in clear";
    EXPECT_EQ(readAll(a), std::vector<std::string>{msg(1, 1, "Hello Hello")});
    std::string c = closeFrame(1000, true);
    ASSERT_EQ(c.size(), 8u);
    // 0x82 is the mask bit plus the 2-byte code; 2 + 4 + 2 bytes make 8.
    EXPECT_EQ(static_cast<unsigned char>(c[1]), 0x82);
    EXPECT_EQ(readAll(c), std::vector<std::string>{"3/0/0/1000/0/0:"});
}

TEST(WebSocketKeys, AcceptKeyAndClientNonce) {
    // This sample key and accept value are the example pair of the WebSocket handshake.
    EXPECT_EQ(makeWSKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    std::string k1 = makeClientKey(), k2 = makeClientKey();
    EXPECT_TRUE(isValidClientKey(k1)) << k1;
    EXPECT_NE(k1, k2);
    struct {
        const char* key;
        bool valid;
    } keys[] = {{"dGhlIHNhbXBsZSBub25jZQ==", true},
                {"dGhlIHNhbXBsZSBub25jZQ", false},
                {"dGhlIHNhbXBsZSBub25jZSE=", false},  // 17 bytes
                {"!!!!!!!!!!!!!!!!!!!!!!==", false},
                {"", false}};
    for (auto& k : keys) EXPECT_EQ(isValidClientKey(k.key), k.valid) << k.key;
    // The answers are checked against the accept value derived from k1. The sample accept belongs
    // to another key, so it counts as wrong, as does an empty one.
    std::string expected = makeWSKey(k1);
    struct {
        int status;
        const char* accept;
        WebSocket_HandshakeCheck check;
    } answers[] = {{101, expected.c_str(), WS_HANDSHAKE_OK},
                   {200, expected.c_str(), WS_HANDSHAKE_NOT_101},
                   {101, nullptr, WS_HANDSHAKE_NO_ACCEPT},
                   {101, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", WS_HANDSHAKE_WRONG_ACCEPT},
                   {101, "", WS_HANDSHAKE_WRONG_ACCEPT}};
    for (auto& a : answers) EXPECT_EQ(checkServerHandshake(a.status, a.accept, expected), a.check) << a.status;
}

TEST(WebSocketKeys, HandshakeHeaderSets) {
    // The test pins which argument goes into which header: the first to Sec-WebSocket-Location,
    // the second to Sec-WebSocket-Origin, and the accept value derived from the key to the fifth
    // entry.
    auto s = serverHandshakeHeaders("http://o", "h:1", "dGhlIHNhbXBsZSBub25jZQ==");
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[1], std::make_pair(std::string("Sec-WebSocket-Location"), std::string("http://o")));
    EXPECT_EQ(s[2], std::make_pair(std::string("Sec-WebSocket-Origin"), std::string("h:1")));
    EXPECT_EQ(s[4].second, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    auto c = clientHandshakeHeaders("127.0.0.1:5", "127.0.0.1:6", "k");
    // The client set has 8 headers, and the key sits at index 5.
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(c[5].second, "k");
    EXPECT_EQ(c[7].second, "Nimbo 1.0.0");
}

TEST(WebSocketDataUrl, DecodedOrLeftAsSent) {
    // "data:" is 5 characters, so 44 't's put ";base64," at offset 49 and 45 put it at 50. The
    // cases fix the boundary: 49 is decoded and 50 is left as sent.
    std::string at49 = "data:" + std::string(44, 't') + ";base64,SGVsbG8=";   // marker at offset 49
    std::string at50 = "data:" + std::string(45, 't') + ";base64,SGVsbG8=";   // at offset 50
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"data:text/plain;base64,SGVsbG8=", "Hello"},
        {at49, "Hello"},
        {at50, at50},
        {"data:text/plain;base64,@@@@", "data:text/plain;base64,@@@@"},
        {"data:text/plain;base64,SGVsbG8", "data:text/plain;base64,SGVsbG8"},
        {"data:text/plain;base64,", "data:text/plain;base64,"},
        {"data:;base64,QQ", "data:;base64,QQ"},
        {"text/plain;base64,SGVsbG8=", "text/plain;base64,SGVsbG8="},
        {"data:a;base64,", "data:a;base64,"},
    };
    for (auto& c : cases) {
        std::string m = c.in;
        // The result is true exactly when the text was changed. Bad characters, missing padding,
        // an empty payload and a missing "data:" prefix all leave the text as sent.
        bool changed = decodeDataUrl(m);
        EXPECT_EQ(m, c.out) << c.in;
        EXPECT_EQ(changed, c.in != c.out) << c.in;
    }
}

namespace {

// Records what an endpoint does with its layer.
struct FakeSink : WebSocket_Endpoint::Sink {
    // Each call on the sink adds one entry, so the log shows the order the endpoint acts in.
    std::vector<std::string> log;
    // What deliverMessage returns; one test sets it to stop delivery.
    Nimbo::Context_Evaluate_e answer = Nimbo::CONTEXT_CONTINUE;
    Nimbo::Context_Evaluate_e deliverMessage(char* data, unsigned n) override {
        log.push_back("msg:" + std::string(data ? data : "", n));
        return answer;
    }
    Nimbo::Context_Evaluate_e deliverClose() override {
        log.push_back("close");
        return Nimbo::CONTEXT_QUIT_OK;
    }
    // Logs the first 64 bytes in hex and reports success.
    int sendRaw(const std::string& bytes) override {
        log.push_back("send:" + hex(bytes, 64));
        return 0;
    }
    Nimbo::Context_Evaluate_e fail(int code) override {
        log.push_back("fail:" + std::to_string(code));
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
};

}  // namespace

// Control frames are answered or dropped at once, while data is delivered only whole.
TEST(WebSocketEndpoint, ControlFramesAreAnsweredAndKeptApartFromData) {
    struct Case {
        const char* what;
        std::string wire;
        int result;
        std::vector<std::string> log;
    } cases[] = {
        {"ping inside a fragmented message",
         frame(0x1, false, "ab", true) + frame(0x9, true, "hi", true) + frame(0x0, true, "cd", true), 3,
         {"send:8A 02 68 69", "msg:abcd"}},
        {"pong is swallowed", frame(0xA, true, "x", true) + frame(0x2, true, "y", true), 3, {"msg:y"}},
        {"close: the context first, then one answer",
         frame(0x8, true, bytes({0x03, 0xE9}), true) + frame(0x8, true, "", true), 1, {"close", "send:88 02 03 E8"}},
        {"reserved bits", bytes({0xC1, 0x00}), 1, {"send:88 02 03 EA", "fail:6"}},
        {"opcode 3", bytes({0x83, 0x00}), 1, {"send:88 02 03 EA", "fail:3"}},
        {"too big", bytes({0x82, 0xFF, 0, 0, 0, 0, 0x10, 0, 0, 1, 1, 2, 3, 4}), 1, {"send:88 02 03 F1", "fail:1009"}},
        {"data URL", frame(0x1, true, "data:text/plain;base64,SGVsbG8=", true), 3, {"msg:Hello"}},
        {"binary data URL stays", frame(0x2, true, "data:text/plain;base64,SGVsbG8=", true), 3,
         {"msg:data:text/plain;base64,SGVsbG8="}},
    };
    for (auto& c : cases) {
        WebSocket_Endpoint ep(false, 0);
        FakeSink sink;
        int rc = ep.onRead(c.wire.data(), c.wire.size(), sink);
        EXPECT_EQ(rc, c.result) << c.what;
        EXPECT_EQ(sink.log, c.log) << c.what;
    }
}

// RFC 6455 7.4: a close code that may not be sent on the wire fails the
// connection with 1002; an allowed one is answered with 1000 and reaches
// the context as the peer's close.
TEST(WebSocketEndpoint, ThePeersCloseCodeIsAnsweredOrRefusedWith1002) {
    // Both lists have 12 codes, to match the 12 passed to the vectors below.
    const unsigned allowed[] = {1000, 1001, 1002, 1003, 1007, 1008, 1011, 1014, 3000, 3999, 4000, 4999};
    const unsigned refused[] = {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535};
    for (int pass = 0; pass < 2; ++pass) {
        for (unsigned code : pass == 0 ? std::vector<unsigned>(allowed, allowed + 12)
                                       : std::vector<unsigned>(refused, refused + 12)) {
            WebSocket_Endpoint ep(false, 0);
            FakeSink sink;
            // The code is split into its two big-endian bytes, so 3999 gives 0x0F 0x9F.
            std::string wire = frame(0x8, true, bytes({static_cast<int>(code >> 8), static_cast<int>(code & 0xFF)}) + "bye",
                                     true);
            // Cut in two: the code is judged once the frame is whole.
            ep.onRead(wire.data(), 3, sink);
            int rc = ep.onRead(wire.data() + 3, wire.size() - 3, sink);
            EXPECT_EQ(rc, Nimbo::CONTEXT_QUIT_OK) << code;
            EXPECT_EQ(isValidCloseCode(code), pass == 0) << code;
            if (pass == 0)
                EXPECT_EQ(sink.log, (std::vector<std::string>{"close", "send:88 02 03 E8"})) << code;
            else
                EXPECT_EQ(sink.log, (std::vector<std::string>{"send:88 02 03 EA", "fail:12"})) << code;
            // The peer's close was read either way: nothing more is awaited.
            EXPECT_TRUE(ep.closeReceived()) << code;
        }
    }
    // A close without a code is allowed.
    WebSocket_Endpoint ep(false, 0);
    FakeSink sink;
    std::string empty = frame(0x8, true, "", true);
    ep.onRead(empty.data(), empty.size(), sink);
    EXPECT_EQ(sink.log, (std::vector<std::string>{"close", "send:88 02 03 E8"}));
}

// A server needs masked frames from its client, and a client needs unmasked frames from its
// server.
TEST(WebSocketEndpoint, EachSideRefusesFramesMaskedTheOtherWay) {
    const std::string hello = "hello";
    struct Case {
        const char* what;
        bool client;
        std::string wire;
        std::vector<std::string> log;
    } cases[] = {
        {"server: unmasked text", false, bytes({0x81, 0x05}) + hello, {"send:88 02 03 EA", "fail:10"}},
        {"server: unmasked binary", false, frame(0x2, true, hello, false), {"send:88 02 03 EA", "fail:10"}},
        {"server: unmasked ping", false, frame(0x9, true, hello, false), {"send:88 02 03 EA", "fail:10"}},
        {"server: unmasked close", false, frame(0x8, true, bytes({0x03, 0xE8}), false), {"send:88 02 03 EA", "fail:10"}},
        {"server: masked, then unmasked", false, frame(0x1, true, hello, true) + frame(0x1, true, hello, false),
         {"msg:hello", "send:88 02 03 EA", "fail:10"}},
        {"server: unmasked fragment after a masked one", false,
         frame(0x1, false, "hel", true) + frame(0x0, true, "lo", false), {"send:88 02 03 EA", "fail:10"}},
        {"server: masked text", false, frame(0x1, true, hello, true), {"msg:hello"}},
        {"server: text not UTF-8", false, frame(0x1, true, "\xff\xfe\xc3\x28", true),
         {"send:88 02 03 EF", "fail:1007"}},
        {"client: masked text", true, frame(0x1, true, hello, true), {"send:88 82", "fail:10"}},
        {"client: masked pong", true, frame(0xA, true, "", true), {"send:88 82", "fail:10"}},
        {"client: unmasked text", true, frame(0x1, true, hello, false), {"msg:hello"}},
    };
    for (auto& c : cases) {
        WebSocket_Endpoint ep(c.client, 0);
        FakeSink sink;
        int rc = ep.onRead(c.wire.data(), c.wire.size(), sink);
        // Cases that end in a fail expect CONTEXT_QUIT_OK, and the others expect CONTEXT_CONTINUE.
        EXPECT_EQ(rc, c.log.back().rfind("fail:", 0) == 0 ? Nimbo::CONTEXT_QUIT_OK : Nimbo::CONTEXT_CONTINUE) << c.what;
        // A client's close frame is masked: its key is not known in advance.
        if (c.client && sink.log.size() == 2) sink.log[0] = sink.log[0].substr(0, 10);
        EXPECT_EQ(sink.log, c.log) << c.what;
    }
}

TEST(WebSocketEndpoint, OwnCloseIsSentOnceAndThePeersAnswerEndsQuietly) {
    WebSocket_Endpoint ep(false, 0);
    FakeSink sink;
    // The second sendClose sends nothing more but still gives CONTEXT_QUIT_OK.
    EXPECT_EQ(ep.sendClose(sink), Nimbo::CONTEXT_QUIT_OK);
    EXPECT_EQ(ep.sendClose(sink), Nimbo::CONTEXT_QUIT_OK);
    std::string answer = closeFrame(1000, true);
    // The answer to our own close is not passed to the context, and nothing more is sent.
    EXPECT_EQ(ep.onRead(answer.data(), answer.size(), sink), Nimbo::CONTEXT_CONTINUE);
    EXPECT_EQ(sink.log, std::vector<std::string>{"send:88 02 03 E8"});
    EXPECT_TRUE(ep.closeReceived());
}

TEST(WebSocketEndpoint, DeliveryStopsWhenTheContextSaysSoAndReadSizesFollowFrames) {
    WebSocket_Endpoint ep(false, 0);
    FakeSink sink;
    sink.answer = Nimbo::CONTEXT_QUIT_OK;
    std::string two = frame(0x1, true, "a", true) + frame(0x1, true, "b", true);
    // Returning CONTEXT_QUIT_OK from deliverMessage stops onRead before "b" is delivered.
    EXPECT_EQ(ep.onRead(two.data(), two.size(), sink), Nimbo::CONTEXT_QUIT_OK);
    EXPECT_EQ(sink.log, std::vector<std::string>{"msg:a"});

    WebSocket_Endpoint big(false, 0);
    std::string f = frame(0x2, true, std::string(3u * 1024 * 1024, 'z'), true);
    // Before any byte arrives, the endpoint asks for its default read size.
    EXPECT_EQ(big.nextReadSize(1u << 20), WebSocket_Endpoint::kReadSize);
    FakeSink s2;
    big.onRead(f.data(), 10 + 5000, s2);
    // More than 1 MiB of the 3 MiB frame remains, so the request is cut to the cap given.
    EXPECT_EQ(big.nextReadSize(1u << 20), 1u << 20) << "capped";
    big.onRead(f.data() + 5010, f.size() - 5010 - 30000, s2);
    // Once only 30000 bytes of the frame remain, the endpoint asks for exactly those.
    EXPECT_EQ(big.nextReadSize(1u << 20), 30000u) << "exactly the rest of the frame";
}

TEST(WebSocketEndpoint, WriterSettingsAndClientMasking) {
    WebSocket_Endpoint server(false, 0), client(true, 0);
    std::string out;
    ASSERT_TRUE(server.encode("abc", 3, out));
    // The defaults are a final text frame, unmasked on the server side.
    EXPECT_EQ(hex(out), "81 03 61 62 63");
    server.writeOpCode(WS_BINARY);
    server.writeLastFragment(false);
    ASSERT_TRUE(server.encode("abc", 3, out));
    // The settings apply to the next frames encoded, so this one is a non-final binary frame.
    EXPECT_EQ(hex(out, 1), "02");
    ASSERT_TRUE(client.encode("abc", 3, out));
    // 2 header bytes, a 4-byte key and 3 payload bytes make 9. 0x83 is the mask bit plus length 3.
    EXPECT_EQ(out.size(), 9u);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x83);
    // The client still writes a final text frame, since the settings above were made on the server
    // endpoint.
    EXPECT_EQ(readAll(out), std::vector<std::string>{msg(1, 1, "abc")});
}
