// The tunnel header and handshake bodies: pure writers, readers and checks.
#include "gateway/model/tunnel_header.h"

#include <cstring>

namespace tunnel {

// Every message starts from this fixed header. initHeader copies it whole, and writeHeader
// overwrites the placeholder type and digits. findTemplateMismatch compares a received header with
// it at every byte except the type character and the four number fields.
const char messageHeader[HEADER_SIZE] = {
    'P', 'U', 'T', ' ', '/', 'X', '/', '1', '2', '3', '4', '5', '6', '/', '1', '2', '3', '4', '5',
    '6', '7', '8', '9', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', 'U', 's', 'e', 'r',
    '-', 'A', 'g', 'e', 'n', 't', ':', ' ', 'D', 'a', 'l', 'v', 'o', ' ', 'P', 'r', 'o', 'x', 'y',
    ' ', 'v', '1', '.', '6', ' ', '\r', '\n', 'C', 'o', 'n', 't', 'e', 'n', 't', '-', 'L', 'e', 'n',
    'g', 't', 'h', ':', ' ', '1', '2', '3', '4', '5', '6', '\r', '\n', 'X', '-', 'V', '-', 'S', 'e',
    's', 's', 'i', 'o', 'n', ':', ' ', '1', '2', '3', '4', '5', '6', '7', '8', '\r', '\n', '\r', '\n'};

namespace {

// Eight '0' bytes in one word. Added to digit values it gives their characters, and subtracted
// from characters it gives their values. Shifted right, it supplies the leading '0's of a padded
// load.
constexpr uint64_t kZeros = 0x3030303030303030ull;

// A header's number fields (6, 8 and 9 digits) are read and written eight
// digits at a time, as one 64-bit word whose lowest byte is the first
// character; other widths digit by digit.
uint32_t load4(const uint8_t* p) {
    // Assembled by shifts, so the first character lands in the lowest byte whatever the host's
    // byte order.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store4(uint8_t* p, uint64_t w) {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

// The N characters at p (4 <= N <= 8) after 8 - N '0's, in two four-byte
// reads that overlap when N < 8.
template <int N>
uint64_t loadPadded(const uint8_t* p) {
    static_assert(N >= 4 && N <= 8, "four to eight characters");
    // Worked for N = 6 with characters c0..c5. The first read puts c0..c3 in bytes 2..5 and the
    // second puts c2..c5 in bytes 4..7. The overlapping bytes hold the same characters, so OR
    // keeps them. The zeros then fill bytes 0..1.
    uint64_t w = uint64_t{load4(p)} << (8 * (8 - N)) | uint64_t{load4(p + N - 4)} << 32;
    if constexpr (N < 8) w |= kZeros >> (8 * N);
    return w;
}

// The last N characters of the word at p (4 <= N <= 8), in two four-byte
// writes that overlap when N < 8.
template <int N>
void storeLast(uint8_t* p, uint64_t w) {
    static_assert(N >= 4 && N <= 8, "four to eight characters");
    // For N = 6 the first write sends word bytes 2..5 to p..p+3 and the second sends bytes 4..7 to
    // p+2..p+5, so the word's two leading characters are dropped.
    store4(p, w >> (8 * (8 - N)));
    store4(p + N - 4, w >> 32);
}

// True, with their value, when the word's eight characters are all digits.
bool wordValue(uint64_t word, uint32_t* value) {
    // Each byte 0x30 to 0x39: its high half is 3, and adding 6 to its low
    // half carries nothing into the high half.
    const uint64_t high = 0xF0F0F0F0F0F0F0F0ull;
    // For example, ':' (0x3A) passes the first test but fails the second, since 0x3A + 6 = 0x40.
    // '/' (0x2F) fails the first test.
    if ((word & high) != kZeros || ((word + 0x0606060606060606ull) & high) != kZeros) return false;
    uint64_t x = word - kZeros;
    // Pairs of digits, then the two halves, then the eight.
    x = x * 10 + (x >> 8);
    // Pairs 0 and 2 are multiplied so that bits 32 and up hold 12*10^6 + 56*100, and pairs 1 and 3
    // so that they hold 34*10^4 + 78. Products above bit 64 fall away, and the sum shifted down is
    // 12345678.
    x = (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    *value = static_cast<uint32_t>(x);
    return true;
}

// The eight digits of a value below 10^8, zero-padded.
uint64_t wordText(uint32_t value) {
    // The two halves of four digits (the first in the low half), each
    // split in pairs (the first in the low 16 bits), each pair in digits.
    uint64_t x = value / 10000 | uint64_t{value % 10000} << 32;
    // 10486 / 2^20 is just above 1/100 and gives exact quotients below 10000, so 1234 gives 12 and
    // 5678 gives 56. The mask keeps each half's quotient.
    uint64_t q = ((x * 10486) >> 20) & 0x0000007F0000007Full;  // / 100 in each half
    // Each half now holds its first pair in the low 16 bits and its second above them: 12 | 34 <<
    // 16 and 56 | 78 << 16.
    x = q | (x - q * 100) << 16;
    // 103 / 2^10 is just above 1/10 and exact for pairs below 100, so 34 gives 3 and 78 gives 7.
    q = ((x * 103) >> 10) & 0x000F000F000F000Full;  // / 10 in each pair
    x = q | (x - q * 10) << 8;
    // The bytes now hold the eight digit values, the first in the lowest byte; adding '0' to each
    // makes them characters.
    return x + kZeros;
}

constexpr uint32_t powerOfTen(int n) { return n == 0 ? 1u : 10u * powerOfTen(n - 1); }

template <int W>
bool readField(const uint8_t* field, uint32_t* value) {
    static_assert(W >= 4 && W <= 9, "a header's widths");
    if constexpr (W == 9) {
        uint32_t rest = 0;
        // The nine-digit field is read as its first digit alone plus an eight-digit word after it,
        // because a word holds only eight characters.
        if (field[0] < '0' || field[0] > '9' || !wordValue(loadPadded<8>(field + 1), &rest)) return false;
        *value = static_cast<uint32_t>(field[0] - '0') * powerOfTen(8) + rest;
        return true;
    } else {
        return wordValue(loadPadded<W>(field), value);
    }
}

template <int W>
void writeField(uint8_t* field, uint32_t value) {
    static_assert(W >= 4 && W <= 9, "a header's widths");
    if constexpr (W == 9) {
        // The top digit is the value's ninth digit modulo 10. A value of 10^9 or more therefore
        // keeps only its lowest nine digits, just as the narrower widths keep their lowest W.
        field[0] = static_cast<uint8_t>('0' + value / powerOfTen(8) % 10);
        storeLast<8>(field + 1, wordText(value % powerOfTen(8)));
    } else {
        storeLast<W>(field, wordText(value % powerOfTen(W)));
    }
}

// True for the type character and for every byte of the four number fields, the only bytes in
// which a header may differ from the template.
bool isVariableOffset(int offset) {
    return offset == HEADER_TYPE_OFFSET ||
           (offset >= HEADER_SEQUENCE_OFFSET &&
            offset < HEADER_SEQUENCE_OFFSET + HEADER_SEQUENCE_DIGITS) ||
           (offset >= HEADER_TOTAL_OFFSET && offset < HEADER_TOTAL_OFFSET + HEADER_TOTAL_DIGITS) ||
           (offset >= HEADER_BODY_SIZE_OFFSET &&
            offset < HEADER_BODY_SIZE_OFFSET + HEADER_BODY_SIZE_DIGITS) ||
           (offset >= HEADER_SESSION_OFFSET &&
            offset < HEADER_SESSION_OFFSET + HEADER_SESSION_DIGITS);
}

void putEndpoints(HandshakeBody& body, const HandshakeEndpoints& e) {
    // The endpoint values are copied byte for byte as they lie in memory, with no change of byte
    // order.
    std::memcpy(body.localAddress, &e.localAddress, 4);
    std::memcpy(body.peerAddress, &e.peerAddress, 4);
    std::memcpy(body.localPort, &e.localPort, 2);
    std::memcpy(body.peerPort, &e.peerPort, 2);
}

}  // namespace

uint32_t nextSequence(uint32_t sequence) {
    // Counts from 0 up to SEQUENCE_LIMIT - 1 and then restarts at 0. Any input at or above that
    // last value also yields 0.
    return sequence >= SEQUENCE_LIMIT - 1 ? 0 : sequence + 1;
}

uint32_t addToTotal(uint32_t total, uint32_t bodySize) {
    uint64_t sum = static_cast<uint64_t>(total) + bodySize;
    // A wrapped total lies in 1..TOTAL_WRAP and is never 0. When the sum is at or above
    // TOTAL_LIMIT, TOTAL_WRAP + 5 becomes 5 and 2 * TOTAL_WRAP becomes TOTAL_WRAP.
    if (sum >= TOTAL_LIMIT) {
        // The rule applied as often as it takes; for a total below the
        // limit and a body below TOTAL_WRAP that is exactly once.
        sum = (sum - 1) % TOTAL_WRAP + 1;
    }
    return static_cast<uint32_t>(sum);
}

uint32_t totalAfter(uint64_t count) {
    // The same wrapping, for a total counted from 0: 0 bytes give 0, TOTAL_WRAP bytes give
    // TOTAL_WRAP, and one more byte gives 1.
    return count == 0 ? 0 : static_cast<uint32_t>((count - 1) % TOTAL_WRAP + 1);
}

void writeDigits(uint8_t* field, int width, uint32_t value) {
    // These three widths are distinct case labels and use the word routines. Any other width falls
    // to the loop, which writes nothing for width 0.
    switch (width) {
        case HEADER_SEQUENCE_DIGITS: return writeField<HEADER_SEQUENCE_DIGITS>(field, value);
        case HEADER_SESSION_DIGITS: return writeField<HEADER_SESSION_DIGITS>(field, value);
        case HEADER_TOTAL_DIGITS: return writeField<HEADER_TOTAL_DIGITS>(field, value);
        default: break;
    }
    // Fills from the right, so the field keeps the value's lowest width digits, zero-padded. Width
    // 4 with 123 gives "0123".
    for (int i = width - 1; i >= 0; --i) {
        field[i] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    }
}

void initHeader(uint8_t* header) { std::memcpy(header, messageHeader, HEADER_SIZE); }

// Writes only the type and the four number fields, so the other bytes must already hold the
// template. buildHeader ensures this by copying the template first.
void writeHeader(uint8_t* header, char type, uint32_t sequence, uint32_t runningTotal,
                 uint32_t bodySize, uint32_t sessionId) {
    header[HEADER_TYPE_OFFSET] = static_cast<uint8_t>(type);
    writeField<HEADER_BODY_SIZE_DIGITS>(header + HEADER_BODY_SIZE_OFFSET, bodySize);
    writeField<HEADER_SEQUENCE_DIGITS>(header + HEADER_SEQUENCE_OFFSET, sequence);
    writeField<HEADER_TOTAL_DIGITS>(header + HEADER_TOTAL_OFFSET, runningTotal);
    writeField<HEADER_SESSION_DIGITS>(header + HEADER_SESSION_OFFSET, sessionId);
}

void writeBodySize(uint8_t* header, uint32_t bodySize) {
    writeField<HEADER_BODY_SIZE_DIGITS>(header + HEADER_BODY_SIZE_OFFSET, bodySize);
}

void buildHeader(uint8_t* header, char type, uint32_t sequence, uint32_t runningTotal,
                 uint32_t bodySize, uint32_t sessionId) {
    initHeader(header);
    writeHeader(header, type, sequence, runningTotal, bodySize, sessionId);
}

// The lenient reader behind dumps. It skips leading white space and one sign, then reads digits up
// to the first non-digit or the field's end. A field with no digits gives 0, and " -12abc" gives
// -12.
int64_t readNumberLenient(const uint8_t* field, int width) {
    int i = 0;
    while (i < width && (field[i] == ' ' || field[i] == '\t' || field[i] == '\n' ||
                         field[i] == '\r' || field[i] == '\f' || field[i] == '\v')) {
        ++i;
    }
    bool negative = false;
    if (i < width && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    int64_t value = 0;
    // At most 9 digits fit any field, so the value cannot overflow.
    for (; i < width && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = value * 10 + (field[i] - '0');
    }
    return negative ? -value : value;
}

// Strict reading: each of the width characters must be a digit, or false is returned and *value is
// left unchanged.
bool readDigits(const uint8_t* field, int width, uint32_t* value) {
    switch (width) {
        case HEADER_SEQUENCE_DIGITS: return readField<HEADER_SEQUENCE_DIGITS>(field, value);
        case HEADER_SESSION_DIGITS: return readField<HEADER_SESSION_DIGITS>(field, value);
        case HEADER_TOTAL_DIGITS: return readField<HEADER_TOTAL_DIGITS>(field, value);
        default: break;
    }
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        if (field[i] < '0' || field[i] > '9') return false;
        v = v * 10 + static_cast<uint32_t>(field[i] - '0');
    }
    *value = v;
    return true;
}

// Reads leniently, so a header that fails the checks can still be logged with the numbers it
// carries.
HeaderDump dumpHeader(const uint8_t* header) {
    HeaderDump d;
    d.type = static_cast<char>(header[HEADER_TYPE_OFFSET]);
    d.sequence = readNumberLenient(header + HEADER_SEQUENCE_OFFSET, HEADER_SEQUENCE_DIGITS);
    d.runningTotal = readNumberLenient(header + HEADER_TOTAL_OFFSET, HEADER_TOTAL_DIGITS);
    d.bodySize = readNumberLenient(header + HEADER_BODY_SIZE_OFFSET, HEADER_BODY_SIZE_DIGITS);
    d.sessionId = readNumberLenient(header + HEADER_SESSION_OFFSET, HEADER_SESSION_DIGITS);
    return d;
}

const char* headerCheckName(HeaderCheck_e code) {
    switch (code) {
        case HEADER_OK: return "ok";
        case HEADER_BAD_SESSION_FIELD: return "session field not digits";
        case HEADER_WRONG_SESSION: return "wrong session id";
        case HEADER_BAD_SEQUENCE_FIELD: return "sequence field not digits";
        case HEADER_WRONG_SEQUENCE: return "wrong sequence number";
        case HEADER_BAD_SIZE_FIELD: return "body size field not digits";
        case HEADER_SIZE_TOO_LARGE: return "body size larger than the receive buffer";
        case HEADER_BAD_TOTAL_FIELD: return "total field not digits";
        case HEADER_WRONG_TOTAL: return "wrong running total";
        case HEADER_UNKNOWN_TYPE: return "unknown message type";
    }
    return "unknown";
}

// Reads session, sequence, body size and total in that order and stops at the first field that is
// not all digits. Fields after that one are left as they were in *f.
HeaderCheck_e parseHeader(const uint8_t* header, HeaderFields* f) {
    f->type = static_cast<char>(header[HEADER_TYPE_OFFSET]);
    if (!readField<HEADER_SESSION_DIGITS>(header + HEADER_SESSION_OFFSET, &f->sessionId))
        return HEADER_BAD_SESSION_FIELD;
    if (!readField<HEADER_SEQUENCE_DIGITS>(header + HEADER_SEQUENCE_OFFSET, &f->sequence))
        return HEADER_BAD_SEQUENCE_FIELD;
    if (!readField<HEADER_BODY_SIZE_DIGITS>(header + HEADER_BODY_SIZE_OFFSET, &f->bodySize))
        return HEADER_BAD_SIZE_FIELD;
    if (!readField<HEADER_TOTAL_DIGITS>(header + HEADER_TOTAL_OFFSET, &f->runningTotal))
        return HEADER_BAD_TOTAL_FIELD;
    return HEADER_OK;
}

// Checks a received header against the receive counters: session, then sequence, then body size,
// then running total. The first failure returns its code, the fields read so far and, in expected,
// the value that check wanted. On success expected is 0.
HeaderCheckResult checkReceivedHeader(const uint8_t* header, const ReceiveCounters& c,
                                      size_t receiveBufferSize) {
    HeaderCheckResult r;
    HeaderFields& f = r.fields;
    f.type = static_cast<char>(header[HEADER_TYPE_OFFSET]);

    // 1. Session: the 8 digits this side writes for its own id.
    r.expected = c.sessionId % SESSION_FIELD_LIMIT;
    if (!readField<HEADER_SESSION_DIGITS>(header + HEADER_SESSION_OFFSET, &f.sessionId)) {
        r.code = HEADER_BAD_SESSION_FIELD;
        return r;
    }
    if (f.sessionId != r.expected) {
        r.code = HEADER_WRONG_SESSION;
        return r;
    }

    // 2. Sequence: the successor of the last one received.
    r.expected = nextSequence(c.lastReceivedSequence);
    if (!readField<HEADER_SEQUENCE_DIGITS>(header + HEADER_SEQUENCE_OFFSET, &f.sequence)) {
        r.code = HEADER_BAD_SEQUENCE_FIELD;
        return r;
    }
    if (f.sequence != r.expected) {
        r.code = HEADER_WRONG_SEQUENCE;
        return r;
    }

    // 3. Body size: must fit behind the header in the receive buffer.
    const size_t room =
        receiveBufferSize > static_cast<size_t>(HEADER_SIZE) ? receiveBufferSize - HEADER_SIZE : 0;
    // expected is clamped to 32 bits only for reporting; the comparison below uses the full room.
    r.expected = room > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(room);
    if (!readField<HEADER_BODY_SIZE_DIGITS>(header + HEADER_BODY_SIZE_OFFSET, &f.bodySize)) {
        r.code = HEADER_BAD_SIZE_FIELD;
        return r;
    }
    if (f.bodySize > room) {
        r.code = HEADER_SIZE_TOO_LARGE;
        return r;
    }

    // 4. Running total: the received total plus this body, wrapped.
    r.expected = addToTotal(c.receivedTotal, f.bodySize);
    if (!readField<HEADER_TOTAL_DIGITS>(header + HEADER_TOTAL_OFFSET, &f.runningTotal)) {
        r.code = HEADER_BAD_TOTAL_FIELD;
        return r;
    }
    if (f.runningTotal != r.expected) {
        r.code = HEADER_WRONG_TOTAL;
        return r;
    }
    r.code = HEADER_OK;
    r.expected = 0;
    return r;
}

HeaderCheck_e checkMessageType(const uint8_t* header) {
    const char type = static_cast<char>(header[HEADER_TYPE_OFFSET]);
    return type == TYPE_DATA || type == TYPE_PROBE ? HEADER_OK : HEADER_UNKNOWN_TYPE;
}

// Returns the offset of the first fixed byte that differs from the template, or -1 when every
// fixed byte matches.
int findTemplateMismatch(const uint8_t* header) {
    for (int i = 0; i < HEADER_SIZE; ++i) {
        if (isVariableOffset(i)) continue;
        if (header[i] != static_cast<uint8_t>(messageHeader[i])) return i;
    }
    return -1;
}

void putBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t getBigEndian32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void putLittleEndian32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getLittleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The four id bytes are read least significant first, the opposite of the handshake's big-endian
// number fields.
uint32_t sessionIdFromBytes(const uint8_t bytes[4]) { return getLittleEndian32(bytes); }

void sessionIdToBytes(uint32_t sessionId, uint8_t bytes[4]) { putLittleEndian32(bytes, sessionId); }

// m must hold HEADER_SIZE + HANDSHAKE_BODY_SIZE bytes, and the offsets count from the message
// start. Zeroing the body first leaves the reserved bytes at 0, which is what reservedBytesZero
// tests.
void writeHandshakeBody(uint8_t* m, const HandshakeBody& b) {
    std::memset(m + HEADER_SIZE, 0, HANDSHAKE_BODY_SIZE);
    m[HANDSHAKE_MARKER_OFFSET] = static_cast<uint8_t>(b.marker);
    std::memcpy(m + HANDSHAKE_CONNECTION_ID_OFFSET, b.connectionId, 4);
    putBigEndian32(m + HANDSHAKE_TOTAL_RECEIVED_OFFSET, b.totalReceived);
    putBigEndian32(m + HANDSHAKE_TOTAL_SENT_OFFSET, b.totalSent);
    putBigEndian32(m + HANDSHAKE_SIZE_OFFSET, b.size);
    std::memcpy(m + HANDSHAKE_UUID_OFFSET, b.uuid, 16);
    std::memcpy(m + HANDSHAKE_LOCAL_ADDRESS_OFFSET, b.localAddress, 4);
    std::memcpy(m + HANDSHAKE_PEER_ADDRESS_OFFSET, b.peerAddress, 4);
    std::memcpy(m + HANDSHAKE_LOCAL_PORT_OFFSET, b.localPort, 2);
    std::memcpy(m + HANDSHAKE_PEER_PORT_OFFSET, b.peerPort, 2);
    m[HANDSHAKE_MODE_OFFSET] = static_cast<uint8_t>(b.mode);
    std::memcpy(m + HANDSHAKE_SESSION_ID_OFFSET, b.sessionId, 4);
}

HandshakeBody readHandshakeBody(const uint8_t* m) {
    HandshakeBody b;
    b.marker = static_cast<char>(m[HANDSHAKE_MARKER_OFFSET]);
    std::memcpy(b.connectionId, m + HANDSHAKE_CONNECTION_ID_OFFSET, 4);
    b.totalReceived = getBigEndian32(m + HANDSHAKE_TOTAL_RECEIVED_OFFSET);
    b.totalSent = getBigEndian32(m + HANDSHAKE_TOTAL_SENT_OFFSET);
    b.size = getBigEndian32(m + HANDSHAKE_SIZE_OFFSET);
    std::memcpy(b.uuid, m + HANDSHAKE_UUID_OFFSET, 16);
    std::memcpy(b.localAddress, m + HANDSHAKE_LOCAL_ADDRESS_OFFSET, 4);
    std::memcpy(b.peerAddress, m + HANDSHAKE_PEER_ADDRESS_OFFSET, 4);
    std::memcpy(b.localPort, m + HANDSHAKE_LOCAL_PORT_OFFSET, 2);
    std::memcpy(b.peerPort, m + HANDSHAKE_PEER_PORT_OFFSET, 2);
    b.mode = static_cast<char>(m[HANDSHAKE_MODE_OFFSET]);
    std::memcpy(b.sessionId, m + HANDSHAKE_SESSION_ID_OFFSET, 4);
    return b;
}

bool reservedBytesZero(const uint8_t* m) {
    for (int i = 0; i < HANDSHAKE_RESERVED_LENGTH; ++i) {
        if (m[HANDSHAKE_RESERVED_OFFSET + i] != 0) return false;
    }
    return true;
}

HandshakeBody initialHandshakeBody(const uint8_t uuid[16], const HandshakeEndpoints& endpoints,
                                   char mode) {
    HandshakeBody b;
    b.marker = MARKER_INITIAL_HANDSHAKE;
    std::memcpy(b.uuid, uuid, 16);
    putEndpoints(b, endpoints);
    b.mode = mode;
    return b;
}

HandshakeBody recoverHandshakeBody(const uint8_t connectionId[4], const uint8_t sessionId[4],
                                   const uint8_t sessionUuid[16], uint32_t receivedTotal,
                                   uint32_t sentTotal, uint32_t retainedBytes,
                                   const HandshakeEndpoints& endpoints, char mode) {
    HandshakeBody b;
    b.marker = MARKER_RECOVER_HANDSHAKE;
    std::memcpy(b.connectionId, connectionId, 4);
    std::memcpy(b.sessionId, sessionId, 4);
    std::memcpy(b.uuid, sessionUuid, 16);
    b.totalReceived = receivedTotal;
    b.totalSent = sentTotal;
    b.size = retainedBytes;
    putEndpoints(b, endpoints);
    b.mode = mode;
    return b;
}

HandshakeBody pingRequestBody(const uint8_t uuid[16], const HandshakeEndpoints& endpoints) {
    HandshakeBody b;
    b.marker = MARKER_PING_REQUEST;
    std::memcpy(b.uuid, uuid, 16);
    putEndpoints(b, endpoints);
    b.mode = MODE_PING;
    return b;
}

const char* handshakeCheckName(HandshakeCheck_e code) {
    switch (code) {
        case HANDSHAKE_OK: return "ok";
        case HANDSHAKE_WRONG_MARKER: return "wrong marker";
        case HANDSHAKE_WRONG_CONNECTION_ID: return "wrong connection id";
        case HANDSHAKE_WRONG_UUID: return "wrong uuid";
        case HANDSHAKE_BAD_SEQUENCE_FIELD: return "sequence field not digits";
    }
    return "unknown";
}

HandshakeCheck_e checkInitialHandshakeReply(const uint8_t* message) {
    return message[HANDSHAKE_MARKER_OFFSET] == static_cast<uint8_t>(MARKER_INITIAL_HANDSHAKE_REPLY)
               ? HANDSHAKE_OK
               : HANDSHAKE_WRONG_MARKER;
}

HandshakeCheck_e checkRecoverHandshakeReply(const uint8_t* message, const uint8_t connectionId[4],
                                            const uint8_t sessionUuid[16], uint32_t* sequence,
                                            uint32_t* receivedTotal) {
    // Checks marker, connection id and uuid in that order and returns the first mismatch.
    // *sequence and *receivedTotal are written only when every check passes.
    if (message[HANDSHAKE_MARKER_OFFSET] != static_cast<uint8_t>(MARKER_RECOVER_HANDSHAKE_REPLY))
        return HANDSHAKE_WRONG_MARKER;
    if (std::memcmp(message + HANDSHAKE_CONNECTION_ID_OFFSET, connectionId, 4) != 0)
        return HANDSHAKE_WRONG_CONNECTION_ID;
    if (std::memcmp(message + HANDSHAKE_UUID_OFFSET, sessionUuid, 16) != 0) return HANDSHAKE_WRONG_UUID;
    uint32_t seq = 0;
    // The sequence comes from the reply's header field, not its body, and is read strictly.
    if (!readDigits(message + HEADER_SEQUENCE_OFFSET, HEADER_SEQUENCE_DIGITS, &seq))
        return HANDSHAKE_BAD_SEQUENCE_FIELD;
    *sequence = seq;
    *receivedTotal = getBigEndian32(message + HANDSHAKE_SIZE_OFFSET);
    return HANDSHAKE_OK;
}

void buildPingRequest(uint8_t* message, const uint8_t uuid[16], const HandshakeEndpoints& endpoints) {
    // buildHeader must come first, since it copies the template over the header; the body is then
    // written behind it at HEADER_SIZE. The header announces exactly HANDSHAKE_BODY_SIZE bytes,
    // with sequence 1 and total 0.
    buildHeader(message, TYPE_DATA, 1, 0, HANDSHAKE_BODY_SIZE, PING_SESSION_ID);
    writeHandshakeBody(message, pingRequestBody(uuid, endpoints));
}

}  // namespace tunnel
