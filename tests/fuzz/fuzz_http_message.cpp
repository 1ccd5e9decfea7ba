// Fuzz target: Http_Message_t fed arbitrary bytes (requests and responses,
// pipelined) three ways: whole, byte by byte, and cut at points drawn from
// the first input byte, every parse call on an exact-size heap copy of what
// it is given. All must give the same messages and the same final outcome; a
// parse that is incomplete consumes everything it was given; what a message
// holds stays within its limits; and a valid request parses whole after
// whatever went before it. The URL functions are checked on the same bytes:
// decoding stays within its input and output, and decoding an encoding gives
// the input back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_feed.h"
#include "fuzz_seeds.h"
#include "tests/nmb/protocols/http_message_harness.h"

namespace {

void checkLimits(const nmb_test::HttpSnapshot& s, uint64_t maxBody) {
    EXPECT(s.path.size() <= Http_Message_t::kMaxUrlPath);
    EXPECT(s.body.size() <= maxBody);
    for (auto& h : s.headers) EXPECT(!h.first.empty() && h.first.size() <= Http_Field_t::kMaxName);
    for (auto& f : s.fields) EXPECT(!f.first.empty() && f.first.size() <= Http_Field_t::kMaxName);
}

void checkUrlFunctions(const uint8_t* data, size_t size) {
    // Exactly `size` bytes on the heap: the sanitizer sees any read beyond.
    std::unique_ptr<char[]> in(new char[size ? size : 1]);
    if (size) std::memcpy(in.get(), data, size);
    unsigned n = static_cast<unsigned>(size);
    std::vector<char> out(size + 1);
    unsigned len = Http_Message_t::UrlDecode(in.get(), n, out.data(), static_cast<unsigned>(out.size()));
    EXPECT(len <= size);
    EXPECT(size == 0 || out[len] == 0);
    // One byte too few for the longest result fails cleanly or fits.
    if (size > 0) {
        std::vector<char> small(size);
        unsigned l2 = Http_Message_t::UrlDecode(in.get(), n, small.data(), static_cast<unsigned>(small.size()));
        EXPECT(l2 == 0 || (l2 == len && l2 < size));
    }
    std::vector<char> enc(3 * size + 1);
    unsigned elen = Http_Message_t::UrlEncode(in.get(), n, enc.data(), static_cast<unsigned>(enc.size()));
    EXPECT(size == 0 || elen >= size);
    EXPECT(enc[elen] == 0);
    std::vector<char> back(elen + 1);
    unsigned blen = Http_Message_t::UrlDecode(enc.data(), elen, back.data(), static_cast<unsigned>(back.size()));
    EXPECT(blen == size && std::memcmp(back.data(), in.get(), size) == 0);
}

// The stream in the given pieces, each parse call on a heap copy of exactly
// the bytes it is given.
nmb_test::HttpStreamResult parsePieces(Http_Message_t& m, const fuzz_feed::Bytes& data, fuzz_feed::Mode mode,
                                       uint32_t seed) {
    nmb_test::HttpStreamResult r;
    m.parse_init();
    size_t at = 0;
    for (size_t end : fuzz_feed::pieceEnds(data.size(), mode, seed)) {
        while (at < end) {
            fuzz_feed::Bytes piece(data.bytes() + at, end - at);
            unsigned used = m.parse(piece.data(), static_cast<unsigned>(piece.size()));
            at += used;
            int e = m.Http_Errno();
            if (e == 0) {
                r.messages.push_back(nmb_test::HttpSnapshot::of(m));
                if (used == 0) {
                    r.contractBroken = true;
                    return r;
                }
                continue;
            }
            if (e != NMB_HTTP_INCOMPLETE) {
                r.endError = e;
                return r;
            }
            if (at != end) r.contractBroken = true;
            at = end;
        }
    }
    r.endError = NMB_HTTP_INCOMPLETE;
    return r;
}

void writeSeeds(fuzz_seeds::Writer& w) {
    // The first byte chooses the cuts.
    const char* seeds[][2] = {
        {"get_query", "\x07GET /a/b?x=1&y=%41+b HTTP/1.1\r\nHost: h\r\nEmpty:\r\n\r\n"},
        {"post_form", "\x03POST /f?q=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: 15\r\n\r\na=1&b=x%2By+z&c"},
        {"post_chunked", "\x05POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n4\r\na=12\r\n5\r\n3&b=9\r\n0\r\n\r\n"},
        {"response", "\x02HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"a\":true}\nHTTP/1.1 204 No Content\r\n\r\n"},
        {"pipelined", "\x09GET /1 HTTP/1.1\r\n\r\nGET /2?k=v HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"options", "\x01OPTIONS * HTTP/1.1\r\nAccess-Control-Request-Headers: a, b\r\n\r\n"},
    };
    for (auto& s : seeds) w.add(s[0], s[1]);
}

}  // namespace

NMB_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_check::quietOutput();
    if (size < 1 || size > 64 * 1024) return 0;
    const uint64_t maxBody = 4096;
    fuzz_feed::Bytes text(data + 1, size - 1);

    Http_Message_t whole;
    whole.setMaxBodySize(maxBody);
    nmb_test::HttpStreamResult a = parsePieces(whole, text, fuzz_feed::WHOLE, data[0]);
    EXPECT(!a.contractBroken);
    for (fuzz_feed::Mode mode : {fuzz_feed::BYTE_BY_BYTE, fuzz_feed::RANDOM}) {
        Http_Message_t pieces;
        pieces.setMaxBodySize(maxBody);
        nmb_test::HttpStreamResult b = parsePieces(pieces, text, mode, data[0]);
        EXPECT(!b.contractBroken);
        EXPECT(a == b);
    }
    for (auto& s : a.messages) checkLimits(s, maxBody);

    // Whatever came before, a valid request parses whole next.
    const std::string good = "GET /ok?f=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    if (a.endError != NMB_HTTP_INCOMPLETE) {
        fuzz_feed::Bytes request(good);
        EXPECT(whole.parse(request.data(), static_cast<unsigned>(request.size())) == good.size());
        EXPECT(whole.Http_Errno() == 0 && std::strcmp(whole.UrlPath(), "/ok") == 0 && whole.Fields().size() == 1);
    }

    checkUrlFunctions(data, size);
    return 0;
}
