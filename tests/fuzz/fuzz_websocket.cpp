// Fuzz target: the WebSocket frame reader fed arbitrary bytes three ways:
// whole, byte by byte, and cut at points drawn from the first input byte,
// each piece an exact-size heap copy. All must give the same events, in
// order, with every byte taken once;
// no message may exceed the maximum or the input; and every message read
// must come back identical through the writer (masked and not).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_feed.h"
#include "fuzz_seeds.h"
#include "nmb/protocols/lp_websocket.h"

namespace {

// The message size limit given to every reader; no message read may be longer.
constexpr uint64_t kMax = 4096;

struct Outcome {
    std::vector<nmb_ws::WebSocket_Event> events;
    size_t taken = 0;
};

// Runs one reader over the stream in the pieces that pieceEnds gives and copies each piece into a
// buffer of exactly its size. A reader may take fewer bytes than offered only once it has
// finished, and after that nothing more is fed to it. Events are collected after every piece, so
// their order follows the order in which bytes arrived.
Outcome run(const uint8_t* data, size_t size, fuzz_feed::Mode mode, uint32_t seed) {
    nmb_ws::WebSocket_Reader r(kMax);
    Outcome out;
    size_t at = 0;
    for (size_t end : fuzz_feed::pieceEnds(size, mode, seed)) {
        if (r.finished()) break;
        fuzz_feed::Bytes piece(data + at, end - at);
        size_t took = r.feed(piece.data(), piece.size());
        EXPECT(took <= piece.size());
        out.taken += took;
        if (took < piece.size()) EXPECT(r.finished());
        at = end;
        nmb_ws::WebSocket_Event e;
        while (r.next(e)) out.events.push_back(e);
    }
    return out;
}

// Two events count as the same only when every field matches, payload included.
bool same(const nmb_ws::WebSocket_Event& a, const nmb_ws::WebSocket_Event& b) {
    return a.kind == b.kind && a.messageType == b.messageType && a.lastFrameType == b.lastFrameType &&
           a.code == b.code && a.error == b.error && a.value == b.value && a.payload == b.payload;
}

// The first byte of each seed sets the cut points and is not part of the stream; the long-length
// seed is cut to 200 bytes, so its header announces 70000 bytes that never arrive.
void writeSeeds(fuzz_seeds::Writer& w) {
    std::string s;
    nmb_ws::appendFrame(s, 0x1, true, "Hello", 5, true);
    w.add("masked-text", std::string(1, '\x03') + s);
    std::string mixed;
    nmb_ws::appendFrame(mixed, 0x1, false, "one ", 4, true);
    nmb_ws::appendFrame(mixed, 0x9, true, "p", 1, false);
    nmb_ws::appendFrame(mixed, 0x0, true, "two", 3, false);
    std::string big(300, 'b');
    nmb_ws::appendFrame(mixed, 0x2, true, big.data(), big.size(), true);
    mixed += nmb_ws::closeFrame(1000, true);
    w.add("fragments-ping-close", std::string(1, '\x07') + mixed);
    std::string longLen;
    nmb_ws::appendFrame(longLen, 0x2, true, std::string(70000, 'x').data(), 70000, false);
    w.add("long-length", std::string(1, '\x01') + longLen.substr(0, 200));
}

}  // namespace

NMB_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The seed ranges from 1 to 256.
    uint32_t seed = data[0] + 1u;
    fuzz_feed::Bytes stream(data + 1, size - 1);
    Outcome whole = run(stream.bytes(), stream.size(), fuzz_feed::WHOLE, seed);
    for (fuzz_feed::Mode mode : {fuzz_feed::BYTE_BY_BYTE, fuzz_feed::RANDOM}) {
        Outcome pieces = run(stream.bytes(), stream.size(), mode, seed);
        // The byte-by-byte and random-cut runs must match the whole run in bytes taken and in
        // every event, in order.
        EXPECT(whole.taken == pieces.taken);
        EXPECT(whole.events.size() == pieces.events.size());
        for (size_t i = 0; i < whole.events.size(); ++i) EXPECT(same(whole.events[i], pieces.events[i]));
    }
    size_t total = 0;
    for (size_t i = 0; i < whole.events.size(); ++i) {
        const nmb_ws::WebSocket_Event& e = whole.events[i];
        total += e.payload.size();
        if (e.kind == nmb_ws::WebSocket_Event::MESSAGE) {
            EXPECT(e.payload.size() <= kMax);
            // Each message is written again as one final frame, masked and unmasked, and a new
            // reader must take every byte of it and give back the same kind and payload.
            for (bool mask : {false, true}) {
                std::string wire;
                EXPECT(nmb_ws::appendFrame(wire, static_cast<unsigned char>(e.messageType), true, e.payload.data(),
                                           e.payload.size(), mask));
                nmb_ws::WebSocket_Reader back(kMax);
                fuzz_feed::Bytes written(wire);
                EXPECT(back.feed(written.data(), written.size()) == written.size());
                nmb_ws::WebSocket_Event again;
                EXPECT(back.next(again) && again.kind == e.kind && again.payload == e.payload);
            }
        }
        if (e.kind == nmb_ws::WebSocket_Event::PING || e.kind == nmb_ws::WebSocket_Event::PONG)
            EXPECT(e.payload.size() <= nmb_ws::kMaxControlPayload);
    }
    // Every payload byte comes from the input, so all payloads together can be no longer than the
    // input.
    EXPECT(total <= size);
    return 0;
}
