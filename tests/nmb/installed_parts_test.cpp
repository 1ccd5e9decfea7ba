// The parts a program installs (engine, protocol chain, inter-process
// transport) as the core sees them: what a handle gets when its part is
// missing, the engine's capability flags, and the guard of a handle marked
// in use.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "nmb/core/chain.h"
#include "nmb/core/transport.h"
#include "nmb/core/engine_idle.h"
#include "nmb/ipc/install.h"
#include "nmb/protocols/install.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/core/socket_layer.h"
#include "support/core_fixtures.h"
#include "support/fake_engine.h"

using nmb_test::CoreSet;
using nmb_test::FakeEngine;
using nmb_test::TestContext;

namespace {

struct InstalledParts : ::testing::Test {
    FakeEngine engine;
    CoreSet s;

    TestContext* newContext() { return static_cast<TestContext*>(s.manager.newContext(nullptr, 0)); }
    // A socket handle of the context with the list, its connect completed.
    unsigned connected(TestContext* c, Logical_Protocols_Parms* list) {
        unsigned id = c->SocketHandleCreate(list, HANDLE_TYPE_SOCKET);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(c->SocketHandleConnect(id, "peer", 443, false), 0);
        EXPECT_EQ(engine.complete(engine.find(id, MSG_CONNECT).messageId, 0), nmb::DISPATCH_DONE);
        return id;
    }
    unsigned postedOf(unsigned handleId, Message_Type_e type) {
        unsigned n = 0;
        for (const FakeEngine::Op& op : engine.posted())
            if (op.handleId == handleId && op.type == type) ++n;
        return n;
    }
};

}  // namespace

// Whatever the list (no layer, framing, TLS without a usable context), a
// handle given one while no chain is installed never carries the context's
// bytes: its connect reaches the context refused, its writes and reads fail
// and nothing is posted on the socket. The same list with the chain
// installed carries the write (the control).
TEST_F(InstalledParts, AHandleWithProtocolsIsRefusedWhenNoChainIsInstalled) {
    Logical_Protocols_Parms empty;
    Logical_Protocols_Parms framing;
    framing.addNimbo();
    Logical_Protocols_Parms tls;
    tls.addSSL(nullptr);
    struct Case {
        const char* name;
        Logical_Protocols_Parms* list;
    } cases[] = {{"no layer", &empty}, {"framing", &framing}, {"tls", &tls}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        nmb::installChain(nullptr);
        TestContext* c = newContext();
        ASSERT_NE(c, nullptr);
        unsigned h = connected(c, k.list);
        ASSERT_FALSE(c->seen().empty());
        EXPECT_EQ(c->seen().back().type, MSG_CONNECT);
        EXPECT_EQ(c->seen().back().result, nmb::kChainRefused);
        EXPECT_EQ(c->HandleWrite(h, "secret", 6), nmb::kChainRefused);
        EXPECT_EQ(c->HandleRead(h, 64), nmb::kChainRefused);
        EXPECT_EQ(postedOf(h, MSG_WRITE), 0u);
        EXPECT_EQ(postedOf(h, MSG_READ), 0u);
        EXPECT_FALSE(s.manager.findHandle(h)->m_inUse.load());
        c->HandleClose(h, true);
    }
    nmb::protocols::install();
    TestContext* c = newContext();
    unsigned h = connected(c, &framing);
    EXPECT_EQ(c->seen().back().result, 0);
    EXPECT_EQ(c->HandleWrite(h, "secret", 6), 0);
    EXPECT_EQ(postedOf(h, MSG_WRITE), 1u);
    c->HandleClose(h, true);
}

// Without the inter-process transport an inter-process handle gets no
// socket, a message posted on it is refused as on a handle without one, and
// a manager's listener on a name does not start; installed, the socket is
// made.
TEST_F(InstalledParts, AnInterProcessHandleWithoutItsTransportFailsWithTheTransportsCodes) {
    nmb::installTransport(HANDLE_TYPE_IPC, nullptr);
    Handle_t* h = s.manager.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_IPC);
    EXPECT_EQ(h->newIpcAsyncSocket(), nullptr);
    EXPECT_STREQ(h->localName(), "");
    Message_t* m = s.messages.getMessageLocked(16);
    m->m_type = MSG_CONNECT;
    m->m_handleId = static_cast<uint32_t>(h->m_id);
    EXPECT_EQ(h->Post_Message(m), -3);
    m->m_lock.unlock();
    m->freeForUse();
    h->setInUse(false);
    EXPECT_TRUE(h->Close(false, false));

    Message_Pool_t messages;
    Handle_Pool_t handles;
    nmb_test::TestManager other(&messages, &handles);
    EXPECT_EQ(other.start(0, 0, nullptr, "parts-no-transport", false), -2);
    other.stop();

    nmb::ipc::install();
    h = s.manager.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_IPC);
    EXPECT_NE(h->newIpcAsyncSocket(), nullptr);
    h->setInUse(false);
    EXPECT_TRUE(h->Close(false, false));
}

// A program that installed no engine makes no socket: handles cannot be
// created, the gateway's listener fails and gives its handle back.
TEST(PartsWithoutEngine, NoSocketIsMadeAndTheListenerFails) {
    CoreSet s;
    TestContext* c = static_cast<TestContext*>(s.manager.newContext(nullptr, 0));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->SocketHandleCreate(nullptr, HANDLE_TYPE_SOCKET), 0u);
    Handle_t* listener = s.manager.getHandleToUse(HANDLE_LISTEN, HANDLE_TYPE_SOCKET);
    listener->setInUse(false);
    EXPECT_EQ(nmb::startEphemeralListener(&s.manager, listener, nullptr), -1);
    EXPECT_EQ(listener->m_state.load(), HANDLE_CLOSE);
    EXPECT_EQ(nmb::closeSocket(5), -1);
    EXPECT_TRUE(nmb::engine::waitIdle(&s.manager, 0));
    int error = 0;
    EXPECT_FALSE(nmb::socketOps()->socketOpenAndListen(&s.manager, 1, error, 0, nullptr));
    EXPECT_NE(error, 0);
}

// A read pending when its handle closes completes to the context with the
// abort only on an engine that says so; on another it is given back.
TEST_F(InstalledParts, APendingReadIsAbortedOnCloseOnlyWhereTheEngineSaysSo) {
    const nmb::SocketOps* fake = nmb::socketOps();
    for (bool aborts : {true, false}) {
        SCOPED_TRACE(aborts ? "aborts" : "gives back");
        nmb::SocketOps table = *fake;
        table.abortsPendingOnClose = aborts;
        nmb::setSocketOps(&table);
        TestContext* c = newContext();
        unsigned h = connected(c, nullptr);
        ASSERT_EQ(c->HandleRead(h, 16), 0);
        Message_t* read = s.manager.findMessage(engine.find(h, MSG_READ).messageId);
        ASSERT_NE(read, nullptr);
        {
            CS__Guard_t g(c->m_lock);
            c->HandleClose(h, true);
        }
        // The abort runs on a worker of the task pool.
        for (int i = 0; i < 5000 && s.manager.m_abortsQueued.load() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(s.manager.m_abortsQueued.load(), 0);
        EXPECT_EQ(c->aborted().size(), aborts ? 1u : 0u);
        EXPECT_EQ(read->status(), MSG_FREE);
        nmb::setSocketOps(fake);
    }
}

// The guard of a handle marked in use gives the mark back on every way out
// of its scope, an exception included, unless the mark was handed over.
TEST_F(InstalledParts, AHandleInUseIsGivenBackOnEveryPathOutOfItsGuard) {
    Handle_t* h = s.manager.getHandleToUse(HANDLE_IDLE, HANDLE_TYPE_SOCKET);
    h->setInUse(false);
    const unsigned id = h->m_id;
    {
        nmb::HandleInUse used = s.manager.useHandle(id);
        ASSERT_EQ(used.get(), h);
        EXPECT_TRUE(h->m_inUse.load());
    }
    EXPECT_FALSE(h->m_inUse.load());
    try {
        nmb::HandleInUse used = s.manager.useHandle(id);
        throw std::runtime_error("on the way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(h->m_inUse.load());
    Handle_t* kept;
    {
        nmb::HandleInUse used = s.manager.useHandle(id);
        kept = used.handOver();
    }
    EXPECT_TRUE(kept->m_inUse.load());
    kept->setInUse(false);
    EXPECT_FALSE(s.manager.useHandle(id + 1000));
    EXPECT_TRUE(h->Close(false, false));
}
