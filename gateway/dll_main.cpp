// Start-up and stop of the gateway (see gateway/dll_main.h).
#define NMB_LOG_TAG "WDL"

#include "gateway/dll_main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "broker/config/broker_config.h"
#include "gateway/app.h"
#include "gateway/config.h"
#include "gateway/desktop.h"
#include "gateway/qu_app.h"
#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/base/log.h"
#include "nmb/core/socket_layer.h"
#include "nmb/base/util.h"

namespace {

const int EVENT_LOG_SETUP = 140;

// Module state: written by the start and stop calls on the host's thread
// (the host starts once, from one thread, and never stops during a start).
bool firstTime = true;
int funcRet = 0;
bool proxyIsRunning = false;
bool proxyStopped = false;           // a stop came after a successful start
unsigned short listeningPort = 0;    // the port handed out by the successful start
QUApp* proxyApp = nullptr;

std::string programDirectoryForTest;

dll_main::EphemeralCalls realCalls() {
    dll_main::EphemeralCalls c;
    // Through lambdas: the system's own calls may use another calling
    // convention than the table's pointers (32-bit Windows).
    c.socket = [](int domain, int type, int protocol) -> nmb::sock_t { return ::socket(domain, type, protocol); };
    c.bind = [](nmb::sock_t fd, const sockaddr* a, socklen_t n) { return ::bind(fd, a, n); };
    c.getsockname = [](nmb::sock_t fd, sockaddr* a, socklen_t* n) { return ::getsockname(fd, a, n); };
    c.makeNonBlocking = nmb_util::makeSocketNonBlocking;
    c.listen = [](nmb::sock_t fd, int backlog) { return ::listen(fd, backlog); };
    return c;
}

dll_main::EphemeralCalls ephemeralCalls = realCalls();

// The framework log's external writer: the gateway's lines go to its file
// or nowhere.
void dllLogWriter(const char*, unsigned int) {}

std::string programDirectory() {
    return programDirectoryForTest.empty() ? nmb_util::getProgramDirectory() : programDirectoryForTest;
}

// The listener on a port of 127.0.0.1 that the system chooses. The port is
// written to *localPort as soon as it is known. managerStarted: the context
// manager runs already.
int startProxyWithEphemeralPort(unsigned short* localPort, bool managerStarted) {
    Context_Manager_t* manager = prx_app::contextManager;
    nmb::sock_t fd = ephemeralCalls.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == nmb::kInvalidSocket) {
        int e = nmb_util::getSystemError();
        NMB_LOG(LOG_N) << "error when creating socket: " << e;
        return e;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (ephemeralCalls.bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int e = nmb_util::getSystemError();
        nmb::closeSocket(fd);
        NMB_LOG(LOG_E) << "error in 'bind' of ephemeral port: " << "( " << e << "," << 0 << ")";
        return e;
    }
    socklen_t length = sizeof address;
    if (ephemeralCalls.getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_port == 0) {
        int e = nmb_util::getSystemError();
        if (e == 0)
            e = EADDRNOTAVAIL;
        nmb::closeSocket(fd);
        NMB_LOG(LOG_E) << "error in 'getsockname' of ephemeral port: " << e;
        return e;
    }
    const unsigned short port = ntohs(address.sin_port);
    *localPort = port;
    if (!ephemeralCalls.makeNonBlocking(&fd)) {
        int e = nmb_util::getSystemError();
        nmb::closeSocket(fd);
        NMB_LOG(LOG_E) << "error when making socket non-blocking: " << e;
        return e;
    }
    NMB_LOG(LOG_D) << "using ephemeral port " << port;

    if (!managerStarted) {
        NMB_LOG(LOG_D) << "starting context manager";
        int r = manager->start(0, 0, nullptr, nullptr, false);
        if (r != 0) {
            nmb::closeSocket(fd);
            NMB_LOG(LOG_E) << "error when starting context manager: " << r;
            return r;
        }
    }

    NMB_LOG(LOG_D) << "creating handle for listener";
    Handle_t* h = nullptr;
    try {
        h = manager->getHandleToUse(HANDLE_LISTEN, HANDLE_TYPE_SOCKET);
    } catch (const std::bad_alloc&) {
        h = nullptr;
    }
    if (h == nullptr) {
        nmb::closeSocket(fd);
        NMB_LOG(LOG_E) << "error when creating handle for listener";
        return -1;
    }
    h->m_socket = fd;
    h->setInUse(false);
    h->logicalProtocolsParms(nullptr);

    int rc = nmb::startEphemeralListener(manager, h, ephemeralCalls.listen);
    if (rc != 0)
        return rc;
    NMB_LOG(LOG_D) << "broker using local port: " << port;
    return 0;
}

// The listener: the predefined ports in order, then a system-chosen port.
int startListener(unsigned short* localPort) {
    if (!cfg.USE_PREDEFINED_PORT)
        return startProxyWithEphemeralPort(localPort, false);

    Context_Manager_t* manager = prx_app::contextManager;
    NMB_LOG(LOG_D) << "starting context manager";
    int r = manager->start(0, 0, nullptr, nullptr, false);
    if (r != 0) {
        NMB_LOG(LOG_E) << "error when starting context manager:" << r;
        return r;
    }
    const unsigned range = cfg.PORT_RANGE;
    for (unsigned n = 0; n < range; ++n) {
        const unsigned short p = static_cast<unsigned short>((cfg.PORT_BASE + n) % 65536u);
        NMB_LOG(LOG_D) << "trying another local port " << p << " " << (n + 1) << "/" << range;
        if (p == 0) {
            // Port 0 would be a port the system chooses on the listener's
            // address, not a predefined one.
            NMB_LOG(LOG_D) << "port 0 skipped";
            continue;
        }
        int error = 0;
        if (SocketOpenAndListen(manager, p, error, 0, nullptr)) {
            NMB_LOG(LOG_D) << "ok, using local port " << p;
            *localPort = p;
            cfg.setLocalPort(p);
            return 0;
        }
        NMB_LOG(LOG_D) << "error using port" << " (" << error << "," << p << ")";
    }
    NMB_LOG(LOG_D) << "predefined ports unavailable, trying ephemeral ports";
    return startProxyWithEphemeralPort(localPort, true);
}

// The log: its file (or none), its level, rotation and system information.
void startLog() {
    const std::string& service = broker_config::config::serviceName;
    std::string name = programDirectory() + "/qlx_log_";
    if (cfg.LOG_NAME[0] != '\0') {
        name = std::string("*") + cfg.LOG_NAME;
        nmb_util::systemLog(EVENT_LOG_SETUP, service, "%s %s", "using log file", name.c_str());
    }
    if (!cfg.USER_LOG)
        nmb_util::systemLog(EVENT_LOG_SETUP, service, "%s", "will NOT use log file");
    log_nmb::setName(name.c_str());
    log_nmb::init(static_cast<unsigned>(cfg.LOG_LEVEL), cfg.USER_LOG, dllLogWriter,
                  static_cast<unsigned>(cfg.MAX_LOG_FILES), static_cast<unsigned>(cfg.MAX_LOG_SIZE));
    log_nmb::setSystemInfo(service.c_str(), cfg.LOCAL_SERVER_PORT);
}

int firstStart(const char* host, unsigned short port, unsigned short* localPort) {
    firstTime = false;
    prx_app::runningAsDLL = true;
    // The host may not have started the socket API (Winsock): the library
    // starts it for itself before the configuration's host-name lookup and
    // gives it back at the stop.
    const int socketApi = nmb_util::startSocketAPI();

    // Test hook: the system log to a socket of the test's own.
    if (const char* path = std::getenv(dll_main::TEST_SYSTEM_LOG_ENV))
        nmb_util::setSystemLogPath(path);

    const bool hostCut = !cfg.setRemoteHost(host);
    cfg.setRemotePort(port);
    cfg.setDLLFlag();
    if (programDirectoryForTest.empty())
        cfg.init();
    else
        cfg.initFromFile(programDirectoryForTest + "/" + prx_app::cfgFile);

    startLog();
    cfg.dumpConfig();
    NMB_LOG(LOG_N) << "starting broker client";
    NMB_LOG(LOG_N) << "using broker server " << host << ":" << port;
    if (hostCut && std::strncmp(cfg.REMOTE_SERVER_NAME, host, sizeof cfg.REMOTE_SERVER_NAME - 1) == 0)
        NMB_LOG(LOG_W) << "broker server name longer than " << (sizeof cfg.REMOTE_SERVER_NAME - 1)
                       << " characters, using " << cfg.REMOTE_SERVER_NAME;

    if (socketApi != 0) {
        NMB_LOG(LOG_E) << "error when starting broker: " << socketApi;
        funcRet = socketApi;
        return socketApi;
    }

    int result;
    try {
        if (proxyApp == nullptr)
            proxyApp = new QUApp();
        result = startListener(localPort);
    } catch (const std::bad_alloc&) {
        result = dll_main::START_OUT_OF_MEMORY;
    }

    if (result != 0) {
        NMB_LOG(LOG_E) << "error when starting broker: " << result;
    } else {
        NMB_LOG(LOG_N) << "broker client using local port: " << *localPort;
        listeningPort = *localPort;
        gateway::desktop::startSystemTray();
        proxyIsRunning = true;
        NMB_LOG(LOG_N) << "broker client started operation";
    }
    funcRet = result;
    return result;
}

}  // namespace

namespace dll_main {

int startClientProxy(const char* host, unsigned short port, unsigned short* localPort) noexcept {
    if (host == nullptr || localPort == nullptr)
        return START_INVALID_ARGUMENT;
    if (!firstTime) {
        if (proxyIsRunning && !proxyStopped) {
            *localPort = listeningPort;
            return 0;
        }
        *localPort = 0;
        return funcRet != 0 ? funcRet : START_STOPPED;
    }
    try {
        return firstStart(host, port, localPort);
    } catch (const std::bad_alloc&) {
        funcRet = START_OUT_OF_MEMORY;
    } catch (...) {
        // Nothing may leave through the C interface.
        funcRet = START_UNEXPECTED;
    }
    return funcRet;
}

int stopClientProxy() noexcept {
    if (proxyIsRunning) {
        proxyStopped = true;
        try {
            proxyApp->stop();
        } catch (...) {
        }
        gateway::desktop::endSystemTray();
    }
    // The socket API the start took, given back once nothing of the gateway
    // uses it (a second stop finds nothing to give).
    if (!firstTime)
        nmb_util::endSocketAPI();
    return 0;
}

void setLogFunc(void (*)(const char*, unsigned int)) noexcept {}

void setProgramDirectoryForTest(const std::string& directory) { programDirectoryForTest = directory; }

void setEphemeralCallsForTest(const EphemeralCalls* calls) {
    EphemeralCalls c = realCalls();
    if (calls) {
        if (calls->socket)
            c.socket = calls->socket;
        if (calls->bind)
            c.bind = calls->bind;
        if (calls->getsockname)
            c.getsockname = calls->getsockname;
        if (calls->makeNonBlocking)
            c.makeNonBlocking = calls->makeNonBlocking;
        if (calls->listen)
            c.listen = calls->listen;
    }
    ephemeralCalls = c;
}

}  // namespace dll_main

namespace broker {
namespace server {
void setCrashHandler() {}
}  // namespace server
}  // namespace broker
