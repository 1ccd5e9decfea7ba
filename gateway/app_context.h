// Application context base of the gateway's connection contexts: the ids of
// the two sockets (desktop client and broker) and whether each is closed,
// their endpoint texts, counters of outstanding operations per side, the
// state number, the letter of the armed timer, the close timer, and the
// delivery of a fired notification into its context under the context's
// lock.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/model/context_defs.h"
#include "gateway/model/relay_pump.h"
#include "gateway/model/session_timers.h"
#include "gateway/system_error.h"
#include "nmb/core/context.h"
#include "nmb/base/log.h"

class Notification;

// A context log line: the framework's tag, line and level letter, then the
// context prefix (with the counter block on debug lines), then the text.
#define CTX_LOG(lvl) NMB_LOG(lvl) << this->logPrefix(log_nmb::lvl)

class AppContext : public Context_t {
public:
    explicit AppContext(Context_Manager_t* manager);
    ~AppContext() override;

    using Context_t::HandleClose;

    Nimbo::Context_Evaluate_e execMessage(Message_t* message) override;
    char type() override { return 0; }
    virtual Nimbo::Context_Evaluate_e execNotificationMessage(Notification* n);
    // Closes a handle of the context at once (no protocol chain).
    virtual int HandleClose(unsigned handleId);

    // Prepares a pooled context for a new connection.
    void init();

    // Each closes its side's socket once: the handle is closed, its id
    // cleared and the side marked closed. Operations still outstanding on
    // that socket will never complete (the socket has left the engine), so
    // the pumps drop them at the same time.
    void closeClientSocket();
    void closeServerSocket();

    void HandleShutdownWrite(unsigned handleId);
    void HandleSetSocketForAbortiveClose(unsigned handleId);
    void formatLocalEndpoint(std::string& text, unsigned handleId);
    void formatRemoteEndpoint(std::string& text, unsigned handleId);

    void setNotification(Notification* n, int seconds, int type, void* data, unsigned size);
    void cancelNotification(Notification* n);
    static void notificationCallback(void* n);

    // A read (send) of the client or the broker socket completed: its pump
    // takes it off.
    void updateReadCount(Message_t* m);
    void updateWriteCount(Message_t* m);
    // Each records a read or send just posted on a socket in the pump of its
    // direction (a client read and a broker send are the client-to-broker
    // pump's, a broker read and a client send the broker-to-client pump's).
    void recordClientRead() { pumpRecorded(toBroker.readPosted(), "second client read posted"); }
    void recordServerSend() { pumpRecorded(toBroker.writePosted(), "second broker send posted"); }
    void recordServerRead() { pumpRecorded(toClient.readPosted(), "second broker read posted"); }
    void recordClientSend() { pumpRecorded(toClient.writePosted(), "second client send posted"); }

    Nimbo::Context_Evaluate_e onReadStateDead(Message_t* m);
    Nimbo::Context_Evaluate_e onReadStateInvalid(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteStateDead(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteStateInvalid(Message_t* m);

    static const char* stateName(int state) { return gateway::contextStateName(state); }
    static const char* evalName(int answer) { return gateway::evaluateName(answer); }

    // Text of the context prefix for a line of the level (counters on debug
    // lines only), and the pieces other lines add.
    std::string logPrefix(int level) const;
    std::string counters() const;
    std::string endpoints() const;
    gateway::PendingCounters pending() const;
    // Compares the pending-operation counters with the operations listed on
    // the two handles (`current`, whose completion is being run, left out);
    // a difference is logged ("pending counters drift") and counted. Runs
    // after every event only while switched on (tests).
    void checkPendingCounters(const Message_t* current);
    static void setPendingCheckForTest(bool on);
    static uint64_t pendingDriftsForTest();
    unsigned contextId() const { return m_id.load(); }

    int state;
    uint32_t clientHandleId;
    uint32_t serverHandleId;
    // The broker handle closeServerSocket closed last: the operations still
    // pending on it complete with an abort (execAborted), which the waits
    // after a failed attempt take as their end.
    uint32_t closedServerHandleId = 0;
    std::string clientEndpoint;
    std::string proxyEndpoint;
    std::string serverEndpoint;
    // The session's two directions. What each has outstanding is the
    // pending counters: they are read from the pumps, never kept apart.
    gateway::ClientToBrokerPump toBroker;
    gateway::BrokerToClientPump toClient;
    int pendingClientReads() const { return toBroker.reads(); }
    int pendingServerSends() const { return toBroker.writes(); }
    int pendingServerReads() const { return toClient.reads(); }
    int pendingClientSends() const { return toClient.writes(); }
    int pendingOperations() const {
        return pendingClientReads() + pendingServerSends() + pendingServerReads() + pendingClientSends();
    }
    bool serverClosed;
    bool clientClosed;
    char timerLetter;
    Notification* closeNotification;
    bool closeTimeoutArmed;
    // Generation of the close timer's current arming (see SessionTimerBook).
    uint32_t closeGeneration;
    // Copy of the context id taken by init.
    uint32_t connectionContextId;

protected:
    // Called when closeServerSocket has closed the broker socket: what was
    // in flight on it will never complete.
    virtual void onServerSocketClosed() {}
    // Ends a context whose completion came in a state that expects none.
    void finishInvalid(const char* finalLine);

private:
    // A record a pump refused (false): logged as a drift and counted.
    void pumpRecorded(bool accepted, const char* what) {
        if (!accepted) pumpRefused(what);
    }
    void pumpRefused(const char* what);
};

// Endpoint text before the socket is known.
extern const char* const UNKNOWN_ENDPOINT;
