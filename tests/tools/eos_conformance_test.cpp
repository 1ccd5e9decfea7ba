// End of stream and queued writes, one table over every chain of the echo
// program, driven by peers this project did not write: socat with a file on
// its input, Python's ssl module ending with close_notify or with a bare
// FIN, a raw socket client, curl and Python's websockets.
//
// Each row names the chain the server runs and the peer's way of ending.
// Rows whose peer exists only on Linux (socat, /proc) say so in `linuxOnly`:
// the Windows echo program, run under wine64 through NMB_TEST_ECHO, takes
// the other rows as they are.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/echo_program.h"

using test_support::ChildProcess;
using test_support::runCommand;
using test_support::TempDir;

namespace {

const std::string kEcho = test_support::echoProgram();
const std::string kLoader = test_support::echoLoader();

const char* kPeer = R"PY(
import select, socket, ssl, struct, sys, time

port = int(sys.argv[2])


def connect():
    s = socket.create_connection(('127.0.0.1', port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(30)
    return s


def tls_over(raw, cert, version):
    # TLS kept apart from the socket, so that the end can be a close_notify
    # or a bare FIN.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cert)
    if version == '1.2':
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    t = ctx.wrap_bio(inc, out, server_hostname='localhost')
    while True:
        try:
            t.do_handshake()
            raw.sendall(out.read())
            return t, inc, out
        except ssl.SSLWantReadError:
            raw.sendall(out.read())
            d = raw.recv(65536)
            if not d:
                sys.exit('closed during the handshake')
            inc.write(d)


def frames(payload, size=16000):
    for i in range(0, len(payload), size):
        c = payload[i:i + size]
        head = b'\x01' + bytes([len(c)]) if len(c) < 256 else b'\x02' + struct.pack('>H', len(c))
        yield head + c


def unframe(data):
    out, i = bytearray(), 0
    while i < len(data):
        w = {1: 1, 2: 2, 4: 4}.get(data[i])
        if w is None or i + 1 + w > len(data):
            break
        n = int.from_bytes(data[i + 1:i + 1 + w], 'big')
        out += data[i + 1 + w:i + 1 + w + n]
        i += 1 + w + n
    return bytes(out)


def stream(chain, end, version, n, cert):
    # N bytes, then the end (a half-close, a close_notify, a bare FIN),
    # reading all the while; prints what came back and how it ended.
    raw = connect()
    tls = tls_over(raw, cert, version) if end in ('notify', 'fin') else None
    payload = (bytes(range(251)) * (n // 251 + 1))[:n]
    pieces = list(frames(payload)) if chain.endswith('framing') else [payload[i:i + 65536] for i in range(0, n, 65536)]
    raw.setblocking(False)
    outbuf, k, ended, got, how = bytearray(), 0, False, bytearray(), 'timeout'
    deadline = time.time() + 120
    while time.time() < deadline:
        if not outbuf and k < len(pieces):
            if tls:
                tls[0].write(pieces[k])
                outbuf += tls[2].read()
            else:
                outbuf += pieces[k]
            k += 1
        elif not outbuf and not ended:
            ended = True
            if end == 'notify':
                try:
                    tls[0].unwrap()
                except ssl.SSLWantReadError:
                    pass
                raw.setblocking(True)
                raw.sendall(tls[2].read())
                raw.setblocking(False)
            raw.shutdown(socket.SHUT_WR) if end != 'notify' else None
        r, w, _ = select.select([raw], [raw] if outbuf else [], [], 1)
        if w:
            try:
                outbuf = outbuf[raw.send(outbuf):]
            except BlockingIOError:
                pass
        if r:
            try:
                d = raw.recv(1 << 20)
            except ConnectionResetError:
                how = 'reset'
                break
            if not tls:
                if not d:
                    how = 'eof'
                    break
                got += d
                continue
            if d:
                tls[1].write(d)
            else:
                tls[1].write_eof()
            done = False
            while True:
                try:
                    x = tls[0].read(1 << 20)
                    if not x:
                        how, done = 'close_notify', True
                        break
                    got += x
                except ssl.SSLWantReadError:
                    break
                except ssl.SSLZeroReturnError:
                    how, done = 'close_notify', True
                    break
                except ssl.SSLError as e:
                    how, done = 'eof' if not d else 'error %s' % e, True
                    break
            if done:
                break
    back = unframe(bytes(got)) if chain.endswith('framing') else bytes(got)
    print(len(back), 'same' if back == payload else 'different', how)


def request_then_fin(cert, text):
    # One request and a FIN right behind it: every byte until the server's
    # end (at most 8 MiB).
    raw = connect()
    if cert != '-':
        t, inc, out = tls_over(raw, cert, '1.3')
        t.write(text.encode())
        raw.sendall(out.read())
    else:
        raw.sendall(text.encode())
    raw.shutdown(socket.SHUT_WR)
    got, plain = bytearray(), bytearray()
    while len(got) < 8 << 20:
        try:
            d = raw.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not d:
            break
        got += d
        if cert != '-':
            inc.write(d)
            try:
                while True:
                    x = t.read(65536)
                    if not x:
                        break
                    plain += x
            except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                pass
    return bytes(plain if cert != '-' else got)


def http_fin(cert, path):
    body = request_then_fin(cert, 'GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n' % path)
    print(body.count(b'HTTP/1.1 '), len(body))


def ws_fin():
    key = 'dGhlIHNhbXBsZSBub25jZQ=='
    raw = connect()
    raw.sendall(('GET /echo HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                 'Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n' % key).encode())
    head = b''
    while b'\r\n\r\n' not in head:
        d = raw.recv(1)
        if not d:
            print('no upgrade')
            return
        head += d
    mask = b'\x01\x02\x03\x04'
    text = b'hello'
    raw.sendall(b'\x81' + bytes([0x80 | len(text)]) + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(text)))
    raw.shutdown(socket.SHUT_WR)
    got = bytearray()
    while len(got) < 8 << 20:
        try:
            d = raw.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not d:
            break
        got += d
    print(got[:16].hex(), len(got))


def ws_too_big(cert, silent):
    # A blocking client, over TLS when a certificate is given, sends one
    # message of 64 MiB, past the server's limit, and reads only once it is
    # all sent, as a simple client does; prints the close code it read
    # (None: the connection died first).
    raw = connect()
    raw.settimeout(120)
    s = raw
    if cert != '-':
        ctx = ssl.create_default_context(cafile=cert)
        s = ctx.wrap_socket(raw, server_hostname='localhost')
    key = 'dGhlIHNhbXBsZSBub25jZQ=='
    s.sendall(('GET /echo HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n'
               'Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n' % key).encode())
    head = b''
    while b'\r\n\r\n' not in head:
        d = s.recv(1)
        if not d:
            print('no upgrade')
            return
        head += d
    n = 64 << 20
    # A zero mask leaves the payload as it is.
    s.sendall(b'\x82\xff' + struct.pack('>Q', n) + bytes(4))
    chunk = bytes(1 << 20)
    try:
        # A silent peer stops after a first part and neither sends nor
        # closes: the server's wait for the rest must end on its own.
        for _ in range(1 if silent == 'silent' else n >> 20):
            s.sendall(chunk)
    except (OSError, ssl.SSLError) as e:
        print('send failed:', e, file=sys.stderr)
    got = b''
    try:
        while len(got) < 4 or len(got) < 2 + (got[1] & 0x7f):
            d = s.recv(65536)
            if not d:
                break
            got += d
    except (OSError, ssl.SSLError) as e:
        print('read failed:', e, file=sys.stderr)
    if len(got) >= 4 and got[0] == 0x88:
        rest = b''
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    break
                rest += d
        except (OSError, ssl.SSLError) as e:
            print('read failed:', e, file=sys.stderr)
        print('close', struct.unpack('>H', got[2:4])[0], 'then', len(rest) + len(got) - 2 - (got[1] & 0x7f))
    else:
        print('close None', got[:8].hex())


def upload_close():
    # An upload that asks for "Connection: close", the socket kept open:
    # prints whether the server closed it after its answer.
    raw = connect()
    raw.settimeout(20)
    body = b'wxyz'
    raw.sendall(b'POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\n'
                b'file-name: c.bin\r\nfile-size: 4\r\nslices: 1\r\nContent-Length: 4\r\n\r\n' + body)
    got = b''
    try:
        while True:
            d = raw.recv(65536)
            if not d:
                print(got.split(b' ')[1].decode(), 'closed')
                return
            got += d
    except socket.timeout:
        print(got.split(b' ')[1].decode() if got else '-', 'open')


def flood():
    # Sends without reading until the server stops taking bytes (3 s without
    # progress, or 256 MiB); prints how much it took, then reads the echo of
    # all of it after a half-close.
    raw = connect()
    raw.setblocking(False)
    block = bytes(range(251)) * 261
    sent, last = 0, time.time()
    while sent < 256 << 20 and time.time() - last < 3:
        _, w, _ = select.select([], [raw], [], 0.2)
        if w:
            try:
                sent += raw.send(block)
                last = time.time()
            except BlockingIOError:
                pass
    print('sent', sent, flush=True)
    sys.stdin.readline()
    raw.setblocking(True)
    raw.shutdown(socket.SHUT_WR)
    got = 0
    while True:
        d = raw.recv(1 << 20)
        if not d:
            break
        got += len(d)
    print('back', got, flush=True)


def reset(kind, cert):
    # 32 MiB sent (in TLS records with tls), nothing read, then a reset.
    raw = connect()
    tls = tls_over(raw, cert, '1.3') if kind == 'tls' else None
    raw.setblocking(False)
    block, pending, sent, last = b'r' * 65536, b'', 0, time.time()
    while sent < 32 << 20 and time.time() - last < 2:
        if not pending:
            if tls:
                tls[0].write(block)
                pending = tls[2].read()
            else:
                pending = block
        _, w, _ = select.select([], [raw], [], 0.2)
        if w:
            try:
                n = raw.send(pending)
                pending = pending[n:]
                sent += n
                last = time.time()
            except BlockingIOError:
                pass
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    raw.close()
    print('reset')


mode = sys.argv[1]
if mode == 'stream':
    stream(sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]), sys.argv[7])
elif mode == 'httpfin':
    http_fin(sys.argv[3], sys.argv[4])
elif mode == 'wsfin':
    ws_fin()
elif mode == 'wstoobig':
    ws_too_big(sys.argv[3], sys.argv[4])
elif mode == 'upload':
    upload_close()
elif mode == 'flood':
    flood()
elif mode == 'reset':
    reset(sys.argv[3], sys.argv[4])
)PY";

// The server runs natively here (not under an emulator or wine): its
// descriptors and memory can be read from /proc.
bool serverIsNative() { return kLoader.empty(); }

// The process's open sockets (timers and event descriptors that pooled
// handles keep are not counted: they are reused, not leaked).
int countOpenFds(int pid) {
    std::string base = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(base.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256];
        ssize_t len = readlink((base + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).compare(0, 7, "socket:") == 0) ++n;
    }
    closedir(d);
    return n;
}

long rssKiB(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// What a process is doing, for a server that did not answer in time: its
// state and each thread's name, state and kernel wait ("gone" once reaped,
// state Z once ended).
std::string processReport(int pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string report = "process " + std::to_string(pid) + ":";
    DIR* tasks = opendir((base + "/task").c_str());
    if (!tasks) return report + " gone";
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = base + "/task/" + e->d_name;
        std::string stat = test_support::readFile(task + "/stat");
        size_t close = stat.rfind(')');
        std::string comm = test_support::readFile(task + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        report += std::string(" [") + e->d_name + " " + comm + " " +
                  (close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?") + " " +
                  test_support::readFile(task + "/wchan") + "]";
    }
    closedir(tasks);
    return report;
}

// CPU time (user + system, in clock ticks) the process has used.
long cpuTicks(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = all.rfind(')');
    if (p == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = p + 2; i <= all.size(); ++i) {
        if (i == all.size() || all[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += all[i];
        }
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 here.
    return fields.size() > 13 ? std::atol(fields[11].c_str()) + std::atol(fields[12].c_str()) : -1;
}

class EndOfStream : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<ChildProcess> server;
    int port = 0;

    void SetUp() override {
        ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                               "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                               dir.path() + "/key.pem -out " + dir.path() + "/cert.pem >/dev/null 2>&1")
                                  .c_str()),
                  0);
        ASSERT_TRUE(dir.write("peer.py", kPeer));
        ASSERT_TRUE(dir.write("a.txt", "file a\n"));
    }
    std::string cert() const { return dir.path() + "/cert.pem"; }
    // Runs the Python peer; its output.
    std::string peer(const std::string& args) const {
        return runCommand("timeout 200 /usr/bin/python3 " + dir.path() + "/peer.py " + args + " 2>&1");
    }

    void start(const std::vector<std::string>& args) {
        stop();
        server.reset(new ChildProcess());
        ASSERT_TRUE(server->start(args, {}, kLoader));
        std::string line;
        ASSERT_TRUE(server->readLine(line, 30000)) << "no port line within 30 s; " << processReport(server->pid());
        ASSERT_EQ(line.compare(0, 5, "port "), 0) << line;
        port = std::atoi(line.c_str() + 5);
        ASSERT_GT(port, 0);
    }
    void serve(const std::string& chain) {
        start({kEcho, "server", "--chain", chain, "--cert", cert(), "--key", dir.path() + "/key.pem"});
    }
    void serveHttp(bool tls) {
        std::vector<std::string> args{kEcho, "http", "--root", dir.path()};
        if (tls) args.insert(args.end(), {"--cert", cert(), "--key", dir.path() + "/key.pem"});
        start(args);
    }
    // Ends the server with SIGTERM: 0 when it ended in time.
    int stop() {
        if (!server) return 0;
        server->signal(SIGTERM);
        int rc = server->wait(20000);
        // Under Wine the loader dies of the signal itself (the Windows
        // program ends on console events, which a Unix signal is not):
        // ended in time all the same.
        if (!serverIsNative() && rc == 128 + SIGTERM) rc = 0;
        server.reset();
        return rc;
    }
    // Waits (up to 20 s) for the server's descriptors to fall back to n.
    int fdsSettleTo(int n) {
        int now = countOpenFds(server->pid());
        for (int i = 0; i < 200 && now > n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            now = countOpenFds(server->pid());
        }
        return now;
    }
};

// N bytes, then the peer's end: all N come back, then the server's end.
struct StreamRow {
    const char* chain;   // the server's chain
    const char* end;     // the peer's end: half (shutdown), notify (close_notify), fin (TLS without it)
    const char* tls;     // the TLS version, "-" for none
    bool socat;          // socat with a file on its input instead of the Python peer
    bool linuxOnly;
};

const StreamRow kStreamRows[] = {
    {"raw", "half", "-", true, true},
    {"raw", "half", "-", false, false},
    {"framing", "half", "-", false, false},
    {"tls", "notify", "1.3", false, false},
    {"tls", "notify", "1.2", false, false},
    {"tls", "fin", "1.3", false, false},
    {"tls", "fin", "1.2", false, false},
    {"tls", "notify", "1.3", true, true},
    {"tls+framing", "notify", "1.3", false, false},
    {"tls+framing", "fin", "1.2", false, false},
};

const unsigned kSizes[] = {1, 64 * 1024, 64 * 1024 * 1024};

}  // namespace

TEST_F(EndOfStream, EveryChainEchoesAllBytesBeforeItsEnd) {
    for (const StreamRow& row : kStreamRows) {
        if (row.linuxOnly && !serverIsNative()) continue;
        serve(row.chain);
        for (unsigned n : kSizes) {
            SCOPED_TRACE(std::string(row.chain) + " " + row.end + " " + row.tls + (row.socat ? " socat" : "") + " " +
                         std::to_string(n));
            std::string out;
            if (row.socat) {
                std::string target = std::string(row.chain) == "raw"
                                         ? "TCP:127.0.0.1:" + std::to_string(port)
                                         : "OPENSSL:127.0.0.1:" + std::to_string(port) + ",cafile=" + cert() +
                                               ",commonname=localhost";
                out = runCommand("head -c " + std::to_string(n) + " /dev/zero > " + dir.path() + "/in.bin && timeout 200 socat -t60 -T60 - " +
                                 target + " < " + dir.path() + "/in.bin 2>/dev/null | wc -c");
                EXPECT_EQ(std::atol(out.c_str()), static_cast<long>(n));
            } else {
                out = peer("stream " + std::to_string(port) + " " + row.chain + " " +
                           (std::string(row.end) == "half" ? "none" : row.end) + " " + row.tls + " " + std::to_string(n) +
                           " " + cert());
                // TLS ends with the server's close_notify, unless the peer
                // left without its own.
                std::string how = std::string(row.end) == "notify" ? "close_notify" : "eof";
                if (std::string(row.end) == "fin") how = "close_notify";
                EXPECT_EQ(out, std::to_string(n) + " same " + how + "\n");
            }
        }
        EXPECT_EQ(stop(), 0);
    }
}

// A request with the peer's FIN right behind it is answered once, then the
// connection closes; the server's descriptors come back and it stays idle.
TEST_F(EndOfStream, AFinBehindARequestIsAnsweredOnceThenClosed) {
    struct Row {
        bool tls;
        const char* path;
    } rows[] = {{false, "/a.txt"}, {false, "/echo/x"}, {false, "*"}, {true, "/a.txt"}, {true, "/echo/x"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.tls ? "https " : "http ") + row.path);
        serveHttp(row.tls);
        int fds = serverIsNative() ? countOpenFds(server->pid()) : 0;
        std::string out = peer("httpfin " + std::to_string(port) + " " + (row.tls ? cert() : "-") + " '" + row.path + "'");
        EXPECT_EQ(out.compare(0, 2, "1 "), 0) << out;
        if (serverIsNative()) {
            EXPECT_EQ(fdsSettleTo(fds), fds);
            long before = cpuTicks(server->pid());
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // An idle server: far less than the second's worth of ticks a
            // loop without end burns.
            EXPECT_LT(cpuTicks(server->pid()) - before, 30);
        }
        EXPECT_EQ(stop(), 0);
    }
}

// curl's ordinary request still gets its answer (the common case next to
// the FIN rows above).
TEST_F(EndOfStream, CurlGetsTheFileAndTheEcho) {
    serveHttp(false);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(runCommand("timeout 30 curl -s " + base + "/a.txt"), "file a\n");
    EXPECT_NE(runCommand("timeout 30 curl -s " + base + "/echo/y").find("path /echo/y"), std::string::npos);
}

// A WebSocket peer that sends one message and then its FIN (no close frame)
// gets the echo of that message once, and nothing after it.
TEST_F(EndOfStream, AWebSocketFinWithoutCloseFrameEndsTheConnection) {
    serveHttp(false);
    std::string out = peer("wsfin " + std::to_string(port));
    EXPECT_EQ(out, "810568656c6c6f 7\n");
    EXPECT_EQ(stop(), 0);
}

// A WebSocket client that sends a message past the server's limit, and
// reads only once it is all sent, gets the close 1009, plain and over TLS:
// the server goes on reading (and dropping) the rest of the message after
// its close, so that the client's write in flight does not fail before it
// reads the close, and nothing after it.
// A client that goes silent after the first part of such a message, and
// does not close, is closed by the server after a short while.
TEST_F(EndOfStream, AMessageTooBigGetsItsCloseWhileStillBeingSent) {
    for (const char* how : {"all", "silent"}) {
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + how);
            serveHttp(tls);
            EXPECT_EQ(peer("wstoobig " + std::to_string(port) + " " + (tls ? cert() : std::string("-")) + " " + how),
                      "close 1009 then 0\n");
            EXPECT_EQ(stop(), 0);
        }
    }
}

// A peer that sends without reading is no longer read from once the
// server's writes to it pile up; the echo of all it sent comes back after
// its half-close, and the server's memory stays bounded meanwhile.
TEST_F(EndOfStream, APeerThatDoesNotReadIsNotReadFromWithoutEnd) {
    // Under Wine the program runs in the loader's process (the same pid):
    // its memory is read from /proc all the same.
    serve("raw");
    long rssBefore = rssKiB(server->pid());
    ChildProcess p;
    ASSERT_TRUE(p.start({"/usr/bin/python3", dir.path() + "/peer.py", "flood", std::to_string(port)}));
    std::string line;
    ASSERT_TRUE(p.readLine(line, 120000));
    long sent = std::atol(line.c_str() + 5);
    long rss = rssKiB(server->pid());
    // Without a bound the whole 256 MiB is taken in.
    EXPECT_LT(sent, 64L << 20) << line;
    EXPECT_LT(rss - rssBefore, 64L * 1024) << rss;
    ASSERT_TRUE(p.writeLine("go"));
    ASSERT_TRUE(p.readLine(line, 120000));
    EXPECT_EQ(line, "back " + std::to_string(sent));
    EXPECT_EQ(p.wait(30000), 0);
    EXPECT_EQ(stop(), 0);
}

// A reset in the middle of the server's writes ends that connection: the
// server's descriptors come back, and it still serves the next peer.
TEST_F(EndOfStream, AResetMidWriteLeavesNothingOpen) {
    for (const char* chain : {"raw", "tls"}) {
        SCOPED_TRACE(chain);
        serve(chain);
        int fds = serverIsNative() ? countOpenFds(server->pid()) : 0;
        EXPECT_EQ(peer("reset " + std::to_string(port) + " " + chain + " " + cert()), "reset\n");
        if (serverIsNative()) {
            EXPECT_EQ(fdsSettleTo(fds), fds);
        }
        std::string out = peer("stream " + std::to_string(port) + " " + chain + " " + (std::string(chain) == "raw" ? "none" : "notify") +
                   " 1.3 1000 " + cert());
        EXPECT_EQ(out, std::string("1000 same ") + (std::string(chain) == "raw" ? "eof" : "close_notify") + "\n");
        EXPECT_EQ(stop(), 0);
    }
}

// An upload answered with "Connection: close" closes its connection once
// the answer is out, as every other such answer does, while the client
// still holds its side open.
TEST_F(EndOfStream, AnUploadAnsweredWithConnectionCloseCloses) {
    ASSERT_EQ(std::system(("mkdir -p " + dir.path() + "/upload").c_str()), 0);
    serveHttp(false);
    EXPECT_EQ(peer("upload " + std::to_string(port)), "200 closed\n");
    EXPECT_EQ(stop(), 0);
}
