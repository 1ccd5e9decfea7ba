// The echo program over protocol chains, against real peers: openssl
// s_client and s_server (TLS 1.2 and 1.3), Python's ssl module cutting the
// handshake into 1-byte pieces and packing many records into one write,
// and socat splitting a framed stream into single bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/echo_program.h"

using test_support::ChildProcess;
using test_support::runCommand;
using test_support::TempDir;

namespace {

const std::string kEcho = test_support::echoProgram();
const std::string kLoader = test_support::echoLoader();

// One line through openssl s_client and back: the line it prints, or "" when
// it ended first. The client's input stays open until the echo has come
// back (s_client closes the connection at the end of its input), however
// long the handshake takes.
std::string opensslEchoLine(int port, const std::string& line, const std::string& options = "") {
    ChildProcess c;
    if (!c.start({"/bin/sh", "-c",
                  "exec timeout 60 openssl s_client -brief " + options + " -connect 127.0.0.1:" + std::to_string(port) +
                      " 2>/dev/null"}))
        return "";
    std::string echoed;
    if (!c.writeLine(line) || !c.readLine(echoed, 30000)) echoed.clear();
    c.closeStdin();
    c.wait(30000);
    return echoed;
}

// The Python client: verifies the server, sends its handshake one byte per
// send, then 50 records in one send; prints "ok" when the echo is exact and
// "close_notify" when the server answers its close_notify with its own.
const char* kPythonClient = R"PY(
import socket, ssl, sys, time
port = int(sys.argv[1]); cert = sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.load_verify_locations(cert)
if sys.argv[3] == '1.2':
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
else:
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
raw = socket.create_connection(('127.0.0.1', port))
raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
raw.settimeout(20)
inc = ssl.MemoryBIO(); out = ssl.MemoryBIO()
tls = ctx.wrap_bio(inc, out, server_hostname='localhost')
def send_bytewise():
    for b in out.read():
        raw.sendall(bytes([b]))
while True:
    try:
        tls.do_handshake(); send_bytewise(); break
    except ssl.SSLWantReadError:
        send_bytewise()
        d = raw.recv(65536)
        if not d: sys.exit('closed during the handshake')
        inc.write(d)
print(tls.version())
msgs = [b'record %03d;' % i for i in range(50)]
for m in msgs: tls.write(m)
raw.sendall(out.read())
want = b''.join(msgs); got = b''
while len(got) < len(want):
    try:
        got += tls.read(65536)
    except ssl.SSLWantReadError:
        d = raw.recv(65536)
        if not d: break
        inc.write(d)
print('ok' if got == want else 'bad echo %r' % got[:60])
try:
    tls.unwrap()
except ssl.SSLWantReadError:
    pass
raw.sendall(out.read())
closed = False
while True:
    try:
        tls.unwrap(); closed = True; break
    except ssl.SSLWantReadError:
        d = raw.recv(65536)
        if not d: break
        inc.write(d)
    except ssl.SSLError as e:
        print('error', e); break
print('close_notify' if closed else 'no close_notify')
)PY";

// A blocking loopback connection whose reads give up after 30 s.
int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

class LpEcho : public ::testing::Test {
protected:
    TempDir dir;
    ChildProcess server;
    int port = 0;

    void SetUp() override {
        ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                               "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                               dir.path() + "/key.pem -out " + dir.path() + "/cert.pem >/dev/null 2>&1")
                                  .c_str()),
                  0);
    }
    std::string cert() const { return dir.path() + "/cert.pem"; }
    std::string key() const { return dir.path() + "/key.pem"; }

    void serve(const std::string& chain, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{kEcho, "server", "--chain", chain, "--cert", cert(), "--key", key()};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(args, {}, kLoader));
        std::string line;
        ASSERT_TRUE(server.readLine(line, 30000));
        ASSERT_EQ(line.compare(0, 5, "port "), 0) << line;
        port = std::atoi(line.c_str() + 5);
        ASSERT_GT(port, 0);
    }
};

}  // namespace

TEST_F(LpEcho, OpensslClientOverTls12And13) {
    serve("tls");
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        EXPECT_EQ(opensslEchoLine(port, "hello over tls",
                                  std::string(version) + " -verify_return_error -CAfile " + cert() +
                                      " -verify_hostname localhost"),
                  "hello over tls")
            << version;
    }
}

TEST_F(LpEcho, PythonFragmentedHandshakeManyRecordsAndCloseNotify) {
    serve("tls");
    ASSERT_TRUE(dir.write("client.py", kPythonClient));
    for (const char* version : {"1.2", "1.3"}) {
        std::string out = runCommand("timeout 60 /usr/bin/python3 " + dir.path() + "/client.py " + std::to_string(port) +
                                  " " + cert() + " " + version + " 2>&1");
        EXPECT_EQ(out, std::string("TLSv") + version + "\nok\nclose_notify\n") << version;
    }
}

TEST_F(LpEcho, SocatSplitsAFramedStreamIntoSingleBytes) {
    serve("framing");
    std::string frames = std::string("\x01\x05hello\x02\x01\x00", 10) + std::string(256, 'q') +
                         std::string("\x04\x00\x00\x00\x03xyz", 8);
    ASSERT_TRUE(dir.write("frames.bin", frames));
    std::string out = runCommand("(cat " + dir.path() + "/frames.bin; sleep 2) | timeout 30 socat -b 1 - TCP:127.0.0.1:" +
                              std::to_string(port) + ",nodelay");
    // The writer uses the shortest length field, so the 4-byte one comes
    // back with 1.
    std::string want = std::string("\x01\x05hello\x02\x01\x00", 10) + std::string(256, 'q') +
                       std::string("\x01\x03xyz", 5);
    EXPECT_EQ(out, want);
}

TEST_F(LpEcho, ABadFrameClosesTheConnection) {
    serve("framing");
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    // 'f' is no length byte: nothing comes back and the server closes.
    ASSERT_EQ(send(fd, "first\n", 6, 0), 6);
    char b;
    EXPECT_EQ(recv(fd, &b, 1, 0), 0);
    close(fd);
}

TEST_F(LpEcho, ClientModeThroughEveryChainAgainstTheServer) {
    for (const char* chain : {"raw", "framing", "tls", "tls+framing"}) {
        SCOPED_TRACE(chain);
        ChildProcess s;
        ASSERT_TRUE(s.start({kEcho, "server", "--chain", chain, "--cert", cert(), "--key", key()}, {}, kLoader));
        std::string line;
        ASSERT_TRUE(s.readLine(line, 30000));
        ChildProcess c;
        ASSERT_TRUE(c.start({kEcho, "client", "--chain", chain, "--port", line.substr(5), "--ca", cert(), "--name",
                             "localhost"},
                            {}, kLoader));
        ASSERT_TRUE(c.readLine(line, 30000));
        EXPECT_EQ(line, "connected");
        ASSERT_TRUE(c.writeLine("round trip"));
        c.closeStdin();
        ASSERT_TRUE(c.readLine(line, 30000));
        EXPECT_EQ(line, "round trip");
        EXPECT_EQ(c.wait(30000), 0);
    }
}

TEST_F(LpEcho, ClientModeAgainstOpensslServerVerifiesIt) {
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        ChildProcess s;
        ASSERT_TRUE(s.start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert(), "-key", key(), "-rev",
                             version}));
        std::string line;
        int sport = 0;
        while (sport == 0 && s.readLine(line, 20000))
            if (line.compare(0, 7, "ACCEPT ") == 0) sport = std::atoi(line.substr(line.rfind(':') + 1).c_str());
        ASSERT_GT(sport, 0);
        ChildProcess c;
        ASSERT_TRUE(c.start({kEcho, "client", "--chain", "tls", "--port", std::to_string(sport), "--ca", cert(),
                             "--name", "localhost"},
                            {}, kLoader));
        ASSERT_TRUE(c.readLine(line, 30000));
        EXPECT_EQ(line, "connected");
        ASSERT_TRUE(c.writeLine("abcdef"));
        c.closeStdin();
        ASSERT_TRUE(c.readLine(line, 30000));
        EXPECT_EQ(line, "fedcba");
        EXPECT_EQ(c.wait(30000), 0);

        // A server whose certificate does not carry the expected name is
        // refused.
        ChildProcess wrong;
        ASSERT_TRUE(wrong.start({kEcho, "client", "--chain", "tls", "--port", std::to_string(sport), "--ca", cert(),
                                 "--name", "elsewhere.example"},
                                {}, kLoader));
        EXPECT_EQ(wrong.wait(30000), 2);
    }
}

TEST_F(LpEcho, ASilentPeerIsDroppedAfterTheHandshakeTimeout) {
    // Long enough for a real client's handshake on a loaded machine (the
    // check below), short enough to wait for here.
    serve("tls", {"--handshake-timeout", "3"});
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    char b;
    ssize_t n = recv(fd, &b, 1, 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    EXPECT_EQ(n, 0);
    EXPECT_LT(waited, 25.0);
    // The server goes on serving.
    EXPECT_EQ(opensslEchoLine(port, "still here"), "still here");
}
