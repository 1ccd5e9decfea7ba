/*
 * Joins two processes through a pair of one-way ring channels, one created by each side and named
 * "<base>_0" (connecting side) or "<base>_1" (accepting side), plus one control semaphore per side
 * that signals a close. connect builds a base name, creates its channel, sends a request over the
 * server's listener, waits for CONNECTION_OK, then opens the acceptor's channel and answers OK;
 * connectionHandShaking runs the mirrored steps for the request a listener received. A detached
 * control thread holds m_controlLock while the connection lives and watches the peer's signal.
 * m_state changes by compare-and-swap; close and shutDown are serialised by a try-lock on
 * m_closeLock and both end in closeConnection, which frees the channels once no send or receive is
 * inside. bind and closeListener also remove channel objects left by ended processes.
 */
#include "nmb/ipc/ipc_socket.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "nmb/ipc/ipc_platform.h"
#include "nmb/core/message.h"

namespace {
constexpr unsigned kInfinite = 0xFFFFFFFFu;
// Size of each name buffer; snprintf into it truncates to 253 characters plus the terminator.
constexpr size_t kNameBuffer = 254;

// Accepts 1 to 20 decimal digits, 20 being the length of the largest 64-bit value printed in
// decimal.
bool allDigits(const char* p, size_t n) {
    if (n == 0 || n > 20) return false;
    for (size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

// "<digits>_<digits>_<16 upper hex>_<server>": a connection's base name.
bool isBaseName(const std::string& name, const char* server) {
    // Example with server "srv": "4242_7_00FF00FF00FF00FF_srv" passes; "4242__..." fails (empty
    // field), and lowercase hex fails at the 16-character check.
    if (!server || name.size() > IPC::kMaxBaseName || name.find('/') != std::string::npos) return false;
    size_t at = 0;
    for (int field = 0; field < 2; ++field) {
        size_t u = name.find('_', at);
        if (u == std::string::npos || !allDigits(name.data() + at, u - at)) return false;
        at = u + 1;
    }
    // After the two numeric fields there must be room for 16 hex characters and the '_' that
    // follows them.
    if (name.size() < at + 17) return false;
    for (size_t i = at; i < at + 16; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])) && !(name[i] >= 'A' && name[i] <= 'F')) return false;
    // The tail must equal the server name exactly, not just start with it.
    return name[at + 16] == '_' && name.compare(at + 17, std::string::npos, server) == 0;
}

// A channel of a connection to the server: its base name, "_" and the side
// digit (0 for the connecting side's, 1 for the accepting side's).
bool isChannelName(const std::string& name, const char* server, int* side) {
    size_t n = name.size();
    // Example: "4242_7_00FF00FF00FF00FF_srv_1" ends in "_1", its first n - 2 characters are
    // checked as a base name and side becomes 1.
    if (n < 3 || name[n - 2] != '_' || (name[n - 1] != '0' && name[n - 1] != '1')) return false;
    if (!isBaseName(name.substr(0, n - 2), server)) return false;
    *side = name[n - 1] - '0';
    return true;
}
}  // namespace

// Per-process counter that keeps base names of one process distinct; taken under s_sequenceLock in
// connect.
std::atomic<uint64_t> IpcSocket::s_sequence{0};
IpcLockRW IpcSocket::s_sequenceLock;

IpcSocket::IpcSocket() : m_localName(new char[kNameBuffer]), m_peerName(new char[kNameBuffer]) {
    // Both names start empty so logging or removal before they are set sees an empty string.
    m_localName[0] = '\0';
    m_peerName[0] = '\0';
}

IpcSocket::~IpcSocket() {
    ExecutionInfo info;
    // Repeats until closed: a close that loses its compare-and-swap leaves the state unchanged and
    // is tried again.
    while (m_state.load() != IPC::ST_CLOSED) {
        int r = m_closeLock.lock(&info, kInfinite);
        if (r != 0)
            IPC_REC(&info, 3, 78900,
                    "IpcSocket destructor, close lock semaphore error on connection %s is %s, shutting down",
                    m_localName, IPC::stateName(m_state.load()));
        // Shuts down even when the close lock could not be taken, and only releases it when it
        // was.
        if (m_state.load() != IPC::ST_CLOSED) {
            transition(IPC::ST_SHUTTING_DOWN);
            IPC_REC(&info, 3, 78901, "IpcSocket destructor, the connection %s is %s, shutting down", m_localName,
                    IPC::stateName(m_state.load()));
            closeConnection(&info, false);
        }
        if (r == 0) m_closeLock.unlock(&info);
    }
    // Waits for a control thread still leaving.
    if (m_controlLock.lock(&info, kInfinite) == 0) m_controlLock.unlock(&info);
    delete[] m_localName;
    delete[] m_peerName;
    m_localName = m_peerName = nullptr;
}

// Succeeds only from the given state, so a close that moved the state in the meantime makes it
// fail.
bool IpcSocket::moveState(uint64_t from, uint64_t to) { return m_state.compare_exchange_strong(from, to); }

// Succeeds from whatever state it reads; fails only if the state changes between the load and the
// swap.
bool IpcSocket::transition(uint64_t to) {
    uint64_t v = m_state.load();
    return m_state.compare_exchange_strong(v, to);
}

bool IpcSocket::checkRequest(ExecutionInfo* info, IPC::CONN_MESSAGE& request, const char* server) {
    // Forces a terminator so the peer's name can be read as a C string whatever bytes it sent.
    request.name[sizeof request.name - 1] = '\0';
    const char* name = request.name;
    bool ok = isBaseName(name, server);
    ok = ok && (request.global == '0' || request.global == '1');
    // The channel must at least hold a CONN_MESSAGE, since the handshake's OK message travels
    // through it.
    ok = ok && request.bufferSize >= sizeof(IPC::CONN_MESSAGE) && request.bufferSize <= IPC::kMaxChannelSize;
    if (!ok)
        IPC_REC(info, 3, 78919, "accept handshaking error, invalid connection request '%s', size: %llu", name,
                static_cast<unsigned long long>(request.bufferSize));
    return ok;
}

bool IpcSocket::createLocalConnection(ExecutionInfo* info, const char* base) {
    // The connecting side (m_side 1) creates "<base>_0", the accepting side "<base>_1".
    std::snprintf(m_localName, kNameBuffer, "%s_%d", base, 1 - m_side);
    IpcRing* ch = new IpcRing;
    // The accepting side's name comes from another process: it must be new.
    if (!ch->open(info, true, m_localName, m_bufferSize, m_global, m_side == 0)) {
        IPC_REC(info, 3, 78913, "error creating local connection '%s'", m_localName);
        ch->shutDown(info);
        delete ch;
        return false;
    }
    m_local = ch;
    // On failure m_local stays set; the caller's shutDown frees it in closeConnection.
    if (!m_localCtrl.create(info, m_localName)) {
        IPC_REC(info, 2, 78914, "error creating local control connection semaphore for '%s'", m_localName);
        return false;
    }
    return true;
}

bool IpcSocket::openRemoteConnection(ExecutionInfo* info, const char* base) {
    // Opens the channel the other side created, whose digit is this side's m_side.
    std::snprintf(m_peerName, kNameBuffer, "%s_%d", base, m_side);
    IpcRing* ch = new IpcRing;
    if (!ch->open(info, false, m_peerName, m_bufferSize, m_global)) {
        IPC_REC(info, 3, 78910, "error open remote connection %s", m_peerName);
        ch->shutDown(info);
        delete ch;
        return false;
    }
    m_remote = ch;
    if (!m_peerCtrl.open(info, m_peerName)) {
        IPC_REC(info, 2, 78914, "error creating remote control connection semaphore for '%s'", m_localName);
        return false;
    }
    return true;
}

bool IpcSocket::connectToServer(ExecutionInfo* info, const char* server, const char* base) {
    IpcSimplex listener;
    // Opened without create: the server created the listener and receives on it, this side only
    // sends its request.
    if (!listener.open(info, false, server, sizeof(IPC::CONN_MESSAGE), false, IPC::LISTENER)) {
        IPC_REC(info, 3, 78910, "error, there isn't server %s listening", server);
        listener.shutDown(info, false);
        return false;
    }
    IPC::CONN_MESSAGE request;
    std::memset(&request, 0, sizeof request);
    request.bufferSize = m_bufferSize;
    request.global = m_global ? '1' : '0';
    std::snprintf(request.name, sizeof request.name, "%s", base);
    // The request carries this side's base name, buffer size and global flag, which the acceptor
    // checks in checkRequest.
    if (!listener.send(info, &request, sizeof request, kHandshakeMs, IPC::CONNECTION_REQUEST)) {
        listener.shutDown(info, false);
        return false;
    }
    listener.close(info);
    return true;
}

bool IpcSocket::sendConnectionOK(ExecutionInfo* info) {
    IPC::CONN_MESSAGE ok;
    std::memset(&ok, 0, sizeof ok);
    ok.bufferSize = m_bufferSize;
    ok.global = m_global ? '1' : '0';
    std::snprintf(ok.name, sizeof ok.name, "%s", m_localName);
    IpcRing* ch = m_remote.load();
    if (!ch || !ch->send(info, &ok, sizeof ok, kHandshakeMs, IPC::CONNECTION_OK)) {
        IPC_REC(info, 3, 78918, "error sending remote connection OK message");
        return false;
    }
    return true;
}

bool IpcSocket::receiveConnectionOK(ExecutionInfo* info) {
    IpcRing* ch = m_local.load();
    // The whole channel may be filled by the peer: the buffer has its size.
    std::string buffer(static_cast<size_t>(m_bufferSize), '\0');
    unsigned long long length = 0;
    if (!ch || !ch->receive(info, &buffer[0], length, kHandshakeMs)) {
        IPC_REC(info, 3, 78916, "error receiving remote connection OK message");
        return false;
    }
    // Any message other than CONNECTION_OK on the handshake channel ends the handshake as a
    // failure.
    if (ch->lastType() != IPC::CONNECTION_OK) {
        IPC_REC(info, 3, 78917, "remote connection error");
        return false;
    }
    return true;
}

namespace {
// Arguments of the control thread start; not used by the code shown.
struct ControlStart {
    IpcSocket* socket;
    IpcSemaphore* started;
};
}  // namespace

bool IpcSocket::startConnectionControlThread(ExecutionInfo* info, const char* name) {
    IpcSemaphore started;
    // Starts at zero so the starter blocks until the new thread posts.
    if (!started.create(info, 0u)) {
        IPC_REC(info, 2, info ? info->m_retCode : 0, "error creating start tcontrol thread semaphore for connect to %s",
                name);
        return false;
    }
    try {
        std::thread t([this, &started] {
            // Everything from the starter is used before it is released.
            ExecutionInfo own;
            // The control lock is taken before posting, so once the starter returns,
            // closeConnection and the destructor find it held and wait for the thread to end.
            int r = m_controlLock.lock(&own, kInfinite);
            bool posted = started.unlock(&own);
            if (r != 0 || !posted) {
                if (r != 0)
                    IPC_REC_NOW(&own, 2, 78930, "control thread, error locking thread control lock for connection %s",
                                m_localName);
                else
                    IPC_REC_NOW(&own, 2, 78930,
                                "control thread, error unlocking start thread control semaphore for connection '%s'",
                                m_localName);
                // With the control lock held, shuts down as the control thread (so closeConnection
                // does not wait on a lock this thread holds), then lets it go.
                if (r == 0) {
                    shutDown(&own, true);
                    m_controlLock.unlock(&own);
                }
                return;
            }
            connectionControlThread();
        });
        t.detach();
    } catch (const std::system_error&) {
        // std::thread throws std::system_error when no thread can be started; nothing was posted
        // then, so the semaphore is closed here.
        IPC_REC(info, 2, 78911, "error starting connection control thread for connect to %s", name);
        started.close(info);
        return false;
    }
    // The thread posts on every path, so this wait ends.
    int r = started.lock(info, kInfinite);
    if (r != 0) {
        IPC_REC(info, 2, 78912, "error locking start control thread lock");
        return false;
    }
    if (!started.close(info)) IPC_REC(info, 3, 78986, "error closing connection control parm semaphore for %s", name);
    return true;
}

void IpcSocket::connectionControlThread() {
    ExecutionInfo info;
    bool peerClosed = false;
    uint32_t lastHead = 0;
    unsigned idleMs = 0;
    // Runs while the state is at or before ST_OPEN; a close or shutdown from elsewhere moves it
    // past and ends the loop.
    while (m_state.load() <= IPC::ST_OPEN) {
        if (peerClosed) {
            // The peer has closed in order: what it wrote before is read
            // first, then this side closes (its receive gets the end). A
            // reader that takes nothing for kDrainIdleMs gets the end with
            // the rest unread.
            IpcRing* local = m_local.load();
            uint32_t head = 0;
            if (!local || !local->holdsData(&head) || idleMs >= kDrainIdleMs) {
                close(&info, true);
                break;
            }
            // Example with a 50 ms step: a head unchanged on three looks gives 150 ms idle; any
            // move of the head resets it to zero.
            idleMs = head == lastHead ? idleMs + kDrainStepMs : 0;
            lastHead = head;
            nmb::ipcsys::sleepMs(kDrainStepMs);
            continue;
        }
        // A result of 0 is the peer's close signal, 2 a lost peer; 1 leads to the owner-mark check
        // below, other values are errors.
        int r = m_peerCtrl.wait(&info, kControlStepMs);
        if (r == 1) {
            // The peer's channel outlives the connection's signal: once its
            // owner mark is gone, a close the peer signalled shows now, and
            // otherwise its process has ended.
            IpcRing* remote = m_remote.load();
            if (!remote || !remote->ownerGone(&info)) continue;
            // Owner gone: a signal now present is an ordinary close, otherwise the peer is treated
            // as lost.
            r = m_peerCtrl.wait(&info, 0) == 0 ? 0 : 2;
        }
        if (r == 0) {
            peerClosed = true;
            continue;
        }
        if (r == 2) {
            // Recorded before the shutdown so a later send or receive reports this code.
            m_lostCode = kPeerLost;
            IPC_REC(&info, 2, kPeerLost, "the thread holding the connection %s has exited or been killed",
                    m_peerName);
            shutDown(&info, true);
            removePeerNames(&info);
        } else {
            IPC_REC(&info, 2, 78984, "error waiting control semaphore for remote connection %s shutdown with error",
                    m_peerName);
            // Called as the control thread so closeConnection does not wait on m_controlLock, held
            // by this thread.
            shutDown(&info, true);
        }
        break;
    }
    // Nothing of the object is touched after this.
    m_controlLock.unlock(&info);
}

void IpcSocket::removePeerNames(ExecutionInfo* info) {
    // Only the ended peer's own objects: its channel (block and two
    // semaphores) and its close signal, by the names this side opened.
    std::string peer = m_peerName;
    // Copied first since m_peerName may change while names are removed.
    if (!peer.empty()) removeChannelNames(info, peer);
}

bool IpcSocket::removeChannelNames(ExecutionInfo* info, const std::string& channel) {
    // The block goes last, as in a close: a removal cut short leaves the
    // block by which what is left is found again.
    const std::string names[] = {"IPC_SEM_" + channel + "_SIMPLEX_RCV", "IPC_SEM_" + channel + "_SIMPLEX_SND",
                                 "IPC_SEM_CTRL_" + channel, "SM_" + channel};
    bool removed = false;
    for (size_t i = 0; i < 4; ++i) {
        int rc = i == 3 ? nmb::ipcsys::shmUnlink(names[i].c_str()) : nmb::ipcsys::semUnlink(names[i].c_str());
        // True when any one of the four was removed; a name already missing (kMissing) is neither
        // counted nor logged.
        if (rc == 0) removed = true;
        if (rc != 0 && rc != nmb::ipcsys::kMissing)
            IPC_REC(info, 3, rc, "error removing '%s' of an ended peer", names[i].c_str());
    }
    // Another look (the listener's, the control thread's) may have been
    // first: nothing to say then.
    if (removed)
        IPC_REC_NOW(info, 3, kPeerLost, "the objects of connection %s were left by a process that has ended, removed",
                    channel.c_str());
    return removed;
}

bool IpcSocket::leftByEndedProcess(const std::string& channel, int side) {
    int fd = -1;
    // A block that cannot be opened is not treated as left behind.
    if (nmb::ipcsys::shmOpen(("SM_" + channel).c_str(), &fd) != 0) return false;
    bool gone = false;
    uint64_t size = 0;
    // The size first: a block is marked before it is sized, so one found
    // sized had its mark then, and its owner removes its name before it
    // lets the mark go. A mark missing after that was let go by a process
    // that has ended (or by an owner that closed, whose names are gone
    // already). Looked at the other way round, a block made an instant
    // before could be found unmarked, then sized by its living maker.
    int rc = nmb::ipcsys::shmGetSize(fd, &size);
    if (rc == 0) rc = nmb::ipcsys::shmOwnerGone(fd, &gone);
    nmb::ipcsys::shmClose(fd);
    // Any error on size or mark counts as alive.
    if (rc != 0 || !gone) return false;
    if (size > 0) return true;
    // Never sized: its maker may still be between making and marking it.
    // Only the connecting side's base names its maker's process.
    return side == 0 && !nmb::ipcsys::processRuns(std::strtoull(channel.c_str(), nullptr, 10));
}

unsigned IpcSocket::reclaimLeftChannels(ExecutionInfo* info, const char* server) {
    // Without a server name no channel name can be matched, so nothing is removed.
    if (!server || !*server) return 0;
    std::vector<std::string> blocks, semaphores;
    try {
        if (nmb::ipcsys::listNames(&blocks, &semaphores) != 0) return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    unsigned removed = 0;
    for (const std::string& b : blocks) {
        // Only blocks are scanned; semaphores are reached through their block's channel name.
        if (b.compare(0, 3, "SM_") != 0) continue;
        std::string channel = b.substr(3);
        int side = 0;
        if (!isChannelName(channel, server, &side) || !leftByEndedProcess(channel, side)) continue;
        // Counts channels, not the objects removed from each.
        if (removeChannelNames(info, channel)) ++removed;
    }
    return removed;
}

bool IpcSocket::endOrLost(ExecutionInfo* info, Message_t* message) {
    int lost = m_lostCode.load();
    // No lost code: an ordinary end, returned as success with an empty message.
    if (lost == 0) return true;
    IPC_REC(info, 3, lost, "receive error, the peer of connection %s has ended", m_localName);
    message->m_size = 0;
    message->m_result = lost;
    return false;
}

bool IpcSocket::connect(ExecutionInfo* info, const char* server, unsigned long long bufferSize, bool global) {
    if (m_state.load() != IPC::ST_CLOSED) {
        IPC_REC(info, 3, 78907, "connect handshaking error, the socket isn't closed");
        return false;
    }
    if (!server || std::strlen(server) == 0 || std::strlen(server) > IPC::kMaxServerName) {
        IPC_REC(info, 3, 78909, "connect handshaking error, the server name '%s' must have at least 1 character and no more than %d",
                server ? server : "", static_cast<int>(IPC::kMaxServerName));
        return false;
    }
    uint64_t seq;
    {
        // The counter is taken under the lock so two threads of this process never get the same
        // value.
        IpcLocker g(info, &s_sequenceLock, kInfinite);
        seq = s_sequence.fetch_add(1);
    }
    char base[kNameBuffer];
    // Example: process 4242, sequence 7, server "srv" gives "4242_7_<16 upper hex>_srv", the form
    // isBaseName checks.
    std::snprintf(base, sizeof base, "%llu_%llu_%016llX_%s", nmb::ipcsys::processId(),
                  static_cast<unsigned long long>(seq), nmb::ipcsys::randomToken(), server);
    // The socket is CLOSED here, checked just above, so this moves it to CONNECTING.
    transition(IPC::ST_CONNECTING);
    m_side = 1;
    m_bufferSize = bufferSize;
    m_global = global;
    // Order matters: the local channel must exist before the request names it, and the acceptor's
    // OK arrives on it before this side can open the acceptor's channel.
    bool ok = createLocalConnection(info, base) && connectToServer(info, server, base) && receiveConnectionOK(info) &&
              openRemoteConnection(info, base) && sendConnectionOK(info) && startConnectionControlThread(info, base);
    // Fails if a close moved the state away from CONNECTING during the handshake; the connection
    // is then shut down.
    if (ok && moveState(IPC::ST_CONNECTING, IPC::ST_OPEN)) return true;
    IPC_REC(info, 3, 78908, "connect handshaking error for connection %s", base);
    shutDown(info, false);
    return false;
}

bool IpcSocket::connectionHandShaking(ExecutionInfo* info, IPC::CONN_MESSAGE& request) {
    if (m_state.load() != IPC::ST_CLOSED) {
        IPC_REC(info, 3, 78905, "accept handshaking error, the socket isn't closed");
        return false;
    }
    // A listener's socket carries its server name as local name.
    const std::string server = m_localName;
    if (!server.empty() && !checkRequest(info, request, server.c_str())) return false;
    // Terminates the name also when checkRequest was skipped.
    request.name[sizeof request.name - 1] = '\0';
    m_side = 0;
    transition(IPC::ST_ACCEPTING);
    m_bufferSize = request.bufferSize;
    m_global = request.global == '1';
    const char* base = request.name;
    // Mirrors connect: the connector's channel already exists, so this side opens it and sends OK
    // before waiting for the connector's OK.
    bool ok = createLocalConnection(info, base) && openRemoteConnection(info, base) && sendConnectionOK(info) &&
              receiveConnectionOK(info) && startConnectionControlThread(info, base);
    if (ok && moveState(IPC::ST_ACCEPTING, IPC::ST_OPEN)) return true;
    IPC_REC(info, 3, 78906, "accept handshaking error for connection %s", base);
    shutDown(info, false);
    // A connecting process that ended on the way leaves its channel and
    // close signal to nobody else.
    int side = 0;
    std::string peer = m_peerName;
    // Only a connecting side's channel (side 0) whose maker has ended is removed; a living
    // connector keeps its names.
    if (!server.empty() && isChannelName(peer, server.c_str(), &side) && side == 0 && leftByEndedProcess(peer, side))
        removeChannelNames(info, peer);
    return false;
}

bool IpcSocket::bind(ExecutionInfo* info, const char* name, bool global) {
    if (m_state.load() != IPC::ST_CLOSED) {
        IPC_REC(info, 3, 78903, "bind error, the socket isn't closed");
        return false;
    }
    transition(IPC::ST_BINDING);
    // Kept as the local name so connectionHandShaking and reclaimLeftChannels know the server
    // name.
    std::snprintf(m_localName, kNameBuffer, "%s", name ? name : "");
    m_listener = new IpcSimplex;
    // Created exclusive: binding fails when a listener block of that name already exists.
    if (!m_listener->open(info, true, name, sizeof(IPC::CONN_MESSAGE), global, IPC::LISTENER, true)) {
        IPC_REC(info, 3, 78904, "bind error oppening listener");
        shutDown(info, false);
        return false;
    }
    {
        // Its own record so reclaim messages stay out of the caller's info.
        ExecutionInfo rinfo;
        reclaimLeftChannels(&rinfo, m_localName);
    }
    transition(IPC::ST_OPEN);
    return true;
}

void IpcSocket::closeListener(ExecutionInfo* info) {
    if (m_listener) {
        m_listener->close(info);
        delete m_listener;
        m_listener = nullptr;
        ExecutionInfo rinfo;
        // A second scan at close catches channels left while the listener was open.
        reclaimLeftChannels(&rinfo, m_localName);
    }
    // Set directly, without the close lock or closeConnection.
    m_state = IPC::ST_CLOSED;
}

bool IpcSocket::send(ExecutionInfo* info, Message_t* message, unsigned int ms) {
    bool ok = false;
    bool channelFailed = false;
    uint64_t st = m_state.load();
    if (st != IPC::ST_OPEN) {
        IPC_REC(info, 3, 78940, "send error connection %s is %s", m_localName, IPC::stateName(st));
    } else {
        IpcTryLocker g(info, &m_sendLock);
        // A lock won after a close has marked the socket is given back at once, so it fails like a
        // busy lock.
        if (g.result() == 0 && m_ioClosed.load()) g.release();
        if (g.result() != 0) {
            IPC_REC(info, 3, 78942,
                    "send error when locking send semaphore for connection %s, It can be caused by more than one read "
                    "on queue request or shutdown",
                    m_localName);
        } else {
            IpcRing* remote = m_remote.load();
            st = m_state.load();
            // State and channel are read again under the lock since a close may have run between
            // the first check and the lock.
            if (st != IPC::ST_OPEN || !remote) {
                IPC_REC(info, 3, 78943, "send error connection %s is %s", m_localName, IPC::stateName(st));
            } else if (remote->state() != IPC::ST_OPEN) {
                IPC_REC(info, 3, 78944, "send error connection %s is %s", m_localName,
                        IPC::stateName(remote->state()));
            } else {
                ok = remote->send(info, message, ms);
                channelFailed = !ok;
            }
        }
    }
    if (!ok) {
        message->m_size = 0;
        int lost = m_lostCode.load();
        // The lost code, if any, wins over the return code of info; -1 when there is no info.
        message->m_result = lost != 0 ? lost : info ? static_cast<int>(info->m_retCode) : -1;
    }
    // A send that failed part-way has moved the channel's sequence (and may
    // have left the peer in the middle of a message): nothing further on
    // this connection could be trusted.
    if (channelFailed) shutDown(info, false);
    return ok;
}

bool IpcSocket::receive(ExecutionInfo* info, Message_t* message, unsigned int ms) {
    // Cleared first so every return path leaves a defined result.
    message->m_size = 0;
    message->m_result = 0;
    if (m_state.load() != IPC::ST_OPEN) return endOrLost(info, message);
    IpcTryLocker g(info, &m_recvLock);
    if (g.result() == 0 && m_ioClosed.load()) g.release();
    if (g.result() != 0) {
        IPC_REC(info, 3, 78951,
                "receive error when locking receive semaphore for connection %s, It can be caused by more than one "
                "read on queue request or shutdown",
                m_localName);
        message->m_result = info ? static_cast<int>(info->m_retCode) : -1;
        return false;
    }
    IpcRing* local = m_local.load();
    if (m_state.load() != IPC::ST_OPEN || !local || local->state() != IPC::ST_OPEN) return endOrLost(info, message);
    if (!local->receive(info, message, ms)) {
        message->m_result = info ? static_cast<int>(info->m_retCode) : -1;
        // Released before shutDown: closeConnection waits to take m_recvLock and would otherwise
        // wait on this thread's own hold.
        g.release();
        // The channel is out of step with its peer (or broken): end the
        // connection rather than deliver what follows.
        shutDown(info, false);
        return false;
    }
    // An empty message is the peer's end: success if nothing was lost, otherwise the lost code.
    if (message->m_size == 0) return endOrLost(info, message);
    return true;
}

void IpcSocket::close(ExecutionInfo* info, bool fromControlThread) {
    // A close already under way makes this one return at once rather than wait.
    IpcTryLocker g(info, &m_closeLock);
    if (g.result() != 0) return;
    uint64_t st = m_state.load();
    // A state beyond ST_OPEN is already closing or closed.
    if (st > IPC::ST_OPEN) return;
    // An open connection closes in order; one still in its handshake is shut down.
    transition(st == IPC::ST_OPEN ? IPC::ST_CLOSING : IPC::ST_SHUTTING_DOWN);
    closeConnection(info, fromControlThread);
}

void IpcSocket::shutDown(ExecutionInfo* info, bool fromControlThread) {
    IpcTryLocker g(info, &m_closeLock);
    if (g.result() != 0) return;
    uint64_t st = m_state.load();
    if (st > IPC::ST_OPEN) return;
    IPC_REC(info, 3, 78998, "shutdown, the connection %s is %s", m_localName, IPC::stateName(st));
    transition(IPC::ST_SHUTTING_DOWN);
    closeConnection(info, fromControlThread);
}

void IpcSocket::closeConnection(ExecutionInfo* info, bool fromControlThread) {
    if (m_localCtrl.isOpen()) {
        // The signal lets the peer's control thread see this side's close before the semaphore is
        // closed.
        if (!m_localCtrl.signal(info))
            IPC_REC(info, 3, 78981, "error unlocking local thread control mutex for connection %s", m_localName);
        if (!m_localCtrl.close(info))
            IPC_REC(info, 3, 78982, "error closing connection control mutex for %s", m_localName);
    }
    // The control thread itself holds m_controlLock, so it must not wait on it; other callers wait
    // here until that thread has left.
    if (!fromControlThread) {
        if (m_controlLock.lock(info, kInfinite) == 0)
            m_controlLock.unlock(info);
        else
            IPC_REC(info, 3, 78984, "error locking connection control thread semaphore");
    }
    if (m_peerCtrl.isOpen() && !m_peerCtrl.close(info))
        IPC_REC(info, 3, 78983, "error closing remote connection control mutex for %s", m_peerName);
    uint64_t st = m_state.load();
    IpcRing* local = m_local.load();
    IpcRing* remote = m_remote.load();
    // CLOSING closes each channel in order; any other state shuts them down and logs each.
    if (st == IPC::ST_CLOSING) {
        if (m_listener) m_listener->close(info);
        if (local) local->close(info);
        if (remote) remote->close(info);
    } else {
        if (m_listener) {
            IPC_REC(info, 3, 78999, "shutdown, the connection %s is %s", m_listener->shmName(), IPC::stateName(st));
            m_listener->shutDown(info, false);
        }
        if (local) {
            IPC_REC(info, 3, 78999, "shutdown, the local connection %s is %s", local->shmName(), IPC::stateName(st));
            local->shutDown(info);
        }
        if (remote) {
            IPC_REC(info, 3, 78999, "shutdown, the remote connection %s is %s", remote->shmName(),
                    IPC::stateName(st));
            remote->shutDown(info);
        }
    }
    // Waits for a send and a receive still running; none starts after.
    m_ioClosed = true;
    if (m_sendLock.lock(info, kInfinite) == 0)
        m_sendLock.unlock(info);
    else
        IPC_REC(info, 3, 78986, "error locking send semaphore when clearing connection %s", m_localName);
    if (m_recvLock.lock(info, kInfinite) == 0)
        m_recvLock.unlock(info);
    else
        IPC_REC(info, 3, 78988, "error locking receive semaphore when clearing connection %s", m_localName);
    // Freed only after no send, receive or control thread can still use them.
    delete m_listener;
    m_listener = nullptr;
    delete m_local.exchange(nullptr);
    delete m_remote.exchange(nullptr);
    m_state = IPC::ST_CLOSED;
}
