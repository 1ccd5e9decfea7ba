// Session context: one desktop-client connection relayed to the broker
// server behind the 114-byte message header. It connects to the broker,
// opens the session with the initial handshake, relays both directions,
// watches the broker link with the acknowledgement, idle and probe timers,
// and keeps the session alive across losses of the broker connection: the
// client connection stays open, what the client sends meanwhile is held,
// the context reconnects, recovers the session with the recovery handshake
// and resends from its retention list what the broker did not receive.
//
// The context manager builds these contexts in advance; each accepted
// connection takes a free one (onAccept resets it).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "gateway/desktop.h"
#include "gateway/model/retention.h"
#include "gateway/model/session_recovery.h"
#include "gateway/session_settings.h"
#include "gateway/model/session_timers.h"
#include "gateway/sp_context.h"
#include "gateway/model/tray_text.h"

struct Buffer;
class QUApp;
template <class T>
class ProtectedList;

// Hooks of the module that the broker's status lines may ask for; the
// gateway has no broker of its own.
int ext_thisBrokerMark();
int ext_spoflessLockMark();
int ext_serverLockMark();
int ext_thisBrokerState();

class QUContext;

namespace tunnel {
struct HeaderCheckResult;
struct ReceiveCounters;
}  // namespace tunnel

namespace gateway {
// Called with every completion before a session context handles it; what it
// throws, the handler would have thrown (memory running out).
using SessionEventHook = void (*)(QUContext* context, Message_t* m);

// The relay's batch: what one read from the client, or from the broker, may
// take. A client read takes at most the bodies of as many whole client
// Buffers as fit this many framed bytes (127 messages of 398 bytes at the
// default 512-byte Buffers), never less than one message. 64 KiB less one
// default Buffer: a batch's bytes, with the terminator a message's block
// adds, stay within the largest block the messages' reserve keeps.
constexpr uint32_t RELAY_BATCH_BYTES = 65024;

// The seams of the sessions one manager hands out (the manager owns them and
// gives each context it hands out a pointer to them); a context given none
// uses the defaults: the monotonic clock, no hook, the batched relay.
struct SessionHooks {
    // Whole seconds of a monotonic clock (null: sessionClockNow).
    std::atomic<int64_t (*)()> clock{nullptr};
    // Called with every completion before the context handles it (null:
    // nothing).
    std::atomic<SessionEventHook> eventHook{nullptr};
    // One message at a time in each direction (the relay as it was before
    // batching: one client read per message, broker header and body read
    // separately, one send each), for comparing the two. Set it while no
    // session relays.
    std::atomic<bool> oneMessageAtATime{false};
    // The sequence number and running total a session starts from (tests
    // start near their wrap).
    std::atomic<int> firstSequence{0};
    std::atomic<uint32_t> firstTotal{0};
};
}  // namespace gateway

class QUContext : public SPContext {
public:
    QUContext();
    ~QUContext() override;

    // Entry points.
    Nimbo::Context_Evaluate_e execMessage(Message_t* m) override;
    // The broker socket's operations aborted by its close end the waits
    // after a failed attempt; every other abort is ignored (what it counted
    // was dropped with the close).
    Nimbo::Context_Evaluate_e execAborted(Message_t* m) override;
    Nimbo::Context_Evaluate_e execNotificationMessage(Notification* n) override;
    char type() override { return 0; }
    // The manager closes the context: after its last answer, or when the
    // gateway stops with the session still open. Both sockets close (the
    // desktop client sees the end at once), and no timer stays armed and no
    // Buffer held.
    void Close() override;

    // ---- notification-area hooks (nothing on Linux) -------------------------
    // Each shows its balloon and writes "taskbar: " and its text at level I;
    // the lost-client hook without SHOW_DISC_MSG removes the icon instead.
    void trayBaloonCantConnectWithServer() { trayHook(gateway::tray::Hook::CantConnectWithServer); }
    void trayBaloonLostServerConnection() { trayHook(gateway::tray::Hook::LostServerConnection); }
    void trayBaloonInitialConnectionError() { trayHook(gateway::tray::Hook::InitialConnectionError); }
    void trayBaloonInvalidHandshakeResponse() { trayHook(gateway::tray::Hook::InvalidHandshakeResponse); }
    void trayBaloonLostClientConnection() { trayHook(gateway::tray::Hook::LostClientConnection); }
    void trayBaloonWaitFirstRetryTimeout() { trayHook(gateway::tray::Hook::WaitFirstRetryTimeout); }
    void trayBaloonWaitRetryTimeout(unsigned attempt) { trayHook(gateway::tray::Hook::WaitRetryTimeout, attempt); }
    void trayBaloonRetryConnection() { trayHook(gateway::tray::Hook::RetryConnection); }
    void trayBaloonServerNotRunning() { trayHook(gateway::tray::Hook::ServerNotRunning); }
    void trayBaloonRecoverAborted() { trayHook(gateway::tray::Hook::RecoverAborted); }
    void trayBaloonConnectionRestored() { trayHook(gateway::tray::Hook::ConnectionRestored); }
    void trayBaloonGiveupRecover() { trayHook(gateway::tray::Hook::GiveupRecover); }
    void trayHook(gateway::tray::Hook hook, unsigned attempt = 0) {
        if (gateway::desktop::kHasTray) runTrayHook(hook, attempt);
    }
    // The hook's work, whatever the platform (the native suite calls it).
    void runTrayHook(gateway::tray::Hook hook, unsigned attempt);

    // ---- what the manager sets -----------------------------------------------
    // The Buffer pools of the owning application: client-side Buffers
    // (client data, handshakes, probes, scrap and retention) and server-side
    // ones (the receive Buffer). Whoever hands the context out sets them,
    // with the application pointer.
    ProtectedList<Buffer>* clientPool() { return m_clientPool; }
    ProtectedList<Buffer>* serverPool() { return m_serverPool; }
    void setBufferPools(ProtectedList<Buffer>* client, ProtectedList<Buffer>* server);
    // The seams of the manager that hands the context out (null: the
    // defaults). They outlive the context.
    void setSessionHooks(const gateway::SessionHooks* hooks);

    // ---- what it holds -------------------------------------------------------
    // Whether a timer of the six is marked armed.
    bool ackArmed() const { return timers.armed(gateway::TIMER_ACK); }
    bool initialHandshakeArmed() const { return timers.armed(gateway::TIMER_INITIAL_HANDSHAKE); }
    bool recoverHandshakeArmed() const { return timers.armed(gateway::TIMER_RECOVER_HANDSHAKE); }
    bool idleArmed() const { return timers.armed(gateway::TIMER_IDLE); }
    bool probeArmed() const { return timers.armed(gateway::TIMER_PROBE); }
    bool retryArmed() const { return timers.armed(gateway::TIMER_RETRY); }
    // What was sent to the broker and what waits to be (sendSequence,
    // sentTotal, retentionList, retainedBytes, scrapList).
    const gateway::Retention& retention() const { return m_retention; }

    // ---- members ---------------------------------------------------------
    // The two directions, toBroker and toClient, are the base's pumps: what
    // each has outstanding, the kind of the broker send, the broker message
    // being put together in the receive Buffer.
    uint16_t serverPort;
    QUApp* app;
    // Whether the last read from the client and from the broker came back
    // full: the next read's size follows it (relayReadSize).
    bool clientReadFilled = false;
    bool serverReadFilled = false;
    int lastReceivedSequence;
    uint32_t receivedTotal;
    uint8_t connectionId[4];
    uint32_t sessionId;
    uint8_t sessionUuid[16];
    Notification* ackNotification;
    Notification* initialHandshakeNotification;
    Notification* recoverHandshakeNotification;
    Notification* idleNotification;
    Notification* probeNotification;
    Notification* retryNotification;
    gateway::SessionTimerBook timers;
    int retryCount;
    int64_t recoveryStartTime;
    int64_t lastAttemptTime;
    Buffer* handshakeBuffer;
    Buffer* probeBuffer;
    // The client's end of sending arrived while its data was still going
    // to the broker: the half-close follows once that data has gone.
    bool clientEnded;
    // Something was sent to the broker (posted: a send still outstanding
    // counts) that nothing from the broker has followed yet. The
    // acknowledgement timer, then the probe timer, watch that wait; later
    // sends and the client's own traffic leave it alone, and only data from
    // the broker ends it.
    bool awaitingBroker;
    // The acknowledgement timer ran out while a send to the broker was
    // outstanding: the probe goes out as soon as that send completes (the
    // probe timer already runs).
    bool probeOwed;

protected:
    void onServerSocketClosed() override;

private:
    // Dispatch by message kind, state and socket.
    Nimbo::Context_Evaluate_e onRead(Message_t* m);
    Nimbo::Context_Evaluate_e onWrite(Message_t* m);
    Nimbo::Context_Evaluate_e onConnect(Message_t* m);

    // ---- life of the context -------------------------------------------
    void init();
    void cleanContext();
    Nimbo::Context_Evaluate_e killContext();
    void clearTimeouts();
    void startInitialHandshakeTimeout();
    void stopInitialHandshakeTimeout();
    void startRecoverHandshakeTimeout();
    void stopRecoverHandshakeTimeout();
    void startRetryTimeout(bool shortWait);
    bool checkRetryTimeout();
    void startIdleTimeout();
    void startAckTimeout();
    // A send to the broker was posted: the wait for the broker starts unless
    // it already runs.
    void brokerSendPosted();
    // Data came from the broker: the wait for it is over.
    void brokerAnswered();
    // After the broker's data: a send still outstanding is watched by the
    // acknowledgement timer from now, otherwise the idle timer runs.
    void watchBroker();
    Nimbo::Context_Evaluate_e onNotificationCloseTimeout();

    // ---- tunnel format ---------------------------------------------------
    void prepareBufferForServer(Buffer* b, int bodySize, char type);
    void dumpHeaderForServer(Buffer* b);
    void dumpHeaderFromServer();
    int checkReceivedHeader();
    // Each false when no Buffer could be had.
    bool createInitialHandshake();
    bool createRecoverHandshake();

    // ---- session start ---------------------------------------------------
    Nimbo::Context_Evaluate_e onAccept(Message_t* m);
    Nimbo::Context_Evaluate_e startInitialConnectionWithServer();
    Nimbo::Context_Evaluate_e initialConnectNotStarted(int rc);
    Nimbo::Context_Evaluate_e onInitialConnect(Message_t* m);
    Nimbo::Context_Evaluate_e startSendingInitialHandshake();
    Nimbo::Context_Evaluate_e onWriteInitialHandshake(Message_t* m);
    Nimbo::Context_Evaluate_e startReadingInitialHandshakeReply();
    Nimbo::Context_Evaluate_e continueReadingInitialHandshakeReply();
    Nimbo::Context_Evaluate_e onReadStateReadingInitialHandshakeReply(Message_t* m);
    Nimbo::Context_Evaluate_e processInitialHandshakeReply();
    Nimbo::Context_Evaluate_e checkInitialHandshakeReply();
    Nimbo::Context_Evaluate_e onNotificationInitialHandshakeTimeout();
    Nimbo::Context_Evaluate_e closeClientWaitInitialConnectFailure();
    Nimbo::Context_Evaluate_e onInitialConnectFailure(Message_t* m);

    // ---- normal relay and keep-alive ------------------------------------
    Nimbo::Context_Evaluate_e startNormalOperation();
    Nimbo::Context_Evaluate_e onReadStateNormal(Message_t* m);
    Nimbo::Context_Evaluate_e onReadStateNormalFromClient(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteStateNormal(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteNormalToServer(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteNormalToClient(Message_t* m);
    Nimbo::Context_Evaluate_e startReadingFromClient();
    // Posts the next broker read: what the broker has, up to a batch (one
    // message's remainder with the one-message switch); a message that
    // stopped half-way goes on where it stopped.
    Nimbo::Context_Evaluate_e startReadingFromServer();
    // Broker bytes: whole messages are checked and counted one by one, the
    // data bodies of the read go to the client in one send, a partial
    // message waits in the receive Buffer for the rest. A bad header or type
    // takes the link as lost after the good messages before it are sent on.
    Nimbo::Context_Evaluate_e onReadNormalFromServer(Message_t* m);
    // A header passed its checks: its body is what comes next.
    void startReceivingBody();
    // Nothing for the client in this read (a probe answer, an empty data
    // message, part of a message): the next broker read, watched.
    Nimbo::Context_Evaluate_e continueReadingFromServer();
    // One whole broker message whose header passed its checks: counted,
    // its data body added to the client's send. False for an unknown type.
    bool processNormalReceiveFromServer(const char* body, uint32_t size, std::vector<char>& bytesToClient);
    Nimbo::Context_Evaluate_e startSendingToClient(const char* data, uint32_t size);
    // Client bytes: cut into messages of at most a Buffer's body, each
    // framed, counted and retained, all sent with one send.
    Nimbo::Context_Evaluate_e startSendingToServer(Message_t* m);
    Nimbo::Context_Evaluate_e onNotificationAckTimeout();
    Nimbo::Context_Evaluate_e onNotificationIdleTimeout();
    Nimbo::Context_Evaluate_e startSendingProbe();
    Nimbo::Context_Evaluate_e onNotificationProbeTimeout();
    Nimbo::Context_Evaluate_e onWritePingReply(Message_t* m);

    // ---- the client's end of sending ------------------------------------
    // The client shut its sending side: the broker's is shut too, and what
    // the broker still sends goes on reaching the client until the broker
    // closes (the client is then closed) or the close timer runs out (both
    // are reset).
    Nimbo::Context_Evaluate_e shutServerKeepClient();
    Nimbo::Context_Evaluate_e onReadServerAfterClientEnd(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteClientAfterClientEnd(Message_t* m);

    // ---- retention and scrap --------------------------------------------
    // Client bytes that cannot be sent now go to the scrap list, one Buffer
    // per message body. False when no Buffer could be had (the memory is
    // exhausted).
    bool saveScrapBuffer(Message_t* m);
    // The broker received brokerTotal body bytes: what it lacks goes to the
    // head of the scrap list. False when that is no longer retained, or no
    // Buffer could be had for the message it cuts.
    bool recoverBuffersForServer(uint32_t brokerTotal);
    // The first Buffer of the resend (Retention::MakeFirst), logged when cut.
    Buffer* createFirstRecoveredBuffer(Buffer* b, uint32_t size);
    Nimbo::Context_Evaluate_e onReadStateWaitingRetryTimeoutFromClient(Message_t* m);
    Nimbo::Context_Evaluate_e onReadStateRetryingClient(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteClientWaitingRetryTimeout(Message_t* m);

    // ---- recovery --------------------------------------------------------
    Nimbo::Context_Evaluate_e closeServerStartRetrying();
    Nimbo::Context_Evaluate_e onNotificationRetryTimeout();
    Nimbo::Context_Evaluate_e startRecoverConnectionWithServer();
    Nimbo::Context_Evaluate_e onRecoverConnect(Message_t* m);
    Nimbo::Context_Evaluate_e onRecoverConnectError(Message_t* m);
    Nimbo::Context_Evaluate_e recoverConnectNotStarted(int rc);
    Nimbo::Context_Evaluate_e closeServerWaitRetryInterval(bool shortWait);
    Nimbo::Context_Evaluate_e startSendingRecoverHandshake();
    Nimbo::Context_Evaluate_e onWriteRecoverHandshake(Message_t* m);
    Nimbo::Context_Evaluate_e startReadingRecoverHandshakeReply();
    Nimbo::Context_Evaluate_e continueReadingRecoverHandshakeReply();
    Nimbo::Context_Evaluate_e onReadStateReadingRecoverHandshakeReply(Message_t* m);
    Nimbo::Context_Evaluate_e processRecoverHandshakeReply();
    Nimbo::Context_Evaluate_e checkRecoverHandshakeReply();
    Nimbo::Context_Evaluate_e synchronizeConnection();
    Nimbo::Context_Evaluate_e onNotificationRecoverHandshakeTimeout();
    Nimbo::Context_Evaluate_e closeServerWaitRecoverConnectFailure();
    Nimbo::Context_Evaluate_e closeServerWaitRecoverSendFailure();
    Nimbo::Context_Evaluate_e closeServerWaitRecoverRecvFailure();
    Nimbo::Context_Evaluate_e onRecoverConnectFailure(Message_t* m);
    Nimbo::Context_Evaluate_e onReadStateWaitingRecoverRecvFailure(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteWaitingRecoverSendFailure(Message_t* m);
    Nimbo::Context_Evaluate_e onReadStateSendingRecoverHandshake(Message_t* m);
    Nimbo::Context_Evaluate_e onReadServerWaitingRetryTimeout(Message_t* m);
    Nimbo::Context_Evaluate_e onReadStateRetryingServer(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteServerWaitingRetryTimeout(Message_t* m);
    Nimbo::Context_Evaluate_e startSendingToServerFromScrap();
    void abortRecover(Buffer* b, int size);

    Buffer* requestClientBuffer();
    void giveBackClientBuffer(Buffer*& b);
    // Broker host name used for connecting (kept in the half-close part).
    const std::string& serverHost() const { return remoteServerName; }

    Notification* notificationOf(gateway::SessionTimer t);
    void armSessionTimer(gateway::SessionTimer t, int seconds);
    void cancelSessionTimer(gateway::SessionTimer t);
    // The client receive that completed during a recovery: its data is kept
    // for sending after the recovery; its error or end ends the session.
    Nimbo::Context_Evaluate_e clientReceiveDuringRecovery(Message_t* m);
    // A send to the client that completed during a recovery.
    Nimbo::Context_Evaluate_e clientSendDuringRecovery(Message_t* m);
    // Ends the session from a recovery: both sockets closed, every Buffer
    // back, ST_DEAD.
    Nimbo::Context_Evaluate_e giveUpSession();
    // No Buffer for client data: the data cannot be kept, so the session
    // ends rather than lose it.
    Nimbo::Context_Evaluate_e outOfBuffers();
    // The broker link failed in the relay: a recovery in the normal state;
    // after the client's end of sending, the end of the session (both reset:
    // the client must not take a cut answer for a whole one).
    Nimbo::Context_Evaluate_e brokerLinkLost();
    // After the client's end of sending, its data has all gone to the broker:
    // next, the half-close or the next client receive.
    Nimbo::Context_Evaluate_e clientDataSent();
    // After the context's last answer: nothing stays open or held.
    void finishIfQuitting(Nimbo::Context_Evaluate_e answer);
    // Copies the bytes of a handshake reply into the receive Buffer without
    // passing its end; returns the bytes taken.
    uint32_t collectIntoReceiveBuffer(const Message_t* m);
    // The log line of a received header that failed its check; returns 1.
    int refuseReceivedHeader(const tunnel::HeaderCheckResult& r, const tunnel::ReceiveCounters& c);
    uint32_t receiveBufferCapacity() const;
    // Writes the handshake endpoints of the broker socket.
    void brokerEndpoints(void* out);
    char modeByte() const;
    // Checks and logs the size of a client receive against a Buffer's room.
    uint32_t clientBodyRoom();
    // What the broker socket's TCP has not acknowledged yet, as the
    // retention takes it (Retention::Unacknowledged).
    long long brokerUnacknowledged();
    // The bytes of a batch for the broker, one set per thread: a context
    // runs on one thread at a time and a send copies what it is given, so no
    // session holds memory of its own for them.
    static std::vector<char>& batchBytesToServer();
    // Messages one client read may carry.
    uint32_t messagesPerClientRead();
    // Bytes the next broker read asks for.
    uint32_t serverReadSize() const;
    // Numbers, frames and retains one data message and adds its bytes to
    // the batch to be sent; lastOfSend: no other message follows it in the
    // batch.
    void frameForServer(Buffer* b, std::vector<char>& wire, bool lastOfSend);
    // Posts a batch of framed messages to the broker (one send).
    Nimbo::Context_Evaluate_e postToServer(const std::vector<char>& wire);
    // Bounds the broker socket's send buffer where its unacknowledged bytes
    // cannot be asked for; called once the socket is connected.
    void boundServerSendBuffer();

    // Whole seconds of the session clock (the manager's seam, else the
    // monotonic clock).
    int64_t clockNow() const;
    bool oneMessageAtATime() const;

    ProtectedList<Buffer>* m_clientPool;
    ProtectedList<Buffer>* m_serverPool;
    // What was sent to the broker and what waits to be: numbering, running
    // total, the retention and scrap lists.
    gateway::Retention m_retention;
    const gateway::SessionHooks* m_hooks;
};
