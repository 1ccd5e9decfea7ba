// Echo server and client over a protocol chain, on 127.0.0.1.
//
//   lp_echo server --chain CHAIN [--port N] [--cert FILE --key FILE [--password P]]
//                  [--method NAME] [--handshake-timeout S] [--max-frame BYTES]
//   lp_echo client --chain CHAIN --port N [--ca FILE] [--name HOST] [--method NAME]
//
// CHAIN is raw, framing, tls or tls+framing (TLS next to the socket, frames
// inside it). The server prints "port N" once it listens and echoes every
// message it receives until it gets SIGINT or SIGTERM. The client connects
// (verifying the server against --ca, or the system's store, and --name),
// prints "connected", sends each block it reads from standard input as one
// message, writes what comes back to standard output, and after the end of
// its input waits for the echo of every byte: exit 0 when all came back, 1
// when not, 2 when the connection failed.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "nmb/context.h"
#include "nmb/context_manager.h"
#include "nmb/handle.h"
#include "nmb/log.h"
#include "nmb/message.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/protocols/nmb_ssl.h"
#include "nmb/socket_layer.h"

namespace {

std::atomic<long long> g_received{0};
std::atomic<int> g_state{0};  // client: 0 connecting, 1 connected, 2 failed or closed

class EchoContext : public Context_t {
public:
    EchoContext(Context_Manager_t* m, bool client) : Context_t(m), m_client(client) {}
    char type() override { return m_client ? 1 : 0; }
    Nimbo::Context_Evaluate_e execMessage(Message_t* m) override {
        switch (m->m_type) {
            case MSG_ACCEPT:
            case MSG_CONNECT:
                if (m->m_result != 0) return fail(m->m_result);
                noDelay();
                if (m_client) {
                    std::printf("connected\n");
                    std::fflush(stdout);
                    g_state = 1;
                }
                return HandleRead(m_mainHandle, 65536) == 0 ? Nimbo::CONTEXT_CONTINUE : fail(-1);
            case MSG_READ:
                if (m->m_result != 0) return fail(m->m_result);
                if (m->m_size == 0) return fail(0);
                if (m_client) {
                    std::fwrite(m->m_data, 1, m->m_size, stdout);
                    std::fflush(stdout);
                    g_received += m->m_size;
                } else if (HandleWrite(m_mainHandle, m->m_data, m->m_size) != 0) {
                    return fail(-2);
                }
                return HandleRead(m_mainHandle, 65536) == 0 ? Nimbo::CONTEXT_CONTINUE : fail(-1);
            case MSG_WRITE:
                return m->m_result == 0 ? Nimbo::CONTEXT_CONTINUE : fail(m->m_result);
            default:
                return Nimbo::CONTEXT_CONTINUE;
        }
    }

private:
    // Echoes go out at once, not held back for the peer's acknowledgement.
    void noDelay() {
        Handle_t* h = getContext_Manager()->findHandle(m_mainHandle);
        int one = 1;
        if (h && h->m_socket >= 0) setsockopt(h->m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Nimbo::Context_Evaluate_e fail(int code) {
        if (m_client) {
            if (code != 0) std::fprintf(stderr, "connection error %d\n", code);
            g_state = 2;
        }
        return code == 0 ? Nimbo::CONTEXT_QUIT_OK : Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    bool m_client;
};

class EchoManager : public Context_Manager_t {
public:
    EchoManager(Message_Pool_t* m, Handle_Pool_t* h) : Context_Manager_t(m, h) {}
    ~EchoManager() override { stop(); }
    Context_t* allocNewContext(char type) override { return new EchoContext(this, type == 1); }
};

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

int usage() {
    std::fprintf(stderr,
                 "usage: lp_echo server --chain raw|framing|tls|tls+framing [--port N] [--cert F --key F "
                 "[--password P]] [--method M] [--handshake-timeout S] [--max-frame BYTES]\n"
                 "       lp_echo client --chain raw|framing|tls|tls+framing --port N [--ca F] [--name HOST] "
                 "[--method M]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string mode = argv[1];
    std::map<std::string, std::string> opt;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) return usage();
        opt[argv[i] + 2] = argv[i + 1];
    }
    if ((argc - 2) % 2 != 0 || (mode != "server" && mode != "client") || !opt.count("chain")) return usage();
    std::string chain = opt["chain"];
    bool tls = chain == "tls" || chain == "tls+framing";
    bool framing = chain == "framing" || chain == "tls+framing";
    if (!tls && !framing && chain != "raw") return usage();
    bool client = mode == "client";

    log_nmb::level = log_nmb::LOG_E | log_nmb::LOG_W;
    signal(SIGPIPE, SIG_IGN);

    // Declared before the manager: they go after it, on every way out.
    std::unique_ptr<NMB_SSL_Context> sslContext;
    std::unique_ptr<Logical_Protocols_Parms> parms;
    if (tls || framing) {
        parms.reset(new Logical_Protocols_Parms());
        if (tls) {
            NMB_SSL_Options o;
            if (opt.count("ca")) o.caFile = opt["ca"];
            if (opt.count("name")) o.hostName = opt["name"];
            if (opt.count("handshake-timeout")) o.handshakeTimeout = std::atoi(opt["handshake-timeout"].c_str());
            std::string method = opt.count("method") ? opt["method"] : client ? "SSL/TLS_CLIENT" : "SSL/TLS_SERVER";
            sslContext.reset(new NMB_SSL_Context(client ? nullptr : opt["cert"].c_str(),
                                             client ? nullptr : opt["key"].c_str(), method,
                                             opt.count("password") ? opt["password"].c_str() : nullptr, o));
            if (!sslContext->isInitializedOK()) {
                std::fprintf(stderr, "TLS context refused\n");
                return 3;
            }
            parms->addSSL(sslContext.get());
        }
        if (framing) {
            uint32_t max = opt.count("max-frame") ? static_cast<uint32_t>(std::strtoul(opt["max-frame"].c_str(), nullptr, 10))
                                                  : Logical_Protocols_Parms::kDefaultMaxFrame;
            parms->addNimbo(max);
        }
    }

    Message_Pool_t messages;
    Handle_Pool_t handles;
    EchoManager manager(&messages, &handles);
    if (manager.start() != 0) return 4;

    if (!client) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        int error = 0;
        int port = opt.count("port") ? std::atoi(opt["port"].c_str()) : 0;
        if (!SocketOpenAndListen(&manager, port, error, 0, parms.get())) {
            std::fprintf(stderr, "listener failed: %d\n", error);
            return 4;
        }
        std::printf("port %d\n", listenerPort(manager));
        std::fflush(stdout);
        int sig = 0;
        sigwait(&set, &sig);
        manager.stop();
        return 0;
    }

    if (!opt.count("port")) return usage();
    Context_t* ctx = manager.newContext(nullptr, 1);
    if (!ctx) return 4;
    unsigned ctxId = ctx->m_id;
    struct Connect {
        Logical_Protocols_Parms* parms;
        unsigned port;
        unsigned handle;
    } connect{parms.get(), static_cast<unsigned>(std::atoi(opt["port"].c_str())), 0};
    manager.runEvent(
        ctxId,
        [](Context_t* c, void* p) {
            Connect* a = static_cast<Connect*>(p);
            a->handle = c->SocketHandleCreate(a->parms, HANDLE_TYPE_SOCKET);
            if (a->handle == 0 || c->SocketHandleConnect(a->handle, "127.0.0.1", a->port, false) != 0) {
                g_state = 2;
                return Nimbo::CONTEXT_QUIT_WITH_ERROR;
            }
            return Nimbo::CONTEXT_CONTINUE;
        },
        &connect);
    auto until = [](std::chrono::steady_clock::time_point end, auto done) {
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    if (!until(std::chrono::steady_clock::now() + std::chrono::seconds(20), [] { return g_state.load() != 0; }) ||
        g_state != 1)
        return 2;
    long long sent = 0;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        struct Write {
            unsigned handle;
            const char* data;
            unsigned n;
            int rc;
        } w{connect.handle, buf, static_cast<unsigned>(n), -1};
        manager.runEvent(
            ctxId,
            [](Context_t* c, void* p) {
                Write* a = static_cast<Write*>(p);
                a->rc = c->HandleWrite(a->handle, a->data, a->n);
                return Nimbo::CONTEXT_CONTINUE;
            },
            &w);
        if (w.rc != 0) {
            std::fprintf(stderr, "write failed: %d\n", w.rc);
            return 2;
        }
        sent += n;
    }
    bool all = until(std::chrono::steady_clock::now() + std::chrono::seconds(20),
                     [sent] { return g_received.load() >= sent || g_state.load() == 2; });
    all = all && g_received.load() == sent;
    manager.stop();
    return all ? 0 : 1;
}
