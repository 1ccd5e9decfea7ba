// Benchmark of the gateway as a user runs it: gateway_host (which loads
// libdalvobrokercg.so) started as a child process per configuration, each in
// a temporary directory of its own with its own "dalvo_broker_cg.ini", the
// broker simulator in this process at the far end, all over loopback. The
// reference is socat relaying the same traffic to the simulator's raw echo
// mode (no tunnel headers).
//
//   bench_gateway [--build-dir DIR] [--seconds S] [--rounds N] [--only PART]
//
// DIR holds gateway_host and libdalvobrokercg.so (default: this program's
// directory); S is the length of each throughput and latency run (default
// 2); N the rounds of each measure (default 5; the summary gives medians);
// PART runs one part alone, for profiling, or several separated by commas:
// default (throughput and latency at the default buffers), big (at 64
// KiB), socat, open, scale, recovery, retention; "default,big,socat" gives
// the throughput and latency ratios alone.
// Measures:
//   1. throughput of one bulk stream echoed end to end (MB/s, 1 MB = 10^6
//      bytes, counted in one direction), gateway at the default buffers and
//      at 64 KiB buffers, socat; the three run side by side and each round
//      measures all three, socat last in rounds 1, 3, 5... and first in
//      the others, and prints the round's ratios;
//   2. latency of 64-byte request/response round trips (p50, p99);
//   3. 1000 connections opened at once, each echoing 16 bytes: the time to
//      the last echo and the machine's listen overflows meanwhile;
//   4. 1000 concurrent sessions relaying at once, every byte checked, the
//      gateway's resident memory (VmRSS) before and with them open;
//   5. recovery: time from a link break (the simulator closes its side) to
//      the first echo of a message sent after the break, with
//      RETRY_INTERVAL 1, over 20 breaks, and the bytes lost;
//   6. retention: one session of 1-byte round trips (each write waits for
//      its echo, so each is a message of its own), at the default buffers
//      and at 64 KiB buffers; the gateway's VmRSS growth with the session
//      still open, against CLIENT_RETENTION_SIZE (the bytes a session
//      retains for a resend).
// The first line gives the machine's load average at the start, the
// summary the load at the end; the line "ratios against socat: ..." sums up
// the comparison.
// Exits 0 when every run completed without error or lost byte (whether or
// not the targets were met), 1 otherwise.
//
// The process raises its descriptor soft limit to the hard limit; the
// children inherit it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/broker_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

int g_failures = 0;

void fail(const std::string& what) {
    std::printf("  ERROR: %s\n", what.c_str());
    std::fflush(stdout);
    ++g_failures;
}

std::string programDirectory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string p(path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    out.close();
    return out.good() && chmod(to.c_str(), 0755) == 0;
}

// --- sockets -----------------------------------------------------------------

int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes; false on end, error or when nothing came for
// timeoutMs.
bool readAll(int fd, uint8_t* p, size_t n, int timeoutMs) {
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        int r = poll(&pf, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// --- child processes -------------------------------------------------------

struct Child {
    pid_t pid = -1;
    std::string dir;  // removed when the child ends (empty: none)
    int outFd = -1;   // the child's standard output, kept open while it runs

    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                usleep(20000);
            }
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
            }
        }
        if (outFd >= 0) {
            close(outFd);
            outFd = -1;
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
            dir.clear();
        }
    }
    ~Child() { stop(); }
};

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Starts gateway_host from a copy of it and of the library in a fresh
// temporary directory holding `ini`; returns the gateway's local port, 0 on
// failure.
uint16_t startGateway(Child& child, const std::string& buildDir, const std::string& ini, uint16_t brokerPort) {
    char tmpl[] = "/tmp/bench_gateway.XXXXXX";
    if (!mkdtemp(tmpl)) return 0;
    child.dir = tmpl;
    if (!copyFile(buildDir + "/gateway_host", child.dir + "/gateway_host") ||
        !copyFile(buildDir + "/libdalvobrokercg.so", child.dir + "/libdalvobrokercg.so")) {
        fail("cannot copy gateway_host and libdalvobrokercg.so from " + buildDir);
        return 0;
    }
    {
        std::ofstream out(child.dir + "/dalvo_broker_cg.ini");
        out << ini;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return 0;
    std::string exe = child.dir + "/gateway_host";
    std::string portText = std::to_string(brokerPort);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the benchmark, however it ends
        dup2(out[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        execl(exe.c_str(), exe.c_str(), "127.0.0.1", portText.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return 0;
    }
    child.pid = pid;
    // The host echoes the configuration file, then says "local port N" or
    // "start failed: ...".
    std::string text;
    auto answered = [&] {
        size_t at = text.find("local port ");
        if (at == std::string::npos) at = text.find("start failed");
        return at != std::string::npos && text.find('\n', at) != std::string::npos;
    };
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (!answered() && Clock::now() < deadline) {
        pollfd pf{out[0], POLLIN, 0};
        if (poll(&pf, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    child.outFd = out[0];
    unsigned port = 0;
    size_t at = text.find("local port ");
    if (at == std::string::npos || std::sscanf(text.c_str() + at, "local port %u", &port) != 1 || port == 0 ||
        port > 65535) {
        fail("the gateway did not start: " + text);
        return 0;
    }
    return static_cast<uint16_t>(port);
}

uint16_t startSocat(Child& child, uint16_t targetPort) {
    uint16_t port = freePort();
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
    std::string target = "TCP:127.0.0.1:" + std::to_string(targetPort);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // socat reports the resets of the closing runs: not wanted here.
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDERR_FILENO);
        execlp("socat", "socat", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return 0;
    child.pid = pid;
    for (int i = 0; i < 250; ++i) {
        int fd = connectTo(port);
        if (fd >= 0) {
            close(fd);
            return port;
        }
        usleep(20000);
    }
    fail("socat did not start (is it installed?)");
    return 0;
}

// --- measures ----------------------------------------------------------------

inline uint8_t streamByte(uint64_t i) { return static_cast<uint8_t>(i % 251); }

// One connection; a thread sends the stream as fast as it goes, this one
// reads the echo and checks every byte. MB/s received over `seconds` after
// a short warm-up; negative on error.
double throughput(uint16_t port, double seconds) {
    int fd = connectTo(port);
    if (fd < 0) {
        fail("cannot connect for the throughput run");
        return -1;
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::vector<uint8_t> buf(65536);
        uint64_t off = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = streamByte(off + i);
            if (!writeAll(fd, buf.data(), buf.size())) return;
            off += buf.size();
        }
    });
    std::vector<uint8_t> buf(65536);
    uint64_t received = 0, atStart = 0;
    bool bad = false;
    const auto t0 = Clock::now();
    const auto warm = t0 + std::chrono::milliseconds(300);
    Clock::time_point start{}, end{};
    bool started = false;
    for (;;) {
        auto now = Clock::now();
        if (!started && now >= warm) {
            started = true;
            start = now;
            atStart = received;
        }
        if (started && msSince(start, now) >= seconds * 1000) {
            end = now;
            break;
        }
        pollfd pf{fd, POLLIN, 0};
        int r = poll(&pf, 1, 5000);
        if (r <= 0) {
            fail("the echo stopped (nothing for 5 s)");
            bad = true;
            break;
        }
        ssize_t got = recv(fd, buf.data(), buf.size(), 0);
        if (got <= 0) {
            fail("the connection ended during the throughput run");
            bad = true;
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buf[static_cast<size_t>(i)] != streamByte(received + static_cast<uint64_t>(i))) {
                fail("echoed byte " + std::to_string(received + static_cast<uint64_t>(i)) + " differs");
                bad = true;
                break;
            }
        }
        if (bad) break;
        received += static_cast<uint64_t>(got);
    }
    stop = true;
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    if (bad) return -1;
    return static_cast<double>(received - atStart) / (msSince(start, end) / 1000.0) / 1e6;
}

struct Latency {
    double p50 = -1, p99 = -1;
    size_t count = 0;
};

// 64-byte requests, each waiting for its whole echo; runs `seconds` after 500
// unmeasured ones.
Latency latency(uint16_t port, double seconds) {
    Latency res;
    int fd = connectTo(port);
    if (fd < 0) {
        fail("cannot connect for the latency run");
        return res;
    }
    uint8_t req[64], resp[64];
    std::vector<double> us;
    us.reserve(20000);
    const auto t0 = Clock::now();
    // Round trips for the whole length of the run (tools/bench_syscalls.sh
    // counts the system calls of its middle).
    for (int i = 0;; ++i) {
        for (int j = 0; j < 64; ++j) req[j] = static_cast<uint8_t>(i + j);
        auto a = Clock::now();
        if (!writeAll(fd, req, sizeof req) || !readAll(fd, resp, sizeof resp, 5000)) {
            fail("round trip " + std::to_string(i) + " failed");
            close(fd);
            return res;
        }
        auto b = Clock::now();
        if (std::memcmp(req, resp, sizeof req) != 0) {
            fail("round trip " + std::to_string(i) + " echoed other bytes");
            close(fd);
            return res;
        }
        if (i >= 500) us.push_back(msSince(a, b) * 1000.0);
        if (i >= 500 && msSince(t0, b) > seconds * 1000) break;
    }
    close(fd);
    std::sort(us.begin(), us.end());
    res.count = us.size();
    res.p50 = us[us.size() / 2];
    res.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return res;
}

inline uint8_t sessionByte(size_t session, size_t i) { return static_cast<uint8_t>((session * 31 + i) % 253); }

struct ScaleResult {
    size_t sessions = 0;
    uint64_t brokerSessions = 0;  // sessions the simulator saw
    uint64_t bytes = 0;
    long rssBefore = -1, rssWith = -1;
    double seconds = 0;
    bool ok = false;
};

// `count` connections opened first, then all of them send `perSession`
// bytes at once (16 threads, each driving its share with poll) and read
// their echo back, checking every byte. The gateway's resident memory is
// read before the connections and while all are open, after the relay.
ScaleResult scale(uint16_t port, pid_t gateway, broker_sim::BrokerSim& sim, size_t count, size_t perSession) {
    ScaleResult res;
    res.rssBefore = residentKiB(gateway);
    std::vector<int> fds;
    fds.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        int fd = connectTo(port);
        if (fd < 0) {
            fail("connection " + std::to_string(i) + " failed: " + std::strerror(errno));
            break;
        }
        fds.push_back(fd);
    }
    const auto t0 = Clock::now();
    const size_t threads = 16;
    std::atomic<uint64_t> good{0};
    std::atomic<size_t> failed{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            struct S {
                size_t idx;
                int fd;
                size_t sent = 0, got = 0;
            };
            std::vector<S> mine;
            for (size_t i = t; i < fds.size(); i += threads) mine.push_back(S{i, fds[i]});
            for (auto& s : mine) fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
            std::vector<uint8_t> buf(16384);
            size_t open = mine.size();
            std::vector<pollfd> pfs;
            std::vector<S*> who;
            while (open > 0) {
                pfs.clear();
                who.clear();
                for (auto& s : mine) {
                    if (s.got == perSession || s.fd < 0) continue;
                    short ev = POLLIN;
                    if (s.sent < perSession) ev |= POLLOUT;
                    pfs.push_back(pollfd{s.fd, ev, 0});
                    who.push_back(&s);
                }
                int r = poll(pfs.data(), pfs.size(), 30000);
                if (r <= 0) {
                    failed += open;
                    return;
                }
                for (size_t k = 0; k < pfs.size(); ++k) {
                    S& s = *who[k];
                    if (pfs[k].revents & POLLOUT) {
                        size_t n = std::min(perSession - s.sent, buf.size());
                        for (size_t i = 0; i < n; ++i) buf[i] = sessionByte(s.idx, s.sent + i);
                        ssize_t w = send(s.fd, buf.data(), n, MSG_NOSIGNAL);
                        if (w > 0) s.sent += static_cast<size_t>(w);
                    }
                    if (pfs[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                        ssize_t g = recv(s.fd, buf.data(), buf.size(), 0);
                        if (g <= 0 && !(g < 0 && (errno == EAGAIN || errno == EINTR))) {
                            ++failed;
                            s.fd = -1;
                            --open;
                            continue;
                        }
                        if (g > 0) {
                            for (ssize_t i = 0; i < g; ++i) {
                                if (buf[static_cast<size_t>(i)] != sessionByte(s.idx, s.got + static_cast<size_t>(i))) {
                                    ++failed;
                                    s.fd = -1;
                                    --open;
                                    break;
                                }
                            }
                            if (s.fd < 0) continue;
                            s.got += static_cast<size_t>(g);
                            good += static_cast<uint64_t>(g);
                            if (s.got == perSession) --open;
                        }
                    }
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    res.seconds = msSince(t0, Clock::now()) / 1000.0;
    // Let the gateway settle, then read its memory with every session open.
    usleep(200000);
    res.rssWith = residentKiB(gateway);
    res.sessions = fds.size();
    res.brokerSessions = sim.counters().sessionsCreated;
    res.bytes = good.load();
    if (failed.load() != 0) fail(std::to_string(failed.load()) + " sessions failed or echoed wrong bytes");
    for (int fd : fds) close(fd);
    if (res.brokerSessions != count)
        fail("the simulator saw " + std::to_string(res.brokerSessions) + " sessions, not " + std::to_string(count));
    res.ok = failed.load() == 0 && fds.size() == count && res.bytes == count * perSession && res.brokerSessions == count;
    return res;
}

struct RecoveryResult {
    std::vector<double> ms;  // per break
    uint64_t sent = 0, received = 0, lost = 0;
    bool ok = false;
};

// A client sends a 16-byte message (sequence number and send time) every
// 5 ms and a reader checks that the echo comes back complete and in order.
// Every ~400 ms the simulator closes every link; the time recorded per break
// is from the break to the echo of the first message sent after it.
RecoveryResult recovery(uint16_t port, broker_sim::BrokerSim& sim, int breaks) {
    RecoveryResult res;
    int fd = connectTo(port);
    if (fd < 0) {
        fail("cannot connect for the recovery run");
        return res;
    }
    struct Msg {
        uint64_t seq;
        int64_t sentNs;
    };
    static_assert(sizeof(Msg) == 16, "16-byte message");
    const auto epoch = Clock::now();
    auto nsNow = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count(); };
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sentCount{0};
    std::thread sender([&] {
        uint64_t seq = 0;
        while (!stop.load()) {
            Msg m{seq, nsNow()};
            if (!writeAll(fd, reinterpret_cast<uint8_t*>(&m), sizeof m)) return;
            sentCount = ++seq;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::mutex mu;
    int64_t breakNs = -1;       // set by the breaker, cleared when resumed
    std::vector<double> resumed;
    std::atomic<uint64_t> gotCount{0};
    std::atomic<bool> readerBad{false};
    std::thread reader([&] {
        uint64_t expect = 0;
        Msg m;
        while (readAll(fd, reinterpret_cast<uint8_t*>(&m), sizeof m, 10000)) {
            int64_t now = nsNow();
            if (m.seq != expect) {
                readerBad = true;
                std::printf("  echo out of order: message %llu where %llu was due\n",
                            static_cast<unsigned long long>(m.seq), static_cast<unsigned long long>(expect));
                return;
            }
            ++expect;
            gotCount = expect;
            std::lock_guard<std::mutex> lock(mu);
            if (breakNs >= 0 && m.sentNs >= breakNs) {
                resumed.push_back((now - breakNs) / 1e6);
                breakNs = -1;
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int b = 0; b < breaks && !readerBad; ++b) {
        {
            std::lock_guard<std::mutex> lock(mu);
            breakNs = nsNow();
        }
        sim.breakLinks();
        auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu);
                if (breakNs < 0) break;
            }
            if (Clock::now() > deadline || readerBad) {
                fail("no echo within 10 s after break " + std::to_string(b + 1));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (static_cast<int>(resumed.size()) != b + 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    stop = true;
    sender.join();
    // Waits for the last echoes.
    const uint64_t total = sentCount.load();
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (gotCount.load() < total && Clock::now() < deadline && !readerBad)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shutdown(fd, SHUT_RDWR);
    reader.join();
    close(fd);
    res.ms = resumed;
    res.sent = total * sizeof(Msg);
    res.received = gotCount.load() * sizeof(Msg);
    res.lost = res.sent - std::min(res.sent, res.received);
    res.ok = !readerBad && static_cast<int>(resumed.size()) == breaks && res.lost == 0;
    return res;
}

struct RetentionResult {
    long rssBefore = -1, rssAfter = -1;
    size_t trips = 0;
    bool ok = false;
};

// One session of `trips` 1-byte round trips; the gateway's VmRSS before the
// session and at its end (still open: what the session holds).
RetentionResult smallRoundTrips(uint16_t port, pid_t gateway, size_t trips) {
    RetentionResult res;
    res.rssBefore = residentKiB(gateway);
    int fd = connectTo(port);
    if (fd < 0) {
        fail("cannot connect for the retention run");
        return res;
    }
    for (size_t i = 0; i < trips; ++i) {
        uint8_t out = streamByte(i), in = 0;
        if (!writeAll(fd, &out, 1) || !readAll(fd, &in, 1, 5000) || in != out) {
            fail("retention run: round trip " + std::to_string(i) + " failed");
            close(fd);
            return res;
        }
        res.trips = i + 1;
    }
    res.rssAfter = residentKiB(gateway);
    close(fd);
    res.ok = true;
    return res;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A counter of the whole machine's TCP statistics: "TcpExt: ListenOverflows"
// in /proc/net/netstat, "Tcp: RetransSegs" in /proc/net/snmp.
unsigned long long tcpCounter(const char* file, const char* prefix, const char* name) {
    std::ifstream in(file);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.compare(0, std::strlen(prefix), prefix) != 0) continue;
        std::vector<std::string> n, v;
        std::string w;
        for (std::istringstream a(names); a >> w;) n.push_back(w);
        for (std::istringstream b(values); b >> w;) v.push_back(w);
        for (size_t i = 0; i < n.size() && i < v.size(); ++i)
            if (n[i] == name) return std::strtoull(v[i].c_str(), nullptr, 10);
    }
    return 0;
}

struct OpenResult {
    double seconds = -1;
    unsigned long long overflows = 0, retransmits = 0;
    bool ok = false;
};

// `count` connections started at once (non-blocking), each sending 16
// bytes as soon as it is connected and reading their echo; the time from the
// first connect to the last echo, and how often the machine's listeners
// overflowed meanwhile (a dropped SYN is sent again only after a second).
OpenResult openAtOnce(uint16_t port, size_t count) {
    OpenResult res;
    const unsigned long long over0 = tcpCounter("/proc/net/netstat", "TcpExt:", "ListenOverflows");
    const unsigned long long re0 = tcpCounter("/proc/net/snmp", "Tcp:", "RetransSegs");
    struct Conn {
        int fd;
        int state;  // 0 connecting, 1 echo awaited, 2 done
        size_t got;
        uint8_t msg[16];
    };
    std::vector<Conn> conns(count);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto t0 = Clock::now();
    size_t open = 0;
    for (size_t i = 0; i < count; ++i) {
        Conn& c = conns[i];
        c.state = 2;
        c.got = 0;
        for (size_t j = 0; j < sizeof c.msg; ++j) c.msg[j] = sessionByte(i, j);
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) continue;
        if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) continue;
        c.state = 0;
        ++open;
    }
    size_t failed = count - open;
    std::vector<pollfd> pfs;
    std::vector<Conn*> who;
    while (open > 0) {
        pfs.clear();
        who.clear();
        for (Conn& c : conns) {
            if (c.state == 2) continue;
            pfs.push_back(pollfd{c.fd, static_cast<short>(c.state == 0 ? POLLOUT : POLLIN), 0});
            who.push_back(&c);
        }
        if (poll(pfs.data(), pfs.size(), 10000) <= 0) {
            failed += open;
            break;
        }
        for (size_t k = 0; k < pfs.size(); ++k) {
            Conn& c = *who[k];
            if (pfs[k].revents == 0) continue;
            bool bad = false;
            if (c.state == 0) {
                int err = 0;
                socklen_t len = sizeof err;
                bad = getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
                      send(c.fd, c.msg, sizeof c.msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof c.msg);
                c.state = 1;
            } else {
                uint8_t buf[16];
                ssize_t g = recv(c.fd, buf, sizeof buf - c.got, 0);
                if (g < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                bad = g <= 0 || std::memcmp(buf, c.msg + c.got, static_cast<size_t>(g)) != 0;
                if (!bad) c.got += static_cast<size_t>(g);
                if (!bad && c.got == sizeof c.msg) {
                    c.state = 2;
                    --open;
                }
            }
            if (bad) {
                ++failed;
                c.state = 2;
                --open;
            }
        }
    }
    res.seconds = msSince(t0, Clock::now()) / 1000.0;
    for (Conn& c : conns)
        if (c.fd >= 0) close(c.fd);
    res.overflows = tcpCounter("/proc/net/netstat", "TcpExt:", "ListenOverflows") - over0;
    res.retransmits = tcpCounter("/proc/net/snmp", "Tcp:", "RetransSegs") - re0;
    res.ok = failed == 0;
    // The gateway ends the sessions before the next round opens new ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return res;
}

broker_sim::Options simOptions(broker_sim::Mode mode, int clientBuffer, int serverBuffer) {
    broker_sim::Options o;
    o.mode = mode;
    o.maxBodySize = static_cast<uint32_t>(serverBuffer - 114);
    o.maxGatewayBodySize = static_cast<uint32_t>(clientBuffer - 114);
    o.keepReceivedBytes = 0;    // nothing kept for inspection
    o.historyBytes = 4u << 20;  // enough to resend after a break
    return o;
}

bool startSim(broker_sim::BrokerSim& sim) {
    std::string err;
    if (!sim.start(&err)) {
        fail("the broker simulator did not start: " + err);
        return false;
    }
    return true;
}

void checkViolations(broker_sim::BrokerSim& sim, const char* what) {
    auto v = sim.violations();
    if (!v.empty()) fail(std::string(what) + ": " + std::to_string(v.size()) + " protocol violations, first: " + v[0].text);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The machine's load averages (1, 5 and 15 minutes), as /proc/loadavg has
// them.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    if (!(in >> a >> b >> c)) return "?";
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    std::string buildDir = programDirectory();
    double seconds = 2;
    std::string only;
    int rounds = 5;
    const char* usage = "usage: bench_gateway [--build-dir DIR] [--seconds S] [--rounds N] [--only PART]\n";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--build-dir" && i + 1 < argc) {
            buildDir = argv[++i];
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
            if (seconds <= 0) seconds = 2;
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
            if (rounds < 1) rounds = 1;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    std::printf("bench_gateway: build %s, descriptor limit %llu, %u cpus, load %s\n", buildDir.c_str(),
                static_cast<unsigned long long>(rl.rlim_cur), std::thread::hardware_concurrency(),
                loadAverage().c_str());
    std::fflush(stdout);

    auto want = [&](const char* part) {
        // PART may be a list: "default,big,socat".
        return only.empty() || ("," + only + ",").find("," + std::string(part) + ",") != std::string::npos;
    };
    const std::string quiet = "LOG_LEVEL 3\n";
    const std::string big = quiet + "CLIENT_BUFFER_SIZE 65536\nSERVER_BUFFER_SIZE 65536\n";

    // ---- throughput and latency ----
    // The three relays run side by side and each round measures them one
    // after the other, so that a change of the machine's load falls on all
    // three; the figures are the medians of the rounds.
    std::vector<double> tpDefaultR, tpBigR, tpSocatR;
    std::vector<double> p50DefaultR, p99DefaultR, p50BigR, p99BigR, p50SocatR, p99SocatR;
    if (want("default") || want("big") || want("socat")) {
        broker_sim::BrokerSim simDefault(simOptions(broker_sim::Mode::Echo, 512, 2048));
        broker_sim::BrokerSim simBig(simOptions(broker_sim::Mode::Echo, 65536, 65536));
        broker_sim::BrokerSim simRaw(simOptions(broker_sim::Mode::RawEcho, 512, 2048));
        Child gwDefault, gwBig, so;
        uint16_t pDefault = 0, pBig = 0, pSocat = 0;
        if (want("default") && startSim(simDefault)) pDefault = startGateway(gwDefault, buildDir, quiet, simDefault.port());
        if (want("big") && startSim(simBig)) pBig = startGateway(gwBig, buildDir, big, simBig.port());
        if (want("socat") && startSim(simRaw)) pSocat = startSocat(so, simRaw.port());
        struct Relay {
            const char* name;
            uint16_t port;
            std::vector<double>* tp;
            std::vector<double>* p50;
            std::vector<double>* p99;
        } relays[] = {{"gateway, default buffers (512/2048)", pDefault, &tpDefaultR, &p50DefaultR, &p99DefaultR},
                      {"gateway, 64 KiB buffers", pBig, &tpBigR, &p50BigR, &p99BigR},
                      {"socat relaying to the raw echo", pSocat, &tpSocatR, &p50SocatR, &p99SocatR}};
        const int kRelays = sizeof relays / sizeof relays[0];
        for (int r = 0; r < rounds; ++r) {
            // The order alternates: socat last in rounds 1, 3, 5..., first
            // in the others, so that none always runs after the same one.
            double tp[kRelays];
            Latency lat[kRelays];
            for (int k = 0; k < kRelays; ++k) {
                const int i = r % 2 == 0 ? k : kRelays - 1 - k;
                Relay& x = relays[i];
                tp[i] = -1;
                if (x.port == 0) continue;
                tp[i] = throughput(x.port, seconds);
                lat[i] = latency(x.port, seconds);
                std::printf("round %d, %s: throughput %.1f MB/s, latency p50 %.1f us, p99 %.1f us (%zu round trips)\n",
                            r + 1, x.name, tp[i], lat[i].p50, lat[i].p99, lat[i].count);
                std::fflush(stdout);
                if (tp[i] > 0) x.tp->push_back(tp[i]);
                if (lat[i].count > 0) {
                    x.p50->push_back(lat[i].p50);
                    x.p99->push_back(lat[i].p99);
                }
            }
            // This round's ratios, each gateway figure over socat's.
            const Relay& so = relays[kRelays - 1];
            if (so.port != 0 && tp[kRelays - 1] > 0) {
                std::printf("round %d (%s), against socat:", r + 1, r % 2 == 0 ? "socat last" : "socat first");
                for (int i = 0; i + 1 < kRelays; ++i) {
                    if (relays[i].port == 0 || tp[i] <= 0 || lat[i].count == 0) continue;
                    std::printf(" %s bulk %.2f, p50 %.2f, p99 %.2f;", i == 0 ? "default" : "64 KiB",
                                tp[i] / tp[kRelays - 1], lat[i].p50 / lat[kRelays - 1].p50,
                                lat[i].p99 / lat[kRelays - 1].p99);
                }
                std::printf("\n");
                std::fflush(stdout);
            }
        }
        if (pDefault) std::printf("gateway (default buffers) VmRSS after the runs %ld KiB\n", residentKiB(gwDefault.pid));
        if (pBig) std::printf("gateway (64 KiB buffers) VmRSS after the runs %ld KiB\n", residentKiB(gwBig.pid));
        gwDefault.stop();
        gwBig.stop();
        so.stop();
        simDefault.stop();
        simBig.stop();
        simRaw.stop();
        checkViolations(simDefault, "default buffers");
        checkViolations(simBig, "64 KiB buffers");
    }
    const double tpDefault = median(tpDefaultR), tpBig = median(tpBigR), tpSocat = median(tpSocatR);
    Latency latGw{median(p50DefaultR), median(p99DefaultR), 0}, latBig{median(p50BigR), median(p99BigR), 0},
        latSocat{median(p50SocatR), median(p99SocatR), 0};

    // ---- connections opened at once ----
    std::vector<double> openR;
    OpenResult op;
    if (want("open")) {
        broker_sim::BrokerSim sim(simOptions(broker_sim::Mode::Echo, 512, 2048));
        Child gw;
        uint16_t p = 0;
        if (startSim(sim) && (p = startGateway(gw, buildDir, quiet, sim.port())) != 0) {
            for (int r = 0; r < rounds; ++r) {
                OpenResult o = openAtOnce(p, 1000);
                std::printf("round %d, gateway: 1000 connections opened at once, each echoed 16 bytes in %.3f s; "
                            "%llu listen overflows, %llu segments sent again (whole machine)\n",
                            r + 1, o.seconds, static_cast<unsigned long long>(o.overflows),
                            static_cast<unsigned long long>(o.retransmits));
                std::fflush(stdout);
                if (!o.ok) fail("a connection of the burst failed");
                openR.push_back(o.seconds);
                op.overflows += o.overflows;
                op.retransmits += o.retransmits;
            }
        }
        gw.stop();
        sim.stop();
        checkViolations(sim, "open");
    }
    op.seconds = median(openR);

    // ---- scale ----
    ScaleResult sc;
    const size_t sessions = 1000, perSession = 16384;
    if (want("scale")) {
        broker_sim::BrokerSim sim(simOptions(broker_sim::Mode::Echo, 512, 2048));
        Child gw;
        uint16_t p = 0;
        if (startSim(sim) && (p = startGateway(gw, buildDir, quiet, sim.port())) != 0) {
            std::printf("gateway, %zu concurrent sessions, %zu bytes each way per session\n", sessions, perSession);
            std::fflush(stdout);
            sc = scale(p, gw.pid, sim, sessions, perSession);
            std::printf("  %zu sessions (%llu at the simulator), %llu bytes echoed and checked in %.2f s; VmRSS %ld KiB before, %ld KiB with "
                        "them open: %.1f KiB per session\n",
                        sc.sessions, static_cast<unsigned long long>(sc.brokerSessions),
                        static_cast<unsigned long long>(sc.bytes), sc.seconds, sc.rssBefore, sc.rssWith,
                        static_cast<double>(sc.rssWith - sc.rssBefore) / static_cast<double>(sessions));
            std::fflush(stdout);
        }
        gw.stop();
        sim.stop();
        checkViolations(sim, "scale");
    }

    // ---- recovery ----
    RecoveryResult rc;
    const int breaks = 20;
    if (want("recovery")) {
        broker_sim::BrokerSim sim(simOptions(broker_sim::Mode::Echo, 512, 2048));
        Child gw;
        uint16_t p = 0;
        if (startSim(sim) && (p = startGateway(gw, buildDir, quiet + "RETRY_INTERVAL 1\n", sim.port())) != 0) {
            std::printf("gateway, recovery with RETRY_INTERVAL 1, %d link breaks\n", breaks);
            std::fflush(stdout);
            rc = recovery(p, sim, breaks);
            std::sort(rc.ms.begin(), rc.ms.end());
            if (!rc.ms.empty())
                std::printf("  resumed after %.0f ms (min), %.0f ms (median), %.0f ms (max) over %zu breaks; %llu bytes "
                            "sent, %llu lost\n",
                            rc.ms.front(), rc.ms[rc.ms.size() / 2], rc.ms.back(), rc.ms.size(),
                            static_cast<unsigned long long>(rc.sent), static_cast<unsigned long long>(rc.lost));
            std::printf("  simulator: %llu recoveries\n", static_cast<unsigned long long>(sim.counters().recoveries));
            if (!rc.ok) fail("the recovery run did not complete without loss");
            std::fflush(stdout);
        }
        gw.stop();
        sim.stop();
        checkViolations(sim, "recovery");
    }

    // ---- retention ----
    struct RetentionCase {
        const char* what;
        int clientBuffer;
        std::string ini;
        size_t trips;
        RetentionResult r;
    } retentionCases[] = {
        {"default buffers (512/2048)", 512, quiet, 20000, {}},
        {"64 KiB buffers", 65536, big, 4000, {}},
    };
    if (want("retention")) {
        for (RetentionCase& c : retentionCases) {
            broker_sim::BrokerSim sim(simOptions(broker_sim::Mode::Echo, c.clientBuffer, c.clientBuffer == 512 ? 2048 : 65536));
            Child gw;
            uint16_t p = 0;
            if (startSim(sim) && (p = startGateway(gw, buildDir, c.ini, sim.port())) != 0) {
                std::printf("gateway, %s, one session of %zu 1-byte round trips\n", c.what, c.trips);
                std::fflush(stdout);
                c.r = smallRoundTrips(p, gw.pid, c.trips);
                const double retention = c.clientBuffer * 35 / 1024.0;  // CLIENT_RETENTION_SIZE, KiB
                std::printf("  VmRSS %ld KiB before, %ld KiB at the end: %ld KiB held, %.1f x CLIENT_RETENTION_SIZE "
                            "(%.1f KiB)\n",
                            c.r.rssBefore, c.r.rssAfter, c.r.rssAfter - c.r.rssBefore,
                            static_cast<double>(c.r.rssAfter - c.r.rssBefore) / retention, retention);
                std::fflush(stdout);
            }
            gw.stop();
            sim.stop();
            checkViolations(sim, "retention");
        }
    }

    // ---- summary ----
    auto ratio = [](double a, double b) { return (a > 0 && b > 0) ? a / b : -1.0; };
    std::printf("\nsummary (medians of %d rounds)\n", rounds);
    if (want("default") || want("big") || want("socat")) {
        std::printf("  throughput MB/s: gateway 512/2048 %.1f, gateway 64 KiB %.1f; socat %.1f\n", tpDefault, tpBig,
                    tpSocat);
        std::printf("  latency p50/p99 us: gateway 512/2048 %.1f/%.1f, gateway 64 KiB %.1f/%.1f; socat %.1f/%.1f\n",
                    latGw.p50, latGw.p99, latBig.p50, latBig.p99, latSocat.p50, latSocat.p99);
        std::printf("ratios against socat: bulk 64 KiB %.2f (target >= 2.5: %s), bulk 512/2048 %.2f (>= 1.2: %s), "
                    "64-byte round trip p50 %.2f (<= 1.0: %s) p99 %.2f (<= 1.2: %s)\n",
                    ratio(tpBig, tpSocat), verdict(ratio(tpBig, tpSocat) >= 2.5), ratio(tpDefault, tpSocat),
                    verdict(ratio(tpDefault, tpSocat) >= 1.2), ratio(latGw.p50, latSocat.p50),
                    verdict(ratio(latGw.p50, latSocat.p50) > 0 && ratio(latGw.p50, latSocat.p50) <= 1.0),
                    ratio(latGw.p99, latSocat.p99),
                    verdict(ratio(latGw.p99, latSocat.p99) > 0 && ratio(latGw.p99, latSocat.p99) <= 1.2));
    }
    if (want("open"))
        std::printf("  1000 connections at once: %.3f s, %llu listen overflows; target <= 0.5 s, none: %s\n", op.seconds,
                    static_cast<unsigned long long>(op.overflows), verdict(op.seconds > 0 && op.seconds <= 0.5 && op.overflows == 0));
    double perSessionKiB = static_cast<double>(sc.rssWith - sc.rssBefore) / static_cast<double>(sessions);
    if (want("scale"))
        std::printf("  %zu sessions: %s, %.1f KiB per session; target no error and <= 32 KiB: %s\n", sessions,
                    sc.ok ? "all bytes checked" : "ERRORS", perSessionKiB, verdict(sc.ok && perSessionKiB <= 32));
    double worst = rc.ms.empty() ? -1 : rc.ms.back();
    if (want("recovery"))
        std::printf("  recovery: max %.0f ms, %llu bytes lost; target <= 1100 ms and 0 lost: %s\n", worst,
                    static_cast<unsigned long long>(rc.lost), verdict(rc.ok && worst <= 1100));
    if (want("retention")) {
        for (const RetentionCase& c : retentionCases) {
            const double retention = c.clientBuffer * 35 / 1024.0;
            std::printf("  retention, %s, %zu 1-byte round trips: %ld KiB held, %.1f x CLIENT_RETENTION_SIZE\n", c.what,
                        c.r.trips, c.r.rssAfter - c.r.rssBefore,
                        static_cast<double>(c.r.rssAfter - c.r.rssBefore) / retention);
        }
    }
    std::printf("load at the end %s\n", loadAverage().c_str());
    std::printf("%s\n", g_failures == 0 ? "bench_gateway: done" : "bench_gateway: ERRORS (see above)");
    return g_failures == 0 ? 0 : 1;
}
