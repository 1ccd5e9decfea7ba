// The WebSocket sub-type and the sliced upload of the HTTP layer: the
// upgrade handshakes (server and client), frames in both directions through
// the connection's WebSocket end, and upload requests through the upload
// state machine.
//
// Invariants:
// - A WebSocket connection never has a receive deadline once upgraded, on
//   either side: an idle connection is not an error.
// - The close frame is written at most once per connection, from the live
//   path (the peer's close, a violation, the context's close through
//   sendWsCloseMessage) or, when the layer is next to the socket, as the
//   chain's closing bytes; never by a write from the chain's destructor.
// - A connection the context ends on the peer's close ends only once the
//   answering close frame has been written.
// - After a close of the layer's for a rule the peer broke, the connection
//   reads and drops until the peer's end, a pause of a few seconds, or a
//   bound after the close; it never ends at once while the peer may still
//   be writing.
// - Uploads happen only on the server side for a request of a site.
#include <chrono>
#include <cstring>

#include "nmb/core/context.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/protocols/lp_http.h"
#include "nmb/core/super_context.h"

namespace {

// What the WebSocket end of the connection needs of its layer.
class LayerSink : public nmb_ws::WebSocket_Endpoint::Sink {
public:
    LayerSink(LP_HTTP* layer, Message_t* message) : m_layer(layer), m_message(message) {}
    Nimbo::Context_Evaluate_e deliverMessage(char* data, unsigned n) override {
        m_layer->m_state &= ~LP_STATE_WRITING;
        m_layer->resetReceiveDeadline();
        return m_layer->callEncapsulated(MSG_READ, 0, data, n, true);
    }
    Nimbo::Context_Evaluate_e deliverClose() override {
        m_layer->m_state |= LP_STATE_WRITING;
        return m_layer->callEncapsulated(MSG_READ, 0, nullptr, 0, true);
    }
    int sendRaw(const std::string& bytes) override {
        return m_layer->write(m_message, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                       Nimbo::CONTEXT_CONTINUE
                   ? 0
                   : -1;
    }
    Nimbo::Context_Evaluate_e fail(int code) override { return m_layer->processError(m_message, code); }

private:
    LP_HTTP* m_layer;
    Message_t* m_message;
};

// The upgrade names the version spoken, once and alone.
bool speaksVersion(const HTTP_Field_s* field) {
    if (!field || field->count() != 1) return false;
    const std::string& v = field->value(0);
    size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t");
    return b != std::string::npos && v.compare(b, e - b + 1, nmb_ws::kVersion) == 0;
}

uint64_t maxMessageOf(const HTTP_Parms* parms) {
    return parms && parms->bodyLimit > 0 ? static_cast<uint64_t>(parms->bodyLimit) : 0;
}

}  // namespace

std::string LP_HTTP::makeWSKey(const std::string& text) { return nmb_ws::makeWSKey(text); }

// ---------------------------------------------------------------------------
// Handshakes
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e LP_HTTP::wsServerHandshaking(Message_t* message) {
    const std::string* origin = m_parser.m_headers.first("Origin");
    const std::string* host = m_parser.m_headers.first("Host");
    const std::string* key = m_parser.m_headers.first("Sec-WebSocket-Key");
    if (!origin) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -4, nullptr, 0,
                                    "server handshaking WebSocket header without field '%s'", "Origin");
        return refuseRequest(__FILE__, __LINE__, message, 400, false, "missing header '%s'", "Origin");
    }
    if (!host) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -5, nullptr, 0,
                                    "server handshaking WebSocket header without field '%s'", "Host");
        return refuseRequest(__FILE__, __LINE__, message, 400, false, "missing header '%s'", "Host");
    }
    // Version 13 is the one spoken: a client names exactly one version, and
    // any other answer (none, another, a list) is refused with the version
    // it may try instead, like the other refusals of the upgrade.
    if (!speaksVersion(m_parser.m_headers.find("Sec-WebSocket-Version"))) {
        const std::string* version = m_parser.m_headers.first("Sec-WebSocket-Version");
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -6, nullptr, 0,
                                    "server handshaking WebSocket version not supported: '%.40s'",
                                    version ? version->c_str() : "");
        m_outHeaders.set("Sec-WebSocket-Version", nmb_ws::kVersion);
        return refuseRequest(__FILE__, __LINE__, message, 426, false, "WebSocket version %s required",
                             nmb_ws::kVersion);
    }
    m_statusCode = 101;
    m_connectionIndex = 2;
    for (const auto& h : nmb_ws::serverHandshakeHeaders(*origin, *host, key ? *key : std::string()))
        m_outHeaders.add(h.first, h.second);
    if (makeHttpHeader(0) != 0) return Nimbo::CONTEXT_QUIT_OK;
    Nimbo::Context_Evaluate_e rc = write(message, m_output.data(), m_output.length());
    if (rc != Nimbo::CONTEXT_CONTINUE) return rc;
    m_subType = PROTOCOL_WEBSOCKET;
    m_ws.setClient(false);
    m_ws.setMaxMessage(maxMessageOf(m_parms));
    m_parser.clear();
    m_busy = false;
    m_handedOver = true;
    m_state &= ~LP_STATE_WRITING;
    // Frames the client sent right behind its request stay in the left-over
    // buffer: the next read request finds them there.
    rc = tellContext(message);
    if (rc == Nimbo::CONTEXT_CONTINUE) resetReceiveDeadline();
    return rc;
}

Nimbo::Context_Evaluate_e LP_HTTP::wsClientHandshaking(Message_t* message) {
    if (!(m_state & LP_STATE_HANDSHAKE)) {
        // The connection is up: the upgrade request goes out.
        m_state |= LP_STATE_WRITING | LP_STATE_HANDSHAKE;
        std::string key = nmb_ws::makeClientKey();
        if (key.empty()) {
            Super_Context::printMessage(true, __FILE__, __LINE__, 3, -6, nullptr, 0,
                                        "client handshaking: no random key could be made");
            return processError(message, kNotAvailable);
        }
        m_wsExpectedAccept = nmb_ws::makeWSKey(key);
        m_statusCode = 0;
        m_connectionIndex = 2;
        for (const auto& h : nmb_ws::clientHandshakeHeaders(getLocalAddress(), getPeerAddress(), key))
            m_outHeaders.add(h.first, h.second);
        if (makeHttpHeader(0) != 0) return Nimbo::CONTEXT_QUIT_OK;
        Nimbo::Context_Evaluate_e rc = write(message, m_output.data(), m_output.length());
        if (rc != Nimbo::CONTEXT_CONTINUE) return rc;
        return m_chain->HandleRead(m_readSize, this) == 0 ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    // The server's answer to the upgrade request.
    m_state &= ~LP_STATE_HANDSHAKE;
    const std::string* accept = m_parser.m_headers.first("Sec-WebSocket-Accept");
    switch (nmb_ws::checkServerHandshake(m_parser.m_status, accept ? accept->c_str() : nullptr, m_wsExpectedAccept)) {
        case nmb_ws::WS_HANDSHAKE_OK:
            break;
        case nmb_ws::WS_HANDSHAKE_NOT_101:
            Super_Context::printMessage(true, __FILE__, __LINE__, 3, -7, nullptr, 0,
                                        "client handshaking, the server answered %d instead of 101",
                                        m_parser.m_status);
            return processError(message, 3);
        case nmb_ws::WS_HANDSHAKE_NO_ACCEPT:
            Super_Context::printMessage(true, __FILE__, __LINE__, 3, -5, nullptr, 0, "Handshaking no accept Key");
            return processError(message, 3);
        case nmb_ws::WS_HANDSHAKE_WRONG_ACCEPT:
            Super_Context::printMessage(true, __FILE__, __LINE__, 3, -6, nullptr, 0,
                                        "Client handshaking accept key does't match");
            return processError(message, 3);
    }
    m_ws.setClient(true);
    m_ws.setMaxMessage(maxMessageOf(m_parms));
    m_timeoutOff = true;
    m_parser.clear();
    m_state &= ~LP_STATE_WRITING;
    resetReceiveDeadline();
    return tellContext(message);
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e LP_HTTP::processWebSocketsMessage(Message_t* message) {
    if (m_draining) return drainAfterClose();
    LayerSink sink(this, message);
    Nimbo::Context_Evaluate_e rc = Nimbo::CONTEXT_CONTINUE;
    if (m_leftOver.length() != 0) {
        // Bytes that came behind the upgrade come first.
        std::string held(m_leftOver.data(), m_leftOver.length());
        m_leftOver.clear();
        rc = m_ws.onRead(held.data(), held.size(), sink);
    }
    if (rc == Nimbo::CONTEXT_CONTINUE && message->m_data && message->m_size)
        rc = m_ws.onRead(message->m_data, message->m_size, sink);
    unsigned next = m_ws.nextReadSize(Logical_Protocols::kMaxReadSize);
    m_readSize = next > 16 ? next - 16 : next;
    if (rc == Nimbo::CONTEXT_QUIT_OK && m_ws.closeSent() && !m_ws.closeReceived() && m_failed &&
        (m_state & LP_STATE_ESTABLISHED)) {
        // The peer broke a rule and our close says so. Ended now, the peer's
        // write in flight (the rest of a message too big) would meet a
        // closed socket and fail before the peer reads the close: what it
        // still sends is dropped until its end, or for a short while.
        m_draining = true;
        m_drainSinceMs = nowMs();
        m_leftOver.clear();
        return drainAfterClose();
    }
    if (rc == Nimbo::CONTEXT_QUIT_OK && m_ws.closeSent() && m_ownWrites != 0) {
        // The context ends the connection on the peer's close, or the peer
        // broke a rule, but the close frame that says so may still wait
        // behind a write of the context's: ended now, the chain would drop
        // it and the peer see no close code.
        m_quitAfterOwnWrites = true;
        return Nimbo::CONTEXT_CONTINUE;
    }
    return rc;
}

int64_t LP_HTTP::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Nimbo::Context_Evaluate_e LP_HTTP::drainAfterClose() {
    // The bytes read are dropped; the peer's end reaches the context as
    // usual, which then ends the connection.
    int64_t left = kDrainWaitMs - (nowMs() - m_drainSinceMs);
    if (left <= 0) return Nimbo::CONTEXT_QUIT_OK;
    if (left > kDrainIdleMs) left = kDrainIdleMs;
    Context_t* c = dynamic_cast<Context_t*>(m_context);
    if (c && m_handle) c->HandleSetReceiveTimeout(m_handle->m_id, static_cast<int>((left + 999) / 1000));
    m_readSize = Logical_Protocols::kMaxReadSize;
    return Nimbo::CONTEXT_CONTINUE;
}

int LP_HTTP::encodeWS(const char* data, unsigned length) {
    std::string frame;
    if (!m_ws.encode(data, length, frame)) return kNotAvailable;
    m_output.reset(static_cast<uint32_t>(frame.size()));
    m_output.append(frame.data(), static_cast<uint32_t>(frame.size()));
    return 0;
}

Nimbo::Context_Evaluate_e LP_HTTP::sendWsCloseMessage() {
    Message_t m;
    newMessage(m, MSG_WRITE, 0, nullptr, 0);
    LayerSink sink(this, &m);
    m_state |= LP_STATE_HTTP;
    return m_ws.sendClose(sink);
}

const char* LP_HTTP::closingData(unsigned& n) {
    n = 0;
    if (m_subType != PROTOCOL_WEBSOCKET || !(m_state & LP_STATE_DATA) || !(m_state & LP_STATE_ESTABLISHED) ||
        m_ws.closeSent())
        return nullptr;
    m_closing = nmb_ws::closeFrame(nmb_ws::kCloseNormal, m_side == 0);
    n = static_cast<unsigned>(m_closing.size());
    return m_closing.data();
}

// ---------------------------------------------------------------------------
// Upload
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e LP_HTTP::uploadFile(Message_t* message) {
    // The routing sends only server requests of a site here.
    if (m_side != 1 || !m_site) return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "unknown site");
    m_state |= LP_STATE_WRITING;
    auto lookup = [this](const char* name) -> const char* {
        const std::string* v = m_parser.m_headers.first(name);
        return v ? v->c_str() : nullptr;
    };
    HTTP_UploadReply reply = m_upload.slice(m_site->rootPath, lookup, m_parser.m_body.data(), m_parser.m_body.length(),
                                            encodeForError(m_decodedUrl));
    if (reply.errorStatus) return writeHtmlErrorMessage(__FILE__, __LINE__, message, reply.errorStatus, "%s", reply.text.c_str());
    m_statusCode = 200;
    int rc = encode(reply.text.data(), static_cast<unsigned>(reply.text.size()));
    if (rc != 0) return processError(message, rc);
    // The layer's own answer, though made by encode: a "Connection: close"
    // in it ends the connection when its own write completes.
    m_closeByContext = false;
    return write(message, m_output.data(), m_output.length());
}
