// gateway_host: a host process for libdalvobrokercg.so, loading it the way
// the desktop client does (dlopen, then the three exports by name).
//
//   gateway_host [--lib PATH] [--until-stdin-eof] broker-host broker-port
//
// Starts the gateway toward the broker, prints "local port N" (the port on
// 127.0.0.1 to connect to) and lets the library relay until SIGINT or
// SIGTERM, then stops it and exits 0. A failed start prints
// "start failed: error N" and exits 1; usage and loading errors exit 2.
//
// The library is looked for next to this program unless --lib names it. The
// library reads its "dalvo_broker_cg.ini" and writes its log in this
// program's directory.
//
// --until-stdin-eof: also stop when standard input ends. Each line "start"
// or "stop" read meanwhile calls that export once more and prints its answer
// ("start R port N", "stop R"); other lines are ignored. (For checking the
// library's answers to repeated calls.)
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/kpx1.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    int saved = errno;
    char c = 's';
    ssize_t n = write(g_signalPipe[1], &c, 1);
    (void)n;
    errno = saved;
}

std::string programDirectory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    std::string p(path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

// The usage on standard error and status 2 (a wrong command line), or on
// standard output and status 0 (asked for).
int usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: gateway_host [--lib PATH] [--until-stdin-eof] broker-host broker-port\n");
    return asked ? 0 : 2;
}

bool parsePort(const char* text, unsigned short* port) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 65535)
        return false;
    *port = static_cast<unsigned short>(v);
    return true;
}

void say(const char* fmt, long a, long b = 0) {
    std::printf(fmt, a, b);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string lib;
    bool untilStdinEof = false;
    const char* host = nullptr;
    const char* portText = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--lib" && i + 1 < argc) {
            lib = argv[++i];
        } else if (a == "--until-stdin-eof") {
            untilStdinEof = true;
        } else if (a == "-h" || a == "--help") {
            return usage(true);
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (!host) {
            host = argv[i];
        } else if (!portText) {
            portText = argv[i];
        } else {
            return usage();
        }
    }
    unsigned short brokerPort = 0;
    if (!host || !portText || !parsePort(portText, &brokerPort))
        return usage();
    if (lib.empty())
        lib = programDirectory() + "/libdalvobrokercg.so";

    // SIGINT and SIGTERM end the relay through a pipe watched below. (A
    // shell starts background programs with SIGINT ignored: set it anew.)
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe2");
        return 2;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", lib.c_str(), dlerror());
        return 2;
    }
    auto start = reinterpret_cast<kpx1_startClientProxy_t>(dlsym(handle, "kpx1_startClientProxy"));
    auto stop = reinterpret_cast<kpx1_stopClientProxy_t>(dlsym(handle, "kpx1_stopClientProxy"));
    auto setLogFunc = reinterpret_cast<kpx1_setLogFunc_t>(dlsym(handle, "kpx1_setLogFunc"));
    if (!start || !stop || !setLogFunc) {
        std::fprintf(stderr, "%s lacks the gateway's entry points\n", lib.c_str());
        return 2;
    }

    setLogFunc(nullptr);
    unsigned short localPort = 0;
    int rc = start(host, brokerPort, &localPort);
    if (rc != 0) {
        say("start failed: error %ld\n", rc);
        return 1;
    }
    say("local port %ld\n", localPort);

    std::string pending;
    bool watchStdin = untilStdinEof;
    for (;;) {
        pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int n = poll(fds, watchStdin ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("poll");
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (watchStdin && fds[1].revents != 0) {
            char buf[256];
            ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                break;
            pending.append(buf, static_cast<size_t>(got));
            size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                if (line == "start") {
                    unsigned short again = 0;
                    int r = start(host, brokerPort, &again);
                    say("start %ld port %ld\n", r, again);
                } else if (line == "stop") {
                    say("stop %ld\n", stop());
                }
            }
        }
    }

    rc = stop();
    say("stopped %ld\n", rc);
    return 0;
}
