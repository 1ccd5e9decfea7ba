// The Windows socket layer under Wine, through the framework: accept loop,
// AcceptEx/ConnectEx/WSARecv/WSASend completions over the thread pool,
// refusal, reset and receive-timeout codes, the worker switch's refused
// submissions, and a stop that leaves nothing listening.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nmb/core/engine_idle.h"
#include "nmb/core/handle.h"
#include "nmb/core/resolve.h"
#include "nmb/core/socket_layer.h"
#include "nmb/engine/windows/win_io.h"
#include "nmb/engine/windows/win_listener.h"
#include "support/core_fixtures.h"

namespace nmb {
namespace win {
void setRecvTimerSecondMsForTest(int64_t ms);
}
}  // namespace nmb

namespace {

using nmb_test::TestContext;


bool waitFor(const std::function<bool()>& done, int ms = 10000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) return true;
        Sleep(5);
    }
    return done();
}

SOCKET clientTo(unsigned short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD ms = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

std::string readExactly(SOCKET s, size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
        int r = recv(s, buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// Up to n bytes, until the end, an error or the socket's receive time-out.
std::string readUpTo(SOCKET s, size_t n) {
    std::string out;
    std::vector<char> buf(65536);
    while (out.size() < n) {
        int r = recv(s, buf.data(), static_cast<int>(std::min(buf.size(), n - out.size())), 0);
        if (r <= 0) break;
        out.append(buf.data(), static_cast<size_t>(r));
    }
    return out;
}

// The byte at offset i of a client's stream (no period a lost or repeated
// piece could hide behind).
char streamByte(size_t i) { return static_cast<char>(i * 131 + i / 251 + i / 65521); }

unsigned short deadPort() {
    int error = 0;
    SOCKET s = nmb::win::createBindSocket(true, 0, true, error);
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);
    return ntohs(a.sin_port);
}

// A manager whose contexts read on accept and echo what they read.
class EchoManager : public Context_Manager_t {
public:
    EchoManager(Message_Pool_t* m, Handle_Pool_t* h) : Context_Manager_t(m, h) {}
    ~EchoManager() override { stop(); }
    Context_t* allocNewContext(char type) override {
        auto* c = new TestContext(this, type);
        c->onMessage = onMessage;
        return c;
    }
    std::function<Nimbo::Context_Evaluate_e(TestContext*, Message_t*)> onMessage;
};

struct EchoSet {
    Message_Pool_t messages;
    Handle_Pool_t handles;
    EchoManager manager{&messages, &handles};
    unsigned short port = 0;
    int recvTimeoutSeconds = -1;  // none set
    std::atomic<int> readResults{0};
    std::atomic<int> acceptsReading{0};
    std::atomic<int> lastReadResult{-1};
    // A test's own answers, in place of the echo's when set.
    std::function<Nimbo::Context_Evaluate_e(TestContext*, Message_t*)> handler;

    EchoSet() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
        manager.onMessage = [this](TestContext* c, Message_t* m) {
            if (handler) return handler(c, m);
            if (m->m_type == MSG_READ) lastReadResult = m->m_result;
            switch (m->m_type) {
                case MSG_ACCEPT:
                    if (m->m_result != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                    if (recvTimeoutSeconds >= 0) {
                        Handle_t* h = manager.findHandle(m->m_handleId);
                        if (h) h->setReceiveTimeout(c, recvTimeoutSeconds);
                    }
                    if (c->HandleRead(c->m_mainHandle, 100) != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                    ++acceptsReading;  // the receive is in flight now
                    return Nimbo::CONTEXT_CONTINUE;
                case MSG_READ:
                    ++readResults;
                    if (m->m_result != 0 || m->m_size == 0) return Nimbo::CONTEXT_QUIT_OK;
                    c->HandleWrite(c->m_mainHandle, m->m_data, m->m_size);
                    return c->HandleRead(c->m_mainHandle, 100) == 0 ? Nimbo::CONTEXT_CONTINUE
                                                                     : Nimbo::CONTEXT_QUIT_WITH_ERROR;
                default:
                    return Nimbo::CONTEXT_CONTINUE;
            }
        };
        manager.start();
    }
    bool listen() {
        int error = 0;
        if (!SocketOpenAndListen(&manager, 0, error, 1, nullptr)) return false;
        port = nmb::win::listenerPortForTest(&manager);
        return port != 0;
    }
    // A client context of the manager connecting through the framework.
    unsigned connect(const char* host, unsigned short to, int* rc) {
        Context_t* ctx = manager.newContext(nullptr, 1);
        if (!ctx) return 0;
        static_cast<TestContext*>(ctx)->onMessage = nullptr;
        struct Arg {
            const char* host;
            unsigned short port;
            int rc;
        } arg{host, to, -999};
        unsigned id = ctx->m_id;
        manager.runEvent(
            id,
            [](Context_t* c, void* p) {
                auto* a = static_cast<Arg*>(p);
                unsigned hid = c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET);
                a->rc = hid == 0 ? -1 : c->SocketHandleConnect(hid, a->host, a->port, false);
                return Nimbo::CONTEXT_CONTINUE;
            },
            &arg);
        *rc = arg.rc;
        return id;
    }
    TestContext::Seen firstSeen(unsigned id) {
        TestContext::Seen s{};
        auto* c = dynamic_cast<TestContext*>(manager.findContext(id));
        if (c && !c->seen().empty()) s = c->seen()[0];
        return s;
    }
};

TEST(WinEngine, AcceptsAndEchoesWithEightAcceptsPosted) {
    EchoSet set;
    ASSERT_TRUE(set.listen());
    ASSERT_TRUE(waitFor([&] { return nmb::win::acceptsPostedForTest(&set.manager) == 8; }));
    SOCKET s = clientTo(set.port);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(send(s, "hello", 5, 0), 5);
    EXPECT_EQ(readExactly(s, 5), "hello");
    ASSERT_EQ(send(s, "again!", 6, 0), 6);
    EXPECT_EQ(readExactly(s, 6), "again!");
    // The completed accept gave its place back: a ninth accept was posted.
    EXPECT_TRUE(waitFor([&] { return nmb::win::acceptsPostedForTest(&set.manager) == 9; }));
    closesocket(s);
}

TEST(WinEngine, NineClientsAtOnceAreAllServed) {
    EchoSet set;
    ASSERT_TRUE(set.listen());
    SOCKET c[9];
    for (SOCKET& s : c) {
        s = clientTo(set.port);
        ASSERT_NE(s, INVALID_SOCKET);
    }
    for (int i = 0; i < 9; ++i) {
        std::string text = "client" + std::to_string(i);
        send(c[i], text.data(), static_cast<int>(text.size()), 0);
        EXPECT_EQ(readExactly(c[i], text.size()), text);
    }
    for (SOCKET s : c) closesocket(s);
}

TEST(WinEngine, ConnectFillsBothAddressesAndARefusalCompletesWith1225) {
    EchoSet set;
    ASSERT_TRUE(set.listen());
    int rc = -1;
    unsigned id = set.connect("127.0.0.1", set.port, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(waitFor([&] { return set.firstSeen(id).type == MSG_CONNECT; }));
    EXPECT_EQ(set.firstSeen(id).result, 0);
    Context_t* ctx = set.manager.findContext(id);
    ASSERT_NE(ctx, nullptr);
    Handle_t* h = set.manager.findHandle(ctx->m_mainHandle);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ntohs(h->m_peerAddr.sin_port), set.port);
    EXPECT_EQ(h->m_peerAddr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_NE(h->m_localAddr.sin_port, 0);

    id = set.connect("127.0.0.1", deadPort(), &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(waitFor([&] { return set.firstSeen(id).type == MSG_CONNECT; }));
    EXPECT_EQ(set.firstSeen(id).result, 1225);
}

namespace {

// The name service of the next test: held until released, or failing.
std::atomic<bool> g_resolveHeld{false};
std::atomic<bool> g_resolveFails{false};

int heldResolve(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
    if (g_resolveFails.load()) return WSAHOST_NOT_FOUND;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_resolveHeld.load() && std::chrono::steady_clock::now() < end) Sleep(1);
    return getaddrinfo(host, service, hints, result);
}

}  // namespace

TEST(WinEngine, ANameIsResolvedAfterTheConnectReturnsAndAFailureCompletesWith11001) {
    EchoSet set;
    ASSERT_TRUE(set.listen());
    nmb::resolve::setResolveForTest(&heldResolve);
    g_resolveHeld = true;
    int rc = -1;
    // The connect returns while its name is still being looked up.
    unsigned id = set.connect("localhost", set.port, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_NE(set.firstSeen(id).type, MSG_CONNECT);
    g_resolveHeld = false;
    ASSERT_TRUE(waitFor([&] { return set.firstSeen(id).type == MSG_CONNECT; }));
    EXPECT_EQ(set.firstSeen(id).result, 0);

    g_resolveFails = true;
    id = set.connect("localhost", set.port, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(waitFor([&] { return set.firstSeen(id).type == MSG_CONNECT; }));
    EXPECT_EQ(set.firstSeen(id).result, WSAHOST_NOT_FOUND);
    g_resolveFails = false;
    ASSERT_TRUE(waitFor([] { return nmb::resolve::pendingForTest() == 0; }));
    nmb::resolve::setResolveForTest(nullptr);
}

TEST(WinEngine, PeerResetCompletesThePendingReceiveWith64) {
    EchoSet set;
    ASSERT_TRUE(set.listen());
    SOCKET s = clientTo(set.port);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_TRUE(waitFor([&] { return set.acceptsReading.load() == 1; }));
    linger lg{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    closesocket(s);
    ASSERT_TRUE(waitFor([&] { return set.readResults.load() == 1; }));
    EXPECT_EQ(set.lastReadResult.load(), 64);
}

TEST(WinEngine, ReceiveTimeoutAbortsTheReceiveAndReportsTheTimeoutCode) {
    nmb::win::setRecvTimerSecondMsForTest(100);
    EchoSet set;
    set.recvTimeoutSeconds = 2;
    ASSERT_TRUE(set.listen());
    SOCKET s = clientTo(set.port);
    ASSERT_NE(s, INVALID_SOCKET);
    // Data before the time runs out is read and the timer cancelled.
    ASSERT_EQ(send(s, "in time", 7, 0), 7);
    EXPECT_EQ(readExactly(s, 7), "in time");
    // Then nothing: the abort completes the receive with 995, which the
    // context sees as 50000.
    ASSERT_TRUE(waitFor([&] { return set.readResults.load() == 2; }));
    EXPECT_EQ(set.lastReadResult.load(), 50000);
    closesocket(s);
    nmb::win::setRecvTimerSecondMsForTest(1000);
}

// A receive timeout of 0 seconds means none: the receive waits for its data
// some 30 timer seconds here (a second lasts 30 ms), then echoes it.
TEST(WinEngine, AReceiveTimeoutOfZeroSecondsLetsTheReceiveWaitForItsData) {
    nmb::win::setRecvTimerSecondMsForTest(30);
    EchoSet set;
    set.recvTimeoutSeconds = 0;
    ASSERT_TRUE(set.listen());
    SOCKET s = clientTo(set.port);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_TRUE(waitFor([&] { return set.acceptsReading.load() == 1; }));
    Sleep(1000);
    EXPECT_EQ(set.readResults.load(), 0);
    ASSERT_EQ(send(s, "late", 4, 0), 4);
    EXPECT_EQ(readExactly(s, 4), "late");
    EXPECT_EQ(set.lastReadResult.load(), 0);
    closesocket(s);
    nmb::win::setRecvTimerSecondMsForTest(1000);
}

TEST(WinEngine, StopEndsTheAcceptLoopAndFreesThePort) {
    EchoSet set;
    ASSERT_TRUE(set.listen());
    ASSERT_TRUE(waitFor([&] { return nmb::win::acceptsPostedForTest(&set.manager) == 8; }));
    const unsigned short port = set.port;
    set.manager.stop();
    EXPECT_EQ(nmb::win::listenerCountForTest(&set.manager), 0);
    // Nothing accepts any more, and the port can be bound again.
    EXPECT_EQ(clientTo(port), INVALID_SOCKET);
    int error = 0;
    SOCKET again = nmb::win::createBindSocket(true, port, true, error);
    EXPECT_NE(again, INVALID_SOCKET) << error;
    if (again != INVALID_SOCKET) closesocket(again);
}

TEST(WinEngine, WaitIdleHoldsWhileOperationsOfTheManagerAreInFlight) {
    EchoSet set;
    ASSERT_TRUE(set.listen());
    SOCKET s = clientTo(set.port);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_TRUE(waitFor([&] { return set.acceptsReading.load() == 1; }));
    // The accepts and the receive are posted: the engine still works for
    // the manager.
    EXPECT_FALSE(nmb::engine::waitIdle(&set.manager, 200));
    set.manager.stop();
    // The stop closed the sockets; their completions have run once it
    // reports idle.
    EXPECT_TRUE(nmb::engine::waitIdle(&set.manager, 10000));
    closesocket(s);
}

TEST(WinEngine, StopsQuicklyWhileTheLoopPausesAfterAFailedPass) {
    EchoSet set;
    ASSERT_TRUE(set.listen());
    ASSERT_TRUE(waitFor([&] { return nmb::win::acceptsPostedForTest(&set.manager) == 8; }));
    auto start = std::chrono::steady_clock::now();
    set.manager.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(WinEngine, AnExclusivelyBoundPortCannotBeBoundTwice) {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    int error = 0;
    SOCKET first = nmb::win::createBindSocket(true, 0, true, error);
    ASSERT_NE(first, INVALID_SOCKET);
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(first, reinterpret_cast<sockaddr*>(&a), &len);
    SOCKET second = nmb::win::createBindSocket(true, ntohs(a.sin_port), true, error);
    EXPECT_EQ(second, INVALID_SOCKET);
    EXPECT_NE(error, 0);  // Windows says 10048, Wine 10013
    closesocket(first);
}

std::atomic<int> g_submitTries{0};
BOOL WINAPI refuseSubmit(PTP_SIMPLE_CALLBACK, PVOID, PTP_CALLBACK_ENVIRON) {
    ++g_submitTries;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}

TEST(WinEngine, RefusedWorkItemsGiveUpAfterNineTriesAndCloseTheContext) {
    EchoSet set;
    ASSERT_TRUE(set.listen());
    set.manager.useWorkerThread();
    const nmb::win::WinSockCalls refusing = {refuseSubmit, 1, 0};
    nmb::win::setWinSockCallsForTest(&refusing);
    SOCKET s = clientTo(set.port);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_TRUE(waitFor([&] { return g_submitTries.load() >= 9; }));
    // The context was closed with its socket: the client sees the end.
    char c;
    EXPECT_LE(recv(s, &c, 1, 0), 0);
    EXPECT_EQ(g_submitTries.load(), 9);
    nmb::win::setWinSockCallsForTest(nullptr);
    closesocket(s);
}

// Two writes posted back to back on one socket, each of its own byte: they
// arrive whole and in the order posted, also when the transport takes each
// send in pieces (the seam's limit) and when the writes are larger than the
// socket buffers and the reader starts late.
TEST(WinEngine, TwoWritesPostedBackToBackArriveWholeAndInOrder) {
    struct Case {
        ULONG sendLimit;
        unsigned bytes;
    };
    const Case cases[] = {{4096, 256u << 10}, {0, 4u << 20}};
    for (const Case& k : cases) {
        SCOPED_TRACE("send limit " + std::to_string(k.sendLimit) + ", " + std::to_string(k.bytes) + " bytes");
        nmb::win::WinSockCalls calls = nmb::win::winSockCalls();
        calls.sendLimit = k.sendLimit;
        nmb::win::setWinSockCallsForTest(&calls);
        {
            EchoSet set;
            const std::string first(k.bytes, 'a'), second(k.bytes, 'b');
            std::atomic<int> writesDone{0}, writeErrors{0};
            std::atomic<unsigned> writeSizes{0};
            set.handler = [&](TestContext* c, Message_t* m) {
                if (m->m_type == MSG_ACCEPT) {
                    if (m->m_result != 0 || c->HandleWrite(c->m_mainHandle, first.data(), k.bytes) != 0 ||
                        c->HandleWrite(c->m_mainHandle, second.data(), k.bytes) != 0)
                        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                } else if (m->m_type == MSG_WRITE) {
                    if (m->m_result != 0) ++writeErrors;
                    writeSizes += m->m_size;
                    ++writesDone;
                }
                return Nimbo::CONTEXT_CONTINUE;
            };
            ASSERT_TRUE(set.listen());
            SOCKET s = clientTo(set.port);
            ASSERT_NE(s, INVALID_SOCKET);
            Sleep(200);  // the writes meet a full socket
            const std::string got = readUpTo(s, 2 * size_t{k.bytes});
            const std::string want = first + second;
            size_t at = 0;
            while (at < got.size() && got[at] == want[at]) ++at;
            EXPECT_EQ(got.size(), want.size());
            EXPECT_EQ(at, got.size()) << "the stream differs from the two writes in order at byte " << at
                                      << " ('" << got[at] << "')";
            EXPECT_TRUE(waitFor([&] { return writesDone.load() == 2; }));
            EXPECT_EQ(writeErrors.load(), 0);
            EXPECT_EQ(writeSizes.load(), 2 * k.bytes);
            closesocket(s);
        }
        nmb::win::setWinSockCallsForTest(nullptr);
    }
}

// A client that sends without reading: the echo's queued writes pass the
// bound, the engine stops reading from it, and the client's sends stall
// long before it has pushed what it would; once it reads, every byte comes
// back in order, reading resumes, and its half-close ends the stream.
TEST(WinEngine, ReadingPausesWhileQueuedWritesPassTheBoundAndNothingIsLost) {
    EchoSet set;
    std::atomic<int> ends{0};
    set.handler = [&](TestContext* c, Message_t* m) {
        switch (m->m_type) {
            case MSG_ACCEPT:
                if (m->m_result != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                break;
            case MSG_READ:
                if (m->m_result != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                if (m->m_size == 0) {
                    ++ends;
                    return Nimbo::CONTEXT_QUIT_OK;
                }
                if (c->HandleWrite(c->m_mainHandle, m->m_data, m->m_size) != 0) return Nimbo::CONTEXT_QUIT_WITH_ERROR;
                break;
            default:
                return Nimbo::CONTEXT_CONTINUE;
        }
        return c->HandleRead(c->m_mainHandle, 65536) == 0 ? Nimbo::CONTEXT_CONTINUE : Nimbo::CONTEXT_QUIT_WITH_ERROR;
    };
    ASSERT_TRUE(set.listen());
    SOCKET s = clientTo(set.port);
    ASSERT_NE(s, INVALID_SOCKET);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    // Sends until the sends stall for two seconds on end, or the cap.
    const size_t cap = size_t{128} << 20;
    std::vector<char> piece(65536);
    size_t pushed = 0;
    int idle = 0;
    while (pushed < cap && idle < 400) {
        const size_t n = std::min(piece.size(), cap - pushed);
        for (size_t i = 0; i < n; ++i) piece[i] = streamByte(pushed + i);
        int k = send(s, piece.data(), static_cast<int>(n), 0);
        if (k > 0) {
            pushed += static_cast<size_t>(k);
            idle = 0;
        } else {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            ++idle;
            Sleep(5);
        }
    }
    EXPECT_LT(pushed, size_t{48} << 20) << "the engine went on reading from a client that reads nothing";
    nonBlocking = 0;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    const std::string back = readUpTo(s, pushed);
    ASSERT_EQ(back.size(), pushed);
    size_t at = 0;
    while (at < back.size() && back[at] == streamByte(at)) ++at;
    EXPECT_EQ(at, pushed) << "the echo differs at byte " << at;
    // Reading resumed: a last piece comes back, then the half-close ends it.
    for (size_t i = 0; i < 1000; ++i) piece[i] = streamByte(pushed + i);
    ASSERT_EQ(send(s, piece.data(), 1000, 0), 1000);
    const std::string last = readUpTo(s, 1000);
    EXPECT_EQ(last, std::string(piece.data(), 1000));
    shutdown(s, SD_SEND);
    char c;
    EXPECT_EQ(recv(s, &c, 1, 0), 0);
    EXPECT_TRUE(waitFor([&] { return ends.load() == 1; }));
    closesocket(s);
}

}  // namespace
