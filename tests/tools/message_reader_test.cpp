// The simulator's buffered reader: whatever the reads bring (a message cut
// anywhere, several at once, a byte at a time), the messages taken out are
// those of feeding the stream whole, and a header that cannot be followed
// stops the stream after the good messages before it.
#include "tools/sim/message_reader.h"

#include "gateway/model/tunnel_header.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using broker_sim::MessageReader;
using namespace tunnel;

namespace {

using Bytes = std::vector<uint8_t>;

// One message of `size` body bytes; `badSize` spoils its body-size field.
Bytes message(char type, uint32_t sequence, uint32_t size, bool badSize = false) {
    Bytes m(HEADER_SIZE + size);
    buildHeader(m.data(), type, sequence, size, size, 10000001);
    if (badSize) std::memcpy(m.data() + HEADER_BODY_SIZE_OFFSET, "-00001", 6);
    for (uint32_t i = 0; i < size; ++i) m[HEADER_SIZE + i] = static_cast<uint8_t>(sequence * 7 + i);
    return m;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What a reader gives for `stream` fed in pieces ending at `cuts`: each
// message as its header and body bytes, then "bad size" when a header
// could not be followed (nothing is taken after it), or "partial N" for N
// bytes left waiting.
std::vector<std::string> feed(const Bytes& stream, const std::vector<size_t>& cuts, size_t readSize = 64) {
    MessageReader reader(readSize);
    std::vector<std::string> out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        reader.append(stream.data() + from, end - from);
        from = end;
        for (;;) {
            MessageReader::Message m;
            const MessageReader::Next what = reader.next(&m);
            if (what == MessageReader::Next::More) break;
            if (what == MessageReader::Next::BadSize) {
                EXPECT_EQ(std::memcmp(m.header, reader.data(), HEADER_SIZE), 0);
                out.push_back("bad size");
                return out;
            }
            out.push_back(std::string(reinterpret_cast<const char*>(m.header), HEADER_SIZE) + "|" +
                          std::string(reinterpret_cast<const char*>(m.body), m.bodySize));
        }
    }
    if (reader.buffered() > 0) out.push_back("partial " + std::to_string(reader.buffered()));
    return out;
}

struct Stream {
    const char* name;
    std::vector<Bytes> parts;
    size_t expectedMessages;  // taken before the end (or before the bad header)
    const char* last;         // what ends the output, "" for nothing
};

std::vector<Stream> streams() {
    Bytes partialTail = message(TYPE_DATA, 9, 300);
    partialTail.resize(150);
    return {
        {"one data message", {message(TYPE_DATA, 2, 398)}, 1, ""},
        {"probes and data of every size",
         {message(TYPE_PROBE, 2, 0), message(TYPE_DATA, 3, 1), message(TYPE_DATA, 4, 398), message(TYPE_PROBE, 5, 0),
          message(TYPE_DATA, 6, 1934), message(TYPE_DATA, 7, 64)},
         6, ""},
        {"a bad header in the middle",
         {message(TYPE_DATA, 2, 100), message(TYPE_DATA, 3, 5), message(TYPE_DATA, 4, 0, true),
          message(TYPE_DATA, 5, 20)},
         2, "bad size"},
        {"a bad header first", {message(TYPE_PROBE, 2, 0, true), message(TYPE_DATA, 3, 10)}, 0, "bad size"},
        {"a partial message at the end", {message(TYPE_DATA, 2, 40), message(TYPE_PROBE, 3, 0), partialTail}, 2,
         "partial 150"},
    };
}

TEST(MessageReader, EveryCutGivesWhatTheWholeStreamGives) {
    for (const Stream& s : streams()) {
        SCOPED_TRACE(s.name);
        const Bytes all = concat(s.parts);
        const std::vector<std::string> whole = feed(all, {});
        ASSERT_EQ(whole.size(), s.expectedMessages + (*s.last ? 1 : 0));
        if (*s.last) {
            EXPECT_EQ(whole.back(), s.last);
        }
        // The messages are the ones put in, byte for byte.
        for (size_t i = 0; i < s.expectedMessages; ++i) {
            const Bytes& p = s.parts[i];
            EXPECT_EQ(whole[i], std::string(p.begin(), p.begin() + HEADER_SIZE) + "|" +
                                    std::string(p.begin() + HEADER_SIZE, p.end()));
        }
        // Cut in two at every position, and at every pair of positions
        // around each message boundary.
        for (size_t k = 0; k <= all.size(); ++k) {
            ASSERT_EQ(feed(all, {k}), whole) << "cut at " << k;
        }
        size_t boundary = 0;
        for (const Bytes& p : s.parts) {
            boundary += p.size();
            for (size_t a = boundary > 120 ? boundary - 120 : 0; a <= boundary && a <= all.size(); ++a) {
                for (size_t b = a; b <= std::min(all.size(), boundary + 120); b += 7) {
                    ASSERT_EQ(feed(all, {a, b}), whole) << "cuts at " << a << " and " << b;
                }
            }
        }
        // A byte at a time, and random pieces with the smallest read room.
        std::vector<size_t> each;
        for (size_t k = 1; k < all.size(); ++k) each.push_back(k);
        EXPECT_EQ(feed(all, each, 1), whole);
        std::mt19937 rng(27);
        for (int round = 0; round < 50; ++round) {
            std::vector<size_t> cuts;
            for (size_t at = 0;;) {
                at += 1 + rng() % 600;
                if (at >= all.size()) break;
                cuts.push_back(at);
            }
            ASSERT_EQ(feed(all, cuts, 1), whole) << "round " << round;
        }
    }
}

// One read takes everything the socket holds, several messages at once
// (the old reader took a header, then a body, a read each).
TEST(MessageReader, OneReadTakesWhatTheSocketHolds) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const Bytes all = concat({message(TYPE_DATA, 2, 398), message(TYPE_PROBE, 3, 0), message(TYPE_DATA, 4, 398),
                              message(TYPE_DATA, 5, 17), message(TYPE_DATA, 6, 398)});
    ASSERT_EQ(::send(sv[0], all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    ::close(sv[0]);
    MessageReader reader;
    EXPECT_EQ(reader.readFrom(sv[1]), static_cast<ssize_t>(all.size()));
    MessageReader::Message m;
    int taken = 0;
    while (reader.next(&m) == MessageReader::Next::Message) ++taken;
    EXPECT_EQ(taken, 5);
    EXPECT_EQ(reader.readFrom(sv[1]), 0);  // the end of the stream
    ::close(sv[1]);
}

// A message larger than the room offered to a read still comes whole.
TEST(MessageReader, MessageLargerThanOneReadComesWhole) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const Bytes big = message(TYPE_DATA, 2, 65422);
    ASSERT_EQ(::send(sv[0], big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    ::close(sv[0]);
    MessageReader reader(1000);
    MessageReader::Message m;
    int reads = 0;
    while (reader.next(&m) == MessageReader::Next::More) {
        ASSERT_GT(reader.readFrom(sv[1]), 0);
        ++reads;
    }
    EXPECT_GT(reads, 1);
    EXPECT_EQ(m.bodySize, 65422u);
    EXPECT_EQ(std::memcmp(m.body, big.data() + HEADER_SIZE, m.bodySize), 0);
    ::close(sv[1]);
}

// The quick check of the header's fixed text agrees with the codec's
// search for a difference, whichever byte differs.
TEST(MessageReader, FixedTextCheckAgreesWithTheTemplateSearch) {
    const Bytes good = message(TYPE_DATA, 2, 0);
    EXPECT_TRUE(broker_sim::fixedTextMatches(good.data()));
    for (int at = 0; at < HEADER_SIZE; ++at) {
        Bytes h = good;
        h[static_cast<size_t>(at)] ^= 0x20;
        EXPECT_EQ(broker_sim::fixedTextMatches(h.data()), findTemplateMismatch(h.data()) < 0) << "offset " << at;
    }
}

}  // namespace
