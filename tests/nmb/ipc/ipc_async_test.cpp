// Inter-process handles in the framework: a manager listening on a name,
// contexts connecting, reading and writing type-3 handles, hostile
// listener input, more connections than I/O slots, and one completion at a
// time per context.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc_test_util.h"
#include "nmb/ipc/ipc_handle_hooks.h"
#include "nmb/ipc/ipc_platform.h"
#include "nmb/ipc/ipc_simplex.h"
#include "support/core_fixtures.h"
#include "support/log_capture.h"

using namespace std::chrono;
using nmb_test::TestContext;

namespace {

template <typename F>
bool waitFor(F f, int ms = 30000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return f();
}

// Contexts made by this manager run `body` and count overlapping entries.
struct HookedManager : Context_Manager_t {
    using Body = std::function<Nimbo::Context_Evaluate_e(TestContext*, Message_t*)>;
    HookedManager(Message_Pool_t* m, Handle_Pool_t* h, Body b) : Context_Manager_t(m, h), body(std::move(b)) {}
    ~HookedManager() override { stop(); }
    Context_t* allocNewContext(char type) override {
        auto* c = new TestContext(this, type);
        auto inside = std::make_shared<std::atomic<int>>(0);
        c->onMessage = [this, inside](TestContext* ctx, Message_t* m) {
            if (++*inside > 1) ++overlaps;
            std::this_thread::sleep_for(microseconds(300));
            Nimbo::Context_Evaluate_e r = body(ctx, m);
            --*inside;
            return r;
        };
        return c;
    }
    Body body;
    std::atomic<int> overlaps{0};
};

Nimbo::Context_Evaluate_e echo(TestContext* c, Message_t* m) {
    Context_Manager_t* mgr = c->getContext_Manager();
    Handle_t* h = mgr->findHandleToUse(m->m_handleId);
    if (!h) return Nimbo::CONTEXT_QUIT_OK;
    if (m->m_type == MSG_ACCEPT) {
        c->HandleExecuteRead(h, 20480);
    } else if (m->m_type == MSG_READ) {
        if (m->m_size == 0) {
            h->setInUse(false);
            return Nimbo::CONTEXT_QUIT_OK;
        }
        c->HandleExecuteWrite(h, m->m_data, m->m_size);
        if ((h = mgr->findHandleToUse(m->m_handleId))) c->HandleExecuteRead(h, 20480);
    } else {
        h->setInUse(false);
    }
    return Nimbo::CONTEXT_CONTINUE;
}

struct Pools {
    Message_Pool_t messages;
    Handle_Pool_t handles;
};

// A client context per connection: on connect it posts a read, then writes
// its text; what it reads is kept.
struct Clients {
    Pools p;
    std::mutex mutex;
    std::map<unsigned, std::string> got;  // by handle id
    std::atomic<int> connected{0}, failed{0};
    HookedManager mgr{&p.messages, &p.handles, [this](TestContext* c, Message_t* m) {
                          Context_Manager_t* mg = c->getContext_Manager();
                          if (m->m_type == MSG_CONNECT) {
                              if (m->m_result != 0) {
                                  ++failed;
                                  return Nimbo::CONTEXT_CONTINUE;
                              }
                              ++connected;
                              Handle_t* h = mg->findHandleToUse(m->m_handleId);
                              if (h) c->HandleExecuteRead(h, 20480);
                              std::string text = "message of handle " + std::to_string(m->m_handleId);
                              h = mg->findHandleToUse(m->m_handleId);
                              if (h) c->HandleExecuteWrite(h, text.data(), static_cast<unsigned>(text.size()));
                          } else if (m->m_type == MSG_READ) {
                              std::lock_guard<std::mutex> g(mutex);
                              got[m->m_handleId].append(m->m_data, m->m_size);
                          }
                          return Nimbo::CONTEXT_CONTINUE;
                      }};
    // Starts one connection; its handle id.
    unsigned connect(const std::string& server) {
        Context_t* c = mgr.newContext(nullptr, 0);
        if (!c) return 0;
        unsigned h = c->SocketHandleCreate(nullptr, HANDLE_TYPE_IPC);
        if (h == 0) return 0;
        return c->SocketHandleConnect(h, server.c_str(), 20480, false) == 0 ? h : 0;
    }
    bool echoed(unsigned h) {
        std::lock_guard<std::mutex> g(mutex);
        return got[h] == "message of handle " + std::to_string(h);
    }
};

TEST(IpcAsync, EchoBetweenTwoManagersAndNothingLeftAfterStop) {
    std::string name = ipc_test::uniqueName("ae");
    ipc_test::Cleanup cleanup_(name);
    {
        Pools sp;
        HookedManager srv(&sp.messages, &sp.handles, echo);
        ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
        EXPECT_TRUE(ipc_test::shmHas("SM_" + name));  // listening before start answered
        // The same name again, a name the channel cannot carry, no name.
        Pools op;
        HookedManager other(&op.messages, &op.handles, echo);
        EXPECT_EQ(other.start(0, 0, nullptr, name.c_str(), false), -2);
        std::string slash = name + "/x";
        EXPECT_EQ(other.start(0, 0, nullptr, slash.c_str(), false), -2);
        EXPECT_FALSE(IpcAsyncSocket::startListener(&other, nullptr, false, 0, nullptr));

        Clients cl;
        ASSERT_EQ(cl.mgr.start(), 0);
        unsigned h = cl.connect(name);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(waitFor([&] { return cl.echoed(h); }));
        EXPECT_EQ(cl.failed.load(), 0);
        Handle_t* handle = cl.mgr.findHandleId(h);
        ASSERT_NE(handle, nullptr);
        // Writing on a connected handle is fine; a second connect is not.
        Message_t* m = cl.p.messages.getMessageLocked(300);
        m->m_type = MSG_CONNECT;
        m->m_handleId = h;
        EXPECT_EQ(handle->Post_Message(m), -5);
        m->m_lock.unlock();
        m->freeForUse();
        cl.mgr.stop();
        srv.stop();
        other.stop();
        EXPECT_EQ(srv.overlaps.load(), 0);
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

TEST(IpcAsync, MoreConnectionsThanSlotsEachWithAPendingRead) {
    std::string name = ipc_test::uniqueName("am");
    ipc_test::Cleanup cleanup_(name);
    const unsigned n = 4 * nmb::ipcsys::onlineProcessors() + 2;
    {
        Pools sp;
        HookedManager srv(&sp.messages, &sp.handles, echo);
        ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
        Clients cl;
        ASSERT_EQ(cl.mgr.start(), 0);
        std::vector<unsigned> hs;
        for (unsigned i = 0; i < n; ++i) {
            unsigned h = cl.connect(name);
            ASSERT_NE(h, 0u) << i;
            hs.push_back(h);
        }
        for (unsigned h : hs) EXPECT_TRUE(waitFor([&] { return cl.echoed(h); }, 60000)) << h;
        EXPECT_EQ(cl.connected.load(), static_cast<int>(n));
        EXPECT_EQ(srv.overlaps.load(), 0);
        EXPECT_EQ(cl.mgr.overlaps.load(), 0);
        cl.mgr.stop();
        srv.stop();
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

TEST(IpcAsync, HostileListenerInputLeavesLiveConnectionsAlone) {
    std::string name = ipc_test::uniqueName("ah");
    ipc_test::Cleanup cleanup_(name);
    {
        Pools sp;
        HookedManager srv(&sp.messages, &sp.handles, echo);
        ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
        Clients cl;
        ASSERT_EQ(cl.mgr.start(), 0);
        unsigned live = cl.connect(name);
        ASSERT_NE(live, 0u);
        ASSERT_TRUE(waitFor([&] { return cl.echoed(live); }));
        std::string base = cl.mgr.findHandleId(live)->localName();
        ASSERT_GT(base.size(), 2u);
        base.resize(base.size() - 2);
        std::string wellFormed = std::to_string(getpid()) + "_999_0000000000000001_" + name;
        const std::vector<std::vector<std::string>> attacks = {
            {"raw", name, "nonul"},          {"raw", name, "size0", wellFormed},
            {"raw", name, "huge", wellFormed}, {"raw", name, "base", base},
            {"raw", name, "close"},
        };
        for (const auto& a : attacks) {
            test_support::ChildProcess peer;
            ASSERT_TRUE(ipc_test::startPeer(peer, a));
            EXPECT_TRUE(ipc_test::expectLine(peer, "SENT")) << a[2];
            EXPECT_EQ(peer.wait(20000), 0) << a[2];
        }
        // The live connection still carries data, and the listener still
        // accepts (the close request of another process did not stop it).
        Handle_t* h = cl.mgr.findHandleToUse(live);
        ASSERT_NE(h, nullptr);
        {
            std::lock_guard<std::mutex> g(cl.mutex);
            cl.got[live].clear();
        }
        Context_t* c = cl.mgr.findContext(h->m_ctxId);
        ASSERT_NE(c, nullptr);
        c->HandleExecuteRead(h, 20480);
        h = cl.mgr.findHandleToUse(live);
        std::string again = "message of handle " + std::to_string(live);
        c->HandleExecuteWrite(h, again.data(), static_cast<unsigned>(again.size()));
        EXPECT_TRUE(waitFor([&] { return cl.echoed(live); }));
        unsigned fresh = cl.connect(name);
        ASSERT_NE(fresh, 0u);
        EXPECT_TRUE(waitFor([&] { return cl.echoed(fresh); }));
        EXPECT_FALSE(ipc_test::shmHas("SM_" + wellFormed + "_1"));
        cl.mgr.stop();
        srv.stop();
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// Two writes posted back to back on one handle (100 B, then 5,000 B while
// the first is in flight): the second waits behind the first and both arrive
// whole and in order. The echo server meets the same case when it echoes the
// second message while its echo of the first is still being written.
TEST(IpcAsync, TwoWritesPostedBackToBackArriveWholeAndInOrder) {
    std::string name = ipc_test::uniqueName("aw");
    ipc_test::Cleanup cleanup_(name);
    // Both sides of every connection live in this process, with a thread
    // per waiting operation: a 32-bit address space holds the stacks of
    // fewer of them.
    const unsigned clients = sizeof(void*) == 4 ? 60 : 200;
    auto expected = [](unsigned h) {
        std::string a(100, '\0'), b(5000, '\0');
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('a' + (h + i) % 26);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('A' + (h * 7 + i) % 26);
        return std::make_pair(a, b);
    };
    {
        Pools sp;
        HookedManager srv(&sp.messages, &sp.handles, echo);
        ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
        Pools cp;
        std::mutex mutex;
        std::map<unsigned, std::string> got;
        std::atomic<int> failed{0}, ended{0}, connected{0};
        HookedManager cl(&cp.messages, &cp.handles, [&](TestContext* c, Message_t* m) {
            Context_Manager_t* mg = c->getContext_Manager();
            Handle_t* h = nullptr;
            if (m->m_type == MSG_CONNECT) {
                if (m->m_result != 0) {
                    ++failed;
                    return Nimbo::CONTEXT_CONTINUE;
                }
                ++connected;
                auto ab = expected(m->m_handleId);
                if ((h = mg->findHandleToUse(m->m_handleId))) c->HandleExecuteRead(h, 20480);
                if ((h = mg->findHandleToUse(m->m_handleId)))
                    c->HandleExecuteWrite(h, ab.first.data(), static_cast<unsigned>(ab.first.size()));
                if ((h = mg->findHandleToUse(m->m_handleId)))
                    c->HandleExecuteWrite(h, ab.second.data(), static_cast<unsigned>(ab.second.size()));
            } else if (m->m_type == MSG_READ) {
                if (m->m_size == 0 || m->m_result != 0) {
                    ++ended;
                    return Nimbo::CONTEXT_CONTINUE;
                }
                {
                    std::lock_guard<std::mutex> g(mutex);
                    got[m->m_handleId].append(m->m_data, m->m_size);
                }
                if ((h = mg->findHandleToUse(m->m_handleId))) c->HandleExecuteRead(h, 20480);
            } else if (m->m_type == MSG_WRITE && (m->m_result != 0 || m->m_size == 0)) {
                ++failed;
            }
            return Nimbo::CONTEXT_CONTINUE;
        });
        ASSERT_EQ(cl.start(), 0);
        // Connects go out in waves: the listener answers one request at a
        // time, and a slow machine would let the last of hundreds at once run
        // out of the handshake's 7 s. The writes of earlier connections run
        // on while later ones connect.
        constexpr unsigned kWave = 8;
        std::vector<unsigned> hs;
        for (unsigned i = 0; i < clients; ++i) {
            if (i % kWave == 0) {
                ASSERT_TRUE(waitFor([&] { return connected.load() + failed.load() >= static_cast<int>(i); }, 60000));
            }
            Context_t* c = cl.newContext(nullptr, 0);
            ASSERT_NE(c, nullptr);
            unsigned h = c->SocketHandleCreate(nullptr, HANDLE_TYPE_IPC);
            ASSERT_NE(h, 0u);
            ASSERT_EQ(c->SocketHandleConnect(h, name.c_str(), 20480, false), 0);
            hs.push_back(h);
        }
        auto whole = [&](unsigned h) {
            auto ab = expected(h);
            std::lock_guard<std::mutex> g(mutex);
            return got[h] == ab.first + ab.second;
        };
        unsigned good = 0;
        for (unsigned h : hs) good += waitFor([&] { return whole(h) || failed.load() != 0; }, 60000) && whole(h);
        EXPECT_EQ(good, clients);
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(ended.load(), 0);
        cl.stop();
        srv.stop();
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// A client process killed while its connection idles: the server's pending
// read ends with the peer-lost error, and the manager stops cleanly.
TEST(IpcAsync, AClientKilledEndsThePendingReadAndStopIsClean) {
    std::string name = ipc_test::uniqueName("ak");
    ipc_test::Cleanup cleanup_(name);
    {
        Pools sp;
        std::atomic<int> lost{0};
        HookedManager srv(&sp.messages, &sp.handles, [&](TestContext* c, Message_t* m) {
            if (m->m_type == MSG_READ && m->m_result == IpcSocket::kPeerLost) ++lost;
            return echo(c, m);
        });
        ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
        test_support::ChildProcess peer;
        ASSERT_TRUE(ipc_test::startPeer(peer, {"client", name, "20480", "100"}));
        ASSERT_TRUE(ipc_test::expectLine(peer, "OK"));
        kill(peer.pid(), SIGKILL);
        EXPECT_EQ(peer.wait(10000), 128 + SIGKILL);
        EXPECT_TRUE(waitFor([&] { return lost.load() == 1; }));
        srv.stop();
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// A server killed leaves its name behind: a new server takes it (with a
// record), a client reaches the new one; a living server's name is never
// taken.
TEST(IpcAsync, AStaleNameIsTakenOverAndALivingOneIsNot) {
    std::string name = ipc_test::uniqueName("as");
    ipc_test::Cleanup cleanup_(name);
    nmb_test::LogCapture log;
    {
        test_support::ChildProcess old;
        ASSERT_TRUE(ipc_test::startPeer(old, {"server", name}));
        ASSERT_TRUE(ipc_test::expectLine(old, "READY"));
        Pools sp;
        HookedManager srv(&sp.messages, &sp.handles, echo);
        EXPECT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), -2);  // its owner lives
        kill(old.pid(), SIGKILL);
        EXPECT_EQ(old.wait(10000), 128 + SIGKILL);
        ASSERT_TRUE(ipc_test::shmHas("SM_" + name));
        ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
        EXPECT_NE(log.text().find("was left by a process that has ended"), std::string::npos);
        Clients cl;
        ASSERT_EQ(cl.mgr.start(), 0);
        unsigned h = cl.connect(name);
        ASSERT_NE(h, 0u);
        EXPECT_TRUE(waitFor([&] { return cl.echoed(h); }));
        // The killed server's own name is taken over by a second program run.
        test_support::ChildProcess second;
        ASSERT_TRUE(ipc_test::startPeer(second, {"server", name}));
        EXPECT_EQ(second.wait(20000), 2);  // the living manager holds it
        cl.mgr.stop();
        srv.stop();
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// A client takes the listener's only send permission, writes nothing and is
// killed: later clients still connect.
TEST(IpcAsync, AClientHoldingTheListenersPermissionCannotBlockIt) {
    std::string name = ipc_test::uniqueName("ag");
    ipc_test::Cleanup cleanup_(name);
    {
        Pools sp;
        HookedManager srv(&sp.messages, &sp.handles, echo);
        ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
        test_support::ChildProcess grab;
        ASSERT_TRUE(ipc_test::startPeer(grab, {"grab", name}));
        ASSERT_TRUE(ipc_test::expectLine(grab, "TAKEN"));
        kill(grab.pid(), SIGKILL);
        EXPECT_EQ(grab.wait(10000), 128 + SIGKILL);
        Clients cl;
        ASSERT_EQ(cl.mgr.start(), 0);
        // A connect begun while the listener still waits for the dead client
        // may fail; one made after it has recovered does not.
        bool echoed = false;
        for (int attempt = 0; attempt < 4 && !echoed; ++attempt) {
            unsigned h = cl.connect(name);
            ASSERT_NE(h, 0u);
            echoed = waitFor([&] { return cl.echoed(h) || cl.failed.load() > attempt; }) && cl.echoed(h);
        }
        EXPECT_TRUE(echoed);
        cl.mgr.stop();
        srv.stop();
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// One side of a connection made by the peer program without its request:
// its channel name (base + "_" + side) once the objects exist.
std::string startHalf(test_support::ChildProcess& p, const std::string& server, int side) {
    std::string line;
    if (!ipc_test::startPeer(p, {"half", server, std::to_string(side)}) || !ipc_test::expectLine(p, "READY ", 30000, &line))
        return "";
    return line.substr(6);
}

// The objects of /dev/shm of one connection channel: its block, two
// semaphores and close signal.
std::vector<std::string> channelEntries(const std::string& channel) {
    std::vector<std::string> out;
    for (const std::string& e : ipc_test::shmEntries(channel))
        if (e == "SM_" + channel || e == "sem.IPC_SEM_" + channel + "_SIMPLEX_RCV" ||
            e == "sem.IPC_SEM_" + channel + "_SIMPLEX_SND" || e == "sem.IPC_SEM_CTRL_" + channel)
            out.push_back(e);
    return out;
}

// Processes that ended while they connected (either side of a connection
// to the name) left their objects: a listener's start removes them, and
// leaves those of a living process and those of another name alone.
TEST(IpcAsync, AListenersStartRemovesWhatEndedProcessesLeftOfItsConnections) {
    std::string name = ipc_test::uniqueName("rs");
    std::string other = ipc_test::uniqueName("ro");
    ipc_test::Cleanup cleanup_(name);
    ipc_test::Cleanup cleanupOther_(other);
    test_support::ChildProcess dead0, dead1, deadOther, living;
    const std::string c0 = startHalf(dead0, name, 0), c1 = startHalf(dead1, name, 1);
    const std::string cOther = startHalf(deadOther, other, 0), cLiving = startHalf(living, name, 0);
    ASSERT_FALSE(c0.empty() || c1.empty() || cOther.empty() || cLiving.empty());
    EXPECT_EQ(c1.substr(c1.size() - 2), "_1");
    for (test_support::ChildProcess* p : {&dead0, &dead1, &deadOther}) {
        kill(p->pid(), SIGKILL);
        EXPECT_EQ(p->wait(10000), 128 + SIGKILL);
    }
    for (const std::string& c : {c0, c1, cOther, cLiving}) ASSERT_EQ(channelEntries(c).size(), 4u) << c;
    nmb_test::LogCapture log;
    {
        Pools sp;
        HookedManager srv(&sp.messages, &sp.handles, echo);
        ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
        EXPECT_TRUE(channelEntries(c0).empty());
        EXPECT_TRUE(channelEntries(c1).empty());
        EXPECT_EQ(channelEntries(cLiving).size(), 4u);
        EXPECT_EQ(channelEntries(cOther).size(), 4u);
        EXPECT_NE(log.text().find("the objects of connection " + c0 + " were left by a process that has ended"),
                  std::string::npos);
        srv.stop();
        EXPECT_EQ(channelEntries(cLiving).size(), 4u);  // nor at the stop
    }
    living.closeStdin();
    EXPECT_EQ(living.wait(10000), 0);
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// A client that ends after making its objects and before its request is
// read: the listener that gets the request finds it ended and removes its
// objects at once; those whose request never arrives are removed by the
// running listener within a few seconds. What clients still connecting have
// made is kept all the while: a whole channel, and a block just made, not
// yet marked nor sized.
TEST(IpcAsync, AListenerRemovesTheObjectsOfAClientThatEndedWhileConnecting) {
    std::string name = ipc_test::uniqueName("rd");
    ipc_test::Cleanup cleanup_(name);
    nmb_test::LogCapture log;
    {
        Pools sp;
        HookedManager srv(&sp.messages, &sp.handles, echo);
        ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
        test_support::ChildProcess living;
        const std::string cLiving = startHalf(living, name, 0);
        ASSERT_FALSE(cLiving.empty());
        // A block of this (living) process in the instant between its making
        // and its mark: no mark, size 0.
        const std::string cFresh = std::to_string(getpid()) + "_0_0123456789ABCDEF_" + name + "_0";
        int fresh = shm_open(("/SM_" + cFresh).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fresh, 0);
        test_support::ChildProcess requested, unknown, later;
        const std::string cRequested = startHalf(requested, name, 0), cUnknown = startHalf(unknown, name, 0),
                          cLater = startHalf(later, name, 0);
        ASSERT_FALSE(cRequested.empty() || cUnknown.empty() || cLater.empty());
        for (test_support::ChildProcess* p : {&requested, &unknown}) {
            kill(p->pid(), SIGKILL);
            EXPECT_EQ(p->wait(10000), 128 + SIGKILL);
        }
        // Where an ended client's block was made but never marked nor sized.
        const std::string cUnsized = std::to_string(unknown.pid()) + "_1_0123456789ABCDEF_" + name + "_0";
        int unsized = shm_open(("/SM_" + cUnsized).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(unsized, 0);
        close(unsized);
        // The request of an ended client reaches the listener.
        test_support::ChildProcess raw;
        ASSERT_TRUE(ipc_test::startPeer(raw, {"raw", name, "base", cRequested.substr(0, cRequested.size() - 2)}));
        EXPECT_TRUE(ipc_test::expectLine(raw, "SENT"));
        EXPECT_EQ(raw.wait(20000), 0);
        EXPECT_TRUE(waitFor([&] { return channelEntries(cRequested).empty(); }));
        // The others' never does: the running listener finds them itself.
        auto since = steady_clock::now();
        EXPECT_TRUE(waitFor([&] { return channelEntries(cUnknown).empty() && !ipc_test::shmHas("SM_" + cUnsized); }));
        std::printf("objects of the ended clients removed %lld ms after the last request\n",
                    static_cast<long long>(duration_cast<milliseconds>(steady_clock::now() - since).count()));
        // The line follows the last removal.
        EXPECT_TRUE(waitFor([&] {
            return log.text().find("the objects of connection " + cUnknown + " were left by a process that has ended") !=
                   std::string::npos;
        }));
        // One more that ends later is found at a later look; the living
        // ones have been looked at each time and are still whole.
        kill(later.pid(), SIGKILL);
        EXPECT_EQ(later.wait(10000), 128 + SIGKILL);
        since = steady_clock::now();
        EXPECT_TRUE(waitFor([&] { return channelEntries(cLater).empty(); }));
        std::printf("objects of a client killed later removed %lld ms after its end\n",
                    static_cast<long long>(duration_cast<milliseconds>(steady_clock::now() - since).count()));
        EXPECT_EQ(channelEntries(cLiving).size(), 4u);
        EXPECT_TRUE(ipc_test::shmHas("SM_" + cFresh));
        // The listener still accepts.
        Clients cl;
        ASSERT_EQ(cl.mgr.start(), 0);
        unsigned h = cl.connect(name);
        ASSERT_NE(h, 0u);
        EXPECT_TRUE(waitFor([&] { return cl.echoed(h); }));
        cl.mgr.stop();
        srv.stop();
        EXPECT_EQ(channelEntries(cLiving).size(), 4u);
        EXPECT_TRUE(ipc_test::shmHas("SM_" + cFresh));
        close(fresh);
        shm_unlink(("/SM_" + cFresh).c_str());
        living.closeStdin();
        EXPECT_EQ(living.wait(10000), 0);
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// The objects of /dev/shm of connections to the server whose base names
// one of the processes (either side's channel, its semaphores and close
// signal).
std::vector<std::string> entriesOfProcesses(const std::string& server, const std::vector<pid_t>& pids) {
    std::vector<std::string> out;
    for (const std::string& e : ipc_test::shmEntries("_" + server + "_")) {
        size_t at = 0;
        for (const char* prefix : {"SM_", "sem.IPC_SEM_CTRL_", "sem.IPC_SEM_"})
            if (e.compare(0, std::strlen(prefix), prefix) == 0) {
                at = std::strlen(prefix);
                break;
            }
        const std::string pid = e.substr(at, e.find('_', at) - at);
        for (pid_t p : pids)
            if (pid == std::to_string(p)) out.push_back(e);
    }
    return out;
}

// Client processes killed at random moments of their connect (before their
// objects exist, before their request, during the handshake, once
// connected) while others connect and echo 4 MiB each: nothing of the killed
// ones is left while the listener still runs (it looks for such objects
// itself), the others' echoes are byte-exact, and once the listener has
// stopped nothing of anyone is left. The kill times lie within 200 ms of the
// start, most of them in the first milliseconds, where a client makes its
// objects and waits for the listener. NMB_STRESS_SEED replays them.
TEST(IpcAsync, ClientsKilledWhileConnectingLeaveNothingBehindARunningListener) {
    std::string name = ipc_test::uniqueName("rk");
    ipc_test::Cleanup cleanup_(name);
    const char* given = std::getenv("NMB_STRESS_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    {
        Pools sp;
        HookedManager srv(&sp.messages, &sp.handles, echo);
        ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
        const int kKilled = 32, kLiving = 8;
        const std::vector<std::string> livingArgs{"client", name, "20480", "4194304"};
        std::vector<std::unique_ptr<test_support::ChildProcess>> living, killed;
        for (int i = 0; i < kLiving; ++i) {
            living.emplace_back(new test_support::ChildProcess);
            ASSERT_TRUE(ipc_test::startPeer(*living.back(), livingArgs));
        }
        std::vector<int> delays;
        for (int i = 0; i < kKilled; ++i) {
            killed.emplace_back(new test_support::ChildProcess);
            ASSERT_TRUE(ipc_test::startPeer(*killed.back(), {"client", name, "20480", "100"}));
            const double u = std::uniform_real_distribution<double>(0, 1)(rng);
            delays.push_back(static_cast<int>(200 * u * u * u));
        }
        // Killed in the order of their delays, each that long after the start.
        auto start = steady_clock::now();
        std::vector<int> order(kKilled);
        for (int i = 0; i < kKilled; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](int a, int b) { return delays[a] < delays[b]; });
        std::vector<pid_t> killedPids;
        for (int i : order) {
            std::this_thread::sleep_until(start + milliseconds(delays[i]));
            kill(killed[i]->pid(), SIGKILL);
            killedPids.push_back(killed[i]->pid());
        }
        for (auto& p : killed) EXPECT_EQ(p->wait(10000), 128 + SIGKILL);
        for (auto& p : living) {
            // The listener answers one request at a time, each within the
            // handshake's 7 s: on a slow machine a living client queued
            // behind the killed ones may run out of its time (NOCONNECT) and
            // tries again, now that they are gone. A listener that no longer
            // serves fails every try.
            std::string line;
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (ipc_test::expectLine(*p, "OK", 60000, &line)) break;
                if (line.compare(0, 9, "NOCONNECT") != 0) break;
                EXPECT_EQ(p->wait(10000), 2);
                p.reset(new test_support::ChildProcess);
                ASSERT_TRUE(ipc_test::startPeer(*p, livingArgs));
            }
            EXPECT_EQ(line.compare(0, 2, "OK"), 0) << line;
            p->closeStdin();
            EXPECT_EQ(p->wait(20000), 0);
        }
        // Every client has ended; the listener runs on.
        std::vector<std::string> left;
        EXPECT_TRUE(waitFor([&] { return (left = entriesOfProcesses(name, killedPids)).empty(); }, 60000))
            << ::testing::PrintToString(left);
        srv.stop();
    }
    std::vector<std::string> left = ipc_test::shmEntries(name);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// Slow: the connect waits the 7 s a silent listener is given.
TEST(IpcAsyncSlow, ClosingAHandleWhoseConnectIsWaiting) {
    std::string name = ipc_test::uniqueName("ac");
    ipc_test::Cleanup cleanup_(name);
    {
        ExecutionInfo info;
        IpcSimplex silent;  // a listener that never reads
        ASSERT_TRUE(silent.open(&info, true, name.c_str(), sizeof(IPC::CONN_MESSAGE), false, IPC::LISTENER, true));
        Clients cl;
        ASSERT_EQ(cl.mgr.start(), 0);
        unsigned h = cl.connect(name);
        ASSERT_NE(h, 0u);
        Handle_t* handle = cl.mgr.findHandleId(h);
        ASSERT_NE(handle, nullptr);
        std::this_thread::sleep_for(milliseconds(200));  // the connect task is waiting
        auto t0 = steady_clock::now();
        EXPECT_TRUE(handle->Close(false, true));
        EXPECT_LT(steady_clock::now() - t0, seconds(10));
        EXPECT_EQ(handle->ipcAsyncSocket(), nullptr);
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(cl.connected.load() + cl.failed.load(), 0);  // dropped, not delivered
        cl.mgr.stop();
        silent.close(&info);
    }
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

// Holds the first completion of one type and manager on its way (its task
// has given the socket back and not yet delivered it) for a while.
struct HeldCompletion {
    static std::atomic<Context_Manager_t*> manager;
    static std::atomic<int> type;
    static std::atomic<int> state;  // 0 waits for it, 1 holds it, 2 let it go
    static void hook(Message_t* m) {
        if (m->m_manager != manager.load() || static_cast<int>(m->m_type) != type.load()) return;
        int waiting = 0;
        if (!state.compare_exchange_strong(waiting, 1)) return;
        std::this_thread::sleep_for(milliseconds(1500));
        state = 2;
    }
    HeldCompletion(Context_Manager_t* m, int t) {
        manager = m;
        type = t;
        state = 0;
        IpcAsyncSocket::setCompletionHookForTest(&hook);
    }
    ~HeldCompletion() { IpcAsyncSocket::setCompletionHookForTest(nullptr); }
};
std::atomic<Context_Manager_t*> HeldCompletion::manager{nullptr};
std::atomic<int> HeldCompletion::type{0};
std::atomic<int> HeldCompletion::state{0};

// A manager's stop ends after the completions of its inter-process tasks
// that were on their way (an accept's, a write's): none of them touches
// the manager's pools once the stop has returned.
TEST(IpcAsync, AStopWaitsForTheCompletionsOnTheirWay) {
    for (int type : {MSG_ACCEPT, MSG_WRITE}) {
        SCOPED_TRACE(type == MSG_ACCEPT ? "accept" : "write");
        std::string name = ipc_test::uniqueName("aw");
        ipc_test::Cleanup cleanup_(name);
        {
            Pools sp;
            HookedManager srv(&sp.messages, &sp.handles, echo);
            HeldCompletion held(&srv, type);
            ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
            Clients cl;
            ASSERT_EQ(cl.mgr.start(), 0);
            ASSERT_NE(cl.connect(name), 0u);
            ASSERT_TRUE(waitFor([&] { return HeldCompletion::state.load() != 0; }));
            srv.stop();
            EXPECT_EQ(HeldCompletion::state.load(), 2);
            // Where the stop did not wait, the completion must still end
            // before the pools go.
            waitFor([&] { return HeldCompletion::state.load() == 2; });
            cl.mgr.stop();
        }
        EXPECT_TRUE(ipc_test::shmEntries(name).empty());
    }
}

TEST(IpcAsync, NoProcessSlotsAndTheOrderOfAStop) {
    std::string name = ipc_test::uniqueName("an");
    ipc_test::Cleanup cleanup_(name);
    nmb_test::LogCapture log;
    IpcAsyncSocket::maxParalelProcs(0);
    {
        Pools sp;
        HookedManager srv(&sp.messages, &sp.handles, echo);
        ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
        unsigned accepts = 0, procs = 7;
        bool automatic = true;
        IpcAsyncSocket::slotSizes(&accepts, &procs, &automatic);
        EXPECT_EQ(procs, 0u);
        EXPECT_EQ(accepts, nmb::ipcsys::onlineProcessors());
        EXPECT_FALSE(automatic);
        Clients cl;
        ASSERT_EQ(cl.mgr.start(), 0);
        unsigned h = cl.connect(name);
        ASSERT_NE(h, 0u);
        EXPECT_TRUE(waitFor([&] { return cl.echoed(h); }));
        cl.mgr.stop();
        srv.stop();
        IpcAsyncSocket::slotSizes(&accepts, &procs, &automatic);
        EXPECT_TRUE(automatic);  // the last stop gives sizing back to the processor count
        EXPECT_EQ(accepts, 0u);
    }
    std::string text = log.text();
    size_t listening = text.find("IPC server '" + name + "' is listening");
    size_t stopping = text.find("stopping listener '" + name + "'");
    size_t stopped = text.find("IPC server '" + name + "' stopped");
    size_t removed = text.find("listener '" + name + "' removed from list");
    size_t accepts = text.find("all accepts for listener '" + name + "' was executed");
    ASSERT_NE(listening, std::string::npos) << text;
    ASSERT_NE(accepts, std::string::npos) << text;
    EXPECT_LT(listening, stopping);
    EXPECT_LT(stopping, stopped);
    EXPECT_LT(stopped, removed);
    EXPECT_LT(removed, accepts);
    EXPECT_TRUE(ipc_test::shmEntries(name).empty());
}

}  // namespace
