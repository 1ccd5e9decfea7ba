// The tunnel's wire format: the 114-byte message header that starts every
// message between the gateway and the broker server, and the 71-byte
// handshake body carried by the initial and recovery handshakes, their
// replies and the connectivity ping.
//
// Everything here is a pure function over byte arrays: no sockets, no log,
// no framework. The session context owns the counters and the Buffers; it
// calls these to fill and to check them. The broker simulator under tools/
// uses the same code for the server side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tunnel {

// ---------------------------------------------------------------------------
// Sizes and limits
// ---------------------------------------------------------------------------

constexpr int HEADER_SIZE = 114;
constexpr int HANDSHAKE_BODY_SIZE = 71;
constexpr int HANDSHAKE_MESSAGE_SIZE = HEADER_SIZE + HANDSHAKE_BODY_SIZE;  // 185

// Sequence numbers run 0 to 999,999; the successor of 999,999 is 0.
constexpr uint32_t SEQUENCE_LIMIT = 1000000;
// Running totals of body bytes: a sum that reaches TOTAL_LIMIT loses
// TOTAL_WRAP (not TOTAL_LIMIT), so 999,999,990 + 20 gives 11.
constexpr uint32_t TOTAL_LIMIT = 1000000000;
constexpr uint32_t TOTAL_WRAP = 999999999;
// The header carries the 8 lowest decimal digits of the session id.
constexpr uint32_t SESSION_FIELD_LIMIT = 100000000;
// Session field of the connectivity ping.
constexpr uint32_t PING_SESSION_ID = 99999999;

// ---------------------------------------------------------------------------
// The header template `messageHeader` and its variable fields
// ---------------------------------------------------------------------------
//
//   "PUT /X/123456/123456789 HTTP/1.1\r\n"
//   "User-Agent: Dalvo Proxy v1.6 \r\n"
//   "Content-Length: 123456\r\n"
//   "X-V-Session: 12345678\r\n"
//   "\r\n"
//
// 114 bytes of ASCII without a terminator. Every Buffer starts with a copy;
// the writers below overwrite only the variable fields.
extern const char messageHeader[HEADER_SIZE];

constexpr int HEADER_TYPE_OFFSET = 5;
constexpr int HEADER_SEQUENCE_OFFSET = 7;
constexpr int HEADER_SEQUENCE_DIGITS = 6;
constexpr int HEADER_TOTAL_OFFSET = 14;
constexpr int HEADER_TOTAL_DIGITS = 9;
constexpr int HEADER_BODY_SIZE_OFFSET = 81;
constexpr int HEADER_BODY_SIZE_DIGITS = 6;
constexpr int HEADER_SESSION_OFFSET = 102;
constexpr int HEADER_SESSION_DIGITS = 8;
// The product word of the User-Agent line ("Dalvo").
constexpr int HEADER_PRODUCT_OFFSET = 46;
constexpr int HEADER_PRODUCT_LENGTH = 5;

// Message types (header offset 5).
constexpr char TYPE_DATA = 'D';   // data messages and every handshake
constexpr char TYPE_PROBE = 'P';  // probe and probe answer

// ---------------------------------------------------------------------------
// The handshake body `HandshakeBody`: offsets from the start of the message
// ---------------------------------------------------------------------------

constexpr int HANDSHAKE_MARKER_OFFSET = 114;
constexpr int HANDSHAKE_CONNECTION_ID_OFFSET = 115;   // 4 opaque bytes
constexpr int HANDSHAKE_TOTAL_RECEIVED_OFFSET = 119;  // big-endian u32
constexpr int HANDSHAKE_TOTAL_SENT_OFFSET = 123;      // big-endian u32
constexpr int HANDSHAKE_SIZE_OFFSET = 127;            // big-endian u32
constexpr int HANDSHAKE_UUID_OFFSET = 131;            // 16 bytes
constexpr int HANDSHAKE_LOCAL_ADDRESS_OFFSET = 147;   // IPv4, network order
constexpr int HANDSHAKE_PEER_ADDRESS_OFFSET = 151;    // IPv4, network order
constexpr int HANDSHAKE_LOCAL_PORT_OFFSET = 155;      // network order
constexpr int HANDSHAKE_PEER_PORT_OFFSET = 157;       // network order
constexpr int HANDSHAKE_MODE_OFFSET = 159;
constexpr int HANDSHAKE_RESERVED_OFFSET = 160;        // 21 zero bytes
constexpr int HANDSHAKE_RESERVED_LENGTH = 21;
constexpr int HANDSHAKE_SESSION_ID_OFFSET = 181;      // 4 opaque bytes (LE)

// Markers (offset 114).
constexpr char MARKER_INITIAL_HANDSHAKE = '~';
constexpr char MARKER_INITIAL_HANDSHAKE_REPLY = '|';
constexpr char MARKER_RECOVER_HANDSHAKE = '}';
constexpr char MARKER_RECOVER_HANDSHAKE_REPLY = 'z';
constexpr char MARKER_PING_REQUEST = 'l';
constexpr char MARKER_PING_REPLY = 'k';

// Mode byte (offset 159).
constexpr char MODE_IN_HOST = 'D';     // the library runs inside the host process
constexpr char MODE_STANDALONE = 'E';  // any other start
constexpr char MODE_PING = 'P';        // the connectivity ping

// The fields of a handshake body. Numbers are host values (written
// big-endian); the ids, the uuid, the addresses and the ports are kept as
// the bytes that travel.
struct HandshakeBody {
    char marker = 0;
    uint8_t connectionId[4] = {0, 0, 0, 0};
    uint32_t totalReceived = 0;  // RecoverHandshake: the gateway's received total
    uint32_t totalSent = 0;      // RecoverHandshake: the gateway's sent total
    // RecoverHandshake: body bytes still retained by the gateway ("size
    // available"); RecoverHandshakeReply: body bytes the broker received.
    uint32_t size = 0;
    uint8_t uuid[16] = {};
    uint8_t localAddress[4] = {0, 0, 0, 0};  // as getsockname gives it
    uint8_t peerAddress[4] = {0, 0, 0, 0};   // as getpeername gives it
    uint8_t localPort[2] = {0, 0};           // network order
    uint8_t peerPort[2] = {0, 0};            // network order
    char mode = 0;
    uint8_t sessionId[4] = {0, 0, 0, 0};
};

// The two ends of a broker connection as the socket calls give them: the
// address as in sockaddr_in::sin_addr.s_addr and the port as in sin_port,
// both already in network byte order.
struct HandshakeEndpoints {
    uint32_t localAddress = 0;
    uint32_t peerAddress = 0;
    uint16_t localPort = 0;
    uint16_t peerPort = 0;
};

// ---------------------------------------------------------------------------
// Counters
// ---------------------------------------------------------------------------

// The successor of a sequence number: 999,999 (or anything above) gives 0.
uint32_t nextSequence(uint32_t sequence);

// Adds a body size to a running total with the wrap rule. Totals below
// TOTAL_LIMIT stay below it; no input overflows.
uint32_t addToTotal(uint32_t total, uint32_t bodySize);

// The running total after `count` body bytes in all (the same value as
// adding message by message from 0): 0 for 0, else (count - 1) mod
// 999,999,999 + 1.
uint32_t totalAfter(uint64_t count);

// ---------------------------------------------------------------------------
// Writing a header
// ---------------------------------------------------------------------------

// The `width` lowest decimal digits of `value` (value mod 10^width), most
// significant first, zero-padded. Never a sign, a blank or a terminator.
void writeDigits(uint8_t* field, int width, uint32_t value);

// Copies the template into the first HEADER_SIZE bytes of a message.
void initHeader(uint8_t* header);

// Writes the variable fields of a header that already holds the template:
// type, sequence (6 digits), running total (9), body size (6) and session
// id (its 8 lowest digits). Nothing else is touched.
void writeHeader(uint8_t* header, char type, uint32_t sequence, uint32_t runningTotal,
                 uint32_t bodySize, uint32_t sessionId);

// Only the body-size field (offsets 81 to 86).
void writeBodySize(uint8_t* header, uint32_t bodySize);

// initHeader and writeHeader together.
void buildHeader(uint8_t* header, char type, uint32_t sequence, uint32_t runningTotal,
                 uint32_t bodySize, uint32_t sessionId);

// ---------------------------------------------------------------------------
// Reading a header
// ---------------------------------------------------------------------------

// The fields of a received header.
struct HeaderFields {
    char type = 0;
    uint32_t sequence = 0;
    uint32_t runningTotal = 0;
    uint32_t bodySize = 0;
    uint32_t sessionId = 0;
};

// Lenient reading for log lines: like strtol base 10 over the field's bytes
// (leading white space and a sign accepted, stops at the first non-digit,
// no digits reads 0). "12X..." reads 12, " -0001" reads -1.
int64_t readNumberLenient(const uint8_t* field, int width);

// Strict reading for every check: true only when all `width` bytes are
// decimal digits; `*value` is then the number.
bool readDigits(const uint8_t* field, int width, uint32_t* value);

// The fields of a header read leniently (for dumps; never for decisions).
struct HeaderDump {
    char type = 0;
    int64_t sequence = 0;
    int64_t runningTotal = 0;
    int64_t bodySize = 0;
    int64_t sessionId = 0;
};
HeaderDump dumpHeader(const uint8_t* header);

// Result codes of the header checks.
enum HeaderCheck_e {
    HEADER_OK = 0,
    HEADER_BAD_SESSION_FIELD,   // session field is not 8 digits
    HEADER_WRONG_SESSION,       // session differs from the expected id
    HEADER_BAD_SEQUENCE_FIELD,  // sequence field is not 6 digits
    HEADER_WRONG_SEQUENCE,      // not the successor of the last one
    HEADER_BAD_SIZE_FIELD,      // body-size field is not 6 digits
    HEADER_SIZE_TOO_LARGE,      // the body does not fit the receive buffer
    HEADER_BAD_TOTAL_FIELD,     // total field is not 9 digits
    HEADER_WRONG_TOTAL,         // total is not the last total plus the size
    HEADER_UNKNOWN_TYPE,        // type neither 'D' nor 'P' (checkMessageType)
};

// Short English name of a result, for log lines and test output.
const char* headerCheckName(HeaderCheck_e code);

// Strict parse of all numeric fields (in the order session, sequence,
// body size, total; the first bad field decides). The type is copied as it
// stands. Fields before the bad one are filled in `*fields`.
HeaderCheck_e parseHeader(const uint8_t* header, HeaderFields* fields);

// What the receiver expects of the next header.
struct ReceiveCounters {
    uint32_t sessionId = 0;             // the whole id; its 8 low digits are compared
    uint32_t lastReceivedSequence = 0;  // the next header must carry its successor
    uint32_t receivedTotal = 0;         // the next header must carry this plus its size
};

struct HeaderCheckResult {
    HeaderCheck_e code = HEADER_OK;
    HeaderFields fields;  // the values read so far (all of them on success)
    // The expected value of the failing rule (session, sequence or total);
    // for HEADER_SIZE_TOO_LARGE the room of the receive buffer.
    uint32_t expected = 0;
};

// Validates a received header, rule by rule, the first failing rule
// deciding: session, sequence, body size, running total. The session
// field must equal the 8 digits the receiver itself writes for its id
// (sessionId mod 10^8); the sequence the successor of the last one; the
// body must fit `receiveBufferSize` bytes behind the header; the total
// must be the received total plus the body size with the wrap rule. A
// field that is not all digits (a sign, a blank, a letter) fails its
// rule. The type byte is not looked at, and no counter changes.
HeaderCheckResult checkReceivedHeader(const uint8_t* header, const ReceiveCounters& counters,
                                      size_t receiveBufferSize);

// The type rule of a received message, applied once its body is in:
// HEADER_OK for 'D' and 'P', HEADER_UNKNOWN_TYPE otherwise.
HeaderCheck_e checkMessageType(const uint8_t* header);

// Offset of the first template byte (anything outside the variable
// fields) that differs from `messageHeader`, or -1 when all match.
int findTemplateMismatch(const uint8_t* header);

// ---------------------------------------------------------------------------
// Handshake bodies
// ---------------------------------------------------------------------------

void putBigEndian32(uint8_t* p, uint32_t value);
uint32_t getBigEndian32(const uint8_t* p);
void putLittleEndian32(uint8_t* p, uint32_t value);
uint32_t getLittleEndian32(const uint8_t* p);

// The session id as a number: the four bytes at 181 read little-endian.
uint32_t sessionIdFromBytes(const uint8_t bytes[4]);
void sessionIdToBytes(uint32_t sessionId, uint8_t bytes[4]);

// Zeroes the 71 body bytes of a message (offsets 114 to 184), then fills
// every field of `body`; the reserved bytes stay zero.
void writeHandshakeBody(uint8_t* message, const HandshakeBody& body);

// Reads all fields of the body of a 185-byte handshake message.
HandshakeBody readHandshakeBody(const uint8_t* message);

// True when the 21 reserved bytes are zero.
bool reservedBytesZero(const uint8_t* message);

// The bodies the gateway sends.
HandshakeBody initialHandshakeBody(const uint8_t uuid[16], const HandshakeEndpoints& endpoints,
                                   char mode);
HandshakeBody recoverHandshakeBody(const uint8_t connectionId[4], const uint8_t sessionId[4],
                                   const uint8_t sessionUuid[16], uint32_t receivedTotal,
                                   uint32_t sentTotal, uint32_t retainedBytes,
                                   const HandshakeEndpoints& endpoints, char mode);
HandshakeBody pingRequestBody(const uint8_t uuid[16], const HandshakeEndpoints& endpoints);

// Checks of a complete 185-byte reply, the first failing rule deciding.
enum HandshakeCheck_e {
    HANDSHAKE_OK = 0,
    HANDSHAKE_WRONG_MARKER,
    HANDSHAKE_WRONG_CONNECTION_ID,
    HANDSHAKE_WRONG_UUID,
    HANDSHAKE_BAD_SEQUENCE_FIELD,  // the reply's sequence field is not 6 digits
};
const char* handshakeCheckName(HandshakeCheck_e code);

// InitialHandshakeReply: only the marker '|' counts.
HandshakeCheck_e checkInitialHandshakeReply(const uint8_t* message);

// RecoverHandshakeReply: marker 'z', then the connection id and the uuid
// kept from the InitialHandshakeReply, then the header's sequence field,
// which the receiver takes as its last received sequence and so must be
// all digits. On success `*sequence` is that number and `*receivedTotal`
// the broker's received total (R, big-endian at 127).
HandshakeCheck_e checkRecoverHandshakeReply(const uint8_t* message, const uint8_t connectionId[4],
                                            const uint8_t sessionUuid[16], uint32_t* sequence,
                                            uint32_t* receivedTotal);

// The complete 185-byte PingRequest: header 'D', sequence 1, total 0,
// body size 71, session 99999999, then the body of pingRequestBody.
void buildPingRequest(uint8_t* message, const uint8_t uuid[16], const HandshakeEndpoints& endpoints);

}  // namespace tunnel
