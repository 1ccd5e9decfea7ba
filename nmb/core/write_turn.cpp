// The write turn and the write bound of a socket handle (see write_turn.h).
// The log lines keep the engine's tag: they are the engine's send turn.
#define NMB_LOG_TAG "ENG"

#include "nmb/core/write_turn.h"

#include <sys/socket.h>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/core/socket_layer.h"

namespace nmb {

bool WriteTurn::take(Message_t* message) {
    CS__Guard_t g(m_lock);
    if (m_turn != 0) {
        m_queue.push_back(Queued{message, message->m_id.load()});
        return false;
    }
    m_turn = message->m_id.load();
    return true;
}

bool WriteTurn::finished(uint32_t id) {
    CS__Guard_t g(m_lock);
    if (m_turn != id) {
        NMB_LOG(LOG_E) << "envio completado fora de sua vez m_id=" << id << " vez de m_id=" << m_turn;
        return false;
    }
    if (!m_queue.empty()) return true;
    m_turn = 0;
    return false;
}

bool WriteTurn::next(uint32_t after, uint32_t handleId, Queued& out) {
    CS__Guard_t g(m_lock);
    if (m_turn != after) {
        NMB_LOG(LOG_E) << "vez de envio de m_id=" << m_turn << ", nao de m_id=" << after << " h_id=" << handleId;
        return false;
    }
    if (m_queue.empty()) {
        m_turn = 0;
        return false;
    }
    out = m_queue.front();
    m_queue.pop_front();
    m_turn = out.id;
    return true;
}

void WriteTurn::reset() {
    CS__Guard_t g(m_lock);
    m_turn = 0;
    m_queue.clear();
}

void passWriteTurn(Context_Manager_t* manager, uint32_t handleId, uint32_t after) {
    if (manager == nullptr) return;
    Handle_t* h = manager->findHandle(handleId);
    Context_t* ctx = h ? manager->findContext(h->m_ctxId.load()) : nullptr;
    if (ctx == nullptr) return;
    CS__Guard_t cg(ctx->m_lock);
    // Under the handle's state lock its socket cannot close; a handle closed
    // or reused meanwhile gave its queued writes back with it.
    CS__Guard_t sg(h->m_stateLock);
    if (h->m_id.load() != handleId || h->m_state.load() == HANDLE_CLOSE || h->m_socket == kInvalidSocket ||
        h->m_type.load() != HANDLE_TYPE_SOCKET)
        return;
    h->passWriteTurn(after);
}

}  // namespace nmb

// ---------------------------------------------------------------------------
// The handle's side: posting writes and reads under the turn and the bound
// ---------------------------------------------------------------------------

int Handle_t::postWrite(Message_t* message) {
    uint64_t n = message->m_capacity;
    m_writeBacklog += n;
    if (!m_writeTurn.take(message)) {
        // Behind the send on its way: it starts when the turn comes to it.
        m_state = HANDLE_WORKING;
        m_writing = true;
        return 0;
    }
    int rc = SocketSend(message);
    if (rc != 0) {
        writeDone(n);
        // The poster hears of it; the turn goes to a write queued meanwhile.
        passWriteTurn(message->m_id.load());
    }
    return rc;
}

// A queued write that cannot be started is completed with its error by the
// engine, where its completion passes the turn on; failing that the
// connection is shut down, so that its context learns of the failure from
// its next read and closes the handle with the write.
void Handle_t::passWriteTurn(uint32_t after) {
    const uint32_t hid = m_id.load();
    nmb::WriteTurn::Queued q;
    while (m_writeTurn.next(after, hid, q)) {
        after = q.id;
        Message_t* m = q.message;
        CS__Guard_t mg(m->m_lock);
        // Given back with a closed handle, or taken anew meanwhile: the turn
        // goes on to the next.
        if (m->m_id.load() != q.id || m->m_status.load() != MSG_POSTED || m->m_handleId.load() != hid) continue;
        int rc = SocketSend(m);
        if (rc == 0) return;
        NMB_LOG(LOG_E) << "erro " << rc << " ao iniciar envio enfileirado m_id=" << q.id << " h_id=" << hid;
        const nmb::SocketOps* ops = nmb::socketOps();
        if (ops->completeLater && ops->completeLater(m, rc)) return;
        if (m_socket != nmb::kInvalidSocket) ::shutdown(m_socket, SHUT_RDWR);
        return;
    }
}

int Handle_t::postRead(Message_t* message) {
    if (m_writeBound != 0 && m_writeBacklog.load() > m_writeBound && m_waitingRead == nullptr) {
        // Back-pressure: the peer is read from again once it has taken most
        // of what it is owed.
        m_waitingRead = message;
        m_waitingReadId = message->m_id.load();
        nmb::traceHandleMessage("Post_Message/read_waits_for_writes", message);
        return 0;
    }
    int rc = SocketReceive(message);
    if (rc != 0) return rc;
    if (m_recvTimer->m_configured) {
        m_recvTimer->start(message);
        nmb::traceHandleMessage("Post_Message/started_timeout", message);
    }
    return 0;
}

void Handle_t::writeDone(uint64_t n) {
    uint64_t now = m_writeBacklog.load();
    m_writeBacklog = now > n ? now - n : 0;
    if (m_waitingRead && m_writeBacklog.load() <= m_writeBound / 2) startWaitingRead();
}

void Handle_t::startWaitingRead() {
    Message_t* m = m_waitingRead;
    uint32_t id = m_waitingReadId;
    m_waitingRead = nullptr;
    m_waitingReadId = 0;
    CS__Guard_t g(m->m_lock);
    // Released with a close meanwhile, or taken anew: nothing waits.
    if (m->m_id.load() != id || m->m_status.load() != MSG_POSTED || m->m_handleId.load() != m_id.load()) return;
    int rc = SocketReceive(m);
    if (rc == 0) {
        if (m_recvTimer->m_configured) m_recvTimer->start(m);
        return;
    }
    // The read cannot be armed: the connection fails as a read that fails
    // at once would make it, from its next event.
    NMB_LOG_AT("HND", log_nmb::LOG_E) << "erro " << rc << " ao iniciar leitura que aguardava envios m_id=" << id
                                      << " h_id=" << m_id.load();
    if (m_type.load() == HANDLE_TYPE_SOCKET && m_socket != nmb::kInvalidSocket) ::shutdown(m_socket, SHUT_RDWR);
}
