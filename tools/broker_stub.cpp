// broker_stub: a small broker program for the tests of the broker's
// connections. It sets the mode flags given on its command line, builds one
// remote connection context per --connect and lets each connect by its own
// connection thread; request connections (type 2) then send an echo request
// every --interval milliseconds and wait for its reply, as a broker's echo
// thread does, so that a loss of the peer shows.
//
//   broker_stub [--elastic] [--dynamic] [--spofless] [--elastic-spofless]
//               [--spofless-master] [--interval ms]
//               --connect <type> <host> <port> [--connect ...]
//
// Standard output: "READY" once the contexts exist, "CONNECTED" once all are
// connected, "REPLY <n>" for each echo answered, "STOPPED" after a stop, and
// "ATEXIT" from an exit handler (absent when the process ends at once, as a
// spofless master that lost its rule server does, with status 99).
// The same program is built for Windows, where standard output carries the
// lines with "\n" alone, as here.
// Standard input: "stop" stops every context and the manager and ends the
// program with status 0; the end of the input does the same.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "broker/common/broker_globals.h"
#include "broker/common/context_remote_conn.h"
#include "nmb/core/context_manager.h"
#include "nmb/engine/install.h"
#include "nmb/core/engine_idle.h"

namespace {

class StubManager : public Context_Manager_t {
public:
    StubManager() : Context_Manager_t(&Message_Pool, &Handle_Pool) {}
    ~StubManager() override { stop(); }
    Context_t* allocNewContext(char) override { return new Context_RemoteConn_t(this); }
};

struct Target {
    char type;
    std::string host;
    unsigned short port;
};

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The usage on standard error and status 2 (a wrong command line), or on
// standard output and status 0 (asked for).
int usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: broker_stub [--elastic] [--dynamic] [--spofless] [--elastic-spofless] "
                 "[--spofless-master] [--interval ms] --connect <type 1-3> <host> <port> ...\n");
    return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    nmb::engine::install();
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::vector<Target> targets;
    int interval = 100;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            return usage(true);
        } else if (a == "--elastic") {
            server_info::setElastic(true);
        } else if (a == "--dynamic") {
            server_info::setDynamicBalancing(true);
        } else if (a == "--spofless") {
            server_info::setSpofless(true);
        } else if (a == "--elastic-spofless") {
            server_info::setElasticSpofless(true);
        } else if (a == "--spofless-master") {
            server_info::setSpoflessMaster(true);
        } else if (a == "--interval" && i + 1 < argc) {
            interval = std::atoi(argv[++i]);
        } else if (a == "--connect" && i + 3 < argc) {
            int type = std::atoi(argv[i + 1]);
            long port = std::strtol(argv[i + 3], nullptr, 10);
            if (type < 1 || type > 3 || port < 1 || port > 65535) return usage();
            targets.push_back({static_cast<char>(type), argv[i + 2], static_cast<unsigned short>(port)});
            i += 3;
        } else {
            return usage();
        }
    }
    if (targets.empty()) return usage();
    std::atexit([] { say("ATEXIT"); });

    StubManager manager;
    if (manager.start() != 0) return 3;
    std::vector<Context_RemoteConn_t*> contexts;
    for (const Target& t : targets) {
        auto* ctx = static_cast<Context_RemoteConn_t*>(manager.newContext(nullptr, 0));
        if (!ctx) return 4;
        ctx->setType(t.type);
        ctx->setSId("STUB");
        ctx->setRefreshTime(1);
        ctx->setConnect(t.host.c_str(), t.port);
        ctx->startConnectionThread();
        contexts.push_back(ctx);
    }
    say("READY");

    std::atomic<bool> stopping{false};
    std::thread watcher([&] {
        for (;;) {
            bool all = true;
            for (auto* c : contexts) all = all && c->isConnected();
            if (all) break;
            if (stopping.load()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        say("CONNECTED");
    });
    std::vector<std::thread> echoes;
    for (auto* c : contexts) {
        if (c->getType() != Context_RemoteConn_t::TYPE_REQUEST) continue;
        echoes.emplace_back([c, interval, &stopping] {
            int n = 0;
            while (!stopping.load()) {
                std::string body = "{\"command\":\"echo\",\"count\":" + std::to_string(++n) + "}";
                std::string msg = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                if (c->sendRequest(msg.data(), static_cast<unsigned>(msg.size()), true) == 0 &&
                    c->waitResponse(nullptr, nullptr) == 0)
                    say(("REPLY " + std::to_string(n)).c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            }
        });
    }

    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    stopping = true;
    for (auto* c : contexts) c->Stop();
    for (auto& t : echoes) t.join();
    watcher.join();
    manager.stop();
    // The engine's workers may still be finishing a completion of a
    // context: the manager and its pools must outlive them.
    if (!nmb::engine::waitIdle(&manager, 10000)) std::fprintf(stderr, "engine workers still busy after the stop\n");
    say("STOPPED");
    return 0;
}
