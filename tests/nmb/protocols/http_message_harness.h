// Drives Http_Message_t over a byte stream, whole or cut into pieces, and
// records what it parsed, so that tests and the fuzz target can compare the
// two.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nmb/protocols/http_message.h"

namespace nmb_test {

// What one parse outcome showed of a message.
struct HttpSnapshot {
    int error = 0;
    int status = 0;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    uint64_t contentLength = 0;

    static HttpSnapshot of(const Http_Message_t& m) {
        HttpSnapshot s;
        s.error = m.Http_Errno();
        s.status = m.Status_Code();
        s.method = m.Method();
        s.path = m.UrlPath();
        for (const Http_Field_t& h : m.Headers()) s.headers.emplace_back(h.name, h.value);
        for (const Http_Field_t& f : m.Fields()) s.fields.emplace_back(f.name, f.value);
        s.body = m.Body();
        s.contentLength = m.ContentLength();
        return s;
    }
    bool operator==(const HttpSnapshot& o) const {
        return error == o.error && status == o.status && method == o.method && path == o.path &&
               headers == o.headers && fields == o.fields && body == o.body && contentLength == o.contentLength;
    }
    bool operator!=(const HttpSnapshot& o) const { return !(*this == o); }
};

// Every complete message of the stream in order, then the outcome that
// ended it (incomplete at the end of the bytes, or the first error).
struct HttpStreamResult {
    std::vector<HttpSnapshot> messages;
    int endError = 0;
    // A parse that stopped early without a complete message or an error
    // (which the contract rules out).
    bool contractBroken = false;

    bool operator==(const HttpStreamResult& o) const {
        return messages == o.messages && endError == o.endError && contractBroken == o.contractBroken;
    }
};

// Feeds the stream in pieces ending at the given offsets (ascending; the
// end of the data closes the last piece), with parse_init once at the start.
inline HttpStreamResult parseStream(Http_Message_t& m, const std::string& data, const std::vector<size_t>& cuts,
                                    bool eof = false) {
    HttpStreamResult r;
    m.parse_init();
    size_t at = 0;
    std::vector<size_t> ends(cuts);
    ends.push_back(data.size());
    for (size_t end : ends) {
        if (end > data.size()) end = data.size();
        while (at < end) {
            unsigned used = m.parse(data.data() + at, static_cast<unsigned>(end - at));
            at += used;
            int e = m.Http_Errno();
            if (e == 0) {
                r.messages.push_back(HttpSnapshot::of(m));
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
    if (eof) {
        m.parse_eof();
        if (m.Http_Errno() == 0) {
            r.messages.push_back(HttpSnapshot::of(m));
        } else {
            r.endError = m.Http_Errno();
        }
    }
    return r;
}

inline HttpStreamResult parseWhole(const std::string& data, bool eof = false) {
    Http_Message_t m;
    return parseStream(m, data, {}, eof);
}

}  // namespace nmb_test
