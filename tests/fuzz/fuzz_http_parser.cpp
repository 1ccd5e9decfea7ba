// Fuzz target: the HTTP message reader fed arbitrary bytes three ways:
// whole, byte by byte, and cut at random points drawn from the input's
// first bytes, every parse call on an exact-size heap copy of what it is
// given. All three must see the same messages (method, path, headers,
// fields, body), the same error (status and name) at the same place, and
// after an upgrade the same bytes left for the next protocol; every call
// consumes no more than it was given, an incomplete parse takes all of it,
// and the limits hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_feed.h"
#include "nmb/protocols/lp_http_parser.h"

namespace {

std::string describe(const LP_HTTP_PARSER& p) {
    std::string s = std::string(p.m_method) + " " + std::string(p.m_urlPath, static_cast<size_t>(p.m_urlPathLength));
    for (const auto& kv : p.m_headers.map())
        for (const std::string& v : kv.second->values.values) s += "|" + kv.first + ":" + v;
    for (const auto& kv : p.m_fields.map())
        for (const std::string& v : kv.second->values.values) s += "&" + kv.second->name + "=" + v;
    s += "#" + std::string(p.m_body.data(), p.m_body.length());
    return s;
}

struct Outcome {
    std::vector<std::string> messages;
    bool error = false;
    std::string errorText;  // status and name
    bool upgraded = false;
    std::string rest;  // the bytes after an upgrade's head
};

Outcome run(const uint8_t* data, size_t size, fuzz_feed::Mode mode, uint32_t seed, bool request) {
    LP_HTTP_PARSER p;
    p.setType(request ? HTTP_REQUEST : HTTP_RESPONSE);
    p.m_maxHeaderBytes = 4096;
    p.m_maxBodyBytes = 65536;
    Outcome out;
    size_t from = 0;
    for (size_t end : fuzz_feed::pieceEnds(size, mode, seed)) {
        if (out.upgraded) {
            out.rest.append(reinterpret_cast<const char*>(data) + from, end - from);
            from = end;
            continue;
        }
        while (from < end) {
            fuzz_feed::Bytes piece(data + from, end - from);
            size_t used = p.parse(piece.data(), piece.size());
            EXPECT(used <= piece.size());
            EXPECT(p.m_urlPathLength >= 0 && p.m_urlPathLength < LP_HTTP_PARSER::kMaxPath);
            EXPECT(p.m_body.length() <= 65536);
            if (p.m_conclusion == LP_HTTP_PARSER::CC_ERROR) {
                out.error = true;
                out.errorText = std::to_string(p.m_status) + " " + (p.m_errorName ? p.m_errorName : "");
                return out;
            }
            if (p.m_conclusion == LP_HTTP_PARSER::CC_INCOMPLETE) {
                // An incomplete message keeps everything it was given.
                EXPECT(used == piece.size());
                from = end;
                break;
            }
            out.messages.push_back(describe(p));
            from += used;
            if (p.m_upgrade) {
                out.upgraded = true;
                out.rest.append(reinterpret_cast<const char*>(data) + from, end - from);
                from = end;
                break;
            }
            // A complete message with nothing consumed would loop forever.
            EXPECT(used > 0);
        }
    }
    return out;
}

bool same(const Outcome& a, const Outcome& b) {
    return a.messages == b.messages && a.error == b.error && a.upgraded == b.upgraded && a.errorText == b.errorText &&
           a.rest == b.rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_check::quietOutput();
    if (size < 3 || size > 64 * 1024) return 0;
    bool request = (data[0] & 1) == 0;
    uint32_t seed = data[1] | (static_cast<uint32_t>(data[2]) << 8);
    fuzz_feed::Bytes stream(data + 3, size - 3);
    Outcome whole = run(stream.bytes(), stream.size(), fuzz_feed::WHOLE, seed, request);
    for (fuzz_feed::Mode mode : {fuzz_feed::BYTE_BY_BYTE, fuzz_feed::RANDOM}) {
        Outcome cut = run(stream.bytes(), stream.size(), mode, seed, request);
        if (!same(whole, cut)) {
            std::fprintf(stderr, "fed %s: %zu messages%s%s%s, whole: %zu messages%s%s%s\n", fuzz_feed::modeName(mode),
                         cut.messages.size(), cut.error ? ", error " : "", cut.errorText.c_str(),
                         cut.upgraded ? (", upgrade, rest of " + std::to_string(cut.rest.size())).c_str() : "",
                         whole.messages.size(), whole.error ? ", error " : "", whole.errorText.c_str(),
                         whole.upgraded ? (", upgrade, rest of " + std::to_string(whole.rest.size())).c_str() : "");
            fuzz_check::fail("the same stream cut differently gave another result", __LINE__);
        }
    }
    fuzz_feed::Bytes url(data, size);
    char out[64];
    LP_HTTP_PARSER::UrlDecode(url.data(), url.size(), out, sizeof out);
    return 0;
}
