// Length-prefixed framing (see the header for the invariants).
#include "nmb/protocols/lp_nimbo.h"

#include "nmb/core/message.h"
#include "nmb/core/super_context.h"
#include "nmb/base/util.h"

// Clamps maxFrame: 0 selects 16 MiB, and a value above kLargestMaxFrame is lowered to it. The
// three buffers start at 20480 bytes, the same as kReadSize.
LP_NIMBO::LP_NIMBO(LP_Interface* lpi, uint32_t maxFrame)
    : Logical_Protocol(lpi),
      m_output(20480),
      m_payload(20480),
      m_leftOver(20480),
      m_expected(0),
      m_inFrame(false),
      m_maxFrame(maxFrame == 0 ? 16u * 1024 * 1024 : maxFrame < kLargestMaxFrame ? maxFrame : kLargestMaxFrame) {
    // m_readSize is the size of the next read asked of the chain. askMore changes it, and it
    // returns to kReadSize once a frame completes.
    m_readSize = kReadSize;
}

LP_NIMBO::~LP_NIMBO() {}

// Picks the narrowest width of 1, 2 or 4 bytes, then writes the length most significant byte
// first. For n = 300: bytes = 2, out = {2, 0x01, 0x2C}, and it returns 3. The reader also accepts
// a width of 8, but this writer never emits one.
unsigned LP_NIMBO::writeHeader(char* out, uint64_t n) {
    unsigned bytes = n < 256 ? 1 : n < 65536 ? 2 : 4;
    out[0] = static_cast<char>(bytes);
    for (unsigned i = 0; i < bytes; ++i) out[1 + i] = static_cast<char>((n >> (8 * (bytes - 1 - i))) & 0xFF);
    return bytes + 1;
}

// The header is at most 5 bytes, so header[8] holds it. m_output is reset to exactly h + n, so
// each call replaces the previous frame, and encodedData/encodedDataLength expose one whole frame.
int LP_NIMBO::encode(const char* data, unsigned n) {
    char header[8];
    unsigned h = writeHeader(header, n);
    m_output.reset(h + n);
    m_output.append(header, h);
    m_output.append(data, n);
    return 0;
}

Nimbo::Context_Evaluate_e LP_NIMBO::evaluate(Message_t* message) {
    switch (message->m_type) {
        case MSG_ACCEPT:
        case MSG_CONNECT:
            // No handshake: the layers above learn of the connection at once.
            m_state = LP_STATE_ESTABLISHED | LP_STATE_DATA;
            return callEncapsulated(message, true);
        case MSG_READ:
            return onRecv(message);
        case MSG_WRITE:
            return onSend(message);
        default:
            return callEncapsulated(message, true);
    }
}

Nimbo::Context_Evaluate_e LP_NIMBO::onSend(Message_t* message) {
    // A failed write goes to processError. Otherwise the state bits decide whether the completion
    // is passed up (DATA set), held (HANDSHAKE set) or only marks DATA.
    if (message->m_result != 0) return processError(message, message->m_result);
    if (m_state & LP_STATE_HANDSHAKE) return Nimbo::CONTEXT_CONTINUE;
    if (m_state & LP_STATE_DATA) return callEncapsulated(message, true);
    m_state |= LP_STATE_DATA;
    return Nimbo::CONTEXT_CONTINUE;
}

// Bounds the next read to [kReadSize, kMaxReadSize]. With 3 bytes missing it asks for 20480; with
// 100000 missing it asks for 100000 if that is under the maximum.
Nimbo::Context_Evaluate_e LP_NIMBO::askMore(Message_t* message, uint64_t remaining) {
    m_readSize = remaining < kReadSize ? kReadSize
                 : remaining > Logical_Protocols::kMaxReadSize ? Logical_Protocols::kMaxReadSize
                                                               : static_cast<unsigned>(remaining);
    return read(message);
}

Nimbo::Context_Evaluate_e LP_NIMBO::protocolError(Message_t* message, const char* w, unsigned len, const char* why,
                                                  uint64_t value) {
    // Logs the first byte of the work bytes, or -1 when there are none.
    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -1, nullptr, 0,
                                "invalid data length: %d, leftover length: %d, message length: %d (%s: %llu)",
                                len ? static_cast<unsigned char>(w[0]) : -1,
                                static_cast<int>(m_leftOver.length() - m_leftOverAt),
                                static_cast<int>(message->m_size), why, static_cast<unsigned long long>(value));
    unsigned held = m_leftOver.length() - m_leftOverAt;
    if (held)
        Super_Context::printMessage(
            true, __FILE__, __LINE__, 3, -1, nullptr, 0, "leftover data:\n%s",
            nmb_util::printMessageToRead(m_leftOver.data() + m_leftOverAt, held < 80 ? held : 80).c_str());
    if (message->m_size && message->m_data)
        Super_Context::printMessage(
            true, __FILE__, __LINE__, 3, -1, nullptr, 0, "Message data:\n%s",
            nmb_util::printMessageToRead(message->m_data, message->m_size < 80 ? message->m_size : 80).c_str());
    // Every piece of reassembly state is dropped so that no byte of the refused stream is read
    // again.
    m_leftOver.clear();
    m_leftOverAt = 0;
    m_payload.clear();
    m_inFrame = false;
    processError(message, kFrameError);
    return Nimbo::CONTEXT_QUIT_OK;
}

Nimbo::Context_Evaluate_e LP_NIMBO::onRecv(Message_t* message) {
    const char* in = message->m_data;
    // A null data pointer counts as zero bytes.
    unsigned inLen = message->m_data ? message->m_size : 0;

    if (m_inFrame) {
        // The bytes continue the payload being assembled; the left-over
        // buffer is empty while a payload is open.
        uint64_t remaining = m_expected - m_payload.length();
        unsigned take = inLen < remaining ? inLen : static_cast<unsigned>(remaining);
        if (m_payload.capacity() < m_payload.length() + take) {
            // Geometric growth: a long frame is not copied once per read.
            uint64_t want = static_cast<uint64_t>(m_payload.capacity()) * 2;
            if (want < m_payload.length() + take) want = m_payload.length() + take;
            if (want > m_expected) want = m_expected;
            m_payload.reserve(static_cast<uint32_t>(want), true);
        }
        m_payload.append(in, take);
        if (inLen > take) m_leftOver.copy(in + take, inLen - take);
        // Still short, so it asks for exactly the rest of the payload.
        if (m_payload.length() < m_expected) return askMore(message, m_expected - m_payload.length());
        m_inFrame = false;
        m_readSize = kReadSize;
        resetReceiveDeadline();
        return callEncapsulated(m_payload, true);
    }

    // A new frame starts at the first work byte.
    bool fromLeftOver = haveLeftOverData();
    if (fromLeftOver && inLen) {
        m_leftOver.consume(m_leftOverAt);
        m_leftOverAt = 0;
        m_leftOver.append(in, inLen);
    }
    const char* w = fromLeftOver ? m_leftOver.data() + m_leftOverAt : in;
    unsigned len = fromLeftOver ? m_leftOver.length() - m_leftOverAt : inLen;
    // Nothing to parse: no byte is held and none arrived.
    if (len == 0) return Nimbo::CONTEXT_QUIT_OK;

    unsigned n = static_cast<unsigned char>(w[0]);
    if (n != 1 && n != 2 && n != 4 && n != 8) return protocolError(message, w, len, "length bytes", n);
    // The length field is incomplete. Held bytes stay where they are, and fresh bytes are kept.
    // With width 4 and 3 bytes present, it asks for 2 more.
    if (len < n + 1) {
        if (!fromLeftOver) m_leftOver.copy(w, len);
        return askMore(message, n + 1 - len);
    }
    uint64_t frame = 0;
    for (unsigned i = 0; i < n; ++i) frame = (frame << 8) | static_cast<unsigned char>(w[1 + i]);
    // Both limits are checked before any buffer is sized for the frame.
    if (n == 8 && frame > 0xFFFFFFFFull) return protocolError(message, w, len, "length beyond 32 bits", frame);
    if (frame > m_maxFrame) return protocolError(message, w, len, "frame longer than the maximum", frame);

    unsigned header = n + 1;
    unsigned available = len - header;
    // The whole payload is present, possibly followed by bytes of later frames.
    if (available >= frame) {
        unsigned extra = available - static_cast<unsigned>(frame);
        m_readSize = kReadSize;
        resetReceiveDeadline();
        // When the bytes came from this read, m_leftOver is replaced by the extra bytes and the
        // payload pointer into the read goes up without a copy.
        if (!fromLeftOver) {
            // The payload goes up straight from the read; only the bytes
            // of following frames are kept.
            if (extra)
                m_leftOver.copy(w + header + frame, extra);
            else
                m_leftOver.clear();
            return callEncapsulated(MSG_READ, 0, const_cast<char*>(w + header), static_cast<unsigned>(frame), true);
        }
        // The payload is copied because m_leftOver still holds the following frames. Two held
        // frames of 2 + 10 bytes (24 in all): the first call moves m_leftOverAt to 12, the second
        // to 24, which equals the length, so the buffer is cleared.
        m_payload.copy(w + header, static_cast<uint32_t>(frame));
        m_leftOverAt += header + static_cast<unsigned>(frame);
        if (m_leftOverAt == m_leftOver.length()) {
            m_leftOver.clear();
            m_leftOverAt = 0;
        }
        return callEncapsulated(m_payload, true);
    }
    // Part of a payload: it moves to the payload buffer, sized for what has
    // arrived (not for what the peer announces).
    m_expected = frame;
    m_inFrame = true;
    m_payload.reset(available);
    m_payload.append(w + header, available);
    // All held bytes now sit in m_payload, so m_leftOver is emptied while the frame is open.
    if (fromLeftOver) {
        m_leftOver.clear();
        m_leftOverAt = 0;
    }
    return askMore(message, frame - available);
}
