// The one-way channel: splitting of messages into pieces, sequence checks,
// hostile headers, closing while an operation waits, and a cross-process
// stress against the peer program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ipc_test_util.h"
#include "nmb/ipc/ipc_semaphore.h"
#include "nmb/ipc/ipc_simplex.h"
#include "nmb/core/message.h"

using namespace std::chrono;

namespace {

using ipc_test::countRecords;
using ipc_test::hasRecord;

// The largest unsigned 32-bit value, passed as a timeout where a receive is to wait without a
// limit; the tests that use it end the wait by close, shutDown or a broken channel.
constexpr unsigned kForever = 0xFFFFFFFFu;


// Allocates exactly as many bytes as the string holds and copies them in, so m_size equals
// data.size(); a failed allocation fails the test and returns before the copy.
void fill(Message_t& m, const std::string& data) {
    ASSERT_TRUE(m.allocData(static_cast<uint32_t>(data.size())));
    std::memcpy(m.m_data, data.data(), data.size());
}

// The creator side's raw view of a channel: its block and its semaphores,
// driven by hand.
struct RawView {
    // Opened as non-creator, so closing this view leaves the channel's names in place.
    IpcSharedMemory block;
    // As the forgers use them, snd holds the permissions a receiver grants for writing one piece
    // and rcv is posted once that piece is in the block.
    IpcSemaphore rcv, snd;
    ExecutionInfo info;
    // The block is opened at s + 20 bytes, the 20-byte header room on top of the channel size s;
    // the semaphores are found by the channel name plus the two suffixes.
    bool open(const std::string& name, unsigned long long s) {
        return block.open(&info, false, false, name.c_str(), s + 20) &&
               rcv.open(&info, (name + "_SIMPLEX_RCV").c_str(), true) &&
               snd.open(&info, (name + "_SIMPLEX_SND").c_str(), true);
    }
    // Writes type, length and sequence as one 20-byte header at offset 0, as a sender would before
    // its first piece.
    void header(uint32_t type, uint64_t length, uint64_t seq) {
        IpcSimplex::HEADER h{type, length, seq};
        block.write(&info, &h, 0, 20);
    }
};

// Raw sends in LISTENER mode: up to 263 bytes fit, 264 fail with 78115, and a connection request
// takes no sequence number.
TEST(IpcChannel, RawLimitsAndTheUncountedRequest) {
    std::string name = ipc_test::uniqueName("cr");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSimplex rx, tx;
    ASSERT_TRUE(rx.open(&info, true, name.c_str(), 263, true, IPC::LISTENER));
    ASSERT_TRUE(tx.open(&info, false, name.c_str(), 263, true, IPC::LISTENER));
    // Larger than the channel size, so the 264-byte send reads only inside out.
    char out[300], in[300];
    std::memset(out, 'r', sizeof out);
    unsigned long long len = 0;
    std::thread s([&] {
        ExecutionInfo i;
        EXPECT_TRUE(tx.send(&i, out, 263, 5000, IPC::CONNECTION_REQUEST));
        EXPECT_TRUE(tx.send(&i, out, 5, 5000, IPC::CONNECTION_OK));
        EXPECT_FALSE(tx.send(&i, out, 264, 5000, IPC::DATA));
        EXPECT_TRUE(hasRecord(i, 78115));
    });
    ASSERT_TRUE(rx.receive(&info, in, len, 5000));
    EXPECT_EQ(len, 263u);
    EXPECT_EQ(rx.lastType(), IPC::CONNECTION_REQUEST);
    // The request did not count: the OK carries number 0.
    ASSERT_TRUE(rx.receive(&info, in, len, 5000));
    uint64_t seq = rx.header().sequence;
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(rx.lastType(), IPC::CONNECTION_OK);
    // The oversized send granted one permission, wrote the header and gave up.
    ExecutionInfo t;
    // A separate ExecutionInfo keeps this expected failure's records out of info.
    EXPECT_FALSE(rx.receive(&t, in, len, 200));
    s.join();
    rx.close(&info);
    tx.close(&info);
    // The block and both semaphores are gone once creator and opener have closed.
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

TEST(IpcChannel, PiecesOfAMessageAsWrittenInTheBlock) {
    std::string name = ipc_test::uniqueName("cp");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSimplex owner, tx;
    // The creator never calls receive here; the raw view below plays the receiver by hand.
    ASSERT_TRUE(owner.open(&info, true, name.c_str(), 1000, true, IPC::CONNECTION));
    ASSERT_TRUE(tx.open(&info, false, name.c_str(), 1000, true, IPC::CONNECTION));
    RawView v;
    ASSERT_TRUE(v.open(name, 1000));
    std::string data(2500, '\0');
    // Each byte depends on its index, so a piece copied to the wrong offset fails the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    ipc_test::Msg m;
    fill(m, data);
    // A message of 0 bytes needs no rendezvous.
    ipc_test::Msg empty;
    // Returns within the 100 ms although nobody grants a permission.
    EXPECT_TRUE(tx.send(&info, &empty, 100));
    EXPECT_EQ(empty.m_size, 0u);
    std::thread s([&] {
        ExecutionInfo i;
        EXPECT_TRUE(tx.send(&i, &m, 5000));
    });
    struct {
        unsigned off, len;
    } pieces[] = {{20, 980}, {0, 1000}, {0, 520}};
    size_t at = 0;
    for (auto& p : pieces) {
        // One permission per piece, then a wait for the sender's post; 0 from lock means the piece
        // arrived.
        ASSERT_TRUE(v.snd.unlock(&v.info));
        ASSERT_EQ(v.rcv.lock(&v.info, 5000), 0);
        // Only the first piece carries a header.
        if (p.off == 20) {
            IpcSimplex::HEADER h;
            v.block.read(&v.info, &h, 0, 20);
            uint32_t type = h.type;
            uint64_t length = h.length, seq = h.sequence;
            EXPECT_EQ(type, 3u);
            EXPECT_EQ(length, 2500u);
            EXPECT_EQ(seq, 0u);
        }
        std::string got(p.len, '\0');
        v.block.read(&v.info, &got[0], p.off, p.len);
        EXPECT_EQ(got, data.substr(at, p.len));
        // at is the offset into data where the next piece must start.
        at += p.len;
    }
    s.join();
    EXPECT_EQ(m.m_size, 2500u);
}

TEST(IpcChannel, ForgedHeadersAreRefusedWithoutAllocating) {
    std::string name = ipc_test::uniqueName("cf");
    ipc_test::Cleanup cleanup_(name);
    struct Case {
        uint32_t type;
        uint64_t length, seq;
        long code;
    } cases[] = {{3, 10, 5, 78147}, {3, 1ull << 40, 0, 78149}, {3, ~0ull, 0, 78149}, {3, 0x100000000ull, 0, 78149}};
    for (const Case& c : cases) {
        ExecutionInfo info;
        IpcSimplex rx;
        // A new creator on the same name for each case; the previous one was closed at the end of
        // its turn.
        ASSERT_TRUE(rx.open(&info, true, name.c_str(), 20480, true, IPC::CONNECTION));
        RawView v;
        ASSERT_TRUE(v.open(name, 20480));
        // Takes the permission the receive grants, writes the forged header, then posts it as
        // ready.
        std::thread forger([&] {
            v.snd.lock(&v.info, 5000);
            v.header(c.type, c.length, c.seq);
            v.rcv.unlock(&v.info);
        });
        ipc_test::Msg m;
        ExecutionInfo r;
        EXPECT_FALSE(rx.receive(&r, &m, 5000));
        EXPECT_TRUE(hasRecord(r, c.code)) << c.length;
        // Capacity 0 shows the length was refused before any allocation.
        EXPECT_EQ(m.m_capacity, 0u);
        forger.join();
        rx.close(&info);
    }
    // The raw receive checks the sequence of counted types too.
    ExecutionInfo info;
    IpcSimplex rx;
    // The raw receive in LISTENER mode, where type 2 is counted and must carry sequence 0.
    ASSERT_TRUE(rx.open(&info, true, name.c_str(), 263, true, IPC::LISTENER));
    RawView v;
    ASSERT_TRUE(v.open(name, 263));
    std::thread forger([&] {
        v.snd.lock(&v.info, 5000);
        v.header(2, 3, 9);
        v.rcv.unlock(&v.info);
    });
    char buf[263];
    unsigned long long len = 0;
    ExecutionInfo r;
    EXPECT_FALSE(rx.receive(&r, buf, len, 5000));
    EXPECT_TRUE(hasRecord(r, 78126));
    // The last record names both the sequence given and the one expected.
    EXPECT_NE(r.m_messages.back()->text.find("informed 9, expected 0"), std::string::npos);
    forger.join();
    rx.close(&info);
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// A faulty sender: a type the channel does not carry, and a message that
// announces 64 MiB and then sends nothing more (the receive waits without a
// limit for a message to begin, not for the rest of one begun).
TEST(IpcChannel, UnknownTypesAndAMessageLeftUnfinishedEndWithAnError) {
    std::string name = ipc_test::uniqueName("cu");
    ipc_test::Cleanup cleanup_(name);
    struct Case {
        uint32_t type;
        uint64_t length;
        long code;
    } cases[] = {{9, 10, 78150}, {2, 10, 78150}, {3, 64ull << 20, 78143}};
    for (const Case& c : cases) {
        ExecutionInfo info;
        IpcSimplex rx;
        ASSERT_TRUE(rx.open(&info, true, name.c_str(), 20480, true, IPC::CONNECTION));
        RawView v;
        ASSERT_TRUE(v.open(name, 20480));
        std::thread forger([&] {
            v.snd.lock(&v.info, 5000);
            v.header(c.type, c.length, 0);
            v.rcv.unlock(&v.info);
        });
        // -1 while the receive runs, then 1 for success or 0 for failure.
        std::atomic<int> r{-1};
        ipc_test::Msg m;
        ExecutionInfo ri;
        std::thread reader([&] { r = rx.receive(&ri, &m, kForever) ? 1 : 0; });
        bool ended = false;
        // Polls for up to 3000 × 10 ms = 30 s; the shutDown after it only lets the join return if
        // the receive never ended.
        for (int i = 0; i < 3000 && !(ended = r.load() >= 0); ++i) std::this_thread::sleep_for(milliseconds(10));
        EXPECT_TRUE(ended) << c.type << " " << c.length;
        if (!ended) rx.shutDown(&info, false);
        reader.join();
        forger.join();
        EXPECT_EQ(r.load(), 0);
        EXPECT_TRUE(hasRecord(ri, c.code)) << c.type;
        // After these errors the channel reports itself broken.
        EXPECT_TRUE(rx.broken());
        rx.close(&info);
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// Another process cuts the block to nothing: every access after that fails
// with an error instead of touching pages past the block's end.
TEST(IpcChannel, ABlockCutShortIsRefusedNotTouched) {
    std::string name = ipc_test::uniqueName("cs");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSimplex rx, tx;
    ASSERT_TRUE(rx.open(&info, true, name.c_str(), 20480, true, IPC::CONNECTION));
    ASSERT_TRUE(tx.open(&info, false, name.c_str(), 20480, true, IPC::CONNECTION));
    // Cuts the channel's block, the file SM_ plus the name, to 0 bytes behind both mapped views.
    ASSERT_EQ(truncate(("/dev/shm/SM_" + name).c_str(), 0), 0);
    std::thread reader([&] {  // grants the sender its permission
        ipc_test::Msg in;
        ExecutionInfo i;
        rx.receive(&i, &in, 2000);
    });
    ipc_test::Msg m;
    fill(m, std::string(5000, 'x'));
    ExecutionInfo si;
    EXPECT_FALSE(tx.send(&si, &m, 10000));
    // The send fails with 78009 rather than writing into the cut block.
    EXPECT_TRUE(hasRecord(si, 78009));
    reader.join();
    tx.shutDown(&info, false);
    rx.shutDown(&info, false);
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

TEST(IpcChannel, CloseWakesBlockedReceiveWhichDoesNotReadTheOldHeader) {
    std::string name = ipc_test::uniqueName("cw");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSimplex rx, tx;
    ASSERT_TRUE(rx.open(&info, true, name.c_str(), 263, true, IPC::LISTENER));
    ASSERT_TRUE(tx.open(&info, false, name.c_str(), 263, true, IPC::LISTENER));
    // The rest of buf is zero-filled.
    char buf[263] = "request";
    unsigned long long len = 0;
    std::thread s([&] {
        ExecutionInfo i;
        tx.send(&i, buf, 263, 5000, IPC::CONNECTION_REQUEST);
    });
    // Takes the request, leaving its header in the block for the blocked receive below.
    ASSERT_TRUE(rx.receive(&info, buf, len, 5000));
    s.join();
    // Blocked without limit; the block still holds the request.
    std::atomic<int> result{-1};
    steady_clock::time_point woke;
    std::thread r([&] {
        ExecutionInfo i;
        result = rx.receive(&i, buf, len, kForever) ? 1 : 0;
        woke = steady_clock::now();
    });
    std::this_thread::sleep_for(milliseconds(100));
    auto t0 = steady_clock::now();
    rx.close(&info);
    r.join();
    // The woken raw receive returns false instead of reading the old header again.
    EXPECT_EQ(result.load(), 0);  // not a second copy of the request
    // The close on this thread must end the wait well before 500 ms.
    EXPECT_LT(woke - t0, milliseconds(500));
    EXPECT_EQ(rx.state(), IPC::ST_CLOSED);
    tx.close(&info);

    // A blocked Message_t receive ends too, with no data.
    IpcSimplex rx2;
    // A fresh creator on the name just freed by both closes, with no sender at all.
    ASSERT_TRUE(rx2.open(&info, true, name.c_str(), 20480, true, IPC::CONNECTION));
    ipc_test::Msg m;
    std::atomic<int> r2{-1};
    std::thread w([&] {
        ExecutionInfo i;
        r2 = rx2.receive(&i, &m, kForever) ? 1 : 0;
    });
    std::this_thread::sleep_for(milliseconds(50));
    rx2.close(&info);
    w.join();
    // Unlike the raw receive above, this receive returns true on close, with an empty message.
    EXPECT_EQ(r2.load(), 1);
    EXPECT_EQ(m.m_size, 0u);
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

TEST(IpcChannel, TimedOutReceiveNeverLetsAPieceLandOnAnother) {
    std::string name = ipc_test::uniqueName("ct");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSimplex rx;
    ASSERT_TRUE(rx.open(&info, true, name.c_str(), 1000, true, IPC::CONNECTION));
    RawView v;
    ASSERT_TRUE(v.open(name, 1000));
    ipc_test::Msg m;
    // Nobody takes the permission: it is taken back, the channel stays usable.
    EXPECT_FALSE(rx.receive(&info, &m, 50));
    EXPECT_FALSE(rx.broken());
    // tryLock returning 1 shows no permission is left on snd.
    EXPECT_EQ(v.snd.tryLock(&v.info), 1);
    // The peer takes it and is slow: the channel carries nothing more.
    std::thread peer([&] {
        v.snd.lock(&v.info, 5000);
    });
    EXPECT_FALSE(rx.receive(&info, &m, 300));
    peer.join();
    // A permission that could not be taken back leaves the channel broken, and later receives
    // fail.
    EXPECT_TRUE(rx.broken());
    EXPECT_FALSE(rx.receive(&info, &m, 50));
    rx.close(&info);
}

TEST(IpcChannel, OpenStatesAndDestructionOfAnOpenChannel) {
    std::string name = ipc_test::uniqueName("co");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSimplex c;
    // An opener fails while no creator has made the name, and the object stays in ST_OPENING.
    EXPECT_FALSE(c.open(&info, false, name.c_str(), 1000, true, IPC::CONNECTION));
    EXPECT_EQ(c.state(), IPC::ST_OPENING);
    // The same object refuses a second open, even as creator, with 78101.
    EXPECT_FALSE(c.open(&info, true, name.c_str(), 1000, true, IPC::CONNECTION));
    EXPECT_EQ(info.m_retCode, 78101);
    {
        ExecutionInfo tooSmall;
        IpcSimplex s;
        // A size of 20 is refused with 78103.
        EXPECT_FALSE(s.open(&tooSmall, true, name.c_str(), 20, true, IPC::CONNECTION));
        EXPECT_EQ(tooSmall.m_retCode, 78103);
    }
    auto* open = new IpcSimplex;
    ASSERT_TRUE(open->open(&info, true, name.c_str(), 1000, true, IPC::CONNECTION));
    // Three entries: the block and the two semaphores.
    EXPECT_EQ(ipc_test::shmEntries(name).size(), 3u);
    delete open;  // records 78100, 78198, 78180 in the log
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
    // shutDown with verify-peer and no permission outstanding: at once.
    IpcSimplex q;
    ASSERT_TRUE(q.open(&info, true, name.c_str(), 1000, true, IPC::CONNECTION));
    ExecutionInfo si;
    auto t0 = steady_clock::now();
    // Verifying the peer with no permission outstanding does not wait, so 78161 is not recorded.
    q.shutDown(&si, true);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
    EXPECT_FALSE(hasRecord(si, 78161));
    EXPECT_TRUE(hasRecord(si, 78198));
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// Slow: waits the 7 s a silent peer is given to finish its piece.
TEST(IpcChannelSlow, ShutDownWaitsForAPeerHoldingAPermission) {
    std::string name = ipc_test::uniqueName("cs");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSimplex rx;
    ASSERT_TRUE(rx.open(&info, true, name.c_str(), 1000, true, IPC::CONNECTION));
    RawView v;
    ASSERT_TRUE(v.open(name, 1000));
    // The peer takes the permission granted by the receive below and keeps it.
    std::thread peer([&] { v.snd.lock(&v.info, 5000); });
    ipc_test::Msg m;
    EXPECT_FALSE(rx.receive(&info, &m, 300));  // the peer keeps the permission
    peer.join();
    ExecutionInfo si;
    auto t0 = steady_clock::now();
    rx.shutDown(&si, true);
    // shutDown gives the peer about 7 s before closing, recording 78161 and 78181.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(6900));
    EXPECT_TRUE(hasRecord(si, 78161));
    EXPECT_TRUE(hasRecord(si, 78181));
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

TEST(IpcChannel, StaleSemaphoreIsReplacedByTheCreator) {
    std::string name = ipc_test::uniqueName("cz");
    ipc_test::Cleanup cleanup_(name);
    ExecutionInfo info;
    IpcSemaphore stale;
    // Leaves a semaphore with count 3 under the channel's receive name before the creator opens.
    ASSERT_TRUE(stale.create(&info, (name + "_SIMPLEX_RCV").c_str(), 3, true));
    IpcSimplex rx;
    ASSERT_TRUE(rx.open(&info, true, name.c_str(), 263, true, IPC::LISTENER));
    char buf[263];
    unsigned long long len = 0;
    ExecutionInfo r;
    // With the stale count the receive would read a block nobody wrote.
    EXPECT_FALSE(rx.receive(&r, buf, len, 100));
    // The creator's open replaced the stale count, so the receive times out with 78122.
    EXPECT_TRUE(hasRecord(r, 78122));
    rx.close(&info);
    stale.close(&info);
    // Removes whatever is left under the name after both closes.
    ipc_test::cleanShm(name);
}

// Thousands of messages of random sizes (and every split edge) between two
// processes, both ways: each arrives whole, in order, unchanged.
TEST(IpcChannel, CrossProcessStressKeepsEveryByteInOrder) {
    std::string name = ipc_test::uniqueName("cx");
    ipc_test::Cleanup cleanup_(name);
    const std::string count = "1500";
    {
        test_support::ChildProcess peer;
        ASSERT_TRUE(ipc_test::startPeer(peer, {"recv", name, "4096", count, "7"}));
        // The sender starts only after READY, since an opener fails while no creator exists.
        ASSERT_TRUE(ipc_test::expectLine(peer, "READY"));
        test_support::ChildProcess sender;
        ASSERT_TRUE(ipc_test::startPeer(sender, {"send", name, "4096", count, "7"}));
        // Each child gets up to 120 s to report that all 1500 messages went through.
        EXPECT_TRUE(ipc_test::expectLine(sender, "OK", 120000));
        EXPECT_TRUE(ipc_test::expectLine(peer, "OK", 120000));
        EXPECT_EQ(peer.wait(30000), 0);
        EXPECT_EQ(sender.wait(30000), 0);
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

}  // namespace
