// Fuzz target: the framing layer fed arbitrary bytes. The bytes are given
// once whole and once cut at points drawn from the first input byte; both
// runs must deliver the same payloads (up to the first refusal), each byte
// consumed once, and every read size stays within the chain's cap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nmb/protocols/lp_nimbo.h"
#include "nmb/protocols/lp_parms.h"
#include "tests/nmb/protocols/chain_harness.h"

namespace {

struct Outcome {
    std::vector<std::string> payloads;
    bool refused = false;
};

Outcome run(const uint8_t* data, size_t size, uint32_t seed) {
    Handle_t handle;
    nmb_test::RecordingContext ctx;
    Logical_Protocols_Parms parms;
    parms.addNimbo(64 * 1024);
    nmb_test::QueuedChain chain(&parms, &handle, &ctx);
    nmb_test::complete(chain, 1, MSG_ACCEPT, "");
    Outcome out;
    size_t at = 0;
    uint32_t x = seed | 1;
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
        if (at >= size) break;
        size_t n = size - at;
        if (seed != 0) {
            x = x * 1103515245u + 12345u;
            n = 1 + (x >> 16) % 7;
            if (n > size - at) n = size - at;
        }
        nmb_test::feed(chain, ctx, std::string(reinterpret_cast<const char*>(data) + at, n));
        at += n;
    }
    for (auto& s : ctx.seen)
        if (s.type == MSG_READ && s.result == 0) out.payloads.push_back(s.data);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t seed = data[0] + 1u;
    Outcome whole = run(data + 1, size - 1, 0);
    Outcome pieces = run(data + 1, size - 1, seed);
    size_t total = 0;
    for (auto& p : whole.payloads) total += p.size();
    if (total > size) __builtin_trap();
    // Cut reads deliver what the whole read delivers, in order.
    if (!whole.refused && !pieces.refused && whole.payloads != pieces.payloads) __builtin_trap();
    size_t common = whole.payloads.size() < pieces.payloads.size() ? whole.payloads.size() : pieces.payloads.size();
    for (size_t i = 0; i < common; ++i)
        if (whole.payloads[i] != pieces.payloads[i]) __builtin_trap();
    return 0;
}
