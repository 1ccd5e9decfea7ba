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

#include "nmb/context.h"
#include "nmb/context_manager.h"
#include "nmb/handle.h"
#include "nmb/linux/lnx_engine.h"
#include "nmb/message.h"
#include "nmb/protocols/lp_http.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/socket_layer.h"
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
    Logical_Protocols_Parms parms;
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

    Logical_Protocols_Parms parms;
    parms.addWebSocket(&http);
    ASSERT_TRUE(nmb_test::connectThrough(manager, &parms, port, 1));
    ASSERT_TRUE(waitFor([&] { return tally.finished + tally.failed >= 1; }, 120));
    EXPECT_EQ(tally.finished.load(), 1);
    EXPECT_EQ(tally.failed.load(), 0);
    ASSERT_TRUE(py.readLine(line, 30000));
    EXPECT_EQ(line, "closed 1000");
}
