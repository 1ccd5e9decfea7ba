// The WebSocket frame reader, writer and handshake keys against a real peer:
// Python's websockets library as a client (our end answers the upgrade,
// echoes, and answers the client's pings) and as a server (our end sends the
// upgrade with a random key and masked frames, as real servers demand). The
// Python side pings every half second and waits for its own pings' pongs
// before it goes on, so a missing pong fails the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "nmb/protocols/lp_websocket.h"
#include "support/child_process.h"
#include "tests/nmb/protocols/python_websockets.h"

using namespace nmb_ws;
using test_support::ChildProcess;
using test_support::TempDir;

namespace {


// Reads until the end of an HTTP head; the bytes after it stay in rest.
bool readHead(int fd, std::string& head, std::string& rest, int ms) {
    std::string buf;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = buf.substr(0, end + 4);
            rest = buf.substr(end + 4);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char tmp[4096];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
    return false;
}

// The value of a header of an HTTP head (names compared without case).
std::string headerOf(const std::string& head, const std::string& name) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        size_t colon = head.find(':', at);
        size_t eol = head.find("\r\n", at);
        if (colon == std::string::npos || eol == std::string::npos || colon > eol) continue;
        if (strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 && colon - at == name.size()) {
            size_t v = colon + 1;
            while (v < eol && head[v] == ' ') ++v;
            return head.substr(v, eol - v);
        }
    }
    return std::string();
}

bool sendAll(int fd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
        ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Our end of a connection: the endpoint of the HTTP layer with a sink that
// writes to the socket; messages are collected and, when echo is set, sent
// back with their own type.
struct Session : WebSocket_Endpoint::Sink {
    Session(int f, bool client, bool e) : fd(f), echo(e), ep(client, 0) {}
    int fd;
    bool echo;
    WebSocket_Endpoint ep;
    bool done = false;  // a close or an error ended the session
    bool failed = false;
    std::vector<std::string> messages;

    Nimbo::Context_Evaluate_e deliverMessage(char* data, unsigned n) override {
        messages.emplace_back(data ? data : "", n);
        if (!echo) return Nimbo::CONTEXT_CONTINUE;
        ep.writeOpCode(ep.readMessageType() == 2 ? WS_BINARY : WS_TEXT);
        std::string out;
        return ep.encode(data, n, out) && sendRaw(out) == 0 ? Nimbo::CONTEXT_CONTINUE
                                                            : Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    Nimbo::Context_Evaluate_e deliverClose() override { return Nimbo::CONTEXT_QUIT_OK; }
    int sendRaw(const std::string& bytes) override { return sendAll(fd, bytes) ? 0 : -1; }
    Nimbo::Context_Evaluate_e fail(int) override {
        failed = true;
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    bool pump(const std::string& bytes) {
        if (ep.onRead(bytes.data(), bytes.size(), *this) != Nimbo::CONTEXT_CONTINUE || ep.closeReceived()) done = true;
        return !failed;
    }
    // Runs until until() holds, the session ends, or ms pass.
    template <class Until>
    void runUntil(Until until, int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!until() && !done && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            pump(std::string(buf, static_cast<size_t>(n)));
        }
    }
};


}  // namespace

TEST(WebSocketPeer, PythonClientAgainstOurServerEnd) {
    if (!ws_python::available()) GTEST_SKIP() << "python3-websockets is not installed (tools/setup.sh installs it)";
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);

    TempDir dir;
    dir.write("client.py", ws_python::kClient);
    ChildProcess py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", dir.path() + "/client.py", std::to_string(ntohs(a.sin_port))}));
    pollfd p{ls, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    int fd = accept(ls, nullptr, nullptr);
    close(ls);
    ASSERT_GE(fd, 0);

    std::string head, rest;
    ASSERT_TRUE(readHead(fd, head, rest, 30000));
    std::string key = headerOf(head, "Sec-WebSocket-Key");
    EXPECT_TRUE(isValidClientKey(key)) << head;
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n";
    for (auto& h : serverHandshakeHeaders(headerOf(head, "Origin"), headerOf(head, "Host"), key))
        answer += h.first + ": " + h.second + "\r\n";
    ASSERT_TRUE(sendAll(fd, answer + "\r\n"));

    Session s(fd, false, true);
    ASSERT_TRUE(s.pump(rest));
    s.runUntil([&] { return false; }, 60000);
    close(fd);
    std::string line;
    ASSERT_TRUE(py.readLine(line, 30000));
    EXPECT_EQ(line, "ok 1000");
    EXPECT_EQ(py.wait(30000), 0);
    EXPECT_FALSE(s.failed);
    EXPECT_TRUE(s.ep.closeReceived());
    EXPECT_TRUE(s.ep.closeSent());
    EXPECT_GE(s.ep.pongsSent(), 3u) << "the client's pings were answered";
    ASSERT_EQ(s.messages.size(), 6u);
    EXPECT_EQ(s.messages[3], "Hello") << "a data URL text is delivered decoded";
    EXPECT_EQ(s.messages[4], "fragmented");
}

TEST(WebSocketPeer, OurClientEndAgainstPythonServer) {
    if (!ws_python::available()) GTEST_SKIP() << "python3-websockets is not installed (tools/setup.sh installs it)";
    TempDir dir;
    dir.write("server.py", ws_python::kServer);
    ChildProcess py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", dir.path() + "/server.py"}));
    std::string line;
    ASSERT_TRUE(py.readLine(line, 30000));
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    int port = std::atoi(line.c_str() + 5);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    std::string key = makeClientKey();
    std::string request = "GET / HTTP/1.1\r\nConnection: Upgrade\r\n";
    for (auto& h : clientHandshakeHeaders("127.0.0.1:1", "127.0.0.1:" + std::to_string(port), key))
        request += h.first + ": " + h.second + "\r\n";
    ASSERT_TRUE(sendAll(fd, request + "\r\n"));
    std::string head, rest;
    ASSERT_TRUE(readHead(fd, head, rest, 30000));
    int status = std::atoi(head.c_str() + 9);
    std::string accept = headerOf(head, "Sec-WebSocket-Accept");
    ASSERT_EQ(checkServerHandshake(status, accept.empty() ? nullptr : accept.c_str(), makeWSKey(key)),
              WS_HANDSHAKE_OK)
        << head;

    Session s(fd, true, false);
    ASSERT_TRUE(s.pump(rest));
    std::string big(70000, 'q');
    std::string out;
    appendFrame(out, 0x1, true, "hello", 5, true);
    appendFrame(out, 0x2, false, big.data(), 35000, true);
    appendFrame(out, 0x0, true, big.data() + 35000, 35000, true);
    ASSERT_TRUE(sendAll(fd, out));
    s.runUntil([&] { return s.messages.size() >= 2; }, 30000);
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0], "hello");
    EXPECT_EQ(s.messages[1], big);
    // The server pings and waits for each pong before it says "pinged".
    s.runUntil([&] { return s.messages.size() >= 3; }, 60000);
    ASSERT_EQ(s.messages.size(), 3u);
    EXPECT_EQ(s.messages[2], "pinged");
    EXPECT_GE(s.ep.pongsSent(), 3u);
    EXPECT_EQ(s.ep.sendClose(s), Nimbo::CONTEXT_QUIT_OK);
    s.runUntil([&] { return s.ep.closeReceived(); }, 30000);
    EXPECT_TRUE(s.ep.closeReceived()) << "the server answered our close";
    close(fd);
    ASSERT_TRUE(py.readLine(line, 30000));
    EXPECT_EQ(line, "closed 1000");
    EXPECT_FALSE(s.failed);
}
