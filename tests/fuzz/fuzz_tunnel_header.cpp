// Every reader of broker bytes in gateway/model/tunnel_header.h, over arbitrary
// input, each result checked against what the header promises: the strict
// and lenient field readers, the header parse and dump, the received-header
// check rule by rule, the type and template checks, the handshake body
// reader (and its round trip through the writer), the initial and recovery
// reply checks, and the counter arithmetic.
//
// Input: a 185-byte message (a short input overlays the start of a header
// template followed by a zero body), then the receiver's state: session id,
// last sequence, received total, receive-buffer size (4 bytes each, little
// endian), the kept connection id (4) and session uuid (16). Missing state
// bytes read as zero.
#include "fuzz_check.h"
#include "fuzz_seeds.h"
#include "gateway/model/tunnel_header.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tunnel;

namespace {

// The receiver state that follows the message: four little-endian u32 counters (session id, last
// sequence, received total, buffer size), a 4-byte connection id and a 16-byte uuid, 36 bytes in
// all.
constexpr size_t STATE_SIZE = 4 * 4 + 4 + 16;

// Only ASCII '0' to '9' count as digits. A sign, space or NUL makes the field fail here, even
// where strtoll would still read a number.
bool allDigits(const uint8_t* p, int width) {
    for (int i = 0; i < width; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Callers pass only all-digit fields, so each byte adds 0 to 9. For example, "0042" gives 42.
uint32_t digitsValue(const uint8_t* p, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

// Gives 10 to the power of width. For the widths 1 to 9 used in checkCounters it stays below 2^32,
// since 10^9 < 4294967296.
uint32_t pow10(int width) {
    uint32_t v = 1;
    while (width-- > 0) v *= 10;
    return v;
}

// strtoll over a terminated copy: what the lenient reader claims to match.
int64_t strtolReference(const uint8_t* p, int width) {
    // The width must be at most 15, so that the copy and its terminator fit in the buffer.
    char buf[16];
    std::memcpy(buf, p, width);
    buf[width] = 0;
    // strtoll skips leading spaces, takes a sign and stops at the first non-digit. So "12ab" reads
    // 12 and "ab" reads 0, and the lenient reader must give the same numbers.
    return std::strtoll(buf, nullptr, 10);
}

// True for the bytes a header writer fills in: type, sequence, total, body size and session. Every
// other header byte is expected to equal the template.
bool isVariable(int i) {
    return i == HEADER_TYPE_OFFSET ||
           (i >= HEADER_SEQUENCE_OFFSET && i < HEADER_SEQUENCE_OFFSET + HEADER_SEQUENCE_DIGITS) ||
           (i >= HEADER_TOTAL_OFFSET && i < HEADER_TOTAL_OFFSET + HEADER_TOTAL_DIGITS) ||
           (i >= HEADER_BODY_SIZE_OFFSET && i < HEADER_BODY_SIZE_OFFSET + HEADER_BODY_SIZE_DIGITS) ||
           (i >= HEADER_SESSION_OFFSET && i < HEADER_SESSION_OFFSET + HEADER_SESSION_DIGITS);
}

// An offset and a width into the header that name one decimal field.
struct Field {
    int offset, width;
};
const Field kSession{HEADER_SESSION_OFFSET, HEADER_SESSION_DIGITS};
const Field kSequence{HEADER_SEQUENCE_OFFSET, HEADER_SEQUENCE_DIGITS};
const Field kSize{HEADER_BODY_SIZE_OFFSET, HEADER_BODY_SIZE_DIGITS};
const Field kTotal{HEADER_TOTAL_OFFSET, HEADER_TOTAL_DIGITS};

// A strict read must succeed exactly when all the field's bytes are digits, and then give their
// value. The 0xDEADBEEF start value is only compared on success. Lenient reads must match strtoll
// on the same bytes.
void checkFieldReaders(const uint8_t* m) {
    for (Field f : {kSession, kSequence, kSize, kTotal}) {
        uint32_t v = 0xDEADBEEF;
        bool ok = readDigits(m + f.offset, f.width, &v);
        EXPECT(ok == allDigits(m + f.offset, f.width));
        if (ok) EXPECT(v == digitsValue(m + f.offset, f.width));
        EXPECT(readNumberLenient(m + f.offset, f.width) == strtolReference(m + f.offset, f.width));
    }
    // The dump reads every field leniently, so it must agree with strtoll even on a header that
    // fails parsing.
    HeaderDump d = dumpHeader(m);
    EXPECT(d.type == static_cast<char>(m[HEADER_TYPE_OFFSET]));
    EXPECT(d.sequence == strtolReference(m + kSequence.offset, kSequence.width));
    EXPECT(d.runningTotal == strtolReference(m + kTotal.offset, kTotal.width));
    EXPECT(d.bodySize == strtolReference(m + kSize.offset, kSize.width));
    EXPECT(d.sessionId == strtolReference(m + kSession.offset, kSession.width));
}

// The expected code follows the order session, sequence, body size, total, and the first non-digit
// field decides. For example, a header bad in both session and total reports the session.
void checkParse(const uint8_t* m) {
    HeaderFields f;
    HeaderCheck_e code = parseHeader(m, &f);
    HeaderCheck_e expected = HEADER_OK;
    if (!allDigits(m + kSession.offset, kSession.width)) expected = HEADER_BAD_SESSION_FIELD;
    else if (!allDigits(m + kSequence.offset, kSequence.width)) expected = HEADER_BAD_SEQUENCE_FIELD;
    else if (!allDigits(m + kSize.offset, kSize.width)) expected = HEADER_BAD_SIZE_FIELD;
    else if (!allDigits(m + kTotal.offset, kTotal.width)) expected = HEADER_BAD_TOTAL_FIELD;
    EXPECT(code == expected);
    EXPECT(headerCheckName(code) != nullptr);
    // The type byte is copied out whatever the code, so it is compared before the OK test.
    EXPECT(f.type == static_cast<char>(m[HEADER_TYPE_OFFSET]));
    if (code == HEADER_OK) {
        EXPECT(f.sessionId == digitsValue(m + kSession.offset, kSession.width));
        EXPECT(f.sequence == digitsValue(m + kSequence.offset, kSequence.width));
        EXPECT(f.bodySize == digitsValue(m + kSize.offset, kSize.width));
        EXPECT(f.runningTotal == digitsValue(m + kTotal.offset, kTotal.width));
    }

    // Only data and probe types pass. Every other type must give HEADER_UNKNOWN_TYPE and no other
    // code.
    char t = static_cast<char>(m[HEADER_TYPE_OFFSET]);
    EXPECT((checkMessageType(m) == HEADER_OK) == (t == TYPE_DATA || t == TYPE_PROBE));
    EXPECT(checkMessageType(m) == HEADER_OK || checkMessageType(m) == HEADER_UNKNOWN_TYPE);

    // The reference scan finds the first fixed byte that differs from the template, or -1 when all
    // fixed bytes match. Variable bytes are skipped whatever they hold.
    int mismatch = -1;
    for (int i = 0; i < HEADER_SIZE && mismatch < 0; ++i)
        if (!isVariable(i) && m[i] != static_cast<uint8_t>(messageHeader[i])) mismatch = i;
    EXPECT(findTemplateMismatch(m) == mismatch);
}

// The received-header check, rule by rule, against its description.
void checkReceived(const uint8_t* m, const ReceiveCounters& c, size_t bufferSize) {
    // The check must leave the message unchanged, so a copy taken before the call is compared with
    // it after.
    uint8_t before[HEADER_SIZE];
    std::memcpy(before, m, HEADER_SIZE);
    HeaderCheckResult r = checkReceivedHeader(m, c, bufferSize);
    EXPECT(std::memcmp(before, m, HEADER_SIZE) == 0);
    EXPECT(r.fields.type == static_cast<char>(m[HEADER_TYPE_OFFSET]));

    // The session field carries the id modulo SESSION_FIELD_LIMIT, so a receiver with a larger id
    // still matches its truncated digits.
    const uint32_t session = c.sessionId % SESSION_FIELD_LIMIT;
    // The sequence wraps: after SEQUENCE_LIMIT - 1 the next value is 0. A last value at or above
    // the limit also gives 0.
    const uint32_t successor = c.lastReceivedSequence >= SEQUENCE_LIMIT - 1 ? 0 : c.lastReceivedSequence + 1;
    // Body room is the buffer minus the header. A buffer no larger than the header leaves 0, so
    // only an empty body fits.
    const uint64_t room = bufferSize > static_cast<size_t>(HEADER_SIZE) ? bufferSize - HEADER_SIZE : 0;

    // The rules are listed in the order the check applies them. Each failed comparison rule must
    // also report the value it wanted in r.expected.
    HeaderCheck_e want = HEADER_OK;
    if (!allDigits(m + kSession.offset, kSession.width)) {
        want = HEADER_BAD_SESSION_FIELD;
    } else if (digitsValue(m + kSession.offset, kSession.width) != session) {
        want = HEADER_WRONG_SESSION;
        EXPECT(r.expected == session);
    } else if (!allDigits(m + kSequence.offset, kSequence.width)) {
        want = HEADER_BAD_SEQUENCE_FIELD;
    } else if (digitsValue(m + kSequence.offset, kSequence.width) != successor) {
        want = HEADER_WRONG_SEQUENCE;
        EXPECT(r.expected == successor);
    } else if (!allDigits(m + kSize.offset, kSize.width)) {
        want = HEADER_BAD_SIZE_FIELD;
    } else if (digitsValue(m + kSize.offset, kSize.width) > room) {
        want = HEADER_SIZE_TOO_LARGE;
        // The reported limit is the room capped at 0xFFFFFFFF.
        EXPECT(r.expected == (room > 0xFFFFFFFFu ? 0xFFFFFFFFu : room));
    } else if (!allDigits(m + kTotal.offset, kTotal.width)) {
        want = HEADER_BAD_TOTAL_FIELD;
    } else {
        // A sum below TOTAL_LIMIT stands as it is. From TOTAL_LIMIT up, (sum - 1) % TOTAL_WRAP + 1
        // maps a multiple of TOTAL_WRAP to TOTAL_WRAP itself and the next value to 1, never to 0.
        uint64_t sum = static_cast<uint64_t>(c.receivedTotal) + digitsValue(m + kSize.offset, kSize.width);
        uint32_t total = static_cast<uint32_t>(sum >= TOTAL_LIMIT ? (sum - 1) % TOTAL_WRAP + 1 : sum);
        if (digitsValue(m + kTotal.offset, kTotal.width) != total) {
            want = HEADER_WRONG_TOTAL;
            EXPECT(r.expected == total);
        }
    }
    EXPECT(r.code == want);
    // On acceptance, the returned session and sequence are the receiver's own values. These equal
    // the digits, since both rules passed.
    if (want == HEADER_OK) {
        EXPECT(r.fields.sessionId == session);
        EXPECT(r.fields.sequence == successor);
        EXPECT(r.fields.bodySize == digitsValue(m + kSize.offset, kSize.width));
    }
}

// The body is read at fixed offsets. The multi-byte counters are big endian, while the session id
// bytes decode little endian.
void checkHandshake(const uint8_t* m, const uint8_t connectionId[4], const uint8_t uuid[16]) {
    HandshakeBody b = readHandshakeBody(m);
    EXPECT(b.marker == static_cast<char>(m[HANDSHAKE_MARKER_OFFSET]));
    EXPECT(std::memcmp(b.connectionId, m + HANDSHAKE_CONNECTION_ID_OFFSET, 4) == 0);
    EXPECT(b.totalReceived == getBigEndian32(m + HANDSHAKE_TOTAL_RECEIVED_OFFSET));
    EXPECT(b.totalSent == getBigEndian32(m + HANDSHAKE_TOTAL_SENT_OFFSET));
    EXPECT(b.size == getBigEndian32(m + HANDSHAKE_SIZE_OFFSET));
    EXPECT(std::memcmp(b.uuid, m + HANDSHAKE_UUID_OFFSET, 16) == 0);
    EXPECT(b.mode == static_cast<char>(m[HANDSHAKE_MODE_OFFSET]));
    EXPECT(std::memcmp(b.sessionId, m + HANDSHAKE_SESSION_ID_OFFSET, 4) == 0);
    EXPECT(sessionIdFromBytes(b.sessionId) == getLittleEndian32(m + HANDSHAKE_SESSION_ID_OFFSET));

    // Reference: the reserved run counts as zero only if every byte in it is 0.
    bool zero = true;
    for (int i = 0; i < HANDSHAKE_RESERVED_LENGTH; ++i)
        zero = zero && m[HANDSHAKE_RESERVED_OFFSET + i] == 0;
    EXPECT(reservedBytesZero(m) == zero);

    // Written back, the body is the same bytes with the reserved ones zero;
    // the header in front is not touched.
    uint8_t copy[HANDSHAKE_MESSAGE_SIZE];
    // Round trip over a copy: writing the read body back must reproduce every byte except the
    // reserved run, which comes out zero.
    std::memcpy(copy, m, sizeof copy);
    writeHandshakeBody(copy, b);
    for (int i = 0; i < HANDSHAKE_MESSAGE_SIZE; ++i) {
        bool reserved = i >= HANDSHAKE_RESERVED_OFFSET && i < HANDSHAKE_RESERVED_OFFSET + HANDSHAKE_RESERVED_LENGTH;
        EXPECT(copy[i] == (reserved ? 0 : m[i]));
    }

    // The initial reply check looks only at the marker. The right marker gives OK; anything else
    // gives HANDSHAKE_WRONG_MARKER.
    HandshakeCheck_e initial = checkInitialHandshakeReply(m);
    EXPECT((initial == HANDSHAKE_OK) == (m[HANDSHAKE_MARKER_OFFSET] == MARKER_INITIAL_HANDSHAKE_REPLY));
    if (initial != HANDSHAKE_OK) EXPECT(initial == HANDSHAKE_WRONG_MARKER);

    // The sentinels are only compared on HANDSHAKE_OK, when both outputs must have been set.
    uint32_t sequence = 0xDEADBEEF, received = 0xDEADBEEF;
    HandshakeCheck_e rc = checkRecoverHandshakeReply(m, connectionId, uuid, &sequence, &received);
    EXPECT(handshakeCheckName(rc) != nullptr);
    // The recovery reply rules apply in order: marker, connection id, uuid, then the header's
    // sequence digits. On success, the sequence comes from the header and the received count from
    // the big-endian size field.
    HandshakeCheck_e want = HANDSHAKE_OK;
    if (m[HANDSHAKE_MARKER_OFFSET] != MARKER_RECOVER_HANDSHAKE_REPLY) want = HANDSHAKE_WRONG_MARKER;
    else if (std::memcmp(m + HANDSHAKE_CONNECTION_ID_OFFSET, connectionId, 4) != 0) want = HANDSHAKE_WRONG_CONNECTION_ID;
    else if (std::memcmp(m + HANDSHAKE_UUID_OFFSET, uuid, 16) != 0) want = HANDSHAKE_WRONG_UUID;
    else if (!allDigits(m + kSequence.offset, kSequence.width)) want = HANDSHAKE_BAD_SEQUENCE_FIELD;
    EXPECT(rc == want);
    if (rc == HANDSHAKE_OK) {
        EXPECT(sequence == digitsValue(m + kSequence.offset, kSequence.width));
        EXPECT(received == getBigEndian32(m + HANDSHAKE_SIZE_OFFSET));
    }
}

// a, b and c are the raw input counters, so values past the wire limits are exercised too.
void checkCounters(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t n = nextSequence(a);
    // For example, a = SEQUENCE_LIMIT - 1 gives 0, and any a past the limit also gives 0.
    EXPECT(n == (a >= SEQUENCE_LIMIT - 1 ? 0 : a + 1));
    EXPECT(n < SEQUENCE_LIMIT);

    // A total under the limit stays under it after adding. A sum that does not reach the limit is
    // plain addition.
    uint32_t t = addToTotal(a, b);
    if (a < TOTAL_LIMIT) EXPECT(t < TOTAL_LIMIT);
    if (static_cast<uint64_t>(a) + b < TOTAL_LIMIT) EXPECT(t == a + b);
    // Adding in two steps is adding at once, from any total the wire carries.
    uint32_t start = a % TOTAL_LIMIT;
    // Both addends are reduced below TOTAL_WRAP. Two steps must equal one step of their sum modulo
    // TOTAL_WRAP. The exception is when that sum is a multiple of TOTAL_WRAP: one step then adds
    // 0, while two steps add a full wrap.
    uint32_t small = b % TOTAL_WRAP, other = c % TOTAL_WRAP;
    EXPECT(addToTotal(addToTotal(start, small), other) ==
           addToTotal(start, static_cast<uint32_t>((static_cast<uint64_t>(small) + other) % TOTAL_WRAP)) ||
           (static_cast<uint64_t>(small) + other) % TOTAL_WRAP == 0);
    // totalAfter agrees with message-by-message addition.
    uint64_t count = (static_cast<uint64_t>(a) << 32) | b;
    // count joins a and b into 64 bits. totalAfter(n) is 0 for n = 0 and otherwise (n - 1) %
    // TOTAL_WRAP + 1, the same range the header carries.
    uint32_t after = totalAfter(count);
    EXPECT(after == (count == 0 ? 0 : (count - 1) % TOTAL_WRAP + 1));
    EXPECT(totalAfter(static_cast<uint64_t>(small) + other) == addToTotal(totalAfter(small), other));

    // writeDigits keeps the low w decimal digits, zero padded. For example, c = 12345 with w = 3
    // writes "345", and w = 7 writes "0012345".
    uint8_t digits[9];
    for (int w = 1; w <= 9; ++w) {
        writeDigits(digits, w, c);
        EXPECT(allDigits(digits, w));
        EXPECT(digitsValue(digits, w) == c % pow10(w));
    }
    // The byte-order helpers must round trip. Big endian puts the high byte first; little endian
    // puts the low byte first.
    uint8_t be[4], le[4];
    putBigEndian32(be, a);
    putLittleEndian32(le, a);
    EXPECT(getBigEndian32(be) == a && getLittleEndian32(le) == a);
    EXPECT(be[0] == (a >> 24) && le[0] == (a & 0xFF));
    // le is reused as scratch space for the session id bytes.
    sessionIdToBytes(b, le);
    EXPECT(sessionIdFromBytes(le) == b);
}

// A header written with any values reads back as those values' digits, and
// the check of a receiver in the matching state accepts it.
void checkWriterRoundTrip(const uint8_t* m, uint32_t a, uint32_t b, uint32_t c) {
    // Writing goes over a copy of the input, so the fixed bytes keep whatever the input held and
    // must survive the write.
    uint8_t h[HEADER_SIZE];
    std::memcpy(h, m, HEADER_SIZE);
    char type = static_cast<char>(m[HEADER_TYPE_OFFSET]);
    // The body size is kept under 1000000. Read back, the sequence is a modulo 10^6, the total is
    // c modulo 10^9, and the session is b modulo SESSION_FIELD_LIMIT.
    uint32_t size = b % 1000000;
    writeHeader(h, type, a, c, size, b);
    for (int i = 0; i < HEADER_SIZE; ++i)
        if (!isVariable(i)) EXPECT(h[i] == m[i]);
    HeaderFields f;
    EXPECT(parseHeader(h, &f) == HEADER_OK);
    EXPECT(f.type == type && f.sequence == a % 1000000 && f.runningTotal == c % 1000000000 &&
           f.bodySize == size && f.sessionId == b % SESSION_FIELD_LIMIT);

    ReceiveCounters rc;
    rc.sessionId = b;
    // The receiver's last sequence is set one behind a modulo SEQUENCE_LIMIT, wrapping to
    // SEQUENCE_LIMIT - 1 when that is 0, so that a is the awaited successor.
    rc.lastReceivedSequence = a % SEQUENCE_LIMIT == 0 ? SEQUENCE_LIMIT - 1 : a % SEQUENCE_LIMIT - 1;
    uint32_t prior = c % TOTAL_LIMIT;
    rc.receivedTotal = prior;
    // The total is rewritten as the receiver's prior total plus this body, so the total rule
    // passes too.
    uint32_t total = addToTotal(prior, size);
    writeHeader(h, type, a, total, size, b);
    // A buffer of exactly header plus body is accepted. One byte less must fail on the size rule.
    EXPECT(checkReceivedHeader(h, rc, HEADER_SIZE + size).code == HEADER_OK);
    if (size > 0) EXPECT(checkReceivedHeader(h, rc, HEADER_SIZE + size - 1).code == HEADER_SIZE_TOO_LARGE);
}

// Reads a little-endian u32 from four bytes. The top byte is cast first, so its shift by 24 is
// done unsigned.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The seeds are messages built with the header's own writers. Each is followed by receiver state
// chosen to go with it.
void writeSeeds(fuzz_seeds::Writer& w) {
    uint8_t uuid[16];
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0xA0 + i);
    // sid holds 12345 (0x3039) as little-endian bytes, matching the session numbers passed below.
    const uint8_t conn[4] = {1, 2, 3, 4}, sid[4] = {0x39, 0x30, 0, 0};
    HandshakeEndpoints e;
    e.localAddress = 0x0100007F;
    e.peerAddress = 0x0100007F;
    e.localPort = 0x3930;
    e.peerPort = 0x5000;

    // Each seed is the full message, then session, last sequence, total and buffer size as
    // little-endian u32, then the connection id and uuid. This is the layout
    // LLVMFuzzerTestOneInput reads.
    auto seed = [&](const char* name, const uint8_t* msg, uint32_t session, uint32_t last, uint32_t total,
                    uint32_t buffer) {
        std::string s(reinterpret_cast<const char*>(msg), HANDSHAKE_MESSAGE_SIZE);
        for (uint32_t v : {session, last, total, buffer})
            for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
        s.append(reinterpret_cast<const char*>(conn), 4);
        s.append(reinterpret_cast<const char*>(uuid), 16);
        w.add(name, s);
    };

    uint8_t m[HANDSHAKE_MESSAGE_SIZE] = {};
    // A data message with sequence 1 after a last sequence of 0, so the sequence rule passes.
    buildHeader(m, TYPE_DATA, 1, 20, 20, 12345);
    seed("data", m, 12345, 0, 0, 2048);
    // A probe with sequence 0 after a last sequence of 999999, exercising the sequence wrap.
    buildHeader(m, TYPE_PROBE, 0, 999999990, 20, 123456789);
    seed("probe-wrap", m, 123456789, 999999, 999999970, 512);
    buildHeader(m, TYPE_DATA, 7, 11, 20, 12345);
    seed("total-wrap", m, 12345, 6, 999999990, 65536);

    // The handshake seeds put the body after a header whose size field is the body size.
    buildHeader(m, TYPE_DATA, 0, 0, HANDSHAKE_BODY_SIZE, 0);
    writeHandshakeBody(m, initialHandshakeBody(uuid, e, MODE_IN_HOST));
    seed("initial", m, 0, 0, 0, 2048);
    HandshakeBody reply = initialHandshakeBody(uuid, e, MODE_IN_HOST);
    reply.marker = MARKER_INITIAL_HANDSHAKE_REPLY;
    std::memcpy(reply.connectionId, conn, 4);
    std::memcpy(reply.sessionId, sid, 4);
    writeHandshakeBody(m, reply);
    seed("initial-reply", m, 12345, 0, 0, 2048);

    buildHeader(m, TYPE_DATA, 41, 5000, HANDSHAKE_BODY_SIZE, 12345);
    writeHandshakeBody(m, recoverHandshakeBody(conn, sid, uuid, 5000, 7000, 300, e, MODE_STANDALONE));
    seed("recover", m, 12345, 40, 5000, 2048);
    // The reply differs from the request only in the marker and one counter, so its connection id
    // and uuid match the state that follows it.
    HandshakeBody z = recoverHandshakeBody(conn, sid, uuid, 5000, 7000, 6700, e, MODE_STANDALONE);
    z.marker = MARKER_RECOVER_HANDSHAKE_REPLY;
    writeHandshakeBody(m, z);
    seed("recover-reply", m, 12345, 40, 5000, 2048);

    // A ping request, paired with PING_SESSION_ID as the receiver's session.
    buildPingRequest(m, uuid, e);
    seed("ping", m, PING_SESSION_ID, 0, 0, 2048);
}

}  // namespace

// Registers writeSeeds, so that with NMB_FUZZ_WRITE_SEEDS set, LLVMFuzzerInitialize writes these
// files and exits.
NMB_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The message starts from the header template, so a short input overlays only the leading
    // bytes and the rest stays the template with a zero body.
    uint8_t m[HANDSHAKE_MESSAGE_SIZE] = {};
    initHeader(m);
    std::memcpy(m, data, size < sizeof m ? size : sizeof m);
    uint8_t state[STATE_SIZE] = {};
    // Bytes past the message fill the state, and missing ones stay zero. So an input no longer
    // than the message runs with every counter at zero.
    if (size > sizeof m) {
        size_t n = size - sizeof m;
        std::memcpy(state, data + sizeof m, n < sizeof state ? n : sizeof state);
    }
    ReceiveCounters c;
    c.sessionId = le32(state);
    c.lastReceivedSequence = le32(state + 4);
    c.receivedTotal = le32(state + 8);
    // The buffer size comes from 32 bits, so it never exceeds 2^32 - 1 even where size_t is wider.
    size_t bufferSize = le32(state + 12);
    const uint8_t* connectionId = state + 16;
    const uint8_t* uuid = state + 20;

    checkFieldReaders(m);
    checkParse(m);
    checkReceived(m, c, bufferSize);
    checkHandshake(m, connectionId, uuid);
    // The same three counters feed the arithmetic checks and the writer round trip as raw,
    // unreduced values.
    checkCounters(c.sessionId, c.lastReceivedSequence, c.receivedTotal);
    checkWriterRoundTrip(m, c.sessionId, c.lastReceivedSequence, c.receivedTotal);
    return 0;
}
