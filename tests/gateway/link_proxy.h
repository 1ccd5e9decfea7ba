// A stand-in for a wide-area link between the gateway and the broker: a
// TCP proxy on loopback that delays each direction, limits its bandwidth
// with back-pressure (it reads no faster than the rate, so the sender's
// kernel buffers fill as on a slow link), stalls (nothing moves either way,
// nothing is read) and cuts.
//
// A cut behaves as a link that breaks: what the proxy already took from the
// gateway (its queue and what its kernel acknowledged) counts as delivered
// and reaches the broker, which then sees the end of the stream; the gateway
// gets a reset, and whatever its kernel had not got acknowledged is lost, as
// packets in flight are. Connections made during a stall are accepted by the
// kernel but carry nothing until the stall ends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace link_proxy {

struct Shape {
    int delayMs = 0;            // each way
    int64_t bytesPerSecond = 0; // each way; 0: as fast as the sockets go
};

class LinkProxy {
public:
    LinkProxy(uint16_t targetPort, Shape shape) : m_target(targetPort), m_shape(shape) {}
    ~LinkProxy() { stop(); }
    LinkProxy(const LinkProxy&) = delete;
    LinkProxy& operator=(const LinkProxy&) = delete;

    bool start() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_listen < 0) return false;
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A small receive buffer (inherited by accepted sockets): the bytes
        // the gateway sends into a stall wait in its own kernel, unacknowledged.
        int small = 2048;
        setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 64) != 0) return false;
        socklen_t n = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_acceptThread = std::thread([this] { acceptLoop(); });
        return true;
    }

    void stop() {
        if (m_stopping.exchange(true)) return;
        if (m_listen >= 0) ::shutdown(m_listen, SHUT_RDWR);
        if (m_acceptThread.joinable()) m_acceptThread.join();
        if (m_listen >= 0) ::close(m_listen);
        m_listen = -1;
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            threads.swap(m_threads);
        }
        for (std::thread& t : threads) t.join();
    }

    uint16_t port() const { return m_port; }
    void setStalled(bool on) { m_stalled = on; }
    // Cuts every connection open now (see above); returns once each is cut.
    void cut() {
        std::vector<std::shared_ptr<Pipe>> pipes;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            pipes = m_pipes;
        }
        for (auto& p : pipes) p->cutAsked = true;
        for (auto& p : pipes) {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!p->done && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    uint64_t connectionsAccepted() const { return m_accepted; }

private:
    using Clock = std::chrono::steady_clock;
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };
    // One direction of a connection.
    struct Way {
        int from = -1;
        int to = -1;
        std::deque<Chunk> queue;
        size_t queued = 0;
        double tokens = 0;
        bool ended = false;    // the source's end of stream has been read
        bool shut = false;     // ... and passed on
    };
    struct Pipe {
        int gateway = -1;
        int broker = -1;
        std::atomic<bool> cutAsked{false};
        std::atomic<bool> done{false};
    };

    static void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

    void acceptLoop() {
        for (;;) {
            int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) {
                if (m_stopping) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            if (m_stopping) {
                ::close(fd);
                return;
            }
            ++m_accepted;
            auto p = std::make_shared<Pipe>();
            p->gateway = fd;
            std::lock_guard<std::mutex> g(m_mutex);
            m_pipes.push_back(p);
            m_threads.emplace_back([this, p] { run(p); });
        }
    }

    // Nothing moves while the link is stalled.
    bool waitWhileStalled(const std::shared_ptr<Pipe>& p) {
        while (m_stalled && !m_stopping && !p->cutAsked) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !m_stopping;
    }

    void run(std::shared_ptr<Pipe> p) {
        if (waitWhileStalled(p) && !p->cutAsked) {
            p->broker = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(m_target);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(p->broker, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pump(p);
        }
        if (p->broker >= 0) ::close(p->broker);
        if (p->gateway >= 0) ::close(p->gateway);
        p->done = true;
    }

    // Reads what the rate allows, delivers what is due; false when the
    // connection is over.
    bool step(Way& w, Clock::time_point now, double seconds, size_t window) {
        if (m_shape.bytesPerSecond > 0) {
            double cap = std::max<double>(4096.0, static_cast<double>(m_shape.bytesPerSecond) / 20.0);
            w.tokens = std::min(cap, w.tokens + seconds * static_cast<double>(m_shape.bytesPerSecond));
        }
        if (!w.ended && w.queued < window) {
            size_t room = window - w.queued;
            if (m_shape.bytesPerSecond > 0) room = std::min(room, static_cast<size_t>(w.tokens));
            if (room > 0) {
                std::string buf(std::min<size_t>(room, 65536), '\0');
                ssize_t n = ::recv(w.from, &buf[0], buf.size(), 0);
                if (n > 0) {
                    buf.resize(static_cast<size_t>(n));
                    w.queued += buf.size();
                    if (m_shape.bytesPerSecond > 0) w.tokens -= static_cast<double>(n);
                    w.queue.push_back({now + std::chrono::milliseconds(m_shape.delayMs), std::move(buf)});
                } else if (n == 0) {
                    w.ended = true;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    return false;
                }
            }
        }
        while (!w.queue.empty() && w.queue.front().due <= now) {
            Chunk& c = w.queue.front();
            ssize_t n = ::send(w.to, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                return false;
            }
            w.queued -= static_cast<size_t>(n);
            c.bytes.erase(0, static_cast<size_t>(n));
            if (!c.bytes.empty()) break;
            w.queue.pop_front();
        }
        if (w.ended && w.queue.empty() && !w.shut) {
            ::shutdown(w.to, SHUT_WR);
            w.shut = true;
        }
        return true;
    }

    void pump(const std::shared_ptr<Pipe>& p) {
        setNonBlocking(p->gateway);
        setNonBlocking(p->broker);
        Way up, down;  // gateway to broker, broker to gateway
        up.from = p->gateway;
        up.to = p->broker;
        down.from = p->broker;
        down.to = p->gateway;
        size_t window = 8192;
        if (m_shape.bytesPerSecond > 0)
            window += static_cast<size_t>(m_shape.bytesPerSecond * m_shape.delayMs / 1000);
        Clock::time_point last = Clock::now();
        for (;;) {
            if (m_stopping) return;
            if (p->cutAsked) {
                cutNow(p, up);
                return;
            }
            if (m_stalled) {
                waitWhileStalled(p);
                last = Clock::now();
                continue;
            }
            Clock::time_point now = Clock::now();
            double seconds = std::chrono::duration<double>(now - last).count();
            last = now;
            if (!step(up, now, seconds, window) || !step(down, now, seconds, window)) {
                // A reset on either side is passed on as a reset.
                linger lg{1, 0};
                setsockopt(p->gateway, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                setsockopt(p->broker, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                return;
            }
            if (up.shut && down.shut) return;
            pollfd fds[2] = {{p->gateway, POLLIN, 0}, {p->broker, POLLIN, 0}};
            if (!up.queue.empty()) fds[1].events |= POLLOUT;
            if (!down.queue.empty()) fds[0].events |= POLLOUT;
            ::poll(fds, 2, 2);
        }
    }

    void cutNow(const std::shared_ptr<Pipe>& p, Way& up) {
        // What the proxy's kernel acknowledged to the gateway is taken
        // without reading more (a peek does not open the window).
        int avail = 0;
        if (ioctl(p->gateway, FIONREAD, &avail) == 0 && avail > 0) {
            std::string buf(static_cast<size_t>(avail), '\0');
            ssize_t n = ::recv(p->gateway, &buf[0], buf.size(), MSG_PEEK);
            if (n > 0) {
                buf.resize(static_cast<size_t>(n));
                up.queue.push_back({Clock::now(), std::move(buf)});
            }
        }
        linger lg{1, 0};
        setsockopt(p->gateway, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        // The broker gets all of it, then the end of the stream; the gateway
        // its reset once the broker has closed (or after a bound).
        int flags = fcntl(p->broker, F_GETFL);
        fcntl(p->broker, F_SETFL, flags & ~O_NONBLOCK);
        for (Chunk& c : up.queue) {
            const char* d = c.bytes.data();
            size_t left = c.bytes.size();
            while (left > 0) {
                ssize_t n = ::send(p->broker, d, left, MSG_NOSIGNAL);
                if (n <= 0) break;
                d += n;
                left -= static_cast<size_t>(n);
            }
        }
        ::shutdown(p->broker, SHUT_WR);
        auto end = Clock::now() + std::chrono::seconds(5);
        char sink[4096];
        while (Clock::now() < end) {
            pollfd f{p->broker, POLLIN, 0};
            if (::poll(&f, 1, 50) > 0 && ::recv(p->broker, sink, sizeof sink, 0) <= 0) break;
        }
        ::close(p->gateway);
        p->gateway = -1;
    }

    uint16_t m_target;
    Shape m_shape;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_stalled{false};
    std::atomic<uint64_t> m_accepted{0};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Pipe>> m_pipes;
    std::vector<std::thread> m_threads;
};

}  // namespace link_proxy
