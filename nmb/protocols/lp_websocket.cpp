// WebSocket frames, keys and the data-URL decode (see the header for the
// invariants).
#include "nmb/protocols/lp_websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "nmb/core/super_context.h"

namespace nmb_ws {

// Appended to the client key by makeWSKey before hashing.
const char* const kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, hence the +1. The
// resize drops the NUL. For 16 bytes it allocates 25 and returns 24 characters. Empty input or an
// encoding failure gives an empty string.
std::string toBase64(const unsigned char* bytes, size_t n) {
    std::string out;
    if (n == 0) return out;
    out.resize(4 * ((n + 2) / 3) + 1);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes, static_cast<int>(n));
    out.resize(w > 0 ? static_cast<size_t>(w) : 0);
    return out;
}

// The output bound is 3 bytes per 4 characters plus slack for the decoder. Lengths above
// 0x7FFFFFF0 are refused because the OpenSSL calls take an int. On any failure, out is empty and
// the result is false.
bool fromBase64(const char* text, size_t n, std::string& out) {
    out.clear();
    if (n == 0 || n > 0x7FFFFFF0u) return false;
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!ctx) return false;
    out.resize(3 * (n / 4) + 3);
    unsigned char* o = reinterpret_cast<unsigned char*>(&out[0]);
    int len = 0, fin = 0;
    EVP_DecodeInit(ctx);
    bool ok = EVP_DecodeUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(text), static_cast<int>(n)) >= 0 &&
              EVP_DecodeFinal(ctx, o + len, &fin) == 1;
    EVP_ENCODE_CTX_free(ctx);
    out.resize(ok ? static_cast<size_t>(len + fin) : 0);
    return ok;
}

void sha1(const void* bytes, size_t n, unsigned char out[20]) {
    static_assert(SHA_DIGEST_LENGTH == 20, "SHA-1 digests are 20 bytes");
    // Kept for the process's life (never freed: threads may digest until it
    // ends).
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    unsigned int len = 0;
    // Falls back to the one-shot SHA1 when the fetch failed, the digest failed, or it returned an
    // unexpected length.
    if (!md || EVP_Digest(bytes, n, out, &len, md, nullptr) != 1 || len != SHA_DIGEST_LENGTH)
        SHA1(static_cast<const unsigned char*>(bytes), n, out);
}

// The accept value: key plus kGuid, hashed with SHA-1, with the 20-byte digest base64-encoded into
// 28 characters.
std::string makeWSKey(const std::string& key) {
    std::string text = key + kGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    sha1(text.data(), text.size(), digest);
    return toBase64(digest, sizeof digest);
}

// Besides the ranges below, codes under 1000, 1016-2999 and 5000 upward are refused.
bool isValidCloseCode(unsigned code) {
    // 1004 is reserved, 1005 and 1006 stand for "no code" and "no close
    // frame" and 1015 for a failed TLS handshake: none of them is ever sent.
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1014) return true;
    // Registered for libraries and frameworks (3000-3999) and private use.
    return code >= 3000 && code <= 4999;
}

// n is passed as an int, and only a return of 1 counts as success.
bool randomBytes(void* out, size_t n) { return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1; }

std::string makeClientKey() {
    unsigned char nonce[16];
    // If the random source fails, an empty key is returned, which isValidClientKey rejects.
    if (!randomBytes(nonce, sizeof nonce)) return std::string();
    return toBase64(nonce, sizeof nonce);
}

// A key is valid only if it has 24 characters and decodes to exactly 16 bytes, which is what
// makeClientKey produces.
bool isValidClientKey(const std::string& key) {
    std::string raw;
    return key.size() == 24 && fromBase64(key.data(), key.size(), raw) && raw.size() == 16;
}

bool decodeDataUrl(std::string& message) {
    static const char kMarker[] = ";base64,";
    const size_t markerLen = sizeof kMarker - 1;
    // The text must be longer than 13 characters, which is the length of "data:;base64,", and must
    // start with "data:".
    if (message.size() <= 13 || message.compare(0, 5, "data:") != 0) return false;
    // The marker is looked for from offset 5 to 49, so the media type may have up to 44
    // characters. For "data:x;base64,..." the marker is found at 6 and decoding starts at 14.
    for (size_t at = 5; at <= 49 && at + markerLen <= message.size(); ++at) {
        if (message.compare(at, markerLen, kMarker) != 0) continue;
        const size_t start = at + markerLen;
        std::string decoded;
        // Text that does not decode (or decodes to nothing) stays as sent.
        if (!fromBase64(message.data() + start, message.size() - start, decoded) || decoded.empty()) return false;
        message.swap(decoded);
        return true;
    }
    return false;
}

unsigned char wireOpcode(WebSockets_OpCode kind) {
    switch (kind) {
        case WS_CLOSE:
            return 0x8;
        case WS_PING:
            return 0x9;
        case WS_PONG:
            return 0xA;
        case WS_TEXT:
            return 0x1;
        case WS_BINARY:
            return 0x2;
        default:
            // Any other kind maps to 0, the continuation opcode.
            return 0x0;
    }
}

// m_need, m_lo and m_hi survive between calls, so a character split across reads is still checked.
// The result is the index of the first bad byte, or n when every byte fits. For example, E0 80
// fails at index 1 because E0 needs A0-BF next.
size_t Utf8_Checker::feed(const char* data, size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (m_need != 0) {
            if (c < m_lo || c > m_hi) return i;
            --m_need;
            // Only the first continuation byte has a narrowed range; the rest take 80-BF.
            m_lo = 0x80;
            m_hi = 0xBF;
            continue;
        }
        if (c < 0x80) continue;
        // The lead byte tells how many bytes follow and, for the first of
        // them, the range that keeps the form shortest and in Unicode.
        if (c >= 0xC2 && c <= 0xDF) {
            m_need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            m_need = 2;
            if (c == 0xE0) m_lo = 0xA0;
            if (c == 0xED) m_hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            m_need = 3;
            if (c == 0xF0) m_lo = 0x90;
            if (c == 0xF4) m_hi = 0x8F;  // nothing above U+10FFFF
        } else {
            // C0, C1, F5-FF and a continuation byte with no lead byte are refused.
            return i;
        }
    }
    return n;
}

bool appendFrame(std::string& out, unsigned char opcode, bool final, const char* data, uint64_t n, bool mask) {
    // 14 bytes fit the largest header: 2 fixed, 8 of length and 4 of key.
    unsigned char header[14];
    unsigned h = 0;
    header[h++] = static_cast<unsigned char>((final ? 0x80 : 0x00) | (opcode & 0x0F));
    const unsigned char maskBit = mask ? 0x80 : 0x00;
    // n < 126 fits in 7 bits. Under 65536 it takes marker 126 plus 2 bytes; otherwise marker 127
    // plus 8 bytes. For n = 300 the second byte is 126 | mask, followed by 0x01 0x2C.
    if (n < 126) {
        header[h++] = static_cast<unsigned char>(maskBit | n);
    } else if (n < 65536) {
        header[h++] = static_cast<unsigned char>(maskBit | 126);
        header[h++] = static_cast<unsigned char>(n >> 8);
        header[h++] = static_cast<unsigned char>(n);
    } else {
        header[h++] = static_cast<unsigned char>(maskBit | 127);
        for (int i = 7; i >= 0; --i) header[h++] = static_cast<unsigned char>(n >> (8 * i));
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (mask) {
        // The only failure: no key could be drawn, and out is left untouched.
        if (!randomBytes(key, sizeof key)) return false;
        std::memcpy(header + h, key, 4);
        h += 4;
    }
    const size_t start = out.size();
    out.append(reinterpret_cast<const char*>(header), h);
    if (n) out.append(data, static_cast<size_t>(n));
    // The payload is masked in place after the append, byte i XORed with key[i & 3].
    if (mask) {
        char* p = &out[start + h];
        for (uint64_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
    }
    return true;
}

std::string closeFrame(uint16_t code, bool mask) {
    // The payload is the code, most significant byte first. The frame is final with opcode 8, and
    // it is masked when mask is set.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    std::string out;
    appendFrame(out, 0x8, true, payload, 2, mask);
    return out;
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

namespace {

// The size grows as bytes arrive. Two bytes are always needed first, then the extended length and
// the key. For 0x81 0xFE the size is 2 + 2 + 4 = 8.
unsigned headerSize(const unsigned char* header, unsigned have) {
    if (have < 2) return 2;
    unsigned len7 = header[1] & 0x7F;
    unsigned ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    return 2 + ext + ((header[1] & 0x80) ? 4 : 0);
}

// Opcodes 8 through 15 are control frames.
bool isControl(unsigned char opcode) { return (opcode & 0x08) != 0; }

}  // namespace

// Setting m_finished stops feed from taking further bytes. The partial message's memory is
// released, not only cleared.
void WebSocket_Reader::fail(int error, uint16_t code, uint64_t value) {
    WebSocket_Event e{WebSocket_Event::ERROR, 0, 0, code, error, value, std::string()};
    m_events.push_back(std::move(e));
    m_finished = true;
    m_message.clear();
    m_message.shrink_to_fit();
    m_control.clear();
}

// m_finished and the queued events are not cleared here.
void WebSocket_Reader::reset() {
    m_utf8.reset();
    m_headerLen = 0;
    m_inPayload = false;
    m_frameLength = m_frameRead = 0;
    m_inMessage = false;
    m_messageType = 0;
    m_message.clear();
    m_control.clear();
}

// The bytes still needed to complete the current header or payload; nextReadSize sizes reads from
// it.
uint64_t WebSocket_Reader::missing() const {
    if (!m_inPayload) return headerSize(m_header, m_headerLen) - m_headerLen;
    return m_frameLength - m_frameRead;
}

// Checks run in order: reserved bits (error 6), opcode (3), masking (10), control and fragment
// rules (12), length top bit (12), message size (9). The first failure queues an ERROR and returns
// false.
bool WebSocket_Reader::parseHeader() {
    const unsigned char b0 = m_header[0], b1 = m_header[1];
    m_final = (b0 & 0x80) != 0;
    m_opcode = b0 & 0x0F;
    m_masked = (b1 & 0x80) != 0;
    if (b0 & 0x70) {
        fail(6, kCloseProtocolError, b0);
        return false;
    }
    const unsigned op = m_opcode;
    if (!(op <= 2 || (op >= 8 && op <= 10))) {
        fail(3, kCloseProtocolError, op);
        return false;
    }
    // A server's peer masks every frame, a client's none.
    if ((m_maskRule == MASK_REQUIRED && !m_masked) || (m_maskRule == MASK_FORBIDDEN && m_masked)) {
        fail(10, kCloseProtocolError, b1);
        return false;
    }
    const unsigned len7 = b1 & 0x7F;
    if (isControl(m_opcode)) {
        // Control frames stand alone: final, short, never fragmented.
        if (!m_final || len7 > kMaxControlPayload) {
            fail(12, kCloseProtocolError, len7);
            return false;
        }
    } else if (op == 0 && !m_inMessage) {
        fail(12, kCloseProtocolError, op);
        return false;
    } else if (op != 0 && m_inMessage) {
        // A new message before the fragments of the last one ended.
        fail(12, kCloseProtocolError, op);
        return false;
    }
    uint64_t length = len7;
    unsigned at = 2;
    if (len7 == 126) {
        length = (static_cast<uint64_t>(m_header[2]) << 8) | m_header[3];
        at = 4;
    } else if (len7 == 127) {
        length = 0;
        for (unsigned i = 0; i < 8; ++i) length = (length << 8) | m_header[2 + i];
        at = 10;
        if (length >> 63) {
            fail(12, kCloseProtocolError, length);
            return false;
        }
    }
    if (m_masked) std::memcpy(m_key, m_header + at, 4);
    if (!isControl(m_opcode)) {
        // Checked before a byte of it is kept: the sum of the frames of one
        // message, in 64 bits (each term is below 2^63).
        const uint64_t total = static_cast<uint64_t>(m_message.size()) + length;
        // For example, with m_max at 1 MiB, 900 KiB already held and a frame announcing 200 KiB,
        // the frame is refused before any payload byte is read.
        if (total > m_max) {
            fail(9, kCloseTooBig, total);
            return false;
        }
        // Opcode 0 continues the open message. Opcode 1 or 2 opens a new one and restarts the
        // UTF-8 state.
        if (op != 0) {
            m_inMessage = true;
            m_messageType = static_cast<int>(op);
            m_utf8.reset();
        }
    }
    m_frameLength = length;
    m_frameRead = 0;
    return true;
}

void WebSocket_Reader::endFrame() {
    m_inPayload = false;
    m_headerLen = 0;
    const unsigned char op = m_opcode;
    m_frameLength = m_frameRead = 0;
    if (isControl(op)) {
        // The kind starts as PING and is overwritten for close and pong frames.
        WebSocket_Event e{WebSocket_Event::PING, 0, 0, 0, 0, 0, std::string()};
        if (op == 0x8) {
            if (m_control.size() == 1) {
                // A close payload holds a 2-byte code or nothing.
                fail(12, kCloseProtocolError, 1);
                return;
            }
            // The close code is checked before the reason.
            if (m_control.size() >= 2) {
                const unsigned code = (static_cast<unsigned>(static_cast<unsigned char>(m_control[0])) << 8) |
                                      static_cast<unsigned char>(m_control[1]);
                if (!isValidCloseCode(code)) {
                    fail(13, kCloseProtocolError, code);
                    return;
                }
            }
            if (m_control.size() > 2) {
                Utf8_Checker reason;
                const size_t good = reason.feed(m_control.data() + 2, m_control.size() - 2);
                if (good != m_control.size() - 2 || !reason.complete()) {
                    fail(7, kCloseInvalidText, good);
                    return;
                }
            }
            e.kind = WebSocket_Event::CLOSE;
            if (m_control.size() >= 2)
                e.code = static_cast<uint16_t>((static_cast<unsigned char>(m_control[0]) << 8) |
                                               static_cast<unsigned char>(m_control[1]));
            e.payload = m_control.size() > 2 ? m_control.substr(2) : std::string();
            // After a close, feed stops taking bytes.
            m_finished = true;
        } else {
            e.kind = op == 0x9 ? WebSocket_Event::PING : WebSocket_Event::PONG;
            e.payload = m_control;
        }
        m_control.clear();
        m_events.push_back(std::move(e));
        return;
    }
    // A non-final data frame only adds to m_message; the event comes with the final frame.
    if (!m_final) return;
    if (m_messageType == 1 && !m_utf8.complete()) {
        // The text ends inside a character.
        fail(7, kCloseInvalidText, m_message.size());
        return;
    }
    // messageType is the first frame's opcode and lastFrameType the last frame's. Text sent in
    // three frames gives 1 and 0.
    WebSocket_Event e{WebSocket_Event::MESSAGE, m_messageType, op == 0 ? 0 : static_cast<int>(op), 0, 0, 0,
                      std::string()};
    e.payload.swap(m_message);
    m_inMessage = false;
    m_messageType = 0;
    m_events.push_back(std::move(e));
}

// Returns the bytes consumed. Once an error or close sets m_finished, the remaining bytes are left
// unconsumed.
size_t WebSocket_Reader::feed(const char* data, size_t n) {
    size_t i = 0;
    while (i < n && !m_finished) {
        if (!m_inPayload) {
            unsigned need = headerSize(m_header, m_headerLen);
            while (m_headerLen < need && i < n) {
                m_header[m_headerLen++] = static_cast<unsigned char>(data[i++]);
                need = headerSize(m_header, m_headerLen);
            }
            if (m_headerLen < need) break;
            if (!parseHeader()) break;
            m_inPayload = true;
            // A zero-length frame has no payload step, so it ends at once. This matters for an
            // empty close or ping.
            if (m_frameLength == 0) {
                endFrame();
                continue;
            }
        }
        const uint64_t left = m_frameLength - m_frameRead;
        // Takes no more than the rest of the frame, so the bytes of the next header are left for
        // the next loop.
        const size_t take = left < n - i ? static_cast<size_t>(left) : n - i;
        std::string& dest = isControl(m_opcode) ? m_control : m_message;
        const size_t start = dest.size();
        dest.append(data + i, take);
        if (m_masked) {
            char* p = &dest[start];
            // The key index continues from m_frameRead, so unmasking stays aligned when a frame
            // spans several reads.
            for (size_t k = 0; k < take; ++k) p[k] = static_cast<char>(p[k] ^ m_key[(m_frameRead + k) & 3]);
        }
        if (!isControl(m_opcode) && m_messageType == 1) {
            const size_t good = m_utf8.feed(dest.data() + start, take);
            if (good != take) {
                // Taken up to the faulty byte, wherever the reads were cut.
                i += good + 1;
                fail(7, kCloseInvalidText, start + good);
                break;
            }
        }
        m_frameRead += take;
        i += take;
        if (m_frameRead == m_frameLength) endFrame();
    }
    return i;
}

// Events come out in the order they were queued.
bool WebSocket_Reader::next(WebSocket_Event& out) {
    if (m_events.empty()) return false;
    out = std::move(m_events.front());
    m_events.pop_front();
    return true;
}

// ---------------------------------------------------------------------------
// Handshakes
// ---------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> serverHandshakeHeaders(const std::string& origin,
                                                                        const std::string& host,
                                                                        const std::string& key) {
    // The accept value is derived from the client's key. Location and origin are passed in as
    // given.
    return {{"Upgrade", "WebSocket"},
            {"Sec-WebSocket-Location", origin},
            {"Sec-WebSocket-Origin", host},
            {"Sec-WebSocket-Version", kVersion},
            {"Sec-WebSocket-Accept", makeWSKey(key)}};
}

std::vector<std::pair<std::string, std::string>> clientHandshakeHeaders(const std::string& localAddress,
                                                                        const std::string& peerAddress,
                                                                        const std::string& key) {
    return {{"Upgrade", "WebSocket"},     {"Origin", localAddress},     {"Host", peerAddress},
            {"Pragma", "no-cache"},       {"Cache-Control", "no-cache"}, {"Sec-WebSocket-Key", key},
            {"Sec-WebSocket-Version", kVersion}, {"User-Agent", "Nimbo 1.0.0"}};
}

WebSocket_HandshakeCheck checkServerHandshake(int status, const char* accept, const std::string& expected) {
    // The accept value is compared byte for byte with expected. An empty expected never matches.
    if (status != 101) return WS_HANDSHAKE_NOT_101;
    if (!accept) return WS_HANDSHAKE_NO_ACCEPT;
    if (expected.empty() || std::strlen(accept) != expected.size() ||
        std::memcmp(accept, expected.data(), expected.size()) != 0)
        return WS_HANDSHAKE_WRONG_ACCEPT;
    return WS_HANDSHAKE_OK;
}

// ---------------------------------------------------------------------------
// Endpoint
// ---------------------------------------------------------------------------

bool WebSocket_Endpoint::encode(const char* data, uint64_t n, std::string& out) const {
    // Each call replaces out with one frame of the current write kind and final flag. A client
    // masks every frame it sends.
    out.clear();
    return appendFrame(out, wireOpcode(m_writeKind), m_writeFinal, data, n, m_client);
}

Nimbo::Context_Evaluate_e WebSocket_Endpoint::sendClose(Sink& sink, uint16_t code) {
    // At most one close is sent. Later calls return QUIT_OK without writing.
    if (m_closeSent) return Nimbo::CONTEXT_QUIT_OK;
    m_closeSent = true;
    // No pause after it: the peer's answer, or the socket's close, follows.
    return sink.sendRaw(closeFrame(code, m_client)) == 0 ? Nimbo::CONTEXT_QUIT_OK : Nimbo::CONTEXT_QUIT_WITH_ERROR;
}

unsigned WebSocket_Endpoint::nextReadSize(unsigned maxRead) const {
    // With 5 bytes missing it asks for kReadSize. With 1 MiB missing and maxRead 256 KiB it asks
    // for 256 KiB.
    uint64_t missing = m_reader.missing();
    if (missing < kReadSize) return kReadSize;
    return missing > maxRead ? maxRead : static_cast<unsigned>(missing);
}

Nimbo::Context_Evaluate_e WebSocket_Endpoint::onRead(const char* data, size_t n, Sink& sink) {
    // Every byte is fed first, then queued events are handled in order. A non-CONTINUE return
    // leaves later events queued until the next call.
    m_reader.feed(data, n);
    WebSocket_Event e;
    while (m_reader.next(e)) {
        switch (e.kind) {
            case WebSocket_Event::MESSAGE: {
                m_readFinal = true;
                m_readKind = WS_DATA;
                m_readType = e.lastFrameType;
                m_readMessageType = e.messageType;
                // Decoded only when the last frame's opcode is 1, which is the case for an
                // unfragmented text message.
                if (m_readType == 1) decodeDataUrl(e.payload);
                Nimbo::Context_Evaluate_e rc = sink.deliverMessage(e.payload.empty() ? nullptr : &e.payload[0],
                                                                   static_cast<unsigned>(e.payload.size()));
                if (rc != Nimbo::CONTEXT_CONTINUE) return rc;
                break;
            }
            case WebSocket_Event::PING: {
                m_readKind = WS_PING;
                // Once our close is sent, pings are no longer answered.
                if (m_closeSent) break;
                std::string pong;
                if (!appendFrame(pong, 0xA, true, e.payload.data(), e.payload.size(), m_client) ||
                    sink.sendRaw(pong) != 0)
                    return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                ++m_pongs;
                break;
            }
            case WebSocket_Event::PONG:
                m_readKind = WS_PONG;
                break;
            case WebSocket_Event::CLOSE: {
                m_readKind = WS_CLOSE;
                m_readType = 0;
                m_closeReceived = true;
                // The answer to our own close: nothing more to say.
                if (m_closeSent) return Nimbo::CONTEXT_CONTINUE;
                // The close is delivered before it is answered. A failed send of the answer
                // overrides the sink's result.
                Nimbo::Context_Evaluate_e rc = sink.deliverClose();
                if (sendClose(sink) == Nimbo::CONTEXT_QUIT_WITH_ERROR) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                return rc;
            }
            case WebSocket_Event::ERROR: {
                // Reader error numbers map to layer error codes; an unlisted one keeps
                // kErrMalformed.
                int code = kErrMalformed;
                if (e.error == 6) {
                    code = kErrReserved;
                    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -9, nullptr, 0,
                                                "invalid message, RSV flags is nonzero, value: %d",
                                                static_cast<int>(e.value));
                } else if (e.error == 3) {
                    code = kErrOpcode;
                    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -10, nullptr, 0,
                                                "invalid message, invalid operation code: %d",
                                                static_cast<int>(e.value));
                } else if (e.error == 10) {
                    code = kErrMasking;
                    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -13, nullptr, 0, "invalid message, %s",
                                                m_client ? "masked frame from the server"
                                                         : "unmasked frame from the client");
                } else if (e.error == 7) {
                    code = kErrBadText;
                    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -14, nullptr, 0,
                                                "invalid message, text is not UTF-8 (after %llu bytes)",
                                                static_cast<unsigned long long>(e.value));
                } else if (e.error == 13) {
                    // The peer's close, read whole: it sends nothing more.
                    m_closeReceived = true;
                    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -15, nullptr, 0,
                                                "invalid message, close code %d is not allowed on the wire",
                                                static_cast<int>(e.value));
                } else if (e.error == 9) {
                    code = kErrTooBig;
                    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -11, nullptr, 0,
                                                "invalid message, message too big: %llu bytes (maximum %llu)",
                                                static_cast<unsigned long long>(e.value),
                                                static_cast<unsigned long long>(m_reader.maxMessage()));
                } else {
                    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -12, nullptr, 0,
                                                "invalid message, malformed frame (value: %llu)",
                                                static_cast<unsigned long long>(e.value));
                }
                // The close carries the protocol code the reader chose. After that the sink is
                // failed with the mapped error.
                sendClose(sink, e.code);
                sink.fail(code);
                return Nimbo::CONTEXT_QUIT_OK;
            }
        }
    }
    return Nimbo::CONTEXT_CONTINUE;
}

}  // namespace nmb_ws
