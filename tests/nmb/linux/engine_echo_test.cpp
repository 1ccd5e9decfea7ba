// The engine driven end to end over loopback sockets by a small echo context.
#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/core/message.h"
#include "nmb/core/resolve.h"
#include "nmb/core/socket_layer.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool waitFor(Pred p, std::chrono::milliseconds limit = 5000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return p();
}

// What every context of a test saw, shared by the test and the workers.
struct Journal {
    std::mutex m;
    std::vector<std::string> lines;
    std::atomic<int> accepts{0}, acceptFailures{0}, reads{0}, writes{0}, peerCloses{0}, connects{0}, aborts{0};
    std::atomic<long long> written{0};
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(s);
    }
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        for (auto& l : lines)
            if (l == s) return true;
        return false;
    }
};

// Echoes what it reads. A context of type 1 is a client: it sees its
// connect and what it reads back. Hooks let a test change the answer.
class EchoContext : public Context_t {
public:
    EchoContext(Context_Manager_t* m, char type, Journal* j) : Context_t(m), m_typeC(type), m_j(j) {}
    char type() override { return m_typeC; }

    Nimbo::Context_Evaluate_e execMessage(Message_t* m) override {
        if (hook) {
            Nimbo::Context_Evaluate_e a;
            if (hook(this, m, a)) return a;
        }
        switch (m->m_type) {
            case MSG_ACCEPT:
                if (m->m_result != 0) {
                    ++m_j->acceptFailures;
                    m_j->add("accept failed " + std::to_string(m->m_result));
                    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                }
                ++m_j->accepts;
                if (onAccept) onAccept(this);
                if (HandleRead(m_mainHandle, readSize) != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                return Nimbo::CONTEXT_CONTINUE;
            case MSG_CONNECT:
                ++m_j->connects;
                m_j->add("connect " + std::to_string(m->m_result));
                if (m->m_result != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                if (HandleRead(m_mainHandle, readSize) != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                return Nimbo::CONTEXT_CONTINUE;
            case MSG_READ:
                if (m->m_result != 0 || m->m_size == 0) {
                    if (m->m_result == 0) ++m_j->peerCloses;
                    m_j->add("read end " + std::to_string(m->m_result));
                    return Nimbo::CONTEXT_QUIT_OK;
                }
                ++m_j->reads;
                if (m_typeC == 1) {
                    std::lock_guard<std::mutex> g(m_j->m);
                    received.append(m->m_data, m->m_size);
                } else if (HandleWrite(m_mainHandle, m->m_data, m->m_size) != 0) {
                    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                }
                if (HandleRead(m_mainHandle, readSize) != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                return Nimbo::CONTEXT_CONTINUE;
            case MSG_WRITE:
                ++m_j->writes;
                m_j->written += m->m_size;
                if (m->m_result != 0) {
                    m_j->add("write failed " + std::to_string(m->m_result));
                    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                }
                m_j->add("write " + std::to_string(m->m_size));
                return Nimbo::CONTEXT_CONTINUE;
            default:
                return Nimbo::CONTEXT_CONTINUE;
        }
    }

    Nimbo::Context_Evaluate_e execAborted(Message_t* m) override {
        ++m_j->aborts;
        const char* kind = m->m_type == MSG_READ ? "read" : m->m_type == MSG_WRITE ? "write" : "other";
        m_j->add(std::string("aborted ") + kind + " " + std::to_string(m->m_result) + " size " +
                 std::to_string(m->m_size));
        return Nimbo::CONTEXT_CONTINUE;
    }

    int abortsSeenForTest() const { return m_j->aborts.load(); }

    std::function<bool(EchoContext*, Message_t*, Nimbo::Context_Evaluate_e&)> hook;
    std::function<void(EchoContext*)> onAccept;
    unsigned readSize = 4096;
    std::string received;  // client side, under the journal's lock

private:
    char m_typeC;
    Journal* m_j;
};

class EchoManager : public Context_Manager_t {
public:
    EchoManager(Message_Pool_t* m, Handle_Pool_t* h, Journal* j) : Context_Manager_t(m, h), m_j(j) {}
    ~EchoManager() override { stop(); }
    Context_t* allocNewContext(char type) override {
        if (refuse.load()) return nullptr;
        auto* c = new EchoContext(this, type, m_j);
        if (configure) configure(c);
        return c;
    }
    std::atomic<bool> refuse{false};
    std::function<void(EchoContext*)> configure;

private:
    Journal* m_j;
};

class EngineEcho : public ::testing::Test {
protected:
    Journal journal;
    Message_Pool_t messages;
    Handle_Pool_t handles;
    EchoManager manager{&messages, &handles, &journal};
    int port = 0;

    void SetUp() override { ASSERT_EQ(manager.start(), 0); }
    void TearDown() override {
        nmb::engine::setIoCallsForTest(nullptr);
        manager.stop();
        // The manager goes away with the test: no worker may still be on it.
        EXPECT_TRUE(nmb::engine::waitIdle(&manager, 5000));
    }

    // Opens a listener on a system-chosen loopback port.
    void listen() {
        int error = 0;
        ASSERT_TRUE(SocketOpenAndListen(&manager, 0, error, 0, nullptr)) << error;
        ASSERT_EQ(error, 0);
        Handle_t* l = listenerHandle();
        ASSERT_NE(l, nullptr);
        sockaddr_in a;
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(l->m_socket, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }

    // A 4 KiB send buffer for the context's socket, so that a large write
    // goes out in many partial sends.
    void shrinkSendBuffer(EchoContext* ctx) {
        Handle_t* h = manager.findHandle(ctx->m_mainHandle);
        int small = 4096;
        setsockopt(h->m_socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    // Each accepted connection gets that small send buffer and, at once, one
    // write of data (which must outlive the test's connections).
    void writeOnAcceptThroughASmallSendBuffer(const std::string& data) {
        manager.configure = [this, &data](EchoContext* c) {
            c->onAccept = [this, &data](EchoContext* ctx) {
                shrinkSendBuffer(ctx);
                ctx->HandleWrite(ctx->m_mainHandle, data.data(), static_cast<unsigned>(data.size()));
            };
        };
    }

    Handle_t* listenerHandle() {
        CS__Guard_t g(manager.m_contextPool->m_lock);
        for (Context_t* c : manager.m_contextPool->m_contexts) {
            Handle_t* h = manager.findHandle(c->m_mainHandle);
            if (h && h->m_state.load() == HANDLE_LISTEN) return h;
        }
        return nullptr;
    }

    std::vector<EchoContext*> contexts() {
        std::vector<EchoContext*> out;
        CS__Guard_t g(manager.m_contextPool->m_lock);
        for (Context_t* c : manager.m_contextPool->m_contexts) out.push_back(static_cast<EchoContext*>(c));
        return out;
    }

    int countStatus(Context_Status_e st) {
        int n = 0;
        CS__Guard_t g(manager.m_contextPool->m_lock);
        for (Context_t* c : manager.m_contextPool->m_contexts)
            if (c->m_status.load() == st) ++n;
        return n;
    }

    // A plain blocking client.
    int connectClient(int rcvbuf = 0) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        timeval tv{5, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
    }

    static std::string readExactly(int s, size_t n) {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            ssize_t r = recv(s, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

    // A client context of this manager connecting to host:port through the
    // framework; returns its id.
    unsigned connectThroughFramework(const char* host, int toPort, int* rc) {
        Context_t* ctx = manager.newContext(nullptr, 1);
        if (ctx == nullptr) return 0;
        unsigned id = ctx->m_id;
        struct Arg {
            const char* host;
            int port;
            int rc;
        } arg{host, toPort, -999};
        manager.runEvent(
            id,
            [](Context_t* c, void* p) {
                auto* a = static_cast<Arg*>(p);
                unsigned hid = c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
                a->rc = hid == 0 ? -1 : c->SocketHandleConnect(hid, a->host, static_cast<unsigned>(a->port), false);
                return a->rc == 0 ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_QUIT_WITH_ERROR;
            },
            &arg);
        if (rc) *rc = arg.rc;
        return id;
    }
};

}  // namespace

TEST_F(EngineEcho, AcceptsAndEchoes) {
    listen();
    int s = connectClient();
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(s, "hello", 5, 0), 5);
    EXPECT_EQ(readExactly(s, 5), "hello");
    ASSERT_EQ(send(s, "again!", 6, 0), 6);
    EXPECT_EQ(readExactly(s, 6), "again!");
    EXPECT_EQ(journal.accepts.load(), 1);
    // The accepted handle knows its peer.
    bool found = false;
    for (EchoContext* c : contexts()) {
        Handle_t* h = manager.findHandle(c->m_mainHandle);
        if (h && h->m_state.load() != HANDLE_LISTEN && h->m_state.load() != HANDLE_ACCEPTING && h->m_port != 0) {
            EXPECT_EQ(h->m_address, htonl(INADDR_LOOPBACK));
            found = true;
        }
    }
    EXPECT_TRUE(found);
    close(s);
}

TEST_F(EngineEcho, PeerCloseEndsTheContextAndFreesIt) {
    listen();
    int s = connectClient();
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(s, "x", 1, 0), 1);
    ASSERT_EQ(readExactly(s, 1), "x");
    close(s);
    // The count goes up before the entry is written: wait for the entry.
    ASSERT_TRUE(waitFor([&] { return journal.peerCloses.load() == 1 && journal.has("read end 0"); }));
    // The connection's context went back to the pool; the listener and the
    // next accept's context remain.
    ASSERT_TRUE(waitFor([&] { return countStatus(CTX_FREE) == 1; }));
    // The listener keeps accepting, and the freed context is reused.
    int s2 = connectClient();
    ASSERT_GE(s2, 0);
    ASSERT_EQ(send(s2, "y", 1, 0), 1);
    EXPECT_EQ(readExactly(s2, 1), "y");
    close(s2);
}

TEST_F(EngineEcho, ManyConnectionsAtOnce) {
    listen();
    constexpr int kClients = 200;
    constexpr int kRounds = 10;
    std::vector<int> socks;
    for (int i = 0; i < kClients; ++i) {
        int s = connectClient();
        ASSERT_GE(s, 0) << i;
        socks.push_back(s);
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r)
                for (int i = t; i < kClients; i += 4) {
                    std::string msg = "c" + std::to_string(i) + "r" + std::to_string(r);
                    if (send(socks[i], msg.data(), msg.size(), 0) != static_cast<ssize_t>(msg.size())) continue;
                    if (readExactly(socks[i], msg.size()) == msg) ++ok;
                }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kClients * kRounds);
    EXPECT_EQ(journal.accepts.load(), kClients);
    for (int s : socks) close(s);
    ASSERT_TRUE(waitFor([&] { return journal.peerCloses.load() == kClients; }));
}

// Connections made while the listener cannot take them (its context is
// busy) wait in the kernel's backlog: every handshake completes at once, none
// waits for a SYN to be sent again, and all of them are then accepted.
TEST_F(EngineEcho, ABurstOfConnectionsWaitsInTheBacklogWithoutRetries) {
    listen();
    Handle_t* l = listenerHandle();
    ASSERT_NE(l, nullptr);
    Context_t* lctx = manager.findContext(l->m_ctxId.load());
    ASSERT_NE(lctx, nullptr);
    constexpr int kClients = 600;  // well past a backlog of 128
    std::vector<int> socks;
    lctx->m_lock.lock();  // the next accept cannot be posted meanwhile
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kClients; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        socks.push_back(s);
        int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
    }
    // A dropped SYN is sent again only after a second: within this limit
    // every handshake has completed or some SYN was dropped.
    auto connected = [&] {
        int n = 0;
        for (int s : socks) {
            pollfd p{s, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (poll(&p, 1, 0) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++n;
        }
        return n;
    };
    int done = 0;
    bool all = waitFor([&] { return (done = connected()) == kClients; }, 900ms);
    lctx->m_lock.unlock();
    EXPECT_TRUE(all) << done << " of " << kClients << " connected";
    EXPECT_TRUE(waitFor([&] { return journal.accepts.load() == kClients; })) << journal.accepts.load();
    for (int s : socks) close(s);
    ASSERT_TRUE(waitFor([&] { return journal.peerCloses.load() == kClients; }));
}

TEST_F(EngineEcho, PartialSendsResumeWhereTheyStopped) {
    constexpr size_t kBig = 3 * 1024 * 1024;
    std::string big(kBig, '\0');
    for (size_t i = 0; i < kBig; ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    writeOnAcceptThroughASmallSendBuffer(big);
    listen();
    int s = connectClient(4096);
    ASSERT_GE(s, 0);
    std::this_thread::sleep_for(100ms);  // let the send fill the buffers and stop
    EXPECT_EQ(journal.writes.load(), 0);
    std::string got = readExactly(s, kBig);
    ASSERT_EQ(got.size(), kBig);
    EXPECT_TRUE(got == big);
    // The completion's entry may still be on its way into the journal.
    ASSERT_TRUE(waitFor([&] { return journal.writes.load() == 1 && journal.has("write " + std::to_string(kBig)); }));
    EXPECT_EQ(journal.written.load(), static_cast<long long>(kBig));
    close(s);
}

namespace {
std::atomic<int> g_sendSetRearmFailures{0};
int epollCtlFailingSendSetRearm(int epfd, int op, int fd, struct epoll_event* ev) {
    if (op == EPOLL_CTL_MOD && ev != nullptr && ev->data.u64 == kSendSetKey) {
        ++g_sendSetRearmFailures;
        errno = ENOMEM;
        return -1;
    }
    return ::epoll_ctl(epfd, op, fd, ev);
}
}  // namespace

// The send set can never be registered again after its first events: the
// sends waiting there for room still complete, whole.
TEST_F(EngineEcho, SendsWaitingForRoomCompleteWhenTheSendSetCannotBeArmedAgain) {
    static const nmb::engine::IoCalls calls = {nullptr, nullptr, nullptr, epollCtlFailingSendSetRearm};
    nmb::engine::setIoCallsForTest(&calls);
    constexpr size_t kBig = 1024 * 1024;
    std::string big(kBig, '\0');
    for (size_t i = 0; i < kBig; ++i) big[i] = static_cast<char>('a' + (i * 11 + i / 777) % 26);
    writeOnAcceptThroughASmallSendBuffer(big);
    listen();
    int s = connectClient(4096);
    ASSERT_GE(s, 0);
    std::string got = readExactly(s, kBig);
    EXPECT_GT(g_sendSetRearmFailures.load(), 0);
    ASSERT_EQ(got.size(), kBig);
    EXPECT_TRUE(got == big);
    ASSERT_TRUE(waitFor([&] { return journal.writes.load() == 1 && journal.has("write " + std::to_string(kBig)); }));
    close(s);
}

// A send woken by an error or a hang-up without room to write fails with
// the socket's own error number.
TEST(EngineUtil, ASendWokenWithoutRoomFailsWithTheSocketsError) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const struct {
        const char* name;
        bool reset;
        int expected;
    } cases[] = {{"reset by the peer", true, ECONNRESET}, {"hang-up without an error", false, EPIPE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int peer = accept(l, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        if (c.reset) {
            linger lg{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(peer);
        if (c.reset) {
            pollfd p{s, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
        }
        Handle_t h;
        h.m_socket = s;
        Message_t m;
        m.m_capacity = 0;
        unsigned size = 1;
        EXPECT_EQ(nmbOnSend(&m, &h, EPOLLERR | EPOLLHUP, size), c.expected);
        EXPECT_EQ(size, 0u);
        h.m_socket = -1;
        close(s);
    }
    close(l);
}

namespace {
std::atomic<int> g_recvEagain{0};
ssize_t recvOnceEagain(int fd, void* b, size_t n, int f) {
    if (g_recvEagain.fetch_sub(1) > 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::recv(fd, b, n, f);
}
std::atomic<int> g_sendEagain{0};
ssize_t sendOnceEagain(int fd, const void* b, size_t n, int f) {
    if (g_sendEagain.fetch_sub(1) > 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::send(fd, b, n, f);
}
}  // namespace

TEST_F(EngineEcho, NothingToReadOrWriteArmsTheOperationAgain) {
    listen();
    int s = connectClient();
    ASSERT_GE(s, 0);
    ASSERT_TRUE(waitFor([&] { return journal.accepts.load() == 1; }));
    static const nmb::engine::IoCalls calls = {nullptr, recvOnceEagain, sendOnceEagain, nullptr};
    nmb::engine::setIoCallsForTest(&calls);
    g_recvEagain = 1;
    g_sendEagain = 1;
    ASSERT_EQ(send(s, "ping", 4, 0), 4);
    // The receive found nothing once and waits for the socket again; the
    // bytes that come next wake it, and it reads all there is; the echo's
    // send likewise finds no room once and is armed again. (The first read
    // after the accept may be the one that finds nothing, before "ping":
    // then "ping" and "pong" come in two reads.)
    ASSERT_TRUE(waitFor([&] { return g_recvEagain.load() <= 0; }));
    ASSERT_EQ(send(s, "pong", 4, 0), 4);
    EXPECT_EQ(readExactly(s, 8), "pingpong");
    EXPECT_LE(g_sendEagain.load(), 0);
    ASSERT_TRUE(waitFor([&] { return journal.writes.load() >= 1 && journal.writes.load() == journal.reads.load(); }));
    EXPECT_LE(journal.reads.load(), 2);
    close(s);
}

TEST_F(EngineEcho, ConnectSucceedsIsRefusedOrCannotResolve) {
    listen();
    int rc = -1;
    unsigned id = connectThroughFramework("localhost", port, &rc);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(waitFor([&] { return journal.has("connect 0"); }));
    ASSERT_TRUE(waitFor([&] { return journal.accepts.load() == 1; }));
    // The client context writes; the server echoes; the client reads it.
    struct Arg {
        int rc;
    } w{-1};
    manager.runEvent(
        id,
        [](Context_t* c, void* p) {
            static_cast<Arg*>(p)->rc = c->HandleWrite(c->m_mainHandle, "through", 7);
            return Nimbo::CONTEXT_CONTINUE;
        },
        &w);
    ASSERT_EQ(w.rc, 0);
    EchoContext* client = static_cast<EchoContext*>(manager.findContext(id));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(journal.m);
        return client->received == "through";
    }));

    // A port where nobody listens: the refusal arrives as a completion.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    int deadPort = ntohs(a.sin_port);
    close(probe);
    id = connectThroughFramework("127.0.0.1", deadPort, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(waitFor([&] { return journal.has("connect " + std::to_string(ECONNREFUSED)); }));

    // A name that does not resolve: looked up off the context's lock, the
    // resolver's code arrives as the connect's completion.
    id = connectThroughFramework("no-such-host.invalid", port, &rc);
    EXPECT_EQ(rc, 0);
    // The count goes up before the line is written: wait for the line.
    auto connectLines = [&] {
        std::lock_guard<std::mutex> g(journal.m);
        return std::count_if(journal.lines.begin(), journal.lines.end(),
                             [](const std::string& l) { return l.rfind("connect ", 0) == 0; });
    };
    ASSERT_TRUE(waitFor([&] { return connectLines() == 3; }, 30000ms));
    std::lock_guard<std::mutex> g(journal.m);
    // The last connect's line: the first connection's write may complete
    // after it.
    auto it = std::find_if(journal.lines.rbegin(), journal.lines.rend(),
                           [](const std::string& l) { return l.rfind("connect ", 0) == 0; });
    ASSERT_NE(it, journal.lines.rend());
    const std::string& last = *it;
    int code = std::stoi(last.substr(8));
    EXPECT_GE(code, 200001) << last;
    EXPECT_LE(code, 200209) << last;
}

namespace {

// A name service that answers only when the test lets it.
std::atomic<bool> g_resolveHeld{false};
std::atomic<int> g_resolveStarted{0};

int heldResolve(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
    ++g_resolveStarted;
    auto end = Clock::now() + 30s;
    while (g_resolveHeld.load() && Clock::now() < end) std::this_thread::sleep_for(1ms);
    return getaddrinfo(host, service, hints, result);
}

struct HeldResolver {
    HeldResolver() {
        g_resolveHeld = true;
        g_resolveStarted = 0;
        nmb::resolve::setResolveForTest(&heldResolve);
    }
    ~HeldResolver() {
        g_resolveHeld = false;
        waitFor([] { return nmb::resolve::pendingForTest() == 0; }, 30000ms);
        nmb::resolve::setResolveForTest(nullptr);
    }
};

}  // namespace

TEST_F(EngineEcho, AConnectClosedWhileItsNameResolvesGetsNoAnswer) {
    listen();
    HeldResolver held;
    int rc = -1;
    unsigned id = connectThroughFramework("localhost", port, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(waitFor([] { return g_resolveStarted.load() == 1; }));
    // The context ends and closes its socket: the posted connect goes with it.
    manager.runEvent(id, [](Context_t*, void*) { return Nimbo::CONTEXT_QUIT_OK; }, nullptr);
    ASSERT_TRUE(waitFor([&] { return manager.findRunningContext(id) == nullptr; }));
    g_resolveHeld = false;
    ASSERT_TRUE(waitFor([] { return nmb::resolve::pendingForTest() == 0; }, 30000ms));
    EXPECT_EQ(journal.connects.load(), 0);
    EXPECT_EQ(journal.accepts.load(), 0);
}

TEST_F(EngineEcho, AManagerGoneWhileANameResolvesGetsNoAnswer) {
    listen();
    HeldResolver held;
    Journal other;
    Message_Pool_t otherMessages;
    Handle_Pool_t otherHandles;
    auto gone = std::make_unique<EchoManager>(&otherMessages, &otherHandles, &other);
    ASSERT_EQ(gone->start(), 0);
    Context_t* ctx = gone->newContext(nullptr, 1);
    ASSERT_NE(ctx, nullptr);
    struct Arg {
        int port;
        int rc;
    } arg{port, -999};
    gone->runEvent(
        ctx->m_id,
        [](Context_t* c, void* p) {
            auto* a = static_cast<Arg*>(p);
            unsigned hid = c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
            a->rc = hid == 0 ? -1 : c->SocketHandleConnect(hid, "localhost", static_cast<unsigned>(a->port), false);
            return Nimbo::CONTEXT_CONTINUE;
        },
        &arg);
    ASSERT_EQ(arg.rc, 0);
    ASSERT_TRUE(waitFor([] { return g_resolveStarted.load() == 1; }));
    // The manager stops and is destroyed with its lookup still under way;
    // the answer that comes later reaches nothing.
    gone->stop();
    EXPECT_TRUE(nmb::engine::waitIdle(gone.get(), 5000));
    gone.reset();
    g_resolveHeld = false;
    ASSERT_TRUE(waitFor([] { return nmb::resolve::pendingForTest() == 0; }, 30000ms));
    EXPECT_EQ(other.connects.load(), 0);
    EXPECT_EQ(journal.accepts.load(), 0);
}

TEST_F(EngineEcho, DataBeforeTheFirstReadIsNotLost) {
    // A plain server that speaks first.
    int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(srv, 4);
    manager.configure = [&](EchoContext* c) {
        // The client does not read on its connect.
        c->hook = [](EchoContext*, Message_t* m, Nimbo::Context_Evaluate_e& answer) {
            if (m->m_type != MSG_CONNECT) return false;
            answer = Nimbo::CONTEXT_CONTINUE;
            return true;
        };
    };
    int rc = -1;
    unsigned id = connectThroughFramework("127.0.0.1", ntohs(a.sin_port), &rc);
    ASSERT_EQ(rc, 0);
    int peer = accept(srv, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, "early", 5, 0), 5);
    std::this_thread::sleep_for(100ms);  // the data-0 event comes and is ignored
    manager.runEvent(
        id,
        [](Context_t* c, void*) {
            c->HandleRead(c->m_mainHandle, 100);
            return Nimbo::CONTEXT_CONTINUE;
        },
        nullptr);
    EchoContext* client = static_cast<EchoContext*>(manager.findContext(id));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(journal.m);
        return client->received == "early";
    }));
    close(peer);
    close(srv);
}

TEST_F(EngineEcho, ReceiveTimeoutCompletesTheReadWith50000) {
    nmb::engine::setRecvTimerSecondLengthForTest(30 * 1000 * 1000);  // 30 ms
    std::atomic<int> timeouts{0};
    std::atomic<int> firedSeen{0};
    manager.configure = [&](EchoContext* c) {
        c->onAccept = [&](EchoContext* ctx) { ctx->HandleSetReceiveTimeout(ctx->m_mainHandle, 2); };
        c->hook = [&](EchoContext* ctx, Message_t* m, Nimbo::Context_Evaluate_e& answer) {
            if (m->m_type != MSG_READ || m->m_result != 50000) return false;
            Handle_t* h = manager.findHandle(ctx->m_mainHandle);
            if (h && h->m_recvTimer->m_fired.load()) ++firedSeen;
            ++timeouts;
            // After the first timeout a read with data still works.
            answer = ctx->HandleRead(ctx->m_mainHandle, 100) == 0 ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_QUIT_OK;
            return true;
        };
    };
    listen();
    // Taken before the connection: the engine may accept it and post the
    // timed read before connectClient() returns here.
    auto start = Clock::now();
    int s = connectClient();
    ASSERT_GE(s, 0);
    ASSERT_TRUE(waitFor([&] { return timeouts.load() >= 1; }));
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(firedSeen.load(), timeouts.load());
    ASSERT_EQ(send(s, "late", 4, 0), 4);
    EXPECT_EQ(readExactly(s, 4), "late");
    close(s);
    nmb::engine::setRecvTimerSecondLengthForTest(0);
}

// A receive timeout of 0 seconds means none: that read waits for its data
// however long it takes, while a read beside it with 1 second still times
// out (a second lasts 30 ms here, so the wait below is some 30 of them).
TEST_F(EngineEcho, AReceiveTimeoutOfZeroSecondsLetsTheReadWaitForItsData) {
    nmb::engine::setRecvTimerSecondLengthForTest(30 * 1000 * 1000);  // 30 ms
    std::mutex settingsLock;
    std::vector<std::pair<EchoContext*, int>> settings;  // in the order accepted
    std::atomic<int> timedOutZero{0}, timedOutOne{0};
    auto settingOf = [&](EchoContext* ctx) {
        std::lock_guard<std::mutex> g(settingsLock);
        for (auto& s : settings)
            if (s.first == ctx) return s.second;
        return -1;
    };
    manager.configure = [&](EchoContext* c) {
        c->onAccept = [&](EchoContext* ctx) {
            int seconds;
            {
                std::lock_guard<std::mutex> g(settingsLock);
                seconds = settings.empty() ? 0 : 1;
                settings.emplace_back(ctx, seconds);
            }
            EXPECT_EQ(ctx->HandleSetReceiveTimeout(ctx->m_mainHandle, seconds), 0);
        };
        c->hook = [&](EchoContext* ctx, Message_t* m, Nimbo::Context_Evaluate_e& answer) {
            if (m->m_type != MSG_READ || m->m_result != 50000) return false;
            ++(settingOf(ctx) == 0 ? timedOutZero : timedOutOne);
            answer = Nimbo::CONTEXT_QUIT_OK;
            return true;
        };
    };
    listen();
    int zero = connectClient();
    ASSERT_GE(zero, 0);
    ASSERT_TRUE(waitFor([&] { return journal.accepts.load() == 1; }));
    int one = connectClient();
    ASSERT_GE(one, 0);
    ASSERT_TRUE(waitFor([&] { return timedOutOne.load() == 1; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(timedOutZero.load(), 0);
    ASSERT_EQ(send(zero, "late", 4, 0), 4);
    EXPECT_EQ(readExactly(zero, 4), "late");
    EXPECT_EQ(timedOutZero.load(), 0);
    close(zero);
    close(one);
    nmb::engine::setRecvTimerSecondLengthForTest(0);
}

// Connections whose reads a receive timer guards come and go in a burst:
// once they are closed the process holds no more descriptors than before
// (a receive timer has none of its own; the engine's one timer descriptor
// was made by the first timed read).
TEST_F(EngineEcho, ABurstOfTimedConnectionsLeavesNoDescriptorsBehind) {
    auto openDescriptors = [] {
        int n = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d) != nullptr) ++n;
            closedir(d);
        }
        return n;
    };
    manager.configure = [&](EchoContext* c) {
        c->onAccept = [&](EchoContext* ctx) { ctx->HandleSetReceiveTimeout(ctx->m_mainHandle, 60); };
    };
    listen();
    int expectedCloses = 0;
    auto burst = [&](int n) {
        std::vector<int> socks;
        for (int i = 0; i < n; ++i) {
            int s = connectClient();
            ASSERT_GE(s, 0);
            socks.push_back(s);
        }
        for (int s : socks) {
            ASSERT_EQ(send(s, "t", 1, 0), 1);
            ASSERT_EQ(readExactly(s, 1), "t");
        }
        for (int s : socks) close(s);
        expectedCloses += n;
        ASSERT_TRUE(waitFor([&] { return journal.peerCloses.load() == expectedCloses; }));
        // A context hears of the peer's end before it closes its socket: the
        // burst is over once every context but the listener's and the next
        // accept's is back in the pool.
        ASSERT_TRUE(waitFor([&] { return static_cast<int>(contexts().size()) - countStatus(CTX_FREE) == 2; }));
    };
    burst(1);
    const int before = openDescriptors();
    burst(200);
    // The contexts close their sockets after the peer's end reached them.
    waitFor([&] { return openDescriptors() <= before; });
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(EngineEcho, SendToAGonePeerFailsWithoutASignal) {
    signal(SIGPIPE, SIG_DFL);  // a host that never touched SIGPIPE
    std::atomic<int> result{-1};
    listen();
    int s = connectClient();
    ASSERT_GE(s, 0);
    ASSERT_TRUE(waitFor([&] { return journal.accepts.load() == 1; }));
    linger lg{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(s);  // reset
    std::this_thread::sleep_for(50ms);
    for (EchoContext* c : contexts()) {
        if (c->m_status.load() == CTX_FREE) continue;
        Handle_t* h = manager.findHandle(c->m_mainHandle);
        if (!h || h->m_state.load() == HANDLE_LISTEN || h->m_state.load() == HANDLE_ACCEPTING) continue;
        manager.runEvent(
            c->m_id,
            [](Context_t* ctx, void*) {
                for (int i = 0; i < 4; ++i) ctx->HandleWrite(ctx->m_mainHandle, "zzzz", 4);
                return Nimbo::CONTEXT_CONTINUE;
            },
            nullptr);
    }
    // The process is still here; the failures reached the context.
    ASSERT_TRUE(waitFor([&] { return journal.has("read end " + std::to_string(ECONNRESET)) ||
                                     journal.has("write failed " + std::to_string(EPIPE)) ||
                                     journal.has("write failed " + std::to_string(ECONNRESET)) ||
                                     journal.peerCloses.load() == 1; }));
    (void)result;
}

TEST_F(EngineEcho, EveryDescriptorIsCloseOnExec) {
    listen();
    int s = connectClient();
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(s, "q", 1, 0), 1);
    ASSERT_EQ(readExactly(s, 1), "q");
    std::vector<int> fds;
    for (ThreadPoolInt* p : nmb::engine::pools()) {
        fds.push_back(p->m_recvFd);
        fds.push_back(p->m_sendFd);
    }
    for (EchoContext* c : contexts()) {
        Handle_t* h = manager.findHandle(c->m_mainHandle);
        if (h && h->m_socket >= 0) fds.push_back(h->m_socket);
    }
    ASSERT_GE(fds.size(), 4u);
    for (int fd : fds) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    close(s);
}

// While no context can be had the listener tries again every 100 ms; the
// log says when it begins to wait and when it is served again, with the
// number of tries, not one line a try.
TEST_F(EngineEcho, AcceptingResumesWhenContextsComeBack) {
    nmb_test::LogCapture log(log_nmb::LOG_E | log_nmb::LOG_W | log_nmb::LOG_N);
    listen();
    manager.refuse = true;  // the next accept cannot get a context
    int s1 = connectClient();
    ASSERT_GE(s1, 0);
    ASSERT_EQ(send(s1, "one", 3, 0), 3);
    EXPECT_EQ(readExactly(s1, 3), "one");  // the first connection had its context already
    int s2 = connectClient();             // queued by the kernel, not accepted yet
    ASSERT_GE(s2, 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(journal.accepts.load(), 1);
    manager.refuse = false;
    ASSERT_EQ(send(s2, "two", 3, 0), 3);
    EXPECT_EQ(readExactly(s2, 3), "two");
    EXPECT_EQ(journal.accepts.load(), 2);
    close(s1);
    close(s2);
    EXPECT_EQ(log.count("ao preparar o proximo accept do listener"), 1) << log.text();
    EXPECT_EQ(log.count("tentativa"), 2) << log.text();  // the first line and the last
    const std::string text = log.text();
    const size_t served = text.find(" preparado apos ");
    ASSERT_NE(served, std::string::npos) << text;
    EXPECT_GE(std::atoi(text.c_str() + served + std::strlen(" preparado apos ")), 1) << text;
}

namespace {
std::atomic<int> g_acceptCalls{0};
std::atomic<int> g_emfileLeft{0};
int acceptEmfile(int fd, sockaddr* a, socklen_t* l, int f) {
    ++g_acceptCalls;
    if (g_emfileLeft.fetch_sub(1) > 0) {
        errno = EMFILE;
        return -1;
    }
    return ::accept4(fd, a, l, f);
}
std::atomic<int> g_fakeAccepted{-1};
std::atomic<int> g_fakes{1};
// The first accept hands over an eventfd, which no socket option accepts.
int acceptNotASocket(int fd, sockaddr* a, socklen_t* l, int f) {
    if (g_fakes.fetch_sub(1) > 0) {
        int e = eventfd(0, EFD_CLOEXEC);
        g_fakeAccepted = e;
        return e;
    }
    return ::accept4(fd, a, l, f);
}
}  // namespace

TEST_F(EngineEcho, AcceptOutOfDescriptorsBacksOffInsteadOfSpinning) {
    listen();
    static const nmb::engine::IoCalls calls = {acceptEmfile, nullptr, nullptr, nullptr};
    g_emfileLeft = 1000000;
    nmb::engine::setIoCallsForTest(&calls);
    int s = connectClient();
    ASSERT_GE(s, 0);
    std::this_thread::sleep_for(500ms);
    int calls500 = g_acceptCalls.load();
    EXPECT_GE(calls500, 1);
    EXPECT_LE(calls500, 10);  // about one try per 100 ms, not a spin
    g_emfileLeft = 0;         // descriptors are back
    ASSERT_EQ(send(s, "back", 4, 0), 4);
    EXPECT_EQ(readExactly(s, 4), "back");
    close(s);
}

TEST_F(EngineEcho, AListenerThatCannotBindGivesItsHandleBack) {
    listen();
    int error = 0;
    // The port is taken by the listener above: every attempt fails.
    EXPECT_FALSE(SocketOpenAndListen(&manager, port, error, 0, nullptr));
    EXPECT_NE(error, 0);
    unsigned afterFirst = handles.size();
    for (int i = 0; i < 3; ++i) {
        error = 0;
        EXPECT_FALSE(SocketOpenAndListen(&manager, port, error, 0, nullptr));
        EXPECT_EQ(error, EADDRINUSE);
    }
    // A handle left taken by each failure would make the pool grow.
    EXPECT_EQ(handles.size(), afterFirst);
}

TEST_F(EngineEcho, AFailedHandOffClosesTheAcceptedDescriptor) {
    listen();
    static const nmb::engine::IoCalls calls = {acceptNotASocket, nullptr, nullptr, nullptr};
    nmb::engine::setIoCallsForTest(&calls);
    int s = connectClient();
    ASSERT_GE(s, 0);
    ASSERT_TRUE(waitFor([&] { return journal.acceptFailures.load() >= 1; }));
    int fd = g_fakeAccepted.load();
    ASSERT_GE(fd, 0);
    // SO_REUSEADDR failed on the eventfd: it was closed, not leaked (a new
    // descriptor may reuse the number, so only check when it is free).
    ASSERT_TRUE(waitFor([&] { return journal.accepts.load() == 1; }));
    nmb::engine::setIoCallsForTest(nullptr);
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) {
        // Reused: whatever it is now, it is not an eventfd we leaked.
        char path[64], target[256] = "";
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n > 0) target[n] = '\0';
        EXPECT_EQ(std::string(target).find("eventfd"), std::string::npos);
    }
    // The listener goes on accepting.
    ASSERT_EQ(send(s, "go", 2, 0), 2);
    EXPECT_EQ(readExactly(s, 2), "go");
    close(s);
}

TEST(EngineUtil, ResolverFailureIsNeverSuccess) {
    int error = 0;
    sockaddr address;
    unsigned length = 0;
    int s = CreateBindSocket(0, error, address, length, false, "no-such-host.invalid");
    EXPECT_EQ(s, -1);
    EXPECT_NE(error, 0);
    s = CreateBindSocket(0, error, address, length, true, "127.0.0.1");
    ASSERT_GE(s, 0);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    close(s);
}

// A context that writes again from each write's completion: the sends that
// go out whole are completed by the worker in its own turn (up to its share
// per wake-up, then through the send set), each exactly once and in order.
TEST_F(EngineEcho, ChainedWritesCompleteOnceEachAndInOrder) {
    constexpr int kWrites = 300;  // several workers' shares
    std::atomic<int> completions{0};
    manager.configure = [&](EchoContext* c) {
        c->onAccept = [](EchoContext* ctx) { ctx->HandleWrite(ctx->m_mainHandle, "w0000;", 6); };
        c->hook = [&](EchoContext* ctx, Message_t* m, Nimbo::Context_Evaluate_e& answer) {
            if (m->m_type != MSG_WRITE) return false;
            EXPECT_EQ(m->m_result, 0);
            EXPECT_EQ(m->m_size, 6u);
            int n = ++completions;
            if (n < kWrites) {
                char text[16];
                snprintf(text, sizeof text, "w%04d;", n);
                EXPECT_EQ(ctx->HandleWrite(ctx->m_mainHandle, text, 6), 0);
            }
            answer = Nimbo::CONTEXT_CONTINUE;
            return true;
        };
    };
    listen();
    int s = connectClient();
    ASSERT_GE(s, 0);
    std::string got = readExactly(s, 6 * kWrites);
    ASSERT_EQ(got.size(), size_t{6} * kWrites);
    for (int i = 0; i < kWrites; ++i) {
        char text[16];
        snprintf(text, sizeof text, "w%04d;", i);
        ASSERT_EQ(got.substr(static_cast<size_t>(i) * 6, 6), text) << i;
    }
    ASSERT_TRUE(waitFor([&] { return completions.load() == kWrites; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(completions.load(), kWrites);
    close(s);
}

// A context that writes and ends in the same event: its bytes go out, the
// write's completion is dropped with the closed handle, and no message is
// left taken.
TEST_F(EngineEcho, WriteOfAContextThatEndsAtOnceLeavesNothingTaken) {
    manager.configure = [&](EchoContext* c) {
        c->hook = [](EchoContext* ctx, Message_t* m, Nimbo::Context_Evaluate_e& answer) {
            if (m->m_type != MSG_READ || m->m_size == 0) return false;
            EXPECT_EQ(ctx->HandleWrite(ctx->m_mainHandle, "bye", 3), 0);
            answer = Nimbo::CONTEXT_QUIT_OK;
            return true;
        };
    };
    listen();
    int s = connectClient();
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(s, "x", 1, 0), 1);
    EXPECT_EQ(readExactly(s, 3), "bye");
    char c;
    EXPECT_EQ(recv(s, &c, 1, 0), 0);  // closed after the bytes
    // Once the worker is done, only the next accept's message is taken.
    std::string report;
    ASSERT_TRUE(waitFor([&] {
        report.clear();
        messages.info(report);
        return report.find("Posted in accept =        1\n") != std::string::npos &&
               report.find("Posted           =        0\n") != std::string::npos &&
               report.find("Handled          =        0\n") != std::string::npos;
    })) << report;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(journal.writes.load(), 0);
    close(s);
}

// A write posted from a thread that is not an engine worker completes
// through the send set.
TEST_F(EngineEcho, WriteFromOutsideTheWorkersCompletesThroughTheEngine) {
    listen();
    int s = connectClient();
    ASSERT_GE(s, 0);
    ASSERT_TRUE(waitFor([&] { return journal.accepts.load() == 1; }));
    for (EchoContext* c : contexts()) {
        Handle_t* h = manager.findHandle(c->m_mainHandle);
        if (!h || h->m_state.load() == HANDLE_LISTEN || h->m_state.load() == HANDLE_ACCEPTING) continue;
        ASSERT_TRUE(manager.runEvent(
            c->m_id,
            [](Context_t* ctx, void*) {
                EXPECT_EQ(ctx->HandleWrite(ctx->m_mainHandle, "from outside", 12), 0);
                return Nimbo::CONTEXT_CONTINUE;
            },
            nullptr));
    }
    EXPECT_EQ(readExactly(s, 12), "from outside");
    ASSERT_TRUE(waitFor([&] { return journal.has("write 12"); }));
    EXPECT_EQ(journal.writes.load(), 1);
    close(s);
}

// Sends posted back to back, while the first is still outstanding, leave in
// the order they were posted and each completes once with its whole size:
// behind a send the socket took whole but whose completion has not run yet,
// and behind one the socket stopped taking (a full buffer).
TEST_F(EngineEcho, SendsPostedWhileOneIsOutstandingGoOutInOrder) {
    struct Case {
        const char* name;
        size_t first;  // bytes of the first send
    };
    const Case cases[] = {{"sent whole", 10}, {"socket full", 3 * 1024 * 1024}};
    // Outside the loop: the context that takes the next case's connection
    // is made (with these hooks) while the case before runs.
    std::string a;
    const std::string b = "<second send>", c = "<third>";
    std::vector<std::string> completed;
    std::mutex lock;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard<std::mutex> g(lock);
            a.assign(k.first, '\0');
            for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
            completed.clear();
        }
        manager.configure = [&](EchoContext* ctx0) {
            ctx0->onAccept = [&](EchoContext* ctx) {
                shrinkSendBuffer(ctx);
                EXPECT_EQ(ctx->HandleWrite(ctx->m_mainHandle, a.data(), static_cast<unsigned>(a.size())), 0);
                EXPECT_EQ(ctx->HandleWrite(ctx->m_mainHandle, b.data(), static_cast<unsigned>(b.size())), 0);
                EXPECT_EQ(ctx->HandleWrite(ctx->m_mainHandle, c.data(), static_cast<unsigned>(c.size())), 0);
            };
            ctx0->hook = [&](EchoContext*, Message_t* m, Nimbo::Context_Evaluate_e& answer) {
                if (m->m_type != MSG_WRITE) return false;
                std::lock_guard<std::mutex> g(lock);
                completed.push_back(std::to_string(m->m_result) + "/" + std::to_string(m->m_size));
                answer = Nimbo::CONTEXT_CONTINUE;
                return true;
            };
        };
        if (port == 0) listen();
        int s = connectClient(4096);
        ASSERT_GE(s, 0);
        std::this_thread::sleep_for(100ms);  // a full socket stops the first send meanwhile
        std::string got = readExactly(s, a.size() + b.size() + c.size());
        EXPECT_TRUE(got == a + b + c) << got.size() << " bytes: " << got.substr(got.size() > 40 ? got.size() - 40 : 0);
        const std::vector<std::string> want = {"0/" + std::to_string(a.size()), "0/" + std::to_string(b.size()),
                                               "0/" + std::to_string(c.size())};
        auto done = [&] {
            std::lock_guard<std::mutex> g(lock);
            return completed.size() >= want.size();
        };
        ASSERT_TRUE(waitFor(done));
        std::this_thread::sleep_for(50ms);  // no completion comes twice
        {
            std::lock_guard<std::mutex> g(lock);
            EXPECT_EQ(completed, want);
        }
        close(s);
        ASSERT_TRUE(waitFor([&] { return journal.peerCloses.load() >= 1; }));
        journal.peerCloses = 0;
    }
}

// A timed read that times out (and data comes later), or whose data comes
// before its timer: no read completes twice, no timer ends a read that is
// not its own, data that comes later is read once by the next read, and
// the next timed read still times out (once).
TEST_F(EngineEcho, ATimedReadEndsOnceByItsTimerOrByItsData) {
    nmb::engine::setRecvTimerSecondLengthForTest(30 * 1000 * 1000);  // 30 ms
    for (bool dataFirst : {false, true}) {
        SCOPED_TRACE(dataFirst ? "data before the timer" : "the timer first");
        std::atomic<int> timeouts{0}, dataReads{0}, others{0};
        std::atomic<unsigned> context{0};
        manager.configure = [&](EchoContext* c) {
            c->onAccept = [&](EchoContext* ctx) {
                context = ctx->m_id.load();
                ctx->HandleSetReceiveTimeout(ctx->m_mainHandle, 3);
            };
            // No read is posted again by a completion: the test posts it.
            c->hook = [&](EchoContext* ctx, Message_t* m, Nimbo::Context_Evaluate_e& answer) {
                if (m->m_type != MSG_READ) return false;
                if (m->m_result == 50000) {
                    ++timeouts;
                } else if (m->m_result == 0 && m->m_size > 0) {
                    ++dataReads;
                    ctx->HandleWrite(ctx->m_mainHandle, m->m_data, m->m_size);
                } else {
                    ++others;
                }
                answer = Nimbo::CONTEXT_CONTINUE;
                return true;
            };
        };
        if (port == 0) listen();
        int s = connectClient();
        ASSERT_GE(s, 0);
        if (dataFirst) {
            ASSERT_EQ(send(s, "a", 1, 0), 1);
            EXPECT_EQ(readExactly(s, 1), "a");
        } else {
            ASSERT_TRUE(waitFor([&] { return timeouts.load() == 1; }));
            ASSERT_EQ(send(s, "late", 4, 0), 4);
        }
        // Ten timer lengths: what the registration left behind brings comes
        // in the meantime.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(timeouts.load(), dataFirst ? 0 : 1);
        EXPECT_EQ(dataReads.load(), dataFirst ? 1 : 0);
        EXPECT_EQ(others.load(), 0);
        // The next timed read: the waiting data, or its own timeout.
        struct Arg {
            int rc;
        } r{-1};
        manager.runEvent(
            context.load(),
            [](Context_t* c, void* p) {
                static_cast<Arg*>(p)->rc = c->HandleRead(c->m_mainHandle, 100);
                return Nimbo::CONTEXT_CONTINUE;
            },
            &r);
        ASSERT_EQ(r.rc, 0);
        if (dataFirst) {
            ASSERT_TRUE(waitFor([&] { return timeouts.load() == 1; }));
        } else {
            EXPECT_EQ(readExactly(s, 4), "late");
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(timeouts.load(), 1);
        EXPECT_EQ(dataReads.load(), 1);
        EXPECT_EQ(others.load(), 0);
        close(s);
        manager.configure = nullptr;
        std::this_thread::sleep_for(50ms);
    }
    nmb::engine::setRecvTimerSecondLengthForTest(0);
}

// Closing a socket completes what was pending on it: a read waiting for data
// and a send waiting for room each reach the context once, with the abort,
// after the event that closed it; nothing else of them arrives.
TEST_F(EngineEcho, ClosingASocketCompletesItsPendingReadAndSendWithTheAbortOnce) {
    constexpr size_t kBig = 3 * 1024 * 1024;
    std::string big(kBig, 'x');
    writeOnAcceptThroughASmallSendBuffer(big);
    listen();
    int s = connectClient(4096);  // never reads, never writes
    ASSERT_GE(s, 0);
    ASSERT_TRUE(waitFor([&] { return journal.accepts.load() == 1; }));
    std::this_thread::sleep_for(100ms);  // the send fills the buffers and stops
    unsigned closed = 0;
    for (EchoContext* c : contexts()) {
        Handle_t* h = manager.findHandle(c->m_mainHandle);
        if (!h || h->m_state.load() == HANDLE_LISTEN || h->m_state.load() == HANDLE_ACCEPTING) continue;
        closed = c->m_mainHandle;
        ASSERT_TRUE(waitFor([&] { return h->postedCount() == 2u; })) << "a read and a send pending";
        ASSERT_TRUE(manager.runEvent(
            c->m_id,
            [](Context_t* ctx, void*) {
                ctx->HandleClose(ctx->m_mainHandle, true);
                // Nothing arrives within the event that closed it.
                EXPECT_EQ(static_cast<EchoContext*>(ctx)->abortsSeenForTest(), 0);
                return Nimbo::CONTEXT_CONTINUE;
            },
            nullptr));
    }
    ASSERT_NE(closed, 0u);
    ASSERT_TRUE(waitFor([&] { return journal.aborts.load() == 2; }, 10000ms)) << journal.aborts.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(journal.aborts.load(), 2);
    const std::string abortText = std::to_string(ECANCELED);
    EXPECT_TRUE(journal.has("aborted read " + abortText + " size 0"));
    EXPECT_TRUE(journal.has("aborted write " + abortText + " size 0"));
    EXPECT_EQ(journal.reads.load(), 0);
    EXPECT_EQ(journal.writes.load(), 0);
    close(s);
}

namespace {

// The engine with two workers (and no more: the pool cannot grow).
class EngineEchoTwoWorkers : public EngineEcho {
protected:
    void SetUp() override {
        m_saved[0] = nimbo_num_def_threads_pool;
        m_saved[1] = nimbo_num_min_threads_pool;
        m_saved[2] = nimbo_num_max_threads_pool;
        nimbo_num_def_threads_pool = nimbo_num_min_threads_pool = nimbo_num_max_threads_pool = 2;
        EngineEcho::SetUp();
    }
    void TearDown() override {
        EngineEcho::TearDown();
        nimbo_num_def_threads_pool = m_saved[0];
        nimbo_num_min_threads_pool = m_saved[1];
        nimbo_num_max_threads_pool = m_saved[2];
    }

    // Each context's 4-byte read of `word` is held in its handler (after
    // `first` ran there) until `release`, 30 s at most; the context then
    // reads again.
    void holdReadsOf(const char* word, std::atomic<bool>& release, std::function<void(EchoContext*)> first) {
        manager.configure = [word, &release, first](EchoContext* c) {
            c->hook = [word, &release, first](EchoContext* ctx, Message_t* m, Nimbo::Context_Evaluate_e& answer) {
                if (m->m_type != MSG_READ || m->m_result != 0 || m->m_size != 4 || std::memcmp(m->m_data, word, 4) != 0)
                    return false;
                first(ctx);
                auto end = Clock::now() + 30s;
                while (!release.load() && Clock::now() < end) std::this_thread::sleep_for(1ms);
                answer = ctx->HandleRead(ctx->m_mainHandle, ctx->readSize) == 0 ? Nimbo::CONTEXT_CONTINUE
                                                                                : Nimbo::CONTEXT_QUIT_WITH_ERROR;
                return true;
            };
        };
    }

private:
    int m_saved[3] = {};
};

}  // namespace

// A completion polled while another worker runs an event of its context
// goes to that worker, which runs it next, and the worker that polled it
// serves other connections meanwhile: here one worker is held in a
// context's event while the other polls that context's send (room came on
// its socket), then another connection's echo.
TEST_F(EngineEchoTwoWorkers, ACompletionOfABusyContextGoesToItsWorkerWhileThePollerServesOthers) {
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    std::atomic<bool> held{false}, release{false};
    std::atomic<int> heldReads{0};
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseOnExit{release};
    holdReadsOf("hold", release, [&](EchoContext* ctx) {
        ++heldReads;
        shrinkSendBuffer(ctx);
        EXPECT_EQ(ctx->HandleWrite(ctx->m_mainHandle, big.data(), static_cast<unsigned>(big.size())), 0);
        held = true;
    });
    listen();
    int other = connectClient();
    ASSERT_GE(other, 0);
    ASSERT_EQ(send(other, "ping", 4, 0), 4);
    EXPECT_EQ(readExactly(other, 4), "ping");
    int busy = connectClient(4096);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(send(busy, "hold", 4, 0), 4);
    ASSERT_TRUE(waitFor([&] { return held.load(); }));
    // Room on the held context's socket: the rest of its write is polled
    // while its event still runs (and waits for it).
    std::string got = readExactly(busy, 8192);
    ASSERT_EQ(got.size(), 8192u);
    std::this_thread::sleep_for(100ms);  // the other worker polls it meanwhile
    ASSERT_EQ(send(other, "pong", 4, 0), 4);
    EXPECT_EQ(readExactly(other, 4), "pong");
    EXPECT_FALSE(release.load());
    release = true;
    got += readExactly(busy, big.size() - got.size());
    EXPECT_TRUE(got == big) << got.size() << " bytes";
    EXPECT_EQ(heldReads.load(), 1);
    // The held context goes on: its next read echoes.
    ASSERT_EQ(send(busy, "more", 4, 0), 4);
    EXPECT_EQ(readExactly(busy, 4), "more");
    close(other);
    close(busy);
}

// A handler that says it is about to wait (a broker's pause, a reply it
// waits for) lets another worker poll at once: here the pool never takes
// the polling over by itself (its stall interval is an hour), and another
// connection's echo still comes while the handler waits.
TEST_F(EngineEchoTwoWorkers, AHandlerAboutToWaitLetsAnotherWorkerPoll) {
    std::atomic<bool> held{false}, release{false};
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseOnExit{release};
    holdReadsOf("wait", release, [&](EchoContext*) {
        nmb::engine::aboutToWait();
        held = true;
    });
    listen();
    // The pool exists once the manager has a socket. A later test's manager
    // may get this pool again: it gets it as made.
    ASSERT_NE(nmb::engine::poolOf(&manager), nullptr);
    struct Stall {
        void* manager;
        explicit Stall(void* m) : manager(m) { nmb::engine::setPollStallForTest(m, int64_t{3600} * 1000 * 1000 * 1000); }
        ~Stall() { nmb::engine::setPollStallForTest(manager, nmb::engine::PollTurn::kDefaultStallNs); }
    } stall{&manager};
    int other = connectClient();
    int waiting = connectClient();
    ASSERT_GE(other, 0);
    ASSERT_GE(waiting, 0);
    // One event at a time: the pool settles on one worker polling.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(send(other, "ping", 4, 0), 4);
        ASSERT_EQ(readExactly(other, 4), "ping");
    }
    ASSERT_EQ(send(waiting, "wait", 4, 0), 4);
    ASSERT_TRUE(waitFor([&] { return held.load(); }));
    ASSERT_EQ(send(other, "pong", 4, 0), 4);
    EXPECT_EQ(readExactly(other, 4), "pong");
    EXPECT_FALSE(release.load());
    release = true;
    ASSERT_EQ(send(waiting, "more", 4, 0), 4);
    EXPECT_EQ(readExactly(waiting, 4), "more");
    close(other);
    close(waiting);
}
