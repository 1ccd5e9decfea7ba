// Inter-process handles through the framework in the Windows build: a
// manager listening on a name with contexts that echo, client contexts that
// connect, write and read type-3 handles, in one process and against the
// peer program's listener in another process.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "nmb/core/handle.h"
#include "nmb/ipc/ipc_handle_hooks.h"
#include "nmb/ipc/windows/ipc_mutex_factory.h"
#include "support/core_fixtures.h"
#include "win_child.h"

namespace {

using nmb_test::TestContext;

bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) return true;
        Sleep(5);
    }
    return done();
}

std::string uniqueName(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    return prefix + std::to_string(GetCurrentProcessId()) + "a" + std::to_string(++counter) + "t" +
           std::to_string(GetTickCount64() % 100000);
}

// The pools are a base so that they exist before the manager is built.
struct Pools {
    Message_Pool_t messages;
    Handle_Pool_t handles;
};

struct Manager : Pools, Context_Manager_t {
    using Body = std::function<Nimbo::Context_Evaluate_e(TestContext*, Message_t*)>;
    explicit Manager(Body b) : Context_Manager_t(&messages, &handles), body(std::move(b)) {}
    ~Manager() override { stop(); }
    Context_t* allocNewContext(char type) override {
        auto* c = new TestContext(this, type);
        c->onMessage = body;
        return c;
    }
    Body body;
};

// Reads on accept and writes back what it reads, until the peer closes.
Nimbo::Context_Evaluate_e echo(TestContext* c, Message_t* m) {
    Context_Manager_t* mgr = c->getContext_Manager();
    Handle_t* h = mgr->findHandleToUse(m->m_handleId);
    if (!h) return Nimbo::CONTEXT_QUIT_OK;
    if (m->m_type == MSG_ACCEPT) {
        c->HandleExecuteRead(h, 20480);
    } else if (m->m_type == MSG_READ && m->m_size > 0) {
        c->HandleExecuteWrite(h, m->m_data, m->m_size);
        if ((h = mgr->findHandleToUse(m->m_handleId))) c->HandleExecuteRead(h, 20480);
    } else {
        h->setInUse(false);
        if (m->m_type == MSG_READ) return Nimbo::CONTEXT_QUIT_OK;
    }
    return Nimbo::CONTEXT_CONTINUE;
}

// Client contexts: on connect a read and the handle's text; what comes back
// is kept by handle id.
struct Clients {
    std::mutex mutex;
    std::map<unsigned, std::string> got;
    std::atomic<int> failed{0};
    Manager mgr{[this](TestContext* c, Message_t* m) {
        Context_Manager_t* mg = c->getContext_Manager();
        if (m->m_type == MSG_CONNECT) {
            if (m->m_result != 0) {
                ++failed;
                return Nimbo::CONTEXT_CONTINUE;
            }
            if (Handle_t* h = mg->findHandleToUse(m->m_handleId)) c->HandleExecuteRead(h, 20480);
            std::string text = textOf(m->m_handleId);
            if (Handle_t* h = mg->findHandleToUse(m->m_handleId))
                c->HandleExecuteWrite(h, text.data(), static_cast<unsigned>(text.size()));
        } else if (m->m_type == MSG_READ) {
            std::lock_guard<std::mutex> g(mutex);
            got[m->m_handleId].append(m->m_data, m->m_size);
        }
        return Nimbo::CONTEXT_CONTINUE;
    }};
    static std::string textOf(unsigned h) { return "message of handle " + std::to_string(h); }
    unsigned connect(const std::string& server) {
        Context_t* c = mgr.newContext(nullptr, 0);
        if (!c) return 0;
        unsigned h = c->SocketHandleCreate(nullptr, HANDLE_TYPE_IPC);
        if (h == 0) return 0;
        return c->SocketHandleConnect(h, server.c_str(), 20480, false) == 0 ? h : 0;
    }
    bool echoed(unsigned h) {
        std::lock_guard<std::mutex> g(mutex);
        return got[h] == textOf(h);
    }
};

TEST(WinIpcAsync, EchoBetweenTwoManagersOfOneProcess) {
    std::string name = uniqueName("ae");
    Manager srv(echo);
    ASSERT_EQ(srv.start(0, 0, nullptr, name.c_str(), false), 0);
    EXPECT_TRUE(IpcSharedMemory::exists(name.c_str()));
    // A manager with inter-process handles keeps the mutex service up.
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STARTED);
    // The name is taken while the first listener runs.
    Manager other(echo);
    EXPECT_EQ(other.start(0, 0, nullptr, name.c_str(), false), -2);

    Clients cl;
    ASSERT_EQ(cl.mgr.start(), 0);
    unsigned hs[3];
    for (unsigned& h : hs) {
        h = cl.connect(name);
        ASSERT_NE(h, 0u);
    }
    for (unsigned h : hs) EXPECT_TRUE(waitFor([&] { return cl.echoed(h); })) << h;
    EXPECT_EQ(cl.failed.load(), 0);
    cl.mgr.stop();
    srv.stop();
    other.stop();
    // Every object went with its last handle, and the service with the last
    // manager.
    EXPECT_FALSE(IpcSharedMemory::exists(name.c_str()));
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);
}

TEST(WinIpcAsync, HandleConnectsToAListenerOfAnotherProcess) {
    std::string name = uniqueName("ap");
    win_test::Child peer;
    ASSERT_TRUE(peer.start(win_test::Child::buildTreeProgram("ipc_peer.exe"), {"server", name}));
    ASSERT_TRUE(peer.expect("READY"));
    Clients cl;
    ASSERT_EQ(cl.mgr.start(), 0);
    unsigned h = cl.connect(name);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(peer.expect("ACCEPTED"));
    EXPECT_TRUE(waitFor([&] { return cl.echoed(h); }));
    // Stopping the manager closes the connection: the peer's side follows.
    cl.mgr.stop();
    EXPECT_TRUE(peer.expect("CLOSED"));
    EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
