// bench_broker: request/reply exchanges per second through the broker's
// remote connection contexts against an HTTP echo peer on loopback, with
// one context and with many at once, beside the same exchanges made by
// plain blocking sockets against the same peer in the same run (the cost of
// the exchange without the framework).
//
//   bench_broker [seconds per figure (default 5)] [contexts (default 100)]
//
// The peer is a thread per connection on blocking sockets: it reads one
// message with a Content-Length and answers it with a 200 response carrying
// the same body. Every exchange is lock-step: one request in flight per
// connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "broker/common/broker_globals.h"
#include "broker/common/context_remote_conn.h"
#include "nmb/core/context_manager.h"
#include "nmb/engine/install.h"

namespace {

using Clock = std::chrono::steady_clock;

// The body every exchange carries; both kRequest and the peer's reply take their Content-Length
// from its size, so it can be changed without touching the headers.
const std::string kBody = "{\"command\":\"echo\",\"count\":12345}";
// The request sent by both the context path and the plain-socket path; with this body it is 70
// bytes (16 for the request line, 20 for the header line, 2 for the blank line, 32 for the body),
// the size printed in the heading.
const std::string kRequest =
    "GET / HTTP/1.1\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

// Reads one message with a Content-Length from fd, keeping what follows in
// pending; false at the end of the stream.
bool readMessage(int fd, std::string& pending, std::string& body) {
    size_t end;
    char buf[16384];
    // Receives until the blank line that ends the header block is in pending; end is the offset of
    // its "\r\n\r\n", so the body starts at end + 4.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    size_t at = pending.find("Content-Length:");
    // The header counts only when it begins before the header end, so a match inside buffered body
    // bytes is ignored; 15 is the length of "Content-Length:", and strtoul skips the space after
    // it. With no header the body is empty.
    if (at != std::string::npos && at < end) length = std::strtoul(pending.c_str() + at + 15, nullptr, 10);
    // Example: end 50 and length 32 need 86 buffered bytes; the body is bytes 54 to 85, and
    // anything from 86 on stays in pending for the next call.
    while (pending.size() < end + 4 + length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
    body = pending.substr(end + 4, length);
    pending.erase(0, end + 4 + length);
    return true;
}

// Loops because send may take only part of s; false on the first error or zero-byte send.
bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process.
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

class EchoPeer {
public:
    bool start() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then
        // reads back into a for port().
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 1024) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        m_port = ntohs(a.sin_port);
        // The accept thread and every per-connection thread are detached and never joined; the
        // accept loop ends only when accept4 fails.
        std::thread([this] {
            for (;;) {
                int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                int one = 1;
                // TCP_NODELAY on both ends keeps the small lock-step messages from waiting on
                // Nagle's algorithm.
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([c] {
                    std::string pending, body;
                    // Echoes whatever body arrived, with a Content-Length of its own size, until
                    // the client closes or a send fails.
                    while (readMessage(c, pending, body))
                        if (!sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\n\r\n" + body))
                            break;
                    ::close(c);
                }).detach();
            }
        }).detach();
        return true;
    }
    unsigned short port() const { return m_port; }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

class BenchManager : public Context_Manager_t {
public:
    // Uses the global message and handle pools; every new context, whatever type is asked for, is
    // a Context_RemoteConn_t.
    BenchManager() : Context_Manager_t(&Message_Pool, &Handle_Pool) {}
    ~BenchManager() override { stop(); }
    Context_t* allocNewContext(char) override { return new Context_RemoteConn_t(this); }
};

// Reply callback for waitResponse: 0 only when the reply body equals kBody byte for byte, -1
// otherwise.
int checkReply(const char*, unsigned, Http_Message_t* m, void*) { return m->Body() == kBody ? 0 : -1; }

// Exchanges per second of n request threads, each looping on its own
// exchange function for the time given; failures counted apart.
template <typename Fn>
double run(int n, int seconds, Fn exchange, long* failures) {
    // Each thread tallies in locals and adds to these atomics once at the end, so the loop itself
    // touches only the relaxed stop flag.
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            long d = 0, f = 0;
            while (!stop.load(std::memory_order_relaxed)) (exchange(i) ? d : f)++;
            done += d;
            failed += f;
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    // The elapsed time runs from before the threads start to after they are joined, so thread
    // start-up and each thread's last exchange fall inside the figure.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    *failures = failed.load();
    return static_cast<double>(done.load()) / elapsed;
}

int plainConnect(unsigned short port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Blocking connect; -1 when it fails.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

const char kUsage[] = "usage: bench_broker [seconds per figure (default 5)] [contexts (default 100)]\n";

// A whole decimal number, all of the text.
bool wholeNumber(const char* text, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // Rejects empty text, trailing characters such as "5x", values outside long's range (errno set
    // by strtol) and longs that do not fit an int.
    if (end == text || *end != 0 || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    nmb::engine::install();
    for (int i = 1; i < argc; ++i) {
        // --help or -h anywhere among the arguments wins over any other argument.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    int seconds = 5;
    int many = 100;
    // At most two arguments, both whole numbers of at least 1; anything else prints the usage and
    // exits with 2.
    if (argc > 3 || (argc > 1 && !wholeNumber(argv[1], &seconds)) || (argc > 2 && !wholeNumber(argv[2], &many)) ||
        seconds < 1 || many < 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    log_nmb::level = 1;  // errors only: the contexts log every exchange otherwise
    EchoPeer peer;
    if (!peer.start()) return 1;
    BenchManager manager;
    if (manager.start() != 0) return 1;

    std::vector<Context_RemoteConn_t*> contexts;
    for (int i = 0; i < many; ++i) {
        auto* c = static_cast<Context_RemoteConn_t*>(manager.newContext(nullptr, 0));
        if (!c) return 1;
        c->setSId("BENCH");
        c->setConnectDelayForTest(1);
        c->setConnect("127.0.0.1", peer.port());
        c->startConnectionThread();
        contexts.push_back(c);
    }
    // Polls up to 10000 times every 2 ms, about 20 s, for every context to be connected; after
    // that the run goes on whether or not they all are.
    for (int i = 0; i < 10000; ++i) {
        bool all = true;
        for (auto* c : contexts) all = all && c->isConnected();
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<int> plain;
    // One plain socket per context, so the row for n connections compares n contexts with n
    // sockets.
    for (int i = 0; i < many; ++i) plain.push_back(plainConnect(peer.port()));

    // Exchange i uses only contexts[i]; run gives each index to one thread, so no two threads
    // share a context.
    auto viaContext = [&](int i) {
        Context_RemoteConn_t* c = contexts[static_cast<size_t>(i)];
        return c->sendRequest(kRequest.data(), static_cast<unsigned>(kRequest.size()), true) == 0 &&
               c->waitResponse(checkReply, nullptr) == 0;
    };
    // One pending buffer per plain socket, carrying any bytes read past a message into the next
    // readMessage on that socket.
    std::vector<std::string> pendings(static_cast<size_t>(many));
    auto viaPlain = [&](int i) {
        std::string body;
        return sendAll(plain[static_cast<size_t>(i)], kRequest) &&
               readMessage(plain[static_cast<size_t>(i)], pendings[static_cast<size_t>(i)], body) && body == kBody;
    };

    std::printf("request/reply exchanges per second, %d s each, %zu-byte request, lock-step\n", seconds,
                kRequest.size());
    std::printf("%-12s %14s %14s %8s %s\n", "connections", "contexts", "plain sockets", "ratio", "failures");
    // One row for a single connection and one for all of them; with a count of 1 the same row is
    // measured twice.
    for (int n : {1, many}) {
        long fc = 0, fp = 0;
        double ctx = run(n, seconds, viaContext, &fc);
        double ref = run(n, seconds, viaPlain, &fp);
        // The ratio is contexts over plain sockets, 0 when the plain figure is 0; the last column
        // is context failures / plain failures.
        std::printf("%-12d %14.0f %14.0f %8.2f %ld/%ld\n", n, ctx, ref, ref > 0 ? ctx / ref : 0.0, fc, fp);
        std::fflush(stdout);
    }
    // Contexts are stopped before the manager, and the plain sockets closed last; the peer's
    // threads see the close and end.
    for (auto* c : contexts) c->Stop();
    manager.stop();
    for (int s : plain) ::close(s);
    return 0;
}
