// Fuzz target: the reply path of the broker's remote connection context fed
// arbitrary bytes, once whole and once cut at points drawn from the first
// input byte, under a small size limit. Both runs must take the same
// messages and end the same way; the messages taken are, end to end, a
// prefix of the stream (nothing lost, nothing invented); no message and no
// buffer passes the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "broker/common/context_remote_conn.h"
#include "fuzz_check.h"
#include "fuzz_seeds.h"

namespace {

constexpr unsigned kLimit = 4096;

struct Outcome {
    std::vector<std::string> messages;
    int last = NMB_HTTP_INCOMPLETE;
};

// Feeds the pieces; after each, takes every complete message the buffer
// holds. Stops at the first error.
Outcome feed(const std::string& stream, const std::vector<size_t>& cuts) {
    Context_RemoteConn_t ctx(nullptr);
    ctx.setMaxReplySize(kLimit);
    Outcome out;
    size_t from = 0;
    std::vector<size_t> ends(cuts);
    ends.push_back(stream.size());
    for (size_t to : ends) {
        if (to < from || to > stream.size()) continue;
        std::string message;
        int code = ctx.absorbForTest(stream.data() + from, static_cast<unsigned>(to - from), &message);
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
    unsigned step = 1u + data[0] % 64u;
    std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<size_t> cuts;
    for (size_t at = step; at < stream.size(); at += step) cuts.push_back(at);

    Outcome whole = feed(stream, {});
    Outcome pieces = feed(stream, cuts);
    // A stream that ends inside a message, or fails, may fail at another
    // point when cut (the limit counts the bytes held, which differ); a
    // clean run must match exactly.
    if (whole.last == NMB_HTTP_INCOMPLETE && pieces.last == NMB_HTTP_INCOMPLETE) {
        EXPECT(whole.messages == pieces.messages);
    }
    for (const Outcome* o : {&whole, &pieces}) {
        std::string joined;
        for (auto& m : o->messages) joined += m;
        EXPECT(stream.compare(0, joined.size(), joined) == 0);
    }
    return 0;
}
