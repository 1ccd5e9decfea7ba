// The echo program's HTTP mode against real clients and servers: curl
// (keep-alive, --compressed, -I, --path-as-is, If-None-Match, HTTPS), a
// Python socket pipelining requests, Python's websockets library as a
// WebSocket client, and the program's own HTTP client against Python's
// http.server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/child_process.h"
#include "support/echo_program.h"

using test_support::ChildProcess;
using test_support::TempDir;

namespace {

const std::string kEcho = test_support::echoProgram();
const std::string kLoader = test_support::echoLoader();


using test_support::runCommand;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LpEchoHttp : public ::testing::Test {
protected:
    TempDir dir;
    ChildProcess server;
    int port = 0;
    std::string big;

    void SetUp() override {
        mkdir((dir.path() + "/www").c_str(), 0755);
        mkdir((dir.path() + "/www/app").c_str(), 0755);
        ASSERT_TRUE(dir.write("www/index.html", "<h1>home</h1>\n"));
        ASSERT_TRUE(dir.write("www/app/index.html", "app home\n"));
        ASSERT_TRUE(dir.write("www/page.dyn", "template\n"));
        ASSERT_TRUE(dir.write("secret.txt", "SECRET\n"));
        for (int i = 0; i < 4000; ++i) big += "row " + std::to_string(i) + " of the big text file\n";
        ASSERT_TRUE(dir.write("www/big.txt", big));
    }
    void serve(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{kEcho, "http", "--root", dir.path() + "/www", "--site",
                                      "/app=" + dir.path() + "/www/app"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(args, {}, kLoader));
        std::string line;
        ASSERT_TRUE(server.readLine(line, 30000));
        ASSERT_EQ(line.compare(0, 5, "port "), 0) << line;
        port = std::atoi(line.c_str() + 5);
        ASSERT_GT(port, 0);
    }
    // Serves over TLS with a fresh self-signed certificate for "localhost"
    // (dir/cert.pem, which a client takes as its CA).
    void serveTlsForLocalhost() {
        ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                               "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                               dir.path() + "/key.pem -out " + dir.path() + "/cert.pem >/dev/null 2>&1")
                                  .c_str()),
                  0);
        serve({"--cert", dir.path() + "/cert.pem", "--key", dir.path() + "/key.pem"});
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string curl(const std::string& args) { return runCommand("curl -s --max-time 20 " + args + " 2>&1"); }
};

}  // namespace

TEST_F(LpEchoHttp, CurlKeepAliveHeadCompressedAndConditional) {
    serve();
    // Three transfers on one connection: curl reports reusing it.
    std::string v = runCommand("curl -sv --max-time 20 " + url("/") + " " + url("/app/") + " " + url("/echo/x?a=1") +
                            " 2>&1");
    EXPECT_NE(v.find("<h1>home</h1>"), std::string::npos) << v;
    EXPECT_NE(v.find("app home"), std::string::npos) << v;
    EXPECT_NE(v.find("path /echo/x"), std::string::npos) << v;
    EXPECT_NE(v.find("field a=1"), std::string::npos) << v;
    EXPECT_EQ(count(v, "Re-using existing connection"), 2u) << v;

    // --compressed: gzip on the wire, the same bytes after inflation.
    std::string out = dir.path() + "/big.out";
    std::string w = curl("--compressed -o " + out + " -w '%{http_code} %{size_download}' " + url("/big.txt"));
    EXPECT_EQ(w.substr(0, 4), "200 ");
    EXPECT_LT(std::atol(w.c_str() + 4), static_cast<long>(big.size() / 4)) << w;
    EXPECT_EQ(test_support::readFile(out), big);

    // -I: headers only, with the file's length.
    std::string head = curl("-I " + url("/big.txt"));
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(big.size())), std::string::npos) << head;

    // If-None-Match with the entity tag: 304.
    std::string etag;
    for (const std::string& line : test_support::splitLines(head))
        if (line.compare(0, 6, "ETag: ") == 0) etag = line.substr(6);
    while (!etag.empty() && (etag.back() == '\r' || etag.back() == '\n')) etag.pop_back();
    ASSERT_FALSE(etag.empty()) << head;
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'If-None-Match: " + etag + "' " + url("/big.txt")), "304");

    // The dynamic handler gets files with the page extension.
    std::string page = curl(url("/page.dyn"));
    EXPECT_NE(page.find("template"), std::string::npos);
    EXPECT_NE(page.find("made by the dynamic handler"), std::string::npos);
    // A POST body reaches the handler.
    EXPECT_NE(curl("-H 'Content-Type: text/plain' --data-binary 'posted bytes' " + url("/echo")).find("body posted bytes"),
              std::string::npos);
}

// RFC 9110 with curl and a raw socket: If-None-Match lists, "*" and the
// weak comparison answer 304; a coding of weight zero is not used; an
// unknown method gets 501 with "Connection: close", and nothing sent behind
// it is answered before the connection ends.
TEST_F(LpEchoHttp, ConditionalRequestsCodingWeightsAndUnknownMethods) {
    serve();
    std::string head = curl("-I " + url("/big.txt"));
    std::string etag;
    for (const std::string& line : test_support::splitLines(head))
        if (line.compare(0, 6, "ETag: ") == 0) etag = line.substr(6);
    while (!etag.empty() && (etag.back() == '\r' || etag.back() == '\n')) etag.pop_back();
    ASSERT_EQ(etag.compare(0, 3, "W/\""), 0) << head;
    for (const std::string& value : {"\"other\", " + etag, std::string("*"), etag.substr(2)})
        EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'If-None-Match: " + value + "' " + url("/big.txt")), "304")
            << value;
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'If-None-Match: \"other\"' " + url("/big.txt")), "200");

    std::string plain = curl("-o /dev/null -w '%{size_download}' -H 'Accept-Encoding: gzip;q=0, deflate' " +
                             url("/big.txt"));
    EXPECT_EQ(plain, std::to_string(big.size()));
    std::string packed = curl("-o /dev/null -w '%{size_download}' -H 'Accept-Encoding: gzip;q=0.5, deflate' " +
                              url("/big.txt"));
    EXPECT_LT(std::atol(packed.c_str()), static_cast<long>(big.size() / 4)) << packed;

    const char* script = R"PY(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(60)
s.sendall(b'PATCH /index.html HTTP/1.1\r\nHost: t\r\n\r\nGET /index.html HTTP/1.1\r\nHost: t\r\n\r\n')
got = b''
try:
    while True:
        d = s.recv(65536)
        if not d: break
        got += d
    end = 'eof'
except socket.timeout:
    end = 'open'
except ConnectionResetError:
    end = 'reset'
head = got.split(b'\r\n\r\n')[0].decode().split('\r\n')
print(head[0], 'close' if 'Connection: close' in head else 'keep', got.count(b'HTTP/1.1 '), end)
)PY";
    ASSERT_TRUE(dir.write("patch.py", script));
    EXPECT_EQ(runCommand("/usr/bin/python3 " + dir.path() + "/patch.py " + std::to_string(port) + " 2>&1"),
              "HTTP/1.1 501 Not Implemented close 1 eof\n");
}

namespace {

// Raw requests the server must refuse, each on a connection of its own
// (all at once, over TLS when the second argument is "tls"): the client
// sends the whole request (a refusal that resets the connection fails the
// send), reads until the server's end and prints the status, whether the
// answer says "Connection: close", and how the connection ended ("eof",
// "reset", or "open" after 60 s).
const char* const kRefusedRequests = R"PY(
import socket, ssl, sys, threading
port, tls = int(sys.argv[1]), len(sys.argv) > 2 and sys.argv[2] == 'tls'
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
fields = b''.join(b'X-F%d: v\r\n' % i for i in range(10000))
cases = [
    ('blank before the colon', b'GET / HTTP/1.1\r\nHost: a\r\nX-Pad : 1\r\n\r\n'),
    ('no Host', b'GET / HTTP/1.1\r\n\r\n'),
    ('two Host fields', b'GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n'),
    ('a 17000-byte line', b'GET / HTTP/1.1\r\nHost: a\r\nX-Big: ' + b'a' * 17000 + b'\r\n\r\n'),
    ('10000 short fields', b'GET / HTTP/1.1\r\nHost: a\r\n' + fields + b'\r\n'),
    ('a 64 KiB request line', b'GET /' + b'a' * 65536 + b' HTTP/1.1\r\nHost: a\r\n\r\n'),
    ('a 100 KB line', b'GET / HTTP/1.1\r\nHost: a\r\nX-Big: ' + b'a' * 100000 + b'\r\n\r\n'),
    ('a body past the limit', b'POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 20000000\r\n\r\n' + b'b' * 300000),
    ('unknown method', b'PATCH / HTTP/1.1\r\nHost: a\r\n\r\n'),
]
out = {}
def run(name, req):
    s = socket.create_connection(('127.0.0.1', port))
    if tls:
        s = ctx.wrap_socket(s, server_hostname='localhost')
    s.settimeout(60)
    got, end = b'', 'eof'
    try:
        s.sendall(req)
    except OSError:
        end = 'send failed'
    try:
        while True:
            d = s.recv(65536)
            if not d: break
            got += d
    except socket.timeout:
        end = 'open'
    except OSError:
        end = 'reset'
    head = got.split(b'\r\n\r\n')[0].split(b'\r\n')
    status = head[0].split(b' ')[1].decode() if head[0].startswith(b'HTTP/1.1 ') else 'none'
    out[name] = '%s: %s %s %s' % (name, status, 'close' if b'Connection: close' in head else 'keep', end)
threads = [threading.Thread(target=run, args=c) for c in cases]
for t in threads: t.start()
for t in threads: t.join()
for name, _ in cases: print(out[name])
)PY";

const char* const kRefusedExpected =
    "blank before the colon: 400 close eof\n"
    "no Host: 400 close eof\n"
    "two Host fields: 400 close eof\n"
    "a 17000-byte line: 431 close eof\n"
    "10000 short fields: 431 close eof\n"
    "a 64 KiB request line: 414 close eof\n"
    "a 100 KB line: 431 close eof\n"
    "a body past the limit: 413 close eof\n"
    "unknown method: 501 close eof\n";

}  // namespace

// RFC 9112: every refused request gets its status with "Connection: close"
// and then the connection's end, over plain TCP and over TLS, also when it
// is refused for its size while the client is still sending it.
TEST_F(LpEchoHttp, RefusedRequestsGetTheirStatusThenTheEnd) {
    serve();
    ASSERT_TRUE(dir.write("refused.py", kRefusedRequests));
    EXPECT_EQ(runCommand("/usr/bin/python3 " + dir.path() + "/refused.py " + std::to_string(port) + " 2>&1"),
              kRefusedExpected);
}

TEST_F(LpEchoHttp, RefusedRequestsGetTheirStatusThenTheEndOverTls) {
    serveTlsForLocalhost();
    ASSERT_TRUE(dir.write("refused.py", kRefusedRequests));
    EXPECT_EQ(runCommand("/usr/bin/python3 " + dir.path() + "/refused.py " + std::to_string(port) + " tls 2>&1"),
              kRefusedExpected);
}

// RFC 9110 10.1.1 with curl: "Expect: 100-continue" is answered with "100
// Continue" at once on /echo and on the sliced upload (curl sends the body
// then instead of waiting out its timeout), and a request that is refused
// gets its final status without a 100.
TEST_F(LpEchoHttp, CurlGetsContinueAtOnce) {
    mkdir((dir.path() + "/www/upload").c_str(), 0755);
    serve();
    const std::string expect = " -v --expect100-timeout 30 -H 'Expect: 100-continue' ";
    std::string v = curl(expect + "-H 'Content-Type: text/plain' --data-binary 'posted bytes' " + url("/echo"));
    EXPECT_NE(v.find("< HTTP/1.1 100 Continue"), std::string::npos) << v;
    EXPECT_EQ(v.find("Done waiting for 100-continue"), std::string::npos) << v;
    EXPECT_NE(v.find("body posted bytes"), std::string::npos) << v;

    v = curl(expect + "-H 'X-REQUESTED-UPLOAD: XMLHttpUpload' -H 'file-name: e.bin' -H 'file-size: 4' -H 'slices: 1' "
                      "--data-binary 'abcd' " + url("/"));
    EXPECT_NE(v.find("< HTTP/1.1 100 Continue"), std::string::npos) << v;
    EXPECT_EQ(v.find("Done waiting for 100-continue"), std::string::npos) << v;
    EXPECT_NE(v.find("status:9"), std::string::npos) << v;
    EXPECT_EQ(test_support::readFile(dir.path() + "/www/upload/e.bin"), "abcd");

    // Refused: the final status at once, no 100.
    v = curl(expect + "-H 'Host:' --http1.1 --data-binary 'x' " + url("/echo"));
    EXPECT_NE(v.find("< HTTP/1.1 400 "), std::string::npos) << v;
    EXPECT_EQ(v.find("< HTTP/1.1 100 Continue"), std::string::npos) << v;
    EXPECT_EQ(v.find("Done waiting for 100-continue"), std::string::npos) << v;
}

// RFC 9110 15.5.6 with curl: a static file is only read. DELETE, PUT (curl
// -T and --data), TRACE, and a CONNECT that reaches a site's default page
// get 405 with "Allow: GET, HEAD, POST, OPTIONS" and the file stays as it
// was (a CONNECT answered with the file was taken by curl for an open
// tunnel); GET, HEAD and POST still get the file; and the connection goes
// on after a 405, the PUT's body read whole.
TEST_F(LpEchoHttp, CurlPutDeleteTraceOnAFileGet405AndTheConnectionGoesOn) {
    const std::string small = "small file bytes\n";
    ASSERT_TRUE(dir.write("www/small.txt", small));
    ASSERT_TRUE(dir.write("upload.txt", "uploaded bytes that must not land\n"));
    serve();
    const std::string status = " -o /dev/null -w '%{http_code}' ";
    const std::string headers = " -o /dev/null -D - ";
    for (const std::string& how : {std::string("-X DELETE"), "-T " + dir.path() + "/upload.txt",
                                   std::string("-X PUT --data new-bytes"), std::string("-X TRACE")}) {
        std::string h = curl(headers + how + " " + url("/small.txt"));
        EXPECT_NE(h.find("HTTP/1.1 405 Method Not Allowed\r\n"), std::string::npos) << how << "\n" << h;
        EXPECT_NE(h.find("\r\nAllow: GET, HEAD, POST, OPTIONS\r\n"), std::string::npos) << how << "\n" << h;
        EXPECT_EQ(h.find("Connection: close"), std::string::npos) << how << "\n" << h;
        EXPECT_EQ(test_support::readFile(dir.path() + "/www/small.txt"), small) << how;
    }
    EXPECT_EQ(curl("-X DELETE -o /dev/null" + status + url("/index.html") + " " + url("/app/")), "405405");
    std::string tunnel = curl("-p -x 127.0.0.1:" + std::to_string(port) +
                              " --proxy-header 'Referer: http://127.0.0.1/' -o /dev/null -w '%{http_connect}' "
                              "http://small.test:80/small.txt");
    EXPECT_EQ(tunnel, "405") << tunnel;

    EXPECT_EQ(curl(url("/small.txt")), small);
    EXPECT_EQ(curl("-I" + status + url("/small.txt")), "200");
    EXPECT_EQ(curl("--data a=1 " + url("/small.txt")), small);

    // Keep-alive: the 405 and the GET behind it on one connection, after
    // an upload and after a DELETE.
    for (const std::string& how : {"-T " + dir.path() + "/upload.txt", std::string("-X DELETE")}) {
        std::string v = curl("-v " + how + " " + url("/small.txt") + " --next " + url("/small.txt"));
        size_t refused = v.find("< HTTP/1.1 405 "), served = v.find("< HTTP/1.1 200 ");
        EXPECT_NE(refused, std::string::npos) << how << "\n" << v;
        EXPECT_NE(served, std::string::npos) << how << "\n" << v;
        EXPECT_LT(refused, served) << how;
        EXPECT_EQ(count(v, "Re-using existing connection"), 1u) << how << "\n" << v;
        EXPECT_NE(v.find(small), std::string::npos) << how << "\n" << v;
    }
    EXPECT_EQ(test_support::readFile(dir.path() + "/www/small.txt"), small);
}

TEST_F(LpEchoHttp, CurlPathAsIsTraversalIsRefused) {
    serve();
    for (const char* path : {"/../secret.txt", "/app/../../secret.txt", "/%2e%2e/secret.txt", "/app/..%2f..%2fsecret.txt"}) {
        std::string body = curl("--path-as-is -w ' %{http_code}' " + url(path));
        EXPECT_EQ(body.find("SECRET"), std::string::npos) << path;
        EXPECT_EQ(body.substr(body.size() - 4), " 404") << path << body;
    }
    std::string reflected = curl(url("/%3Cscript%3Ealert(1)%3C/script%3E.html"));
    EXPECT_EQ(reflected.find("<script>"), std::string::npos) << reflected;
}

TEST_F(LpEchoHttp, PipelinedRequestsFromAPythonSocket) {
    serve();
    const char* script = R"PY(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(20)
req = lambda p, extra='': ('GET %s HTTP/1.1\r\nHost: t\r\n%s\r\n' % (p, extra)).encode()
data = req('/') + req('/echo/one') + req('/app/') + req('/echo/two', 'Connection: close\r\n') + req('/')
# One send, then the same in single bytes on a second connection.
s.sendall(data)
got = b''
while True:
    d = s.recv(65536)
    if not d: break
    got += d
print(got.count(b'HTTP/1.1 200'), got.find(b'path /echo/one') < got.find(b'app home') < got.find(b'path /echo/two'))
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(20)
for b in data:
    s.sendall(bytes([b]))
got = b''
while True:
    d = s.recv(65536)
    if not d: break
    got += d
print(got.count(b'HTTP/1.1 200'))
)PY";
    ASSERT_TRUE(dir.write("pipe.py", script));
    std::string out = runCommand("/usr/bin/python3 " + dir.path() + "/pipe.py " + std::to_string(port) + " 2>&1");
    // Four answers, in order; nothing after the request that closes.
    EXPECT_EQ(out, "4 True\n4\n");
}

TEST_F(LpEchoHttp, HttpsWithCurl) {
    serveTlsForLocalhost();
    std::string base = "https://localhost:" + std::to_string(port);
    std::string v = runCommand("curl -sv --max-time 20 --cacert " + dir.path() + "/cert.pem --resolve localhost:" +
                            std::to_string(port) + ":127.0.0.1 " + base + "/ " + base + "/app 2>&1");
    EXPECT_NE(v.find("<h1>home</h1>"), std::string::npos) << v;
    // The redirect names the scheme the connection uses.
    EXPECT_NE(v.find("location: https://localhost:" + std::to_string(port) + "/app/"), std::string::npos) << v;
}

namespace {

// The files and sockets a process has open (-1 when /proc cannot tell).
// Timers and event sets do not count: pooled connection handles keep
// theirs for the next connection.
int openDescriptors(pid_t pid) {
    std::string dirName = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dirName.c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[512];
        ssize_t len = readlink((dirName + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = 0;
        if (std::strncmp(target, "anon_inode:", 11) != 0) ++n;
    }
    closedir(d);
    return n;
}

// The count once it has stayed the same for half a second: a client that
// has just gone away is still open in the server until its end is read.
int settledDescriptors(pid_t pid) {
    int last = openDescriptors(pid), same = 0;
    for (int i = 0; i < 400 && same < 10; ++i) {
        usleep(50000);
        const int now = openDescriptors(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

std::string sha256(const std::string& path) {
    std::string out = runCommand("sha256sum < '" + path + "'");
    return out.substr(0, 64);
}

// Files of 1 MiB and 64 MiB of random bytes, and a small one.
void makeLargeFiles(TempDir& dir) {
    runCommand("head -c 1048576 /dev/urandom > " + dir.path() + "/www/one.bin");
    runCommand("head -c 67108864 /dev/urandom > " + dir.path() + "/www/big.bin");
    runCommand("head -c 1024 /dev/urandom > " + dir.path() + "/www/small.bin");
}

}  // namespace

// Fetches one.bin, big.bin, small.bin and big.bin again on one keep-alive
// connection from the base URL (with the curl options it needs) and
// compares them byte for byte; then HEAD of big.bin.
void fetchLargeFiles(TempDir& dir, const std::string& base) {
    const std::string www = dir.path() + "/www/";
    std::string o = dir.path() + "/got";
    std::string v = runCommand("curl -sv --max-time 120 " + base + "/one.bin -o " + o + "1 " + base + "/big.bin -o " +
                               o + "2 " + base + "/small.bin -o " + o + "3 " + base + "/big.bin -o " + o + "4 2>&1");
    EXPECT_EQ(count(v, "Re-using existing connection"), 3u) << v.substr(0, 4000);
    EXPECT_EQ(sha256(o + "1"), sha256(www + "one.bin"));
    EXPECT_EQ(sha256(o + "2"), sha256(www + "big.bin"));
    EXPECT_EQ(sha256(o + "3"), sha256(www + "small.bin"));
    EXPECT_EQ(sha256(o + "4"), sha256(www + "big.bin"));
    std::string head = runCommand("curl -sI --max-time 20 " + base + "/big.bin 2>&1");
    EXPECT_NE(head.find("Content-Length: 67108864"), std::string::npos) << head;
}

// Files of 1 MiB and 64 MiB come out byte for byte over plain TCP (where the
// program sends them straight from the file) and over TLS (where they are
// read and encrypted block by block): one behind the other on one
// keep-alive connection with a small file between them, and as HEAD.
TEST_F(LpEchoHttp, LargeFilesByteExactOverPlainTcp) {
    makeLargeFiles(dir);
    serve();
    fetchLargeFiles(dir, "http://127.0.0.1:" + std::to_string(port));
}

TEST_F(LpEchoHttp, LargeFilesByteExactOverTls) {
    makeLargeFiles(dir);
    serveTlsForLocalhost();
    fetchLargeFiles(dir, "--cacert " + dir.path() + "/cert.pem --resolve localhost:" + std::to_string(port) +
                             ":127.0.0.1 https://localhost:" + std::to_string(port));
}

// Clients that go away in the middle of a 64 MiB file (a close, and a reset)
// leave no descriptor open in the server, which still serves the file
// whole afterwards; a file cut short while it is being sent ends the
// connection before the promised length instead of leaving the client
// waiting.
TEST_F(LpEchoHttp, ClientClosingMidFileLeavesNothingOpen) {
    makeLargeFiles(dir);
    serve();
    const std::string www = dir.path() + "/www/";
    // Warm up: what the first requests open for good (pools, the log) is
    // counted in the baseline.
    curl("-o /dev/null " + url("/small.bin") + " -o /dev/null " + url("/one.bin"));
    // Under Wine the program's handles are not the loader's descriptors.
    const bool countable = std::getenv("NMB_TEST_ECHO") == nullptr;
    const int before = settledDescriptors(server.pid());
    const char* script = R"PY(
import socket, struct, sys, time
port = int(sys.argv[1])
for i in range(12):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    s.connect(('127.0.0.1', port))
    s.settimeout(20)
    s.sendall(b'GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n')
    got = 0
    while got < 200000:
        d = s.recv(65536)
        if not d: break
        got += len(d)
    if i % 2:
        # A reset instead of an orderly close.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close()
print('done')
)PY";
    ASSERT_TRUE(dir.write("close.py", script));
    EXPECT_EQ(runCommand("/usr/bin/python3 " + dir.path() + "/close.py " + std::to_string(port) + " 2>&1"), "done\n");
    if (countable) {
        ASSERT_GT(before, 0);
        int now = -1;
        // The server learns of each close from its next send: a generous
        // bound, not a time asserted.
        for (int i = 0; i < 400 && (now = openDescriptors(server.pid())) != before; ++i) usleep(50000);
        EXPECT_EQ(now, before);
    }
    std::string o = dir.path() + "/after";
    curl("-o " + o + " " + url("/big.bin"));
    EXPECT_EQ(sha256(o), sha256(www + "big.bin"));

    // Cut short: the client reads a little, the file shrinks to 2 MiB, and
    // the connection ends with fewer bytes than announced.
    const char* cut = R"PY(
import os, socket, sys, time
port, path = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
s.connect(('127.0.0.1', port))
s.settimeout(30)
s.sendall(b'GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n')
got = b''
while len(got) < 100000:
    d = s.recv(65536)
    if not d:
        print('closed before the cut'); sys.exit()
    got += d
os.truncate(path, 2 * 1024 * 1024)
while True:
    try:
        d = s.recv(1 << 20)
    except socket.timeout:
        print('hung'); sys.exit()
    except ConnectionResetError:
        break
    if not d: break
    got += d
body = len(got) - got.find(b'\r\n\r\n') - 4
print('ended early' if body < 64 * 1024 * 1024 else 'whole', body <= 64 * 1024 * 1024)
)PY";
    ASSERT_TRUE(dir.write("cut.py", cut));
    EXPECT_EQ(runCommand("/usr/bin/python3 " + dir.path() + "/cut.py " + std::to_string(port) + " " + www +
                         "big.bin 2>&1"),
              "ended early True\n");
    if (countable) {
        int now = -1;
        for (int i = 0; i < 400 && (now = openDescriptors(server.pid())) != before; ++i) usleep(50000);
        EXPECT_EQ(now, before);
    }
}

TEST_F(LpEchoHttp, ClientAgainstPythonHttpServer) {
    const char* script = R"PY(
import http.server, sys, os
os.chdir(sys.argv[1])
class H(http.server.SimpleHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == '/eof':
            # No length: the body runs to the end of the stream.
            self.protocol_version = 'HTTP/1.0'
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.write(b'until the end')
            self.close_connection = True
            return
        return super().do_GET()
    def do_POST(self):
        n = int(self.headers.get('Content-Length', 0))
        body = self.rfile.read(n)
        self.send_response(201)
        self.send_header('Content-Length', str(len(body) + 5))
        self.end_headers()
        self.wfile.write(b'got: ' + body)
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print('port', s.server_address[1], flush=True)
s.serve_forever()
)PY";
    ASSERT_TRUE(dir.write("serve.py", script));
    ChildProcess py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", dir.path() + "/serve.py", dir.path() + "/www"}));
    std::string line;
    ASSERT_TRUE(py.readLine(line, 30000));
    ASSERT_EQ(line.compare(0, 5, "port "), 0) << line;
    std::string p = line.substr(5);
    std::string get = kLoader.empty() ? kEcho : kLoader + " " + kEcho;
    std::string out = runCommand(get + " http-get --port " + p + " --path /big.txt");
    EXPECT_EQ(out.substr(0, 11), "status 200\n") << out.substr(0, 200);
    EXPECT_NE(out.find("body " + std::to_string(big.size()) + "\n" + big), std::string::npos);
    out = runCommand(get + " http-get --port " + p + " --path /nothing");
    EXPECT_EQ(out.substr(0, 11), "status 404\n") << out.substr(0, 200);
    out = runCommand(get + " http-get --port " + p + " --path /eof");
    EXPECT_NE(out.find("body 13\nuntil the end"), std::string::npos) << out;
    out = runCommand(get + " http-get --port " + p + " --path /index.html --method HEAD");
    EXPECT_NE(out.find("header Content-Length: 14\n"), std::string::npos) << out;
    EXPECT_NE(out.find("body 0\n"), std::string::npos) << out;
    out = runCommand(get + " http-get --port " + p + " --path /form --method POST --data abc");
    EXPECT_EQ(out.substr(0, 11), "status 201\n") << out;
    EXPECT_NE(out.find("body 8\ngot: abc"), std::string::npos) << out;
}

// Python's websockets library against the upgrade of the HTTP mode: an
// upgrade without an origin refused, the handshake (the library checks the
// accept key), text and binary messages
// echoed with their own type (one of 1 MiB, several needing the 64-bit
// length), messages the client fragments, pings each answered with a pong
// carrying the same bytes, and a close with a code and a reason answered by
// the server's close frame, after which the server ends the connection. The
// client's every wait is generous: the program may run under Wine on a
// loaded machine.
TEST_F(LpEchoHttp, WebSocketWithPythonClient) {
    serve();
    const char* script = R"PY(
import asyncio, sys, websockets
async def main():
    uri = "ws://127.0.0.1:%s/echo/ws" % sys.argv[1]
    try:
        async with websockets.connect(uri, open_timeout=120, ping_interval=None):
            print("upgraded without an origin", flush=True)
            return
    except websockets.exceptions.InvalidHandshake:
        print("refused without an origin", flush=True)
    async with websockets.connect(uri, origin="http://localhost", open_timeout=120, close_timeout=120,
                                  ping_interval=None, max_size=None, max_queue=None) as ws:
        print("upgraded", ws.response_headers.get("Upgrade"), flush=True)
        big = bytes(range(256)) * 4096
        for m in ["hello", "\u00e9t\u00e9 \u2713", b"\x00\x01\xfe\xff", "", bytes(range(256)) * 300, "x" * 70000, big]:
            await ws.send(m)
            got = await asyncio.wait_for(ws.recv(), 120)
            if got != m:
                print("wrong echo", type(m).__name__, len(m), type(got).__name__, len(got), flush=True)
                return
        async def parts(items):
            for p in items:
                yield p
        await ws.send(parts(["frag", "ment", "ed"]))
        if await asyncio.wait_for(ws.recv(), 120) != "fragmented":
            print("wrong fragmented text", flush=True)
            return
        chunks = [bytes([i]) * 40000 for i in range(3)]
        await ws.send(parts(chunks))
        if await asyncio.wait_for(ws.recv(), 120) != b"".join(chunks):
            print("wrong fragmented binary", flush=True)
            return
        for i in range(3):
            await asyncio.wait_for(await ws.ping(b"probe %d" % i), 120)
        print("pongs 3", flush=True)
        await ws.close(code=4001, reason="done here")
        print("sent", ws.close_sent.code, ws.close_sent.reason, flush=True)
        print("closed", ws.close_rcvd.code if ws.close_rcvd else None, flush=True)
asyncio.run(main())
)PY";
    ASSERT_TRUE(dir.write("ws_client.py", script));
    ChildProcess py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", dir.path() + "/ws_client.py", std::to_string(port)}));
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < 5 && py.readLine(line, 300000)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << (lines.empty() ? std::string("no output") : lines.back());
    EXPECT_EQ(lines[0], "refused without an origin");
    EXPECT_EQ(lines[1], "upgraded WebSocket");
    EXPECT_EQ(lines[2], "pongs 3");
    EXPECT_EQ(lines[3], "sent 4001 done here");
    // The server answered the close: a clean end, not 1006.
    EXPECT_EQ(lines[4], "closed 1000");
    EXPECT_EQ(py.wait(120000), 0);
}

// RFC 6455 4.2.2: an upgrade naming another version than 13 gets "426
// Upgrade Required" with "Sec-WebSocket-Version: 13" and no upgrade, then
// the connection's end: curl sending version 99, and Python's websockets
// client made to name 99 besides its 13, which reports the refusal as
// HTTP 426 with the version offered; its plain upgrade still succeeds.
TEST_F(LpEchoHttp, WebSocketUpgradeOfAnotherVersionGets426) {
    serve();
    const std::string upgrade = " -D - -H 'Origin: http://localhost' -H 'Upgrade: websocket' -H 'Connection: Upgrade' "
                                "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
    std::string h = curl(upgrade + "-H 'Sec-WebSocket-Version: 99' " + url("/echo/ws"));
    EXPECT_EQ(h.rfind("HTTP/1.1 426 Upgrade Required\r\n", 0), 0u) << h;
    EXPECT_NE(h.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nConnection: close\r\n"), std::string::npos) << h;
    EXPECT_EQ(h.find("Sec-WebSocket-Accept"), std::string::npos) << h;

    const char* script = R"PY(
import asyncio, sys, websockets
async def main():
    uri = "ws://127.0.0.1:%s/echo/ws" % sys.argv[1]
    try:
        async with websockets.connect(uri, origin="http://localhost", open_timeout=120,
                                      extra_headers={"Sec-WebSocket-Version": "99"}):
            print("upgraded with 99", flush=True)
    except websockets.exceptions.InvalidStatusCode as e:
        print("refused", e.status_code, ",".join(e.headers.get_all("Sec-WebSocket-Version")), flush=True)
    async with websockets.connect(uri, origin="http://localhost", open_timeout=120, close_timeout=120,
                                  ping_interval=None) as ws:
        await ws.send("hello")
        print("upgraded", await asyncio.wait_for(ws.recv(), 120), flush=True)
asyncio.run(main())
)PY";
    ASSERT_TRUE(dir.write("ws_version.py", script));
    EXPECT_EQ(runCommand("/usr/bin/python3 " + dir.path() + "/ws_version.py " + std::to_string(port) + " 2>&1"),
              "refused 426 13\nupgraded hello\n");
}

// The tests' temporary directory goes with everything under it (a served
// document root has subdirectories and a 64 MiB file); a link in it goes,
// what it points to stays.
TEST(TestTempDir, GoesWithEverythingUnderItAndLeavesWhatLinksPointTo) {
    TempDir outside;
    ASSERT_TRUE(outside.write("kept.txt", "kept"));
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        ASSERT_EQ(::mkdir((path + "/www").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((path + "/www/app").c_str(), 0755), 0);
        ASSERT_TRUE(dir.write("www/app/page.html", "page"));
        ASSERT_TRUE(dir.write("top.txt", "top"));
        ASSERT_EQ(::symlink(outside.path().c_str(), (path + "/www/link").c_str()), 0);
    }
    struct stat st;
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(::stat((outside.path() + "/kept.txt").c_str(), &st), 0);
}
