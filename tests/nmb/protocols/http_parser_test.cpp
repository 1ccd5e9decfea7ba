// The HTTP message reader of the HTTP layer and its field maps.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "nmb/protocols/lp_http_parser.h"

namespace {

// What one parsed message holds, for comparisons.
struct Parsed {
    int conclusion = -1;
    std::string method, path, body;
    std::vector<std::string> headers;  // "key=name:value" in key order
    std::vector<std::string> fields;   // "name=value"
    bool operator==(const Parsed& o) const {
        return conclusion == o.conclusion && method == o.method && path == o.path && body == o.body &&
               headers == o.headers && fields == o.fields;
    }
};

Parsed snapshot(const LP_HTTP_PARSER& p) {
    Parsed s;
    s.conclusion = p.m_conclusion;
    s.method = p.m_method;
    s.path = std::string(p.m_urlPath, static_cast<size_t>(p.m_urlPathLength));
    s.body.assign(p.m_body.data(), p.m_body.length());
    for (const auto& kv : p.m_headers.map())
        for (const std::string& v : kv.second->values.values) s.headers.push_back(kv.first + "=" + kv.second->name + ":" + v);
    for (const auto& kv : p.m_fields.map())
        for (const std::string& v : kv.second->values.values) s.fields.push_back(kv.second->name + "=" + v);
    return s;
}

// Parses the text in pieces cut at the given points; the messages that
// completed, in order.
std::vector<Parsed> parseCut(const std::string& text, const std::vector<size_t>& cuts, int* lastConclusion = nullptr) {
    LP_HTTP_PARSER p;
    p.setType(HTTP_REQUEST);
    std::vector<Parsed> out;
    std::string pending;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(text.size());
    for (size_t end : ends) {
        pending += text.substr(from, end - from);
        from = end;
        while (!pending.empty()) {
            size_t used = p.parse(pending.data(), pending.size());
            if (lastConclusion) *lastConclusion = p.m_conclusion;
            if (p.m_conclusion == LP_HTTP_PARSER::CC_ERROR) return out;
            if (p.m_conclusion == LP_HTTP_PARSER::CC_INCOMPLETE) {
                pending.clear();
                break;
            }
            out.push_back(snapshot(p));
            out.back().conclusion = 0;
            pending.erase(0, used);
        }
    }
    return out;
}

const char* const kCorpus[] = {
    "GET /dir/index.html?a=1&b=x%20y+z HTTP/1.1\r\nHost: example\r\nAccept: a\r\nACCEPT: b\r\n\r\n",
    // One string: a request's head and its body.
    ("POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 15\r\n\r\n"
     "name=v%41l&x=12"),
    "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
    "GET / HTTP/1.1\r\nX-Empty:\r\nHost: h\r\n\r\nGET /second HTTP/1.1\r\nHost: h\r\n\r\n",
};

}  // namespace

TEST(HttpParser, EveryCutGivesTheSameMessages) {
    for (const char* c : kCorpus) {
        std::string text(c);
        std::vector<Parsed> whole = parseCut(text, {});
        ASSERT_FALSE(whole.empty()) << text;
        for (size_t cut = 1; cut < text.size(); ++cut) {
            EXPECT_EQ(parseCut(text, {cut}), whole) << "cut at " << cut << " of " << text;
        }
        // Every byte on its own.
        std::vector<size_t> each;
        for (size_t i = 1; i < text.size(); ++i) each.push_back(i);
        EXPECT_EQ(parseCut(text, each), whole) << text;
    }
}

TEST(HttpParser, HeadersQueryAndFormAsExpected) {
    std::vector<Parsed> m = parseCut(kCorpus[0], {});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].method, "GET");
    EXPECT_EQ(m[0].path, "/dir/index.html");
    // Names differing only in case: one field, first name kept, values in order.
    EXPECT_EQ(m[0].headers, (std::vector<std::string>{"accept=Accept:a", "accept=Accept:b", "host=Host:example"}));
    EXPECT_EQ(m[0].fields, (std::vector<std::string>{"a=1", "b=x y z"}));

    m = parseCut(kCorpus[1], {});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].fields, (std::vector<std::string>{"name=vAl", "x=12"}));
    EXPECT_EQ(m[0].body, "name=v%41l&x=12");

    m = parseCut(kCorpus[2], {});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].body, "hello world");

    // An empty header value stays a header and leaves the next one alone.
    m = parseCut(kCorpus[3], {});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].headers, (std::vector<std::string>{"host=Host:h", "x-empty=X-Empty:"}));
    EXPECT_EQ(m[1].path, "/second");
}

TEST(HttpParser, FormRules) {
    struct Case {
        const char* extraHeaders;
        const char* body;
        std::vector<std::string> fields;
    } cases[] = {
        // Split into fields.
        {"", "a=1&b", {"a=1", "b="}},
        // An XMLHttpRequest keeps its body whole.
        {"X-Requested-With: XMLHttpRequest\r\n", "a=1&b=2", {}},
        // A trailing "%" is kept as it is, never read past.
        {"", "a=%4", {"a=%4"}},
        {"", "a=%zz%", {"a=%zz%"}},
    };
    for (const Case& c : cases) {
        std::string body = c.body;
        std::string req = "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                          std::string(c.extraHeaders) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          body;
        std::vector<Parsed> m = parseCut(req, {});
        ASSERT_EQ(m.size(), 1u) << body;
        EXPECT_EQ(m[0].fields, c.fields) << body;
        EXPECT_EQ(m[0].body, body);
    }
}

TEST(HttpParser, LimitsAtTheirBoundaries) {
    struct Case {
        std::string request;
        int headerLimit;
        bool ok;
        int status;
    } cases[] = {
        {"GET /" + std::string(2046, 'p') + " HTTP/1.1\r\n\r\n", 0, true, 0},
        {"GET /" + std::string(2047, 'p') + " HTTP/1.1\r\n\r\n", 0, false, 414},
        {"GET / HTTP/1.1\r\n" + std::string(255, 'n') + ": v\r\n\r\n", 0, true, 0},
        {"GET / HTTP/1.1\r\n" + std::string(256, 'n') + ": v\r\n\r\n", 0, false, 431},
        // URL 1 + name 4 + value 95 = 100 bytes counted.
        {"GET / HTTP/1.1\r\nName: " + std::string(95, 'v') + "\r\n\r\n", 100, true, 0},
        {"GET / HTTP/1.1\r\nName: " + std::string(96, 'v') + "\r\n\r\n", 100, false, 431},
        // The URL alone over the limit: the request line is too long.
        {"GET /" + std::string(99, 'p') + " HTTP/1.1\r\n\r\n", 100, true, 0},
        {"GET /" + std::string(100, 'p') + " HTTP/1.1\r\n\r\n", 100, false, 414},
        // http-parser's own bound (80 KiB) with no limit of ours: in the
        // request line, or behind it.
        {"GET /" + std::string(90000, 'p') + " HTTP/1.1\r\n\r\n", 0, false, 414},
        {"GET / HTTP/1.1\r\nName: " + std::string(90000, 'v') + "\r\n\r\n", 0, false, 431},
        {"GET /?" + std::string(256, 'f') + "=1 HTTP/1.1\r\n\r\n", 0, true, 0},
        {"GET /?" + std::string(257, 'f') + "=1 HTTP/1.1\r\n\r\n", 0, false, 400},
    };
    for (const Case& c : cases) {
        LP_HTTP_PARSER p;
        p.setType(HTTP_REQUEST);
        p.m_maxHeaderBytes = c.headerLimit;
        p.parse(c.request.data(), c.request.size());
        EXPECT_EQ(p.m_conclusion == LP_HTTP_PARSER::CC_COMPLETE, c.ok) << c.request.substr(0, 40);
        EXPECT_EQ(p.m_status, c.status) << c.request.substr(0, 40);
        // The too-big flag marks the limits of the settings.
        EXPECT_EQ(p.m_headersTooBig, c.headerLimit != 0 && !c.ok) << c.request.substr(0, 40);
    }
}

TEST(HttpParser, BodyLimitRefusesBeforeTheBodyArrives) {
    LP_HTTP_PARSER p;
    p.setType(HTTP_REQUEST);
    p.m_maxBodyBytes = 10;
    std::string req = "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n";
    p.parse(req.data(), req.size());
    EXPECT_EQ(p.m_conclusion, LP_HTTP_PARSER::CC_ERROR);
    EXPECT_TRUE(p.m_bodyTooBig);
    EXPECT_EQ(p.m_status, 413);
    // Chunked bodies are counted as they come.
    LP_HTTP_PARSER q;
    q.setType(HTTP_REQUEST);
    q.m_maxBodyBytes = 10;
    req = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n";
    q.parse(req.data(), req.size());
    EXPECT_EQ(q.m_conclusion, LP_HTTP_PARSER::CC_ERROR);
    EXPECT_TRUE(q.m_bodyTooBig);
    EXPECT_EQ(q.m_status, 413);
}

TEST(HttpParser, OutcomesOfACall) {
    LP_HTTP_PARSER p;
    p.setType(HTTP_REQUEST);
    EXPECT_EQ(p.parse("", 0), 0u);
    EXPECT_EQ(p.m_conclusion, LP_HTTP_PARSER::CC_ERROR);
    EXPECT_STREQ(p.m_errorName, "LPHP_INVALID_DATA");

    std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    size_t used = p.parse(two.data(), two.size());
    EXPECT_EQ(p.m_conclusion, LP_HTTP_PARSER::CC_COMPLETE_MORE);
    EXPECT_EQ(used, two.size() / 2);
    used = p.parse(two.data() + used, two.size() - used);
    EXPECT_EQ(p.m_conclusion, LP_HTTP_PARSER::CC_COMPLETE);
    EXPECT_STREQ(p.m_urlPath, "/b");

    // Blank lines between messages are no message.
    std::string blank = "\r\n\r\n";
    EXPECT_EQ(p.parse(blank.data(), blank.size()), blank.size());
    EXPECT_EQ(p.m_conclusion, LP_HTTP_PARSER::CC_INCOMPLETE);

    // A malformed message, then the parser reads the next connection's
    // bytes afresh.
    std::string bad = "GET / HTTP/1.1\r\nBad Header\r\n\r\n";
    p.parse(bad.data(), bad.size());
    EXPECT_EQ(p.m_conclusion, LP_HTTP_PARSER::CC_ERROR);
    EXPECT_EQ(p.m_status, 400);
    std::string good = "GET /c HTTP/1.1\r\n\r\n";
    p.parse(good.data(), good.size());
    EXPECT_EQ(p.m_conclusion, LP_HTTP_PARSER::CC_COMPLETE);
    EXPECT_STREQ(p.m_urlPath, "/c");

    // A server reads no responses.
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    p.parse(response.data(), response.size());
    EXPECT_EQ(p.m_conclusion, LP_HTTP_PARSER::CC_ERROR);
}

TEST(HttpParser, ResponsesAndTheEndOfTheStream) {
    LP_HTTP_PARSER p;
    p.setType(HTTP_RESPONSE);
    std::string r = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the";
    p.parse(r.data(), r.size());
    EXPECT_EQ(p.m_conclusion, LP_HTTP_PARSER::CC_INCOMPLETE);
    EXPECT_EQ(p.m_status, 200);
    std::string more = " end";
    p.parse(more.data(), more.size());
    EXPECT_EQ(p.m_conclusion, LP_HTTP_PARSER::CC_INCOMPLETE);
    EXPECT_TRUE(p.parseEof());
    EXPECT_EQ(std::string(p.m_body.data(), p.m_body.length()), "until the end");

    // A large Content-Length is taken whole (64 bits), not summed as text.
    LP_HTTP_PARSER q;
    q.setType(HTTP_RESPONSE);
    std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 8589934592\r\n\r\n";
    q.parse(big.data(), big.size());
    EXPECT_EQ(q.m_contentLength, 8589934592ull);
}

TEST(HttpParser, UrlCodecEdges) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {{"a+b%20c", "a b c"}, {"%", "%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"%41%42", "AB"}, {"%00x", std::string("\0x", 2)}};
    for (const Case& c : cases) {
        char out[32];
        size_t n = LP_HTTP_PARSER::UrlDecode(c.in.data(), c.in.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.out) << c.in;
    }
    char small[4];
    EXPECT_EQ(LP_HTTP_PARSER::UrlDecode("abcdef", 6, small, sizeof small), 0u);
    LP_HTTP_PARSER::lp_http_url_encode_char e;
    EXPECT_EQ(LP_HTTP_PARSER::UrlEncodeChar('/', e), 3);
    EXPECT_EQ(std::string(e, 3), "%2f");
    EXPECT_EQ(LP_HTTP_PARSER::UrlEncodeChar(' ', e), 1);
    EXPECT_EQ(e[0], '+');
}

namespace {

// How one stream of requests ended: the outcome of the last call.
struct Outcome {
    int conclusion = -1, status = -1, error = -1;
    std::string name;
    bool tooBig = false;
    size_t messages = 0;
    bool operator==(const Outcome& o) const {
        return conclusion == o.conclusion && status == o.status && error == o.error && name == o.name &&
               tooBig == o.tooBig && messages == o.messages;
    }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "conclusion " << o.conclusion << ", status " << o.status << ", error " << o.error << " " << o.name
              << (o.tooBig ? ", too big" : "") << ", " << o.messages << " messages";
}

Outcome outcomeOf(const std::string& text, const std::vector<size_t>& cuts, int headerLimit) {
    LP_HTTP_PARSER p;
    p.setType(HTTP_REQUEST);
    p.m_maxHeaderBytes = headerLimit;
    Outcome o;
    std::string pending;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(text.size());
    for (size_t end : ends) {
        pending += text.substr(from, end - from);
        from = end;
        while (!pending.empty()) {
            size_t used = p.parse(pending.data(), pending.size());
            o.conclusion = p.m_conclusion;
            o.status = p.m_status;
            o.error = p.m_errno;
            o.name = p.m_errorName;
            o.tooBig = p.m_headersTooBig || p.m_bodyTooBig;
            if (p.m_conclusion == LP_HTTP_PARSER::CC_ERROR) return o;
            if (p.m_conclusion == LP_HTTP_PARSER::CC_INCOMPLETE) {
                pending.clear();
                break;
            }
            ++o.messages;
            pending.erase(0, used);
        }
    }
    return o;
}

}  // namespace

TEST(HttpParser, AMalformedRequestGetsTheSameErrorWhereverReadsAreCut) {
    const std::string form = "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
    struct Case {
        const char* what;
        std::string text;
        int headerLimit;
    } cases[] = {
        // A URL the request line takes but the URL syntax refuses, then a
        // header name with a byte no token holds.
        {"bad URL, bad name", "GET http://a@/x HTTP/1.1\r\nHo\x01st: h\r\n\r\n", 0},
        // The same URL within the header limit, the limit exceeded by the
        // header name behind it.
        {"bad URL, limit", "GET http://a@/x HTTP/1.1\r\nHost: h\r\n\r\n", 13},
        // A header name over 255 characters that then holds a bad byte.
        {"long name, bad byte", "GET / HTTP/1.1\r\n" + std::string(300, 'n') + "\x01: v\r\n\r\n", 0},
        // A header value over the limit that then holds a bad byte.
        {"long value, bad byte", "GET / HTTP/1.1\r\nName: " + std::string(200, 'v') + "\x01\r\n\r\n", 100},
        // A form field name over 256 characters with a blank further on.
        {"long form name, blank", form + "289\r\n\r\n" + std::string(280, 'n') + " x=123456", 0},
        // A form field without "=" before the next one.
        {"form name without value", form + "7\r\n\r\na&b=123", 0},
        // Well-formed: two messages, the second over the limit only once
        // its value is whole.
        {"two, then too big", "GET /a HTTP/1.1\r\nA: b\r\n\r\nGET /b HTTP/1.1\r\nA: " + std::string(60, 'b') + "\r\n\r\n",
         40},
        // Blanks between a field name and its colon, or inside the name.
        {"blank before the colon", "GET / HTTP/1.1\r\nHost: h\r\nX-Pad : 1\r\n\r\n", 0},
        {"blank inside a name", "GET / HTTP/1.1\r\nHost: h\r\nX Pad: 1\r\n\r\n", 0},
        // A URL over the limit: the request line is too long.
        {"URL over the limit", "GET /" + std::string(60, 'u') + " HTTP/1.1\r\nA: b\r\n\r\n", 40},
    };
    for (const Case& c : cases) {
        Outcome whole = outcomeOf(c.text, {}, c.headerLimit);
        EXPECT_EQ(whole.conclusion, LP_HTTP_PARSER::CC_ERROR) << c.what;
        for (size_t cut = 1; cut < c.text.size(); ++cut)
            EXPECT_EQ(outcomeOf(c.text, {cut}, c.headerLimit), whole) << c.what << ", cut at " << cut;
        std::vector<size_t> each;
        for (size_t i = 1; i < c.text.size(); ++i) each.push_back(i);
        EXPECT_EQ(outcomeOf(c.text, each, c.headerLimit), whole) << c.what << ", byte by byte";
    }
    // What the first two give: the URL is judged as soon as it is whole.
    Outcome o = outcomeOf(cases[0].text, {}, 0);
    EXPECT_EQ(o.status, 400);
    EXPECT_EQ(o.name, "HPE_CB_url");
    o = outcomeOf(cases[1].text, {}, 13);
    EXPECT_EQ(o.status, 400);
    EXPECT_EQ(o.name, "HPE_CB_url");
    o = outcomeOf(cases[6].text, {}, 40);
    EXPECT_EQ(o.messages, 1u);
    EXPECT_TRUE(o.tooBig);
    EXPECT_EQ(o.status, 431);
    for (int i : {7, 8}) {
        o = outcomeOf(cases[i].text, {}, 0);
        EXPECT_EQ(o.status, 400) << cases[i].what;
        // Refused by the layer's check, or by an http-parser built strict.
        EXPECT_TRUE(o.name == "HPE_CB_header_field" || o.name == "HPE_INVALID_HEADER_TOKEN") << o.name;
    }
    o = outcomeOf(cases[9].text, {}, 40);
    EXPECT_TRUE(o.tooBig);
    EXPECT_EQ(o.status, 414);
}

TEST(HttpParser, EveryByteBehindAnUpgradeIsLeftForTheNextProtocol) {
    struct Case {
        const char* what;
        http_parser_type type;
        std::string head;
    } cases[] = {
        {"WebSocket request", HTTP_REQUEST,
         "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
        {"CONNECT", HTTP_REQUEST, "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
        {"101 answer", HTTP_RESPONSE, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
    };
    for (const Case& c : cases) {
        for (const std::string tail : {"\nXYZ", "XYZ", "\r\n", "\n"}) {
            std::string text = c.head + tail;
            // Whole, and cut right behind the headers.
            for (size_t cut : {text.size(), c.head.size()}) {
                LP_HTTP_PARSER p;
                p.setType(c.type);
                size_t used = p.parse(text.data(), cut);
                EXPECT_TRUE(p.m_upgrade) << c.what;
                EXPECT_NE(p.m_conclusion, LP_HTTP_PARSER::CC_ERROR) << c.what;
                EXPECT_NE(p.m_conclusion, LP_HTTP_PARSER::CC_INCOMPLETE) << c.what;
                EXPECT_EQ(text.substr(used), tail) << c.what << (cut == text.size() ? ", whole" : ", cut");
            }
        }
    }
}

// Fields cleared or replaced give their entries to the next fields the
// thread adds: what is read afterwards is only what was added since, on
// this map and on another one, with nothing of the entries' former names,
// keys or values left over.
TEST(HttpFields, EntriesTakenAgainCarryOnlyWhatWasAddedSince) {
    HTTP_Fields_s a, b;
    a.add("X-Many", "first value, longer than a short string's own room");
    a.add("X-Many", "second");
    a.add("X-Many", "third");
    a.add("Host", "example.org");
    a.set("Set-Twice", "old value, long enough to live on the heap");
    a.set("Set-Twice", "new");
    ASSERT_EQ(a.find("set-twice")->count(), 1u);
    EXPECT_EQ(*a.first("SET-TWICE"), "new");
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.find("x-many"), nullptr);

    struct Added {
        HTTP_Fields_s* map;
        const char* name;
        const char* value;
    } added[] = {
        {&b, "Content-Type", "text/html"},
        {&a, "X-Many", "z"},
        {&b, "ETag", "\"abc\""},
        {&a, "Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"},
        {&a, "X-Many", "y"},
    };
    for (const Added& f : added) f.map->add(f.name, f.value);

    ASSERT_EQ(a.size(), 2u);
    const HTTP_Field_s* many = a.find("x-many");
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->key, "x-many");
    EXPECT_EQ(many->name, "X-Many");
    EXPECT_EQ(many->values.values, (std::vector<std::string>{"z", "y"}));
    const HTTP_Field_s* modified = a.find("last-modified");
    ASSERT_NE(modified, nullptr);
    EXPECT_EQ(modified->key, "last-modified");
    EXPECT_EQ(modified->name, "Last-Modified");
    EXPECT_EQ(modified->values.values, (std::vector<std::string>{"Tue, 15 Dec 2026 10:00:00 GMT"}));
    EXPECT_EQ(a.find("host"), nullptr);

    ASSERT_EQ(b.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& kv : b.map()) {
        EXPECT_EQ(kv.first, kv.second->key);
        keys.push_back(kv.first);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"content-type", "etag"}));
    EXPECT_EQ(*b.first("ETAG"), "\"abc\"");
    EXPECT_EQ(b.find("etag")->name, "ETag");
    EXPECT_EQ(b.find("content-type")->count(), 1u);
}

// Set replaces every value of a field in place and takes the name as now
// spelled, a value taken from the field itself included; keys are cut at
// 256 characters, so names that differ only beyond that are one field.
TEST(HttpFields, SetReplacesEveryValueAndKeysAreCutAtTheirLimit) {
    HTTP_Fields_s f;
    f.add("X-Many", "one");
    f.add("x-many", "two");
    f.add("X-MANY", "three, long enough to live on the heap of the string");
    f.set("x-MaNy", f.find("X-Many")->value(2));
    const HTTP_Field_s* many = f.find("x-many");
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->name, "x-MaNy");
    EXPECT_EQ(many->key, "x-many");
    EXPECT_EQ(many->values.values, (std::vector<std::string>{"three, long enough to live on the heap of the string"}));
    f.add("X-Many", "four");
    EXPECT_EQ(many->values.values,
              (std::vector<std::string>{"three, long enough to live on the heap of the string", "four"}));

    const std::string stem(HTTP_Field_s::kMaxKey, 'N');
    f.add(stem + "-first", "a");
    f.add(stem + "-second", "b");
    const HTTP_Field_s* cut = f.find(stem);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->key, std::string(HTTP_Field_s::kMaxKey, 'n'));
    EXPECT_EQ(cut->name, stem + "-first");
    EXPECT_EQ(cut->values.values, (std::vector<std::string>{"a", "b"}));
    f.erase(stem + "-anything");
    EXPECT_EQ(f.find(stem), nullptr);
    EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(f.find(std::string(HTTP_Field_s::kMaxKey - 1, 'n')), nullptr);
}
