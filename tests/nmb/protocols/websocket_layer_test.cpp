// The HTTP layer's WebSocket sub-type on the engine, against Python's
// websockets library: as a server (an HTTP chain upgraded by the client's
// request) echoing to the Python client, and as a client (a WebSocket chain)
// talking to the Python server. Both Python ends ping every half second and
// wait for their own pings' answers before they go on, so a missing pong
// fails the test instead of going unnoticed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/core/message.h"
#include "nmb/protocols/lp_http.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/core/socket_layer.h"
#include "support/child_process.h"
#include "tests/nmb/protocols/engine_harness.h"
#include "tests/nmb/protocols/python_websockets.h"

using test_support::ChildProcess;
using test_support::TempDir;

namespace {


struct Tally {
    std::atomic<int> accepted{0}, echoed{0}, finished{0}, failed{0};
};

// Server (type 0): echoes every message with its own type; a close (an
// empty read) ends it. Client (type 1): sends "hello", then 70000 binary
// bytes, checks both echoes, then waits for "pinged" and closes.
class WsContext : public Context_t {
public:
    WsContext(Context_Manager_t* m, char type, Tally* t) : Context_t(m), m_type(type), m_tally(t) {}
    char type() override { return m_type; }
    void Init(bool) override { m_step = 0; }
    Nimbo::Context_Evaluate_e execMessage(Message_t* m) override {
        LP_HTTP* http = static_cast<LP_HTTP*>(findProtocol(m_mainHandle, PROTOCOL_HTTP, PROTOCOL_NONE));
        switch (m->m_type) {
            case MSG_ACCEPT:
            case MSG_CONNECT:
                if (m->m_result != 0 || !http) return fail();
                if (m_type == 0) ++m_tally->accepted;
                if (m_type == 1 && !send(http, WS_TEXT, "hello")) return fail();
                return more();
            case MSG_READ: {
                if (m->m_result != 0) return fail();
                if (m->m_size == 0) {
                    // The peer's close: answered by the layer.
                    if (m_type == 1) {
                        if (m_step != 3) return fail();
                        ++m_tally->finished;
                    }
                    return Nimbo::CONTEXT_QUIT_OK;
                }
                std::string got(m->m_data, m->m_size);
                if (m_type == 0) {
                    ++m_tally->echoed;
                    if (!send(http, http->readMessageType() == 2 ? WS_BINARY : WS_TEXT, got)) return fail();
                    return more();
                }
                if (m_step == 0 && got == "hello") {
                    m_step = 1;
                    if (!send(http, WS_BINARY, big())) return fail();
                } else if (m_step == 1 && got == big() && http->readMessageType() == 2) {
                    m_step = 2;
                } else if (m_step == 2 && got == "pinged") {
                    m_step = 3;
                    if (http->sendWsCloseMessage() != Nimbo::CONTEXT_QUIT_OK) return fail();
                } else {
                    return fail();
                }
                return more();
            }
            case MSG_WRITE:
                return m->m_result == 0 ? Nimbo::CONTEXT_CONTINUE : fail();
            default:
                return Nimbo::CONTEXT_CONTINUE;
        }
    }
    static std::string big() {
        std::string s(70000, '\0');
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7);
        return s;
    }

private:
    bool send(LP_HTTP* http, WebSockets_OpCode kind, const std::string& s) {
        http->writeOpCode(kind);
        return HandleWrite(m_mainHandle, s.data(), static_cast<unsigned>(s.size())) == 0;
    }
    Nimbo::Context_Evaluate_e more() {
        return HandleRead(m_mainHandle, 8192) == 0 ? Nimbo::CONTEXT_CONTINUE : fail();
    }
    Nimbo::Context_Evaluate_e fail() {
        ++m_tally->failed;
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    char m_type;
    Tally* m_tally;
    int m_step = 0;
};

typedef nmb_test::ContextsOf<WsContext, Tally> WsManager;

class WebSocketLayer : public ::testing::Test {
protected:
    TempDir dir;
    Tally tally;
    Message_Pool_t messages;
    Handle_Pool_t handles;
    WsManager manager{&messages, &handles, &tally};
    HTTP_Parms http;
    // The listener's list: the engine's workers read it until the stop in
    // TearDown, so it lives as long as the fixture.
    Logical_Protocols_Parms parms;

    void SetUp() override {
        if (!ws_python::available()) GTEST_SKIP() << "python3-websockets is not installed (tools/setup.sh installs it)";
        LP_HTTP::registerLayer();
        http.hostName = "test";
        HTTP_Site site;
        site.url = "/";
        site.rootPath = dir.path() + "/";
        site.defaultPage = "index.html";
        site.dynRequests.add("/echo");
        http.sites.sites["/"] = site;
        ASSERT_EQ(manager.start(), 0);
    }
    void TearDown() override {
        manager.stop();
        EXPECT_TRUE(nmb::engine::waitIdle(&manager, 10000));
    }
    int listen(Logical_Protocols_Parms* parms) { return nmb_test::listenThrough(manager, parms); }
    template <class Cond>
    bool waitFor(Cond c, int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (c()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};


}  // namespace

TEST_F(WebSocketLayer, PythonClientIsEchoedByAnUpgradedHttpServer) {
    parms.addHTTP(&http);
    int port = listen(&parms);
    ASSERT_GT(port, 0);
    dir.write("client.py", ws_python::kClient);
    ChildProcess py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", dir.path() + "/client.py", std::to_string(port)}));
    std::string line;
    ASSERT_TRUE(py.readLine(line, 120000));
    EXPECT_EQ(line, "ok 1000");
    EXPECT_EQ(py.wait(30000), 0);
    EXPECT_EQ(tally.accepted.load(), 1);
    EXPECT_EQ(tally.echoed.load(), 6);
    EXPECT_EQ(tally.failed.load(), 0);
}

TEST_F(WebSocketLayer, ClientChainTalksToPythonServer) {
    dir.write("server.py", ws_python::kServer);
    ChildProcess py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", dir.path() + "/server.py"}));
    std::string line;
    ASSERT_TRUE(py.readLine(line, 30000));
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    unsigned port = static_cast<unsigned>(std::atoi(line.c_str() + 5));

    parms.addWebSocket(&http);
    ASSERT_TRUE(nmb_test::connectThrough(manager, &parms, port, 1));
    ASSERT_TRUE(waitFor([&] { return tally.finished + tally.failed >= 1; }, 120));
    EXPECT_EQ(tally.finished.load(), 1);
    EXPECT_EQ(tally.failed.load(), 0);
    ASSERT_TRUE(py.readLine(line, 30000));
    EXPECT_EQ(line, "closed 1000");
}

namespace {

// A raw client (Python sockets, frames built by hand): for each case it
// upgrades a fresh connection, sends the case's bytes and prints what came
// back until the server closed ("text:..", "binary:<n>", "close:<code>",
// "eof", or "open" when nothing ended the connection within 60 s).
const char* const kRawClient = R"PY(
import base64, os, socket, struct, sys
port = int(sys.argv[1])
def frame(op, payload, fin=True, mask=True):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | op])
    bit = 0x80 if mask else 0
    if n < 126: head += bytes([bit | n])
    elif n < 65536: head += bytes([bit | 126]) + struct.pack('!H', n)
    else: head += bytes([bit | 127]) + struct.pack('!Q', n)
    if mask:
        key = os.urandom(4)
        head += key
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return head + payload
def events(s, buf):
    out = []
    while True:
        while len(buf) >= 2:
            n = buf[1] & 0x7F
            at = 2
            if n == 126: n, at = struct.unpack('!H', buf[2:4])[0], 4
            elif n == 127: n, at = struct.unpack('!Q', buf[2:10])[0], 10
            if buf[1] & 0x80 or len(buf) < at + n: break
            op, body, buf = buf[0] & 0x0F, buf[at:at + n], buf[at + n:]
            if op == 1: out.append('text:' + body.decode('utf-8', 'backslashreplace'))
            elif op == 2: out.append('binary:%d' % len(body))
            elif op == 8: out.append('close:%d' % struct.unpack('!H', body[:2])[0] if len(body) >= 2 else 'close')
            else: out.append('op%d' % op)
        try:
            d = s.recv(65536)
        except socket.timeout:
            return out + ['open']
        except ConnectionResetError:
            return out + ['reset']
        if not d: return out + ['eof']
        buf += d
def session(wire):
    s = socket.create_connection(('127.0.0.1', port), timeout=60)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(('GET /echo HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n'
               'Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n' % key).encode())
    buf = b''
    while b'\r\n\r\n' not in buf:
        d = s.recv(4096)
        if not d: return ['no upgrade']
        buf += d
    head, buf = buf.split(b'\r\n\r\n', 1)
    if b' 101 ' not in head.split(b'\r\n')[0]: return ['no upgrade']
    s.sendall(wire)
    out = events(s, buf)
    s.close()
    return out
cases = [
    ('unmasked text', b'\x81\x05hello'),
    ('unmasked binary', frame(2, b'\x00\x01', mask=False)),
    ('unmasked ping', frame(9, b'p', mask=False)),
    ('masked then unmasked', frame(1, b'one') + frame(1, b'two', mask=False)),
    ('text not UTF-8', frame(1, b'\xff\xfe\xc3\x28')),
    ('bad byte in a later fragment', frame(1, b'ab\xc3', fin=False) + frame(0, b'\x28')),
    ('text ends inside a character', frame(1, b'ab\xe2\x82')),
    ('character cut between fragments', frame(1, b'ab\xc3', fin=False) + frame(0, b'\xa9!') + frame(8, b'\x03\xe8')),
    ('binary not UTF-8', frame(2, b'\xff\xfe') + frame(8, b'\x03\xe8')),
]
# Close codes: those that may not be sent are refused with 1002, the others
# answered with 1000.
cases += [('close %d' % code, frame(8, struct.pack('!H', code) + b'bye'))
          for code in (999, 1004, 1005, 1006, 1015, 2999, 5000, 1001, 3000, 4999)]
for name, wire in cases:
    print(name + ': ' + ' '.join(session(wire)), flush=True)
)PY";

// Python's websockets library sends a text frame that is not UTF-8, or a
// close frame with the code given as second argument (its frame writer
// takes the bytes as they are), and prints the close code the server
// answered with.
const char* const kLibraryClient = R"PY(
import asyncio, struct, sys, websockets
async def main():
    uri = "ws://127.0.0.1:%s/echo" % sys.argv[1]
    async with websockets.connect(uri, origin="http://localhost", ping_interval=None, close_timeout=60) as ws:
        if len(sys.argv) > 2:
            await ws.write_frame(True, 0x8, struct.pack("!H", int(sys.argv[2])))
        else:
            await ws.write_frame(True, 0x1, b"\xff\xfe\xc3\x28")
        try:
            await asyncio.wait_for(ws.recv(), 60)
            print("echoed", flush=True)
        except websockets.exceptions.ConnectionClosed as e:
            print("closed", e.rcvd.code if e.rcvd else None, flush=True)
asyncio.run(main())
)PY";

// A raw server: answers the upgrade, reads the client's first frame, sends
// a masked text frame back, and prints the close code of the client's
// answer (unmasked with the client's key) and whether the connection ended.
const char* const kRawServer = R"PY(
import base64, hashlib, socket, struct, os
ls = socket.socket()
ls.bind(('127.0.0.1', 0))
ls.listen(1)
print('port', ls.getsockname()[1], flush=True)
ls.settimeout(60)
c, _ = ls.accept()
c.settimeout(60)
buf = b''
while b'\r\n\r\n' not in buf:
    d = c.recv(4096)
    if not d:
        print('eof before the handshake', flush=True)
        raise SystemExit
    buf += d
head, buf = buf.split(b'\r\n\r\n', 1)
key = [l.split(b':', 1)[1].strip() for l in head.split(b'\r\n') if l.lower().startswith(b'sec-websocket-key:')][0]
accept = base64.b64encode(hashlib.sha1(key + b'258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest())
c.sendall(b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
          b'Sec-WebSocket-Accept: ' + accept + b'\r\n\r\n')
out = []
seen = 0
while True:
    while len(buf) >= 2 and len(buf) >= 2 + 4 * (buf[1] >> 7) + (buf[1] & 0x7F):
        op, n, masked = buf[0] & 0x0F, buf[1] & 0x7F, buf[1] >> 7
        k = buf[2:6] if masked else b'\0\0\0\0'
        at = 6 if masked else 2
        body = bytes(b ^ k[i % 4] for i, b in enumerate(buf[at:at + n]))
        buf = buf[at + n:]
        seen += 1
        if seen == 1:
            mk = os.urandom(4)
            c.sendall(bytes([0x81, 0x80 | len(body)]) + mk + bytes(b ^ mk[i % 4] for i, b in enumerate(body)))
        elif op == 8:
            out.append('close:%d' % struct.unpack('!H', body[:2])[0])
        else:
            out.append('op%d' % op)
    try:
        d = c.recv(65536)
    except socket.timeout:
        out.append('open')
        break
    except ConnectionResetError:
        out.append('reset')
        break
    if not d:
        out.append('eof')
        break
    buf += d
print(' '.join(out), flush=True)
)PY";

}  // namespace

// RFC 6455: a server fails the connection with 1002 on an unmasked frame
// from its client, and with 1007 on a text message that is not UTF-8
// (checked across fragments); the server closes the connection after its
// close frame.
TEST_F(WebSocketLayer, RawClientFramesBreakingTheRulesAreClosedWithTheirCode) {
    parms.addHTTP(&http);
    int port = listen(&parms);
    ASSERT_GT(port, 0);
    dir.write("raw.py", kRawClient);
    ChildProcess py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", dir.path() + "/raw.py", std::to_string(port)}));
    const std::vector<std::string> expected = {
        "unmasked text: close:1002 eof",
        "unmasked binary: close:1002 eof",
        "unmasked ping: close:1002 eof",
        "masked then unmasked: text:one close:1002 eof",
        "text not UTF-8: close:1007 eof",
        "bad byte in a later fragment: close:1007 eof",
        "text ends inside a character: close:1007 eof",
        "character cut between fragments: text:ab\xc3\xa9! close:1000 eof",
        "binary not UTF-8: binary:2 close:1000 eof",
        "close 999: close:1002 eof",
        "close 1004: close:1002 eof",
        "close 1005: close:1002 eof",
        "close 1006: close:1002 eof",
        "close 1015: close:1002 eof",
        "close 2999: close:1002 eof",
        "close 5000: close:1002 eof",
        "close 1001: close:1000 eof",
        "close 3000: close:1000 eof",
        "close 4999: close:1000 eof",
    };
    for (const std::string& want : expected) {
        std::string line;
        ASSERT_TRUE(py.readLine(line, 300000)) << "waiting for: " << want;
        EXPECT_EQ(line, want);
    }
    EXPECT_EQ(py.wait(30000), 0);
}

TEST_F(WebSocketLayer, PythonLibrarySeesCloseCode1007ForATextThatIsNotUtf8) {
    parms.addHTTP(&http);
    int port = listen(&parms);
    ASSERT_GT(port, 0);
    dir.write("lib.py", kLibraryClient);
    ChildProcess py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", dir.path() + "/lib.py", std::to_string(port)}));
    std::string line;
    ASSERT_TRUE(py.readLine(line, 120000));
    EXPECT_EQ(line, "closed 1007");
    EXPECT_EQ(py.wait(30000), 0);
}

// RFC 6455 7.4: close codes 1005 and 1006 stand for "none" and "no close
// frame" and may not be sent; the library hears 1002 for them, 1000 for an
// allowed code.
TEST_F(WebSocketLayer, PythonLibraryHearsCloseCode1002ForACodeThatMayNotBeSent) {
    parms.addHTTP(&http);
    int port = listen(&parms);
    ASSERT_GT(port, 0);
    dir.write("lib.py", kLibraryClient);
    for (const char* code : {"1005", "1006", "4000"}) {
        ChildProcess py;
        ASSERT_TRUE(py.start({"/usr/bin/python3", dir.path() + "/lib.py", std::to_string(port), code}));
        std::string line;
        ASSERT_TRUE(py.readLine(line, 120000)) << code;
        EXPECT_EQ(line, std::string("closed ") + (code[0] == '4' ? "1000" : "1002")) << code;
        EXPECT_EQ(py.wait(30000), 0);
    }
}

// RFC 6455: a client fails the connection with 1002 on a masked frame from
// its server.
TEST_F(WebSocketLayer, ClientChainClosesWith1002OnAMaskedServerFrame) {
    dir.write("server.py", kRawServer);
    ChildProcess py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", dir.path() + "/server.py"}));
    std::string line;
    ASSERT_TRUE(py.readLine(line, 30000));
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    unsigned port = static_cast<unsigned>(std::atoi(line.c_str() + 5));

    parms.addWebSocket(&http);
    ASSERT_TRUE(nmb_test::connectThrough(manager, &parms, port, 1));
    ASSERT_TRUE(py.readLine(line, 120000));
    EXPECT_EQ(line, "close:1002 eof");
    ASSERT_TRUE(waitFor([&] { return tally.failed >= 1; }, 60));
    EXPECT_EQ(tally.finished.load(), 0);
    EXPECT_EQ(py.wait(30000), 0);
}
