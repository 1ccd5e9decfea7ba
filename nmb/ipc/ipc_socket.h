// One local inter-process connection: two one-way channels (this side
// creates and receives from base + "_<1-side>", opens and sends to
// base + "_<side>"), two close signals (IpcControl, named after the channel
// each side receives on; each side gives its own when it closes) and a
// control thread that waits on the peer's and closes this side when the peer
// has gone (in an orderly way when the peer gave the signal, forced when its
// process ended without giving it).
//
// The base name "<pid>_<sequence>_<16 hex>_<server>" (the hex digits a
// random token, so that no other local user can guess the names of a
// connection) is formed by the connecting side and carried to the listener in an IPC::CONN_MESSAGE. The
// accepting side trusts nothing of that record: the name is cut at its last
// byte, must have exactly that shape with this listener's name, and the
// channel size must lie within the project's limits; its own channel is
// created exclusively, so the name of a live connection fails the handshake
// instead of taking that connection's objects over.
//
// The peer's end is noticed either way: its close signal (after which the
// messages it sent before are read, then the end; a reader that takes none
// for kDrainIdleMs gets the end without them), or, when its
// process ended without giving it, the owner mark of its channel gone
// (looked at each kControlStepMs). A connection whose peer ended is shut
// down, the peer's objects are removed, and every receive from then on
// (one waiting included) ends with the error kPeerLost instead of the
// orderly end of stream (a receive of 0 bytes with result 0).
//
// A process that ends while it connects leaves its objects behind. The
// listener removes those of a connecting process it finds ended (its
// channel's owner mark gone) when the handshake fails, and, when it starts,
// every few seconds while it runs (IpcAsyncSocket's listener) and when it
// stops, those that ended processes left of any connection to its name
// (reclaimLeftChannels).
//
// The control thread is a thread of its own (not a pool worker: it lives as
// long as the connection), gets copies of what it needs and its own record,
// and holds the control lock for its whole life, so taking that lock waits
// for it. Lock order when closing: close lock, control lock, send lock,
// receive lock. An object serves one connection: after its close every
// send and receive fails as at a busy lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "nmb/ipc/ipc_control.h"
#include "nmb/ipc/ipc_lock.h"
#include "nmb/ipc/ipc_ring.h"
#include "nmb/ipc/ipc_simplex.h"
#include "nmb/ipc/ipc_types.h"

class Message_t;

class IpcSocket {
public:
    static constexpr unsigned kHandshakeMs = 7000;
    static constexpr unsigned kControlStepMs = 1000;
    // How often the control thread looks whether the messages a closed peer
    // left have been read.
    static constexpr unsigned kDrainStepMs = 2;
    // A closed peer's messages wait this long for a reader that takes none.
    static constexpr unsigned kDrainIdleMs = 1000;
    // The error of a connection whose peer ended without closing it.
    static constexpr int kPeerLost = 129;

    IpcSocket();
    virtual ~IpcSocket();
    IpcSocket(const IpcSocket&) = delete;
    IpcSocket& operator=(const IpcSocket&) = delete;

    bool connect(ExecutionInfo* info, const char* server, unsigned long long bufferSize, bool global);
    bool connectionHandShaking(ExecutionInfo* info, IPC::CONN_MESSAGE& request);
    bool bind(ExecutionInfo* info, const char* name, bool global);
    void closeListener(ExecutionInfo* info);
    bool send(ExecutionInfo* info, Message_t* message, unsigned int milliseconds);
    bool receive(ExecutionInfo* info, Message_t* message, unsigned int milliseconds);
    void close(ExecutionInfo* info, bool fromControlThread);
    void shutDown(ExecutionInfo* info, bool fromControlThread);

    // Checks a connection request received by the listener named server:
    // cuts the name at its last byte, then requires the base-name shape with
    // that server name, a global flag of '0' or '1' and a channel size within
    // limits. False (with a record) when anything does not hold.
    static bool checkRequest(ExecutionInfo* info, IPC::CONN_MESSAGE& request, const char* server);

    // Removes, with a record each, the objects that ended processes left of
    // connections to the listener named server, on either side: every
    // channel named "<base>_0" or "<base>_1" with a base of that server
    // whose block has lost its owner mark (the process that made it has
    // ended), with the channel's two semaphores and its close signal. A
    // block that was never sized (its maker may be between making and
    // marking it) is taken only when it is the connecting side's and the
    // process named in the base has ended. Nothing of a living process, and
    // no other name, is touched. Answers how many channels were removed.
    static unsigned reclaimLeftChannels(ExecutionInfo* info, const char* server);

    uint64_t state() const { return m_state.load(); }
    IpcSimplex* listenerChannel() { return m_listener; }

    // Names read by the framework as a handle's local and peer names.
    char* m_localName;
    char* m_peerName;

protected:
    bool createLocalConnection(ExecutionInfo* info, const char* base);
    bool openRemoteConnection(ExecutionInfo* info, const char* base);
    bool connectToServer(ExecutionInfo* info, const char* server, const char* base);
    bool sendConnectionOK(ExecutionInfo* info);
    bool receiveConnectionOK(ExecutionInfo* info);
    bool startConnectionControlThread(ExecutionInfo* info, const char* name);
    void connectionControlThread();
    void removePeerNames(ExecutionInfo* info);
    // The channel's block was left by a process that has ended (see
    // reclaimLeftChannels); side is the digit the channel name ends with.
    static bool leftByEndedProcess(const std::string& channel, int side);
    // Removes the channel's semaphores and close signal, then its block;
    // true (with a record) when any of them was there.
    static bool removeChannelNames(ExecutionInfo* info, const std::string& channel);
    // A receive that finds the connection ended: true (the end of stream)
    // after an orderly close, false with kPeerLost when the peer ended.
    bool endOrLost(ExecutionInfo* info, Message_t* message);
    void closeConnection(ExecutionInfo* info, bool fromControlThread);
    bool transition(uint64_t to);
    bool moveState(uint64_t from, uint64_t to);

    IpcSimplex* m_listener = nullptr;
    std::atomic<uint64_t> m_state{IPC::ST_CLOSED};
    IpcLockRW m_closeLock;
    IpcLockRW m_sendLock;
    IpcLockRW m_recvLock;
    IpcLockRW m_controlLock;
    IpcControl m_localCtrl;
    IpcControl m_peerCtrl;
    unsigned long long m_bufferSize = 0;
    bool m_global = false;
    uint8_t m_side = 0;
    std::atomic<IpcRing*> m_local{nullptr};
    std::atomic<IpcRing*> m_remote{nullptr};
    // Set by the closing path after it has waited for a running send and
    // receive: later ones fail as at a busy lock.
    std::atomic<bool> m_ioClosed{false};
    std::atomic<int> m_lostCode{0};

    static std::atomic<uint64_t> s_sequence;
    static IpcLockRW s_sequenceLock;
};
