// The HTTP layer: events, request reading and routing, the hand-over to the
// context, and the building of every message (see the header for the
// invariants).
#include "nmb/protocols/lp_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "nmb/core/context.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/protocols/http_message.h"
#include "nmb/protocols/lp_websocket.h"
#include "nmb/core/socket_layer.h"
#include "nmb/core/super_context.h"

const char* const LP_HTTP::s_methods[8] = {"GET", "POST", "PUT", "DELETE", "HEAD", "TRACE", "CONNECT", "OPTIONS"};
const char* const LP_HTTP::s_connections[3] = {"Keep-Alive", "close", "Upgrade"};

int LP_HTTP::methodIndexOf(const char* method, int fallback) {
    // The first letter rules out all but a few (most requests are GETs).
    for (int i = 0; i < 8; ++i)
        if (method[0] == s_methods[i][0] && std::strcmp(method, s_methods[i]) == 0) return i;
    return fallback;
}

namespace {

Logical_Protocol* makeHttpLayer(LP_Interface* lpi, Logical_Protocol_Parm* parm) {
    if (!parm->m_param) return nullptr;
    return new LP_HTTP(lpi, static_cast<HTTP_Parms*>(parm->m_param), parm->m_type);
}

// Percent-encodes a request target: letters, digits and "-./_~" stay, a
// blank becomes "+".
std::string encodeUrl(const std::string& url) {
    std::string out(url.size() * 3 + 1, '\0');
    unsigned n = Http_Message_t::UrlEncode(url.data(), static_cast<unsigned>(url.size()), &out[0],
                                           static_cast<unsigned>(out.size()));
    out.resize(n);
    return out;
}

}  // namespace

void LP_HTTP::registerLayer() {
    Logical_Protocols::setLayerFactory(PROTOCOL_HTTP, makeHttpLayer);
    Logical_Protocols::setLayerFactory(PROTOCOL_WEBSOCKET, makeHttpLayer);
    Logical_Protocols::setLayerFactory(PROTOCOL_AJAX, makeHttpLayer);
}

LP_HTTP::LP_HTTP(LP_Interface* lpi, HTTP_Parms* parms, Protocol_Type_e subType)
    : Logical_Protocol(lpi),
      m_parms(parms),
      m_currentHeaders(nullptr),
      m_crossDomain(false),
      m_exactSite(false),
      m_connectionIndex(0),
      m_methodIndex(METHOD_GET),
      m_chunked(false),
      m_statusCode(0),
      m_url("/"),
      m_site(nullptr),
      m_dynamicMatch(nullptr),
      m_subType(subType),
      m_output(20480),
      m_leftOver(0),
      m_busy(false),
      m_closeAfterResponse(false),
      m_ownWrites(0),
      m_quitAfterOwnWrites(false),
      m_draining(false),
      m_drainSinceMs(0),
      m_drainAfterResponse(false),
      m_fileFd(-1),
      m_fileLeft(0),
      m_requestWasHead(false),
      m_handedOver(false),
      m_closeByContext(false),
      m_inEncode(false),
      m_contextWrites(0),
      m_timeoutOff(false) {
    m_readSize = 20480;
    clearState();
    m_parser.m_maxHeaderBytes = parms->headerLimit;
    m_parser.m_maxBodyBytes = parms->bodyLimit;
}

LP_HTTP::~LP_HTTP() { endFile(); }

void LP_HTTP::clearState() {
    m_leftOver.clear();
    m_parser.clear();
    m_parser.reset();
    m_readSize = 20480;
    m_busy = false;
    endFile();
}

int LP_HTTP::receiveTimeout() {
    if (m_timeoutOff || m_subType == PROTOCOL_AJAX) return 0;
    return m_parms->receiveTimeout;
}

int LP_HTTP::close() {
    endFile();
    m_upload.close();
    m_state = 0;
    m_draining = false;
    return 0;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e LP_HTTP::evaluate(Message_t* message) {
    m_output.reset(0);
    if (message->m_result != 0) m_state = 0;
    Nimbo::Context_Evaluate_e rc;
    switch (message->m_type) {
        case MSG_ACCEPT:
            rc = onAccept(message);
            break;
        case MSG_CONNECT:
            rc = onConnect(message);
            break;
        case MSG_READ:
            rc = onRead(message);
            break;
        case MSG_WRITE:
            rc = onWrite(message);
            break;
        default:
            rc = callEncapsulated(message, true);
            break;
    }
    if (rc == Nimbo::CONTEXT_CONTINUE && m_subType == PROTOCOL_WEBSOCKET && (m_state & LP_STATE_DATA)) {
        if (m_chain->HandleRead(m_readSize, nullptr) != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    if (rc != Nimbo::CONTEXT_CONTINUE) m_site = nullptr;
    if (rc == Nimbo::CONTEXT_QUIT_OK) close();
    releaseIdleBuffers();
    return rc;
}

void LP_HTTP::releaseIdleBuffers() {
    // What this event wrote was handed to the chain; a file being read
    // through the layer keeps its block for the next part (one sent from the
    // file by the engine needs none).
    if (m_fileFd < 0 || m_fileDirect) m_output.release();
    if (m_leftOver.length() == 0) m_leftOver.release();
    if (m_parser.m_body.length() == 0) m_parser.m_body.release();
}

Nimbo::Context_Evaluate_e LP_HTTP::onAccept(Message_t* message) {
    if (message->m_result != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    m_state = LP_STATE_WRITING | LP_STATE_HANDSHAKE | LP_STATE_ESTABLISHED;
    m_parser.setType(HTTP_REQUEST);
    resetReceiveDeadline();
    return read(message);
}

Nimbo::Context_Evaluate_e LP_HTTP::onConnect(Message_t* message) {
    m_state = LP_STATE_ESTABLISHED;
    m_parser.setType(HTTP_RESPONSE);
    if (m_subType == PROTOCOL_WEBSOCKET) return wsClientHandshaking(message);
    m_state = LP_STATE_ESTABLISHED | LP_STATE_DATA;
    resetReceiveDeadline();
    return callEncapsulated(message, true);
}

Nimbo::Context_Evaluate_e LP_HTTP::onRead(Message_t* message) {
    if (m_draining && m_subType != PROTOCOL_WEBSOCKET) {
        // After a refusal: what comes is dropped (the WebSocket sub-type
        // drains in its frame path).
        m_leftOver.clear();
        Nimbo::Context_Evaluate_e rc = drainAfterClose();
        if (rc != Nimbo::CONTEXT_CONTINUE) return rc;
        return m_chain->HandleRead(m_readSize, this) == 0 ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_QUIT_OK;
    }
    bool hasData = message->m_size != 0 && message->m_data;
    if (!hasData && m_leftOver.length() == 0) {
        // A left-over run that found nothing left: wait for the socket.
        return m_busy || m_handedOver ? Nimbo::CONTEXT_CONTINUE : read(message);
    }
    if (m_subType == PROTOCOL_WEBSOCKET && !(m_state & LP_STATE_HANDSHAKE)) return processWebSocketsMessage(message);
    return processHTTPMessage(message);
}

Nimbo::Context_Evaluate_e LP_HTTP::onWrite(Message_t* message) {
    if (message->m_result != 0) return processError(message, message->m_result);
    // The layer's own writes end in ownCompletion: what arrives here is the
    // context's, whatever the layer is doing meanwhile for a later request.
    if (m_state & LP_STATE_DATA) {
        if (m_contextWrites) --m_contextWrites;
        Nimbo::Context_Evaluate_e rc = callEncapsulated(message, true);
        // The context's response said "Connection: close" and is out now
        // (writes complete in order: it is the last one).
        if (m_side == 1 && m_closeAfterResponse && m_closeByContext && m_contextWrites == 0 &&
            rc == Nimbo::CONTEXT_CONTINUE)
            return m_drainAfterResponse ? startDrain(message) : Nimbo::CONTEXT_QUIT_OK;
        return rc;
    }
    m_state |= LP_STATE_DATA;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e LP_HTTP::ownCompletion(Message_t* message) {
    if (message->m_type != MSG_WRITE) return Nimbo::CONTEXT_CONTINUE;
    if (m_ownWrites) --m_ownWrites;
    if (m_ownWrites != 0) return Nimbo::CONTEXT_CONTINUE;
    if (m_quitAfterOwnWrites) return Nimbo::CONTEXT_QUIT_OK;
    if (m_fileFd >= 0) return sendNextBlock(message);
    if (m_closeAfterResponse && !m_closeByContext && !m_busy && m_side == 1)
        return m_drainAfterResponse ? startDrain(message) : Nimbo::CONTEXT_QUIT_OK;
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e LP_HTTP::startDrain(Message_t*) {
    m_drainAfterResponse = false;
    m_draining = true;
    m_drainSinceMs = nowMs();
    m_leftOver.clear();
    // The answer is out: the peer sees the end of the stream behind it at
    // once (after TLS's close_notify), while what it still sends is read.
    if (m_index == 0) {
        if (m_handle) SocketShutdownSend(m_handle);
    } else if (m_index == 1) {
        m_chain->layer(0)->endOutput();
    }
    Nimbo::Context_Evaluate_e rc = drainAfterClose();
    if (rc != Nimbo::CONTEXT_CONTINUE) return rc;
    return m_chain->HandleRead(m_readSize, this) == 0 ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_QUIT_OK;
}

void LP_HTTP::peerClosed() {
    // A WebSocket peer that is gone gets no close frame.
    if (m_subType == PROTOCOL_WEBSOCKET) {
        m_state &= ~LP_STATE_ESTABLISHED;
        return;
    }
    // A response whose body runs to the end of the stream is complete now.
    if (m_side != 0 || !(m_state & LP_STATE_ESTABLISHED)) return;
    if (!m_parser.parseEof()) return;
    m_statusCode = m_parser.m_status;
    m_chunked = m_parser.m_chunked;
    m_currentHeaders = &m_parser.m_headers;
    Message_t m;
    newMessage(m, MSG_READ, 0, nullptr, 0);
    contextOwnedRequisition(&m);
}

// ---------------------------------------------------------------------------
// Reading messages
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e LP_HTTP::processHTTPMessage(Message_t* message) {
    if (m_side == 1 && m_closeAfterResponse) {
        // An answer said "Connection: close": what the peer sends behind
        // its request is dropped while the answer goes out, and once it is
        // out the connection drains (closed with unread bytes, the socket
        // would reset, and the peer could lose the answer).
        if (message->m_size != 0 || m_leftOver.length() != 0) m_drainAfterResponse = true;
        m_leftOver.clear();
        return Nimbo::CONTEXT_CONTINUE;
    }
    bool hasData = message->m_size != 0 && message->m_data;
    bool fromLeftOver = m_leftOver.length() != 0 || m_busy;
    if (fromLeftOver && hasData) m_leftOver.append(message->m_data, message->m_size);
    // Bytes behind a request being answered wait for the answer.
    if (m_busy) return Nimbo::CONTEXT_CONTINUE;
    m_handedOver = false;
    const char* data = fromLeftOver ? m_leftOver.data() : message->m_data;
    size_t length = fromLeftOver ? m_leftOver.length() : message->m_size;

    size_t used = m_parser.parse(data, length);
    switch (m_parser.m_conclusion) {
        case LP_HTTP_PARSER::CC_ERROR:
            m_leftOver.clear();
            if (m_parser.m_bodyTooBig || m_parser.m_headersTooBig) {
                const bool body = m_parser.m_bodyTooBig;
                if (body)
                    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0, "body size too big (%d)",
                                                m_parser.m_bodyBytes);
                else
                    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0,
                                                "headers size too big (%d)", m_parser.m_headerBytes);
                if (m_side == 0) return Nimbo::CONTEXT_QUIT_OK;
                return refuseRequest(__FILE__, __LINE__, message, m_parser.m_status, false, "%s size too big",
                                     body ? "body" : "headers");
            }
            if (m_side == 0) {
                Super_Context::printMessage(true, __FILE__, __LINE__, 3, kBadResponse, nullptr, 0,
                                            "%s, parse error: %d, description: %s", m_parser.m_errorName,
                                            m_parser.m_errno, m_parser.m_errorText);
                return processError(message, kBadResponse);
            }
            // The request cannot be trusted, nor anything behind it.
            return refuseRequest(__FILE__, __LINE__, message, m_parser.m_status, true,
                                 "%s, parse error: %d, description: %s", m_parser.m_errorName, m_parser.m_errno,
                                 m_parser.m_errorText);
        default:
            break;
    }
    if (m_side == 1 && m_parser.m_headersComplete && !m_parser.m_headJudged) {
        // The head is judged once it is whole, before the body is read.
        Nimbo::Context_Evaluate_e rc;
        if (judgeHead(message, rc)) return rc;
        if (m_parser.m_conclusion == LP_HTTP_PARSER::CC_INCOMPLETE && m_parser.expectsContinue()) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            rc = write(message, kContinue, sizeof kContinue - 1);
            if (rc != Nimbo::CONTEXT_CONTINUE) return rc;
        }
    }
    switch (m_parser.m_conclusion) {
        case LP_HTTP_PARSER::CC_COMPLETE_MORE:
            if (fromLeftOver)
                m_leftOver.consume(static_cast<uint32_t>(used));
            else
                m_leftOver.copy(data + used, static_cast<uint32_t>(length - used));
            break;
        case LP_HTTP_PARSER::CC_INCOMPLETE:
            m_leftOver.clear();
            m_readSize = 20480;
            if (m_side == 0) m_statusCode = m_parser.m_status;
            return read(message);
        default:
            m_leftOver.clear();
            break;
    }

    resetReceiveDeadline();
    m_currentHeaders = &m_parser.m_headers;
    m_connectionIndex = m_parser.connectionKeepAlive() ? 0 : 1;
    m_crossDomain = m_parser.m_headers.find("Origin") != nullptr;
    if (m_side == 1) {
        m_busy = true;
        Nimbo::Context_Evaluate_e rc = processServerHttpMessage(message);
        // Handed to the context, or a file still going out: the next
        // request waits for them.
        if (m_handedOver || m_fileFd >= 0 || rc != Nimbo::CONTEXT_CONTINUE) return rc;
        return nextRequest(message);
    }
    m_statusCode = m_parser.m_status;
    m_chunked = m_parser.m_chunked;
    if (m_state & LP_STATE_HANDSHAKE) return wsClientHandshaking(message);
    return contextOwnedRequisition(message);
}

Nimbo::Context_Evaluate_e LP_HTTP::nextRequest(Message_t* message) {
    m_busy = false;
    if (m_closeAfterResponse) {
        // The answer said "Connection: close": the connection ends once the
        // answer is out (after a drain when something came behind it).
        if (m_leftOver.length() != 0) m_drainAfterResponse = true;
        m_leftOver.clear();
        return m_ownWrites == 0 ? Nimbo::CONTEXT_QUIT_OK : Nimbo::CONTEXT_CONTINUE;
    }
    if (m_leftOver.length() != 0) {
        m_chain->fireReadLeftOverNotification(this);
        return Nimbo::CONTEXT_CONTINUE;
    }
    // The request is answered and nothing follows it yet: its body and its
    // long texts go before the connection waits, and what the last one grew
    // is given back.
    m_parser.releaseBlocks();
    m_leftOver.release();
    m_output.release();
    return read(message);
}

Nimbo::Context_Evaluate_e LP_HTTP::processServerHttpMessage(Message_t* message) {
    m_statusCode = 0;
    m_methodIndex = methodIndexOf(m_parser.m_method, METHOD_UNKNOWN);
    // The method, the Host and OPTIONS were judged with the head.
    Nimbo::Context_Evaluate_e rc = processUrl(message);
    if (m_statusCode != 0 || rc != Nimbo::CONTEXT_CONTINUE) return rc;

    if (m_methodIndex == METHOD_OPTIONS) return httpServerCrossDomainHandshaking(message);
    if (m_state & LP_STATE_HANDSHAKE) {
        m_state &= ~LP_STATE_HANDSHAKE;
        if (m_parser.m_headers.find("Sec-WebSocket-Key")) {
            m_timeoutOff = true;
            return wsServerHandshaking(message);
        }
    }
    if (m_dynamicMatch) return contextOwnedRequisition(message);
    if (m_site) {
        if (m_exactSite) return send302(message);
        const std::string* upload = m_parser.m_headers.first("X-REQUESTED-UPLOAD");
        if (upload && *upload == "XMLHttpUpload") return uploadFile(message);
        const std::string* xhr = m_parser.m_headers.first("X-REQUESTED-WITH");
        if (xhr && *xhr == "XMLHttpRequest") {
            rc = httpSendFile(message, true);
            if (m_statusCode == 404 && rc == Nimbo::CONTEXT_CONTINUE && !m_handedOver)
                return contextOwnedRequisition(message);
            return rc;
        }
        return httpSendFile(message, false);
    }
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "unknown site");
}

bool LP_HTTP::judgeHead(Message_t* message, Nimbo::Context_Evaluate_e& rc) {
    m_parser.m_headJudged = true;
    m_methodIndex = methodIndexOf(m_parser.m_method, METHOD_UNKNOWN);
    if (m_methodIndex == METHOD_UNKNOWN) {
        // Nothing behind a request of unknown meaning is read.
        rc = refuseRequest(__FILE__, __LINE__, message, 501, true, "Unknown HHTP method: %s", m_parser.m_method);
        return true;
    }
    // An HTTP/1.1 request names its host exactly once, whatever the Host
    // check says; the check asks it of HTTP/1.0 requests too.
    const HTTP_Field_s* host = m_parser.m_headers.find("Host");
    const int major = m_parser.httpMajorVersion(), minor = m_parser.httpMinorVersion();
    const bool http11 = major > 1 || (major == 1 && minor >= 1);
    if (!host && (http11 || m_parms->checkHost)) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0, "missing header '%s'", "Host");
        rc = refuseRequest(__FILE__, __LINE__, message, 400, false, "missing header '%s'", "Host");
        return true;
    }
    if (host && host->count() > 1) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0, "repeated header '%s' (%u times)",
                                    "Host", static_cast<unsigned>(host->count()));
        rc = refuseRequest(__FILE__, __LINE__, message, 400, false, "repeated header '%s'", "Host");
        return true;
    }
    if (host && m_parms->checkHost) {
        const std::string& value = host->value(0);
        std::string part = value.substr(0, value.find(':'));
        unsigned char addr[sizeof(struct in_addr)];
        if (part.size() <= 16 && inet_pton(AF_INET, part.c_str(), addr) == 1) {
            Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0,
                                        "numeric hosts in 'Host' header are not allowed (%s)", value.c_str());
            rc = refuseRequest(__FILE__, __LINE__, message, 400, false,
                               "numeric hosts in 'Host' header are not allowed");
            return true;
        }
    }
    if (m_methodIndex == METHOD_OPTIONS && !m_parms->allowOptions) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0,
                                    "HTTP method OPTIONS is not allowed'");
        m_outHeaders.set("Allow", "GET, POST, PUT, DELETE, HEAD, TRACE, CONNECT");
        rc = refuseRequest(__FILE__, __LINE__, message, 405, false, "HTTP method OPTIONS is not allowed");
        return true;
    }
    return false;
}

Nimbo::Context_Evaluate_e LP_HTTP::tellContext(Message_t*) {
    if (m_state & LP_STATE_DATA) return Nimbo::CONTEXT_CONTINUE;
    m_state |= LP_STATE_DATA;
    Nimbo::Context_Evaluate_e rc = callEncapsulated(m_side == 1 ? MSG_ACCEPT : MSG_CONNECT, 0, nullptr, 0, true);
    if (rc != Nimbo::CONTEXT_CONTINUE) return rc;
    m_chain->pointOnlogicalProtocol(this);
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e LP_HTTP::contextOwnedRequisition(Message_t* message) {
    const std::string* upload = m_parser.m_headers.first("X-REQUESTED-UPLOAD");
    // Uploads only on the server side and for a request of a site.
    if (m_side == 1 && m_site && upload && *upload == "XMLHttpUpload") return uploadFile(message);
    m_state &= ~LP_STATE_WRITING;
    m_busy = false;
    m_handedOver = true;
    Nimbo::Context_Evaluate_e rc = tellContext(message);
    if (rc != Nimbo::CONTEXT_CONTINUE) return rc;
    return callEncapsulated(MSG_READ, 0, m_parser.m_body.data(), m_parser.m_body.length(), true);
}

// ---------------------------------------------------------------------------
// Writing messages
// ---------------------------------------------------------------------------

int LP_HTTP::encode(const char* data, unsigned length) {
    if (m_subType == PROTOCOL_WEBSOCKET) return encodeWS(data, length);
    bool client = m_side == 0;
    if (client && m_subType == PROTOCOL_AJAX && !m_outHeaders.find("X-REQUESTED-WITH"))
        m_outHeaders.add("X-REQUESTED-WITH", "XMLHttpRequest");
    const char* body = data;
    uint64_t bodyLength = data ? length : 0;
    if (!client || m_methodIndex == METHOD_POST) {
        std::string fields = makeOutMsgFieldString();
        if (!fields.empty()) {
            m_outFieldText = fields;
            body = m_outFieldText.data();
            bodyLength = m_outFieldText.size();
        }
    }
    bool chunked = !client && m_chunked;
    bool headOnly = !client && m_methodIndex == METHOD_HEAD;
    if (client) {
        m_requestWasHead = m_methodIndex == METHOD_HEAD;
        m_parser.setSkipBody(m_requestWasHead);
    }
    m_inEncode = true;
    int rc = makeHttpHeader(bodyLength);
    m_inEncode = false;
    if (rc != 0) return rc;
    if (!headOnly) {
        if (chunked) {
            if (bodyLength) {
                char size[24];
                int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(bodyLength));
                m_output.append(size, static_cast<uint32_t>(n));
                m_output.append(body, static_cast<uint32_t>(bodyLength));
                m_output.append("\r\n", 2);
            }
            // The whole body is in this write: the terminating chunk follows.
            m_output.append("0\r\n\r\n", 5);
        } else if (bodyLength) {
            m_output.append(body, static_cast<uint32_t>(bodyLength));
        }
    }
    m_chunked = false;
    m_outFieldText.clear();
    if (!client) ++m_contextWrites;
    return 0;
}

std::string LP_HTTP::makeOutMsgFieldString() const {
    std::string out;
    for (const auto& kv : m_outFields.map()) {
        if (!out.empty()) out += '&';
        out += kv.second->name;
        out += '=';
        const std::vector<std::string>& v = kv.second->values.values;
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            out += v[i];
        }
    }
    return out;
}

namespace {

// The last texts of each worker thread: a response's "Date" and its file's
// "Last-Modified" are mostly the same second as the request before.
// Plain arrays: a thread's own state holds nothing that needs a destructor.
struct StampCache {
    time_t t[2];
    char text[2][64];
    unsigned next;
};
thread_local StampCache tStamps = {{-1, -1}, {{0}, {0}}, 0};
static_assert(std::is_trivially_destructible<StampCache>::value, "thread state without a destructor");

}  // namespace

std::string_view LP_HTTP::timestampText(time_t t) {
    StampCache& c = tStamps;
    for (int i = 0; i < 2; ++i)
        if (c.t[i] == t && c.text[i][0]) return c.text[i];
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return std::string_view();
    const unsigned slot = c.next++ & 1u;
    std::snprintf(c.text[slot], sizeof c.text[slot], "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    c.t[slot] = t;
    return c.text[slot];
}

namespace {

// The header is written straight into the output buffer.
class HeaderText {
public:
    explicit HeaderText(NMB_HTTP_MESSAGE& out) : m_out(out) {}
    HeaderText& operator<<(std::string_view s) {
        put(s.data(), s.size());
        return *this;
    }
    HeaderText& operator<<(char c) {
        put(&c, 1);
        return *this;
    }
    HeaderText& number(uint64_t value) {
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, value);
        put(digits, static_cast<size_t>(r.ptr - digits));
        return *this;
    }

private:
    // Into the block the buffer holds while the bytes fit (a message buffer
    // never asks for more than the bytes it is to hold, once it has a
    // block); through the buffer's own append otherwise.
    void put(const char* p, size_t n) {
        if (m_out.capacity() != 0 && n <= m_out.capacity() - m_out.length()) {
            std::memcpy(m_out.data() + m_out.length(), p, n);
            m_out.grow(static_cast<uint32_t>(n));
        } else {
            if (n > NMB_LP_BUFFER::kMaxLength) throw std::bad_alloc();
            m_out.append(p, static_cast<uint32_t>(n));
        }
    }

    NMB_HTTP_MESSAGE& m_out;
};

// The fields the header writes itself, whatever the out fields say (keys
// are lower case).
bool writtenByHeader(const std::string& key) {
    auto is = [&key](std::string_view name) { return std::memcmp(key.data(), name.data(), name.size()) == 0; };
    switch (key.size()) {
        case 4: return is("date");
        case 6: return is("server");
        case 10: return is("connection");
        case 14: return is("content-length");
        case 17: return is("transfer-encoding");
        default: return false;
    }
}

}  // namespace

int LP_HTTP::makeHttpHeader(uint64_t length) {
    for (const auto& kv : m_parms->extraHeaders) m_outHeaders.add(kv.first, kv.second);
    bool server = m_side == 1;
    int code = 200;
    if (!server && (m_methodIndex < 0 || m_methodIndex > 7)) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -7, nullptr, 0,
                                    "Unable to make message, unknown HTTP method: %d", m_methodIndex);
        m_outHeaders.clear();
        return kUnknownMethod;
    }
    m_output.reset(0);
    HeaderText h(m_output);
    if (server) {
        code = m_statusCode < 100 ? 200 : m_statusCode;
        h << "HTTP/1.1 ";
        h.number(static_cast<uint64_t>(code)) << ' ' << statusText(code).reason << "\r\n";
        if (code != 101) h << "Server: " << m_parms->hostName << "\r\n";
        if (m_connectionIndex != 0) {
            h << "Connection: " << s_connections[m_connectionIndex > 2 ? 1 : m_connectionIndex] << "\r\n";
            if (m_connectionIndex == 1) {
                m_closeAfterResponse = true;
                m_closeByContext = m_inEncode;
                // Nothing behind a request that closes the connection runs;
                // when something came, the connection drains once the
                // answer is out.
                if (m_leftOver.length() != 0) m_drainAfterResponse = true;
                m_leftOver.clear();
            }
        }
        if (m_crossDomain && !m_outHeaders.find("Access-Control-Allow-Origin"))
            m_outHeaders.add("Access-Control-Allow-Origin", "*");
    } else {
        std::string fields = makeOutMsgFieldString();
        std::string url = encodeUrl(m_url.empty() ? std::string("/") : m_url);
        h << s_methods[m_methodIndex] << ' ' << url;
        if (m_methodIndex == METHOD_GET && !fields.empty()) h << '?' << fields;
        h << " HTTP/1.1\r\nConnection: " << s_connections[m_connectionIndex > 2 ? 1 : m_connectionIndex] << "\r\n";
        // Servers refuse HTTP/1.1 requests without a Host.
        if (!m_outHeaders.find("Host") && !getPeerAddress().empty()) m_outHeaders.add("Host", getPeerAddress());
    }
    bool noLength = server ? (m_chunked || code < 200 || code == 204 || code == 304)
                           : (length == 0 && m_methodIndex != METHOD_POST && m_methodIndex != METHOD_PUT);
    if (!noLength) {
        h << "Content-Length: ";
        h.number(length) << "\r\n";
    }
    for (const auto& kv : m_outHeaders.map()) {
        if (writtenByHeader(kv.first)) continue;
        h << kv.second->name << ": ";
        if (kv.second->count()) h << kv.second->value(0);
        h << "\r\n";
    }
    if (server) {
        if (m_chunked) h << "Transfer-Encoding: chunked\r\n";
        h << "Date: " << timestampText(time(nullptr)) << "\r\n";
    }
    h << "\r\n";
    m_outHeaders.clear();
    m_url = "/";
    m_connectionIndex = 0;
    return 0;
}

Nimbo::Context_Evaluate_e LP_HTTP::write(Message_t* message, const char* data, unsigned length) {
    int rc = m_chain->HandleWrite(data, length, this);
    if (rc != 0) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, rc, nullptr, 0, "LP_HTTP::write, error: %d", rc);
        return processError(message, rc);
    }
    ++m_ownWrites;
    return Nimbo::CONTEXT_CONTINUE;
}

// Without line breaks (the digests it encodes are far below a line).
std::string LP_HTTP::toBase64(const unsigned char* bytes, size_t n) { return nmb_ws::toBase64(bytes, n); }

namespace {

// The entity tag made last on this thread: a file asked again and again
// gets the same one without its digest made again. Plain arrays, like the
// stamps above.
struct ETagCache {
    size_t keyLength;
    char key[512];
    char tag[64];
};
thread_local ETagCache tETag = {0, {0}, {0}};
static_assert(std::is_trivially_destructible<ETagCache>::value, "thread state without a destructor");

}  // namespace

std::string LP_HTTP::makeETag(const std::string& text) {
    ETagCache& c = tETag;
    if (c.tag[0] && c.keyLength == text.size() && std::memcmp(c.key, text.data(), text.size()) == 0) return c.tag;
    unsigned char digest[SHA_DIGEST_LENGTH];
    nmb_ws::sha1(text.data(), text.size(), digest);
    std::string tag = "W/\"" + toBase64(digest, sizeof digest) + "\"";
    if (text.size() <= sizeof c.key && tag.size() < sizeof c.tag) {
        std::memcpy(c.key, text.data(), text.size());
        c.keyLength = text.size();
        std::memcpy(c.tag, tag.c_str(), tag.size() + 1);
    }
    return tag;
}

namespace {

std::string addressText(const sockaddr_storage& a) {
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (a.ss_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const sockaddr_in6* in = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        port = ntohs(in->sin6_port);
    } else {
        return std::string();
    }
    char text[INET6_ADDRSTRLEN + 16];
    std::snprintf(text, sizeof text, "%s:%d", host, port);
    return text;
}

}  // namespace

const std::string& LP_HTTP::getPeerAddress() {
    if (m_peerAddress.empty() && m_handle && m_handle->m_type == HANDLE_TYPE_SOCKET &&
        m_handle->m_socket != nmb::kInvalidSocket) {
        sockaddr_storage a;
        socklen_t len = sizeof a;
        if (getpeername(m_handle->m_socket, reinterpret_cast<sockaddr*>(&a), &len) == 0) m_peerAddress = addressText(a);
    }
    return m_peerAddress;
}

const std::string& LP_HTTP::getLocalAddress() {
    if (m_localAddress.empty() && m_handle && m_handle->m_type == HANDLE_TYPE_SOCKET &&
        m_handle->m_socket != nmb::kInvalidSocket) {
        sockaddr_storage a;
        socklen_t len = sizeof a;
        if (getsockname(m_handle->m_socket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_localAddress = addressText(a);
    }
    return m_localAddress;
}
