// The broker's remote connection context driven over loopback against the
// test peers: the request rendezvous, replies cut anywhere, losses that
// release the waiting thread, reconnection, the reply size limit, the
// command connection's remote-first exchange and the monitor's polling.
#include "broker/common/context_remote_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/common/broker_globals.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/engine_idle.h"
#include "support/http_peer.h"
#include "tests/broker/common/stop_steps.h"

using test_support::EchoPeer;
using test_support::HttpPeer;
using test_support::MonitorPeer;
using test_support::PeerConnection;
using test_support::PeerMessage;
using test_support::RuleServer;
using test_support::httpRequest;
using test_support::httpResponse;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::waitFor;

// The context with its protected parts in reach of the tests.
class Probe : public StopSteps<Context_RemoteConn_t> {
public:
    using StopSteps<Context_RemoteConn_t>::StopSteps;
    unsigned capacity() {
        CS__Guard_t g(m_stateLock);
        return m_replyCapacity;
    }
    std::vector<std::string> reports() {
        std::lock_guard<std::mutex> g(m_reportLock);
        return m_reports;
    }
    // The stop's end without the context given back.
    bool endStop() { return finishStop(); }
    bool stopping() {
        CS__Guard_t g(m_stateLock);
        return m_stopping;
    }

protected:
    void onMonitorReport(const char* data, unsigned length, Http_Message_t* message) override {
        std::lock_guard<std::mutex> g(m_reportLock);
        m_reports.push_back(std::string(data, length) + "|" + message->Body());
    }

private:
    std::mutex m_reportLock;
    std::vector<std::string> m_reports;
};

class ProbeManager : public Context_Manager_t {
public:
    ProbeManager() : Context_Manager_t(&m_messages, &m_handles) {}
    ~ProbeManager() override { stop(); }
    Context_t* allocNewContext(char) override { return new Probe(this); }

private:
    Message_Pool_t m_messages;
    Handle_Pool_t m_handles;
};

// What a reader saw of one reply.
struct Seen {
    int calls = 0;
    std::string buffer;
    std::string body;
    bool complete = false;
};

int recordReply(const char* data, unsigned length, Http_Message_t* message, void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    ++seen->calls;
    seen->buffer.assign(data, length);
    seen->body = message->Body();
    seen->complete = message->MessageComplete();
    return 0;
}

class RemoteConn : public ::testing::Test {
protected:
    ProbeManager manager;

    void SetUp() override { ASSERT_EQ(manager.start(), 0); }
    void TearDown() override {
        manager.stop();
        EXPECT_TRUE(nmb::engine::waitIdle(&manager, 5000));
    }

    // A context of the type aimed at the port, connected by its own thread.
    Probe* connect(unsigned short port, char type = Context_RemoteConn_t::TYPE_REQUEST,
                   const std::function<void(Probe*)>& setup = nullptr) {
        auto* ctx = static_cast<Probe*>(manager.newContext(nullptr, 0));
        if (!ctx) return nullptr;
        ctx->setType(type);
        if (setup) setup(ctx);
        ctx->setSId("TEST");
        ctx->setConnectDelayForTest(5);
        ctx->setConnect("127.0.0.1", port);
        ctx->startConnectionThread();
        if (!waitFor([&] { return ctx->isConnected(); })) return nullptr;
        return ctx;
    }

    // One request and its reply; the reader's result or waitResponse's.
    static int exchange(Context_RemoteConn_t* ctx, const std::string& request, Seen* seen) {
        int rc = ctx->sendRequest(request.data(), static_cast<unsigned>(request.size()), true);
        if (rc != 0) return 1000 + rc;
        return ctx->waitResponse(recordReply, seen);
    }
};

}  // namespace

TEST_F(RemoteConn, RepliesCutAnywhereReachTheReaderWholeAndOnce) {
    for (size_t split : {size_t{0}, size_t{1}, size_t{7}, size_t{38}}) {
        SCOPED_TRACE(split);
        EchoPeer peer;
        peer.splitEvery = split;
        ASSERT_TRUE(peer.start());
        Probe* ctx = connect(peer.port());
        ASSERT_NE(ctx, nullptr);
        for (const std::string& body : std::vector<std::string>{"{\"command\":\"echo\",\"count\":1}", "", "{\"k\":\"" + std::string(300, 'x') + "\"}"}) {
            Seen seen;
            ASSERT_EQ(exchange(ctx, httpRequest(body), &seen), 0);
            EXPECT_EQ(seen.calls, 1);
            EXPECT_TRUE(seen.complete);
            EXPECT_EQ(seen.body, body);
            EXPECT_EQ(seen.buffer, httpResponse(body));
        }
        ctx->Stop();
    }
}

TEST_F(RemoteConn, RequestsFromSeveralThreadsAreSerialised) {
    EchoPeer peer;
    peer.delayMs = 1;
    ASSERT_TRUE(peer.start());
    Probe* ctx = connect(peer.port());
    ASSERT_NE(ctx, nullptr);
    // The shared pair of a broker's request connection.
    ctx->setLockSend(&lkCtxZEPRAReceiveSend);
    ctx->setLockRead(&lkCtxZEPRAReceiveRead);
    constexpr int kThreads = 4, kRequests = 25;
    std::atomic<int> matched{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                std::string body = "{\"thread\":" + std::to_string(t) + ",\"n\":" + std::to_string(i) + "}";
                Seen seen;
                if (exchange(ctx, httpRequest(body), &seen) == 0 && seen.body == body)
                    ++matched;
                else
                    ++failed;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(matched.load(), kThreads * kRequests);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(peer.received.count(), static_cast<size_t>(kThreads * kRequests));
    // Both request locks are free again.
    EXPECT_TRUE(lkCtxZEPRAReceiveSend.tryLock());
    lkCtxZEPRAReceiveSend.unlock();
    EXPECT_TRUE(lkCtxZEPRAReceiveRead.tryLock());
    lkCtxZEPRAReceiveRead.unlock();
    ctx->Stop();
}

TEST_F(RemoteConn, WaitWithoutARequestAndRequestsWhileUnconnected) {
    EchoPeer peer;
    ASSERT_TRUE(peer.start());
    auto* ctx = static_cast<Probe*>(manager.newContext(nullptr, 0));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->waitResponse(recordReply, nullptr), -1);
    EXPECT_EQ(ctx->startConnect("127.0.0.1", 0), -3);
    EXPECT_FALSE(ctx->isConnected());
    // Unconnected: not sent, and the connection thread is started.
    ctx->setConnectDelayForTest(5);
    ctx->setConnect("127.0.0.1", peer.port());
    std::string req = httpRequest("{}");
    EXPECT_EQ(ctx->sendRequest(req.data(), static_cast<unsigned>(req.size()), true), 1);
    EXPECT_EQ(ctx->waitResponse(recordReply, nullptr), -1);
    ASSERT_TRUE(waitFor([&] { return ctx->isConnected(); }));
    Seen seen;
    EXPECT_EQ(exchange(ctx, req, &seen), 0);
    EXPECT_EQ(seen.body, "{}");
    // Stopped: host and port forgotten, the context given back, no thread.
    ctx->Stop();
    EXPECT_EQ(ctx->getHost(), "");
    EXPECT_EQ(ctx->getPort(), 0);
    ASSERT_TRUE(waitFor([&] { return ctx->m_status.load() == CTX_FREE && !ctx->isThreadRunningForTest(); }));
    EXPECT_EQ(ctx->sendRequest(req.data(), static_cast<unsigned>(req.size()), true), 1);
    EXPECT_FALSE(ctx->isThreadRunningForTest());
    EXPECT_EQ(peer.accepted(), 1);
}

// A Stop races the connection thread, which reads host and port and then
// connects: an attempt that comes after the stop began, or after it ended
// with the host it read before, neither undoes the stop nor connects.
TEST_F(RemoteConn, TheConnectionThreadNeverUndoesAStop) {
    EchoPeer peer;
    ASSERT_TRUE(peer.start());
    auto* ctx = static_cast<Probe*>(manager.newContext(nullptr, 0));
    ASSERT_NE(ctx, nullptr);
    ctx->setConnectDelayForTest(5);
    ctx->setConnect("127.0.0.1", peer.port());

    // Begun: the stored host and port are still there.
    ctx->beginStop();
    EXPECT_EQ(ctx->startConnect(), 0);
    EXPECT_TRUE(ctx->stopping());
    EXPECT_FALSE(ctx->attemptPending());

    // Ended since the thread read them: the host is forgotten, the stale
    // copy is not used.
    ASSERT_TRUE(ctx->endStop());
    ctx->setConnect("127.0.0.1", peer.port());
    unsigned seen = ctx->stopsBegun();
    ctx->beginStop();
    ASSERT_TRUE(ctx->endStop());
    EXPECT_EQ(ctx->getPort(), 0);
    EXPECT_EQ(ctx->attemptAsThread("127.0.0.1", peer.port(), seen), 0);
    EXPECT_FALSE(ctx->attemptPending());
    EXPECT_EQ(ctx->getPort(), 0);

    // A caller's own attempt still starts again after a stop.
    EXPECT_EQ(ctx->startConnect("127.0.0.1", peer.port()), 0);
    ASSERT_TRUE(waitFor([&] { return ctx->isConnected(); }));
    ctx->Stop();
    ASSERT_TRUE(waitFor([&] { return ctx->m_status.load() == CTX_FREE && !ctx->isThreadRunningForTest(); }));
    // The connect completes before the peer's thread has taken it.
    ASSERT_TRUE(waitFor([&] { return peer.accepted() >= 1; }));
    EXPECT_EQ(peer.accepted(), 1);
}

// The peer takes the request and drops the connection without a reply: the
// waiting thread is let go with -1 and its locks are free, and the context
// reconnects by itself and serves the next request.
TEST_F(RemoteConn, ALossReleasesTheWaiterAndTheContextReconnects) {
    struct Case {
        const char* name;
        bool reset;  // a reset rather than an orderly close
    } cases[] = {{"close", false}, {"reset", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the peer, whose script uses it: the peer stops first.
        std::atomic<int> connection{0};
        HttpPeer peer;
        ASSERT_TRUE(peer.start([&](PeerConnection& conn) {
            PeerMessage m;
            if (++connection == 1) {
                if (!conn.readMessage(m)) return;
                if (c.reset)
                    conn.reset();
                else
                    conn.close();
                return;
            }
            while (conn.readMessage(m, 60000))
                if (!conn.send(httpResponse(m.body))) return;
        }));
        Probe* ctx = connect(peer.port());
        ASSERT_NE(ctx, nullptr);
        ctx->setLockSend(&lkCtxZEPRASendBalanceSend);
        ctx->setLockRead(&lkCtxZEPRASendBalanceRead);
        Seen seen;
        auto start = Clock::now();
        EXPECT_EQ(exchange(ctx, httpRequest("{\"first\":1}"), &seen), -1);
        EXPECT_LT(Clock::now() - start, 8s);
        EXPECT_EQ(seen.calls, 0);
        EXPECT_FALSE(ctx->isWaitingForTest());
        // The request locks were given back on that path too.
        ASSERT_TRUE(lkCtxZEPRASendBalanceRead.tryLock());
        lkCtxZEPRASendBalanceRead.unlock();
        ASSERT_TRUE(peer.waitAccepted(2, 10000));
        ASSERT_TRUE(waitFor([&] { return ctx->isConnected(); }));
        EXPECT_EQ(exchange(ctx, httpRequest("{\"second\":2}"), &seen), 0);
        EXPECT_EQ(seen.body, "{\"second\":2}");
        ctx->Stop();
    }
}

// A request waits for the shared send lock, held by another request, while
// the context is stopped: once it gets the locks there is no connection to
// answer it. It must give them back and end, not wait for a reply forever.
TEST_F(RemoteConn, AStopWhileARequestWaitsForTheLocksLetsTheRequestGo) {
    EchoPeer peer;
    ASSERT_TRUE(peer.start());
    Probe* ctx = connect(peer.port());
    ASSERT_NE(ctx, nullptr);
    ctx->setLockSend(&lkCtxZEPRASendMonitorSend);
    ctx->setLockRead(&lkCtxZEPRASendMonitorRead);
    lkCtxZEPRASendMonitorSend.lock();  // another request's turn
    std::atomic<int> sent{-100}, waited{-100};
    std::atomic<bool> done{false};
    std::thread requester([&] {
        std::string req = httpRequest("{}");
        sent = ctx->sendRequest(req.data(), static_cast<unsigned>(req.size()), true);
        waited = ctx->waitResponse(recordReply, nullptr);
        done = true;
    });
    // Time for the requester to reach the lock (sooner, the stop refuses the
    // request at once: the test then passes without showing anything).
    std::this_thread::sleep_for(200ms);
    ctx->Stop();
    lkCtxZEPRASendMonitorSend.unlock();
    bool ended = waitFor([&] { return done.load(); }, 10s);
    EXPECT_TRUE(ended) << "the request waits for a reply that cannot come";
    if (!ended) {
        ctx->resetContext();  // lets the stuck waiter go, so that the test ends
        ASSERT_TRUE(waitFor([&] { return done.load(); }, 10s));
    }
    requester.join();
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(waited.load(), -1);
    EXPECT_FALSE(ctx->isWaitingForTest());
    // Both locks are free again.
    EXPECT_TRUE(lkCtxZEPRASendMonitorSend.tryLock());
    lkCtxZEPRASendMonitorSend.unlock();
    EXPECT_TRUE(lkCtxZEPRASendMonitorRead.tryLock());
    lkCtxZEPRASendMonitorRead.unlock();
    EXPECT_EQ(peer.received.count(), 0u);
}

TEST_F(RemoteConn, ThePeerDroppingBetweenRequestsIsFollowedByAReconnection) {
    EchoPeer peer;
    peer.closeAfter = 1;
    ASSERT_TRUE(peer.start());
    Probe* ctx = connect(peer.port());
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Seen seen;
        std::string body = "{\"n\":" + std::to_string(i) + "}";
        // The loss shows at the next request's read: that one may fail; the
        // context is connected again shortly after.
        int rc = -1;
        for (int tries = 0; tries < 50 && rc != 0; ++tries) {
            rc = exchange(ctx, httpRequest(body), &seen);
            if (rc != 0) waitFor([&] { return ctx->isConnected(); });
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(seen.body, body);
    }
    EXPECT_GE(peer.accepted(), 3);
    ctx->Stop();
}

// A reply longer than the limit resets the connection and lets the waiter go;
// the buffer never grows beyond the limit.
TEST_F(RemoteConn, AReplyBeyondTheLimitResetsTheConnection) {
    constexpr size_t kHuge = 4u << 20;
    std::atomic<bool> cutOff{false};
    HttpPeer peer;
    ASSERT_TRUE(peer.start([&](PeerConnection& conn) {
        PeerMessage m;
        if (!conn.readMessage(m)) return;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kHuge) + "\r\n\r\n";
        if (!conn.send(head)) return;
        std::string chunk(64 * 1024, 'x');
        for (size_t sent = 0; sent < kHuge; sent += chunk.size())
            if (!conn.send(chunk)) {
                cutOff = true;
                return;
            }
        cutOff = conn.waitClosed(10000);
    }));
    Probe* ctx = connect(peer.port());
    ASSERT_NE(ctx, nullptr);
    ctx->setMaxReplySize(64 * 1024);
    Seen seen;
    EXPECT_EQ(exchange(ctx, httpRequest("{}"), &seen), -1);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_LE(ctx->capacity(), 64u * 1024);
    ASSERT_TRUE(waitFor([&] { return cutOff.load(); }));
    ctx->Stop();
}

// A command connection: the remote side speaks first, may send two commands
// in one write, and reads one answer per command.
TEST_F(RemoteConn, CommandConnectionKeepsEveryCommandOfAWrite) {
    for (bool pipeline : {false, true}) {
        SCOPED_TRACE(pipeline);
        RuleServer rules;
        rules.pipeline = pipeline;
        rules.splitEvery = pipeline ? 0 : 5;
        ASSERT_TRUE(rules.start());
        Probe* ctx = connect(rules.port(), Context_RemoteConn_t::TYPE_COMMAND);
        ASSERT_NE(ctx, nullptr);
        const std::vector<std::string> commands = {"{\"command\":\"echo\",\"count\":1}",
                                                   "{\"command\":\"echo\",\"count\":2}",
                                                   "{\"command\":\"echo\",\"count\":3}"};
        rules.queueCommand(httpResponse(commands[0]));
        rules.queueCommand(httpRequest(commands[1], "POST"));
        rules.queueCommand(httpResponse(commands[2]));
        std::string answer;  // nothing for the first wait: it only arms it
        std::vector<std::string> seenBodies;
        for (size_t i = 0; i < commands.size(); ++i) {
            ASSERT_EQ(ctx->sendRequest(answer.data(), static_cast<unsigned>(answer.size()), true), 0);
            Seen seen;
            ASSERT_EQ(ctx->waitResponse(recordReply, &seen), 0) << i;
            seenBodies.push_back(seen.body);
            answer = httpResponse("{\"answer\":" + std::to_string(i + 1) + "}");
        }
        // The last answer goes out with the wait for a command that never comes.
        ASSERT_EQ(ctx->sendRequest(answer.data(), static_cast<unsigned>(answer.size()), true), 0);
        EXPECT_EQ(seenBodies, commands);
        ASSERT_TRUE(rules.answers.waitCount(3));
        auto answers = rules.answers.messages();
        ASSERT_EQ(answers.size(), 3u);
        for (size_t i = 0; i < answers.size(); ++i)
            EXPECT_EQ(answers[i].body, "{\"answer\":" + std::to_string(i + 1) + "}");
        // Stopping lets the waiter go.
        std::thread stopper([&] {
            std::this_thread::sleep_for(50ms);
            ctx->Stop();
        });
        EXPECT_EQ(ctx->waitResponse(recordReply, nullptr), -1);
        stopper.join();
    }
}

TEST_F(RemoteConn, MonitorPollsAfterEachReport) {
    MonitorPeer monitor;
    const std::string report = "{\"command\":\"monitor\",\"machine\":[{\"id\":\"srv1\"}]}";
    monitor.setReport(httpResponse(report));
    monitor.splitEvery = 9;
    ASSERT_TRUE(monitor.start());
    Probe* ctx = connect(monitor.port(), Context_RemoteConn_t::TYPE_MONITOR, [](Probe* p) {
        p->setRefreshTime(0);
        EXPECT_EQ(p->getRefreshTime(), 1000u);
    });
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(monitor.waitPolls(3, 15000));
    ASSERT_TRUE(waitFor([&] { return ctx->reports().size() >= 2; }));
    EXPECT_EQ(ctx->reports()[0], httpResponse(report) + "|" + report);
    auto polls = monitor.polls();
    // The refresh pause lies between two polls.
    EXPECT_GE(polls[2] - polls[1], 900ms);
    EXPECT_EQ(monitor.badRequests.load(), 0);
    ctx->Stop();
}

// The connection is lost (here: closed by the reader itself) and replaced
// while a reader works on a command: the reader's bytes and message stay as
// they were handed over, however much the new connection brings meanwhile,
// and the new command comes next.
TEST_F(RemoteConn, AReaderKeepsItsCommandWhileTheConnectionIsReplaced) {
    const std::string first = "{\"command\":\"echo\",\"pad\":\"" + std::string(40000, 'a') + "\"}";
    const std::string second = "{\"command\":\"echo\",\"pad\":\"" + std::string(90000, 'b') + "\"}";
    std::atomic<int> connection{0};
    std::atomic<bool> armed{false}, secondSent{false};
    test_support::PeerRecord answers;
    HttpPeer peer;
    ASSERT_TRUE(peer.start([&](PeerConnection& c) {
        if (++connection == 1) {
            if (!waitFor([&] { return armed.load(); })) return;
            c.send(httpResponse(first));
            c.waitClosed(60000);
            return;
        }
        secondSent = c.send(httpResponse(second), test_support::cutsEvery(second.size(), 16384), 2);
        PeerMessage m;
        if (c.readMessage(m, 20000)) answers.add(m);
        c.waitClosed(60000);
    }));
    Probe* ctx = connect(peer.port(), Context_RemoteConn_t::TYPE_COMMAND);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->sendRequest(nullptr, 0, true), 0);
    armed = true;
    struct Arg {
        std::atomic<bool>* secondSent;
        Probe* ctx;
        std::string before, after, bodyBefore, bodyAfter;
    } arg{&secondSent, ctx, {}, {}, {}, {}};
    int rc = ctx->waitResponse(
        [](const char* data, unsigned length, Http_Message_t* message, void* p) {
            auto* a = static_cast<Arg*>(p);
            a->before.assign(data, length);
            a->bodyBefore = message->Body();
            a->ctx->Close();
            // Work on while the connection is replaced and the next
            // command arrives.
            waitFor([&] { return a->secondSent->load() && a->ctx->isConnected(); });
            std::this_thread::sleep_for(200ms);
            a->after.assign(data, length);
            a->bodyAfter = message->Body();
            return 0;
        },
        &arg);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(arg.before == httpResponse(first));
    EXPECT_TRUE(arg.after == arg.before);
    EXPECT_TRUE(arg.bodyBefore == first);
    EXPECT_TRUE(arg.bodyAfter == first);
    // The answer goes to the new connection, and the command that arrived
    // meanwhile is the next one.
    std::string answer = httpResponse("{\"command\":\"echo\",\"count\":1}");
    ASSERT_EQ(ctx->sendRequest(answer.data(), static_cast<unsigned>(answer.size()), true), 0);
    Seen seen;
    EXPECT_EQ(ctx->waitResponse(recordReply, &seen), 0);
    EXPECT_TRUE(seen.body == second) << seen.body.size();
    EXPECT_TRUE(answers.waitCount(1));
    ctx->Stop();
}

// A peer that accepts, reads the request and never answers: the request
// thread gets -1 at the reply deadline, the connection is closed and made
// again as after a loss, and the next request is answered. The monitor's
// poll meets the same deadline.
TEST_F(RemoteConn, APeerThatNeverAnswersMeetsTheReplyDeadline) {
    const std::string report = "{\"command\":\"monitor\",\"machine\":[{\"id\":\"srv1\"}]}";
    struct Case {
        const char* name;
        char type;
    } cases[] = {{"request", Context_RemoteConn_t::TYPE_REQUEST}, {"monitor", Context_RemoteConn_t::TYPE_MONITOR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> connection{0};
        std::atomic<bool> silentClosed{false};
        HttpPeer peer;
        ASSERT_TRUE(peer.start([&](PeerConnection& conn) {
            const bool silent = ++connection == 1;
            for (;;) {
                if (c.type == Context_RemoteConn_t::TYPE_MONITOR) {
                    std::string poll;
                    if (!conn.readBytes(poll, 1, 60000)) return;
                } else {
                    PeerMessage m;
                    if (!conn.readMessage(m, 60000)) return;
                    if (!silent && !conn.send(httpResponse(m.body))) return;
                }
                if (silent) {
                    // Holds the connection, answering nothing, until the
                    // other side gives it up.
                    silentClosed = conn.waitClosed(60000);
                    return;
                }
                if (c.type == Context_RemoteConn_t::TYPE_MONITOR && !conn.send(httpResponse(report))) return;
            }
        }));
        Probe* ctx = connect(peer.port(), c.type, [](Probe* p) {
            EXPECT_EQ(p->replyTimeout(), Context_RemoteConn_t::kDefaultReplyTimeout);
            p->setReplyTimeout(1);
            p->setRefreshTime(0);
        });
        ASSERT_NE(ctx, nullptr);
        if (c.type == Context_RemoteConn_t::TYPE_REQUEST) {
            Seen seen;
            auto start = Clock::now();
            EXPECT_EQ(exchange(ctx, httpRequest("{\"first\":1}"), &seen), -1);
            EXPECT_LT(Clock::now() - start, 20s);
            EXPECT_EQ(seen.calls, 0);
            EXPECT_FALSE(ctx->isWaitingForTest());
            ASSERT_TRUE(peer.waitAccepted(2, 20000));
            EXPECT_TRUE(silentClosed.load());
            ASSERT_TRUE(waitFor([&] { return ctx->isConnected(); }));
            EXPECT_EQ(exchange(ctx, httpRequest("{\"second\":2}"), &seen), 0);
            EXPECT_EQ(seen.body, "{\"second\":2}");
        } else {
            ASSERT_TRUE(peer.waitAccepted(2, 20000));
            EXPECT_TRUE(silentClosed.load());
            ASSERT_TRUE(waitFor([&] { return !ctx->reports().empty(); }, 20s));
            EXPECT_EQ(ctx->reports()[0], httpResponse(report) + "|" + report);
        }
        ctx->Stop();
        peer.stop();
    }
}

// The command connection waits for the rule server's next command as long
// as it takes: silence past the reply deadline neither closes it nor ends
// the wait.
TEST_F(RemoteConn, TheCommandConnectionWaitsPastTheReplyDeadline) {
    RuleServer rules;
    ASSERT_TRUE(rules.start());
    Probe* ctx = connect(rules.port(), Context_RemoteConn_t::TYPE_COMMAND, [](Probe* p) { p->setReplyTimeout(1); });
    ASSERT_NE(ctx, nullptr);
    const std::string command = "{\"command\":\"echo\",\"count\":7}";
    std::thread late([&] {
        std::this_thread::sleep_for(3500ms);
        rules.queueCommand(httpResponse(command));
    });
    ASSERT_EQ(ctx->sendRequest(nullptr, 0, true), 0);
    Seen seen;
    EXPECT_EQ(ctx->waitResponse(recordReply, &seen), 0);
    late.join();
    EXPECT_EQ(seen.body, command);
    EXPECT_EQ(rules.accepted(), 1);
    ctx->Stop();
}
