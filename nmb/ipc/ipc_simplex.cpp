/*
 * Carries messages one way over a shared-memory block that holds a header followed by m_chSize
 * bytes, paced by two named semaphores: the receiver grants one piece by releasing m_sndSem, and
 * the sender takes that grant, writes, and releases m_rcvSem, which the receiver waits on before
 * reading. m_grants counts grants given and not yet used, and m_sequence, kept on both sides, must
 * match each message's header. Every send and receive holds m_ioLock through NEW_IO, which also
 * records the kind of call in m_ioKind. closeConnection takes that lock before pulling down the
 * semaphores and the block, waking a running call by releasing the semaphore it waits on, and
 * afterwards m_ioClosed keeps new calls out. m_broken marks a channel out of step with its peer,
 * which the receives refuse.
 */
#include "nmb/ipc/ipc_simplex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "nmb/ipc/ipc_platform.h"
#include "nmb/ipc/ipc_send.h"
#include "nmb/core/message.h"

namespace {
const char* createText(bool create) { return create ? "creating" : "opening"; }
}  // namespace

// Names are indexed by the status value 0 to 7; any larger value gives "unknown status".
const char* IPC::stateName(uint64_t state) {
    static const char* const names[] = {"binding", "accepting", "connecting", "oppening",
                                        "openned", "shuting down", "closing", "closed"};
    return state <= 7 ? names[state] : "unknown status";
}

// Guard for one send or receive: holds m_ioLock for the call and sets m_ioKind to 1 for a send or
// 2 for a receive, the value closeConnection reads to pick the semaphore to wake.
IpcSimplex::NEW_IO::NEW_IO(ExecutionInfo* info, IpcSimplex* channel, int kind)
    : m_locker(info, channel ? &channel->m_ioLock : nullptr) {
    // Once closeConnection has set m_ioClosed, the lock just won is given straight back rather
    // than held for a call.
    if (m_locker.result() == 0 && channel->m_ioClosed.load()) m_locker.release();
    if (m_locker.result() == 0) {
        m_channel = channel;
        channel->m_ioKind = kind;
    } else {
        IPC_REC(info, 3, 78999, "error waiting IO locker");
    }
}

IpcSimplex::NEW_IO::~NEW_IO() {
    // The body runs before m_locker is destroyed, so m_ioKind returns to 0 while m_ioLock is still
    // held.
    if (m_channel) m_channel->m_ioKind = 0;
}

IpcSimplex::IpcSimplex() {}

IpcSimplex::~IpcSimplex() {
    // Unlike close, this waits on m_closeLock instead of trying it, so a close running on another
    // thread ends first; a channel still not closed is then forced down with no peer check.
    ExecutionInfo info;
    IpcLocker g(&info, &m_closeLock, kInfinite);
    if (m_status.load() != IPC::ST_CLOSED) {
        IPC_REC(&info, 3, 78100, "IpcSimplex destructor, the connection %s is shutting down", m_name);
        IPC_REC(&info, 3, 78198, "shutdown, the connection %s is %s", m_name, IPC::stateName(m_status.load()));
        m_status = IPC::ST_SHUTTING_DOWN;
        closeConnection(&info, false);
    }
}

bool IpcSimplex::transition(uint64_t to) {
    // Compare-and-swap against the value just read: it fails only if another thread changed the
    // status in between, and every caller ignores the result.
    uint64_t v = m_status.load();
    return m_status.compare_exchange_strong(v, to);
}

bool IpcSimplex::open(ExecutionInfo* info, bool create, const char* name, unsigned long long size, bool global,
                      IPC::CONNECTION_TYPE type, bool exclusive) {
    // Only a closed channel can be opened; the per-connection counters and flags are reset for the
    // new peer.
    if (m_status.load() != IPC::ST_CLOSED) {
        IPC_REC(info, 3, 78101, "open error, the connection %s isn't closed", m_name);
        return false;
    }
    m_sequence = 0;
    m_creator = create;
    m_connType = type;
    m_grants = 0;
    m_broken = false;
    transition(IPC::ST_OPENING);
    // The range check is on the channel area alone; the header is added on top of it.
    if (size < IPC::kMinChannelSize || size > IPC::kMaxChannelSize) {
        IPC_REC(info, 3, 78103, "error, the size %llu of connection %s is out of range", size, name ? name : "");
        return false;
    }
    m_chSize = size;
    // Every header sits at offset 0 of the block, with the message data from kHeaderSize.
    m_blockSize = size + kHeaderSize;
    if (!IpcSharedMemory::open(info, create, global, name, m_blockSize, exclusive)) {
        IPC_REC(info, 3, 78102, "error, %s connection %s", createText(create), name ? name : "");
        return false;
    }
    char semName[300];
    // Both semaphore names derive from the connection name; the creator makes them, replacing any
    // left over, and the opener needs them to exist already.
    std::snprintf(semName, sizeof semName, "%s_SIMPLEX_RCV", name);
    bool ok = create ? m_rcvSem.create(info, semName, 0, true, IpcSemaphore::REPLACE_EXISTING)
                     : m_rcvSem.open(info, semName, true);
    if (!ok) {
        IPC_REC(info, 3, 78104, "error, %s receive semaphore for connection %s", createText(create), name);
        // shutDown takes down the block and any semaphore already made.
        shutDown(info, false);
        return false;
    }
    std::snprintf(semName, sizeof semName, "%s_SIMPLEX_SND", name);
    ok = create ? m_sndSem.create(info, semName, 0, true, IpcSemaphore::REPLACE_EXISTING)
                : m_sndSem.open(info, semName, true);
    if (!ok) {
        IPC_REC(info, 3, 78105, "error, %s send semaphore for connection %s", createText(create), name);
        shutDown(info, false);
        return false;
    }
    transition(IPC::ST_OPEN);
    return true;
}

void IpcSimplex::takeBackPermission(ExecutionInfo* info) {
    // tryLock gives 0 when the grant given earlier was still unused: it is taken back and m_grants
    // drops by one.
    int r = m_sndSem.tryLock(info);
    if (r == 0) {
        --m_grants;
        return;
    }
    // The peer holds the permission and may be writing: a later piece could
    // land on one still being read. The channel carries nothing more.
    m_broken = true;
    IPC_REC(info, 3, 78129, "receive error, the connection %s is broken, a piece may be in transit", m_name);
}

bool IpcSimplex::send(ExecutionInfo* info, const void* data, unsigned long long length, unsigned int ms,
                      IPC::MESSAGE_TYPE type) {
    NEW_IO io(info, this, 1);
    if (!io.acquired()) {
        IPC_REC(info, 3, 78110, "send error waiting IO locker on connection %s", m_name);
        return false;
    }
    // Waits up to ms for a grant from the receiver; 1 means time out, any other nonzero value an
    // error.
    int r = m_sndSem.lock(info, ms);
    if (r == 1) {
        IPC_REC(info, 3, 78111, "send exited by time out on connection %s", m_name);
        return false;
    }
    if (r != 0) {
        IPC_REC(info, 3, 78112, "send error locking send semaphore on connection %s", m_name);
        return false;
    }
    uint64_t st = m_status.load();
    // The status is read after the grant is won, since a close wakes a waiting send by releasing
    // m_sndSem.
    if (st > IPC::ST_OPEN) {
        IPC_REC(info, 3, 78113, "send error, the connection %s is %s", m_name, IPC::stateName(st));
        return false;
    }
    m_header.type = type;
    m_header.length = length;
    m_header.sequence = m_sequence;
    // A CONNECTION_REQUEST carries the current sequence without advancing it; receive likewise
    // skips its check for that type.
    if (type != IPC::CONNECTION_REQUEST) ++m_sequence;
    if (!IpcSharedMemory::write(info, &m_header, 0, kHeaderSize)) {
        IPC_REC(info, 3, 78114, "error sending message header on connection %s", m_name);
        return false;
    }
    // copy refuses a length above m_chSize here, since kHeaderSize + length must fit in
    // m_blockSize.
    if (length != 0 && !IpcSharedMemory::write(info, data, kHeaderSize, length)) {
        IPC_REC(info, 3, 78115, "error sending message data on connection %s", m_name);
        return false;
    }
    // Posting m_rcvSem hands the written header and data to the waiting receiver.
    if (!m_rcvSem.unlock(info)) {
        IPC_REC(info, 3, 78115, "error releasing receive semaphore on connection %s", m_name);
        return false;
    }
    return true;
}

bool IpcSimplex::receive(ExecutionInfo* info, void* buffer, unsigned long long& length, unsigned int ms) {
    NEW_IO io(info, this, 2);
    if (!io.acquired()) {
        IPC_REC(info, 3, 78120, "receive error waiting IO locker on connection %s", m_name);
        return false;
    }
    if (m_broken) {
        IPC_REC(info, 3, 78128, "receive error, the connection %s is %s", m_name, "broken");
        return false;
    }
    // Each receive grants the peer one send before waiting, and m_grants counts it until the grant
    // is used or taken back.
    if (!m_sndSem.unlock(info)) {
        IPC_REC(info, 3, 78121, "error releasing send semaphore on connection %s", m_name);
        return false;
    }
    ++m_grants;
    int r = m_rcvSem.lock(info, ms);
    // On time out, tryLock tries to take the grant back: success (0) means no sender took it, so
    // the else branch reports a plain time out; failure means a sender holds it and gets up to
    // kPieceWaitMs more.
    if (r == 1 && m_sndSem.tryLock(info) != 0) {
        // The permission was taken: the piece is on its way, or its sender
        // has ended. It is given one more wait before the channel is given
        // up as broken.
        r = m_rcvSem.lock(info, std::min(ms, kPieceWaitMs));
        if (r == 1) {
            m_broken = true;
            IPC_REC(info, 3, 78129, "receive error, the connection %s is broken, a piece may be in transit", m_name);
            return false;
        }
    } else if (r == 1) {
        --m_grants;
        IPC_REC(info, 3, 78122, "receive exited by time out on connection %s", m_name);
        return false;
    }
    if (r != 0) {
        IPC_REC(info, 3, 78123, "error locking receive semaphore on connection %s", m_name);
        // The wait failed with an error, so the grant is taken back or, if a sender already holds
        // it, the channel is marked broken.
        takeBackPermission(info);
        return false;
    }
    uint64_t st = m_status.load();
    if (st != IPC::ST_OPEN) {
        // Woken by a close: the block holds an old header.
        IPC_REC(info, 3, 78128, "receive error, the connection %s is %s", m_name, IPC::stateName(st));
        return false;
    }
    --m_grants;
    if (!IpcSharedMemory::read(info, &m_header, 0, kHeaderSize)) {
        IPC_REC(info, 3, 78124, "error reading message header on connection %s", m_name);
        return false;
    }
    // A header claiming more than the channel area is refused before anything is copied into
    // buffer, which must have room for up to m_chSize bytes.
    if (m_header.length > m_chSize) {
        IPC_REC(info, 3, 78125, "receive error, the size is greater the reserved area on connection %s", m_name);
        return false;
    }
    length = m_header.length;
    if (m_header.type != IPC::CONNECTION_REQUEST) {
        // Both sides advance m_sequence once per message other than a request, so a mismatch shows
        // the two sides out of step.
        if (m_header.sequence != m_sequence) {
            IPC_REC(info, 3, 78126,
                    "error reading message data on connection %s, the sequence mismatch, informed %llu, expected %llu",
                    m_name, static_cast<unsigned long long>(m_header.sequence),
                    static_cast<unsigned long long>(m_sequence));
            return false;
        }
        ++m_sequence;
    }
    // An empty message ends here with buffer untouched.
    if (length == 0) return true;
    if (!IpcSharedMemory::read(info, buffer, kHeaderSize, length)) {
        IPC_REC(info, 3, 78127, "error reading message data on connection %s", m_name);
        return false;
    }
    return true;
}

bool IpcSimplex::send(ExecutionInfo* info, Message_t* message, unsigned int ms) {
    // The transfer itself is sendData, given the total that sendMessage hands to the lambda, with
    // the same ms for each piece.
    return IPC::sendMessage<NEW_IO>(info, this, m_name, true, m_status.load(), m_broken, message,
                                    [&](uint64_t total) { return sendData(info, message->m_data, total, ms); });
}

bool IpcSimplex::sendData(ExecutionInfo* info, const char* data, uint64_t total, unsigned int ms) {
    // Each pass waits for one grant, writes one piece and posts m_rcvSem; with total 0 the loop
    // never runs and nothing is written.
    uint64_t sent = 0;
    while (sent < total) {
        int r = m_sndSem.lock(info, ms);
        if (r == 1) {
            IPC_REC(info, 3, 78132, "send timeout on connection %s", m_name);
            return false;
        }
        if (r != 0) {
            IPC_REC(info, 3, 78133, "send error when locking send semaphore on connection %s", m_name);
            return false;
        }
        uint64_t st = m_status.load();
        // Checked on every piece, so a close in mid-message stops the rest.
        if (st != IPC::ST_OPEN) {
            IPC_REC(info, 3, 78134, "send error, the connection %s is %s", m_name, IPC::stateName(st));
            return false;
        }
        uint64_t piece;
        uint64_t offset;
        if (sent == 0) {
            m_header.type = IPC::DATA;
            m_header.length = total;
            // The sequence advances once per message, with the first piece only.
            m_header.sequence = m_sequence++;
            if (!IpcSharedMemory::write(info, &m_header, 0, kHeaderSize)) {
                IPC_REC(info, 3, 78135, "error sending message header on connection %s", m_name);
                return false;
            }
            // The first piece shares the area with the header, and later pieces use the whole
            // m_chSize from offset 0, over the old header: with m_chSize 4096 a 10000-byte message
            // goes as 4096 - kHeaderSize bytes, then 4096-byte pieces, then a last piece with what
            // remains.
            piece = std::min<uint64_t>(total, m_chSize - kHeaderSize);
            offset = kHeaderSize;
        } else {
            piece = std::min<uint64_t>(total - sent, m_chSize);
            offset = 0;
        }
        if (piece != 0 && !IpcSharedMemory::write(info, data + sent, offset, piece)) {
            IPC_REC(info, 3, 78136, "error sending message data on connection %s", m_name);
            return false;
        }
        sent += piece;
        if (!m_rcvSem.unlock(info)) {
            IPC_REC(info, 3, 78137, "send error releasing remote receive permission semaphore on connection %s",
                    m_name);
            return false;
        }
    }
    return true;
}

bool IpcSimplex::receive(ExecutionInfo* info, Message_t* message, unsigned int ms) {
    // m_broken is tested before the open state, so a broken channel keeps failing even once
    // closed, until the next open resets it.
    if (m_broken) {
        IPC_REC(info, 3, 78128, "receive error, the connection %s is %s", m_name, "broken");
        return false;
    }
    // A channel that is not open returns true with message untouched.
    if (!isOpen()) return true;
    NEW_IO io(info, this, 2);
    if (!io.acquired()) {
        IPC_REC(info, 3, 78141, "receive error waiting IO locker on connection %s", m_name);
        return false;
    }
    uint64_t total = 0;
    uint64_t received = 0;
    bool first = true;
    // The first pass always runs, so a zero-length message still takes one grant and reads its
    // header.
    while (first || received < total) {
        if (!m_sndSem.unlock(info)) {
            IPC_REC(info, 3, 78142, "receive, error releasing remote send permission semaphore on connection %s",
                    m_name);
            return false;
        }
        ++m_grants;
        // A message once begun is owed in full: its later pieces are waited
        // for within the piece deadline, whatever the wait for its start.
        int r = m_rcvSem.lock(info, first ? ms : std::min(ms, kPieceWaitMs));
        if (r != 0) {
            if (r == 1)
                IPC_REC(info, 3, 78143, "receive time out on connection %s", m_name);
            else
                IPC_REC(info, 3, 78144, "receive, error locking receive semaphore on connection %s", m_name);
            takeBackPermission(info);
            // Part of a message was taken: what follows is out of step.
            if (!first) m_broken = true;
            return false;
        }
        // Only the closing path's wake-up ends the receive: a piece posted
        // before the close began is read (the peer's last message before
        // its close arrives). Once the wake-up has begun, the unit taken may
        // be either: after the peer's own end (it writes nothing more) a
        // block holding the next message's header holds that message.
        if (m_waking.load() && !(first && m_peerEnded.load() && nextMessageWaits(info))) return true;
        // m_grants drops only for a piece that is read; the wake-up return above leaves it and
        // message as they were.
        --m_grants;
        uint64_t piece;
        uint64_t offset;
        if (first) {
            first = false;
            if (!IpcSharedMemory::read(info, &m_header, 0, kHeaderSize)) {
                IPC_REC(info, 3, 78146, "receive error, reading message header on connection %s", m_name);
                return false;
            }
            // Only DATA messages come this way; any other type at offset 0 leaves this reader
            // unable to follow the peer, so the channel is marked broken.
            if (m_header.type != IPC::DATA) {
                m_broken = true;
                IPC_REC(info, 3, 78150, "receive error, unknown message type %u on connection %s",
                        static_cast<unsigned>(m_header.type), m_name);
                return false;
            }
            // Unlike a wrong type, a sequence mismatch returns without marking the channel broken.
            if (m_header.sequence != m_sequence) {
                IPC_REC(info, 3, 78147,
                        "error reading message data on connection %s, the sequence mismatch, informed %llu, "
                        "expected %llu",
                        m_name, static_cast<unsigned long long>(m_header.sequence),
                        static_cast<unsigned long long>(m_sequence));
                return false;
            }
            ++m_sequence;
            total = m_header.length;
            if (total > IPC::kMaxMessageSize) {
                // The rest of the pieces would never be asked for: the
                // channel is out of step with its peer from here on.
                m_broken = true;
                IPC_REC(info, 3, 78149,
                        "receive error, the message size %llu is greater than the limit on connection %s",
                        static_cast<unsigned long long>(total), m_name);
                return false;
            }
            if (total != 0) {
                // A failed allocation also breaks the channel, since the pieces that follow would
                // never be asked for.
                if (!message->allocData(static_cast<uint32_t>(total))) {
                    m_broken = true;
                    IPC_REC(info, 3, 78149,
                            "receive error, the message size %llu is greater than the limit on connection %s",
                            static_cast<unsigned long long>(total), m_name);
                    return false;
                }
            }
            // Piece sizes are cut exactly as in sendData, so each grant matches one piece the
            // sender writes.
            piece = std::min<uint64_t>(total, m_chSize - kHeaderSize);
            offset = kHeaderSize;
        } else {
            piece = std::min<uint64_t>(total - received, m_chSize);
            offset = 0;
        }
        if (piece != 0 && !IpcSharedMemory::read(info, message->m_data + received, offset, piece)) {
            IPC_REC(info, 3, 78148, "receive error, reading message data on connection %s", m_name);
            return false;
        }
        received += piece;
    }
    // received equals total here, as each pass adds the piece it read.
    message->m_size = static_cast<uint32_t>(received);
    return true;
}

bool IpcSimplex::nextMessageWaits(ExecutionInfo* info) {
    // Reads the header at offset 0 without taking anything: true when it is a DATA header carrying
    // the sequence this side expects next, which a header already read no longer does, since
    // m_sequence has moved past it.
    HEADER h{0, 0, 0};
    return IpcSharedMemory::read(info, &h, 0, kHeaderSize) && h.type == IPC::DATA && h.sequence == m_sequence;
}

void IpcSimplex::close(ExecutionInfo* info) {
    // A try lock: while another close or shutdown runs, this call returns at once.
    IpcTryLocker g(info, &m_closeLock);
    if (g.result() != 0) return;
    uint64_t st = m_status.load();
    // An open channel closes in order (ST_CLOSING), a channel still setting up is shut down, and
    // later states need nothing.
    if (st < IPC::ST_SHUTTING_DOWN) {
        transition(st == IPC::ST_OPEN ? IPC::ST_CLOSING : IPC::ST_SHUTTING_DOWN);
        closeConnection(info, false);
    }
}

void IpcSimplex::shutDown(ExecutionInfo* info, bool verifyPeer) {
    // Only states up to ST_OPEN are shut down; verifyPeer asks closeConnection to wait for a send
    // the peer may have under way.
    IpcTryLocker g(info, &m_closeLock);
    if (g.result() != 0) return;
    uint64_t st = m_status.load();
    if (st <= IPC::ST_OPEN) {
        IPC_REC(info, 3, 78198, "shutdown, the connection %s is %s", m_name, IPC::stateName(st));
        transition(IPC::ST_SHUTTING_DOWN);
        closeConnection(info, verifyPeer);
    }
}

void IpcSimplex::closeConnection(ExecutionInfo* info, bool verifyPeer) {
    uint64_t st = m_status.load();
    if (st != IPC::ST_CLOSING)
        IPC_REC(info, 3, 78180, "shutdown in progress, the connection %s is %s", m_name, IPC::stateName(st));
    // again is true when an earlier pass already closed IO and released m_ioLock, so the lock is
    // not sought a second time.
    const bool again = m_ioClosed.load();
    // tryLock gives 0 when no call holds m_ioLock and 1 when one is running.
    int r = again ? 0 : m_ioLock.tryLock(info);
    if (r == 1 && st == IPC::ST_CLOSING && m_ioKind.load() == 2) {
        // An orderly close (the peer signalled its end, or this side closes):
        // a piece the peer posted before it is taken by the waiting receive
        // before that receive is woken, within a bound.
        for (int i = 0; i < 200 && m_rcvSem.isOpen() && m_rcvSem.value() > 0; ++i) nmb::ipcsys::sleepMs(1);
        // The wait above lasts at most 200 passes of 1 ms and ends early once m_rcvSem has no
        // units left.
        r = m_ioLock.tryLock(info);
    }
    // Set before the first wake-up, so the woken receive can tell the unit it takes may be the
    // close's.
    if (r == 1) m_waking = true;
    if (r == 1) {
        // Each round sleeps 1, 2, 4 up to 64 ms, then 128 ms at a time, with the last sleep cut so
        // the round totals 7001 ms; a record is then made unless shutting down, and a new round
        // begins. The loop ends only when tryLock stops reporting busy.
        unsigned step = 1;
        unsigned total = 0;
        for (;;) {
            int kind = m_ioKind.load();
            // Each pass releases the semaphore the running call waits on: m_rcvSem for a receive,
            // m_sndSem for a send.
            if (kind == 2 && m_rcvSem.isOpen() && !m_rcvSem.unlock(info))
                IPC_REC(info, 3, 78181, "clear, error unlocking receive semaphore on connection %s", m_name);
            if (kind == 1 && m_sndSem.isOpen() && !m_sndSem.unlock(info))
                IPC_REC(info, 3, 78182, "clear, error unlocking send semaphore on connection %s", m_name);
            nmb::ipcsys::sleepMs(step);
            total += step;
            r = m_ioLock.tryLock(info);
            if (r != 1) break;
            if (step <= 99) step *= 2;
            if (total + step > 7001) step = 7001 - total;
            if (total > 7000) {
                if (m_status.load() != IPC::ST_SHUTTING_DOWN)
                    IPC_REC(info, 3, 78182, "clear, timeout waiting %s operation on connection %s, shutdown in progress",
                            kind == 1 ? "send" : "receive", m_name);
                step = 1;
                total = 0;
            }
        }
    }
    if (r != 0) {
        // The IO lock cannot be had: closing without it could pull the
        // semaphores from under a running operation, so the close is given up.
        IPC_REC(info, 3, 78183, "clear, error waiting IO locker on connection %s", m_name);
        return;
    }
    // m_ioClosed is set while the lock is held and before it is released, so a call that wins the
    // lock next sees it.
    if (!again) {
        m_ioClosed = true;
        m_ioLock.unlock(info);
    }
    // Only the creator waits for the peer's send, and only when asked to.
    if (m_creator && verifyPeer && !verifyPeerSending(info))
        IPC_REC(info, 3, 78181, "error waiting remote send in progress, the connection %s is %s", m_name,
                "shuting down");
    // The semaphores go before the block, and the status becomes ST_CLOSED last, which lets open
    // and the destructor treat the channel as closed.
    if (m_sndSem.isOpen() && !m_sndSem.close(info))
        IPC_REC(info, 3, 78184, "error closing send semaphore on connection %s", m_name);
    if (m_rcvSem.isOpen() && !m_rcvSem.close(info))
        IPC_REC(info, 3, 78185, "error closing receive semaphore on connection %s", m_name);
    IpcSharedMemory::close(info);
    m_status = IPC::ST_CLOSED;
}

bool IpcSimplex::verifyPeerSending(ExecutionInfo* info) {
    // With either semaphore already closed there is nothing to wait on.
    if (!m_sndSem.isOpen() || !m_rcvSem.isOpen()) return true;
    // Without a permission outstanding the peer cannot be writing.
    if (m_grants.load() <= 0) return true;
    // 0 means the outstanding grant was unused and is now taken back; 1 means the peer holds it
    // and may be writing, so its post on m_rcvSem is awaited for up to kPeerWaitMs.
    int r = m_sndSem.tryLock(info);
    if (r == 0) {
        --m_grants;
        return true;
    }
    if (r == 1) {
        int w = m_rcvSem.lock(info, kPeerWaitMs);
        if (w == 0) {
            --m_grants;
            return true;
        }
        if (w == 1)
            IPC_REC(info, 3, 78161, "close, timeout waiting receive semaphore for connection %s", m_name);
        else
            IPC_REC(info, 3, 78162, "close, error waiting receive semaphore for connection %s", m_name);
        return false;
    }
    // Any other tryLock result is an error.
    IPC_REC(info, 3, 78163, "close, error waiting send semaphore for connection %s", m_name);
    return false;
}
