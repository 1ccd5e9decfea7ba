// Http_Message_t: requests and responses, headers, query and form fields,
// the limits, parsing cut at any point, the state after an error, and the
// URL functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <string>
#include <vector>

#include "nmb/protocols/http_message.h"
#include "tests/nmb/protocols/http_message_harness.h"
#include "tests/support/log_capture.h"

using nmb_test::HttpSnapshot;
using nmb_test::parseStream;
using nmb_test::parseWhole;

namespace {

// Name and value pairs in arrival order, the same type as HttpSnapshot's headers and fields, so
// expected lists compare to them directly with ==.
typedef std::vector<std::pair<std::string, std::string>> Pairs;

// Feeds the whole text in one parse call and ignores how many bytes it took, so only the first
// message of a pipelined text is parsed. The result is 0 for a complete message,
// NMB_HTTP_INCOMPLETE when the bytes ran out, or the error that stopped it.
int parseAll(Http_Message_t& m, const std::string& text) {
    // Called before every text, so one object can be reused for several parseAll calls within a
    // test.
    m.parse_init();
    m.parse(text.data(), static_cast<unsigned>(text.size()));
    return m.Http_Errno();
}

// The empty line after the Host header ends the message with no body, so a valid target completes
// with error 0.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

// Content-Length is always the body's size, so "a=1" gives "Content-Length: 3". The default type
// makes the body parse into fields; passing another type shows which types do not.
std::string formPost(const std::string& body, const std::string& type = "application/x-www-form-urlencoded") {
    return "POST /f HTTP/1.1\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

}  // namespace

TEST(HttpMessage, RequestLinesGiveMethodPathAndDecodedQueryFields) {
    struct Case {
        std::string text;
        int error;
        const char* method;
        const char* path;
        Pairs fields;
    };
    // longPath is "/" plus 2999 bytes, 3000 in all, which the next test shows is refused. maxPath
    // is "/" plus kMaxUrlPath - 1 bytes, exactly kMaxUrlPath, which is accepted.
    const std::string longPath = "/" + std::string(2999, 'p');
    const std::string maxPath = "/" + std::string(Http_Message_t::kMaxUrlPath - 1, 'p');
    // From the table: a repeated name keeps its last value; "K" then "k" is one field under the
    // first spelling; an empty name ("=lost") is dropped; CONNECT gives an empty path; an absolute
    // URL gives only its path; a name of kMaxName bytes passes and one more is refused.
    const Case cases[] = {
        {"GET /a/b?x=1&y=2 HTTP/1.1\r\n\r\n", 0, "GET", "/a/b", {{"x", "1"}, {"y", "2"}}},
        {"GET /a/b?x=1&y=2 HTTP/1.1\r\n", NMB_HTTP_INCOMPLETE, "GET", "/a/b", {{"x", "1"}, {"y", "2"}}},
        {get("/q?a=1&a=2"), 0, "GET", "/q", {{"a", "2"}}},
        // Names stay as received, values are decoded.
        {get("/q?a%20b=c+d"), 0, "GET", "/q", {{"a%20b", "c d"}}},
        // A "%" without two hexadecimal digits behind it stays as it is.
        {get("/q?v=%41%zz%4"), 0, "GET", "/q", {{"v", "A%zz%4"}}},
        {get("/q?k=&j=2&&=lost&flag"), 0, "GET", "/q", {{"k", ""}, {"j", "2"}, {"flag", ""}}},
        {get("/q?K=1&k=2"), 0, "GET", "/q", {{"K", "2"}}},
        {"OPTIONS * HTTP/1.1\r\n\r\n", 0, "OPTIONS", "*", {}},
        {"CONNECT example.org:443 HTTP/1.1\r\n\r\n", 0, "CONNECT", "", {}},
        {get("http://host:8080/abs?z=%2Fx"), 0, "GET", "/abs", {{"z", "/x"}}},
        {get(maxPath), 0, "GET", maxPath.c_str(), {}},
        {get(longPath), HPE_CB_url, "GET", "", {}},
        {get("/q?" + std::string(Http_Field_t::kMaxName, 'n') + "=1"), 0, "GET", "/q",
         {{std::string(Http_Field_t::kMaxName, 'n'), "1"}}},
        {get("/q?" + std::string(Http_Field_t::kMaxName + 1, 'n') + "=1"), HPE_CB_url, "GET", "/q", {}},
        // Beyond what the URL parser's 16-bit offsets can describe.
        {get("/q?v=" + std::string(70000, 'v')), HPE_CB_url, "", "", {}},
        {"BREW /pot HTTP/1.1\r\n\r\n", HPE_INVALID_METHOD, "", "", {}},
    };
    for (const Case& c : cases) {
        // Cut to 80 bytes because one case is over 70000 bytes long.
        SCOPED_TRACE(c.text.substr(0, 80));
        Http_Message_t m;
        EXPECT_EQ(parseAll(m, c.text), c.error);
        EXPECT_STREQ(m.Method(), c.method);
        EXPECT_STREQ(m.UrlPath(), c.path);
        // Compared through the snapshot, so the order of the fields counts, not only their values.
        EXPECT_EQ(HttpSnapshot::of(m).fields, c.fields);
        // Error cases expect method "", so IsOptions is expected false for them.
        EXPECT_EQ(m.IsOptions(), std::string(c.method) == "OPTIONS");
        // A message cut short and a refused one both report MessageComplete false.
        EXPECT_EQ(m.MessageComplete(), c.error == 0);
    }
}

TEST(HttpMessage, RefusedUrlsAreLogged) {
    nmb_test::LogCapture log;
    Http_Message_t m;
    EXPECT_EQ(parseAll(m, get("/" + std::string(2999, 'p'))), HPE_CB_url);
    EXPECT_EQ(log.count("NHT"), log.count(""));
    // 3000 is the length of "/" plus the 2999 'p' bytes.
    EXPECT_EQ(log.count(" E erro, tamanho 3000 muito grande de URL"), 1);
    EXPECT_EQ(parseAll(m, get("/q?" + std::string(200, 'n') + "=1")), HPE_CB_url);
    // 200 is the length of the name built from 200 'n' bytes, above the kMaxName accepted in the
    // first test.
    EXPECT_EQ(log.count("erro, tamanho invalido 200 de nome de campo em __parseFields (2)"), 1);
    EXPECT_EQ(log.count("erro em __parseFields em __on_url"), 1);
    // The unclosed "[" makes the URL itself unparsable, a refusal unrelated to any length limit.
    EXPECT_EQ(parseAll(m, "GET http://[::1 HTTP/1.1\r\n\r\n"), HPE_CB_url);
    EXPECT_EQ(log.count("erro 1 em __on_url"), 1);
}

TEST(HttpMessage, HeadersKeepFirstArrivalOrderAndTheLastValue) {
    Http_Message_t m;
    ASSERT_EQ(parseAll(m,
                       "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nEmpty:\r\nNext: n\r\nx-a: 2\r\nSpaced:   v  \r\n\r\n"),
              0);
    // "x-a: 2" updates X-A in its first place and spelling, "Empty:" gives an empty value, and
    // "Spaced:   v  " loses its leading spaces but keeps the trailing ones.
    Pairs want = {{"Host", "h"}, {"X-A", "2"}, {"Empty", ""}, {"Next", "n"}, {"Spaced", "v  "}};
    EXPECT_EQ(HttpSnapshot::of(m).headers, want);
    // Lookups ignore case: "x-A" finds the header stored as "X-A".
    ASSERT_NE(m.Header("x-A"), nullptr);
    EXPECT_EQ(m.Header("x-A")->value, "2");
    EXPECT_EQ(m.Header("missing"), nullptr);
    EXPECT_EQ(m.Http_Major(), 1);
    EXPECT_EQ(m.Http_Minor(), 1);
    // HTTP/1.1 with no Connection header keeps the connection alive.
    EXPECT_TRUE(m.ConnectionKeepAlive());

    // The header name limit is inclusive: kMaxName bytes pass, kMaxName + 1 fail with
    // HPE_CB_header_field.
    EXPECT_EQ(parseAll(m, "GET / HTTP/1.1\r\n" + std::string(Http_Field_t::kMaxName, 'h') + ": v\r\n\r\n"), 0);
    EXPECT_EQ(parseAll(m, "GET / HTTP/1.1\r\n" + std::string(Http_Field_t::kMaxName + 1, 'h') + ": v\r\n\r\n"),
              HPE_CB_header_field);
    EXPECT_EQ(parseAll(m, "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"), 0);
    EXPECT_FALSE(m.ConnectionKeepAlive());
}

TEST(HttpMessage, ResponsesGiveStatusAndBody) {
    Http_Message_t m;
    ASSERT_EQ(parseAll(m, "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello"), 0);
    EXPECT_EQ(m.Status_Code(), 404);
    EXPECT_EQ(m.Body(), "hello");
    EXPECT_EQ(m.ContentLength(), 5u);
    // A response has no method or path; both come back as empty strings.
    EXPECT_STREQ(m.Method(), "");
    EXPECT_STREQ(m.UrlPath(), "");

    ASSERT_EQ(parseAll(m, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"), 0);
    EXPECT_EQ(m.Body(), "abcde");
    // ContentLength stays 0 for a chunked body although Body holds 5 bytes.
    EXPECT_EQ(m.ContentLength(), 0u);

    // Without a length the body runs to the end of the stream.
    EXPECT_EQ(parseAll(m, "HTTP/1.1 200 OK\r\n\r\nto the end"), NMB_HTTP_INCOMPLETE);
    // parse_eof ends a body that has no length and turns the incomplete state into success.
    m.parse_eof();
    EXPECT_EQ(m.Http_Errno(), 0);
    EXPECT_EQ(m.Body(), "to the end");

    // Only 3 of the 9 promised bytes arrive, so the end of the stream is an error here, not a
    // completion.
    EXPECT_EQ(parseAll(m, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ncut"), NMB_HTTP_INCOMPLETE);
    m.parse_eof();
    EXPECT_EQ(m.Http_Errno(), HPE_INVALID_EOF_STATE);
}

// Content-Length is taken from the parser's 64-bit count: a value above
// 2^32 must neither wrap to a small length (which these five body bytes
// would then "complete") nor pass the body limit.
TEST(HttpMessage, ContentLengthIsSixtyFourBitAndBounded) {
    // 4294967301 is 2^32 + 5; cut to 32 bits it would be 5, exactly the length of "hello".
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello";
    Http_Message_t m;
    // The default body limit refuses the length as soon as the headers are complete, before any
    // body byte is kept.
    EXPECT_EQ(parseAll(m, text), HPE_CB_headers_complete);
    EXPECT_TRUE(m.Body().empty());

    // With the limit lifted the five bytes are only the start of the body, so the message is
    // incomplete.
    m.setMaxBodySize(UINT64_MAX);
    EXPECT_EQ(parseAll(m, text), NMB_HTTP_INCOMPLETE);
    EXPECT_EQ(m.ContentLength(), 4294967301ull);
    EXPECT_EQ(m.Body(), "hello");
}

TEST(HttpMessage, BodyLimitHoldsForKnownAndChunkedLengths) {
    Http_Message_t m;
    // The limit is inclusive: a body of exactly 8 bytes passes.
    m.setMaxBodySize(8);
    EXPECT_EQ(parseAll(m, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n12345678"), 0);
    EXPECT_EQ(m.Body(), "12345678");
    // A known length of 9 is refused when the headers end, before the body is read.
    EXPECT_EQ(parseAll(m, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n123456789"), HPE_CB_headers_complete);
    // Chunks of 5 and 3 total 8, within the limit.
    EXPECT_EQ(parseAll(m, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n3\r\n678\r\n0\r\n\r\n"), 0);
    // With chunks the total is only known while the body arrives: 5 + 4 = 9 goes over during the
    // second chunk, so the error is HPE_CB_body.
    EXPECT_EQ(parseAll(m, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n6789\r\n0\r\n\r\n"),
              HPE_CB_body);
    // The first chunk, which fit, stays in Body after the refusal.
    EXPECT_EQ(m.Body(), "12345");
}

TEST(HttpMessage, FormFieldNameWithAZeroByteIsRefused) {
    Http_Message_t m;
    // Eight bytes with a raw zero byte opening the second name: the whole body is refused.
    EXPECT_EQ(parseAll(m, formPost(std::string("a=1&\0b=2", 8))), HPE_CB_body);
    // Ten bytes where the zero bytes sit in a value, once escaped as "%00" and once raw: accepted,
    // and the value holds both.
    EXPECT_EQ(parseAll(m, formPost(std::string("a=1&b=%00\0", 10))), 0);
    EXPECT_EQ(m.Field("b")->value, std::string("\0\0", 2));
}

TEST(HttpMessage, FormBodiesGiveFieldsOnlyForUrlencodedPosts) {
    struct Case {
        std::string text;
        Pairs fields;
    };
    // The type is matched ignoring case and anything after ";"; text/plain and a PUT give no body
    // fields; in the chunked case "a=12" and "3&b=9" join into the value "123".
    const Case cases[] = {
        {formPost("a=1&b=x%2By+z"), {{"a", "1"}, {"b", "x+y z"}}},
        {formPost("a=1", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"), {{"a", "1"}}},
        {formPost("a=1", "text/plain"), {}},
        {"PUT /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1", {}},
        // Query and body fields share one list; the body's value wins.
        {"POST /f?a=q&c=3 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\n"
         "a=b&d=4",
         {{"a", "b"}, {"c", "3"}, {"d", "4"}}},
        // A chunked form ends its last field with the message.
        {"POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4\r\na=12\r\n5\r\n3&b=9\r\n0\r\n\r\n",
         {{"a", "123"}, {"b", "9"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Http_Message_t m;
        EXPECT_EQ(parseAll(m, c.text), 0);
        EXPECT_EQ(HttpSnapshot::of(m).fields, c.fields);
    }
}

// Many names, a third of them repeating an earlier one in another case:
// each name keeps the place and spelling of its first arrival and takes the
// last value, as a search of the list would give; lookups ignore case; and
// the next message on the same object knows none of the earlier names.
TEST(HttpMessage, RepeatedNamesAmongManyKeepFirstPlaceAndLastValue) {
    // The model: a search of the list for each name.
    auto store = [](Pairs& list, const std::string& name, const std::string& value) {
        // The model matches names with strcasecmp, so an uppercase repeat updates the lowercase
        // entry in place.
        auto it = list.begin();
        while (it != list.end() && strcasecmp(it->first.c_str(), name.c_str()) != 0) ++it;
        if (it == list.end())
            list.push_back({name, value});
        else
            it->second = value;
    };
    std::string body, headers;
    Pairs fields, wantHeaders;
    // For i % 3 == 2 the name uses i / 2 with an uppercase letter. For i = 2000 that is "F1000",
    // matching "f1000" from i = 1000, so that entry keeps the lowercase spelling and takes
    // "v2000".
    for (int i = 0; i < 3000; ++i) {
        bool again = i % 3 == 2;
        std::string id = std::to_string(again ? i / 2 : i);
        std::string value = "v" + std::to_string(i);
        std::string field = (again ? "F" : "f") + id, header = (again ? "H" : "h") + id;
        // Form pairs joined by "&", none before the first.
        body += (i ? "&" : "") + field + "=" + value;
        headers += header + ": " + value + "\r\n";
        store(fields, field, value);
        store(wantHeaders, header, value);
    }
    Http_Message_t m;
    ASSERT_EQ(parseAll(m, "POST /f HTTP/1.1\r\n" + headers + "Content-Type: application/x-www-form-urlencoded\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
              0);
    EXPECT_EQ(HttpSnapshot::of(m).fields, fields);
    // These two headers follow the 3000 generated lines in the text, so the model adds them last.
    store(wantHeaders, "Content-Type", "application/x-www-form-urlencoded");
    store(wantHeaders, "Content-Length", std::to_string(body.size()));
    EXPECT_EQ(HttpSnapshot::of(m).headers, wantHeaders);
    ASSERT_NE(m.Field("F1000"), nullptr);
    EXPECT_EQ(m.Field("F1000")->value, "v2000");
    ASSERT_NE(m.Header("H1000"), nullptr);
    EXPECT_EQ(m.Header("H1000")->value, "v2000");

    // The same object parses a new message; the lookups below show nothing of the 3000 names
    // remains.
    ASSERT_EQ(parseAll(m, formPost("a=1")), 0);
    EXPECT_EQ(m.Field("f1"), nullptr);
    EXPECT_EQ(m.Header("h1"), nullptr);
    // Field lookups also ignore case: "A" finds "a".
    ASSERT_NE(m.Field("A"), nullptr);
    EXPECT_EQ(m.Field("A")->value, "1");
}

// The calling pattern of a connection that parses as bytes arrive: a form
// value cut inside an escape, or right after its "=", continues in the next
// piece.
TEST(HttpMessage, FormFieldCutBetweenParseCallsContinues) {
    struct Case {
        std::string body;
        size_t cut;
        Pairs fields;
    };
    const Case cases[] = {
        {"k=v%41lue&z=1", 5, {{"k", "vAlue"}, {"z", "1"}}},
        {"key=abc", 4, {{"key", "abc"}}},
        {"key=abc", 2, {{"key", "abc"}}},
        {"a=1&b=2", 4, {{"a", "1"}, {"b", "2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body + " cut at " + std::to_string(c.cut));
        std::string text = formPost(c.body);
        // head counts the bytes before the body, so head + cut is the offset of the cut within the
        // message.
        size_t head = text.size() - c.body.size();
        Http_Message_t m;
        m.parse_init();
        // The first piece is taken whole and leaves the message incomplete. The cases cut "k=v%4"
        // inside an escape, "key=" right after "=", "ke" inside a name and "a=1&" right after "&".
        EXPECT_EQ(m.parse(text.data(), static_cast<unsigned>(head + c.cut)), head + c.cut);
        EXPECT_EQ(m.Http_Errno(), NMB_HTTP_INCOMPLETE);
        // The rest is passed with no parse_init, continuing the same message.
        m.parse(text.data() + head + c.cut, static_cast<unsigned>(c.body.size() - c.cut));
        EXPECT_EQ(m.Http_Errno(), 0);
        EXPECT_EQ(HttpSnapshot::of(m).fields, c.fields);
    }
}

// Every message gives the same result whole, cut once at every point, and
// fed a byte at a time: URLs, header names and values, chunk sizes and form
// fields reported in pieces are joined.
TEST(HttpMessage, CutAnywhereGivesTheSameMessage) {
    const std::string messages[] = {
        "GET /path/to/x?alpha=1&beta=%7Etwo&gamma=a+b HTTP/1.1\r\nHost: example\r\nEmpty:\r\nUser-Agent: t\r\n\r\n",
        formPost("name=some+value&other=%41%42&last=z"),
        "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
        "6\r\nfirst=\r\n7\r\nvalue&s\r\n4\r\necond\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Long: " + std::string(300, 'x') + "\r\n\r\n{\"a\":true}\n",
        get("/one?n=1") + get("/two?n=2") + formPost("n=3"),
        "GET /bad HTTP/1.1\r\nHost: h\r\nBad\x01Header: x\r\n\r\n",
    };
    for (const std::string& text : messages) {
        SCOPED_TRACE(text.substr(0, 60));
        // The single-call result is the reference; the last message, with a 0x01 byte in a header
        // name, makes this an error outcome that every cut must reproduce too.
        nmb_test::HttpStreamResult whole = parseWhole(text);
        EXPECT_FALSE(whole.contractBroken);
        Http_Message_t m;
        // One object serves every cut, since parseStream calls parse_init first.
        for (size_t cut = 1; cut < text.size(); ++cut) {
            nmb_test::HttpStreamResult once = parseStream(m, text, {cut});
            // ASSERT stops at the first cut that differs, so one fault does not repeat for every
            // offset.
            ASSERT_TRUE(once == whole) << "cut at " << cut;
        }
        std::vector<size_t> every;
        // A cut at every offset feeds the text one byte at a time.
        for (size_t i = 1; i < text.size(); ++i) every.push_back(i);
        ASSERT_TRUE(parseStream(m, text, every) == whole);
    }
    // The pipelined stream above parses to three messages.
    nmb_test::HttpStreamResult three = parseWhole(get("/one?n=1") + get("/two?n=2") + formPost("n=3"));
    ASSERT_EQ(three.messages.size(), 3u);
    EXPECT_EQ(three.messages[1].path, "/two");
    EXPECT_EQ(three.messages[1].fields, (Pairs{{"n", "2"}}));
    EXPECT_EQ(three.messages[2].fields, (Pairs{{"n", "3"}}));
}

// The parse stops at the end of a message; what follows is the next one,
// and no part of the first (fields, headers, body) leaks into it.
TEST(HttpMessage, PipelinedMessagesParseOneAtATime) {
    const std::string second = "GET /next HTTP/1.1\r\n\r\n";
    const std::string text = formPost("a=1") + second;
    Http_Message_t m;
    m.parse_init();
    unsigned used = m.parse(text.data(), static_cast<unsigned>(text.size()));
    // parse returns only the first message's bytes and stops at its end.
    EXPECT_EQ(used, text.size() - second.size());
    EXPECT_EQ(m.Http_Errno(), 0);
    EXPECT_EQ(m.Body(), "a=1");
    // Continues from the returned offset without parse_init; the new message starts empty.
    used = m.parse(text.data() + used, static_cast<unsigned>(second.size()));
    EXPECT_EQ(used, second.size());
    EXPECT_EQ(m.Http_Errno(), 0);
    EXPECT_STREQ(m.UrlPath(), "/next");
    EXPECT_STREQ(m.Method(), "GET");
    EXPECT_TRUE(m.Fields().empty());
    EXPECT_TRUE(m.Headers().empty());
    EXPECT_TRUE(m.Body().empty());
}

// After an error the next parse starts over: a broken parser state is never
// continued, and nothing of the refused message survives.
TEST(HttpMessage, ParseAfterAnErrorStartsOver) {
    // Four refusals: a 0x01 byte in a header name, two Content-Length headers, an unknown method
    // and a 300-byte query name. None reaches the empty line that would end the headers.
    const std::string bad[] = {
        "GET /first?leak=1 HTTP/1.1\r\nBad\x01Header: x\r\n",
        "GET /first?leak=1 HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n",
        "XYZW /first?leak=1 HTTP/1.1\r\n",
        "GET /first?" + std::string(300, 'n') + "=1 HTTP/1.1\r\n",
    };
    const std::string good = "GET /second?ok=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    for (const std::string& b : bad) {
        SCOPED_TRACE(b.substr(0, 50));
        Http_Message_t m;
        m.parse_init();
        m.parse(b.data(), static_cast<unsigned>(b.size()));
        int e = m.Http_Errno();
        EXPECT_NE(e, 0);
        EXPECT_NE(e, NMB_HTTP_INCOMPLETE);
        // No parse_init comes between: parse itself starts over after an error and takes the whole
        // good message.
        EXPECT_EQ(m.parse(good.data(), static_cast<unsigned>(good.size())), good.size());
        EXPECT_EQ(m.Http_Errno(), 0);
        EXPECT_STREQ(m.UrlPath(), "/second");
        // Only "ok" appears, so the refused "leak" field is gone.
        EXPECT_EQ(HttpSnapshot::of(m).fields, (Pairs{{"ok", "1"}}));
        EXPECT_EQ(HttpSnapshot::of(m).headers, (Pairs{{"Host", "h"}}));
    }
}

TEST(HttpMessage, ErrorCodesAndTheirTexts) {
    Http_Message_t m;
    // Before any parse every code reads -1 and the description is empty.
    EXPECT_EQ(m.Http_Errno(), -1);
    EXPECT_EQ(m.Status_Code(), -1);
    EXPECT_EQ(m.Http_Major(), -1);
    EXPECT_EQ(m.Http_Minor(), -1);
    EXPECT_STREQ(m.Http_Errno_Desc(), "");
    EXPECT_FALSE(m.ConnectionKeepAlive());

    // An empty input neither completes nor breaks a message in progress.
    m.parse_init();
    // 16 is the length of the request line, which leaves the headers open.
    EXPECT_EQ(m.parse("GET / HTTP/1.1\r\n", 16), 16u);
    // A zero-length call takes nothing and reports HPE_UNKNOWN rather than completing or failing
    // the message.
    EXPECT_EQ(m.parse(nullptr, 0), 0u);
    EXPECT_EQ(m.Http_Errno(), HPE_UNKNOWN);
    EXPECT_STREQ(m.Http_Errno_Desc(), http_errno_description(HPE_UNKNOWN));
    // The empty line still ends the headers, so the message in progress survived the empty call.
    EXPECT_EQ(m.parse("\r\n", 2), 2u);
    EXPECT_EQ(m.Http_Errno(), 0);
    EXPECT_STREQ(m.Http_Errno_Desc(), "success");

    EXPECT_EQ(parseAll(m, "GET / HTTP/1.1\r\n"), NMB_HTTP_INCOMPLETE);
    EXPECT_STREQ(m.Http_Errno_Desc(), "the message is not complete yet");
    EXPECT_EQ(parseAll(m, "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"), HPE_INVALID_CONTENT_LENGTH);
    EXPECT_STREQ(m.Http_Errno_Desc(), "invalid character in content-length header");

    // release(true) brings back the state of a new object: codes -1, empty path and body.
    m.release(true);
    EXPECT_EQ(m.Http_Errno(), -1);
    EXPECT_STREQ(m.UrlPath(), "");
    EXPECT_TRUE(m.Body().empty());
    // 27 is the length of the response text; it parses with no parse_init after release.
    EXPECT_EQ(m.parse("HTTP/1.1 204 No Content\r\n\r\n", 27), 27u);
    EXPECT_EQ(m.Status_Code(), 204);
}

TEST(HttpMessage, FieldSourcePrefixComesFromTheEnvironment) {
    // Set before rereadFieldSourceForTest because the value is read once and kept.
    setenv("nmb_http_put_field_source", "1", 1);
    Http_Message_t::rereadFieldSourceForTest();
    Http_Message_t m;
    EXPECT_EQ(parseAll(m, "POST /f?x=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 3\r\n\r\nx=2"),
              0);
    // Query fields get the prefix "g" and body fields "p", so the two "x" values become separate
    // names and both stay.
    EXPECT_EQ(HttpSnapshot::of(m).fields, (Pairs{{"gx", "1"}, {"px", "2"}}));
    // The prefix counts toward the name's 127 bytes.
    EXPECT_EQ(parseAll(m, get("/q?" + std::string(Http_Field_t::kMaxName, 'n') + "=1")), HPE_CB_url);
    // Read once: a later change of the environment is not seen.
    unsetenv("nmb_http_put_field_source");
    // The environment is unset but the kept value still applies the prefix.
    EXPECT_EQ(parseAll(m, get("/q?x=1")), 0);
    EXPECT_EQ(HttpSnapshot::of(m).fields, (Pairs{{"gx", "1"}}));
    // Rereading drops the prefix, and later tests see no prefix.
    Http_Message_t::rereadFieldSourceForTest();
    EXPECT_EQ(parseAll(m, get("/q?x=1")), 0);
    EXPECT_EQ(HttpSnapshot::of(m).fields, (Pairs{{"x", "1"}}));
}

TEST(HttpMessage, UrlDecodeNeverReadsOrWritesOutOfBounds) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a+b%20c", "a b c"}, {"%41%62", "Ab"}, {"%", "%"},        {"x%4", "x%4"},
        {"%4", "%4"},         {"%zz%2", "%zz%2"}, {"%%41", "%A"}, {"%Af%aF", "\xaf\xaf"},
        {"%00x", std::string("\0x", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // Exactly n input bytes on the heap: a read past them shows under
        // the address sanitizer.
        std::unique_ptr<char[]> in(new char[c.in.size()]);
        std::memcpy(in.get(), c.in.data(), c.in.size());
        // One byte more than the input, filled with '#', so the check below sees that a
        // terminating zero follows the decoded bytes.
        std::vector<char> out(c.in.size() + 1, '#');
        unsigned n = Http_Message_t::UrlDecode(in.get(), static_cast<unsigned>(c.in.size()), out.data(),
                                               static_cast<unsigned>(out.size()));
        EXPECT_EQ(std::string(out.data(), n), c.out);
        EXPECT_EQ(out[n], '\0');
    }
    // A 4-byte buffer: 3 decoded bytes and the terminator fit, 4 do not and give 0 rather than a
    // partial result. "%41%42%43" is 9 input bytes but decodes to 3, so it fits.
    char out[4];
    EXPECT_EQ(Http_Message_t::UrlDecode("abc", 3, out, 4), 3u);
    EXPECT_EQ(Http_Message_t::UrlDecode("abcd", 4, out, 4), 0u);
    EXPECT_EQ(Http_Message_t::UrlDecode("%41%42%43", 9, out, 4), 3u);
    // A zero input length or a zero buffer size both give 0.
    EXPECT_EQ(Http_Message_t::UrlDecode("abc", 0, out, 4), 0u);
    EXPECT_EQ(Http_Message_t::UrlDecode("abc", 3, out, 0), 0u);

    char c = 0;
    // The count is input bytes consumed: 3 for an escape, 1 for "+" or for a "%" without two
    // hexadecimal digits, which decodes to "%" itself.
    EXPECT_EQ(Http_Message_t::UrlDecodeChars("%41rest", &c), 3u);
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(Http_Message_t::UrlDecodeChars("+", &c), 1u);
    EXPECT_EQ(c, ' ');
    EXPECT_EQ(Http_Message_t::UrlDecodeChars("%4", &c), 1u);
    EXPECT_EQ(c, '%');
    // Bounded to 2 bytes it sees only "%4", so the escape is not decoded.
    EXPECT_EQ(Http_Message_t::UrlDecodeChars("%41", 2, &c), 1u);
    EXPECT_EQ(c, '%');
}

TEST(HttpMessage, UrlEncodeKeepsUnreservedBytesAndNeverOverflows) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"a b/c", "a+b/c"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"?&=%+", "%3f%26%3d%25%2b"},
        {std::string("\x00\xff\n", 3), "%00%ff%0a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        char out[64];
        unsigned n = Http_Message_t::UrlEncode(c.in.data(), static_cast<unsigned>(c.in.size()), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.out);
        EXPECT_EQ(out[n], '\0');
        // Encoding and decoding give back the input.
        char back[64];
        // The round trip holds for every case, with "+" decoding back to a space.
        unsigned m = Http_Message_t::UrlDecode(out, n, back, sizeof back);
        EXPECT_EQ(std::string(back, m), c.in);
    }
    char small[4];
    // The output needs room for the terminator: "abc" needs 4 and fits; "abcd" and "a?" (encoded
    // "a%3f") need 5 and give 0.
    EXPECT_EQ(Http_Message_t::UrlEncode("abc", 3, small, 4), 3u);
    EXPECT_EQ(Http_Message_t::UrlEncode("abcd", 4, small, 4), 0u);
    EXPECT_EQ(Http_Message_t::UrlEncode("a?", 2, small, 4), 0u);

    UrlEncodeChar_t e;
    // The count is the length of the text: 3 for an escape, 1 for a space turned into "+" or an
    // unreserved byte kept as it is.
    EXPECT_EQ(Http_Message_t::UrlEncodeChar('/', e), 3u);
    EXPECT_STREQ(e.text, "%2f");
    EXPECT_EQ(Http_Message_t::UrlEncodeChar(' ', e), 1u);
    EXPECT_STREQ(e.text, "+");
    EXPECT_EQ(Http_Message_t::UrlEncodeChar('~', e), 1u);
    EXPECT_STREQ(e.text, "~");
}
