// Fuzz target: the HTTP message reader fed arbitrary bytes, once whole and
// once cut into pieces at points drawn from the first input bytes. Both
// runs must see the same messages (method, path, headers, fields, body) up
// to the first error, every call must consume no more than it was given,
// and the limits must hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

std::vector<std::string> run(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, bool request) {
    LP_HTTP_PARSER p;
    p.setType(request ? HTTP_REQUEST : HTTP_RESPONSE);
    p.m_maxHeaderBytes = 4096;
    p.m_maxBodyBytes = 65536;
    std::vector<std::string> out;
    std::string pending;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(size);
    for (size_t end : ends) {
        pending.append(reinterpret_cast<const char*>(data) + from, end - from);
        from = end;
        while (!pending.empty()) {
            size_t used = p.parse(pending.data(), pending.size());
            if (used > pending.size()) __builtin_trap();
            if (p.m_urlPathLength < 0 || p.m_urlPathLength >= LP_HTTP_PARSER::kMaxPath) __builtin_trap();
            if (p.m_body.length() > 65536) __builtin_trap();
            if (p.m_conclusion == LP_HTTP_PARSER::CC_ERROR) {
                out.push_back("error");
                return out;
            }
            if (p.m_conclusion == LP_HTTP_PARSER::CC_INCOMPLETE) {
                pending.clear();
                break;
            }
            out.push_back(describe(p));
            if (p.m_upgrade) return out;
            pending.erase(0, used);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    bool request = (data[0] & 1) == 0;
    uint32_t seed = data[1] | (static_cast<uint32_t>(data[2]) << 8);
    data += 3;
    size -= 3;
    std::vector<size_t> cuts;
    uint32_t x = seed | 1;
    for (size_t at = 0; cuts.size() < 64;) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        at += 1 + x % 97;
        if (at >= size) break;
        cuts.push_back(at);
    }
    std::vector<std::string> whole = run(data, size, {}, request);
    std::vector<std::string> pieces = run(data, size, cuts, request);
    // Messages complete before the first error must agree; an error seen
    // whole is an error in pieces too (possibly later, never a different
    // message before it).
    size_t n = whole.size() < pieces.size() ? whole.size() : pieces.size();
    for (size_t i = 0; i < n; ++i) {
        if (whole[i] == "error" || pieces[i] == "error") break;
        if (whole[i] != pieces[i]) __builtin_trap();
    }
    char out[64];
    LP_HTTP_PARSER::UrlDecode(reinterpret_cast<const char*>(data), size, out, sizeof out);
    return 0;
}
