// Length-prefixed framing: every message written becomes one frame (a byte
// n of 1, 2 or 4, the payload length L in n bytes, most significant first,
// then the payload); on the reading side frames are reassembled from reads
// of any size and every complete payload goes up the chain as one read.
//
// Invariants: every received byte is consumed exactly once, in order; at
// most one frame is passed up per event, and bytes of following frames
// wait in the left-over buffer, where the chain finds them before it reads
// the socket again; a length byte other than 1, 2, 4 or 8, a length beyond
// the layer's maximum, or an 8-byte length beyond 32 bits is refused with
// error 12 and the connection closes, before anything is allocated for it.
#pragma once

#include <cstdint>

#include "nmb/protocols/logical_protocol.h"
#include "nmb/protocols/lp_buffer.h"

class LP_NIMBO : public Logical_Protocol {
public:
    static constexpr int kFrameError = 12;
    static constexpr unsigned kReadSize = 20480;
    // The largest maximum a framing layer takes: a frame and its header fit
    // one buffer. A larger setting is lowered to it.
    static constexpr uint32_t kLargestMaxFrame = NMB_LP_BUFFER::kMaxLength - 16;

    LP_NIMBO(LP_Interface* lpi, uint32_t maxFrame);
    ~LP_NIMBO() override;

    Protocol_Type_e protocolType() override { return PROTOCOL_FRAMING; }
    Protocol_Type_e subProtocolType() override { return PROTOCOL_FRAMING; }
    void clearState() override {}
    bool haveLeftOverData() override { return m_leftOver.length() > m_leftOverAt; }
    unsigned estimatedReadSize(unsigned n) override { return n < kReadSize ? kReadSize : n; }
    Nimbo::Context_Evaluate_e evaluate(Message_t* message) override;
    int encode(const char* data, unsigned n) override;
    const char* encodedData() override { return m_output.data(); }
    unsigned encodedDataLength() override { return m_output.length(); }
    int close() override {
        m_state = 0;
        return 0;
    }

    // The frame header for a payload of n bytes: its length (2, 3 or 5).
    static unsigned writeHeader(char* out, uint64_t n);

    uint32_t maxFrame() const { return m_maxFrame; }

private:
    Nimbo::Context_Evaluate_e onRecv(Message_t* message);
    Nimbo::Context_Evaluate_e onSend(Message_t* message);
    Nimbo::Context_Evaluate_e protocolError(Message_t* message, const char* w, unsigned len, const char* why,
                                            uint64_t value);
    Nimbo::Context_Evaluate_e askMore(Message_t* message, uint64_t remaining);

    NMB_WS_BUFFER m_output;
    NMB_WS_BUFFER m_payload;
    NMB_WS_BUFFER m_leftOver;
    // Bytes at the front of m_leftOver already passed up: a read that holds
    // many frames hands them up one by one without moving the rest each
    // time; the taken bytes are dropped when the rest runs out or more
    // bytes arrive.
    uint32_t m_leftOverAt = 0;
    // Length of the frame being assembled; valid while m_inFrame.
    uint64_t m_expected;
    bool m_inFrame;
    uint32_t m_maxFrame;
};
