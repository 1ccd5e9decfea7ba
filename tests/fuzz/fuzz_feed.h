// How a fuzz target hands its input to a parser.
//
// Every parse gets an exact-size heap copy of the bytes it is given (Bytes):
// a read one byte past the end then lands outside the allocation, where the
// address sanitizer sees it (a std::string keeps a terminating 0 and often
// spare capacity there, which hides it).
//
// A stream is fed three ways (Cuts): whole, byte by byte, and cut at random
// points drawn from a seed. A parser that promises the same result however
// its input is cut must give the same result all three ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fuzz_feed {

// Exactly n bytes on the heap, nothing after them.
class Bytes {
public:
    Bytes(const void* data, size_t n) : m_data(new char[n]), m_size(n) {
        if (n != 0) std::memcpy(m_data.get(), data, n);
    }
    explicit Bytes(const std::string& s) : Bytes(s.data(), s.size()) {}
    char* data() { return m_data.get(); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(m_data.get()); }
    size_t size() const { return m_size; }

private:
    std::unique_ptr<char[]> m_data;
    size_t m_size;
};

enum Mode { WHOLE, BYTE_BY_BYTE, RANDOM };
constexpr Mode kModes[] = {WHOLE, BYTE_BY_BYTE, RANDOM};

inline const char* modeName(Mode m) { return m == WHOLE ? "whole" : m == BYTE_BY_BYTE ? "byte by byte" : "random"; }

// The ends of the pieces a stream of `size` bytes is cut into (the last is
// `size`; none for an empty stream). Random pieces are mostly short, now
// and then long, drawn from the seed.
inline std::vector<size_t> pieceEnds(size_t size, Mode mode, uint32_t seed) {
    std::vector<size_t> ends;
    if (size == 0) return ends;
    if (mode == WHOLE) {
        ends.push_back(size);
        return ends;
    }
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (size_t at = 0; at < size;) {
        size_t n = 1;
        if (mode == RANDOM) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            n = (x & 7) == 0 ? 1 + (x >> 8) % 512 : 1 + (x >> 8) % 13;
        }
        at = n > size - at ? size : at + n;
        ends.push_back(at);
    }
    return ends;
}

}  // namespace fuzz_feed
