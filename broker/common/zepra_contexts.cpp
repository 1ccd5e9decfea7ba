// The broker's connection classes and managers (see zepra_contexts.h).
#define NMB_LOG_TAG "SIF"

#include "broker/common/zepra_contexts.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "broker/common/broker_globals.h"
#include "broker/common/monitor_report.h"
#include "nmb/base/log.h"
#include "nmb/base/util.h"

namespace {


// Sends data on the forwarding connection and waits for its reply. The
// exchange runs on a thread of its own, joined here: an operation posted
// from an engine worker is completed by that same worker after its current
// event, so a worker that posted the write and then waited for the reply
// would wait for itself.
int forward(Context_RemoteConn_t* target, const char* data, unsigned length) {
    // The -1 is always replaced by waitResponse's result. The lambda captures by reference, which
    // is sound only because join ends the thread before result and the arguments go out of scope.
    int result = -1;
    std::thread t([&] {
        target->sendRequest(data, length, true);
        result = target->waitResponse(nullptr, nullptr);
    });
    t.join();
    return result;
}

}  // namespace

// Hashes the std::thread::id rather than reading an operating-system thread id. One thread gives
// the same number throughout a run, but the value is a hash, so two threads' numbers are not
// guaranteed to differ.
unsigned long brokerThreadNumber() {
    return static_cast<unsigned long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

// Both managers hand the same module-wide Message_Pool and Handle_Pool to the base class, so their
// contexts draw messages and handles from shared pools.
Context_Manager_ZEPRA_t::Context_Manager_ZEPRA_t() : Context_Manager_t(&Message_Pool, &Handle_Pool) {}

// Unlike the monitor manager, this one keeps the requested type: it sets contextType on the new
// context after construction.
Context_t* Context_Manager_ZEPRA_t::allocNewContext(char contextType) {
    auto* ctx = new Context_ZEPRA_t(this);
    ctx->setType(contextType);
    return ctx;
}

Context_Manager_Monitor_t::Context_Manager_Monitor_t() : Context_Manager_t(&Message_Pool, &Handle_Pool) {}

// The requested type is ignored. The Context_Monitor_t constructor always sets TYPE_MONITOR.
Context_t* Context_Manager_Monitor_t::allocNewContext(char) { return new Context_Monitor_t(this); }

Context_Monitor_t::Context_Monitor_t(Context_Manager_t* manager) : Context_RemoteConn_t(manager) {
    setType(TYPE_MONITOR);
}

// Builds the prefix that readMonitorReport puts on its lines: the send and read lock marks, then
// '1' or '0' for whether a response is awaited, then " ctx=" with the context number and a
// trailing space.
std::string Context_Monitor_t::marks() {
    std::string s;
    s += m_sendLockMark.load();
    s += m_readLockMark.load();
    s += m_waitingResponse.load() ? '1' : '0';
    return s + " ctx=" + std::to_string(Context_t::number(m_id.load())) + " ";
}

// The sid falls back to "" so the %s in the standard-error lines never receives a null. Elastic
// mode forwards the raw report bytes unparsed. Dynamic mode parses them into the server's usage.
// With neither mode set, the report is dropped silently.
void Context_Monitor_t::onMonitorReport(const char* data, unsigned length, Http_Message_t* message) {
    const char* sid = getSId() != nullptr ? getSId() : "";
    if (_isElastic) {
        Context_RemoteConn_t* target = ctxZEPRASendMonitor;
        // A report that arrives before the forwarding connection exists is lost, not queued; only
        // an error line is written.
        if (target == nullptr) {
            std::fprintf(stderr, "[%s:%04d] %10p (%s|%d) (%lu) ERRO monitoramento nao criado (aguarde)\n", "SIF",
                         __LINE__, static_cast<void*>(this), sid, getType(), brokerThreadNumber());
            RC_LOG(this, LOG_E) << "execMessage: " << " receiveid monitor data, but no connection to the rulse server "
                                << sid;
            return;
        }
        // This blocks the calling worker until the other side replies, because forward joins its
        // thread. A negative result is only logged.
        int r = forward(target, data, length);
        if (r < 0) {
            std::fprintf(stderr, "[%s:%04d] %10p (%s|%d) (%lu) ERROR %d when sending monitor data -> ZEPRA\n", "SIF",
                         __LINE__, static_cast<void*>(this), sid, getType(), brokerThreadNumber(), r);
            RC_LOG(this, LOG_E) << "execMessage: " << " error when sending monito data " << sid;
        }
        return;
    }
    // message may be null here; funcReadMonitor checks for that itself.
    if (_isDynamicBalancing) funcReadMonitor(message);
}

int Context_Monitor_t::funcReadMonitor(Http_Message_t* message) {
    PRX_Server* server = m_prxServer.load();
    // With no server attached the report is not read at all, and 1 is returned as if the service
    // had been found.
    if (server == nullptr) return 1;
    // An incomplete or empty message returns 0 and leaves the server's usage untouched.
    if (message == nullptr || !message->MessageComplete() || message->Body().empty()) {
        RC_LOG(this, LOG_E) << "~~~~~~~ funcReadMonitor:  MSG NULL";
        std::fprintf(stderr, "[%s:%04d] (%lu) funcReadMonitor MSG NULL\n", "SIF", __LINE__, brokerThreadNumber());
        return 0;
    }
    const std::string& body = message->Body();
    stUsage usage;
    MonitorReportMarks m;
    int r = readMonitorReport(body.data(), body.size(), server->host().c_str(), server->port(), &usage, &m, marks());
    // A negative result means the body could not be parsed. It returns 0 before setUsage, so the
    // previous usage stays in place.
    if (r < 0) {
        std::fprintf(stderr, "[%s:%04d] (%lu) Parser Json NULL\n", "SIF", __LINE__, brokerThreadNumber());
        return 0;
    }
    // A result of 0 means the report was read but the server's service was not matched. This is
    // logged, yet execution still falls through to setUsage with whatever readMonitorReport left
    // in usage.
    if (r == 0) {
        RC_LOG(this, LOG_E) << "~~~~~~~ funcReadMonitor: Error. Service: " << server->host()
                            << " port: " << server->port() << " CMD: " << m.command << " MACH: " << m.machine
                            << " SVC: " << m.service << " tam: " << body.size() << " msg:\n"
                            << body;
        std::fprintf(stderr, "[%s:%04d] (%lu) Error. Service: %s port: %d CMD: %d MACH: %d SVC: %d msg:\n%s\n", "SIF",
                     __LINE__, brokerThreadNumber(), server->host().c_str(), server->port(), m.command, m.machine,
                     m.service, body.c_str());
    }
    server->setUsage(&usage);
    return r;
}

void Context_Monitor_t::Close() {
    const char* sid = getSId() != nullptr ? getSId() : "";
    bool stopping;
    {
        CS__Guard_t g(m_stateLock);
        // stopping is only printed. Whether the connection is re-created is decided by finishStop
        // below.
        stopping = m_stopping;
    }
    RC_LOG(this, LOG_D) << "checking re-creation of monitor connection " << sid;
    std::fprintf(stderr, "[%s:%04d] %10p (%s|%d) (%lu) close (stopping: %d)\n", "SIF", __LINE__,
                 static_cast<void*>(this), sid, getType(), brokerThreadNumber(), stopping ? 1 : 0);
    // The host and port are copied under m_stateLock after the reset, so the rest of Close works
    // from one consistent pair.
    resetContext();
    std::string host;
    unsigned short port;
    {
        CS__Guard_t g(m_stateLock);
        host = m_host;
        port = m_port;
    }
    if (finishStop()) {
        RC_LOG(this, LOG_D) << "will not re-create broker monitor connection thread " << host << ":" << port;
        return;
    }
    // With port 0 neither the stopped-monitor message nor the zeroed usage is produced. The idle
    // status and the thread restart below still run.
    if (port != 0) {
        if (_isElastic) {
            int count = BrokerMessageCounter::printable(nMonitCount.increment());
            std::string msg = stoppedMonitorMessage(host.c_str(), port, m_svcPort.load(),
                                                    static_cast<unsigned>(std::time(nullptr)), count);
            std::fprintf(stderr, "[%s:%04d] %10p (%s|%d) (%lu) ERRO. Monitoring not running, host: %s:%d (svc: %d)\n",
                         "SIF", __LINE__, static_cast<void*>(this), sid, getType(), brokerThreadNumber(), host.c_str(),
                         port, m_svcPort.load());
            // Without a forwarding connection the message is built but not sent, and no error line
            // is written.
            if (Context_RemoteConn_t* target = ctxZEPRASendMonitor) {
                if (forward(target, msg.data(), static_cast<unsigned>(msg.size())) < 0)
                    std::fprintf(stderr,
                                 "[%s:%04d] %10p (%s|%d) (%lu) ERROR when sending stopped monitor data from host: %s.\n",
                                 "SIF", __LINE__, static_cast<void*>(this), sid, getType(), brokerThreadNumber(),
                                 host.c_str());
            }
        } else if (_isDynamicBalancing) {
            if (PRX_Server* server = m_prxServer.load()) {
                stUsage zero;
                // Zeroing the usage makes the server show no load until its monitor reports again.
                std::memset(&zero, 0, sizeof zero);
                server->setUsage(&zero);
            }
        }
    }
    setIdleStatus();
    // A false result means a connection thread is already running. That case is only logged.
    if (!startConnectionThread()) {
        std::fprintf(stderr, "[%s:%04d] %10p (%s|%d) (%lu) doesn't nedd to restart threadConnect\n", "SIF", __LINE__,
                     static_cast<void*>(this), sid, getType(), brokerThreadNumber());
        RC_LOG(this, LOG_W) << "io 'close', will not re-create connection thread (already running) with broker monitor "
                            << host << ":" << port;
    }
}
