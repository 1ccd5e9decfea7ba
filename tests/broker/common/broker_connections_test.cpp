// The broker's connections driven over loopback against the test peers:
// the rule server's command thread (byte-exact answers, the add and remove
// functions called once for a valid command and never for a refused one),
// the balance and echo threads (strict-order answers, one dispatch per
// valid list, the first echo's timing, ending when the context is freed),
// and the monitor connection (its report forwarded or read into the
// server's usage, and the loss path).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/common/balance_answer.h"
#include "broker/common/broker_globals.h"
#include "broker/common/broker_threads.h"
#include "broker/common/monitor_report.h"
#include "broker/common/service_commands.h"
#include "broker/common/zepra_contexts.h"
#include "nmb/core/engine_idle.h"
#include "support/http_peer.h"
#include "tests/broker/common/stop_steps.h"

using test_support::BalancePeer;
using test_support::EchoPeer;
using test_support::ForwardTarget;
using test_support::HttpPeer;
using test_support::PeerConnection;
using test_support::PeerMessage;
using test_support::RuleServer;
using test_support::httpRequest;
using test_support::httpResponse;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::waitFor;

// A thread function run on a joinable thread, with a mark of its end.
class Runner {
public:
    Runner(void* (*fn)(void*), void* arg) : m_thread([this, fn, arg] {
        fn(arg);
        m_done = true;
    }) {}
    ~Runner() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Generous: an emulated build on a loaded machine is slow to end it.
    bool waitDone(std::chrono::milliseconds limit = 60000ms) {
        return waitFor([this] { return m_done.load(); }, limit);
    }
    bool done() const { return m_done.load(); }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// What the broker program's functions were called with.
struct Recorder {
    std::mutex lock;
    std::vector<std::pair<std::string, stNewDelService>> calls;
    std::vector<std::pair<std::string, std::vector<std::string>>> dispatches;
    int result = 0;
};
Recorder* g_rec = nullptr;

int recordAdd(stNewDelService* r) {
    std::lock_guard<std::mutex> g(g_rec->lock);
    g_rec->calls.push_back({"add", *r});
    return g_rec->result;
}
int recordDel(stNewDelService* r) {
    std::lock_guard<std::mutex> g(g_rec->lock);
    g_rec->calls.push_back({"del", *r});
    return g_rec->result;
}
int recordDispatch(const char* command, const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> g(g_rec->lock);
    g_rec->dispatches.push_back({command, list});
    return 0;
}

class BrokerConnections : public ::testing::Test {
protected:
    Context_Manager_ZEPRA_t zepra;
    Context_Manager_Monitor_t monitors;
    Recorder rec;

    void SetUp() override {
        g_rec = &rec;
        resetModes();
        siFuncAddNewServer = recordAdd;
        siFuncDelServer = recordDel;
        ASSERT_EQ(zepra.start(), 0);
        ASSERT_EQ(monitors.start(), 0);
    }
    void TearDown() override {
        ctxZEPRASendMonitor = nullptr;
        monitors.stop();
        zepra.stop();
        EXPECT_TRUE(nmb::engine::waitIdle(&monitors, 5000));
        EXPECT_TRUE(nmb::engine::waitIdle(&zepra, 5000));
        siFuncAddNewServer = nullptr;
        siFuncDelServer = nullptr;
        resetModes();
    }
    static void resetModes() {
        server_info::setElastic(false);
        server_info::setDynamicBalancing(false);
        server_info::setElasticSpofless(false);
        server_info::setSpoflessMaster(false);
        server_info::setElasticApplicationType(0);
    }

    // A connection of that type aimed at the port (not yet connected).
    Context_ZEPRA_t* context(char type, unsigned short port, const char* sid) {
        auto* ctx = static_cast<Context_ZEPRA_t*>(zepra.newContext(nullptr, type));
        if (ctx == nullptr) return nullptr;
        ctx->setType(type);
        ctx->setSId(sid);
        ctx->setConnectDelayForTest(5);
        ctx->setConnect("127.0.0.1", port);
        return ctx;
    }
    Context_ZEPRA_t* connected(char type, unsigned short port, const char* sid) {
        Context_ZEPRA_t* ctx = context(type, port, sid);
        if (ctx == nullptr) return nullptr;
        ctx->startConnectionThread();
        // Generous: an emulated build on a loaded machine is slow to connect.
        return waitFor([&] { return ctx->isConnected(); }, 60000ms) ? ctx : nullptr;
    }
};

// A monitor context whose stop and connection-thread attempt are played
// step by step.
using SteppedMonitor = StopSteps<Context_Monitor_t>;

class SteppedMonitors : public Context_Manager_Monitor_t {
public:
    Context_t* allocNewContext(char) override { return new SteppedMonitor(this); }
};

}  // namespace

TEST_F(BrokerConnections, CommandThreadAnswersByteExactAndCallsOnlyForValidCommands) {
    RuleServer rules;
    ASSERT_TRUE(rules.start());
    const std::string add =
        R"({"command":"new_service","machine":[{"id":"m1","port":7000}],"services":[{"name":"s1","port":7001}]})";
    // Each refused command would reach the add or remove function on the
    // naive path: the first with an empty service, the others with a port
    // cut to its low 16 bits (4464) or an id that does not fit.
    const std::string refused[] = {
        R"({"command":"new_service","machine":[{"id":"m1","port":7000}]})",
        R"({"command":"del_service","machine":[{"id":"m1","port":70000}],"services":[{"name":"s1","port":7001}]})",
        R"({"command":"new_service","machine":[{"id":")" + std::string(300, 'i') +
            R"(","port":7000}],"services":[{"name":"s1","port":7001}]})",
    };
    rules.queueCommand(httpResponse(add));
    // A request framing, cut into pieces.
    rules.queueCommand(httpRequest(R"({"command":"echo","count":42})", "POST"));
    for (const std::string& r : refused) rules.queueCommand(httpResponse(r));
    rules.queueCommand(httpResponse(
        R"({"command":"del_service","machine":[{"id":"m2","port":7100}],"services":[{"name":"s2","port":7101}]})"));

    Context_ZEPRA_t* ctx = context(Context_RemoteConn_t::TYPE_COMMAND, rules.port(), "CMD");
    ASSERT_NE(ctx, nullptr);
    Runner thread(threadReceiveCommand, ctx);
    ASSERT_TRUE(rules.answers.waitCount(6, 20000));
    std::vector<PeerMessage> answers = rules.answers.messages();
    const std::string expected[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"command\":\"new_service\",\"status\":1}",
        "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n{\"command\":\"echo\",\"count\":42}",
        "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"command\":\"new_service\",\"status\":0}",
        "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"command\":\"del_service\",\"status\":0}",
        "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"command\":\"new_service\",\"status\":0}",
        "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"command\":\"del_service\",\"status\":1}",
    };
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(answers[i].raw, expected[i]) << i;
    {
        std::lock_guard<std::mutex> g(rec.lock);
        ASSERT_EQ(rec.calls.size(), 2u);
        EXPECT_EQ(rec.calls[0].first, "add");
        EXPECT_STREQ(rec.calls[0].second.machineId, "m1");
        EXPECT_EQ(rec.calls[0].second.machinePort, 7000);
        EXPECT_STREQ(rec.calls[0].second.serviceName, "s1");
        EXPECT_EQ(rec.calls[0].second.servicePort, 7001);
        EXPECT_EQ(rec.calls[1].first, "del");
        EXPECT_STREQ(rec.calls[1].second.machineId, "m2");
        EXPECT_EQ(rec.calls[1].second.servicePort, 7101);
    }
    // Stopping the context ends the thread; it never drives the pooled
    // object again.
    EXPECT_FALSE(thread.done());
    ctx->Stop();
    EXPECT_TRUE(thread.waitDone());
}

TEST_F(BrokerConnections, BalanceThreadDispatchesEachValidListOnceInOrder) {
    BalancePeer peer;
    peer.queueAnswer(R"({"command":"session_expire","sessions":[{"ip":"10.0.0.1","port":7000,"key":"k1"},)"
                     R"({"ip":"10.0.0.2","port":7001,"key":"k2"}]})");
    peer.queueAnswer(R"({"command":"session_expire","sessions":[{"ip":"10.0.0.9","port":"7009","key":"k9"}]})");
    peer.queueAnswer(R"({"servers":[{"ip":"10.0.0.8","port":1}],"command":"session_enable"})");
    peer.queueAnswer(R"({"command":"session_enable","servers":[]})");
    peer.queueAnswer(R"({"command":"ECHO"})");
    peer.queueAnswer(R"({"command":"session_enable","servers":[{"ip":"10.0.0.3","port":8000}]})");
    ASSERT_TRUE(peer.start());
    Context_ZEPRA_t* ctx = connected(Context_RemoteConn_t::TYPE_REQUEST, peer.port(), "BAL");
    ASSERT_NE(ctx, nullptr);
    ctx->setEchoInterval(0);
    stBalanceService arg{ctx, recordDispatch};
    Runner thread(threadBalanceService, &arg);
    ASSERT_TRUE(peer.received.waitCount(7, 20000));
    ctx->Stop();
    EXPECT_TRUE(thread.waitDone());
    {
        std::lock_guard<std::mutex> g(rec.lock);
        ASSERT_EQ(rec.dispatches.size(), 2u);
        EXPECT_EQ(rec.dispatches[0].first, "session_expire");
        EXPECT_EQ(rec.dispatches[0].second, (std::vector<std::string>{"10.0.0.1:7000:k1", "10.0.0.2:7001:k2"}));
        EXPECT_EQ(rec.dispatches[1].first, "session_enable");
        EXPECT_EQ(rec.dispatches[1].second, std::vector<std::string>{"10.0.0.3:8000"});
    }
    // Every request is the echo as a GET, with a count above the last.
    std::vector<PeerMessage> sent = peer.received.messages();
    long last = -1;
    for (const PeerMessage& m : sent) {
        EXPECT_EQ(m.startLine, "GET / HTTP/1.1");
        ASSERT_EQ(m.body.compare(0, 26, "{\"command\":\"echo\",\"count\":"), 0) << m.body;
        long count = std::stol(m.body.substr(26));
        EXPECT_GT(count, last);
        last = count;
    }
}

TEST_F(BrokerConnections, EchoThreadWaitsHalfASecondAndEndsWhenTheContextIsFreed) {
    EchoPeer peer;
    ASSERT_TRUE(peer.start());
    Context_ZEPRA_t* ctx = connected(Context_RemoteConn_t::TYPE_REQUEST, peer.port(), "ECHO");
    ASSERT_NE(ctx, nullptr);
    ctx->setEchoInterval(0);
    auto started = Clock::now();
    Runner thread(threadEchoService, ctx);
    ASSERT_TRUE(peer.received.waitCount(1));
    EXPECT_GE(Clock::now() - started, 500ms);
    ASSERT_TRUE(peer.received.waitCount(3));
    for (const PeerMessage& m : peer.received.messages()) EXPECT_EQ(m.startLine, "HTTP/1.1 200 OK");
    ctx->Stop();
    EXPECT_TRUE(thread.waitDone());
    // Freed: nothing more is sent on the connection.
    size_t n = peer.received.count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.received.count(), n);
}

namespace {

const char* kReport =
    R"({"command":"monitor","machine":[{"id":"127.0.0.1","cpu":1234,"time":100,"la_5min":15000}],)"
    R"("services":[{"port":7000,"mem_work":2048,"connections":3,"busy_thrs":1}]})";

}  // namespace

// The monitor answers the first two polls of its first connection, closes
// that connection at the third poll, and then never answers again: one loss.
TEST_F(BrokerConnections, MonitorReportIsForwardedOrReadAndOneLossIsReportedOnce) {
    for (bool elastic : {true, false}) {
        SCOPED_TRACE(elastic ? "elastic" : "dynamic");
        server_info::setElastic(elastic);
        server_info::setDynamicBalancing(!elastic);
        ForwardTarget target;
        ASSERT_TRUE(target.start());
        Context_ZEPRA_t* forward = connected(Context_RemoteConn_t::TYPE_REQUEST, target.port(), "FWD");
        ASSERT_NE(forward, nullptr);
        forward->setLockSend(&lkCtxZEPRASendMonitorSend);
        forward->setLockRead(&lkCtxZEPRASendMonitorRead);
        ctxZEPRASendMonitor = forward;

        std::atomic<int> connections{0};
        const std::string report = httpResponse(kReport);
        HttpPeer monitor;
        ASSERT_TRUE(monitor.start([&](PeerConnection& c) {
            int n = ++connections;
            std::string b;
            if (n == 1) {
                // Two reports, then the close at the third poll: the
                // connection thread has long ended by then (a loss while it
                // still runs is not followed by a reconnection).
                for (int i = 0; i < 2; ++i)
                    if (!c.readBytes(b, 1) || !c.send(report)) return;
                c.readBytes(b, 1);
                c.close();
                return;
            }
            while (c.readBytes(b, 1, 60000)) {
            }
        }));
        uint64_t monitCount = nMonitCount.value.load();
        testing::internal::CaptureStderr();
        {
            PRX_Server server("", "127.0.0.1", 7000, 10, &monitors, monitor.port(), 9000, 1u << 20, 0);
            ASSERT_NE(server.monitor(), nullptr);
            EXPECT_EQ(server.name(), "127.0.0.1");
            EXPECT_EQ(server.monitor()->getRefreshTime(), 1000u);
            EXPECT_EQ(server.monitor()->getPrxServer(), elastic ? nullptr : &server);
            // The loss is seen once the second connection polls.
            if (!monitor.waitAccepted(2, 15000)) {
                std::string seen = testing::internal::GetCapturedStderr();
                FAIL() << "no reconnection after the loss; standard error:\n" << seen;
            }
            ASSERT_TRUE(waitFor([&] { return connections.load() >= 2; }));
            if (elastic) {
                ASSERT_TRUE(target.received.waitCount(3));
                std::vector<PeerMessage> got = target.received.messages();
                EXPECT_EQ(got[0].raw, report);
                EXPECT_EQ(got[1].raw, report);
                EXPECT_EQ(got[2].raw, stoppedMonitorMessage("127.0.0.1", monitor.port(), 7000,
                                                             static_cast<unsigned>(std::stoul(got[2].body.substr(
                                                                 got[2].body.find("\"time\":") + 7))),
                                                             static_cast<int>(monitCount + 1)));
            } else {
                ASSERT_TRUE(waitFor([&] { return server.cpu() == 0 && server.connections() == 0; }));
            }
            server.stop();
            EXPECT_EQ(server.monitor(), nullptr);
        }
        std::string err = testing::internal::GetCapturedStderr();
        // The connection's own lines tell which close reported a loss.
        EXPECT_EQ(nMonitCount.value.load(), monitCount + (elastic ? 1 : 0)) << err;
        if (elastic) {
            EXPECT_EQ(target.received.count(), 3u) << err;
        } else {
            // The report's row, then the row of zeros after the loss.
            EXPECT_NE(err.find("|  1.50 |        2 K/    1024 K |  12.34/90.00  | (U)"), std::string::npos) << err;
            EXPECT_NE(err.find("|  0.00 |        0 K/    1024 K |   0.00/90.00  | (U)"), std::string::npos) << err;
        }
        ctxZEPRASendMonitor = nullptr;
        forward->Stop();
        resetModes();
    }
}

// A stop races the monitor's other closes: a completion refused because the
// stop has begun closes the context, and the connection thread had read
// host, port and the stop count just before. None of these closes is a
// loss: nothing is reported, the thread's attempt is refused, and the stop's
// own close starts no connection thread.
TEST_F(BrokerConnections, ACloseThatComesWithAStopIsNoMonitorLoss) {
    server_info::setElastic(true);
    HttpPeer peer;
    ASSERT_TRUE(peer.start([](PeerConnection& c) {
        std::string b;
        while (c.readBytes(b, 1, 60000)) {
        }
    }));
    SteppedMonitors steps;
    ASSERT_EQ(steps.start(), 0);
    auto* ctx = static_cast<SteppedMonitor*>(steps.newContext(nullptr, Context_RemoteConn_t::TYPE_MONITOR));
    ASSERT_NE(ctx, nullptr);
    ctx->setSId("GMON");
    ctx->setConnectDelayForTest(5);
    ctx->setConnect("127.0.0.1", peer.port());
    const uint64_t monitCount = nMonitCount.value.load();
    testing::internal::CaptureStderr();
    ctx->beginStop();
    // The connection thread reads what it connects to.
    const std::string host = ctx->getHost();
    const unsigned short port = ctx->getPort();
    const unsigned stops = ctx->stopsBegun();
    // The completion's close, then the thread's attempt.
    ctx->Close();
    EXPECT_EQ(ctx->attemptAsThread(host.c_str(), port, stops), 0);
    const bool attempted = ctx->attemptPending();
    // The stop's own close, then the context given back.
    ctx->Close();
    const bool threadStarted = ctx->isThreadRunningForTest();
    ctx->Context_t::Close();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nMonitCount.value.load(), monitCount) << err;
    EXPECT_FALSE(attempted) << err;
    EXPECT_FALSE(threadStarted) << err;
    EXPECT_EQ(ctx->getPort(), 0) << err;
    steps.stop();
    EXPECT_TRUE(nmb::engine::waitIdle(&steps, 5000));
}
