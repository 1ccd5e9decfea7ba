// The ring of a connection's stream: a writer far ahead of a slow reader, a
// sleeping reader woken by one small message, records that straddle the
// ring's end at every position, hostile counters and headers, a block cut
// short, a layout mark of another kind, closes that wake a waiting side, and
// waits for more than has arrived (half the ring) that a close still ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_util.h"
#include "nmb/ipc/ipc_ring.h"
#include "nmb/core/message.h"

using namespace std::chrono;

namespace {

using ipc_test::hasRecord;

constexpr unsigned kForever = 0xFFFFFFFFu;

void fill(Message_t& m, const std::string& data) {
    ASSERT_TRUE(m.allocData(static_cast<uint32_t>(data.size())));
    std::memcpy(m.m_data, data.data(), data.size());
}

// Byte i of message k.
char pattern(size_t k, size_t i) { return static_cast<char>((k * 131 + i * 7 + (i >> 8)) & 0xFF); }
std::string patterned(size_t k, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = pattern(k, i);
    return s;
}

// A receiving ring and a sending ring on the same block.
struct Pair {
    std::string name;
    ExecutionInfo info;
    IpcRing rx, tx;
    Pair(const std::string& n, unsigned long long size) : name(n) {
        ok = rx.open(&info, true, name.c_str(), size, false, true) && tx.open(&info, false, name.c_str(), size, false);
    }
    ~Pair() {
        tx.shutDown(&info);
        rx.shutDown(&info);
    }
    bool ok = false;
};

// The counters of a block, written by hand.
void setWord(const std::string& name, unsigned at, uint32_t v) {
    FILE* f = std::fopen(("/dev/shm/SM_" + name).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, at, SEEK_SET);
    std::fwrite(&v, 4, 1, f);
    std::fclose(f);
}

// The writer runs far ahead of a reader that stops now and then: it fills
// the ring, waits for room, and nothing is lost, doubled or reordered,
// whatever the sizes (from 1 byte to several times the ring).
TEST(IpcRing, AWriterFarAheadOfASlowReaderLosesNothing) {
    std::string name = ipc_test::uniqueName("rf");
    ipc_test::Cleanup cleanup_(name);
    const unsigned long long size = 263;
    Pair p(name, size);
    ASSERT_TRUE(p.ok);
    const size_t kCount = 3000;
    auto lengthOf = [](size_t k) { return 1 + (k * 37) % 1100; };
    std::atomic<size_t> sent{0};
    std::thread writer([&] {
        ExecutionInfo i;
        for (size_t k = 0; k < kCount; ++k) {
            ipc_test::Msg m;
            fill(m, patterned(k, lengthOf(k)));
            if (!p.tx.send(&i, &m, 30000)) break;
            sent = k + 1;
        }
    });
    ExecutionInfo ri;
    size_t bad = 0;
    for (size_t k = 0; k < kCount; ++k) {
        // Pauses while the writer fills the ring.
        if (k % 500 == 0) std::this_thread::sleep_for(milliseconds(30));
        ipc_test::Msg in;
        ASSERT_TRUE(p.rx.receive(&ri, &in, 30000)) << k;
        ASSERT_EQ(in.m_size, lengthOf(k)) << k;
        if (std::string(in.m_data, in.m_size) != patterned(k, lengthOf(k))) ++bad;
    }
    writer.join();
    EXPECT_EQ(sent.load(), kCount);
    EXPECT_EQ(bad, 0u);
}

// A reader asleep on an empty ring is woken by a one-byte message.
TEST(IpcRing, AReaderAsleepOnAnEmptyRingIsWokenByOneSmallMessage) {
    std::string name = ipc_test::uniqueName("rw");
    ipc_test::Cleanup cleanup_(name);
    Pair p(name, 4096);
    ASSERT_TRUE(p.ok);
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> got{-1};
        std::thread reader([&] {
            ExecutionInfo i;
            ipc_test::Msg in;
            bool ok = p.rx.receive(&i, &in, 30000);
            got = ok && in.m_size == 1 ? static_cast<unsigned char>(in.m_data[0]) : 1000;
        });
        // Long enough for the reader to sleep, now and then not.
        std::this_thread::sleep_for(microseconds(round % 2 ? 20000 : 50));
        ipc_test::Msg m;
        fill(m, std::string(1, static_cast<char>(round)));
        ExecutionInfo i;
        ASSERT_TRUE(p.tx.send(&i, &m, 30000));
        reader.join();
        EXPECT_EQ(got.load(), round);
    }
}

// Every position of the counters (both turns of the ring), and at each one
// messages whose header or data straddle the ring's end.
TEST(IpcRing, RecordsStraddleTheEndAtEveryPosition) {
    const unsigned long long size = 64;
    const size_t lengths[] = {1, 2, 13, 31, 43, 44};  // 20 + 44 fills the ring
    for (unsigned at = 0; at < 2 * size; ++at) {
        std::string name = ipc_test::uniqueName("rp");
        ipc_test::Cleanup cleanup_(name);
        Pair p(name, size);
        ASSERT_TRUE(p.ok);
        ExecutionInfo i;
        // Fillers of 21-64 bytes each bring the counters to at + 2 * size.
        unsigned total = at + 2 * size;
        unsigned n = (total + 63) / 64;
        size_t k = 0;
        for (unsigned f = 0; f < n; ++f, ++k) {
            unsigned rec = total / n + (f < total % n ? 1 : 0);
            ipc_test::Msg m, in;
            fill(m, patterned(k, rec - 20));
            ASSERT_TRUE(p.tx.send(&i, &m, 5000));
            ASSERT_TRUE(p.rx.receive(&i, &in, 5000));
        }
        for (size_t len : lengths) {
            ipc_test::Msg m, in;
            fill(m, patterned(k, len));
            ASSERT_TRUE(p.tx.send(&i, &m, 5000)) << at << " " << len;
            ASSERT_TRUE(p.rx.receive(&i, &in, 5000)) << at << " " << len;
            ASSERT_EQ(std::string(in.m_data, in.m_size), patterned(k, len)) << at << " " << len;
            ++k;
        }
        // A message larger than the ring, through a reader alongside.
        std::string big = patterned(k, 3 * size + 5);
        std::string got;
        std::thread reader([&] {
            ExecutionInfo ri;
            ipc_test::Msg in;
            if (p.rx.receive(&ri, &in, 10000)) got.assign(in.m_data, in.m_size);
        });
        ipc_test::Msg m;
        fill(m, big);
        EXPECT_TRUE(p.tx.send(&i, &m, 10000)) << at;
        reader.join();
        ASSERT_EQ(got, big) << at;
    }
}

// A counter of the peer out of range or a header that lies ends the
// operation with an error and breaks the stream; nothing is allocated for
// an announced size above the limit.
TEST(IpcRing, HostileCountersAndHeadersAreRefused) {
    struct Case {
        const char* what;
        uint32_t tail;  // written past one header of the hand-made record
        IpcRing::HEADER header;
        long code;
    } cases[] = {
        {"tail past twice the size", 4000, {IPC::DATA, 1, 0}, 78108},
        {"tail more than the size ahead", 300, {IPC::DATA, 1, 0}, 78108},
        {"unknown type", 20, {9, 1, 0}, 78150},
        {"size above the limit", 20, {IPC::DATA, (64ull << 20) + 1, 0}, 78149},
        {"empty message", 20, {IPC::DATA, 0, 0}, 78149},
        {"sequence ahead", 20, {IPC::DATA, 1, 5}, 78147},
    };
    for (const Case& c : cases) {
        std::string name = ipc_test::uniqueName("rh");
        ipc_test::Cleanup cleanup_(name);
        ExecutionInfo info;
        IpcRing rx;
        ASSERT_TRUE(rx.open(&info, true, name.c_str(), 263, false, true));
        FILE* f = std::fopen(("/dev/shm/SM_" + name).c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, IpcRing::kControlSize, SEEK_SET);
        std::fwrite(&c.header, 20, 1, f);
        std::fclose(f);
        setWord(name, IpcRing::kTailAt, c.tail);
        ipc_test::Msg in;
        ExecutionInfo ri;
        EXPECT_FALSE(rx.receive(&ri, &in, 2000)) << c.what;
        EXPECT_TRUE(hasRecord(ri, c.code)) << c.what;
        EXPECT_TRUE(rx.broken()) << c.what;
        EXPECT_EQ(in.m_capacity, 0u) << c.what;
        rx.shutDown(&info);
    }
}

// A record begun and never finished ends the receive within the piece
// deadline, with an error.
TEST(IpcRing, ARecordLeftUnfinishedEndsWithAnError) {
    std::string name = ipc_test::uniqueName("ru");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcRing rx;
    ASSERT_TRUE(rx.open(&info, true, name.c_str(), 263, false, true));
    IpcRing::HEADER h{IPC::DATA, 100, 0};
    FILE* f = std::fopen(("/dev/shm/SM_" + name).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, IpcRing::kControlSize, SEEK_SET);
    std::fwrite(&h, 20, 1, f);
    std::fwrite("abc", 3, 1, f);
    std::fclose(f);
    setWord(name, IpcRing::kTailAt, 23);
    ipc_test::Msg in;
    ExecutionInfo ri;
    auto t0 = steady_clock::now();
    EXPECT_FALSE(rx.receive(&ri, &in, kForever));
    EXPECT_LT(steady_clock::now() - t0, seconds(30));
    EXPECT_TRUE(hasRecord(ri, 78148));
    rx.shutDown(&info);
}

// Another process cuts the block to nothing, while the ring is idle and
// while a reader sleeps on it: both sides end with an error, the process
// lives on.
TEST(IpcRing, ABlockCutShortEndsWithAnErrorNotTheProcess) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime makes the block's accesses itself and
    // ends the process on a fault there, before any handler of the program.
    GTEST_SKIP() << "the thread sanitizer takes the fault of a cut block";
#endif
    for (bool readerAsleep : {false, true}) {
        std::string name = ipc_test::uniqueName("rc");
        ipc_test::Cleanup cleanup_(name);
        Pair p(name, 20480);
        ASSERT_TRUE(p.ok);
        std::atomic<int> r{-1};
        std::thread reader;
        if (readerAsleep) {
            reader = std::thread([&] {
                ExecutionInfo i;
                ipc_test::Msg in;
                r = p.rx.receive(&i, &in, 30000) && in.m_size != 0 ? 1 : 0;
            });
            std::this_thread::sleep_for(milliseconds(50));
        }
        ASSERT_EQ(truncate(("/dev/shm/SM_" + name).c_str(), 0), 0);
        ipc_test::Msg m;
        fill(m, std::string(5000, 'x'));
        ExecutionInfo si;
        EXPECT_FALSE(p.tx.send(&si, &m, 10000));
        EXPECT_TRUE(hasRecord(si, 78009));
        if (readerAsleep) {
            // The sender could not post: a close wakes the reader.
            p.rx.shutDown(&p.info);
            reader.join();
            EXPECT_EQ(r.load(), 0);
        } else {
            ipc_test::Msg in;
            ExecutionInfo ri;
            EXPECT_FALSE(p.rx.receive(&ri, &in, 1000));
            EXPECT_TRUE(hasRecord(ri, 78009));
        }
    }
}

// A block of another layout (or size) is refused at open.
TEST(IpcRing, ABlockOfAnotherLayoutIsRefused) {
    std::string name = ipc_test::uniqueName("rl");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcRing rx;
    ASSERT_TRUE(rx.open(&info, true, name.c_str(), 1024, false, true));
    {
        IpcRing tx;
        ExecutionInfo i;
        EXPECT_FALSE(tx.open(&i, false, name.c_str(), 512, false));
        EXPECT_TRUE(hasRecord(i, 78107));
    }
    setWord(name, IpcRing::kMarkAt, 0x12345678u);
    {
        IpcRing tx;
        ExecutionInfo i;
        EXPECT_FALSE(tx.open(&i, false, name.c_str(), 1024, false));
        EXPECT_TRUE(hasRecord(i, 78106));
    }
    rx.shutDown(&info);
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// A close wakes a writer waiting on a full ring and a reader waiting on an
// empty one; an orderly close still lets the reader take what the ring
// holds.
TEST(IpcRing, ClosesWakeEitherSideAndAnOrderlyCloseDrainsFirst) {
    std::string name = ipc_test::uniqueName("rx");
    ipc_test::Cleanup cleanup_(name);
    {
        Pair p(name, 263);
        ASSERT_TRUE(p.ok);
        std::atomic<int> r{-1};
        std::thread writer([&] {
            ExecutionInfo i;
            ipc_test::Msg m;
            fill(m, std::string(5000, 'w'));  // more than the ring holds
            r = p.tx.send(&i, &m, kForever) ? 1 : 0;
        });
        std::this_thread::sleep_for(milliseconds(50));
        p.tx.shutDown(&p.info);
        writer.join();
        EXPECT_EQ(r.load(), 0);
    }
    {
        Pair p(name, 263);
        ASSERT_TRUE(p.ok);
        std::atomic<int> r{-1};
        std::thread reader([&] {
            ExecutionInfo i;
            ipc_test::Msg in;
            r = p.rx.receive(&i, &in, kForever) ? static_cast<int>(in.m_size) : -2;
        });
        std::this_thread::sleep_for(milliseconds(50));
        p.rx.close(&p.info);
        reader.join();
        EXPECT_EQ(r.load(), 0);  // the end: true with nothing
    }
    {
        Pair p(name, 263);
        ASSERT_TRUE(p.ok);
        std::string got = "none";
        std::thread reader([&] {
            ExecutionInfo ri;
            ipc_test::Msg in;
            if (p.rx.receive(&ri, &in, kForever)) got.assign(in.m_data, in.m_size);
        });
        std::this_thread::sleep_for(milliseconds(50));
        // The message and the close right after it: the reader takes the
        // message, whichever wakes it.
        ipc_test::Msg m;
        fill(m, "last words");
        ExecutionInfo i;
        ASSERT_TRUE(p.tx.send(&i, &m, 1000));
        p.rx.close(&p.info);
        reader.join();
        EXPECT_EQ(got, "last words");
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// A side asleep for an amount worth its wake (a reader for the rest of a
// record or half the ring, a writer for half the ring's room) while the
// peer has moved only a little, less than that amount: the peer posts
// nothing, and a close of this side still ends the wait, with an error,
// though the wait itself has no deadline (a reader's text tells the close
// from the end of its piece deadline).
TEST(IpcRing, AWaitForHalfTheRingEndsOnAClose) {
    const unsigned long long size = 4096;  // half: 2048
    struct Case {
        const char* what;
        bool reader;
        bool shutDown;  // else an orderly close
        long code;
        const char* text;
    } cases[] = {
        {"reader inside a record, forced close", true, true, 78148, "the connection ended inside a message"},
        {"writer waiting for room, forced close", false, true, 78136, "error sending message data"},
        {"writer waiting for room, orderly close", false, false, 78136, "error sending message data"},
    };
    for (const Case& c : cases) {
        std::string name = ipc_test::uniqueName("rq");
        ipc_test::Cleanup cleanup_(name);
        Pair p(name, size);
        ASSERT_TRUE(p.ok) << c.what;
        if (c.reader) {
            // A record of 100000 bytes begun with 300 of them: the reader
            // takes those and sleeps for 2048 more.
            IpcRing::HEADER h{IPC::DATA, 100000, 0};
            FILE* f = std::fopen(("/dev/shm/SM_" + name).c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fseek(f, IpcRing::kControlSize, SEEK_SET);
            std::fwrite(&h, 20, 1, f);
            std::fwrite(std::string(300, 'r').data(), 300, 1, f);
            std::fclose(f);
            setWord(name, IpcRing::kTailAt, 320);
        }
        std::atomic<int> r{-1};
        ExecutionInfo oi;
        std::thread op([&] {
            ipc_test::Msg m;
            if (c.reader) {
                r = p.rx.receive(&oi, &m, kForever) ? 1 : 0;
            } else {
                fill(m, std::string(3 * size, 'w'));  // fills the ring, then waits for 2048 of room
                r = p.tx.send(&oi, &m, kForever) ? 1 : 0;
            }
        });
        IpcRing& own = c.reader ? p.rx : p.tx;
        // Asleep: its flag asks for 2048 bytes.
        const unsigned flagAt = c.reader ? IpcRing::kReaderSleepsAt : IpcRing::kWriterSleepsAt;
        std::atomic<bool> asleep{false};
        for (int i = 0; i < 3000 && !asleep; ++i) {
            std::this_thread::sleep_for(milliseconds(10));
            FILE* f = std::fopen(("/dev/shm/SM_" + name).c_str(), "rb");
            ASSERT_NE(f, nullptr);
            uint32_t v = 0;
            std::fseek(f, flagAt, SEEK_SET);
            ASSERT_EQ(std::fread(&v, 4, 1, f), 1u);
            std::fclose(f);
            asleep = v == 2048;
        }
        ASSERT_TRUE(asleep) << c.what;
        // The peer moves a little: 100 more bytes of the record, or 100
        // bytes read; no wake is due for that.
        if (c.reader) {
            setWord(name, IpcRing::kTailAt, 420);
        } else {
            setWord(name, IpcRing::kHeadAt, 100);
        }
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(r.load(), -1) << c.what;
        if (c.shutDown) {
            own.shutDown(&p.info);
        } else {
            own.close(&p.info);
        }
        op.join();
        EXPECT_EQ(r.load(), 0) << c.what;
        bool found = false;
        for (const auto& m : oi.m_messages)
            if (m->text.find("retCode: " + std::to_string(c.code) + ",") != std::string::npos &&
                m->text.find(c.text) != std::string::npos)
                found = true;
        std::string all;
        for (const auto& m : oi.m_messages) all += m->text + "\n";
        EXPECT_TRUE(found) << c.what << "\n" << all;
    }
}

}  // namespace
