// Inter-process connections: handshake naming, payloads both ways against
// the peer program, closing from either side, refusal of hostile requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_util.h"
#include "nmb/ipc/ipc_socket.h"
#include "nmb/core/message.h"

using namespace std::chrono;

namespace {

using ipc_test::countRecords;
using ipc_test::hasRecord;


// Byte i of the message is seed + 3 * i cut to a char, so seed 1 gives 1, 4, 7 and so on. A failed
// allocation is a fatal failure that returns from this helper only, so callers keep running with
// an empty message.
void fill(Message_t& m, size_t n, char seed) {
    ASSERT_TRUE(m.allocData(static_cast<uint32_t>(n)));
    for (size_t i = 0; i < n; ++i) m.m_data[i] = static_cast<char>(seed + i * 3);
}

// Nobody listens on this name, so connect fails and logs 78910 and 78908. It must not log 78161,
// the record of the seven-second wait for a peer. It leaves the socket closed and creates no
// shared memory object named after the server.
TEST(IpcSocket, ConnectWithoutServerLeavesNothing) {
    std::string server = ipc_test::uniqueName("nosrv");
    ipc_test::Cleanup cleanup_(server);
    ExecutionInfo info;
    IpcSocket s;
    EXPECT_FALSE(s.connect(&info, server.c_str(), 20480, false));
    EXPECT_TRUE(hasRecord(info, 78910));
    EXPECT_TRUE(hasRecord(info, 78908));
    EXPECT_FALSE(hasRecord(info, 78161));  // no 7 s wait for a peer that never was
    EXPECT_EQ(s.state(), IPC::ST_CLOSED);
    EXPECT_TRUE(ipc_test::shmEntries(server).empty());
    // On a closed socket a receive reports the end, true with an empty message, while a send fails
    // with 78940 and text naming the close.
    ipc_test::Msg m;
    EXPECT_TRUE(s.receive(&info, &m, 10));
    EXPECT_EQ(m.m_size, 0u);
    EXPECT_FALSE(s.send(&info, &m, 10));
    EXPECT_EQ(info.m_retCode, 78940);
    EXPECT_NE(info.m_messages.back()->text.find("closed"), std::string::npos);
}

// A separate peer process serves the name. The connecting side's name begins with this process's
// pid and ends in "_0", and the accepting side's name ends in "_1". The peer echoes each payload
// back.
TEST(IpcSocket, PayloadsBothWaysThroughAPeerServer) {
    std::string server = ipc_test::uniqueName("srv");
    ipc_test::Cleanup cleanup_(server);
    {
        test_support::ChildProcess peer;
        ASSERT_TRUE(ipc_test::startPeer(peer, {"server", server}));
        ASSERT_TRUE(ipc_test::expectLine(peer, "READY"));
        ExecutionInfo info;
        IpcSocket s;
        const unsigned long long S = 20480;
        ASSERT_TRUE(s.connect(&info, server.c_str(), S, false));
        std::string local = s.m_localName, peerName = s.m_peerName;
        EXPECT_EQ(local.substr(local.size() - 2), "_0");
        EXPECT_EQ(peerName.substr(peerName.size() - 2), "_1");
        EXPECT_EQ(local.find(std::to_string(getpid()) + "_"), 0u);
        std::string accepted;
        // The peer reports the name it accepted, which must be this socket's peer name.
        ASSERT_TRUE(ipc_test::expectLine(peer, "ACCEPTED", 30000, &accepted));
        EXPECT_EQ(accepted, "ACCEPTED " + peerName);
        // The sizes cover one byte, just under and exactly the channel size S, several times S
        // plus an odd remainder, and a large payload, so messages are split across many turns of
        // the channel.
        for (size_t n : {size_t(1), size_t(S - 20), size_t(S), size_t(3 * S + 7), size_t(200000)}) {
            ipc_test::Msg out, in;
            fill(out, n, static_cast<char>(n));
            ASSERT_TRUE(s.send(&info, &out, 10000)) << n;
            ASSERT_TRUE(s.receive(&info, &in, 10000)) << n;
            ASSERT_EQ(in.m_size, n);
            EXPECT_EQ(std::memcmp(in.m_data, out.m_data, n), 0) << n;
        }
        // An orderly close logs neither 78998 nor 78999. The shutdown test below shows shutDown
        // logging those.
        ExecutionInfo ci;
        s.close(&ci, false);
        EXPECT_FALSE(hasRecord(ci, 78998));
        EXPECT_FALSE(hasRecord(ci, 78999));
        EXPECT_EQ(s.state(), IPC::ST_CLOSED);
        EXPECT_TRUE(ipc_test::expectLine(peer, "CLOSED"));
        EXPECT_EQ(peer.wait(10000), 0);
    }
    // Once the peer has exited and the scope has ended, no shared memory object named after this
    // server may remain.
    EXPECT_TRUE(ipc_test::shmEntries(server).empty());
}

// A listener and the accepting side in this process, the peer connecting.
struct LocalServer {
    std::string name;
    IpcSimplex listener;
    ExecutionInfo info;
    explicit LocalServer(const std::string& n) : name(n) {
        // The listener carries one connection request per message. Its open result is not checked
        // here; a failed open only shows later, when accept fails.
        listener.open(&info, true, name.c_str(), sizeof(IPC::CONN_MESSAGE), false, IPC::LISTENER, true);
    }
    // Waits up to 30 s for one connection request and optionally copies it out. The server name is
    // put into the socket's local name, at most 253 characters plus a zero, and the handshake then
    // completes the connection.
    bool accept(IpcSocket& s, IPC::CONN_MESSAGE* got = nullptr) {
        IPC::CONN_MESSAGE r;
        unsigned long long len = 0;
        if (!listener.receive(&info, &r, len, 30000)) return false;
        if (got) *got = r;
        std::snprintf(s.m_localName, 254, "%s", name.c_str());
        return s.connectionHandShaking(&info, r);
    }
    // Connects client to this server in one process; srv is the accepted side.
    bool pair(IpcSocket& client, IpcSocket& srv, unsigned long long size) {
        std::atomic<bool> connected{false};
        std::thread c([&] {
            ExecutionInfo i;
            connected = client.connect(&i, name.c_str(), size, false);
        });
        bool accepted = accept(srv);
        c.join();
        return accepted && connected;
    }
};

// Polls every 10 ms for ms / 10 rounds, then tests once more so a condition met during the last
// sleep still counts. For ms = 30000 that is up to 3000 polls.
template <typename F>
bool waitFor(F f, int ms) {
    for (int i = 0; i < ms / 10 && !f(); ++i) std::this_thread::sleep_for(milliseconds(10));
    return f();
}

// Gives the socket about 3 s (300 polls of 10 ms) to reach the closed state, which another thread
// may set.
bool waitClosed(const IpcSocket& s) {
    for (int i = 0; i < 300 && s.state() != IPC::ST_CLOSED; ++i) std::this_thread::sleep_for(milliseconds(10));
    return s.state() == IPC::ST_CLOSED;
}

TEST(IpcSocket, PeerCloseEndsThisSideThroughTheControlThread) {
    std::string server = ipc_test::uniqueName("pc");
    ipc_test::Cleanup cleanup_(server);
    {
        LocalServer ls(server);
        test_support::ChildProcess peer;
        ASSERT_TRUE(ipc_test::startPeer(peer, {"client", server, "20480", "5", "30000"}));
        IpcSocket s;
        ASSERT_TRUE(ls.accept(s));
        std::string local = s.m_localName;
        // The side accepted by this server gets the "_1" suffix.
        EXPECT_EQ(local.substr(local.size() - 2), "_1");
        ExecutionInfo info;
        for (int i = 0; i < 2; ++i) {  // echo the client's two messages
            ipc_test::Msg m;
            ASSERT_TRUE(s.receive(&info, &m, 10000));
            m.m_capacity = m.m_size;
            ASSERT_TRUE(s.send(&info, &m, 10000));
        }
        ASSERT_TRUE(ipc_test::expectLine(peer, "OK"));
        // A receive is waiting when the peer closes.
        ipc_test::Msg m;
        std::atomic<int> r{-1};
        std::thread reader([&] {
            ExecutionInfo i;
            r = s.receive(&i, &m, 0xFFFFFFFFu) ? 1 : 0;
        });
        // The peer answers "bye" by closing and printing BYE. The waiting receive then returns
        // true with an empty message, and the socket must be closed within 2.5 s.
        ASSERT_TRUE(peer.writeLine("bye"));
        ASSERT_TRUE(ipc_test::expectLine(peer, "BYE"));
        auto t0 = steady_clock::now();
        reader.join();
        EXPECT_EQ(r.load(), 1);
        EXPECT_EQ(m.m_size, 0u);
        EXPECT_TRUE(waitClosed(s));
        EXPECT_LT(steady_clock::now() - t0, milliseconds(2500));
        EXPECT_EQ(peer.wait(10000), 0);
    }
    EXPECT_TRUE(ipc_test::shmEntries(server).empty());
}

// The peer's process is killed (it gives no close signal): a receive and a
// send waiting on it end with the peer-lost error, and its objects are
// removed by this side.
TEST(IpcSocket, APeerKilledIsNoticedAndItsObjectsRemoved) {
    std::string server = ipc_test::uniqueName("pk");
    ipc_test::Cleanup cleanup_(server);
    // The first pass waits in a receive and the second in a send.
    for (bool sending : {false, true}) {
        LocalServer ls(server);
        test_support::ChildProcess peer;
        // The client connects on a small channel and then idles.
        ASSERT_TRUE(ipc_test::startPeer(peer, {"client", server, "263"}));
        IpcSocket s;
        ASSERT_TRUE(ls.accept(s));
        ASSERT_TRUE(ipc_test::expectLine(peer, "OK"));
        ipc_test::Msg m;
        // 64 MiB is far more than the 263-byte channel, so the send stays blocked on the peer.
        if (sending) fill(m, 64 << 20, 'k');  // waits for permissions the idle peer never grants
        std::atomic<int> r{-1};
        std::atomic<int> result{0};
        std::thread op([&] {
            ExecutionInfo i;
            bool ok = sending ? s.send(&i, &m, 0xFFFFFFFFu) : s.receive(&i, &m, 0xFFFFFFFFu);
            result = m.m_result;
            r = ok ? 1 : 0;
        });
        std::this_thread::sleep_for(milliseconds(100));
        // SIGKILL gives the peer no chance to signal a close. wait() reports the death as 128 +
        // SIGKILL.
        kill(peer.pid(), SIGKILL);
        EXPECT_EQ(peer.wait(10000), 128 + SIGKILL);
        bool ended = waitFor([&] { return r.load() >= 0; }, 30000);
        EXPECT_TRUE(ended) << (sending ? "send" : "receive");
        // If the operation never ends, shutDown unblocks it so the join below cannot hang.
        if (!ended) s.shutDown(nullptr, false);  // lets the test end
        op.join();
        EXPECT_EQ(r.load(), 0);
        EXPECT_EQ(result.load(), IpcSocket::kPeerLost);
        EXPECT_EQ(m.m_size, 0u);
        EXPECT_TRUE(waitClosed(s));
        // Nothing of the connection is left: neither this side's objects
        // nor the killed client's, which the control thread removes once it
        // has shut the connection down.
        std::string leftText;
        // Lists the entries of either side of this connection, by their "_<server>_0" or
        // "_<server>_1" part, so a failure shows what was left.
        auto nothingLeft = [&] {
            leftText.clear();
            for (const std::string& e : ipc_test::shmEntries(server))
                if (e.find("_" + server + "_0") != std::string::npos || e.find("_" + server + "_1") != std::string::npos)
                    leftText += e + " ";
            return leftText.empty();
        };
        EXPECT_TRUE(waitFor(nothingLeft, 10000)) << leftText;
    }
    EXPECT_TRUE(ipc_test::shmEntries(server).empty());
}

// Objects of a connection are the user's alone, and its names carry a
// random token (two connections of one object differ, none shows the
// object's address).
TEST(IpcSocket, ObjectsArePrivateAndNamesCarryNoAddress) {
    std::string server = ipc_test::uniqueName("pm");
    ipc_test::Cleanup cleanup_(server);
    test_support::ChildProcess peer;
    // The extra argument lets the peer serve two connections one after the other.
    ASSERT_TRUE(ipc_test::startPeer(peer, {"server", server, "2"}));
    ASSERT_TRUE(ipc_test::expectLine(peer, "READY"));
    std::string tokens[2];
    for (int c = 0; c < 2; ++c) {
        IpcSocket s;
        ExecutionInfo info;
        ASSERT_TRUE(s.connect(&info, server.c_str(), 1024, false));
        ASSERT_TRUE(ipc_test::expectLine(peer, "ACCEPTED"));
        std::vector<std::string> entries = ipc_test::shmEntries(server);
        // Each connection must have made at least eight objects, and each must be readable and
        // writable by its owner only (0600).
        EXPECT_GE(entries.size(), 8u);
        for (const std::string& e : entries) {
            struct stat st;
            ASSERT_EQ(stat(("/dev/shm/" + e).c_str(), &st), 0) << e;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << e;
        }
        // "<pid>_<seq>_<16 hex>_<server>_<side>"
        std::string name = s.m_localName;
        // Names are "<pid>_<seq>_<16 hex>_..."; the token is the 16 characters after the second
        // underscore. For "12_0_00007FFD1234ABCD_srv" that is "00007FFD1234ABCD".
        size_t second = name.find('_', name.find('_') + 1);
        ASSERT_NE(second, std::string::npos);
        tokens[c] = name.substr(second + 1, 16);
        char address[32];
        // Formats the socket's address the same way as a token, 16 uppercase hex digits, so the
        // comparison is like for like.
        std::snprintf(address, sizeof address, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&s)));
        EXPECT_NE(tokens[c], address);
        s.close(&info, false);
        ASSERT_TRUE(ipc_test::expectLine(peer, "CLOSED"));
    }
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_EQ(peer.wait(10000), 0);
    EXPECT_TRUE(ipc_test::shmEntries(server).empty());
}

// The peer sends and closes at once: every message it sent arrives before
// the end, and the end comes once (then the connection is closed).
TEST(IpcSocket, MessagesSentRightBeforeThePeersCloseAllArrive) {
    std::string server = ipc_test::uniqueName("pb");
    ipc_test::Cleanup cleanup_(server);
    // Thirty runs, since a message racing the close only fails now and then.
    for (int run = 0; run < 30; ++run) {
        LocalServer ls(server);
        test_support::ChildProcess peer;
        ASSERT_TRUE(ipc_test::startPeer(peer, {"burst", server, "1024", "3", "100"}));
        IpcSocket s;
        ASSERT_TRUE(ls.accept(s));
        ExecutionInfo info;
        int got = 0;
        // Receives until the empty message that marks the end. A failed receive is fatal and
        // prints the last logged text.
        for (;;) {
            ipc_test::Msg m;
            ASSERT_TRUE(s.receive(&info, &m, 30000))
                << run << " " << (info.m_messages.empty() ? std::string() : info.m_messages.back()->text);
            if (m.m_size == 0) break;
            EXPECT_EQ(m.m_size, 100u);
            ++got;
        }
        EXPECT_EQ(got, 3) << run;
        EXPECT_EQ(peer.wait(10000), 0);
        EXPECT_TRUE(waitClosed(s));
    }
    EXPECT_TRUE(ipc_test::shmEntries(server).empty());
}

TEST(IpcSocket, ShutDownAndConcurrentSendInOneProcess) {
    std::string server = ipc_test::uniqueName("sd");
    ipc_test::Cleanup cleanup_(server);
    {
        LocalServer ls(server);
        IpcSocket client, srv;
        // One process holds both sides. Nothing ever reads on srv.
        ASSERT_TRUE(ls.pair(client, srv, 20480));
        // Nobody reads on the server side: the client's send of more than
        // the channel holds waits, and a second send on the same socket
        // fails at once.
        ipc_test::Msg a, b;
        // 65536 bytes exceeds the 20480-byte channel, so this send blocks with nobody reading.
        fill(a, 65536, 1);
        fill(b, 100, 2);
        std::atomic<bool> first{false};
        std::thread blocked([&] {
            ExecutionInfo i;
            first = client.send(&i, &a, 0xFFFFFFFFu);
        });
        std::this_thread::sleep_for(milliseconds(100));
        ExecutionInfo i2;
        // A second send while the first is in progress fails at once with 78942, in both the info
        // and the message's result.
        EXPECT_FALSE(client.send(&i2, &b, 100));
        EXPECT_EQ(i2.m_retCode, 78942);
        EXPECT_EQ(b.m_result, 78942);
        ExecutionInfo sd;
        // shutDown ends the blocked send with failure. It logs 78998 once and 78999 twice, and the
        // accepted side then closes too.
        client.shutDown(&sd, false);
        blocked.join();
        EXPECT_FALSE(first.load());
        EXPECT_EQ(countRecords(sd, 78998), 1);
        EXPECT_EQ(countRecords(sd, 78999), 2);
        EXPECT_EQ(client.state(), IPC::ST_CLOSED);
        EXPECT_TRUE(waitClosed(srv));
    }
    EXPECT_TRUE(ipc_test::shmEntries(server).empty());
}

TEST(IpcSocket, AFailedSendEndsTheConnectionOnBothSides) {
    std::string server = ipc_test::uniqueName("sf");
    ipc_test::Cleanup cleanup_(server);
    {
        LocalServer ls(server);
        IpcSocket client, srv;
        // 2500 bytes cannot fit a 1000-byte channel that nobody drains.
        ASSERT_TRUE(ls.pair(client, srv, 1000));
        // Nobody reads on the server side: the send runs out of time.
        ipc_test::Msg big;
        fill(big, 2500, 9);
        ExecutionInfo si;
        // The 100 ms deadline runs out, which logs 78132 and closes both ends, not just this send.
        EXPECT_FALSE(client.send(&si, &big, 100));
        EXPECT_TRUE(hasRecord(si, 78132));
        EXPECT_EQ(client.state(), IPC::ST_CLOSED);
        EXPECT_TRUE(waitClosed(srv));
    }
    EXPECT_TRUE(ipc_test::shmEntries(server).empty());
}

// A valid request name is a decimal pid, "_", a sequence, "_", 16 uppercase hex digits, "_" and
// the server name. The size must be neither 0, 20 nor 1 << 40, and global must be '0' or '1'. Each
// rejected row breaks one of these: lowercase or 15 hex digits, a non-digit pid, another server,
// path characters, or an empty name.
TEST(IpcSocket, RequestChecksTable) {
    struct Case {
        const char* name;
        uint64_t size;
        char global;
        bool ok;
    } cases[] = {
        {"12_0_00007FFD1234ABCD_srv", 20480, '0', true},
        {"12_0_00007FFD1234ABCD_srv", 20480, '1', true},
        {"12_0_00007FFD1234ABCD_srv", 0, '0', false},
        {"12_0_00007FFD1234ABCD_srv", 20, '0', false},
        {"12_0_00007FFD1234ABCD_srv", 1ull << 40, '0', false},
        {"12_0_00007FFD1234ABCD_srv", 20480, 'x', false},
        {"12_0_00007ffd1234abcd_srv", 20480, '0', false},
        {"12_0_00007FFD1234ABCD_other", 20480, '0', false},
        {"12_0_00007FFD1234ABC_srv", 20480, '0', false},
        {"x2_0_00007FFD1234ABCD_srv", 20480, '0', false},
        {"12_0_00007FFD1234ABCD_srv/../x", 20480, '0', false},
        {"", 20480, '0', false},
    };
    for (const Case& c : cases) {
        IPC::CONN_MESSAGE r;
        std::memset(&r, 0, sizeof r);
        std::snprintf(r.name, sizeof r.name, "%s", c.name);
        r.bufferSize = c.size;
        r.global = c.global;
        ExecutionInfo info;
        EXPECT_EQ(IpcSocket::checkRequest(&info, r, "srv"), c.ok) << c.name << " " << c.size;
    }
    // A name that fills its field without a terminating zero is cut, never read past.
    IPC::CONN_MESSAGE r;
    // Filling the whole request with '7' leaves the name with no zero byte. checkRequest refuses
    // it and writes a zero at byte 253, so the name is read only up to there.
    std::memset(&r, '7', sizeof r);
    r.bufferSize = 20480;
    r.global = '0';
    ExecutionInfo info;
    EXPECT_FALSE(IpcSocket::checkRequest(&info, r, "srv"));
    EXPECT_EQ(r.name[253], '\0');
}

}  // namespace
