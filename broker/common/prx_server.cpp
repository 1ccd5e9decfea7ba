// The server object (see prx_server.h): construction, the usage table.
#define NMB_LOG_TAG "SIF"

#include "broker/common/prx_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "broker/common/broker_globals.h"
#include "broker/common/zepra_contexts.h"
#include "nmb/base/log.h"
#include "nmb/base/util.h"

// The address is resolved once here; if that fails, m_endpoint stays "?" and m_addressResolved
// false. The monitor starts only when a manager was given, and the fields it reads (m_port,
// m_name, m_monitorPort) are already set from the init list.
PRX_Server::PRX_Server(const std::string& name, const std::string& host, unsigned short port, short maxConnections,
                       Context_Manager_Monitor_t* monitorManager, unsigned short monitorPort, unsigned short maxCpu,
                       unsigned int maxMemory, unsigned short refresh)
    : m_host(host),
      m_port(port),
      m_maxConnections(maxConnections),
      m_name(name),
      m_monitorManager(monitorManager),
      m_monitorPort(monitorPort),
      m_maxCpu(maxCpu),
      m_maxMemory(maxMemory) {
    m_uniqueId = static_cast<uint32_t>(uniqueCounter.getCurrent());
    NMB_LOG(LOG_D) << "creating server with uniqueId=" << m_uniqueId;
    if (nmb_util::createSocketAddress(m_host, m_port, &m_address, true)) {
        m_endpoint = nmb_util::formatTCPEndpoint(&m_address);
        m_addressResolved = true;
    }
    if (m_monitorManager != nullptr) startMonitor(refresh);
}

// Takes a fresh value from the shared counter and returns it as int.
int PRX_Server::setNewUniqueId() {
    m_uniqueId = static_cast<uint32_t>(uniqueCounter.getCurrent());
    return static_cast<int>(m_uniqueId);
}

// The column titles use the same widths as usageRow's fields, so the rows line up under them.
std::string PRX_Server::usageHeader() {
    char line[256];
    std::snprintf(line, sizeof line,
                  "*%-3s|%-3s| %-9s | %-15s | %-5s | %-4s/%-4s | %-4s | %-4s | %-5s | %-8s K/%-8s K | %-6s/%-6s | (U)\n",
                  "SEG", "SEG", "Name", "IP/HostName", "port", "LCon", "max", "SCon", "busy", "LA5m", "mem", "max",
                  "cpu", "max");
    return line;
}

std::string PRX_Server::usageRow(const stUsage& u, unsigned long now) const {
    // Sized by the longest host (255) and name the row can carry.
    std::string line(m_name.size() + m_host.size() + 256, '\0');
    // sampleTime and now show only their last two digits (1234 gives 34); m_loadAverage 15000
    // shows as 1.50, m_memWork 2097152 as 2048 K, and m_cpu 4550 as 45.50.
    int n = std::snprintf(&line[0], line.size(),
                          "*%03lu|%03lu| %-9s | %-15s | %-5d | %4d/%-4d | %4lu | %4lu | %5.2f | %8lu K/%8lu K | "
                          "%6.2f/%-6.2f | (U)\n",
                          static_cast<unsigned long>(ntohl(u.sampleTime) % 100), now % 100, m_name.c_str(),
                          m_host.c_str(), static_cast<int>(m_port), static_cast<int>(m_localConnections),
                          static_cast<int>(m_maxConnections), static_cast<unsigned long>(m_connections),
                          static_cast<unsigned long>(m_busyThreads), m_loadAverage / 10000.0,
                          static_cast<unsigned long>(m_memWork >> 10), static_cast<unsigned long>(m_maxMemory >> 10),
                          m_cpu / 100.0, m_maxCpu / 100.0);
    // snprintf returns the length it wanted; clamping to size - 1 drops the terminating 0 and any
    // cut tail, and a negative n gives an empty row.
    line.resize(n > 0 ? std::min<size_t>(static_cast<size_t>(n), line.size() - 1) : 0);
    return line;
}

void PRX_Server::setUsage(stUsage* usage) {
    if (usage == nullptr) return;
    // cpuUse and memWork arrive in network order and are converted; the three counters are kept as
    // they are, being in host order.
    m_cpu = ntohl(usage->cpuUse);
    m_memWork = ntohl(usage->memWork);
    m_connections = usage->serviceConnections;
    m_busyThreads = usage->busyThreads;
    m_loadAverage = usage->la5min;
    // Concurrent first callers wait here until the header is out, so that
    // no row comes before it.
    static std::once_flag header;
    std::call_once(header, [] { std::fputs(usageHeader().c_str(), stderr); });
    // Each call prints one row: its time column comes from this call's usage, the rest from the
    // stored fields.
    std::fputs(usageRow(*usage, static_cast<unsigned long>(std::time(nullptr))).c_str(), stderr);
}

PRX_Server::~PRX_Server() {
    // When elastic spofless is on and the monitor is marked to keep, the monitor context is left
    // running after the server is gone.
    if (!(_isElasticSpofless && m_keepMonitor)) stop();
}

void PRX_Server::stop() {
    Context_Monitor_t* monitor = m_monitor;
    if (monitor == nullptr) return;
    // m_monitor is cleared before stopping, so a second stop(), or the destructor after stop(),
    // returns at once.
    m_monitor = nullptr;
    // The monitor's worker must not fill the usage of a server that goes.
    monitor->setPrxServer(nullptr);
    monitor->Stop();
}

void PRX_Server::startMonitor(unsigned short refresh) {
    // The context comes from the manager's pool; if none is given, the server has no monitor and
    // m_monitor stays null.
    m_monitor = static_cast<Context_Monitor_t*>(m_monitorManager->newContext(nullptr, Context_RemoteConn_t::TYPE_MONITOR));
    if (m_monitor == nullptr) {
        std::fprintf(stderr, "[%s:%04d] %10p (%lu) ctxMonitor -> NULL  server:(%s, %d)\n", "SIF", __LINE__,
                     static_cast<void*>(this), brokerThreadNumber(),
                     m_host.c_str(), m_monitorPort);
        return;
    }
    // The monitor fills this server's usage only under dynamic balancing.
    if (_isDynamicBalancing) m_monitor->setPrxServer(this);
    m_monitor->setSId("GMON");
    m_monitor->setRefreshTime(refresh);
    m_monitor->setSvcPort(m_port);
    // Without elastic or dynamic balancing, the context is configured but no connection thread is
    // started.
    if (!_isElastic && !_isDynamicBalancing) return;
    {
        // The connect target is set under the monitor's own state lock; an empty name is replaced
        // by the host for good, and the monitor connects to the name on m_monitorPort.
        CS__Guard_t g(m_monitor->stateLock());
        RC_LOG(m_monitor, LOG_D) << "creating connection thread " << m_monitor->getSId();
        if (m_name.empty()) m_name = m_host;
        m_monitor->setConnect(m_name.c_str(), m_monitorPort);
    }
    // The thread starts only after the target is set and the lock is released.
    m_monitor->startConnectionThread();
}
