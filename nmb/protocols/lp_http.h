// The HTTP layer of a protocol chain: HTTP/1.1 as a server (after an
// accept) or as a client (after a connect), with the HTTP, WebSocket and
// Ajax sub-types, the static sites of its settings, and the answers it
// composes by itself (error pages, the site redirect, the CORS preflight).
//
// Invariants:
// - A server reads requests only and a client responses only; no error is
//   ever answered with a 2xx status.
// - A refused request always gets its status with "Connection: close",
//   never a bare close: 400 when malformed (a blank in a field name or
//   before its colon included), 414 for a request line too long, 431 for
//   header fields too large, 413 for a body past the limit, 501 for an
//   unknown method, 405 for OPTIONS when not allowed, and 400 for an
//   HTTP/1.1 request without exactly one Host (whatever the Host check
//   says; the check adds HTTP/1.0 requests and numeric hosts), and for a
//   CORS preflight or a WebSocket upgrade without Origin; 426 with
//   "Sec-WebSocket-Version: 13" for an upgrade that does not name that
//   version alone (the one version spoken). The head is judged as soon
//   as it is whole, before any body is read. Once the
//   refusal is written the peer sees the end of the stream behind it (the
//   socket's send side is shut, after TLS's close_notify), and what it
//   still sends is read and dropped until its end, kDrainIdleMs without a
//   byte, or kDrainWaitMs after the refusal, whichever comes first: a
//   client still writing its request reads the answer, not a reset.
// - "Expect: 100-continue" on an HTTP/1.1 request whose body has not come
//   yet is answered "100 Continue" as soon as its head is accepted, or
//   with the refusal at once.
// - Server responses carry "Content-Length" (0 for an empty body) except
//   for 1xx, 204 and 304 and chunked responses; a chunked response has no
//   "Content-Length" and ends with the terminating chunk; a response to
//   HEAD carries headers only; after a response announced "Connection:
//   close" the connection closes once the response is written.
// - The header builder grows its buffer to what the message needs: echoed
//   request headers may be as long as the parser lets them be.
// - Requests on one connection are answered in order: a request that
//   arrives behind one being answered waits in the left-over buffer until
//   the answer is written (or handed to the context), then runs.
// - A connection waiting for its next request holds no left-over or body
//   buffer and its output buffer's first size only.
// - Files go out in blocks driven by the completions of the layer's own
//   writes (one block in flight, 64-bit offsets; on plain TCP under Linux
//   the engine sends them from the file, in parts, and no block is held); a file that shrinks while
//   it is sent ends the connection rather than the response's promise; the
//   compressed form is made only for files up to kMaxDeflate bytes.
// - A file is answered to GET, HEAD and POST only: any other method that
//   reaches one gets 405 with "Allow" naming those (and OPTIONS when the
//   settings allow it), the connection kept or closed as after any other
//   error page; what goes to the context (dynamic URLs, pages, uploads, an
//   Ajax request for no file) is the context's to judge, whatever its
//   method.
// - File paths come from the decoded URL only: a ".." segment, a NUL byte
//   or anything but a regular file is refused; every URL and Referer shown
//   in an error page is escaped.
// - The layer runs only under the context's lock (as every layer), and its
//   settings (HTTP_Parms) are read, never written.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "nmb/base/cs_lock.h"
#include "nmb/base/platform.h"
#include "nmb/protocols/logical_protocol.h"
#include "nmb/protocols/http_upload.h"
#include "nmb/protocols/lp_buffer.h"
#include "nmb/protocols/lp_http_parser.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/protocols/lp_websocket.h"

// The file extensions that are never compressed (they do not shrink);
// shared by every HTTP layer of the process and learning as it goes.
struct DONT_ZIP_FILES_s {
    DONT_ZIP_FILES_s();
    virtual ~DONT_ZIP_FILES_s() = default;
    static std::string makeKey(const std::string& ext);
    bool contains(const std::string& ext);
    void insert(const std::string& ext);
    size_t size();

    CS__Lock_t m_lock;
    std::set<std::string> m_exts;
};

// The text with the characters " # % < > [ \ ] ^ ` { | } ~ written as %XX:
// safe to show in an error page.
std::string encodeForError(const std::string& text);

class LP_HTTP : public Logical_Protocol {
public:
    static const char* const s_methods[8];
    static const char* const s_connections[3];
    enum { METHOD_GET, METHOD_POST, METHOD_PUT, METHOD_DELETE, METHOD_HEAD, METHOD_TRACE, METHOD_CONNECT,
           METHOD_OPTIONS, METHOD_UNKNOWN };
    // The index of a request's method in s_methods; fallback when it names none.
    static int methodIndexOf(const char* method, int fallback);
    // The header builder's answer for a client request of unknown method.
    static constexpr int kUnknownMethod = -1234;
    // Files of at least this size are compressed when the client accepts it.
    static constexpr uint64_t kMinDeflate = 8192;
    // ... and of at most this size (the compressed form is made in memory).
    static constexpr uint64_t kMaxDeflate = 8u * 1024 * 1024;
    // Bytes of a file read and sent per write (the buffered path: TLS, or
    // an engine that cannot send from a file).
    static constexpr unsigned kFileBlock = 64 * 1024;
    // Files above this size go out straight from the file when the engine
    // can (plain TCP on Linux: sendfile), in parts of kDirectFilePart bytes;
    // smaller ones are read into the response, one write with its headers.
    static constexpr uint64_t kDirectFileMin = 16 * 1024;
    static constexpr uint32_t kDirectFilePart = 16u * 1024 * 1024;
    // The error a client layer reports for a malformed response.
    static constexpr int kBadResponse = 400;
    // The error of a feature this build does not offer.
    static constexpr int kNotAvailable = 501;

    LP_HTTP(LP_Interface* lpi, HTTP_Parms* parms, Protocol_Type_e subType);
    ~LP_HTTP() override;

    // Makes the chain build this layer for HTTP, WebSocket and Ajax entries.
    static void registerLayer();

    Protocol_Type_e protocolType() override { return PROTOCOL_HTTP; }
    Protocol_Type_e subProtocolType() override { return m_subType; }
    void clearState() override;
    bool haveLeftOverData() override { return m_leftOver.length() != 0 && !m_busy; }
    unsigned estimatedReadSize(unsigned n) override { return m_subType == PROTOCOL_WEBSOCKET ? n + 16 : n; }
    Nimbo::Context_Evaluate_e evaluate(Message_t* message) override;
    // Gives back the blocks of the buffers that hold nothing after an event,
    // so that a connection between requests keeps none.
    void releaseIdleBuffers();
    // The bytes of the buffer blocks the layer holds now (for tests and
    // reports).
    size_t heldBufferBytes() const {
        return m_output.capacity() + m_leftOver.capacity() + m_parser.m_body.capacity() +
               (m_parser.m_urlPathText.capacity() > 15 ? m_parser.m_urlPathText.capacity() : 0);
    }
    int encode(const char* data, unsigned length) override;
    const char* encodedData() override { return m_output.data(); }
    unsigned encodedDataLength() override { return m_output.length(); }
    int close() override;
    int receiveTimeout() override;
    Nimbo::Context_Evaluate_e ownCompletion(Message_t* message) override;
    void peerClosed() override;
    // A WebSocket connection's close frame, when the layer is next to the
    // socket and none was sent yet.
    const char* closingData(unsigned& n) override;

    // Sends bytes through the layers below as this layer's own write.
    Nimbo::Context_Evaluate_e write(Message_t* message, const char* data, unsigned length);
    // Builds the status or request line and the headers into the output
    // buffer; 0, or kUnknownMethod for a client request.
    int makeHttpHeader(uint64_t length);
    // The out fields as "name=v1,v2&name2=v" (not encoded).
    std::string makeOutMsgFieldString() const;
    // A time's text as HTTP dates are written, in this thread's cache: it
    // stays there until two more times have been written on the thread.
    static std::string_view timestampText(time_t t);
    static std::string toBase64(const unsigned char* bytes, size_t n);
    const std::string& getPeerAddress();
    const std::string& getLocalAddress();

    // WebSocket: what the last frame read was (final fragment, WS_DATA,
    // WS_CLOSE..., data type 1 text, 2 binary, 0 after a continuation) and
    // the message's type from its first frame; the writer's settings for
    // the following frames; the close frame (sent once: 1, or 2 when the
    // write failed).
    bool readLastFragment() const { return m_ws.readLastFragment(); }
    WebSockets_OpCode readOpCode() const { return m_ws.readOpCode(); }
    int readDataType() const { return m_ws.readDataType(); }
    int readMessageType() const { return m_ws.readMessageType(); }
    bool writeLastFragment(bool final) { return m_ws.writeLastFragment(final); }
    void writeOpCode(WebSockets_OpCode kind) { m_ws.writeOpCode(kind); }
    Nimbo::Context_Evaluate_e sendWsCloseMessage();
    static std::string makeWSKey(const std::string& text);
    int encodeWS(const char* data, unsigned length);

    // Composed answers.
    Nimbo::Context_Evaluate_e writeHtmlErrorMessage(const char* file, int line, Message_t* message, int status,
                                                    const char* format, ...) NMB_PRINTF_FORMAT(6, 7);
    Nimbo::Context_Evaluate_e send302(Message_t* message);
    Nimbo::Context_Evaluate_e httpServerCrossDomainHandshaking(Message_t* message);

    // Sites and files.
    Nimbo::Context_Evaluate_e processUrl(Message_t* message);
    Nimbo::Context_Evaluate_e getSite(Message_t* message);
    Nimbo::Context_Evaluate_e httpSendFile(Message_t* message, bool ajax);
    static std::string makeETag(const std::string& text);
    static DONT_ZIP_FILES_s s_dontZipMap;
    static bool s_DateCtrl;

    // What the context reads and sets.
    HTTP_Parms* m_parms;
    LP_HTTP_PARSER m_parser;
    const HTTP_Fields_s* m_currentHeaders;
    bool m_crossDomain;
    bool m_exactSite;
    int m_connectionIndex;
    int m_methodIndex;
    bool m_chunked;
    int m_statusCode;
    // Client: the target of the next request.
    std::string m_url;
    HTTP_Fields_s m_outHeaders;
    HTTP_Fields_s m_outFields;
    std::string m_outFieldText;
    const HTTP_Site* m_site;
    const std::string* m_dynamicMatch;
    std::string m_decodedUrl;
    std::string m_path;
    std::string m_filePath;

protected:
    // The WebSocket sub-type and the upload (lp_http_ws.cpp).
    Nimbo::Context_Evaluate_e wsServerHandshaking(Message_t* message);
    Nimbo::Context_Evaluate_e wsClientHandshaking(Message_t* message);
    Nimbo::Context_Evaluate_e processWebSocketsMessage(Message_t* message);
    Nimbo::Context_Evaluate_e drainAfterClose();
    static int64_t nowMs();
    Nimbo::Context_Evaluate_e uploadFile(Message_t* message);

private:
    Nimbo::Context_Evaluate_e onAccept(Message_t* message);
    Nimbo::Context_Evaluate_e onConnect(Message_t* message);
    Nimbo::Context_Evaluate_e onRead(Message_t* message);
    Nimbo::Context_Evaluate_e onWrite(Message_t* message);
    Nimbo::Context_Evaluate_e processHTTPMessage(Message_t* message);
    Nimbo::Context_Evaluate_e processServerHttpMessage(Message_t* message);
    Nimbo::Context_Evaluate_e contextOwnedRequisition(Message_t* message);
    // The request has been answered by the layer: the next one is read (or
    // taken from the left-over bytes), or the connection closes when the
    // answer said so.
    Nimbo::Context_Evaluate_e nextRequest(Message_t* message);
    Nimbo::Context_Evaluate_e tellContext(Message_t* message);
    Nimbo::Context_Evaluate_e fileStatistics(Message_t* message, const std::string& path, struct stat& st,
                                             bool& found, bool ajax);
    Nimbo::Context_Evaluate_e sendFile(Message_t* message, int fd, uint64_t size);
    Nimbo::Context_Evaluate_e sendDeflated(Message_t* message, int fd, uint64_t size, const std::string& ext,
                                           bool& sent);
    Nimbo::Context_Evaluate_e sendNextBlock(Message_t* message);
    bool canSendFileDirect() const;
    Nimbo::Context_Evaluate_e sendNextDirect(Message_t* message);
    void endFile();
    bool pathIsSafe(const std::string& decoded) const;
    const char* contentTypeFor(const std::string& ext) const;
    const HTTP_Status_s& statusText(int code) const;
    Nimbo::Context_Evaluate_e sendErrorPage(const char* file, int line, Message_t* message, int status,
                                            const char* detail, bool logIt = true);
    // Judges a request's head once it is whole: true when it was refused
    // (rc then says what the refusal answered).
    bool judgeHead(Message_t* message, Nimbo::Context_Evaluate_e& rc);
    // Answers a refused request (see the invariants); logIt: the page's
    // own log line (callers that logged the reason already pass false).
    Nimbo::Context_Evaluate_e refuseRequest(const char* file, int line, Message_t* message, int status, bool logIt,
                                            const char* format, ...) NMB_PRINTF_FORMAT(7, 8);
    // Starts reading and dropping what the peer still sends (after a
    // refusal), and posts the read.
    Nimbo::Context_Evaluate_e startDrain(Message_t* message);

    Protocol_Type_e m_subType;
    NMB_HTTP_MESSAGE m_output;
    NMB_WS_BUFFER m_leftOver;
    std::string m_peerAddress;
    std::string m_localAddress;
    // A request is being answered: further requests wait.
    bool m_busy;
    // The response being written closes the connection when it is out.
    bool m_closeAfterResponse;
    // Writes of the layer's own still outstanding.
    unsigned m_ownWrites;
    // The context ended the WebSocket connection on the peer's close while
    // the answer to that close was not yet out: the connection ends when
    // the layer's own writes have completed.
    bool m_quitAfterOwnWrites;
    // A close frame of the layer's went out for a rule the peer broke, or
    // a refused request's answer is out: what the peer still sends is read
    // and dropped until its end, so that its write in flight does not fail
    // before it reads the answer. The wait ends after kDrainIdleMs without
    // a byte, or kDrainWaitMs after it began, whichever comes first.
    bool m_draining;
    int64_t m_drainSinceMs;
    static constexpr int kDrainIdleMs = 3000;
    static constexpr int kDrainWaitMs = 30000;
    // The response being written refuses its request: the drain follows it.
    bool m_drainAfterResponse;
    // The file being sent and what is left of it.
    int m_fileFd;
    uint64_t m_fileLeft;
    // The offset of the file's next part, and whether the engine sends it
    // straight from the file.
    uint64_t m_fileOffset = 0;
    bool m_fileDirect = false;
    // Client: the request sent was HEAD (its response has no body).
    bool m_requestWasHead;
    // The current request went to the context, which asks for the next.
    bool m_handedOver;
    // The response that closes the connection is the context's (its write
    // completion ends the connection), not one of the layer's own.
    bool m_closeByContext;
    bool m_inEncode;
    // Responses of the context not yet written.
    unsigned m_contextWrites;
    // The receive timeout no longer applies (a WebSocket connection).
    bool m_timeoutOff;
    // The WebSocket end of the connection, the accept key a client expects,
    // and the close frame handed to the chain at its end.
    nmb_ws::WebSocket_Endpoint m_ws;
    std::string m_wsExpectedAccept;
    std::string m_closing;
    // The upload in progress on this connection.
    HTTP_Upload m_upload;
};
