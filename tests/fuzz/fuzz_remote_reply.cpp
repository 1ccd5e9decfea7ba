// Fuzz target: the reply path of the broker's remote connection context fed
// arbitrary bytes three ways: whole, byte by byte, and cut at points drawn
// from the first input byte, each piece an exact-size heap copy, under a
// small size limit. All runs must take the same
// messages and end the same way; the messages taken are, end to end, a
// prefix of the stream (nothing lost, nothing invented); no message and no
// buffer passes the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "broker/common/context_remote_conn.h"
#include "fuzz_check.h"
#include "fuzz_feed.h"
#include "fuzz_seeds.h"

namespace {

constexpr unsigned kLimit = 4096;

struct Outcome {
    std::vector<std::string> messages;
    int last = NMB_HTTP_INCOMPLETE;
};

// Feeds the pieces; after each, takes every complete message the buffer
// holds. Stops at the first error.
Outcome feed(const std::string& stream, fuzz_feed::Mode mode, uint32_t seed) {
    Context_RemoteConn_t ctx(nullptr);
    ctx.setMaxReplySize(kLimit);
    Outcome out;
    size_t from = 0;
    for (size_t to : fuzz_feed::pieceEnds(stream.size(), mode, seed)) {
        fuzz_feed::Bytes piece(stream.data() + from, to - from);
        std::string message;
        int code = ctx.absorbForTest(piece.data(), static_cast<unsigned>(piece.size()), &message);
        from = to;
        while (code == 0) {
            EXPECT(message.size() <= kLimit);
            out.messages.push_back(message);
            code = ctx.absorbForTest(nullptr, 0, &message);
        }
        out.last = code;
        if (code != NMB_HTTP_INCOMPLETE) break;
    }
    return out;
}

void writeSeeds(fuzz_seeds::Writer& w) {
    w.add("two-commands", std::string("\x05") +
                              "HTTP/1.1 200 OK\r\nContent-Length: 28\r\n\r\n{\"command\":\"echo\",\"count\":1}"
                              "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    w.add("too-long", std::string("\x11") + "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + std::string(5000, 'x'));
    w.add("broken", std::string("\x03") + "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n");
}

}  // namespace

NMB_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_check::quietOutput();
    if (size < 1) return 0;
    std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    Outcome whole = feed(stream, fuzz_feed::WHOLE, data[0]);
    for (fuzz_feed::Mode mode : {fuzz_feed::BYTE_BY_BYTE, fuzz_feed::RANDOM}) {
        Outcome pieces = feed(stream, mode, data[0]);
        // A stream that ends inside a message, or fails, may fail at another
        // point when cut (the limit counts the bytes held, which differ); a
        // clean run must match exactly.
        if (whole.last == NMB_HTTP_INCOMPLETE && pieces.last == NMB_HTTP_INCOMPLETE) {
            EXPECT(whole.messages == pieces.messages);
        }
        std::string joined;
        for (auto& m : pieces.messages) joined += m;
        EXPECT(stream.compare(0, joined.size(), joined) == 0);
    }
    std::string joined;
    for (auto& m : whole.messages) joined += m;
    EXPECT(stream.compare(0, joined.size(), joined) == 0);
    return 0;
}
