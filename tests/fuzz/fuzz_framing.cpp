// Fuzz target: the framing layer fed arbitrary bytes three ways: whole, byte
// by byte, and cut at points drawn from the first input byte, each read
// completed with an exact-size heap copy of its bytes. All must deliver the
// same payloads (up to the first refusal), each byte consumed once, and
// every read size stays within the chain's cap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_feed.h"
#include "nmb/core/message.h"
#include "nmb/protocols/lp_nimbo.h"
#include "nmb/protocols/lp_parms.h"
#include "tests/nmb/protocols/chain_harness.h"

namespace {

struct Outcome {
    std::vector<std::string> payloads;
    bool refused = false;
};

// Completes the oldest open read with an exact-size heap copy of the bytes.
void feedCopy(Logical_Protocols& chain, nmb_test::RecordingContext& ctx, const uint8_t* data, size_t n) {
    for (nmb_test::RecordingContext::Posted& p : ctx.posted) {
        if (p.type != MSG_READ || p.done) continue;
        p.done = true;
        fuzz_feed::Bytes copy(data, n);
        Message_t m;
        m.m_id = p.id;
        m.m_type = MSG_READ;
        m.m_result = 0;
        m.m_data = n != 0 ? copy.data() : nullptr;
        m.m_size = static_cast<uint32_t>(n);
        m.m_handleId = chain.handle() ? static_cast<uint32_t>(chain.handle()->m_id) : 0;
        chain.execMessage(&m);
        return;
    }
}

Outcome run(const uint8_t* data, size_t size, fuzz_feed::Mode mode, uint32_t seed) {
    Handle_t handle;
    nmb_test::RecordingContext ctx;
    Logical_Protocols_Parms parms;
    parms.addNimbo(64 * 1024);
    nmb_test::QueuedChain chain(&parms, &handle, &ctx);
    nmb_test::complete(chain, 1, MSG_ACCEPT, "");
    Outcome out;
    size_t at = 0;
    std::vector<size_t> ends = fuzz_feed::pieceEnds(size, mode, seed);
    size_t next = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        for (auto& s : ctx.seen) {
            if (s.result != 0) out.refused = true;
        }
        if (out.refused) break;
        if (ctx.openReads().empty() && chain.queued.empty()) {
            if (chain.HandleRead(4096, nullptr) != 0) __builtin_trap();
        }
        chain.drain();
        std::vector<nmb_test::RecordingContext::Posted> open = ctx.openReads();
        if (open.empty()) continue;
        if (open[0].size > Logical_Protocols::kMaxReadSize) __builtin_trap();
        if (next >= ends.size()) break;
        feedCopy(chain, ctx, data + at, ends[next] - at);
        at = ends[next++];
    }
    for (auto& s : ctx.seen)
        if (s.type == MSG_READ && s.result == 0) out.payloads.push_back(s.data);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t seed = data[0] + 1u;
    fuzz_feed::Bytes stream(data + 1, size - 1);
    Outcome whole = run(stream.bytes(), stream.size(), fuzz_feed::WHOLE, seed);
    size_t total = 0;
    for (auto& p : whole.payloads) total += p.size();
    if (total > size) __builtin_trap();
    for (fuzz_feed::Mode mode : {fuzz_feed::BYTE_BY_BYTE, fuzz_feed::RANDOM}) {
        Outcome pieces = run(stream.bytes(), stream.size(), mode, seed);
        // Cut reads deliver what the whole read delivers, in order.
        if (!whole.refused && !pieces.refused && whole.payloads != pieces.payloads) __builtin_trap();
        size_t common =
            whole.payloads.size() < pieces.payloads.size() ? whole.payloads.size() : pieces.payloads.size();
        for (size_t i = 0; i < common; ++i)
            if (whole.payloads[i] != pieces.payloads[i]) __builtin_trap();
    }
    return 0;
}
