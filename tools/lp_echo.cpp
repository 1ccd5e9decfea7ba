// Echo server and client over a protocol chain, on 127.0.0.1.
//
//   lp_echo server --chain CHAIN [--port N] [--cert FILE --key FILE [--password P]]
//                  [--method NAME] [--handshake-timeout S] [--max-frame BYTES]
//   lp_echo client --chain CHAIN --port N [--ca FILE] [--name HOST] [--method NAME]
//
//   lp_echo http [--port N] [--root DIR] [--site URL=DIR]... [--page-ext EXT]
//                [--etag 0|1] [--cert FILE --key FILE [--password P]]
//   lp_echo http-get --port N [--path P] [--method M] [--data TEXT]
//
// CHAIN is raw, framing, tls or tls+framing (TLS next to the socket, frames
// inside it). The server prints "port N" once it listens and echoes every
// message it receives until it gets SIGINT or SIGTERM. The client connects
// (verifying the server against --ca, or the system's store, and --name),
// prints "connected", sends each block it reads from standard input as one
// message, writes what comes back to standard output, and after the end of
// its input waits for the echo of every byte: exit 0 when all came back, 1
// when not, 2 when the connection failed.
//
// The http mode serves static sites (the root, "." by default, as "/", and
// each --site URL=DIR) over HTTP, or HTTPS with --cert and --key; requests
// for files with the page extension ("dyn" by default), and every URL
// below /echo, go to a small dynamic handler; a WebSocket upgrade on any
// URL is answered and every message echoed. It prints "port N" once it
// listens. http-get sends one request to 127.0.0.1 and prints "status N",
// the headers and the body of the response.
//
// The same program is built for Windows, where the server ends on Ctrl-C,
// Ctrl-Break or the end of its console (what SIGINT and SIGTERM are here),
// and standard input and output carry bytes, not text.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/engine_idle.h"
#include "nmb/core/handle.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/engine/install.h"
#include "nmb/protocols/install.h"
#include "nmb/protocols/lp_http.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/protocols/nmb_ssl.h"
#include "nmb/core/socket_layer.h"
#ifdef _WIN32
#include "nmb/engine/windows/win_listener.h"
#endif

namespace {

#ifdef _WIN32
HANDLE g_stopEvent = nullptr;
BOOL WINAPI onConsoleStop(DWORD) {
    SetEvent(g_stopEvent);
    return TRUE;
}
#endif

// The server's end: SIGINT or SIGTERM, blocked in every thread from before
// the manager starts its threads, so that only the waiting thread takes it.
class StopSignal {
public:
#ifdef _WIN32
    StopSignal() {
        g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(onConsoleStop, TRUE);
    }
    void wait() { WaitForSingleObject(g_stopEvent, INFINITE); }
#else
    StopSignal() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
    }
    void wait() {
        int sig = 0;
        sigwait(&m_set, &sig);
    }

private:
    sigset_t m_set;
#endif
};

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
                // The peer's end: the server's echo of what came before it
                // still goes out, then the connection closes.
                if (m->m_end) return m_client ? fail(0) : CloseWhenWritten(m_mainHandle);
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
        if (h && h->m_socket != nmb::kInvalidSocket) setsockopt(h->m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

int usage(bool asked = false);
int listenerPort(Context_Manager_t& manager);

// Stops the manager and lets the engine's workers finish the completion
// they may be running on its contexts: the pools, destroyed when main
// returns, must outlive them.
void stopManager(Context_Manager_t& manager) {
    manager.stop();
    if (!nmb::engine::waitIdle(&manager, 10000)) std::fprintf(stderr, "engine workers still busy after the stop\n");
}

// The dynamic handler of the http mode: answers requests the HTTP layer
// hands over (URLs below /echo, files with the page extension), then asks
// for the next request.
class HttpContext : public Context_t {
public:
    explicit HttpContext(Context_Manager_t* m) : Context_t(m) {}
    char type() override { return 2; }
    Nimbo::Context_Evaluate_e execMessage(Message_t* m) override {
        if (m->m_result != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        switch (m->m_type) {
            case MSG_ACCEPT:
                // The request's body follows as a read.
                return HandleRead(m_mainHandle, 20480) == 0 ? Nimbo::CONTEXT_CONTINUE
                                                            : Nimbo::CONTEXT_QUIT_WITH_ERROR;
            case MSG_READ:
                // The peer's end: responses still owed go out, then the close.
                if (m->m_end) return CloseWhenWritten(m_mainHandle);
                if (layer() && layer()->subProtocolType() == PROTOCOL_WEBSOCKET) return echoMessage(layer(), m);
                return answerEcho(std::string(m->m_data ? m->m_data : "", m->m_data ? m->m_size : 0));
            case HTTP_PAGE_REQUEST:
                return answerPage(std::string(m->m_data, m->m_size));
            case MSG_WRITE:
                return Nimbo::CONTEXT_CONTINUE;
            default:
                return Nimbo::CONTEXT_CONTINUE;
        }
    }

private:
    LP_HTTP* layer() { return static_cast<LP_HTTP*>(findProtocol(m_mainHandle, PROTOCOL_HTTP, PROTOCOL_NONE)); }
    Nimbo::Context_Evaluate_e respond(LP_HTTP* http, int status, const char* type, const std::string& body) {
        http->m_statusCode = status;
        http->m_outHeaders.set("Content-Type", type);
        if (HandleWrite(m_mainHandle, body.data(), static_cast<unsigned>(body.size())) != 0)
            return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        return HandleRead(m_mainHandle, 20480) == 0 ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    // A WebSocket connection (upgraded from any URL): every message goes
    // back with its own type, an empty one too; the peer's close (an empty
    // read the layer marks as a close, and answers) ends the connection.
    Nimbo::Context_Evaluate_e echoMessage(LP_HTTP* http, Message_t* m) {
        if (m->m_size == 0 && http->readOpCode() == WS_CLOSE) return Nimbo::CONTEXT_QUIT_OK;
        http->writeOpCode(http->readMessageType() == 2 ? WS_BINARY : WS_TEXT);
        if (HandleWrite(m_mainHandle, m->m_data, m->m_size) != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        return HandleRead(m_mainHandle, 20480) == 0 ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    Nimbo::Context_Evaluate_e answerEcho(const std::string& body) {
        LP_HTTP* http = layer();
        if (!http) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        std::string text = std::string("method ") + http->m_parser.m_method + "\npath " + http->m_decodedUrl + "\n";
        for (const auto& kv : http->m_parser.m_fields.map())
            for (const std::string& v : kv.second->values.values) text += "field " + kv.second->name + "=" + v + "\n";
        text += "body " + body + "\n";
        return respond(http, 200, "text/plain; charset=utf-8", text);
    }
    Nimbo::Context_Evaluate_e answerPage(const std::string& path) {
        LP_HTTP* http = layer();
        if (!http) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        FILE* f = std::fopen(path.c_str(), "rb");
        std::string text;
        if (f) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        char when[64];
        time_t now = time(nullptr);
        struct tm tm;
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime_r(&now, &tm));
        text += "\n<p>made by the dynamic handler at " + std::string(when) + "</p>\n";
        return respond(http, 200, "text/html; charset=utf-8", text);
    }
};

class HttpManager : public Context_Manager_t {
public:
    HttpManager(Message_Pool_t* m, Handle_Pool_t* h) : Context_Manager_t(m, h) {}
    ~HttpManager() override { stop(); }
    Context_t* allocNewContext(char) override { return new HttpContext(this); }
};

// The client of http-get: one request, its response printed.
class HttpGetContext : public Context_t {
public:
    HttpGetContext(Context_Manager_t* m) : Context_t(m) {}
    char type() override { return 3; }
    std::string method = "GET", path = "/", data;
    Nimbo::Context_Evaluate_e execMessage(Message_t* m) override {
        if (m->m_result != 0) {
            std::fprintf(stderr, "connection error %d\n", m->m_result);
            g_state = 2;
            return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        }
        LP_HTTP* http = static_cast<LP_HTTP*>(findProtocol(m_mainHandle, PROTOCOL_HTTP, PROTOCOL_NONE));
        if (m->m_type == MSG_CONNECT && http) {
            for (int i = 0; i < 8; ++i)
                if (method == LP_HTTP::s_methods[i]) http->m_methodIndex = i;
            http->m_url = path;
            if (HandleWrite(m_mainHandle, data.data(), static_cast<unsigned>(data.size())) != 0 ||
                HandleRead(m_mainHandle, 20480) != 0) {
                g_state = 2;
                return Nimbo::CONTEXT_QUIT_WITH_ERROR;
            }
            return Nimbo::CONTEXT_CONTINUE;
        }
        if (m->m_type == MSG_READ && m->m_end) {
            if (g_state.load() == 0) g_state = 2;
            return Nimbo::CONTEXT_QUIT_OK;
        }
        if (m->m_type == MSG_READ && http && g_state.load() == 0) {
            std::printf("status %d\n", http->m_statusCode);
            if (http->m_currentHeaders)
                for (const auto& kv : http->m_currentHeaders->map())
                    std::printf("header %s: %s\n", kv.second->name.c_str(), kv.second->value(0).c_str());
            std::printf("body %u\n", m->m_size);
            if (m->m_size) std::fwrite(m->m_data, 1, m->m_size, stdout);
            std::fflush(stdout);
            g_state = 1;
            return Nimbo::CONTEXT_QUIT_OK;
        }
        if (m->m_type == MSG_READ && m->m_size == 0) {
            if (g_state.load() == 0) g_state = 2;
            return Nimbo::CONTEXT_QUIT_OK;
        }
        return Nimbo::CONTEXT_CONTINUE;
    }
};

class HttpGetManager : public Context_Manager_t {
public:
    HttpGetManager(Message_Pool_t* m, Handle_Pool_t* h) : Context_Manager_t(m, h) {}
    ~HttpGetManager() override { stop(); }
    Context_t* allocNewContext(char) override { return new HttpGetContext(this); }
};

void fillHttpParms(HTTP_Parms& p, HTTP_StatusTable& statuses) {
    for (int code = 100; code < 600; ++code) {
        const char* reason = http_status_str(static_cast<enum http_status>(code));
        if (std::strcmp(reason, "<unknown>") != 0) statuses.codes[code] = HTTP_Status_s{reason, reason};
    }
    p.statusTable = &statuses;
    p.hostName = "lp_echo";
    const char* const mime[][2] = {{"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
                                   {"txt", "text/plain; charset=utf-8"}, {"css", "text/css"},
                                   {"js", "text/javascript"},           {"json", "application/json"},
                                   {"png", "image/png"},                {"jpg", "image/jpeg"},
                                   {"gif", "image/gif"},                {"svg", "image/svg+xml"},
                                   {"ico", "image/x-icon"},             {"wasm", "application/wasm"}};
    for (const auto& m : mime) p.mimeTable[m[0]] = m[1];
    p.dynRequests.add("/echo");
    p.allowOptions = true;
}

// Listens on 127.0.0.1 (port 0: one the system picks) with the protocol
// list, prints "port N" and serves until SIGINT or SIGTERM (blocked by the
// caller before the manager started its threads).
int serveUntilSignal(Context_Manager_t& manager, int port, Logical_Protocols_Parms* list, StopSignal& stop) {
    int error = 0;
    if (!SocketOpenAndListen(&manager, port, error, 0, list)) {
        std::fprintf(stderr, "listener failed: %d\n", error);
        return 4;
    }
    std::printf("port %d\n", listenerPort(manager));
    std::fflush(stdout);
    stop.wait();
    stopManager(manager);
    return 0;
}

int runHttp(const std::vector<std::pair<std::string, std::string>>& args) {
    std::string root = ".", pageExt = "dyn", cert, key, password;
    int port = 0;
    bool etag = true;
    HTTP_Parms parms;
    HTTP_StatusTable statuses;
    fillHttpParms(parms, statuses);
    for (const auto& a : args) {
        if (a.first == "root") root = a.second;
        else if (a.first == "port") port = std::atoi(a.second.c_str());
        else if (a.first == "page-ext") pageExt = a.second;
        else if (a.first == "etag") etag = a.second != "0";
        else if (a.first == "cert") cert = a.second;
        else if (a.first == "key") key = a.second;
        else if (a.first == "password") password = a.second;
        else if (a.first == "site") {
            size_t eq = a.second.find('=');
            if (eq == std::string::npos || eq == 0 || a.second[0] != '/') return usage();
            parms.sites.add(a.second.substr(0, eq), a.second.substr(eq + 1), "index.html");
        } else {
            return usage();
        }
    }
    if (!parms.sites.sites.count("/")) parms.sites.add("/", root, "index.html");
    parms.pageExtension = pageExt;
    parms.useETag = etag;

    std::unique_ptr<NMB_SSL_Context> sslContext;
    Logical_Protocols_Parms list;
    if (!cert.empty()) {
        sslContext.reset(new NMB_SSL_Context(cert.c_str(), key.c_str(), "SSL/TLS_SERVER",
                                             password.empty() ? nullptr : password.c_str(), NMB_SSL_Options()));
        if (!sslContext->isInitializedOK()) {
            std::fprintf(stderr, "TLS context refused\n");
            return 3;
        }
        list.addSSL(sslContext.get());
    }
    list.addHTTP(&parms);

    StopSignal stop;
    Message_Pool_t messages;
    Handle_Pool_t handles;
    HttpManager manager(&messages, &handles);
    if (manager.start() != 0) return 4;
    return serveUntilSignal(manager, port, &list, stop);
}

int runHttpGet(const std::map<std::string, std::string>& opt) {
    if (!opt.count("port")) return usage();
    HTTP_Parms parms;
    HTTP_StatusTable statuses;
    fillHttpParms(parms, statuses);
    Logical_Protocols_Parms list;
    list.addHTTP(&parms);
    Message_Pool_t messages;
    Handle_Pool_t handles;
    HttpGetManager manager(&messages, &handles);
    if (manager.start() != 0) return 4;
    HttpGetContext* ctx = static_cast<HttpGetContext*>(manager.newContext(nullptr, 3));
    if (!ctx) return 4;
    if (opt.count("method")) ctx->method = opt.at("method");
    if (opt.count("path")) ctx->path = opt.at("path");
    if (opt.count("data")) ctx->data = opt.at("data");
    struct Connect {
        Logical_Protocols_Parms* parms;
        unsigned port;
    } connect{&list, static_cast<unsigned>(std::atoi(opt.at("port").c_str()))};
    manager.runEvent(
        ctx->m_id,
        [](Context_t* c, void* p) {
            Connect* a = static_cast<Connect*>(p);
            unsigned h = c->SocketHandleCreate(a->parms, HANDLE_TYPE_SOCKET);
            if (h == 0 || c->SocketHandleConnect(h, "127.0.0.1", a->port, false) != 0) {
                g_state = 2;
                return Nimbo::CONTEXT_QUIT_WITH_ERROR;
            }
            return Nimbo::CONTEXT_CONTINUE;
        },
        &connect);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_state.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stopManager(manager);
    return g_state.load() == 1 ? 0 : 2;
}

int listenerPort(Context_Manager_t& manager) {
#ifdef _WIN32
    // Listeners there are accept loops of their own, not contexts.
    return nmb::win::listenerPortForTest(&manager);
#else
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
#endif
}

// The usage on standard error and status 2 (a wrong command line), or on
// standard output and status 0 (asked for).
int usage(bool asked) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: lp_echo server --chain raw|framing|tls|tls+framing [--port N] [--cert F --key F "
                 "[--password P]] [--method M] [--handshake-timeout S] [--max-frame BYTES]\n"
                 "       lp_echo client --chain raw|framing|tls|tls+framing --port N [--ca F] [--name HOST] "
                 "[--method M]\n"
                 "       lp_echo http [--port N] [--root DIR] [--site URL=DIR]... [--page-ext EXT] [--etag 0|1] "
                 "[--cert F --key F [--password P]]\n"
                 "       lp_echo http-get --port N [--path P] [--method M] [--data TEXT]\n");
    return asked ? 0 : 2;
}

// Whether every option name is one the mode takes.
bool knownOptions(const std::string& mode, const std::map<std::string, std::string>& opt) {
    static const char* const kChain[] = {"chain",  "port",  "cert",      "key", "password", "method",
                                         "handshake-timeout", "max-frame", "ca", "name"};
    static const char* const kGet[] = {"port", "path", "method", "data"};
    for (const auto& o : opt) {
        bool known = false;
        if (mode == "http-get") {
            for (const char* k : kGet) known = known || o.first == k;
        } else {
            for (const char* k : kChain) known = known || o.first == k;
        }
        if (!known) return false;
    }
    return true;
}



}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i += i == 1 ? 1 : 2)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return usage(true);
    if (argc < 2) return usage();
    nmb::engine::install();
    nmb::protocols::install();
#ifdef _WIN32
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
#endif
    std::string mode = argv[1];
    std::map<std::string, std::string> opt;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) return usage();
        opt[argv[i] + 2] = argv[i + 1];
    }
    if (mode != "http" && !knownOptions(mode, opt)) return usage();
    if (mode == "http" || mode == "http-get") {
        if ((argc - 2) % 2 != 0) return usage();
        log_nmb::level = log_nmb::LOG_E | log_nmb::LOG_W;
#ifdef SIGPIPE
        signal(SIGPIPE, SIG_IGN);
#endif
        std::vector<std::pair<std::string, std::string>> args;
        for (int i = 2; i + 1 < argc; i += 2) args.emplace_back(argv[i] + 2, argv[i + 1]);
        return mode == "http" ? runHttp(args) : runHttpGet(opt);
    }
    if ((argc - 2) % 2 != 0 || (mode != "server" && mode != "client") || !opt.count("chain")) return usage();
    std::string chain = opt["chain"];
    bool tls = chain == "tls" || chain == "tls+framing";
    bool framing = chain == "framing" || chain == "tls+framing";
    if (!tls && !framing && chain != "raw") return usage();
    bool client = mode == "client";

    log_nmb::level = log_nmb::LOG_E | log_nmb::LOG_W;
#ifdef SIGPIPE
    signal(SIGPIPE, SIG_IGN);
#endif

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

    std::unique_ptr<StopSignal> stop;
    if (!client) stop.reset(new StopSignal());
    Message_Pool_t messages;
    Handle_Pool_t handles;
    EchoManager manager(&messages, &handles);
    if (manager.start() != 0) return 4;

    if (!client)
        return serveUntilSignal(manager, opt.count("port") ? std::atoi(opt["port"].c_str()) : 0, parms.get(), *stop);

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
    // What the connection still has to write, read under the context's
    // lock: standard input is taken no faster than the server takes it, so
    // that both sides keep reading while the echo flows.
    struct Backlog {
        unsigned handle;
        uint64_t bytes;
    } backlog{connect.handle, 0};
    auto writesOwed = [&manager, ctxId, &backlog] {
        backlog.bytes = 0;
        manager.runEvent(
            ctxId,
            [](Context_t* c, void* p) {
                Backlog* b = static_cast<Backlog*>(p);
                if (Handle_t* h = c->getContext_Manager()->findHandleId(b->handle)) b->bytes = h->writeBacklog();
                return Nimbo::CONTEXT_CONTINUE;
            },
            &backlog);
        return backlog.bytes;
    };
    for (;;) {
        while (g_state.load() == 1 && writesOwed() > Handle_t::kDefaultWriteBound / 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    stopManager(manager);
    return all ? 0 : 1;
}
