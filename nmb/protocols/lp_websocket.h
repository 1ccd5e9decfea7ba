// WebSocket frames, handshake keys and the data-URL text decode, for the
// HTTP layer's WebSocket sub-type (server and client side).
//
// Invariants:
// - The frame reader consumes every byte it is given exactly once, in order,
//   in a loop (never by recursion), whatever number of frames one read
//   brings or however finely a frame is cut; its events come out in wire
//   order.
// - Sizes announced by the peer are 64-bit and checked against the maximum
//   message size before anything is allocated for them: a message (the sum
//   of its frames) beyond the maximum ends the reader with close code 1009;
//   nothing is ever sized "length + 1" from a peer's number.
// - Control frames (close, ping, pong) are handled apart from data: a ping
//   between the fragments of a message neither joins nor breaks it. They
//   must be final and carry at most 125 bytes.
// - A close frame is read whole (header, key, payload) before it is acted
//   on, and once a close or an error has been read the reader takes no
//   further bytes: what follows a close on the wire is not a frame of this
//   connection.
// - Frames written by a client are masked with a fresh random key; frames
//   written by a server never are. An endpoint refuses frames masked the
//   other way (a server an unmasked frame, a client a masked one) with
//   close code 1002.
// - A text message is UTF-8 as a whole, checked across its fragments (a
//   character may be cut between two of them) and as its bytes arrive; a
//   text that is not, and a close reason that is not, end the reader with
//   close code 1007.
// - A close frame's code must be one an endpoint may send (1000-1003,
//   1007-1014, 3000-4999): any other (below 1000, 1004-1006, 1015, the
//   unassigned 1016-2999, 5000 and above) ends the reader with close code
//   1002, like any malformed frame. Keys and nonces come from OpenSSL's
//   random generator; a failure of the generator is an error, never a
//   predictable value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "nmb/core/nmb_types.h"

// Kinds of frames: what the reader reports (1 to 5) and what the writer
// is told to write (2, 3, 4, 6, 7; anything else is written as a
// continuation).
enum WebSockets_OpCode : int {
    WS_CONTINUATION = 1,
    WS_CLOSE = 2,
    WS_PING = 3,
    WS_PONG = 4,
    WS_DATA = 5,
    WS_TEXT = 6,
    WS_BINARY = 7,
};

namespace nmb_ws {

// The GUID that the accept key of a handshake is derived with.
extern const char* const kGuid;
// Close status codes used by this layer.
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseInvalidText = 1007;
constexpr uint16_t kCloseTooBig = 1009;
// Largest message accepted when the settings name none.
constexpr uint64_t kDefaultMaxMessage = 16u * 1024 * 1024;
// Largest payload of a control frame.
constexpr unsigned kMaxControlPayload = 125;

// The SHA-1 digest (20 bytes) of n bytes into out. The algorithm is fetched
// once for the process: OpenSSL's one-shot SHA1() fetches it on every call,
// which costs more than the digest of a short text.
void sha1(const void* bytes, size_t n, unsigned char out[20]);
// Base64 of n bytes (no line breaks).
std::string toBase64(const unsigned char* bytes, size_t n);
// Decodes base64 text (no line breaks expected); false when the text is not
// base64, out then holds nothing useful.
bool fromBase64(const char* text, size_t n, std::string& out);
// The accept key for a handshake key: base64 of the SHA-1 digest of the key
// followed by the GUID (28 characters).
std::string makeWSKey(const std::string& key);
// A client's handshake key: base64 of 16 random bytes (24 characters); ""
// when the random generator failed.
std::string makeClientKey();
// True when the text is the base64 form of exactly 16 bytes.
bool isValidClientKey(const std::string& key);
// True for a close code an endpoint may put in a close frame.
bool isValidCloseCode(unsigned code);
// Fills n bytes from OpenSSL's generator; false when it failed.
bool randomBytes(void* out, size_t n);

// A text message of the form "data:<type>;base64,<text>" (";base64," at
// an offset from 5 to 49) is replaced by the decoded bytes. When the text
// behind ";base64," does not decode, the message is left as it was. True
// when the message was replaced.
bool decodeDataUrl(std::string& message);

// The first byte's opcode bits for a writer kind: 0x8 close, 0x9 ping, 0xA
// pong, 0x1 text, 0x2 binary, 0x0 (continuation) for anything else.
unsigned char wireOpcode(WebSockets_OpCode kind);
// Checks UTF-8 text given in pieces cut anywhere: overlong forms,
// surrogates and code points above U+10FFFF are refused.
class Utf8_Checker {
public:
    // The bytes taken before the first that cannot continue a valid text:
    // n when all can.
    size_t feed(const char* data, size_t n);
    // No character is left half read.
    bool complete() const { return m_need == 0; }
    void reset() {
        m_need = 0;
        m_lo = 0x80;
        m_hi = 0xBF;
    }

private:
    unsigned char m_need = 0;
    unsigned char m_lo = 0x80;
    unsigned char m_hi = 0xBF;
};

// Appends one frame to out: header of 2 bytes below 126 payload bytes, 4
// below 65536, else 10; with mask, the 4-byte key and the masked payload.
// False (out unchanged) only when a masking key could not be drawn.
bool appendFrame(std::string& out, unsigned char opcode, bool final, const char* data, uint64_t n, bool mask);
// The bytes of a close frame carrying the code (a client's masked).
std::string closeFrame(uint16_t code, bool mask);

// One thing the reader found, in wire order.
struct WebSocket_Event {
    enum Kind {
        MESSAGE,  // a complete data message
        PING,     // to be answered with a pong carrying the same payload
        PONG,
        CLOSE,    // the peer's close frame, read whole
        ERROR,    // a protocol violation or a message too big: close with code
    };
    Kind kind;
    // MESSAGE: 1 text or 2 binary, from the first frame of the message.
    int messageType;
    // 1 text, 2 binary or 0 after a continuation: the last frame's opcode.
    int lastFrameType;
    // CLOSE: the peer's status code, 0 when it sent none. ERROR: the close
    // code to answer with (1002 or 1009).
    uint16_t code;
    // ERROR: which rule was broken (6 reserved bits, 3 an unknown opcode,
    // 12 a malformed frame, 9 too big, 10 a frame masked against the rule
    // of its side, 7 a text that is not UTF-8, 13 a close code that may not
    // be sent) and the offending value (for 7, the bytes of the message or
    // close reason read before the fault; for 13, the code).
    int error;
    uint64_t value;
    std::string payload;
};

// The frame reader. Feed it the bytes of every read; take the events.
class WebSocket_Reader {
public:
    // Which frames are accepted as to their mask: a server reads only masked
    // frames, a client only unmasked ones; a bare reader takes both.
    enum MaskRule { MASK_ANY, MASK_REQUIRED, MASK_FORBIDDEN };

    explicit WebSocket_Reader(uint64_t maxMessage = kDefaultMaxMessage) { setMaxMessage(maxMessage); }

    void setMaxMessage(uint64_t maxMessage) { m_max = maxMessage ? maxMessage : kDefaultMaxMessage; }
    uint64_t maxMessage() const { return m_max; }
    void setMaskRule(MaskRule rule) { m_maskRule = rule; }

    // Consumes the bytes; events found are queued. Once a close or an error
    // has been read, further bytes are ignored (answers the number taken).
    size_t feed(const char* data, size_t n);
    bool next(WebSocket_Event& out);
    bool hasEvents() const { return !m_events.empty(); }
    // A close or an error has been read.
    bool finished() const { return m_finished; }
    // Bytes still missing to complete the frame in progress (a header counts
    // as 2 bytes when none has started); a hint for the next read size.
    uint64_t missing() const;
    // Forgets a partial frame and message (not the events already queued,
    // nor the finished mark).
    void reset();

    // Details of the last frame whose header was read.
    bool lastFinal() const { return m_final; }
    bool lastMasked() const { return m_masked; }
    uint64_t messageLength() const { return m_message.size(); }

private:
    void fail(int error, uint16_t code, uint64_t value);
    bool parseHeader();
    void endFrame();

    uint64_t m_max = kDefaultMaxMessage;
    MaskRule m_maskRule = MASK_ANY;
    // The text message being gathered is checked as its bytes arrive.
    Utf8_Checker m_utf8;
    // The header being gathered (at most 14 bytes).
    unsigned char m_header[14];
    unsigned m_headerLen = 0;
    bool m_inPayload = false;
    // Current frame.
    unsigned char m_opcode = 0;
    bool m_final = false;
    bool m_masked = false;
    unsigned char m_key[4] = {0, 0, 0, 0};
    uint64_t m_frameLength = 0;
    uint64_t m_frameRead = 0;
    // Data message being gathered (fragments), and its type.
    bool m_inMessage = false;
    int m_messageType = 0;
    std::string m_message;
    // Control frame payload being gathered.
    std::string m_control;
    bool m_finished = false;
    // A list: an empty one holds no block, and every HTTP connection has a
    // reader that most never use.
    std::list<WebSocket_Event> m_events;
};

// The protocol version spoken, as "Sec-WebSocket-Version" names it; an
// upgrade naming any other is refused.
inline constexpr char kVersion[] = "13";

// The headers of a server's 101 answer, in the order they are added:
// "Upgrade", "Sec-WebSocket-Location" (the request's Origin),
// "Sec-WebSocket-Origin" (its Host), "Sec-WebSocket-Version",
// "Sec-WebSocket-Accept".
std::vector<std::pair<std::string, std::string>> serverHandshakeHeaders(const std::string& origin,
                                                                        const std::string& host,
                                                                        const std::string& key);
// The headers of a client's upgrade request, with the key given.
std::vector<std::pair<std::string, std::string>> clientHandshakeHeaders(const std::string& localAddress,
                                                                        const std::string& peerAddress,
                                                                        const std::string& key);

// What a client makes of the server's answer to its upgrade request.
enum WebSocket_HandshakeCheck {
    WS_HANDSHAKE_OK = 0,
    WS_HANDSHAKE_NOT_101 = 1,
    WS_HANDSHAKE_NO_ACCEPT = 2,
    WS_HANDSHAKE_WRONG_ACCEPT = 3,
};
// accept is the answer's first "Sec-WebSocket-Accept" value (null when
// absent), expected the accept key of the key sent.
WebSocket_HandshakeCheck checkServerHandshake(int status, const char* accept, const std::string& expected);

// The WebSocket end of one connection, as the HTTP layer runs it once the
// upgrade is done: reads frames, passes complete messages on, answers pings
// and the peer's close, refuses violations, and writes frames with the
// writer settings. What it needs of its layer comes through the Sink.
class WebSocket_Endpoint {
public:
    // Error codes a violation is reported with (the message's result).
    static constexpr int kErrOpcode = 3;
    static constexpr int kErrReserved = 6;
    static constexpr int kErrMalformed = 12;
    static constexpr int kErrTooBig = 1009;
    static constexpr int kErrMasking = 10;
    static constexpr int kErrBadText = 1007;
    // The read size asked for between frames, and the largest one.
    static constexpr unsigned kReadSize = 20480;

    struct Sink {
        virtual ~Sink() = default;
        // A complete message for the context (a read-from message).
        virtual Nimbo::Context_Evaluate_e deliverMessage(char* data, unsigned n) = 0;
        // The peer's close for the context (an empty read-from message).
        virtual Nimbo::Context_Evaluate_e deliverClose() = 0;
        // Bytes for the socket, as the layer's own write (not encoded by it).
        virtual int sendRaw(const std::string& bytes) = 0;
        // A violation, reported to the context with the code.
        virtual Nimbo::Context_Evaluate_e fail(int code) = 0;
    };

    // client: frames written are masked, frames read must not be (a
    // server's: frames read must be). maxMessage: 0 for the default.
    explicit WebSocket_Endpoint(bool client = false, uint64_t maxMessage = 0)
        : m_client(client), m_reader(maxMessage) {
        setClient(client);
    }

    void setClient(bool client) {
        m_client = client;
        m_reader.setMaskRule(client ? WebSocket_Reader::MASK_FORBIDDEN : WebSocket_Reader::MASK_REQUIRED);
    }
    void setMaxMessage(uint64_t maxMessage) { m_reader.setMaxMessage(maxMessage); }
    // Reads the bytes of one socket read: every complete message goes to
    // the sink in order, until the sink answers anything but continue.
    // Answers 3 to read on, or what the sink answered, or 1 to close.
    Nimbo::Context_Evaluate_e onRead(const char* data, size_t n, Sink& sink);
    // The frame for n bytes of the context, with the writer settings.
    bool encode(const char* data, uint64_t n, std::string& out) const;
    // Sends the close frame with the code, once per connection; 1 when
    // sent (or sent before), 2 when the write failed.
    Nimbo::Context_Evaluate_e sendClose(Sink& sink, uint16_t code = kCloseNormal);
    // The read size for the frame in progress, within [kReadSize, maxRead].
    unsigned nextReadSize(unsigned maxRead) const;
    // Forgets a partial frame and message (an error or the peer's close
    // reached the chain).
    void clearState() { m_reader.reset(); }

    bool closeSent() const { return m_closeSent; }
    bool closeReceived() const { return m_closeReceived; }
    // What the last event read was: final fragment, kind (WS_CONTINUATION to
    // WS_DATA) and data type (1 text, 2 binary, 0 after a continuation).
    bool readLastFragment() const { return m_readFinal; }
    WebSockets_OpCode readOpCode() const { return m_readKind; }
    int readDataType() const { return m_readType; }
    // The type of the last message as its first frame gave it (1 text, 2
    // binary), whatever frame ended it.
    int readMessageType() const { return m_readMessageType; }
    // Writer settings, in force until changed.
    bool writeLastFragment(bool final) { return m_writeFinal = final; }
    void writeOpCode(WebSockets_OpCode kind) { m_writeKind = kind; }
    WebSockets_OpCode writeKind() const { return m_writeKind; }
    // Answered pings (for tests and statistics).
    unsigned pongsSent() const { return m_pongs; }

private:
    bool m_client;
    WebSocket_Reader m_reader;
    bool m_closeSent = false;
    bool m_closeReceived = false;
    bool m_readFinal = false;
    WebSockets_OpCode m_readKind = WS_DATA;
    int m_readType = 0;
    int m_readMessageType = 0;
    bool m_writeFinal = true;
    WebSockets_OpCode m_writeKind = WS_TEXT;
    unsigned m_pongs = 0;
};

}  // namespace nmb_ws
