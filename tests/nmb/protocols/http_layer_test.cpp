// The HTTP layer on a chain without an engine: requests are fed as reads,
// the bytes it writes are read back with a small response reader of the
// test's own, and write completions are given when the test says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nmb/protocols/lp_http.h"
#include "nmb/protocols/lp_parms.h"
#include "support/child_process.h"
#include "tests/nmb/protocols/chain_harness.h"

using nmb_test::QueuedChain;
using nmb_test::RecordingContext;
using test_support::TempDir;

namespace {

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-cased names
    std::string body;
    bool has(const std::string& h) const { return headers.count(h) != 0; }
    std::string operator[](const std::string& h) const {
        auto it = headers.find(h);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Splits a byte stream into responses; head lists the requests' methods
// were HEAD (those responses have no body). Stops at anything malformed.
std::vector<Response> readResponses(const std::string& bytes, std::vector<bool> head = {}) {
    std::vector<Response> out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        Response r;
        std::string head_ = bytes.substr(at, end - at);
        at = end + 4;
        size_t line = head_.find("\r\n");
        std::string status = head_.substr(0, line);
        if (status.compare(0, 9, "HTTP/1.1 ") != 0) break;
        r.status = std::atoi(status.c_str() + 9);
        while (line != std::string::npos) {
            size_t next = head_.find("\r\n", line + 2);
            std::string h = head_.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
            size_t colon = h.find(": ");
            std::string name = h.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(r.headers.count(name), 0u) << "header sent twice: " << name;
            r.headers[name] = colon == std::string::npos ? std::string() : h.substr(colon + 2);
            line = next;
        }
        bool isHead = out.size() < head.size() && head[out.size()];
        if (!isHead && r["transfer-encoding"] == "chunked") {
            for (;;) {
                size_t e = bytes.find("\r\n", at);
                if (e == std::string::npos) return out;
                size_t n = std::strtoul(bytes.substr(at, e - at).c_str(), nullptr, 16);
                at = e + 2;
                if (n == 0) {
                    at += 2;
                    break;
                }
                r.body += bytes.substr(at, n);
                at += n + 2;
            }
        } else if (!isHead && r.has("content-length")) {
            size_t n = std::strtoul(r["content-length"].c_str(), nullptr, 10);
            if (at + n > bytes.size()) break;
            r.body = bytes.substr(at, n);
            at += n;
        }
        out.push_back(r);
    }
    return out;
}

std::string request(const std::string& target, const std::string& headers = "", const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: example.test\r\n" + headers + "\r\n";
}

struct HttpRig {
    TempDir dir;
    HTTP_Parms parms;
    HTTP_StatusTable statuses;
    Handle_t handle;
    RecordingContext ctx;
    Logical_Protocols_Parms list;
    std::unique_ptr<QueuedChain> chain;
    LP_HTTP* http = nullptr;
    // Each write completes as soon as it is posted (a fast peer).
    bool autoComplete = true;

    HttpRig() {
        LP_HTTP::registerLayer();
        statuses.codes[200] = {"OK", "fine"};
        statuses.codes[404] = {"Not Found", "no such thing"};
        statuses.codes[400] = {"Bad Request", "malformed"};
        statuses.codes[501] = {"Not Implemented", "unknown method"};
        statuses.defaultStatus = {"Whatever", "default description"};
        parms.statusTable = &statuses;
        parms.hostName = "test-host";
        parms.mimeTable["html"] = "text/html";
        parms.mimeTable["txt"] = "text/plain";
        parms.mimeTable["jpg"] = "image/jpeg";
        parms.useETag = true;
        parms.allowOptions = true;
        parms.pageExtension = "dyn";
        parms.dynRequests.add("/api/");
        mkdir((dir.path() + "/app").c_str(), 0755);
        mkdir((dir.path() + "/site2").c_str(), 0755);
        mkdir((dir.path() + "/site2/sub").c_str(), 0755);
        dir.write("index.html", "root index");
        dir.write("app/a.html", "root's app a");
        dir.write("site2/index.html", "app index");
        dir.write("site2/sub/index.html", "sub index");
        dir.write("site2/a.html", "app a");
        dir.write("secret.txt", "SECRET");
        dir.write("page.dyn", "dynamic");
        parms.sites.add("/", dir.path() + "/", "index.html");
        // Without the trailing "/": the layer puts one between.
        parms.sites.add("/app", dir.path() + "/site2", "index.html");
    }
    // Accepts a connection; the layer asks for the first request.
    void accept() {
        if (list.m_parms.empty()) list.addHTTP(&parms);
        // A new connection: what the last one left open is forgotten.
        for (auto& p : ctx.posted) p.done = true;
        ctx.seen.clear();
        chain.reset(new QueuedChain(&list, &handle, &ctx));
        ASSERT_EQ(chain->layerCount(), 1u);
        http = dynamic_cast<LP_HTTP*>(chain->layer(0));
        ASSERT_NE(http, nullptr);
        ASSERT_EQ(nmb_test::complete(*chain, 1, MSG_ACCEPT, ""), Nimbo::CONTEXT_CONTINUE);
        ASSERT_EQ(ctx.openReads().size(), 1u);
        EXPECT_TRUE(ctx.seen.empty()) << "the context hears of nothing before a request is handed over";
    }
    // Feeds bytes and runs deferred work and write completions until the
    // layer rests; the bytes written meanwhile, and the last answer.
    std::string send(const std::string& bytes, int* answer = nullptr) {
        int a = Nimbo::CONTEXT_CONTINUE;
        EXPECT_TRUE(nmb_test::feed(*chain, ctx, bytes, &a));
        return settle(a, answer);
    }
    // After a refusal the connection stays only to read and drop what the
    // peer still sends: a read is open, and a request sent now gets no
    // answer.
    void expectDraining(int answer, const std::string& what) {
        EXPECT_EQ(answer, Nimbo::CONTEXT_CONTINUE) << what;
        ASSERT_EQ(ctx.openReads().size(), 1u) << what;
        int again = 0;
        EXPECT_EQ(send(request("/index.html"), &again), "") << what;
        EXPECT_EQ(again, Nimbo::CONTEXT_CONTINUE) << what;
        EXPECT_EQ(ctx.openReads().size(), 1u) << what;
    }
    // With writes left pending (autoComplete off): completes them in the
    // order posted, and what they bring about, until none is left or the
    // layer answers other than CONTEXT_CONTINUE; the bytes they carried.
    std::string completeWrites(int& answer) {
        std::string out;
        for (int guard = 0; guard < 20 && answer == Nimbo::CONTEXT_CONTINUE; ++guard) {
            bool any = false;
            for (size_t i = 0; i < ctx.posted.size() && answer == Nimbo::CONTEXT_CONTINUE; ++i) {
                auto& p = ctx.posted[i];
                if (p.type != MSG_WRITE || p.done) continue;
                p.done = true;
                any = true;
                out += p.data;
                answer = nmb_test::complete(*chain, p.id, MSG_WRITE, p.data);
            }
            for (int r : chain->drain())
                if (r != Nimbo::CONTEXT_CONTINUE) answer = r;
            if (!any) break;
        }
        return out;
    }
    std::string settle(int a, int* answer) {
        std::string out;
        for (int guard = 0; guard < 10000 && a == Nimbo::CONTEXT_CONTINUE; ++guard) {
            bool progress = false;
            for (int r : chain->drain()) {
                progress = true;
                if (r != Nimbo::CONTEXT_CONTINUE) a = r;
            }
            if (autoComplete) {
                for (size_t i = 0; i < ctx.posted.size() && a == Nimbo::CONTEXT_CONTINUE; ++i) {
                    auto& p = ctx.posted[i];
                    if (p.type != MSG_WRITE || p.done) continue;
                    p.done = true;
                    out += p.data;
                    progress = true;
                    a = nmb_test::complete(*chain, p.id, MSG_WRITE, p.data);
                }
            }
            if (!progress) break;
        }
        if (answer) *answer = a;
        return out;
    }
};

struct HttpLayer : ::testing::Test, HttpRig {};

}  // namespace

TEST_F(HttpLayer, StaticFilesKeepAliveAndPipelining) {
    accept();
    // Three requests in one read, and one cut inside a header name.
    std::string three = request("/index.html") + request("/app/a.html") + request("/app/");
    int answer = 0;
    std::vector<Response> r = readResponses(send(three, &answer));
    EXPECT_EQ(answer, Nimbo::CONTEXT_CONTINUE);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].body, "root index");
    EXPECT_EQ(r[1].body, "app a");
    EXPECT_EQ(r[2].body, "app index");
    for (const Response& x : r) {
        EXPECT_EQ(x.status, 200);
        EXPECT_EQ(x["server"], "test-host");
        EXPECT_FALSE(x.has("connection"));
        EXPECT_TRUE(x.has("date"));
        EXPECT_TRUE(x.has("last-modified"));
        EXPECT_EQ(x["etag"].compare(0, 3, "W/\""), 0);
    }
    EXPECT_EQ(r[0]["content-type"], "text/html");
    std::string cut = request("/app/sub/");
    EXPECT_EQ(send(cut.substr(0, 24)), "");
    r = readResponses(send(cut.substr(24)));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, "sub index");
    EXPECT_TRUE(ctx.seen.empty());
}

// Between requests a keep-alive connection's layer holds no buffer block:
// not after a response, a request cut in two, one with a body, nor one
// with a long path; while half a request waits, its bytes are kept.
TEST_F(HttpLayer, AConnectionBetweenRequestsHoldsNoBufferBlocks) {
    accept();
    EXPECT_EQ(http->heldBufferBytes(), 0u);
    ASSERT_EQ(readResponses(send(request("/index.html"))).size(), 1u);
    EXPECT_EQ(http->heldBufferBytes(), 0u);
    std::string cut = request("/app/a.html");
    EXPECT_EQ(send(cut.substr(0, 20)), "");
    ASSERT_EQ(readResponses(send(cut.substr(20))).size(), 1u);
    EXPECT_EQ(http->heldBufferBytes(), 0u);
    std::string longPath = "/" + std::string(1500, 'p');
    ASSERT_EQ(readResponses(send(request(longPath))).size(), 1u);  // a 404
    EXPECT_EQ(http->heldBufferBytes(), 0u);
    std::string body(3000, 'b');
    ASSERT_EQ(readResponses(send(request("/index.html", "Content-Length: 3000\r\n", "POST") + body)).size(), 1u);
    EXPECT_EQ(http->heldBufferBytes(), 0u);
}

TEST_F(HttpLayer, StatusCodesLengthsAndClose) {
    accept();
    struct Case {
        std::string req;
        int status;
        std::string contentLength;  // "" = must be absent
        bool head;
        bool closes;
        bool refused;  // the connection drains before it closes
    } cases[] = {
        {request("/nothing.html"), 404, "*", false, false, false},
        {request("/index.html", "", "PATCH"), 501, "*", false, true, true},
        {request("/index.html", "", "HEAD"), 200, "10", true, false, false},
        {request("/app"), 302, "", false, false, false},
        {request("/index.html", "If-None-Match: W/\"nope\"\r\n"), 200, "10", false, false, false},
        {request("/index.html", "Connection: close\r\n"), 200, "10", false, true, false},
    };
    for (const Case& c : cases) {
        if (!chain) accept();
        int answer = 0;
        std::vector<Response> r = readResponses(send(c.req, &answer), {c.head});
        ASSERT_EQ(r.size(), 1u) << c.req;
        EXPECT_EQ(r[0].status, c.status) << c.req;
        if (c.contentLength.empty())
            EXPECT_FALSE(r[0].has("content-length")) << c.req;
        else if (c.contentLength != "*")
            EXPECT_EQ(r[0]["content-length"], c.contentLength) << c.req;
        else
            EXPECT_TRUE(r[0].has("content-length")) << c.req;
        if (c.head) {
            EXPECT_EQ(r[0].body, "");
        }
        if (c.refused)
            expectDraining(answer, c.req);
        else
            EXPECT_EQ(answer == Nimbo::CONTEXT_QUIT_OK, c.closes) << c.req;
        if (c.closes) {
            EXPECT_EQ(r[0]["connection"], "close");
            chain.reset();
        }
    }
    // The redirect: chunked, no length, the terminating chunk, the site with "/".
    chain.reset();
    accept();
    std::string raw = send(request("/app"));
    EXPECT_NE(raw.find("location: http://example.test/app/\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.size() - 5), "0\r\n\r\n");
}

TEST_F(HttpLayer, MalformedRequestGets400AndTheConnectionCloses) {
    accept();
    int answer = 0;
    std::string raw = send("GET / HTTP/1.1\r\nBad Header\r\n\r\n" + request("/index.html"), &answer);
    std::vector<Response> r = readResponses(raw);
    ASSERT_EQ(r.size(), 1u) << raw;
    EXPECT_EQ(r[0].status, 400);
    EXPECT_EQ(r[0]["connection"], "close");
    expectDraining(answer, "bad header");
}

TEST(HttpTexts, DatesAndEntityTagsKeepTheirFormsWhenRepeatedOrInterleaved) {
    // The stamps of "Date" and "Last-Modified" are remembered per thread:
    // asked in turns, again and again, each time gets its own text.
    const std::pair<time_t, const char*> stamps[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {static_cast<time_t>(4102444799LL), "Thu, 31 Dec 2099 23:59:59 GMT"},
        {static_cast<time_t>(253402300799LL), "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < sizeof stamps / sizeof stamps[0]; ++i) {
            EXPECT_EQ(LP_HTTP::timestampText(stamps[i].first), stamps[i].second);
            const auto& other = stamps[(i + round + 1) % (sizeof stamps / sizeof stamps[0])];
            EXPECT_EQ(LP_HTTP::timestampText(other.first), other.second);
            EXPECT_EQ(LP_HTTP::timestampText(stamps[i].first), stamps[i].second);
        }
    // "W/", then the base64 form of the text's SHA-1 digest, quoted.
    // The same text again, one of the same length a second later, a text
    // too long to keep: each gets its own digest's tag, whatever came before.
    const std::string longPath = "/www/" + std::string(600, 'd') + "/a.htmlSun, 06 Nov 1994 08:49:37 GMTtext/html";
    const std::pair<std::string, std::string> tags[] = {
        {"/www/index.htmlSun, 06 Nov 1994 08:49:37 GMTtext/html", "W/\"SlZKzcUi23aVdvIt6gSkfbxk5So=\""},
        {"/www/index.htmlSun, 06 Nov 1994 08:49:37 GMTtext/html", "W/\"SlZKzcUi23aVdvIt6gSkfbxk5So=\""},
        {"/www/index.htmlSun, 06 Nov 1994 08:49:38 GMTtext/html", "W/\"B9H+Y3GZMalPWaKm8Cs/L0sgQpA=\""},
        {longPath, "W/\"B0FjooniNInUUdfvN3ot98fdZM0=\""},
        {"/www/index.htmlSun, 06 Nov 1994 08:49:37 GMTtext/html", "W/\"SlZKzcUi23aVdvIt6gSkfbxk5So=\""},
        {longPath, "W/\"B0FjooniNInUUdfvN3ot98fdZM0=\""},
    };
    for (const auto& t : tags) EXPECT_EQ(LP_HTTP::makeETag(t.first), t.second) << t.first.substr(0, 40);
}

TEST_F(HttpLayer, ETagAnsweredWith304WithoutBody) {
    accept();
    std::vector<Response> r = readResponses(send(request("/index.html")));
    ASSERT_EQ(r.size(), 1u);
    std::string tag = r[0]["etag"];
    r = readResponses(send(request("/index.html", "If-None-Match: " + tag + "\r\n") + request("/app/a.html")));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 304);
    EXPECT_FALSE(r[0].has("content-length"));
    EXPECT_EQ(r[0].body, "");
    EXPECT_EQ(r[1].body, "app a");
}

TEST_F(HttpLayer, IfNoneMatchTakesListsStarAndWeakComparison) {
    accept();
    std::vector<Response> r = readResponses(send(request("/index.html")));
    ASSERT_EQ(r.size(), 1u);
    const std::string tag = r[0]["etag"];
    ASSERT_EQ(tag.compare(0, 3, "W/\""), 0) << tag;
    const std::string strong = tag.substr(2);
    struct Case {
        std::string headers;
        int status;
    } cases[] = {
        {"If-None-Match: " + tag + "\r\n", 304},
        {"If-None-Match: \"other\", " + tag + "\r\n", 304},
        {"If-None-Match: \"a\",W/\"b\" ,  " + tag + " , \"c\"\r\n", 304},
        {"If-None-Match: " + strong + "\r\n", 304},
        {"If-None-Match: *\r\n", 304},
        {"If-None-Match: \"a\"\r\nIf-None-Match: " + tag + "\r\n", 304},
        {"If-None-Match: W/\"other\"\r\n", 200},
        {"If-None-Match: \"other\", W/\"x\"\r\n", 200},
        {"If-None-Match: " + tag.substr(0, tag.size() - 2) + "\"\r\n", 200},
        {"If-None-Match: \r\n", 200},
    };
    for (const Case& c : cases) {
        r = readResponses(send(request("/index.html", c.headers)));
        ASSERT_EQ(r.size(), 1u) << c.headers;
        EXPECT_EQ(r[0].status, c.status) << c.headers;
        EXPECT_EQ(r[0].body, c.status == 304 ? "" : "root index") << c.headers;
    }
}

TEST_F(HttpLayer, AcceptEncodingWeightOfZeroRefusesTheCoding) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 10) + "\n";
    dir.write("big.txt", text);
    accept();
    struct Case {
        const char* accept;
        bool gzip;
    } cases[] = {
        {"gzip, deflate", true},
        {"deflate, gzip;q=1", true},
        {"gzip;q=0.5, deflate;q=0", true},
        {"x-gzip, deflate", true},
        {"gzip;q=0, deflate", false},
        {"deflate, gzip; q=0.000", false},
        {"GZIP;Q=0 , deflate", false},
        {"gzip;q=0\r\nAccept-Encoding: deflate", false},
        {"gzip\r\nAccept-Encoding: deflate", true},
        {"gzip", false},
        {"deflate, gzipped", false},
    };
    for (const Case& c : cases) {
        std::vector<Response> r =
            readResponses(send(request("/big.txt", std::string("Accept-Encoding: ") + c.accept + "\r\n")));
        ASSERT_EQ(r.size(), 1u) << c.accept;
        EXPECT_EQ(r[0]["content-encoding"], c.gzip ? "gzip" : "") << c.accept;
        if (!c.gzip) {
            EXPECT_EQ(r[0].body, text) << c.accept;
        }
    }
}

TEST_F(HttpLayer, UnknownMethodGets501AndNothingBehindItRuns) {
    accept();
    int answer = 0;
    std::string raw = send(request("/index.html", "", "PATCH") + request("/index.html"), &answer);
    std::vector<Response> r = readResponses(raw);
    ASSERT_EQ(r.size(), 1u) << raw;
    EXPECT_EQ(r[0].status, 501);
    EXPECT_EQ(r[0]["connection"], "close");
    EXPECT_NE(r[0].body.find("Unknown HHTP method: PATCH"), std::string::npos) << r[0].body;
    EXPECT_NE(r[0].body.find("<h1>HTTP Status: 501</h1>"), std::string::npos) << r[0].body;
    expectDraining(answer, "PATCH");
}

// RFC 9110 15.5.6: a file is only read. PUT, DELETE, TRACE and CONNECT
// that reach one get 405 with the methods it answers, the file unchanged,
// and the keep-alive connection goes on with the request behind (a PUT's
// body read whole, not taken for the next request); GET, HEAD and POST are
// served as before, a file that is not there is still 404, and what the
// context owns (dynamic URLs, pages, an Ajax request for no file) still
// goes to it whatever the method.
TEST_F(HttpLayer, FilesAnswerOnlyGetHeadAndPostOthersGet405) {
    statuses.codes[405] = {"Method Not Allowed", "method not allowed"};
    struct Case {
        std::string req;
        int status;
        std::string body;  // "*": an error page
        bool head;
    } cases[] = {
        {request("/index.html", "Content-Length: 9\r\n", "PUT") + "new bytes", 405, "*", false},
        {request("/app/a.html", "", "DELETE"), 405, "*", false},
        {request("/index.html", "", "TRACE"), 405, "*", false},
        // The default page of a site, reached through the referring page.
        {"CONNECT example.test:80 HTTP/1.1\r\nHost: example.test\r\nReferer: http://example.test/\r\n\r\n", 405, "*",
         false},
        {request("/app/a.html", "X-REQUESTED-WITH: XMLHttpRequest\r\n", "DELETE"), 405, "*", false},
        {request("/nothing.html", "", "DELETE"), 404, "*", false},
        {request("/index.html"), 200, "root index", false},
        {request("/index.html", "", "HEAD"), 200, "", true},
        {request("/app/a.html", "Content-Length: 3\r\n", "POST") + "a=1", 200, "app a", false},
        {request("/app/a.html", "X-REQUESTED-WITH: XMLHttpRequest\r\n"), 200, "app a", false},
    };
    // All in one read on one connection.
    std::string all;
    std::vector<bool> heads;
    for (const Case& c : cases) {
        all += c.req;
        heads.push_back(c.head);
    }
    accept();
    int answer = 0;
    std::vector<Response> r = readResponses(send(all, &answer), heads);
    ASSERT_EQ(r.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < r.size(); ++i) {
        const Case& c = cases[i];
        const std::string what = c.req.substr(0, c.req.find("\r\n"));
        EXPECT_EQ(r[i].status, c.status) << what;
        EXPECT_FALSE(r[i].has("connection")) << what;
        if (c.body == "*")
            EXPECT_NE(r[i].body.find("<h1>HTTP Status: " + std::to_string(c.status) + "</h1>"), std::string::npos)
                << what;
        else
            EXPECT_EQ(r[i].body, c.body) << what;
        if (c.status == 405) {
            EXPECT_EQ(r[i]["allow"], "GET, HEAD, POST, OPTIONS") << what;
            EXPECT_FALSE(r[i].has("etag")) << what;
        } else {
            EXPECT_FALSE(r[i].has("allow")) << what;
        }
    }
    EXPECT_EQ(answer, Nimbo::CONTEXT_CONTINUE);
    EXPECT_EQ(ctx.openReads().size(), 1u) << "the connection waits for its next request";
    EXPECT_TRUE(ctx.seen.empty());
    EXPECT_EQ(test_support::readFile(dir.path() + "/index.html"), "root index");
    EXPECT_EQ(test_support::readFile(dir.path() + "/site2/a.html"), "app a");

    // Without OPTIONS in the settings the list does not name it; a request
    // that closes gets its 405 and the close.
    parms.allowOptions = false;
    r = readResponses(send(request("/index.html", "", "DELETE")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 405);
    EXPECT_EQ(r[0]["allow"], "GET, HEAD, POST");
    r = readResponses(send(request("/index.html", "Connection: close\r\n", "DELETE"), &answer));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 405);
    EXPECT_EQ(r[0]["connection"], "close");
    EXPECT_EQ(answer, Nimbo::CONTEXT_QUIT_OK);

    // The context's own requests reach it with their method.
    const struct {
        std::string req;
        Message_Type_e type;
    } owned[] = {
        {request("/api/x", "", "DELETE"), MSG_READ},
        {request("/page.dyn", "", "PUT"), HTTP_PAGE_REQUEST},
        {request("/app/no-such-file", "X-REQUESTED-WITH: XMLHttpRequest\r\n", "DELETE"), MSG_READ},
    };
    for (const auto& o : owned) {
        chain.reset();
        accept();
        ctx.onMessage = [this](Message_t* m) {
            if (m->m_type == MSG_ACCEPT) chain->HandleRead(20480, nullptr);
            return Nimbo::CONTEXT_CONTINUE;
        };
        EXPECT_EQ(send(o.req), "") << o.req;
        ASSERT_EQ(ctx.seen.size(), 2u) << o.req;
        EXPECT_EQ(ctx.seen[1].type, o.type) << o.req;
        EXPECT_STREQ(http->m_parser.m_method, o.req.substr(0, o.req.find(' ')).c_str());
    }
}

TEST_F(HttpLayer, PathsOutsideTheSiteAreRefused) {
    dir.write("site2/a..b.txt", "dots in a name");
    const char* const refused[] = {"/app/../secret.txt", "/app/%2e%2e/secret.txt", "/app/..%2fsecret.txt",
                                   "/app/sub/..%5c..%5csecret.txt", "/app/x%00.html", "/app/sub/../../secret.txt"};
    accept();
    for (const char* target : refused) {
        std::vector<Response> r = readResponses(send(request(target)));
        ASSERT_EQ(r.size(), 1u) << target;
        EXPECT_EQ(r[0].status, 404) << target;
        EXPECT_EQ(r[0].body.find("SECRET"), std::string::npos) << target;
    }
    // The Referer route cannot climb either.
    parms.sites.sites.erase("/");
    std::vector<Response> r =
        readResponses(send(request("/../secret.txt", "Referer: http://example.test/app/index.html\r\n")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 404);
    // A name that merely contains two dots is a name.
    r = readResponses(send(request("/app/a..b.txt")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, "dots in a name");
    // Markup in a URL is not reflected.
    r = readResponses(send(request("/app/%3Cscript%3Ealert(1)%3C/script%3E.html")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body.find("<script>"), std::string::npos);
    EXPECT_NE(r[0].body.find("%3Cscript%3E"), std::string::npos);
}

TEST_F(HttpLayer, SitesPrefixLimitAndReferer) {
    dir.write("site2/img.txt", "app image");
    dir.write("img.txt", "root image");
    parms.sites.prefixLimit = 1;
    accept();
    // With one prefix examined only "/" is seen.
    std::vector<Response> r = readResponses(send(request("/app/a.html")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, "root's app a");
    parms.sites.prefixLimit = 2;
    r = readResponses(send(request("/app/a.html")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, "app a");
    parms.sites.sites.erase("/");
    // No site for /img.txt: the referring page's site serves it.
    r = readResponses(send(request("/img.txt", "Referer: http://example.test/app/index.html\r\n")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, "app image");
    r = readResponses(send(request("/img.txt", "Referer: nonsense\r\n")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 406);
    EXPECT_NE(r[0].body.find("HTTP error, malformed referrer: nonsense"), std::string::npos);
    r = readResponses(send(request("/img.txt")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 404);
}

TEST_F(HttpLayer, CompressionRulesAndLearning) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 10) + "\n";
    dir.write("big.txt", text.substr(0, 10000));
    dir.write("edge.txt", text.substr(0, 8191));
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < 10000; ++i) {
        x = x * 1103515245 + 12345;
        noise += static_cast<char>(x >> 24);
    }
    dir.write("noise.bin", noise);
    dir.write("noise2.bin", noise);
    accept();
    const std::string both = "Accept-Encoding: gzip, deflate\r\n";
    std::vector<Response> r = readResponses(send(request("/big.txt", both) + request("/big.txt", "Accept-Encoding: gzip\r\n") +
                                                 request("/edge.txt", both)));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["content-encoding"], "gzip");
    // Inflate and compare.
    std::string plain(20000, '\0');
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 31), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(&r[0].body[0]);
    z.avail_in = static_cast<uInt>(r[0].body.size());
    z.next_out = reinterpret_cast<Bytef*>(&plain[0]);
    z.avail_out = static_cast<uInt>(plain.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    plain.resize(plain.size() - z.avail_out);
    inflateEnd(&z);
    EXPECT_EQ(plain, text.substr(0, 10000));
    EXPECT_FALSE(r[1].has("content-encoding"));
    EXPECT_EQ(r[1].body, text.substr(0, 10000));
    EXPECT_FALSE(r[2].has("content-encoding"));
    EXPECT_EQ(r[2].body.size(), 8191u);

    // A file that does not shrink teaches its extension; case does not matter.
    EXPECT_FALSE(LP_HTTP::s_dontZipMap.contains("bin"));
    r = readResponses(send(request("/noise.bin", both)));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].has("content-encoding"));
    EXPECT_EQ(r[0].body, noise);
    EXPECT_TRUE(LP_HTTP::s_dontZipMap.contains("BIN"));
    EXPECT_TRUE(LP_HTTP::s_dontZipMap.contains("JPG"));
    EXPECT_EQ(DONT_ZIP_FILES_s().size(), 192u);
}

TEST_F(HttpLayer, DownloadAndPageExtension) {
    accept();
    std::vector<Response> r = readResponses(send(request("/app/a.html?download=1")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["content-type"], "application/octet-stream");
    EXPECT_EQ(r[0]["content-disposition"], "attachment; filename=a.html");
    EXPECT_EQ(r[0]["cache-control"], "private");

    EXPECT_EQ(send(request("/page.dyn")), "");
    ASSERT_EQ(ctx.seen.size(), 2u);
    EXPECT_EQ(ctx.seen[0].type, MSG_ACCEPT);
    EXPECT_EQ(ctx.seen[1].type, HTTP_PAGE_REQUEST);
}

TEST_F(HttpLayer, ContextOwnedRequestsAndResponses) {
    accept();
    ctx.onMessage = [this](Message_t* m) {
        if (m->m_type == MSG_ACCEPT) chain->HandleRead(20480, nullptr);
        if (m->m_type == MSG_READ) {
            if (std::string(http->m_parser.m_urlPath) == "/api/empty") {
                http->m_statusCode = 200;
                chain->HandleWrite("", 0, nullptr);
            } else if (std::string(http->m_parser.m_urlPath) == "/api/chunk") {
                http->m_chunked = true;
                http->m_outHeaders.set("Date", "never");
                http->m_outHeaders.set("Content-Length", "999");
                chain->HandleWrite("chunked body", 12, nullptr);
            } else {
                std::string body(m->m_data ? m->m_data : "", m->m_size);
                chain->HandleWrite(body.data(), static_cast<unsigned>(body.size()), nullptr);
            }
            chain->HandleRead(20480, nullptr);
        }
        return Nimbo::CONTEXT_CONTINUE;
    };
    std::string post = "POST /api/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nOrigin: http://o\r\n\r\nhello";
    std::vector<Response> r = readResponses(send(post + request("/api/empty") + request("/api/chunk") + request("/index.html")));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].body, "hello");
    // Without a status the builder says 200 with the table's reason.
    EXPECT_EQ(r[0].status, 200);
    EXPECT_EQ(r[0]["access-control-allow-origin"], "*");
    EXPECT_EQ(r[1]["content-length"], "0");
    EXPECT_EQ(r[2]["transfer-encoding"], "chunked");
    EXPECT_FALSE(r[2].has("content-length"));
    EXPECT_NE(r[2]["date"], "never");
    EXPECT_EQ(r[2].body, "chunked body");
    EXPECT_EQ(r[3].body, "root index");
    EXPECT_FALSE(r[3].has("access-control-allow-origin"));
}

TEST_F(HttpLayer, PreflightEchoesLongHeaderListsSafely) {
    accept();
    // 70 KiB of requested header names on two lines: joined with ", ".
    std::string a(35000, 'a'), b(35000, 'b');
    std::string pre = "OPTIONS /app/ HTTP/1.1\r\nHost: h\r\nOrigin: http://o\r\nAccess-Control-Request-Headers: " + a +
                      "\r\nAccess-Control-Request-Headers: " + b + "\r\n\r\n";
    parms.headerLimit = 0;
    chain.reset();
    accept();
    std::vector<Response> r = readResponses(send(pre));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 204);
    EXPECT_EQ(r[0]["access-control-allow-headers"], a + ", " + b);
    EXPECT_EQ(r[0]["access-control-allow-origin"], "*");
    EXPECT_FALSE(r[0].has("content-length"));
    // OPTIONS not allowed: 405 with the methods that are, then the close.
    parms.allowOptions = false;
    int answer = 0;
    r = readResponses(send(request("/app/", "", "OPTIONS"), &answer));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 405);
    EXPECT_EQ(r[0]["allow"], "GET, POST, PUT, DELETE, HEAD, TRACE, CONNECT");
    EXPECT_EQ(r[0]["connection"], "close");
    expectDraining(answer, "OPTIONS");
}

TEST_F(HttpLayer, HostCheck) {
    parms.checkHost = true;
    struct Case {
        const char* host;
        bool served;
    } cases[] = {{"10.0.0.1:8080", false}, {"example:80", true}, {"255.255.255.255.1", true}, {"127.0.0.1", false}};
    for (const Case& c : cases) {
        chain.reset();
        accept();
        int answer = 0;
        std::vector<Response> r =
            readResponses(send("GET /index.html HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\n\r\n", &answer));
        ASSERT_EQ(r.size(), 1u) << c.host;
        EXPECT_EQ(r[0].status, c.served ? 200 : 400) << c.host;
        if (!c.served) expectDraining(answer, c.host);
    }
    // The check asks HTTP/1.0 requests for a Host too.
    chain.reset();
    accept();
    int answer = 0;
    std::vector<Response> r = readResponses(send("GET /index.html HTTP/1.0\r\n\r\n", &answer));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 400);
}

TEST_F(HttpLayer, LargeFilesGoOutInBlocksDrivenByCompletions) {
    std::string big(3 * LP_HTTP::kFileBlock + 1234, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    dir.write("big.dat", big);
    autoComplete = false;
    accept();
    std::string out = send(request("/big.dat") + request("/index.html"));
    EXPECT_EQ(out, "");
    // One block at a time: the next goes only when the write before it is done.
    size_t writes = 0;
    for (int guard = 0; guard < 100; ++guard) {
        std::vector<RecordingContext::Posted*> open;
        for (auto& p : ctx.posted)
            if (p.type == MSG_WRITE && !p.done) open.push_back(&p);
        if (open.empty()) break;
        EXPECT_EQ(open.size(), 1u);
        EXPECT_LE(open[0]->data.size(), LP_HTTP::kFileBlock + 1024);
        open[0]->done = true;
        out += open[0]->data;
        ++writes;
        nmb_test::complete(*chain, open[0]->id, MSG_WRITE, open[0]->data);
        chain->drain();
    }
    EXPECT_EQ(writes, 5u);
    std::vector<Response> r = readResponses(out);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].body == big);
    EXPECT_EQ(r[1].body, "root index");
}

TEST_F(HttpLayer, AFileThatShrinksWhileSentEndsTheConnection) {
    std::string big(2 * LP_HTTP::kFileBlock, 'x');
    dir.write("shrink.dat", big);
    autoComplete = false;
    accept();
    send(request("/shrink.dat"));
    ASSERT_EQ(truncate((dir.path() + "/shrink.dat").c_str(), 100), 0);
    int answer = Nimbo::CONTEXT_CONTINUE;
    for (int guard = 0; guard < 10 && answer == Nimbo::CONTEXT_CONTINUE; ++guard) {
        bool any = false;
        for (auto& p : ctx.posted) {
            if (p.type != MSG_WRITE || p.done) continue;
            p.done = true;
            any = true;
            answer = nmb_test::complete(*chain, p.id, MSG_WRITE, p.data);
        }
        if (!any) break;
    }
    EXPECT_EQ(answer, Nimbo::CONTEXT_QUIT_OK);
}

// RFC 9112 and RFC 9110: a refused request gets its status with
// "Connection: close" (never a bare close), also when it is refused for its
// size before it is whole; then the connection reads and drops what the
// peer still sends. Every request is sent whole and cut in pieces of 700
// bytes (the refusal does not depend on the cut).
TEST_F(HttpLayer, RefusedRequestsGetTheirStatusThenTheConnectionDrains) {
    std::string fields;
    for (int i = 0; i < 10000; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* what;
        std::string req;
        int status;
        int headerLimit;  // -1: the default
    } cases[] = {
        {"blank before the colon", "GET / HTTP/1.1\r\nHost: a\r\nX-Pad : 1\r\n\r\n", 400, -1},
        {"blank inside a name", "GET / HTTP/1.1\r\nHost: a\r\nX Pad: 1\r\n\r\n", 400, -1},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, -1},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, -1},
        {"two Host fields, other case", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400, -1},
        {"malformed line", "GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n", 400, -1},
        {"a 17,000-byte line", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", 431, -1},
        {"10,000 short fields", "GET / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n", 431, -1},
        {"a 100 KB line, no limit", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n",
         431, 0},
        {"a 64 KiB request line", "GET /" + std::string(65536, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414, -1},
        {"a 100 KB request line, no limit", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414,
         0},
        {"a path of 2048 bytes", "GET /" + std::string(2047, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414, 0},
        {"a body past the limit", "POST /api/x HTTP/1.1\r\nHost: a\r\nContent-Length: 20000000\r\n\r\n", 413, -1},
        {"unknown method", "PATCH / HTTP/1.1\r\nHost: a\r\n\r\n", 501, -1},
        {"preflight without Origin", "OPTIONS /app/ HTTP/1.1\r\nHost: a\r\n\r\n", 400, -1},
        {"upgrade without Origin",
         "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         400, -1},
    };
    for (const Case& c : cases) {
        for (size_t piece : {c.req.size(), static_cast<size_t>(700)}) {
            parms.headerLimit = c.headerLimit < 0 ? HTTP_Parms().headerLimit : c.headerLimit;
            chain.reset();
            accept();
            std::string out;
            int answer = Nimbo::CONTEXT_CONTINUE;
            for (size_t at = 0; at < c.req.size() && answer == Nimbo::CONTEXT_CONTINUE && ctx.openReads().size() == 1 &&
                                out.empty();
                 at += piece)
                out += send(c.req.substr(at, piece), &answer);
            std::vector<Response> r = readResponses(out);
            ASSERT_EQ(r.size(), 1u) << c.what << " / " << piece << ": " << out.substr(0, 200);
            EXPECT_EQ(r[0].status, c.status) << c.what << " / " << piece;
            EXPECT_EQ(r[0]["connection"], "close") << c.what;
            EXPECT_TRUE(r[0].has("content-length")) << c.what;
            expectDraining(answer, c.what);
            EXPECT_TRUE(ctx.seen.empty()) << c.what << ": the context hears of no refused request";
        }
    }
    // HTTP/1.0 knows no Host: its request is served without one.
    chain.reset();
    accept();
    std::vector<Response> r = readResponses(send("GET /index.html HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 200);
}

// RFC 6455 4.2.2: an upgrade that does not name version 13, alone, is
// refused with 426 and "Sec-WebSocket-Version: 13" (the version the client
// may try), then the connection's end like the other refused upgrades; the
// context hears of nothing. 13 (blanks around it allowed) upgrades.
TEST_F(HttpLayer, WebSocketUpgradeNamingAnotherVersionGets426) {
    statuses.codes[426] = {"Upgrade Required", "upgrade required"};
    const std::string head =
        "GET /chat HTTP/1.1\r\nHost: a\r\nOrigin: http://o\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const struct {
        const char* what;
        std::string fields;
        int status;
    } cases[] = {
        {"no version", "", 426},
        {"8", "Sec-WebSocket-Version: 8\r\n", 426},
        {"12", "Sec-WebSocket-Version: 12\r\n", 426},
        {"99", "Sec-WebSocket-Version: 99\r\n", 426},
        {"empty", "Sec-WebSocket-Version: \r\n", 426},
        {"13 in a list", "Sec-WebSocket-Version: 13, 8\r\n", 426},
        {"13 on two lines", "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Version: 8\r\n", 426},
        {"130", "Sec-WebSocket-Version: 130\r\n", 426},
        {"13", "Sec-WebSocket-Version: 13\r\n", 101},
        {"13 with blanks", "Sec-WebSocket-Version:  13 \r\n", 101},
    };
    for (const auto& c : cases) {
        chain.reset();
        accept();
        int answer = 0;
        const std::string out = send(head + c.fields + "\r\n", &answer);
        std::vector<Response> r = readResponses(out);
        ASSERT_EQ(r.size(), 1u) << c.what << ": " << out;
        EXPECT_EQ(r[0].status, c.status) << c.what;
        EXPECT_EQ(r[0]["sec-websocket-version"], "13") << c.what;
        if (c.status == 101) {
            EXPECT_EQ(r[0]["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") << c.what;
            ASSERT_FALSE(ctx.seen.empty()) << c.what;
            EXPECT_EQ(ctx.seen[0].type, MSG_ACCEPT) << c.what;
            continue;
        }
        EXPECT_EQ(r[0]["connection"], "close") << c.what;
        EXPECT_FALSE(r[0].has("upgrade")) << c.what;
        EXPECT_FALSE(r[0].has("sec-websocket-accept")) << c.what;
        EXPECT_NE(r[0].body.find("WebSocket version 13 required"), std::string::npos) << c.what;
        expectDraining(answer, c.what);
        EXPECT_TRUE(ctx.seen.empty()) << c.what;
    }
}

// RFC 9110 10.1.1: "Expect: 100-continue" is answered at once, with "100
// Continue" when the head is accepted and the body is awaited, or with the
// final status when the request is refused; a body that came with the head,
// or an HTTP/1.0 request, gets no interim answer.
TEST_F(HttpLayer, ExpectContinueIsAnsweredBeforeTheBody) {
    parms.bodyLimit = 100;
    const std::string expect = "Expect: 100-continue\r\n";
    accept();
    // The dynamic handler reads the body: 100, then the body reaches it.
    ctx.onMessage = [this](Message_t* m) {
        if (m->m_type == MSG_ACCEPT) chain->HandleRead(20480, nullptr);
        return Nimbo::CONTEXT_CONTINUE;
    };
    int answer = 0;
    std::string head = "POST /api/x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n" + expect + "\r\n";
    EXPECT_EQ(send(head, &answer), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(answer, Nimbo::CONTEXT_CONTINUE);
    EXPECT_TRUE(ctx.seen.empty());
    send("hello");
    ASSERT_EQ(ctx.seen.size(), 2u);
    EXPECT_EQ(ctx.seen[1].data, "hello");
    // A static file with a body: 100, then the file.
    chain.reset();
    accept();
    EXPECT_EQ(send("POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n" + expect + "\r\n"),
              "HTTP/1.1 100 Continue\r\n\r\n");
    std::vector<Response> r = readResponses(send("abc"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, "root index");
    struct Case {
        const char* what;
        std::string req;
        int status;  // 0: no answer before the body
    } cases[] = {
        {"body past the limit", "POST /api/x HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n" + expect + "\r\n", 413},
        {"no Host", "POST /api/x HTTP/1.1\r\nContent-Length: 5\r\n" + expect + "\r\n", 400},
        {"unknown method", "PATCH /api/x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n" + expect + "\r\n", 501},
        {"HTTP/1.0", "POST /api/x HTTP/1.0\r\nContent-Length: 5\r\n" + expect + "\r\n", 0},
        {"another expectation", "POST /api/x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: x\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        chain.reset();
        accept();
        std::string out = send(c.req, &answer);
        if (c.status == 0) {
            EXPECT_EQ(out, "") << c.what;
            EXPECT_EQ(ctx.openReads().size(), 1u) << c.what;
            continue;
        }
        r = readResponses(out);
        ASSERT_EQ(r.size(), 1u) << c.what << ": " << out;
        EXPECT_EQ(r[0].status, c.status) << c.what;
        EXPECT_EQ(r[0]["connection"], "close") << c.what;
        expectDraining(answer, c.what);
    }
    // The body in the same read as the head: no 100.
    chain.reset();
    accept();
    r = readResponses(send("POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n" + expect + "\r\nabc"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 200);
}

TEST_F(HttpLayer, ContextWritesCompletingLateStillReachTheContext) {
    // The context's answer completes only after the layer has answered a
    // later request itself: the completion is the context's all the same,
    // and the connection closes after the last answer, not before.
    autoComplete = false;
    accept();
    ctx.onMessage = [this](Message_t* m) {
        if (m->m_type == MSG_ACCEPT) chain->HandleRead(20480, nullptr);
        if (m->m_type == MSG_READ) {
            chain->HandleWrite("dyn", 3, nullptr);
            chain->HandleRead(20480, nullptr);
        }
        return Nimbo::CONTEXT_CONTINUE;
    };
    int answer = Nimbo::CONTEXT_CONTINUE;
    // The context's answer to /api/a is still in flight while the layer
    // answers /index.html.
    send(request("/api/a") + request("/index.html"));
    std::string out = completeWrites(answer);
    EXPECT_EQ(answer, Nimbo::CONTEXT_CONTINUE);
    send(request("/api/b", "Connection: close\r\n"));
    out += completeWrites(answer);
    std::vector<Response> r = readResponses(out);
    ASSERT_EQ(r.size(), 3u) << out;
    EXPECT_EQ(r[0].body, "dyn");
    EXPECT_EQ(r[1].body, "root index");
    EXPECT_EQ(r[2].body, "dyn");
    EXPECT_EQ(answer, Nimbo::CONTEXT_QUIT_OK);
    size_t writesSeen = 0;
    for (auto& s : ctx.seen) writesSeen += s.type == MSG_WRITE;
    EXPECT_EQ(writesSeen, 2u);
}

TEST_F(HttpLayer, NothingBehindARequestThatClosesIsAnsweredWhileItsAnswerGoesOut) {
    // The answer saying "Connection: close" is still in flight when the
    // peer's next request comes in, whole or a byte at a time, or the next
    // request came in the same read: it gets no answer, and once the answer
    // is out the connection drains what the peer still sends (a socket
    // closed with unread bytes would reset) instead of ending at once.
    struct Case {
        const char* closing;  // answered by the context (/api/...) or the layer
        bool sameRead;        // the next request comes with the closing one
        bool byteByByte;      // else it comes whole, while the answer goes out
    };
    for (const Case& c : {Case{"/api/b", false, false}, Case{"/api/b", false, true}, Case{"/api/b", true, false},
                          Case{"/index.html", false, false}, Case{"/index.html", false, true},
                          Case{"/index.html", true, false}}) {
        SCOPED_TRACE(std::string(c.closing) + (c.sameRead ? " same read" : c.byteByByte ? " byte by byte" : " whole"));
        autoComplete = false;
        accept();
        ctx.onMessage = [this](Message_t* m) {
            if (m->m_type == MSG_ACCEPT) chain->HandleRead(20480, nullptr);
            if (m->m_type == MSG_READ && !m->m_end) {
                chain->HandleWrite("dyn", 3, nullptr);
                chain->HandleRead(20480, nullptr);
            }
            return Nimbo::CONTEXT_CONTINUE;
        };
        const std::string next = request("/api/late");
        int answer = Nimbo::CONTEXT_CONTINUE;
        send(request(c.closing, "Connection: close\r\n") + (c.sameRead ? next : ""), &answer);
        ASSERT_EQ(answer, Nimbo::CONTEXT_CONTINUE);
        bool late = c.sameRead;
        for (size_t at = 0; !c.sameRead && at < next.size() && answer == Nimbo::CONTEXT_CONTINUE;) {
            const size_t n = c.byteByByte ? 1 : next.size();
            if (!nmb_test::feed(*chain, ctx, next.substr(at, n), &answer)) break;
            late = true;
            at += n;
            for (int r : chain->drain())
                if (r != Nimbo::CONTEXT_CONTINUE) answer = r;
        }
        EXPECT_EQ(answer, Nimbo::CONTEXT_CONTINUE) << "the answer is not out yet";
        const std::string out = completeWrites(answer);
        std::vector<Response> r = readResponses(out);
        ASSERT_EQ(r.size(), 1u) << out;
        EXPECT_EQ(r[0]["connection"], "close");
        if (!late) {
            // Nothing came behind the request (the layer reads no more once
            // its own answer closes): the connection ends with the answer.
            EXPECT_EQ(answer, Nimbo::CONTEXT_QUIT_OK);
            continue;
        }
        expectDraining(answer, "late bytes");
    }
}
