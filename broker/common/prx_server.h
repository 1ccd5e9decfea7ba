// The broker's record of one application server: its address and limits,
// its monitor connection and the usage the monitor last reported, printed
// as a table on standard error.
//
// Invariants:
// - The table's header line is written once per process, before the first
//   row, however many servers print rows at once.
// - stUsage's memTime, memWork, sampleTime and cpuUse are in network byte
//   order, the other words in host order.
// - The usage values are written by the monitor's worker and read by anyone
//   without a lock: each is a word of its own, read whole.
// - The monitor context belongs to the monitor manager's pool; the server
//   only stops it (stop() or the destructor) and never frees it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

class Context_Manager_Monitor_t;
class Context_Monitor_t;

struct stUsage {
    uint32_t memTime;
    uint32_t memWork;
    uint32_t sampleTime;
    uint32_t cpuUse;
    uint32_t serviceConnections;
    uint32_t busyThreads;
    uint32_t la5min;
};

class PRX_Server {
public:
    PRX_Server(const std::string& name, const std::string& host, unsigned short port, short maxConnections,
               Context_Manager_Monitor_t* monitorManager, unsigned short monitorPort, unsigned short maxCpu,
               unsigned int maxMemory, unsigned short refresh);
    ~PRX_Server();
    PRX_Server(const PRX_Server&) = delete;
    PRX_Server& operator=(const PRX_Server&) = delete;

    int setNewUniqueId();
    // Stores a reported usage and prints its row; null does nothing.
    void setUsage(stUsage* usage);
    // Stops the monitor context and forgets it.
    void stop();

    const std::string& host() const { return m_host; }
    const std::string& name() const { return m_name; }
    const std::string& endpoint() const { return m_endpoint; }
    unsigned short port() const { return m_port; }
    unsigned short monitorPort() const { return m_monitorPort; }
    uint32_t uniqueId() const { return m_uniqueId; }
    Context_Monitor_t* monitor() const { return m_monitor; }
    uint32_t cpu() const { return m_cpu; }
    uint32_t memWork() const { return m_memWork; }
    uint32_t connections() const { return m_connections; }
    uint32_t busyThreads() const { return m_busyThreads; }
    uint32_t loadAverage() const { return m_loadAverage; }
    void setKeepMonitor(bool keep) { m_keepMonitor = keep; }

    // The two lines of the table as they are written.
    static std::string usageHeader();
    std::string usageRow(const stUsage& usage, unsigned long now) const;

private:
    void startMonitor(unsigned short refresh);

    std::string m_host;
    uint16_t m_port;
    int16_t m_localConnections = 0;
    int16_t m_maxConnections;
    sockaddr_in m_address{};
    std::string m_endpoint = "?";
    bool m_addressResolved = false;
    uint32_t m_uniqueId = 0;
    std::string m_name;
    Context_Manager_Monitor_t* m_monitorManager;
    Context_Monitor_t* m_monitor = nullptr;
    uint16_t m_monitorPort;
    uint16_t m_maxCpu;
    std::atomic<uint32_t> m_cpu{0};
    uint32_t m_maxMemory;
    std::atomic<uint32_t> m_memWork{0};
    std::atomic<uint32_t> m_connections{0};
    std::atomic<uint32_t> m_busyThreads{0};
    std::atomic<uint32_t> m_loadAverage{0};
    bool m_keepMonitor = false;
};
