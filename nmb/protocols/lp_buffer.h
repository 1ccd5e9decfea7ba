// Growable byte buffers of the protocol layers. The kinds differ only in how
// much they allocate for a wanted size (calcBufferSize); every allocation
// holds one byte more than the capacity, and the byte after the content is
// kept 0 so that text can be read in place. A buffer allocates nothing
// until bytes are put into it, and then at least its initial capacity, so
// that steady traffic of ordinary sizes allocates once; release() gives the
// block back (a connection going idle keeps none). Blocks come from the
// message blocks' reserve (nmb/core/message.h), so a block given back by one
// connection is taken by the next without the heap. No buffer holds more
// than kMaxLength bytes: a wanted size beyond it throws std::bad_alloc, as
// memory running out does, so that no kind's sizing rule can wrap around
// 32 bits into a small allocation.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "nmb/core/message.h"

class NMB_LP_BUFFER {
public:
    explicit NMB_LP_BUFFER(uint32_t initial) : m_capacity(0), m_length(0), m_data(empty()), m_initial(initial) {}
    virtual ~NMB_LP_BUFFER() { freeBlock(); }
    static constexpr uint32_t kMaxLength = 0x7FFFFFFFu;
    NMB_LP_BUFFER(const NMB_LP_BUFFER&) = delete;
    NMB_LP_BUFFER& operator=(const NMB_LP_BUFFER&) = delete;

    // The capacity to allocate for n wanted bytes.
    virtual uint32_t calcBufferSize(uint32_t n) = 0;

    // Adds n bytes behind the content.
    void append(const char* data, uint32_t n) {
        if (n > kMaxLength - m_length) throw std::bad_alloc();
        reserve(m_length + n, true);
        if (n) std::memcpy(m_data + m_length, data, n);
        m_length += n;
        m_data[m_length] = 0;
    }
    // Replaces the content with n bytes.
    void copy(const char* data, uint32_t n) {
        if (m_capacity != 0 && data >= m_data && data < m_data + m_capacity) {
            // A tail of the own content moves to the front.
            std::memmove(m_data, data, n);
        } else {
            m_length = 0;
            reserve(n, false);
            if (n) std::memcpy(m_data, data, n);
        }
        m_length = n;
        m_data[m_length] = 0;
    }
    // Drops the content and makes room for n bytes: the allocation is
    // replaced only when the kind asks for more than the initial capacity
    // and for another size than the current one.
    void reset(uint32_t n) {
        m_length = 0;
        uint32_t need = checkedSize(n);
        if (need > m_initial && need != m_capacity) {
            freeBlock();
            allocate(need);
        }
        if (m_capacity != 0) m_data[0] = 0;
    }
    // Makes room for n bytes in all, keeping the content when keep is set.
    void reserve(uint32_t n, bool keep) {
        uint32_t need = checkedSize(n);
        if (need <= m_capacity && m_capacity != 0) return;
        if (need < m_initial) need = m_initial;
        if (need <= m_capacity) return;
        uint8_t cls = nmb::buffers::kNoBlock;
        char* d = nmb::buffers::take(need, cls);
        if (keep && m_length) std::memcpy(d, m_data, m_length);
        freeBlock();
        m_data = d;
        m_class = cls;
        m_capacity = need;
        m_data[need] = 0;
    }
    void clear() {
        m_length = 0;
        if (m_capacity != 0) m_data[0] = 0;
    }
    // Drops the content and gives the block back.
    void release() {
        m_length = 0;
        freeBlock();
    }
    // Drops the first n bytes of the content.
    void consume(uint32_t n) {
        if (n >= m_length) {
            clear();
            return;
        }
        std::memmove(m_data, m_data + n, m_length - n);
        m_length -= n;
        m_data[m_length] = 0;
    }

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    uint32_t length() const { return m_length; }
    uint32_t capacity() const { return m_capacity; }
    uint32_t initialCapacity() const { return m_initial; }
    // Marks n more bytes written in place behind the content.
    void grow(uint32_t n) {
        m_length += n;
        m_data[m_length] = 0;
    }

protected:
    // The kind's capacity for n wanted bytes, refused beyond kMaxLength.
    uint32_t checkedSize(uint32_t n) {
        if (n > kMaxLength) throw std::bad_alloc();
        return calcBufferSize(n);
    }

    uint32_t m_capacity;  // 0 while no block is held
    uint32_t m_length;
    char* m_data;
    uint32_t m_initial;

private:
    // What data() shows while no block is held: an empty text, never written.
    static char* empty() {
        static char none[1] = {0};
        return none;
    }
    void allocate(uint32_t need) {
        uint8_t cls = nmb::buffers::kNoBlock;
        m_data = nmb::buffers::take(need, cls);
        m_class = cls;
        m_capacity = need;
        m_data[need] = 0;
    }
    void freeBlock() {
        if (m_capacity != 0) nmb::buffers::give(m_data, m_class);
        m_data = empty();
        m_capacity = 0;
        m_class = nmb::buffers::kNoBlock;
    }
    uint8_t m_class = nmb::buffers::kNoBlock;
};

// Decrypted TLS data: multiples of 16384.
class NMB_SSL_BUFFER : public NMB_LP_BUFFER {
public:
    explicit NMB_SSL_BUFFER(uint32_t initial = 16384) : NMB_LP_BUFFER(initial) {}
    uint32_t calcBufferSize(uint32_t n) override { return n <= 16384 ? 16384 : (n / 16384) * 16384 + 16384; }
};

// Encrypted TLS output: exactly what is wanted.
class NMB_BIO_BUFFER : public NMB_LP_BUFFER {
public:
    explicit NMB_BIO_BUFFER(uint32_t initial = 20480) : NMB_LP_BUFFER(initial) {}
    uint32_t calcBufferSize(uint32_t n) override { return n; }
};

// Framing and WebSocket buffers: n + 1, at least 20480.
class NMB_WS_BUFFER : public NMB_LP_BUFFER {
public:
    explicit NMB_WS_BUFFER(uint32_t initial = 20480) : NMB_LP_BUFFER(initial) {}
    uint32_t calcBufferSize(uint32_t n) override { return n + 1 < 20480 ? 20480 : n + 1; }
};

// HTTP messages: n, at least 20480.
class NMB_HTTP_MESSAGE : public NMB_LP_BUFFER {
public:
    explicit NMB_HTTP_MESSAGE(uint32_t initial = 20480) : NMB_LP_BUFFER(initial) {}
    uint32_t calcBufferSize(uint32_t n) override { return n < 20480 ? 20480 : n; }
};

// HTTP bodies: 20481 up to 20480 bytes, else n + (n mod 20480) + 1. A body
// that grows by appends grows geometrically (at least by half), so that a
// long body is not copied once per append.
class LPHP_BODY : public NMB_LP_BUFFER {
public:
    explicit LPHP_BODY(uint32_t initial = 20481) : NMB_LP_BUFFER(initial) {}
    uint32_t calcBufferSize(uint32_t n) override {
        uint32_t need = n <= 20480 ? 20481 : n + (n % 20480) + 1;
        if (need > m_capacity && m_length != 0) {
            uint64_t geometric = static_cast<uint64_t>(m_capacity) + m_capacity / 2;
            if (geometric > need && geometric < 0xFFFFFFF0u) need = static_cast<uint32_t>(geometric);
        }
        return need;
    }
};
