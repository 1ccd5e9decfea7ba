// What a session has sent toward the broker, and what it holds to send:
//
//  - sendSequence, the sequence number of the last message sent (999,999 is
//    followed by 0), and sentTotal, the running total of the data bodies
//    sent (with the wrap of session_recovery.h);
//  - the retention list: the data messages already sent, oldest first, each
//    with the header it was sent with, kept so that what the broker lacks
//    after a break can be sent again; retainedBytes is the sum of their
//    bodies;
//  - the scrap list: the Buffers waiting to be sent, in sending order: client
//    data that came while sending was held back (running total 0), and after
//    a recovery the resend (each with the total it was first sent with)
//    ahead of it.
//
// Its rules: keep a message just framed for the broker (and trim the list to
// its limit), plan the resend from the broker's total, move that resend onto
// the scrap list, and release every Buffer back to the pool.
//
// The limit of the retention list is the configured minimum
// (CLIENT_RETENTION_SIZE) plus what the broker's TCP has not acknowledged,
// up to a cap (retentionLimitFor). That count comes from the owner, which
// asks the broker socket; the list asks for it only once it holds more than
// the minimum, and then once every 32 messages (in between, what was sent
// since can only have added to the kernel's queue).
//
// The list is bounded by memory as well as by body bytes: once its Buffers
// would hold more than the minimum, a message whose body fits behind the
// last retained one (in the room one message may carry) is appended to it
// and its own Buffer goes back to the pool. Small client writes then cost
// about one Buffer per room of bytes instead of one per write (8.75 MiB for
// one session of 1-byte writes at the defaults): whatever the write sizes,
// the list holds at most about three times the minimum (Buffers just over
// half full are the worst case). A retained entry is one stretch of the
// stream, its body and the running total at its end, which is all that a
// resend needs: a resend carries the same bytes at the same totals, a joined
// stretch as one message.
//
// No socket, no log: the session logs around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>

#include "gateway/model/buffer.h"
#include "gateway/model/session_recovery.h"

namespace gateway {

class Retention {
public:
    // The bytes the broker's TCP has not yet acknowledged on the current
    // link, as retentionLimitFor takes them (-1: the socket no longer tells;
    // -2: no TCP socket to ask).
    using Unacknowledged = std::function<long long()>;
    // The first Buffer of a resend, from the retained Buffer that the
    // broker's total cuts and the bytes of it to resend: that Buffer itself
    // when it goes whole, else a new one holding its last bytes (the
    // retained one then back in the pool); null when no Buffer could be had
    // (the retained one then untouched).
    using MakeFirst = std::function<Buffer*(Buffer* retained, uint32_t size)>;

    Retention() = default;
    // What the lists still hold goes back to the pool, which outlives them.
    ~Retention() { release(); }
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;

    // The pool every Buffer of both lists comes from and goes back to.
    void setPool(ProtectedList<Buffer>* pool) { m_pool = pool; }
    // Where the unacknowledged bytes are asked; without it they are not
    // told (-1).
    void setUnacknowledged(Unacknowledged ask) { m_unacknowledged = std::move(ask); }

    // A new session: nothing retained, the minimum given, the numbering and
    // the running total from where they start (0 and 0 but in tests). What
    // the lists hold is released first.
    void reset(uint32_t minimum, int sequence = 0, uint32_t total = 0);
    // A new broker socket: its kernel is asked afresh when the list next
    // needs the limit (what the old one had not taken is sent again, and
    // kept again).
    void newLink() {
        m_askedRetentionLimit = 0;
        m_unsentBytes = 0;
    }
    // The broker socket's kernel took the whole of the last send: from now
    // on its unacknowledged count holds those bytes. Until then they are
    // added to what it tells.
    void sendWritten() { m_unsentBytes = 0; }

    // ---- numbering ---------------------------------------------------------
    // The next message to the broker (a data message, a handshake, a probe)
    // takes the next sequence number; returns it.
    int advanceSequence();
    // A data body of this size was sent: the running total grows; returns it.
    uint32_t countSent(uint32_t bodySize);

    // ---- the retention list ------------------------------------------------
    // Keeps a data message just framed (counted and numbered, its header
    // written). It may be joined to the last retained message (its Buffer
    // then goes back to the pool); then the oldest messages leave while more
    // than the limit is held. The last message kept always stays.
    // lastOfSend false: more messages follow in the same send to the broker,
    // whose kernel then cannot acknowledge any of them before the last:
    // the count is asked at the last one rather than before it.
    void keep(Buffer* b, bool lastOfSend = true);
    // The oldest retained messages go back to the pool while more than limit
    // body bytes are held; the last one always stays.
    void trim(uint32_t limit);
    // Data came from the broker: what its TCP has acknowledged meanwhile need
    // not stay (only while the list is past its minimum).
    void trimAcknowledged();
    // What to resend to a broker that received brokerTotal body bytes.
    ResendPlan plan(uint32_t brokerTotal) const;
    // Carries out a SYNC_RESEND plan: its messages leave the retention list
    // and go, in order, to the head of the scrap list, the first made by
    // makeFirst (cut at the broker's total); sentTotal goes back to the
    // broker's total, and each resend brings it forward again as it is sent.
    // Returns how many messages were queued; 0, with nothing changed, for
    // another plan or when makeFirst gave no Buffer.
    size_t moveToScrap(const ResendPlan& plan, const MakeFirst& makeFirst);

    // ---- the scrap list ----------------------------------------------------
    // Appends a Buffer to be sent after what is already waiting.
    void hold(Buffer* b) { m_scrapList.push_back(b); }
    // The oldest Buffer waiting, taken off the list; null when none waits.
    Buffer* takeScrap();

    // Every Buffer of the scrap list, then of the retention list, goes back
    // to the pool; nothing is retained.
    void release();

    // ---- what it holds -----------------------------------------------------
    int sendSequence() const { return m_sendSequence; }
    uint32_t sentTotal() const { return m_sentTotal; }
    const std::list<Buffer*>& retentionList() const { return m_retentionList; }
    uint32_t retainedBytes() const { return m_retainedBytes; }
    // The configured minimum.
    uint32_t retentionLimit() const { return m_retentionLimit; }
    const std::list<Buffer*>& scrapList() const { return m_scrapList; }

private:
    // The limit now, for a message of `adding` bytes (header included)
    // about to be kept: asked of the owner when it was not yet, or every 32
    // calls (held back while mayAsk is false, but for the first time), plus
    // what was kept but not yet taken by the kernel (which its count cannot
    // hold) as far as the minimum does not hold it; in between, the last
    // answer plus what was kept since.
    uint32_t limitNow(uint32_t adding, bool mayAsk = true);
    // Body bytes one pool Buffer holds behind its header.
    uint32_t bodyRoom() const;
    void giveBack(Buffer* b);

    ProtectedList<Buffer>* m_pool = nullptr;
    Unacknowledged m_unacknowledged;
    int m_sendSequence = 0;
    uint32_t m_sentTotal = 0;
    std::list<Buffer*> m_retentionList;
    // Nodes that left the retention list, for its next entries (no
    // allocation per message kept); emptied with the list.
    std::list<Buffer*> m_retentionNodes;
    uint32_t m_retentionLimit = 0;
    uint32_t m_retainedBytes = 0;
    // The limit the owner's count last gave (0: ask it next), the bytes kept
    // since, and the calls since.
    uint32_t m_askedRetentionLimit = 0;
    uint32_t m_sentSinceAsked = 0;
    // Body bytes kept since the kernel last took a whole send.
    uint32_t m_unsentBytes = 0;
    uint32_t m_callsSinceAsked = 0;
    std::list<Buffer*> m_scrapList;
};

}  // namespace gateway
