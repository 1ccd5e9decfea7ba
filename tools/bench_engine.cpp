// Benchmark of the epoll completion engine: an echo server built on the
// framework (context manager, echo context, socket layer, engine workers)
// against a minimal single-threaded epoll echo server, both driven by the
// same closed-loop load of N concurrent loopback connections. Prints round
// trips per second and round-trip latency (p50, p99) for each N.
//
//   bench_engine [seconds-per-run] [N ...]      (defaults: 2, and 1 100 1000)
//
// BENCH_SERVERS=framework (or baseline) in the environment runs only that
// server, for profiling one of them; BENCH_ROUNDS the rounds (default 5),
// after which a line gives the median ratio of each N.
//
// The process raises its descriptor soft limit to 4096 for the run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/engine/install.h"
#include "nmb/core/handle.h"
#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/core/socket_layer.h"

namespace {

using Clock = std::chrono::steady_clock;
// Size of each echo message in bytes; a round trip completes when this many bytes have come back
// on a connection.
constexpr unsigned kMessage = 64;
// Client threads of the load; connections are dealt to them round-robin.
constexpr int kClientThreads = 4;

// --- the server on the framework ---------------------------------------------

class EchoContext : public Context_t {
public:
    explicit EchoContext(Context_Manager_t* m) : Context_t(m) {}
    char type() override { return 0; }
    // Echo state machine driven by engine completions: an accept issues a read, and each completed
    // read is written back and followed by the next read, so a new read is issued only after the
    // previous one completes.
    Nimbo::Context_Evaluate_e execMessage(Message_t* m) override {
        switch (m->m_type) {
            case MSG_ACCEPT:
                // A failed accept ends the context with an error; otherwise a read of up to 4096
                // bytes is issued on the accepted handle.
                if (m->m_result != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                return HandleRead(m_mainHandle, 4096) == 0 ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_QUIT_WITH_ERROR;
            case MSG_READ:
                // A read with an error or zero bytes is the peer's close, ended as a normal quit.
                if (m->m_result != 0 || m->m_size == 0) return Nimbo::CONTEXT_QUIT_OK;
                // The bytes just read are written back unchanged before the next read is issued,
                // so the echo keeps the client's byte order.
                if (HandleWrite(m_mainHandle, m->m_data, m->m_size) != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                return HandleRead(m_mainHandle, 4096) == 0 ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_QUIT_WITH_ERROR;
            case MSG_WRITE:
                // A write completion only reports failure; the next step is already driven by the
                // read.
                return m->m_result == 0 ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_QUIT_WITH_ERROR;
            default:
                return Nimbo::CONTEXT_CONTINUE;
        }
    }
};

class EchoManager : public Context_Manager_t {
public:
    EchoManager(Message_Pool_t* m, Handle_Pool_t* h) : Context_Manager_t(m, h) {}
    Context_t* allocNewContext(char) override { return new EchoContext(this); }
};

// Finds the framework's listening socket among the managed contexts and returns its bound port, 0
// when none is listening; the pool lock is held for the whole walk so the context list cannot
// change under it.
int listenerPort(Context_Manager_t& manager) {
    CS__Guard_t g(manager.m_contextPool->m_lock);
    for (Context_t* c : manager.m_contextPool->m_contexts) {
        Handle_t* h = manager.findHandle(c->m_mainHandle);
        if (h && h->m_state.load() == HANDLE_LISTEN) {
            sockaddr_in a;
            socklen_t len = sizeof a;
            if (getsockname(h->m_socket, reinterpret_cast<sockaddr*>(&a), &len) == 0) return ntohs(a.sin_port);
        }
    }
    return 0;
}

// --- the baseline: one thread, one epoll, level-triggered --------------------

class BaselineServer {
public:
    bool start() {
        // The listener is non-blocking so the accept loop below can drain every pending connection
        // and stop on EAGAIN.
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in a lets the kernel choose; getsockname reads the chosen port back into port.
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 128) != 0) return false;
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        // Level-triggered EPOLLIN everywhere: data left unread is reported again by the next
        // epoll_wait, so one recv per event is enough.
        ev.events = EPOLLIN;
        ev.data.fd = m_listen;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &ev);
        m_thread = std::thread([this] { loop(); });
        return true;
    }
    void stop() {
        // The flag alone cannot end the loop, which blocks in epoll_wait with no timeout; the
        // connect makes the listener readable, the loop wakes, accepts, and then sees the flag.
        m_stop = true;
        int s = socket(AF_INET, SOCK_STREAM, 0);  // wakes the loop
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Joined before the descriptors are closed, so the loop never uses a closed epoll or
        // listener.
        m_thread.join();
        close(s);
        close(m_listen);
        close(m_epoll);
    }
    int port = 0;

private:
    void loop() {
        epoll_event evs[256];
        char buf[4096];
        while (!m_stop.load()) {
            int n = epoll_wait(m_epoll, evs, 256, -1);
            for (int i = 0; i < n; ++i) {
                int fd = evs[i].data.fd;
                if (fd == m_listen) {
                    for (;;) {
                        int c = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        // Fails with EAGAIN once the backlog is empty, ending the drain.
                        if (c < 0) break;
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.fd = c;
                        epoll_ctl(m_epoll, EPOLL_CTL_ADD, c, &ev);
                    }
                    continue;
                }
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r <= 0) {
                    // EAGAIN means nothing was there after all; zero or any other error closes the
                    // connection and drops it from the epoll set.
                    if (r < 0 && errno == EAGAIN) continue;
                    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                    continue;
                }
                ssize_t off = 0;
                while (off < r) {  // echo payloads are small: the socket takes them
                    ssize_t w = send(fd, buf + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
                    if (w <= 0) break;
                    off += w;
                }
            }
        }
        // The remaining connections are closed by the clients.
    }
    int m_listen = -1;
    int m_epoll = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// --- the load ------------------------------------------------------------------

struct Result {
    double perSecond = 0;
    double p50us = 0, p99us = 0;
    long long roundTrips = 0;
    int connected = 0;
};

struct Conn {
    int fd;
    unsigned got;
    Clock::time_point sentAt;
};

// Opens the connections, then runs kClientThreads closed-loop clients over them: each connection
// keeps one message in flight and sends the next as soon as a whole echo is back. Only round trips
// finishing inside the measuring window are counted and timed.
Result runLoad(int port, int connections, double seconds) {
    Result res;
    std::vector<Conn> conns;
    conns.reserve(static_cast<size_t>(connections));
    for (int i = 0; i < connections; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            std::fprintf(stderr, "socket: %s (connection %d)\n", std::strerror(errno), i);
            break;
        }
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connect blocks; the socket is made non-blocking only afterwards, for the client
        // epoll loops.
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::fprintf(stderr, "connect: %s (connection %d)\n", std::strerror(errno), i);
            close(s);
            // The first failure to open or connect stops creating more; connected records how many
            // were made, and the caller flags a short count.
            break;
        }
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        conns.push_back(Conn{s, 0, Clock::now()});
    }
    res.connected = static_cast<int>(conns.size());
    std::atomic<bool> measuring{false}, done{false};
    // Samples and counts are per thread, so the hot loop needs no synchronisation; they are read
    // only after the join.
    std::vector<std::vector<float>> samples(kClientThreads);
    std::vector<long long> counts(kClientThreads, 0);
    std::vector<std::thread> threads;
    char payload[kMessage];
    std::memset(payload, 'p', sizeof payload);
    for (int t = 0; t < kClientThreads; ++t) {
        threads.emplace_back([&, t] {
            int ep = epoll_create1(EPOLL_CLOEXEC);
            std::vector<float>& lat = samples[static_cast<size_t>(t)];
            // Reserving about a million samples up front keeps reallocation out of the measured
            // loop unless a thread exceeds that.
            lat.reserve(1 << 20);
            // Thread t takes connections t, t+4, t+8 and so on: with 10 connections thread 1 gets
            // 1, 5 and 9. Each connection is touched by one thread only, and its first message is
            // sent here.
            for (size_t i = static_cast<size_t>(t); i < conns.size(); i += kClientThreads) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = &conns[i];
                epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
                conns[i].sentAt = Clock::now();
                send(conns[i].fd, payload, kMessage, MSG_NOSIGNAL);
            }
            epoll_event evs[256];
            char buf[4096];
            while (!done.load(std::memory_order_relaxed)) {
                // The 50 ms timeout lets the loop see done even when no echo arrives.
                int n = epoll_wait(ep, evs, 256, 50);
                for (int i = 0; i < n; ++i) {
                    Conn* c = static_cast<Conn*>(evs[i].data.ptr);
                    ssize_t r = recv(c->fd, buf, sizeof buf, 0);
                    // Nothing read (EAGAIN or a close) leaves the connection as it was.
                    if (r <= 0) continue;
                    c->got += static_cast<unsigned>(r);
                    // Echoes can arrive in pieces: with 40 bytes then 24, got goes to 40, then 64,
                    // which completes the round trip and drops back to 0.
                    if (c->got < kMessage) continue;
                    c->got -= kMessage;
                    Clock::time_point now = Clock::now();
                    if (measuring.load(std::memory_order_relaxed)) {
                        ++counts[static_cast<size_t>(t)];
                        // Latency runs from the send of this connection's message to the arrival
                        // of its last byte, in microseconds.
                        lat.push_back(std::chrono::duration<float, std::micro>(now - c->sentAt).count());
                    }
                    // sentAt is reset even outside the window, so the first measured sample does
                    // not include warm-up time.
                    c->sentAt = now;
                    send(c->fd, payload, kMessage, MSG_NOSIGNAL);
                }
            }
            close(ep);
        });
    }
    // Round trips during the first 300 ms are neither counted nor timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
    measuring = true;
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    // perSecond divides by the measuring window only, not by the warm-up or the join.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    for (auto& th : threads) th.join();
    std::vector<float> all;
    for (int t = 0; t < kClientThreads; ++t) {
        res.roundTrips += counts[static_cast<size_t>(t)];
        all.insert(all.end(), samples[static_cast<size_t>(t)].begin(), samples[static_cast<size_t>(t)].end());
    }
    res.perSecond = static_cast<double>(res.roundTrips) / elapsed;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        // Percentiles by index into the sorted samples: with 1000 samples p50 is element 500 and
        // p99 element 990; with one sample both are that sample.
        res.p50us = all[all.size() / 2];
        res.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    // Closing the client side ends each connection; the servers see the close and release theirs.
    for (Conn& c : conns) close(c.fd);
    return res;
}

const char kUsage[] =
    "usage: bench_engine [seconds-per-run] [N ...]   (defaults: 2, and 1 100 1000)\n"
    "  N: concurrent connections of a run; BENCH_SERVERS=framework|baseline runs one server,\n"
    "  BENCH_ROUNDS the rounds (default 5)\n";

// A number, all of the text.
bool number(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    // Rejects empty text, trailing characters and out-of-range values; any form strtod reads, such
    // as "1e3", is accepted.
    if (end == text || *end != 0 || errno != 0) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    nmb::engine::install();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    double seconds = 2.0;
    // A seconds argument that is not a number exits with 2; zero or a negative value falls back to
    // 2 s below.
    if (argc > 1 && !number(argv[1], &seconds)) {
        std::fprintf(stderr, "bench_engine: not a number of seconds: %s\n%s", argv[1], kUsage);
        return 2;
    }
    if (seconds <= 0) seconds = 2.0;
    std::vector<int> loads;
    for (int i = 2; i < argc; ++i) {
        double n = 0;
        // The range test comes before the int cast, so the cast never overflows; n != int(n)
        // rejects fractions such as 2.5, while "1e3" passes as 1000.
        if (!number(argv[i], &n) || n < 1 || n > 1000000 || n != static_cast<int>(n)) {
            std::fprintf(stderr, "bench_engine: not a connection count: %s\n%s", argv[i], kUsage);
            return 2;
        }
        loads.push_back(static_cast<int>(n));
    }
    if (loads.empty()) loads = {1, 100, 1000};

    // Errors and warnings only, as a production log level would have it:
    // the engine writes an information line for every event.
    log_nmb::level = log_nmb::LOG_E | log_nmb::LOG_W;

    rlimit lim;
    // Both servers live in this process, so a run of N connections holds about 2N descriptors; the
    // soft limit is raised to 4096, or to the hard limit when that is lower, and read back for the
    // printed line.
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 4096;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 4096) lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::perror("setrlimit");
    getrlimit(RLIMIT_NOFILE, &lim);
    std::printf("descriptor limit: %llu; %u-byte messages, closed loop, %d client threads, %.1f s per run\n",
                static_cast<unsigned long long>(lim.rlim_cur), kMessage, kClientThreads, seconds);

    Message_Pool_t messages;
    Handle_Pool_t handles;
    EchoManager manager(&messages, &handles);
    manager.start();
    int error = 0;
    // The framework listener must exist before listenerPort can find it; failing here ends the
    // program with 1.
    if (!SocketOpenAndListen(&manager, 0, error, 0, nullptr)) {
        std::fprintf(stderr, "framework listener failed: %d\n", error);
        return 1;
    }
    int fwPort = listenerPort(manager);
    BaselineServer baseline;
    if (!baseline.start()) {
        std::fprintf(stderr, "baseline listener failed\n");
        return 1;
    }

    std::printf("%6s | %-9s %12s %10s %10s | %-9s %12s %10s %10s | %6s\n", "N", "server", "msg/s", "p50 us",
                "p99 us", "server", "msg/s", "p50 us", "p99 us", "ratio");
    const char* only = std::getenv("BENCH_SERVERS");
    // BENCH_SERVERS=baseline turns the framework off and =framework turns the baseline off; any
    // other value, like none, runs both.
    bool runFw = only == nullptr || std::strcmp(only, "baseline") != 0;
    bool runBase = only == nullptr || std::strcmp(only, "framework") != 0;
    bool ok = true;
    const char* roundsText = std::getenv("BENCH_ROUNDS");
    // A missing BENCH_ROUNDS gives 5; text atoi reads as 0 or less is raised to 1.
    int rounds = roundsText ? std::atoi(roundsText) : 5;
    if (rounds < 1) rounds = 1;
    std::vector<std::vector<double>> ratios(loads.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < loads.size(); ++i) {
            int n = loads[i];
            Result fw, base;
            if (runFw) {
                fw = runLoad(fwPort, n, seconds);
                // The pause keeps the previous run's closes from overlapping the next run.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the closes settle
            }
            if (runBase) {
                base = runLoad(baseline.port, n, seconds);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            // The ratio is framework over baseline; it is 0, and left out of the medians, when
            // either server was not run or made no round trips.
            double ratio = base.perSecond > 0 ? fw.perSecond / base.perSecond : 0;
            if (ratio > 0) ratios[i].push_back(ratio);
            std::printf("%6d | %-9s %12.0f %10.1f %10.1f | %-9s %12.0f %10.1f %10.1f | %6.2f%s\n", n, "framework",
                        fw.perSecond, fw.p50us, fw.p99us, "baseline", base.perSecond, base.p50us, base.p99us, ratio,
                        (runFw && fw.connected < n) || (runBase && base.connected < n) ? "  (not all connected)" : "");
            // Only a short framework connection count fails the program (exit 2); a short baseline
            // count is flagged on the line but does not change the exit code.
            if (runFw && fw.connected < n) ok = false;
            std::fflush(stdout);
        }
    }
    std::printf("ratios against the minimal epoll server (medians of %d rounds):", rounds);
    for (size_t i = 0; i < loads.size(); ++i) {
        std::vector<double>& v = ratios[i];
        // Median by index size/2: with 5 rounds the third value, with 4 the upper middle one; -1
        // marks an N with no recorded ratio.
        std::sort(v.begin(), v.end());
        std::printf(" N=%d %.2f", loads[i], v.empty() ? -1.0 : v[v.size() / 2]);
    }
    std::printf("\n");
    std::printf("engine pool: %lld workers\n",
                static_cast<long long>(nmb::engine::poolOf(&manager) ? nmb::engine::poolOf(&manager)->m_threadCount.load() : 0));
    // The baseline is stopped first; the manager is then stopped and waited on with waitIdle
    // before the exit.
    baseline.stop();
    manager.stop();
    nmb::engine::waitIdle(&manager, 5000);
    return ok ? 0 : 2;
}
