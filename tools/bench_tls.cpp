// Benchmark of the TLS layer: the echo program over a TLS chain (lp_echo
// server --chain tls) against socat's OPENSSL-LISTEN relaying to a plain
// echo server, both on loopback with the same certificate (made for the
// run with openssl req) and the same client, TLS 1.3 with
// TLS_AES_128_GCM_SHA256.
//
//   bench_tls [seconds]          (default 2 per measure)
//
// Measures, for each server: echo throughput on one connection (bytes
// echoed per second with up to 1 MiB in flight, after a 0.3 s warm-up), and
// handshakes per second (4 client threads, each connecting, doing a
// handshake, a 16-byte echo and a close, in a loop). Prints both and the
// ratios lp_echo / socat. Exits 1 when a run fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns the directory of the running executable, read from the /proc/self/exe link, so lp_echo
// is looked up beside bench_tls. It falls back to "." when the link can't be read.
std::string selfDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string s(buf);
    return s.substr(0, s.rfind('/'));
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Gets an unused loopback port by binding to port 0, reading back the port the kernel chose and
// closing the socket. The port is only known to be free at the moment of the call.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The plain echo behind socat: a thread per connection.
int startEcho() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 lets the kernel choose the port, which getsockname reads back and the
    // function returns.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 512);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The acceptor thread and each connection thread are detached and run until the process exits.
    std::thread([fd] {
        for (;;) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::thread([c] {
                char buf[65536];
                ssize_t n;
                while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
                    ssize_t off = 0;
                    // send may take less than was received, so the rest is resent before the next
                    // recv. A send error ends this loop, and the next recv decides whether the
                    // connection goes on.
                    while (off < n) {
                        ssize_t w = send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                        if (w <= 0) break;
                        off += w;
                    }
                }
                close(c);
            }).detach();
        }
    }).detach();
    return ntohs(a.sin_port);
}

// Client settings shared by both servers. Only TLS 1.3 with a single cipher suite is allowed, so
// both servers negotiate the same one. Verification is off because the certificate is self-signed.
// The session cache is off so that each handshake in handshakes() is a full one.
SSL_CTX* clientContext() {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // Partial writes let SSL_write on the non-blocking socket return after sending part of the 64
    // KiB buffer. A retry after WANT_WRITE need not pass the same buffer address.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return c;
}

// Bytes echoed per second on one connection; negative on failure.
double throughput(SSL_CTX* ctx, int port, double seconds) {
    int fd = connectTo(port);
    if (fd < 0) return -1;
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    // The handshake runs while the socket still blocks. Only afterwards is the socket made
    // non-blocking, so the loop below can interleave writes and reads.
    if (SSL_connect(s) != 1) return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<char> out(65536, 'x'), in(65536);
    // At most 1 MiB may be sent and not yet echoed back, which keeps data flowing both ways
    // without the client piling up unread echoes.
    const long long window = 1 << 20;
    long long sent = 0, got = 0, gotAtStart = 0;
    // The run is 0.3 s of warm-up plus the requested time. With the default of 2, end falls 2.3 s
    // after begin, and only bytes read in the last 2 s count.
    auto begin = Clock::now(), warm = begin + std::chrono::milliseconds(300);
    auto end = warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    bool measuring = false;
    while (Clock::now() < end) {
        // Records the bytes received when warm-up ends, so the result counts only bytes read after
        // this point.
        if (!measuring && Clock::now() >= warm) {
            measuring = true;
            gotAtStart = got;
        }
        bool progress = false;
        if (sent - got < window) {
            // A write is tried only while the window has room. WANT_WRITE or WANT_READ means try
            // again later, and any other error fails the measure.
            int w = SSL_write(s, out.data(), static_cast<int>(out.size()));
            if (w > 0) {
                sent += w;
                progress = true;
            } else if (SSL_get_error(s, w) != SSL_ERROR_WANT_WRITE && SSL_get_error(s, w) != SSL_ERROR_WANT_READ) {
                return -1;
            }
        }
        // A read is tried on every turn, whether or not a write happened, so that echoed data
        // keeps draining. WANT_READ means no whole record has arrived yet.
        int r = SSL_read(s, in.data(), static_cast<int>(in.size()));
        if (r > 0) {
            got += r;
            progress = true;
        } else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ && SSL_get_error(s, r) != SSL_ERROR_WANT_WRITE) {
            return -1;
        }
        // When neither a read nor a write moved, the loop waits up to 10 ms for the socket to
        // become readable, or writable while the window has room, instead of spinning.
        if (!progress) {
            pollfd p{fd, static_cast<short>(POLLIN | (sent - got < window ? POLLOUT : 0)), 0};
            poll(&p, 1, 10);
        }
    }
    // Time is measured from the warm-up mark, the same point as gotAtStart. For example,
    // 200,000,000 bytes over 2 s gives 1e8 bytes per second.
    double t = std::chrono::duration<double>(Clock::now() - warm).count();
    SSL_free(s);
    close(fd);
    return (got - gotAtStart) / t;
}

// Handshakes (with a 16-byte echo) per second; negative on failure.
double handshakes(SSL_CTX* ctx, int port, double seconds) {
    // Shared by the four workers: done counts finished round trips, failures counts failed
    // connects or exchanges, and stop ends every loop.
    std::atomic<long long> done{0};
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The workers capture these locals by reference, which works because every thread is
        // joined before the function returns.
        threads.emplace_back([&] {
            char msg[16] = "0123456789abcde", back[16];
            while (!stop) {
                int fd = connectTo(port);
                if (fd < 0) {
                    ++failures;
                    continue;
                }
                SSL* s = SSL_new(ctx);
                SSL_set_fd(s, fd);
                // One full cycle is a handshake, a 16-byte write, and reads until all 16 bytes are
                // back, possibly over several SSL_read calls.
                bool ok = SSL_connect(s) == 1 && SSL_write(s, msg, 16) == 16;
                int have = 0;
                while (ok && have < 16) {
                    int r = SSL_read(s, back + have, 16 - have);
                    if (r <= 0) ok = false;
                    else have += r;
                }
                // close_notify is sent only after a successful exchange, and its result is not
                // checked.
                if (ok) SSL_shutdown(s);
                SSL_free(s);
                close(fd);
                // A cycle that finishes after stop is set is not counted, because the count has
                // already been read by then.
                if (ok && !stop) ++done;
                if (!ok) ++failures;
            }
        });
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The count and the elapsed time are both taken before stop is set, so the rate is n over
    // roughly the requested seconds.
    long long n = done.load();
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t2 : threads) t2.join();
    // Up to four failures pass silently. More are reported but do not change the returned rate.
    if (failures > 4) std::fprintf(stderr, "%d failed handshakes\n", failures.load());
    return n / t;
}

// Forks and execs args[0], searched on PATH, with the child's standard output going into a pipe.
// The read end is stored in *outFd when outFd is given and closed otherwise. Returns the child's
// pid, or -1 if the pipe can't be made.
pid_t spawn(const std::vector<std::string>& args, int* outFd) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when exec fails. 127 is the shell's usual status for a command that can't
        // be run.
        _exit(127);
    }
    close(p[1]);
    if (outFd) *outFd = p[0];
    else close(p[0]);
    return pid;
}

const char kUsage[] = "usage: bench_tls [seconds per measure (default 2)]\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    double seconds = 2.0;
    if (argc > 1) {
        char* end = nullptr;
        seconds = std::strtod(argv[1], &end);
        // The single argument must parse completely as a number above zero; !(seconds > 0) also
        // rejects NaN. Any other form prints the usage and exits with 2.
        if (argc > 2 || end == argv[1] || *end != 0 || !(seconds > 0)) {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    // A write to a peer that has closed returns an error instead of ending the benchmark with
    // SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    char dirTemplate[] = "/tmp/bench_tls_XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    // Makes a fresh self-signed P-256 certificate and key for each run, placed in the temporary
    // directory that is removed at the end.
    if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                     "/CN=localhost -keyout " + key + " -out " + cert + " >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "openssl req failed\n");
        return 1;
    }
    int echoPort = startEcho();
    int socatPort = freePort();
    // socat terminates TLS on socatPort and forks a relay per connection to the plain echo server,
    // so it faces the same client as lp_echo.
    pid_t socat = spawn({"socat", "OPENSSL-LISTEN:" + std::to_string(socatPort) +
                                      ",bind=127.0.0.1,reuseaddr,fork,nodelay,verify=0,cert=" + cert + ",key=" + key,
                         "TCP:127.0.0.1:" + std::to_string(echoPort) + ",nodelay"},
                        nullptr);
    int outFd = -1;
    pid_t ours = spawn({selfDir() + "/lp_echo", "server", "--chain", "tls", "--cert", cert, "--key", key}, &outFd);
    char line[64] = {0};
    // lp_echo's first output is expected to read like "port 43210". The number after the
    // five-character "port " prefix is parsed, and the port is 0 when the read returns five bytes
    // or fewer.
    ssize_t n = read(outFd, line, sizeof line - 1);
    int ourPort = n > 5 ? std::atoi(line + 5) : 0;
    // Waits for socat, which prints nothing, to start listening.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool ok = ourPort > 0;

    SSL_CTX* ctx = clientContext();
    // If lp_echo reported no port, its measures are -1, while socat's still run.
    double tpOurs = ok ? throughput(ctx, ourPort, seconds) : -1;
    double tpSocat = throughput(ctx, socatPort, seconds);
    double hsOurs = ok ? handshakes(ctx, ourPort, seconds) : -1;
    double hsSocat = handshakes(ctx, socatPort, seconds);
    std::printf("%-28s %14s %14s %8s\n", "measure", "lp_echo tls", "socat", "ratio");
    // Throughput is shown in MB/s (1e6 bytes). The ratio prints as 0 when socat's measure isn't
    // positive.
    std::printf("%-28s %11.1f MB/s %9.1f MB/s %8.2f\n", "echo throughput, 1 conn", tpOurs / 1e6, tpSocat / 1e6,
                tpSocat > 0 ? tpOurs / tpSocat : 0);
    std::printf("%-28s %12.0f /s %12.0f /s %8.2f\n", "handshakes + 16 B echo", hsOurs, hsSocat,
                hsSocat > 0 ? hsOurs / hsSocat : 0);
    // Both servers are stopped and reaped before the temporary certificate directory is removed.
    kill(ours, SIGTERM);
    kill(socat, SIGTERM);
    waitpid(ours, nullptr, 0);
    waitpid(socat, nullptr, 0);
    SSL_CTX_free(ctx);
    std::system(("rm -rf " + dir).c_str());
    // Exits 0 only when all four measures are positive.
    return tpOurs > 0 && tpSocat > 0 && hsOurs > 0 && hsSocat > 0 ? 0 : 1;
}
