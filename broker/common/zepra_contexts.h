// The broker's connection classes over Context_RemoteConn_t and their
// managers: Context_ZEPRA_t (request/response and command connections, with
// the echo interval of the threads that drive them) and Context_Monitor_t
// (the monitor connection of one server: forwards or reads its reports and,
// when the link is lost, tells the other side or clears the server's usage).
//
// Invariants:
// - Both managers draw on the module's Message_Pool and Handle_Pool.
// - A monitor context is always of type 1, whatever type it is asked for.
// - A monitor's Close never ends the process; on a loss while running it
//   sends one stopped-monitor message (elastic) or one zeroed usage row
//   (dynamic), then starts a connection thread unless one runs; when
//   stopping it only forgets host and port.
// - The echo interval is one second until setEchoInterval changes it, so
//   that an echo thread started without one does not spin.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "broker/common/context_remote_conn.h"
#include "broker/common/prx_server.h"
#include "nmb/core/context_manager.h"

// The calling thread's number as the module's standard-error lines show it.
unsigned long brokerThreadNumber();

class Context_ZEPRA_t : public Context_RemoteConn_t {
public:
    explicit Context_ZEPRA_t(Context_Manager_t* manager) : Context_RemoteConn_t(manager) {}
    // Milliseconds.
    unsigned getEchoInterval() const { return m_echoInterval.load(); }
    // Seconds; 0 stays 0 (no pause between echoes).
    void setEchoInterval(unsigned short seconds) { m_echoInterval = seconds * 1000u; }

private:
    std::atomic<uint32_t> m_echoInterval{1000};
};

class Context_Monitor_t : public Context_RemoteConn_t {
public:
    explicit Context_Monitor_t(Context_Manager_t* manager);
    void Close() override;

    unsigned short getSvcPort() const { return m_svcPort; }
    void setSvcPort(unsigned short port) { m_svcPort = port; }
    PRX_Server* getPrxServer() const { return m_prxServer; }
    void setPrxServer(PRX_Server* server) { m_prxServer = server; }

    // Reads one report into the server's usage: 1 when the server's service
    // was found (or there is no server), 0 otherwise.
    int funcReadMonitor(Http_Message_t* message);

protected:
    void onMonitorReport(const char* data, unsigned length, Http_Message_t* message) override;

private:
    // The context's marks as they start its log lines.
    std::string marks();

    std::atomic<unsigned short> m_svcPort{0};
    std::atomic<PRX_Server*> m_prxServer{nullptr};
};

class Context_Manager_ZEPRA_t : public Context_Manager_t {
public:
    Context_Manager_ZEPRA_t();
    Context_t* allocNewContext(char contextType) override;
};

class Context_Manager_Monitor_t : public Context_Manager_t {
public:
    Context_Manager_Monitor_t();
    Context_t* allocNewContext(char contextType) override;
};
