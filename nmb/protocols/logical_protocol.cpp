// The protocol chain and the common steps of its layers (see the header for
// the invariants).
#define NMB_LOG_TAG "LPR"

#include "nmb/protocols/logical_protocol.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/base/nmb_errors.h"
#include "nmb/base/nmb_thread.h"
#include "nmb/protocols/lp_buffer.h"
#include "nmb/protocols/lp_nimbo.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/core/socket_layer.h"
#include "nmb/core/super_context.h"

namespace {

// Milliseconds from the monotonic clock, so changes to the wall clock do not move the receive
// deadline that read() computes.
int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Pre-incremented by each chain's constructor, so the first chain gets 1. A deferred task compares
// it to tell a chain from a later one on the same handle.
std::atomic<uint64_t> g_chainSerial{0};

// Indexed by protocol type and used only for types 1 to 7. A registered factory takes precedence
// over the built-in TLS and framing layers in the constructor.
Logical_Protocols::LayerFactory g_factories[8] = {};

// Deferred work on its way to a worker: it names the chain by context,
// handle and serial number, never by pointer.
struct DeferredTask {
    // The task is resolved again when it runs: handleId finds the handle, and serial together with
    // the context must match its chain, because the chain may have been destroyed or replaced
    // since the task was queued.
    Context_Manager_t* manager;
    uint32_t contextId;
    uint32_t handleId;
    uint64_t serial;
    Logical_Protocols::Deferred_e kind;
};

// Runs in the context chosen by runEvent. A missing handle, or a chain whose serial or context
// differs, only logs and returns CONTINUE. The close list is swapped out before the loop, so
// closes requested during those HandleClose calls stay in the context's list for a later pass.
Nimbo::Context_Evaluate_e runTask(Context_t* context, void* arg) {
    DeferredTask* t = static_cast<DeferredTask*>(arg);
    Handle_t* handle = t->manager->findHandle(t->handleId);
    if (!handle) {
        OS_PrintError(0, __FILE__, __LINE__,
                      t->kind == Logical_Protocols::DEFER_LEFTOVER
                          ? "Logical_Protocols::readLeftOverCallBack, n\xC3\xA3o tem handle"
                          : "Logical_Protocols::notificationCallback, n\xC3\xA3o tem handle");
        return Nimbo::CONTEXT_CONTINUE;
    }
    Logical_Protocols* chain = handle->m_protocols;
    if (!chain || chain->serial() != t->serial || chain->context() != context) {
        OS_PrintError(0, __FILE__, __LINE__, "Logical_Protocols::notificationCallback, o contexto n\xC3\xA3o bate");
        return Nimbo::CONTEXT_CONTINUE;
    }
    Nimbo::Context_Evaluate_e rc = chain->runDeferred(t->kind);
    // Closes asked for while the chain ran happen now, as after a completion.
    std::vector<uint32_t> later;
    later.swap(context->m_closeLater);
    for (uint32_t id : later) context->HandleClose(id, true);
    return rc;
}

void runDeferredTask(void* arg) {
    // The task is freed here after runEvent returns, so runTask must not keep its pointer.
    DeferredTask* t = static_cast<DeferredTask*>(arg);
    t->manager->runEvent(t->contextId, runTask, t);
    delete t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Logical_Protocol
// ---------------------------------------------------------------------------

Logical_Protocol::Logical_Protocol(LP_Interface* lpi)
    : m_readSize(20480),
      m_lpi(lpi),
      m_handle(lpi->handle),
      m_chain(lpi->chain),
      m_context(lpi->context),
      m_side(0),
      m_state(0),
      m_failed(false),
      m_index(0),
      m_firstReadMs(0) {}

Logical_Protocol::~Logical_Protocol() {}

// m_side records the connection's direction (1 after an accept, 0 after a connect), and
// processError uses it. A completion whose id this layer posted is removed from m_pendingIds. If
// the layer is established by then, the completion goes to ownCompletion; otherwise it still goes
// to evaluate.
Nimbo::Context_Evaluate_e Logical_Protocol::execMessage(Message_t* message) {
    if (Super_Context::s_logLpMessage && m_context) m_context->logMessage(__FILE__, __LINE__, message);
    if (message->m_type == MSG_ACCEPT) m_side = 1;
    if (message->m_type == MSG_CONNECT) m_side = 0;
    if (!m_pendingIds.empty()) {
        uint32_t id = message->m_id;
        for (auto it = m_pendingIds.begin(); it != m_pendingIds.end(); ++it) {
            if (*it != id) continue;
            m_pendingIds.erase(it);
            // The late completion of an operation the layer posted for
            // itself: nobody above asked for it.
            if (m_state & LP_STATE_ESTABLISHED) return ownCompletion(message);
            break;
        }
    }
    return evaluate(message);
}

// With advance, the position moves to the next layer, clamped to the count. Example: with three
// layers, layer 1 hands over to layer 2, and layer 2 hands over to the end. A nonzero result also
// skips the remaining layers. At the end, reads go through deliverRead so saved reads stay in
// order, and every other message goes straight to the context.
Nimbo::Context_Evaluate_e Logical_Protocol::callEncapsulated(Message_t* message, bool advance) {
    size_t count = m_lpi->protocols->size();
    size_t& pos = *m_lpi->position;
    if (advance) pos = m_index + 1 < count ? m_index + 1 : count;
    if (pos < count && message->m_result == 0) return (*m_lpi->protocols)[pos]->execMessage(message);
    pos = count;
    if (message->m_type == MSG_READ) return m_chain->deliverRead(message);
    if (Super_Context::s_logContextMessage) m_context->logMessage(__FILE__, __LINE__, message);
    return m_context->execMessage(message);
}

// Builds a message on the caller's stack whose capacity equals its size. The manager is filled in
// only when the context is a Context_t.
void Logical_Protocol::newMessage(Message_t& m, Message_Type_e type, int value, char* data, unsigned n) {
    m.m_type = type;
    m.m_handleId = m_handle ? static_cast<uint32_t>(m_handle->m_id) : 0;
    m.m_result = value;
    m.m_data = data;
    m.m_size = n;
    m.m_capacity = n;
    Context_t* c = dynamic_cast<Context_t*>(m_context);
    m.m_manager = c ? c->getContext_Manager() : nullptr;
}

Nimbo::Context_Evaluate_e Logical_Protocol::callEncapsulated(Message_Type_e type, int value, char* data,
                                                             unsigned n, bool advance) {
    // The message stays MSG_FREE: its destruction leaves the data alone.
    Message_t m;
    // m_data points at the caller's bytes without copying them, so they must stay valid until the
    // call returns.
    newMessage(m, type, value, data, n);
    return callEncapsulated(&m, advance);
}

// The buffer is cleared after the call whatever its result, so a layer above must take what it
// needs during the call.
Nimbo::Context_Evaluate_e Logical_Protocol::callEncapsulated(NMB_LP_BUFFER& buffer, bool advance) {
    Message_t m;
    newMessage(m, MSG_READ, 0, buffer.data(), buffer.length());
    Nimbo::Context_Evaluate_e rc = callEncapsulated(&m, advance);
    buffer.clear();
    return rc;
}

// Passes an empty read through this layer's own execMessage so that it consumes bytes it already
// holds. runDeferred reaches it after pointing the chain's position at this layer.
Nimbo::Context_Evaluate_e Logical_Protocol::processLeftOverData() {
    Message_t m;
    newMessage(m, MSG_READ, 0, nullptr, 0);
    return execMessage(&m);
}

// HandleRead passes each layer's result as the input to the next lower layer, so the estimate
// closest to the socket decides the read size.
unsigned Logical_Protocol::calcReadSize(unsigned n) {
    m_readSize = estimatedReadSize(n);
    return m_readSize;
}

// Setting the position to the end stops any further layer from running. If the top layer has
// reached its data state, the context gets a fresh accept or connect carrying the code; otherwise
// it gets this message with the code set.
Nimbo::Context_Evaluate_e Logical_Protocol::processError(Message_t* message, int code) {
    m_failed = true;
    message->m_result = code;
    std::vector<Logical_Protocol*>& layers = *m_lpi->protocols;
    *m_lpi->position = layers.size();
    if (!layers.empty() && (layers.back()->m_state & LP_STATE_DATA)) {
        // The context knows the connection: it learns of the failure as a
        // new accept or connect carrying the code.
        Message_t m;
        newMessage(m, m_side == 1 ? MSG_ACCEPT : MSG_CONNECT, code, nullptr, 0);
        if (Super_Context::s_logContextMessage) m_context->logMessage(__FILE__, __LINE__, &m);
        return m_context->execMessage(&m);
    }
    if (Super_Context::s_logContextMessage) m_context->logMessage(__FILE__, __LINE__, message);
    return m_context->execMessage(message);
}

// The timeout counts from this layer's first read and is not restarted by later reads. Example:
// with a 10-second timeout, a read 7.5 s after the first sets the handle timeout to (2500 + 999) /
// 1000 = 3 seconds. A failure from HandleRead goes through processError.
Nimbo::Context_Evaluate_e Logical_Protocol::read(Message_t* message) {
    int timeout = receiveTimeout();
    if (timeout > 0) {
        int64_t now = monotonicMs();
        if (m_firstReadMs == 0) m_firstReadMs = now;
        int64_t remainingMs = static_cast<int64_t>(timeout) * 1000 - (now - m_firstReadMs);
        // Once the deadline has passed the read fails: a timer of 0 seconds
        // would mean no timeout at all.
        if (remainingMs <= 0) return processError(message, kReceiveTimeoutError);
        Context_t* c = dynamic_cast<Context_t*>(m_context);
        if (c && m_handle) c->HandleSetReceiveTimeout(m_handle->m_id, static_cast<int>((remainingMs + 999) / 1000));
    }
    int rc = m_chain->HandleRead(m_readSize, this);
    if (rc != 0) return processError(message, rc);
    return Nimbo::CONTEXT_CONTINUE;
}

// buf needs room for 24 bytes. The 23 characters copied hold the date, the time and the
// three-letter weekday; a year of more than four digits would push part of the weekday out.
char* Logical_Protocol::getDateTime(char* buf) {
    static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %s", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, kDays[tm.tm_wday % 7]);
    std::memcpy(buf, text, 23);
    buf[23] = 0;
    return buf;
}

// ---------------------------------------------------------------------------
// Logical_Protocols
// ---------------------------------------------------------------------------

void Logical_Protocols::setLayerFactory(Protocol_Type_e type, LayerFactory factory) {
    // Types outside 1 to 7 are ignored without a message, and a null factory clears its slot.
    if (type > 0 && type < 8) g_factories[type] = factory;
}

Logical_Protocols::Logical_Protocols(Logical_Protocols_Parms* protocols, Handle_t* handle, Super_Context* context)
    : m_handle(handle),
      m_context(context),
      m_position(0),
      m_search(0),
      m_readPending(false),
      m_readCount(0),
      m_promised(0),
      m_writeOutstanding(false),
      m_serial(++g_chainSerial) {
    // The interface is zeroed before it is wired up. Every layer is given &m_lpi and reaches the
    // shared position and layer list through it. Without parms the chain has no layers and passes
    // everything straight through.
    std::memset(&m_lpi, 0, sizeof m_lpi);
    m_lpi.chain = this;
    m_lpi.handle = handle;
    m_lpi.context = context;
    m_lpi.protocols = &m_protocols;
    m_lpi.position = &m_position;
    if (!protocols) return;
    m_lpi.hasSSL = protocols->m_hasSSL;
    for (Logical_Protocol_Parm* p : protocols->getParms()) {
        Logical_Protocol* layer = nullptr;
        if (p->m_type > 0 && p->m_type < 8 && g_factories[p->m_type]) {
            // For the TLS type, m_param points at a pointer to the TLS context, which is
            // dereferenced only when m_param is not null.
            layer = g_factories[p->m_type](&m_lpi, p);
        } else if (p->m_type == PROTOCOL_SSL) {
            NMB_SSL_Context* ctx = p->m_param ? *static_cast<NMB_SSL_Context**>(p->m_param) : nullptr;
            Logical_Protocol* s = ctx ? makeTlsLayer(&m_lpi, ctx) : nullptr;
            if (!s) {
                // Without its TLS layer the chain would carry clear text:
                // the connection must fail instead.
                OS_PrintError(0, __FILE__, __LINE__, "Logical_Protocols: no TLS session could be made");
                layer = new LP_Refuse(&m_lpi);
            } else {
                layer = s;
            }
        } else if (p->m_type == PROTOCOL_FRAMING) {
            layer = new LP_NIMBO(&m_lpi, p->m_maxFrame);
        }
        // A parm with no factory and no built-in layer adds nothing. Indices are taken from the
        // list's size, so skipped parms leave no gap.
        if (!layer) continue;
        layer->m_index = m_protocols.size();
        m_protocols.push_back(layer);
    }
}

Logical_Protocols::~Logical_Protocols() {
    // Every layer is closed before any is deleted: a layer's close may look
    // at its neighbours, never at a deleted one.
    for (Logical_Protocol* p : m_protocols) p->close();
    if (!m_protocols.empty() && m_handle && m_handle->m_type == HANDLE_TYPE_SOCKET &&
        m_handle->m_socket != nmb::kInvalidSocket) {
        unsigned n = 0;
        // Layer 0 is the one closest to the socket, since HandleWrite encodes from the top down to
        // index 0, so its closing bytes are the ones that can go on the wire.
        const char* bytes = m_protocols.front()->closingData(n);
        // Best effort: the socket closes right after, so nothing is queued.
        // Behind records still waiting to go, it would arrive out of its
        // turn (a TLS peer then reports a bad record, not a cut stream).
        const nmb::SocketOps* ops = nmb::socketOps();
        if (bytes && n && m_handle->writeBacklog() == 0 && ops && ops->sendNow)
            (void)ops->sendNow(m_handle->m_socket, bytes, n);
    }
    for (Logical_Protocol* p : m_protocols) delete p;
    m_protocols.clear();
}

Nimbo::Context_Evaluate_e Logical_Protocols::execMessage(Message_t* message) {
    // A read completion lets HandleRead post the next socket read. A write completion frees the
    // single write slot; the next queued write leaves the backlog before it is posted. If that
    // post fails, the whole remaining backlog is released and the message carries the error,
    // unless it already has one.
    if (message->m_type == MSG_READ) m_readPending = false;
    if (message->m_type == MSG_WRITE && m_writeOutstanding) {
        m_writeOutstanding = false;
        if (!m_writeQueue.empty()) {
            QueuedWrite next = std::move(m_writeQueue.front());
            m_writeQueue.pop_front();
            if (m_handle) m_handle->writeDone(next.bytes());
            int rc = postQueued(next);
            if (rc != 0) {
                // The queued bytes cannot go: the connection fails.
                for (const QueuedWrite& q : m_writeQueue)
                    if (m_handle) m_handle->writeDone(q.bytes());
                m_writeQueue.clear();
                if (message->m_result == 0) message->m_result = rc;
            }
        }
    }
    // A successful read with the end flag or no bytes means the peer ended the stream. It goes
    // through deliverEnd and never through the layers' evaluate.
    if (message->m_type == MSG_READ && message->m_result == 0 && (message->m_end || message->m_size == 0))
        return deliverEnd(message);
    if (message->m_result == 0 && !m_protocols.empty()) {
        m_position = 0;
        return m_protocols[0]->execMessage(message);
    }
    // On a failed completion every layer clears its state, and the message goes straight to the
    // context without passing any layer.
    if (message->m_result != 0)
        for (Logical_Protocol* p : m_protocols) p->clearState();
    if (Super_Context::s_logContextMessage) m_context->logMessage(__FILE__, __LINE__, message);
    return m_context->execMessage(message);
}

Nimbo::Context_Evaluate_e Logical_Protocols::deliverEnd(Message_t* message) {
    message->m_end = true;
    message->m_size = 0;
    if (m_handle) m_handle->m_peerEnded = true;
    // Layers finish what the end completes; what they still send (an HTTP
    // response, a file) goes on, since the peer's end closes one direction.
    for (Logical_Protocol* p : m_protocols) p->peerClosed();
    // The position is set to the end, so no layer runs for this message. With saved reads present,
    // the end is saved behind them and delivered in turn.
    m_position = m_protocols.size();
    // The end of the stream comes after every read kept before it.
    if (!m_saved.empty()) return deliverRead(message);
    if (Super_Context::s_logContextMessage) m_context->logMessage(__FILE__, __LINE__, message);
    return m_context->execMessage(message);
}

Nimbo::Context_Evaluate_e Logical_Protocols::deliverRead(Message_t* message) {
    if (m_protocols.empty()) return m_context->execMessage(message);
    // m_readCount counts context read requests not yet served, and m_promised counts saved reads
    // already scheduled. A read is saved (its bytes copied) whenever older ones wait or nobody
    // asked. A waiting request then becomes a promise, so runDeferred delivers the oldest saved
    // read first.
    if (!m_saved.empty() || m_readCount <= 0) {
        m_saved.push_back(SavedRead{message->m_result, std::string(message->m_data ? message->m_data : "",
                                                                     message->m_data ? message->m_size : 0),
                                    message->m_end});
        if (m_readCount > 0) {
            // A request is waiting but older reads come first.
            --m_readCount;
            ++m_promised;
            schedule(DEFER_SAVED_READ);
        }
        return Nimbo::CONTEXT_CONTINUE;
    }
    --m_readCount;
    if (Super_Context::s_logContextMessage) m_context->logMessage(__FILE__, __LINE__, message);
    return m_context->execMessage(message);
}


// A null caller is a request from the context. It is first served from saved reads that are not
// yet promised, and only otherwise counted. Only one socket read is in flight at a time. Layers
// from just below the caller (or from the top) down to index 0 adjust the size, and the first one
// holding leftover bytes is run deferred instead of reading the socket.
int Logical_Protocols::HandleRead(unsigned size, Logical_Protocol* caller) {
    if (size > kMaxReadSize) size = kMaxReadSize;
    if (m_protocols.empty()) {
        unsigned id = 0;
        return m_context->HandleExecuteRead(m_handle, &id, size);
    }
    if (!caller) {
        if (m_saved.size() > m_promised) {
            ++m_promised;
            schedule(DEFER_SAVED_READ);
            return 0;
        }
        ++m_readCount;
    }
    if (m_readPending) return 0;
    m_readPending = true;
    size_t end = caller ? caller->m_index : m_protocols.size();
    for (size_t i = end; i-- > 0;) {
        Logical_Protocol* p = m_protocols[i];
        size = p->calcReadSize(size);
        if (p->haveLeftOverData()) {
            fireReadLeftOverNotification(p);
            return 0;
        }
    }
    if (size > kMaxReadSize) size = kMaxReadSize;
    if (size == 0) size = 1;
    unsigned id = 0;
    int rc = m_context->HandleExecuteRead(m_handle, &id, size);
    if (rc != 0) {
        m_readPending = false;
        return rc;
    }
    // Ids are recorded only for a caller that is not yet established, so its completion is
    // recognised in execMessage as the layer's own.
    if (caller && !(caller->m_state & LP_STATE_ESTABLISHED)) caller->m_pendingIds.push_back(id);
    return 0;
}

int Logical_Protocols::HandleWrite(const char* data, unsigned length, Logical_Protocol* caller) {
    // Each layer from just below the caller (or from the top) down to index 0 encodes the output
    // of the one above it. An encode error returns before anything is posted or queued.
    size_t end = caller ? caller->m_index : m_protocols.size();
    for (size_t i = end; i-- > 0;) {
        Logical_Protocol* p = m_protocols[i];
        int rc = p->encode(data, length);
        if (rc != 0) return rc;
        data = p->encodedData();
        length = p->encodedDataLength();
    }
    if (m_writeOutstanding && !m_protocols.empty()) {
        // One socket write at a time: the bytes of a stream protocol must
        // leave in the order they were encoded. They count in the handle's
        // write backlog from now.
        m_writeQueue.push_back(QueuedWrite{std::string(data, length), caller});
        if (m_handle) m_handle->writeQueued(length);
        return 0;
    }
    return postWrite(data, length, caller);
}

int Logical_Protocols::HandleWriteFile(const char* data, unsigned length, int fd, uint64_t offset,
                                       uint32_t fileBytes, Logical_Protocol* caller) {
    // w takes fd at once, and its destructor closes fileFd. Even the refused call below, from a
    // caller other than layer 0, therefore closes the descriptor. File bytes bypass encoding,
    // which is why only layer 0 may send them.
    QueuedWrite w(std::string(), caller, fd, offset, fileBytes);
    if (caller == nullptr || caller->m_index != 0) return -1;
    if (m_writeOutstanding) {
        w.data.assign(data, length);
        if (m_handle) m_handle->writeQueued(w.bytes());
        m_writeQueue.push_back(std::move(w));
        return 0;
    }
    int file = w.fileFd;
    // fileFd is cleared before the call, so w's destructor no longer closes the descriptor that
    // HandleExecuteWriteFile was given.
    w.fileFd = -1;
    unsigned id = 0;
    int rc = m_context->HandleExecuteWriteFile(m_handle, &id, data, length, file, offset, fileBytes);
    if (rc != 0) return rc;
    m_writeOutstanding = true;
    caller->m_pendingIds.push_back(id);
    return 0;
}

int Logical_Protocols::postQueued(QueuedWrite& q) {
    // A queued file write hands its descriptor over the same way as HandleWriteFile does, and its
    // completion id is recorded for its caller.
    if (q.fileFd < 0) return postWrite(q.data.data(), static_cast<unsigned>(q.data.size()), q.caller);
    int file = q.fileFd;
    q.fileFd = -1;
    unsigned id = 0;
    int rc = m_context->HandleExecuteWriteFile(m_handle, &id, q.data.data(), static_cast<unsigned>(q.data.size()),
                                               file, q.fileOffset, q.fileBytes);
    if (rc != 0) return rc;
    m_writeOutstanding = true;
    if (q.caller) q.caller->m_pendingIds.push_back(id);
    return 0;
}

Logical_Protocols::QueuedWrite::~QueuedWrite() {
    // Queued file writes that are dropped without being posted, for example when the queue is
    // cleared, close their descriptors here.
    if (fileFd >= 0) ::close(fileFd);
}

int Logical_Protocols::postWrite(const char* data, unsigned length, Logical_Protocol* caller) {
    unsigned id = 0;
    int rc = m_context->HandleExecuteWrite(m_handle, &id, data, length);
    if (rc != 0) return rc;
    // Without layers the write slot is never taken, so such a chain neither queues nor orders its
    // writes.
    m_writeOutstanding = !m_protocols.empty();
    // A layer's own writes are always its own: their completions never
    // reach the layers above or the context.
    if (caller) caller->m_pendingIds.push_back(id);
    return 0;
}

Logical_Protocol* Logical_Protocols::findProtocol(Protocol_Type_e type, Protocol_Type_e subType) {
    for (size_t i = 0; i < m_protocols.size(); ++i) {
        Logical_Protocol* p = m_protocols[i];
        // A subType of 0 matches any sub-protocol. m_search remembers the match so that
        // nextProtocol continues after it; when nothing matches, m_search is set to the end and
        // nextProtocol returns null.
        if (p->protocolType() == type && (subType == 0 || p->subProtocolType() == subType)) {
            m_search = i;
            return p;
        }
    }
    m_search = m_protocols.size();
    return nullptr;
}

Logical_Protocol* Logical_Protocols::nextProtocol(Protocol_Type_e type) {
    for (size_t i = m_search + 1; i < m_protocols.size(); ++i) {
        if (m_protocols[i]->protocolType() == type) {
            m_search = i;
            return m_protocols[i];
        }
    }
    m_search = m_protocols.size();
    return nullptr;
}

void Logical_Protocols::fireReadLeftOverNotification(Logical_Protocol* layer) {
    // There is a single slot for the layer holding leftover bytes, and runDeferred empties it.
    m_lpi.leftOverLayer = layer;
    schedule(DEFER_LEFTOVER);
}

void Logical_Protocols::pointOnlogicalProtocol(Logical_Protocol* layer) {
    // The position becomes the layer's index, or the end when the layer is not in this chain.
    m_position = m_protocols.size();
    for (size_t i = 0; i < m_protocols.size(); ++i)
        if (m_protocols[i] == layer) m_position = i;
}

Nimbo::Context_Evaluate_e Logical_Protocols::runDeferred(Deferred_e kind) {
    if (kind == DEFER_LEFTOVER) {
        // Clears the read-in-flight flag that HandleRead set when it chose the leftover path, so
        // the layer can ask for a read again.
        m_readPending = false;
        Logical_Protocol* layer = m_lpi.leftOverLayer;
        m_lpi.leftOverLayer = nullptr;
        if (!layer) return Nimbo::CONTEXT_CONTINUE;
        pointOnlogicalProtocol(layer);
        return layer->processLeftOverData();
    }
    // Each run consumes one promise and one saved read. m.m_data points into r.data, which lives
    // until this method returns.
    if (m_promised == 0 || m_saved.empty()) return Nimbo::CONTEXT_CONTINUE;
    SavedRead r = std::move(m_saved.front());
    m_saved.pop_front();
    --m_promised;
    Message_t m;
    m.m_type = MSG_READ;
    m.m_handleId = m_handle ? static_cast<uint32_t>(m_handle->m_id) : 0;
    m.m_result = r.result;
    m.m_data = r.data.empty() ? nullptr : &r.data[0];
    m.m_size = m.m_capacity = static_cast<uint32_t>(r.data.size());
    m.m_end = r.end;
    Context_t* c = dynamic_cast<Context_t*>(m_context);
    m.m_manager = c ? c->getContext_Manager() : nullptr;
    if (Super_Context::s_logContextMessage) m_context->logMessage(__FILE__, __LINE__, &m);
    return m_context->execMessage(&m);
}

void Logical_Protocols::schedule(Deferred_e kind) {
    Context_t* c = dynamic_cast<Context_t*>(m_context);
    Context_Manager_t* manager = c ? c->getContext_Manager() : nullptr;
    // Without a manager or a handle the task is not created. A task the thread pool refuses is
    // freed here, and in both cases nothing runs.
    if (!manager || !m_handle) {
        NMB_LOG(LOG_E) << "deferred protocol work without a manager or handle is dropped";
        return;
    }
    DeferredTask* t = new DeferredTask{manager, static_cast<uint32_t>(c->m_id), static_cast<uint32_t>(m_handle->m_id),
                                       m_serial, kind};
    if (!nmb::thread::run(kind == DEFER_LEFTOVER ? readLeftOverCallBack : notificationCallBack, t)) {
        NMB_LOG(LOG_E) << "deferred protocol work could not be queued";
        delete t;
    }
}

// Both callbacks share one runner; the task's kind chooses between leftover bytes and a saved
// read.
void Logical_Protocols::readLeftOverCallBack(void* task) { runDeferredTask(task); }

void Logical_Protocols::notificationCallBack(void* task) { runDeferredTask(task); }

// ---------------------------------------------------------------------------
// LP_Refuse
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e LP_Refuse::evaluate(Message_t* message) { return processError(message, kRefused); }
