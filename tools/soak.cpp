// Soak of the session recovery: the host program (gateway_host, which loads
// libdalvobrokercg.so) runs as a child process against the broker simulator
// inside this program; N client sessions stream through it in both
// directions at once while the simulator breaks the server links, seeded at
// random, in every way it has, until the gateway has recovered the wanted
// number of breaks. Every byte is checked.
//
//   soak [--sessions N] [--breaks B] [--seed S] [--build DIR] [--minutes M]
//
// Break kinds: a reset of every link; a link cut in the middle of a message
// from the gateway (the broker counting the cut part or not) or of a message
// to it; a recovery reply slower than RECOVER_HANDSHAKE_TIMEOUT and a wrong
// one (marker, connection id, uuid), both tried again by the gateway; and a
// link cut during the recovery handshake (no reply, or half of it), which
// ends that session on purpose (the broker's way of ending a session): its
// client sees the close, gets every byte up to it intact and opens a new
// session. Give-ups for lost data ("recovery is impossible") can only come
// where the broker missed more than the retention; each client keeps its
// unanswered bytes within the retention, so there should be none.
//
// Reports breaks, recoveries, give-ups, sessions ended by the broker, bytes
// checked and lost, and the gateway's VmRSS at the start and the end. Exits
// 1 when a byte is lost or corrupted, the simulator saw a protocol
// violation, a sanitizer reported in the gateway, or the breaks were not
// reached in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/broker_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes a client may have unanswered: well inside the default retention
// (CLIENT_BUFFER_SIZE 512 x CLIENT_RETENTION_FACTOR 35 = 17,920).
constexpr uint64_t WINDOW = 8000;
constexpr int RECOVER_TIMEOUT_S = 2;

std::atomic<bool> g_stop{false};

uint8_t patternByte(uint64_t stream, uint64_t offset) {
    uint64_t x = stream * 0x9E3779B97F4A7C15ull + offset * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    return static_cast<uint8_t>(x >> 29);
}

int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct ClientStats {
    uint64_t checked = 0;      // bytes echoed and found right
    uint64_t corrupted = 0;    // bytes echoed wrong
    uint64_t lost = 0;         // bytes of a live session never echoed
    uint64_t undelivered = 0;  // bytes of sessions the broker ended, not echoed before the close
    uint64_t sessions = 0;
    uint64_t ended = 0;        // sessions closed under the client
};

// One client: sends random-sized pieces of its stream and reads the echo,
// at most WINDOW bytes ahead; a session closed under it is counted and
// replaced by a new one.
void client(int index, uint16_t port, uint32_t seed, ClientStats* out) {
    std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(index));
    uint64_t stream = static_cast<uint64_t>(index) << 32;
    while (true) {
        int fd = connectTo(port);
        if (fd < 0) {
            if (g_stop) return;
            std::this_thread::sleep_for(100ms);
            continue;
        }
        ++out->sessions;
        uint64_t sent = 0, received = 0;
        bool closed = false;
        Clock::time_point drainDeadline{};
        std::vector<uint8_t> buf(8192);
        while (true) {
            bool stopping = g_stop.load();
            if (stopping && drainDeadline == Clock::time_point{}) drainDeadline = Clock::now() + 60s;
            if (stopping && (received == sent || Clock::now() > drainDeadline)) break;
            bool wantSend = !stopping && sent - received < WINDOW;
            pollfd pf{fd, static_cast<short>(POLLIN | (wantSend ? POLLOUT : 0)), 0};
            if (poll(&pf, 1, 100) < 0 && errno != EINTR) break;
            if (pf.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    closed = true;
                    break;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[i] == patternByte(stream, received + i)) ++out->checked;
                    else ++out->corrupted;
                }
                if (n > 0) received += static_cast<uint64_t>(n);
            }
            if (wantSend && (pf.revents & POLLOUT)) {
                size_t want = 1 + rng() % 4000;
                if (want > WINDOW - (sent - received)) want = WINDOW - (sent - received);
                for (size_t i = 0; i < want; ++i) buf[i] = patternByte(stream, sent + i);
                ssize_t n = send(fd, buf.data(), want, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<uint64_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    closed = true;
                    break;
                }
            }
        }
        close(fd);
        if (closed && !g_stop) {
            ++out->ended;
            out->undelivered += sent - received;
            stream += 1;  // a new session, a new stream
            continue;
        }
        if (closed) ++out->ended;
        out->lost += sent - received;
        return;
    }
}

// --- the gateway as a child process ---------------------------------------

bool copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream o(to, std::ios::binary | std::ios::trunc);
    if (!in || !o) return false;
    o << in.rdbuf();
    o.close();
    return o.good() && chmod(to.c_str(), 0755) == 0;
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Starts gateway_host from a copy in `dir` (its configuration file lives
// next to the program); returns its pid and local port.
bool startGateway(const std::string& build, const std::string& dir, uint16_t brokerPort, pid_t* pid,
                  uint16_t* port) {
    if (!copyFile(build + "/gateway_host", dir + "/gateway_host") ||
        !copyFile(build + "/libdalvobrokercg.so", dir + "/libdalvobrokercg.so")) {
        std::fprintf(stderr, "cannot copy gateway_host and libdalvobrokercg.so from %s\n", build.c_str());
        return false;
    }
    {
        std::ofstream ini(dir + "/dalvo_broker_cg.ini");
        ini << "RETRY_INTERVAL 1\nMAX_RETRY_TIME 120\nRECOVER_HANDSHAKE_TIMEOUT " << RECOVER_TIMEOUT_S
            << "\nLOG_LEVEL 7\nMAX_LOG_SIZE 0\nCONTEXT_POOL_SIZE 64\n"
            // Away from the default ports, which tests of the host program
            // expect to find free.
            << "PORT_BASE 52200\nPORT_RANGE 100\n";
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::string exe = dir + "/gateway_host", brokerText = std::to_string(brokerPort), err = dir + "/stderr.txt";
    pid_t p = fork();
    if (p == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], STDOUT_FILENO);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e >= 0) dup2(e, STDERR_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl(exe.c_str(), exe.c_str(), "127.0.0.1", brokerText.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    if (p < 0) return false;
    *pid = p;
    std::string text;
    auto deadline = Clock::now() + 60s;
    while (text.find("local port ") == std::string::npos || text.find('\n', text.find("local port ")) == std::string::npos) {
        if (Clock::now() > deadline || text.find("start failed") != std::string::npos) break;
        pollfd pf{out[0], POLLIN, 0};
        if (poll(&pf, 1, 200) <= 0) continue;
        char b[256];
        ssize_t n = read(out[0], b, sizeof b);
        if (n <= 0) break;
        text.append(b, static_cast<size_t>(n));
    }
    // The pipe stays open (never read again): the host writes little after
    // its start.
    unsigned v = 0;
    size_t at = text.find("local port ");
    if (at == std::string::npos || std::sscanf(text.c_str() + at, "local port %u", &v) != 1 || v == 0 || v > 65535) {
        std::fprintf(stderr, "the gateway did not start: %s\n", text.c_str());
        return false;
    }
    *port = static_cast<uint16_t>(v);
    return true;
}

// Lines of the gateway's log files holding `what`.
struct LogCounts {
    long breaks = 0, recoveries = 0, giveUps = 0, retriedReplies = 0;
};
LogCounts countLog(const std::string& dir) {
    LogCounts c;
    DIR* d = opendir(dir.c_str());
    if (!d) return c;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "qlx_log", 7) != 0) continue;
        std::ifstream in(dir + "/" + e->d_name);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("connection entering recovery mode") != std::string::npos) ++c.breaks;
            else if (line.find("sucess in reconnection") != std::string::npos) ++c.recoveries;
            else if (line.find("recovery is impossible") != std::string::npos) ++c.giveUps;
            else if (line.find("in recovery handshake ") != std::string::npos ||
                     line.find("timeout in response of recovery handshake") != std::string::npos)
                ++c.retriedReplies;
        }
    }
    closedir(d);
    return c;
}

long countInFile(const std::string& path, const char* what) {
    std::ifstream in(path);
    std::string line;
    long n = 0;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) ++n;
    return n;
}

std::string programDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

}  // namespace

namespace {

const char kUsage[] =
    "usage: soak [--sessions N] [--breaks B] [--seed S] [--build DIR] [--minutes M]\n"
    "  --sessions N  client sessions at once, 1-1000 (default 32)\n"
    "  --breaks B    link breaks to recover before ending (default 1000)\n"
    "  --seed S      seed of the breaks (default 1)\n"
    "  --build DIR   directory of gateway_host and the library (default: this program's)\n"
    "  --minutes M   longest run (default 30)\n";

// A decimal whole number, all of the text.
bool wholeNumber(const char* text, long long* out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != 0 || errno != 0) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 32;
    long wanted = 1000;
    uint32_t seed = 1;
    double minutes = 30;
    std::string build = programDir();
    // Every option takes a value; --help prints the usage. An unknown
    // option, a missing value or a value that is not a number in range
    // gets the usage and status 2, never a run with defaults.
    for (int i = 1; i < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--help" || k == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (!ok) {
        } else if (k == "--sessions") {
            long long n = 0;
            ok = wholeNumber(v, &n) && n >= 1 && n <= 1000;
            sessions = static_cast<int>(n);
        } else if (k == "--breaks") {
            long long n = 0;
            ok = wholeNumber(v, &n) && n >= 1 && n <= 1000000000LL;
            wanted = static_cast<long>(n);
        } else if (k == "--seed") {
            long long n = 0;
            ok = wholeNumber(v, &n) && n >= 0 && n <= 4294967295LL;
            seed = static_cast<uint32_t>(n);
        } else if (k == "--build") {
            build = v;
            ok = !build.empty();
        } else if (k == "--minutes") {
            char* end = nullptr;
            minutes = std::strtod(v, &end);
            ok = end != v && *end == 0 && minutes > 0;
        } else {
            ok = false;
        }
        if (!ok) {
            if (v == nullptr)
                std::fprintf(stderr, "soak: %s needs a value\n", argv[i]);
            else
                std::fprintf(stderr, "soak: wrong option or value: %s %s\n", argv[i], v);
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    broker_sim::Options o;
    o.mode = broker_sim::Mode::Echo;
    o.keepReceivedBytes = 64 * 1024;
    broker_sim::BrokerSim sim(o);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    char tmpl[] = "/tmp/soak.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    pid_t gw = -1;
    uint16_t port = 0;
    if (!startGateway(build, dir, sim.port(), &gw, &port)) return 1;
    std::printf("soak: %d sessions, seed %u, until %ld breaks are recovered; gateway pid %d on port %u, files in %s\n",
                sessions, seed, wanted, static_cast<int>(gw), port, dir.c_str());

    std::vector<ClientStats> stats(static_cast<size_t>(sessions));
    std::vector<std::thread> clients;
    for (int i = 0; i < sessions; ++i) clients.emplace_back(client, i, port, seed, &stats[static_cast<size_t>(i)]);
    sim.waitFor([&] { return sim.counters().sessionsCreated >= static_cast<uint64_t>(sessions); }, 30s);
    std::this_thread::sleep_for(1s);
    long rssStart = residentKiB(gw);

    std::mt19937 rng(seed);
    const char* kindNames[] = {"reset of every link", "cut in a message from the gateway",
                               "cut in a message to the gateway", "slow recovery reply", "wrong recovery reply",
                               "cut during the recovery handshake"};
    long kinds[6] = {};
    auto t0 = Clock::now();
    auto limit = t0 + std::chrono::milliseconds(static_cast<long>(minutes * 60000));
    LogCounts c;
    bool timedOut = false;
    long long lastPrint = -10;
    while ((c = countLog(dir)).recoveries < wanted) {
        if (Clock::now() > limit) {
            timedOut = true;
            break;
        }
        // Let every session come back before the next break (at most 30 s).
        auto settle = Clock::now() + 30s;
        while (Clock::now() < settle) {
            LogCounts now = countLog(dir);
            auto open = sim.sessions(false);
            size_t connected = 0;
            for (auto& s : open) connected += s.connected;
            if (now.breaks <= now.recoveries + now.giveUps + static_cast<long>(kinds[5]) &&
                connected >= static_cast<size_t>(sessions))
                break;
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
        int kind = static_cast<int>(rng() % 100);
        kind = kind < 30 ? 0 : kind < 50 ? 1 : kind < 70 ? 2 : kind < 82 ? 3 : kind < 94 ? 4 : 5;
        ++kinds[kind];
        switch (kind) {
        case 0: sim.breakLinks(); break;
        case 1: {
            int64_t at = 1 + rng() % 20000;
            bool counted = rng() % 2;
            sim.updateFaults([&](broker_sim::Faults& f) {
                f.closeAfterReceived = at;
                f.countCutMessage = counted;
            });
            break;
        }
        case 2: {
            int64_t at = 1 + rng() % 20000;
            sim.updateFaults([&](broker_sim::Faults& f) { f.closeAfterSent = at; });
            break;
        }
        case 3: {
            uint32_t n = 1 + rng() % static_cast<uint32_t>(sessions);
            sim.updateFaults([&](broker_sim::Faults& f) {
                f.slowRecoverReplies = n;
                f.slowRecoverReplyMs = RECOVER_TIMEOUT_S * 1000 + 500;
            });
            sim.breakLinks();
            break;
        }
        case 4: {
            broker_sim::BadReply bad[] = {broker_sim::BadReply::Marker, broker_sim::BadReply::ConnectionId,
                                          broker_sim::BadReply::Uuid};
            broker_sim::BadReply b = bad[rng() % 3];
            sim.updateFaults([&](broker_sim::Faults& f) { f.badRecoverReply = b; });
            sim.breakLinks();
            break;
        }
        case 5: {
            bool half = rng() % 2;
            sim.updateFaults([&](broker_sim::Faults& f) {
                if (half) f.cutRecoverReply = 1;
                else f.closeOnRecoverHandshake = 1;
            });
            sim.breakLinks();
            break;
        }
        }
        auto el = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
        if (el >= lastPrint + 10) {
            lastPrint = el;
            std::printf("  %4lld s: %ld breaks, %ld recovered, %ld given up\n", static_cast<long long>(el), c.breaks,
                        c.recoveries, c.giveUps);
            std::fflush(stdout);
        }
    }
    // Let the last recoveries finish, then drain every client.
    sim.setFaults(broker_sim::Faults());
    std::this_thread::sleep_for(3s);
    g_stop = true;
    for (auto& t : clients) t.join();
    long rssEnd = residentKiB(gw);
    c = countLog(dir);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    ClientStats all;
    for (auto& s : stats) {
        all.checked += s.checked;
        all.corrupted += s.corrupted;
        all.lost += s.lost;
        all.undelivered += s.undelivered;
        all.sessions += s.sessions;
        all.ended += s.ended;
    }
    kill(gw, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(gw, &status, WNOHANG) != gw; ++i) std::this_thread::sleep_for(50ms);
    kill(gw, SIGKILL);
    waitpid(gw, &status, WNOHANG);
    long sanitizer = countInFile(dir + "/stderr.txt", "Sanitizer") + countInFile(dir + "/stderr.txt", "runtime error");
    broker_sim::Counters sc = sim.counters();
    std::vector<broker_sim::Violation> violationList = sim.violations();
    const unsigned long long violations = sc.violations;
    sim.stop();

    std::printf("soak: %.0f s, %d sessions at a time (%llu in all), seed %u\n", seconds, sessions,
                static_cast<unsigned long long>(all.sessions), seed);
    std::printf("  break rounds:");
    for (int k = 0; k < 6; ++k) std::printf(" %s %ld;", kindNames[k], kinds[k]);
    std::printf("\n  breaks seen by the gateway %ld, recovered %ld, recovery replies tried again %ld\n", c.breaks,
                c.recoveries, c.retriedReplies);
    std::printf("  give-ups for lost data %ld; sessions ended by the broker's cut handshake %llu "
                "(%llu bytes sent before the close not echoed, the client saw the close)\n",
                c.giveUps, static_cast<unsigned long long>(all.ended),
                static_cast<unsigned long long>(all.undelivered));
    std::printf("  bytes echoed and checked %llu, corrupted %llu, lost %llu\n",
                static_cast<unsigned long long>(all.checked), static_cast<unsigned long long>(all.corrupted),
                static_cast<unsigned long long>(all.lost));
    std::printf("  simulator: %llu connections, %llu recoveries answered, %llu links closed by faults, %llu violations\n",
                static_cast<unsigned long long>(sc.connectionsAccepted), static_cast<unsigned long long>(sc.recoveries),
                static_cast<unsigned long long>(sc.linksClosedByFault), violations);
    for (size_t i = 0; i < violationList.size() && i < 10; ++i) std::printf("    %s\n", violationList[i].text.c_str());
    std::printf("  gateway VmRSS %ld KiB at the start, %ld KiB at the end; sanitizer reports %ld\n", rssStart, rssEnd,
                sanitizer);
    bool ok = !timedOut && all.corrupted == 0 && all.lost == 0 && violations == 0 && sanitizer == 0 &&
              c.recoveries >= wanted;
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    if (ok) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    return ok ? 0 : 1;
}
