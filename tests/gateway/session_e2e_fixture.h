// Sessions end to end: the real engine and sockets, the gateway's session
// contexts behind a listener, the broker simulator on loopback, and a
// desktop client made of plain sockets. Timers run on a shortened second.
//
// Shared by the end-to-end test files: the manager that hands out session
// contexts, the desktop client, and the fixture that starts it all and checks
// that every context and Buffer went back to its pool.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/model/buffer.h"
#include "gateway/qu_context.h"
#include "gateway/session_settings.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/context_pool.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/base/notification.h"
#include "tools/sim/broker_sim.h"

namespace session_e2e {

// The 32-bit suite runs under an emulator and the thread sanitizer's build
// is several times slower too: tests that size their streams or timers by
// the build ask this.
inline bool slowBuild() {
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return NMB_TEST_EMULATOR[0] != '\0';
#endif
}

using namespace std::chrono_literals;
using gateway::ST_CONSTRUCTED;
using gateway::ST_DEAD;

constexpr int64_t kSecondMs = 20;  // one "second" of the timers

inline int64_t scaledNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return ms / kSecondMs;
}

// Real time of n shortened seconds.
inline std::chrono::milliseconds seconds(int n) { return std::chrono::milliseconds(n * kSecondMs); }

class E2EManager : public Context_Manager_t {
public:
    E2EManager(Message_Pool_t* m, Handle_Pool_t* h, ProtectedList<Buffer>* client, ProtectedList<Buffer>* server)
        : Context_Manager_t(m, h), m_client(client), m_server(server) {}
    ~E2EManager() override { stop(); }
    Context_t* allocNewContext(char) override {
        QUContext* q = new QUContext();
        q->m_manager = this;
        q->setBufferPools(m_client, m_server);
        q->setSessionHooks(&hooks);
        return q;
    }

    // The seams of the contexts it hands out.
    gateway::SessionHooks hooks;

private:
    ProtectedList<Buffer>* m_client;
    ProtectedList<Buffer>* m_server;
};

inline int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    int port = ntohs(a.sin_port);
    close(s);
    return port;
}

// The desktop client.
class Client {
public:
    explicit Client(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { closeNow(); }
    bool ok() const { return m_ok; }
    int fd() const { return m_fd; }
    bool sendAll(const std::string& s) { return sendAll(s.data(), s.size()); }
    bool sendAll(const char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::send(m_fd, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads exactly n bytes, or what came before the end, an error or the
    // time running out.
    std::string recvExactly(size_t n, std::chrono::milliseconds timeout) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t r = ::recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // What arrives within the time: up to `max` bytes; 0 at the end of the
    // stream or an error (see ended()), -1 when nothing came in time.
    ssize_t recvSome(char* buf, size_t max, std::chrono::milliseconds timeout) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
        ssize_t r = ::recv(m_fd, buf, max, 0);
        return r < 0 ? 0 : r;
    }
    // True when the gateway ended the connection (end of stream or reset).
    bool waitClosed(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
            if (r <= 0) return true;
        }
    }
    // Everything until the stream ends, fails or the time runs out; `how`
    // tells which: 0 the end of the stream, else the error number
    // (ETIMEDOUT when the time ran out).
    std::string recvToEnd(std::chrono::milliseconds timeout, int* how) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                *how = ETIMEDOUT;
                return out;
            }
            ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
            if (r <= 0) {
                *how = r == 0 ? 0 : errno;
                return out;
            }
            out.append(buf, static_cast<size_t>(r));
        }
    }
    void shutdownSend() { ::shutdown(m_fd, SHUT_WR); }
    void closeNow() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

inline std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// The simulator's event lines (sessions created and recovered, links closed
// by a fault, violations) with the time each was written.
class SimEvents {
public:
    struct Event {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    void add(const std::string& text) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.push_back({std::chrono::steady_clock::now(), text});
    }
    std::vector<Event> all() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_events;
    }
    // The events whose text contains `what`, in order.
    std::vector<Event> matching(const std::string& what) const {
        std::vector<Event> v;
        for (const Event& e : all())
            if (e.text.find(what) != std::string::npos) v.push_back(e);
        return v;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        Notification::setSecondLengthForTest(kSecondMs * 1000000);
        manager.hooks.clock = &scaledNow;
        ASSERT_TRUE(sim.start());
        settings.remoteServerName = "127.0.0.1";
        settings.remoteServerPort = sim.port();
        // Generous timers (sanitizer builds run slowly); the tests shorten
        // what they need.
        settings.closeTimeout = 25;
        settings.ackTimeout = 250;
        settings.idleTimeout = 250;
        settings.probeTimeout = 100;
        settings.initialHandshakeTimeout = 500;
        settings.recoverHandshakeTimeout = 250;
        settings.retryInterval = 3;
        settings.maxRetryTime = 1000;
        settings.clientRetentionSize = 512 * 35;
        gateway::setSessionSettingsForTest(&settings);
        port = freePort();
        ASSERT_EQ(0, manager.start(port, 0, nullptr, nullptr, false));
    }
    void TearDown() override {
        manager.stop();
        sim.stop();
        gateway::setSessionSettingsForTest(nullptr);
    }

    // The settings changed by a test take effect from here on.
    void applySettings() { gateway::setSessionSettingsForTest(&settings); }

    std::vector<QUContext*> contexts() {
        std::vector<QUContext*> v;
        Context_Pool_t* pool = manager.m_contextPool;
        CS__Guard_t g(pool->m_lock);
        for (Context_t* c : pool->m_contexts) v.push_back(dynamic_cast<QUContext*>(c));
        return v;
    }
    // Contexts that carried a connection (the engine also keeps contexts
    // of its own for the listener, which are never initialised).
    std::vector<QUContext*> sessionContexts() {
        std::vector<QUContext*> v;
        for (QUContext* q : contexts()) {
            if (!q) continue;
            CS__Guard_t g(q->m_lock);
            if (q->state != ST_CONSTRUCTED) v.push_back(q);
        }
        return v;
    }
    // Finished: nothing open, counted, armed or held. (A finished context
    // may already be taken again, held by the engine for the next accept.)
    bool allFinished() {
        for (QUContext* q : sessionContexts()) {
            CS__Guard_t g(q->m_lock);
            if (q->state != ST_DEAD || !q->clientClosed || !q->serverClosed || q->pendingOperations() != 0 ||
                q->timers.armedCount() != 0 || q->closeTimeoutArmed || !q->retention().scrapList().empty() ||
                !q->retention().retentionList().empty())
                return false;
        }
        return true;
    }
    // Every context back in its pool, nothing counted, every Buffer back.
    void expectAllBack(std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!allFinished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        if (!allFinished()) {
            for (QUContext* q : sessionContexts()) {
                CS__Guard_t g(q->m_lock);
                ADD_FAILURE() << "status " << q->m_status.load() << " state " << q->state << " letter "
                              << q->timerLetter << q->counters() << " closed " << q->clientClosed
                              << q->serverClosed << " lists " << q->retention().scrapList().size() << "/"
                              << q->retention().retentionList().size();
            }
        }
        ASSERT_TRUE(allFinished()) << "a context never finished";
        size_t receiveBuffers = 0;
        for (QUContext* q : contexts()) {
            if (q && q->toClient.receiveBuffer) ++receiveBuffers;
        }
        EXPECT_EQ(kClientBuffers, clientPool.freeCount());
        EXPECT_EQ(kServerBuffers - receiveBuffers, serverPool.freeCount());
    }
    // The session the simulator knows (the first one).
    broker_sim::SessionStats session(size_t i = 0, bool withReceived = false) {
        auto all = sim.sessions(withReceived);
        return i < all.size() ? all[i] : broker_sim::SessionStats();
    }
    // The simulator's violations, one per line.
    std::string violationsText() {
        std::string s;
        for (const auto& v : sim.violations()) s += v.text + "\n";
        return s;
    }

    static broker_sim::Options simOptions(SimEvents* events) {
        broker_sim::Options o;
        o.log = [events](const std::string& text) { events->add(text); };
        o.recordAccepted = true;
        return o;
    }

    static constexpr size_t kClientBuffers = 20000;
    static constexpr size_t kServerBuffers = 200;
    SimEvents simEvents;
    broker_sim::BrokerSim sim{simOptions(&simEvents)};
    gateway::SessionSettings settings;
    ProtectedList<Buffer> clientPool{kClientBuffers, 512};
    ProtectedList<Buffer> serverPool{kServerBuffers, 2048};
    Message_Pool_t messages;
    Handle_Pool_t handles;
    E2EManager manager{&messages, &handles, &clientPool, &serverPool};
    int port = 0;
};

}  // namespace session_e2e
