// The application objects and the gateway's context managers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/config/broker_config.h"
#include "gateway/app_context_manager.h"
#include "gateway/config.h"
#include "gateway/qu_app.h"
#include "gateway/qu_context.h"
#include "gateway/qu_context_manager.h"
#include "gateway/sp_context_manager.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "support/app_capture.h"

using test_support::LogCapture;
using test_support::SyslogSink;

namespace {

// The global manager is cast to the gateway's type; a null result means either no manager exists
// or it is of another type, so callers assert on the pointer before using it.
QUContextManager* managerOf() { return dynamic_cast<QUContextManager*>(prx_app::contextManager); }

// Every context handed out carries the manager, the application and the
// application's Buffer pools.
void expectStamped(Context_t* c, QUContextManager* m, QUApp* app) {
    // The cast yields null for any context that is not a QUContext; ASSERT_NE then returns from
    // this helper only, and the calling test goes on with its remaining checks.
    QUContext* q = dynamic_cast<QUContext*>(c);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->m_manager, m);
    EXPECT_EQ(q->app, app);
    EXPECT_EQ(q->clientPool(), &app->clientPool);
    EXPECT_EQ(q->serverPool(), &app->serverPool);
}

}  // namespace

TEST(QUApp, BuildsPoolsManagerAndStatusTexts) {
    // The default configuration is used, so the pool sizes checked below are the defaults.
    cfg.initFromLines({});
    LogCapture log;
    {
        QUApp app;
        // Building the application sets the three framework globals: the message pool, the handle
        // pool and the context manager.
        EXPECT_NE(prx_app::messagePool, nullptr);
        EXPECT_NE(prx_app::handlePool, nullptr);
        QUContextManager* m = managerOf();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->app, &app);
        EXPECT_FALSE(m->isUsingWorkerThread());
        EXPECT_EQ(m->m_messagePool, prx_app::messagePool);
        EXPECT_EQ(m->m_handlePool, prx_app::handlePool);

        // 250 Buffers of each size with the defaults.
        EXPECT_EQ(app.clientPool.freeCount(), 250u);
        EXPECT_EQ(app.serverPool.freeCount(), 250u);
        EXPECT_EQ(app.clientPool.getElementSize(), 512u);
        EXPECT_EQ(app.serverPool.getElementSize(), 2048u);

        // Start time and date are checked by shape only: eight characters with a colon at index 2,
        // and ten characters with a slash at index 2.
        EXPECT_EQ(std::string(broker_config::proxy_private::startTime).size(), 8u);
        EXPECT_EQ(broker_config::proxy_private::startTime[2], ':');
        EXPECT_EQ(std::string(broker_config::proxy_private::startDate).size(), 10u);
        EXPECT_EQ(broker_config::proxy_private::startDate[2], '/');
        // No connection has been made, so both last-connection texts hold the same placeholder;
        // the date placeholder also uses colons.
        EXPECT_STREQ(broker_config::proxy_private::timeLastConnection, "??:??:??");
        EXPECT_STREQ(broker_config::proxy_private::dateLastConnection, "??:??:??");
        // The instance id is 37 characters in brackets, and the single notice line of the APP tag
        // must carry exactly that text.
        const std::string id = broker_config::proxy_private::instanceId;
        ASSERT_EQ(id.size(), 37u);
        EXPECT_EQ(id.front(), '[');
        EXPECT_EQ(id.back(), ']');
        std::vector<std::string> n = log.texts("APP", 'N');
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0], "execution instance: " + id);

        // Stopping a manager that never started, twice.
        EXPECT_EQ(app.stop(), 0);
        EXPECT_EQ(app.stop(), 0);
        std::vector<std::string> w = log.texts("APP", 'W');
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0], "stopping context manager...");
    }
    // Leaving the scope destroys the application, which must reset all three globals to null.
    EXPECT_EQ(prx_app::contextManager, nullptr);
    EXPECT_EQ(prx_app::messagePool, nullptr);
    EXPECT_EQ(prx_app::handlePool, nullptr);
}

TEST(QUApp, NoContextsBuildsEmptyPools) {
    // With zero contexts both pools start empty, yet request still returns a Buffer with the
    // 512-byte capacity of the client pool.
    cfg.initFromLines({"CONTEXT_POOL_SIZE 0"});
    QUApp app;
    EXPECT_EQ(app.clientPool.freeCount(), 0u);
    EXPECT_EQ(app.serverPool.freeCount(), 0u);
    Buffer* b = app.clientPool.request();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 512u);
    app.clientPool.giveBack(b);
    EXPECT_EQ(managerOf()->count, 0);
}

TEST(QUContextManager, HandsOutPrebuiltLowestFirstThenCreates) {
    cfg.initFromLines({});
    QUApp app;
    QUContextManager* m = managerOf();
    ASSERT_NE(m, nullptr);
    // The default gives 25 pre-built contexts, and room for at least 2000 entries, the cap, is
    // reserved up front.
    ASSERT_EQ(m->count, 25);
    ASSERT_EQ(m->contexts.size(), 25u);
    EXPECT_GE(m->contexts.capacity(), 2000u);
    // Pre-built contexts already know their manager, not yet the application.
    for (QUContext* c : m->contexts) {
        EXPECT_EQ(c->m_manager, m);
        EXPECT_EQ(c->app, nullptr);
    }
    // The copy is taken before any allocation, so the i-th call can be compared with the i-th
    // pre-built context: the lowest free index goes out first, whatever the type argument (0, 1,
    // 2, cycling).
    const std::vector<QUContext*> prebuilt = m->contexts;
    for (int i = 0; i < 25; ++i) {
        // The type makes no difference.
        Context_t* c = m->allocNewContext(static_cast<char>(i % 3));
        EXPECT_EQ(c, prebuilt[static_cast<size_t>(i)]) << i;
        expectStamped(c, m, &app);
    }
    // Once freeIndexes is empty, the 26th call builds a new context, appends it at index 25 and
    // raises count to 26.
    EXPECT_TRUE(m->freeIndexes.empty());
    Context_t* fresh = m->allocNewContext(0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(m->count, 26);
    ASSERT_EQ(m->contexts.size(), 26u);
    EXPECT_EQ(fresh, m->contexts[25]);
    for (QUContext* c : prebuilt) EXPECT_NE(fresh, c);
    expectStamped(fresh, m, &app);
}

TEST(QUContextManager, CreatesOnDemandUpToTheCap) {
    cfg.initFromLines({"CONTEXT_POOL_SIZE 0"});
    QUApp app;
    QUContextManager* m = managerOf();
    ASSERT_EQ(m->count, 0);
    EXPECT_TRUE(m->contexts.empty());
    std::vector<Context_t*> got;
    // From an empty start, 2000 calls all succeed; after that, a call with any type returns null
    // and leaves count and size at 2000.
    for (int i = 0; i < QUContextManager::MAX_CONTEXTS; ++i) {
        Context_t* c = m->allocNewContext(0);
        ASSERT_NE(c, nullptr) << i;
        got.push_back(c);
    }
    EXPECT_EQ(m->count, 2000);
    EXPECT_EQ(m->allocNewContext(0), nullptr);
    EXPECT_EQ(m->allocNewContext(5), nullptr);
    EXPECT_EQ(m->count, 2000);
    EXPECT_EQ(m->contexts.size(), 2000u);
    expectStamped(got.front(), m, &app);
    expectStamped(got.back(), m, &app);
}

TEST(QUContextManager, AllPrebuiltAtTheCapCreatesNone) {
    // With all 2000 contexts pre-built, the cap is already reached, so the next allocation returns
    // null and appends nothing.
    cfg.initFromLines({"CONTEXT_POOL_SIZE 2000", "BUFFER_FACTOR 0"});
    QUApp app;
    QUContextManager* m = managerOf();
    ASSERT_EQ(m->count, 2000);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(m->allocNewContext(0), m->contexts[static_cast<size_t>(i)]);
    EXPECT_EQ(m->allocNewContext(0), nullptr);
    EXPECT_EQ(m->contexts.size(), 2000u);
}

// Contexts handed out through the framework's pool belong to the manager:
// each is deleted once (the address sanitizer build catches a second).
TEST(QUContextManager, ContextsOfTheFrameworkPoolAreDeletedOnce) {
    // Two contexts are pre-built but three are requested, so the third is created on demand at
    // index 2, and the framework pool then holds three.
    cfg.initFromLines({"CONTEXT_POOL_SIZE 2"});
    QUApp* app = new QUApp();
    QUContextManager* m = managerOf();
    ASSERT_EQ(m->start(), 0);
    std::vector<Context_t*> taken;
    for (int i = 0; i < 3; ++i) {
        Context_t* c = m->newContext(nullptr, 0);
        ASSERT_NE(c, nullptr);
        taken.push_back(c);
    }
    EXPECT_EQ(taken[0], m->contexts[0]);
    EXPECT_EQ(taken[1], m->contexts[1]);
    EXPECT_EQ(taken[2], m->contexts[2]);
    EXPECT_EQ(m->m_contextPool->size(), 3u);
    // A context given back to the framework's pool is reused there, without
    // asking the manager again.
    taken[1]->Close();
    EXPECT_EQ(m->newContext(nullptr, 0), taken[1]);
    EXPECT_EQ(m->count, 3);
    // Deleting the application frees every context; under the address sanitizer, a second delete
    // of any of them would fail here.
    delete app;
    EXPECT_EQ(prx_app::contextManager, nullptr);
}

TEST(ContextManagers, UpperLevelsCreateNothing) {
    Message_Pool_t messages;
    Handle_Pool_t handles;
    // Both upper-level managers return null from allocNewContext, so newContext after start yields
    // null as well.
    AppContextManager a(&messages, &handles);
    SPContextManager s(&messages, &handles);
    EXPECT_EQ(a.allocNewContext(0), nullptr);
    EXPECT_EQ(s.allocNewContext(0), nullptr);
    EXPECT_FALSE(a.isUsingWorkerThread());
    EXPECT_FALSE(s.isUsingWorkerThread());
    ASSERT_EQ(a.start(), 0);
    EXPECT_EQ(a.newContext(nullptr, 0), nullptr);
    std::string report;
    a.info(report);
    std::string base;
    // The qualified call skips virtual dispatch and gives the base report; equal texts show that
    // AppContextManager's info adds nothing to it.
    a.Context_Manager_t::info(base);
    EXPECT_EQ(report, base);
    a.stop();
}

// ---- the standalone program form --------------------------------------------

TEST(PrxAppStandalone, WithoutManagerIsFatal) {
    // SPApp has no context manager, so startRunning returns 2 and reports the error three ways: on
    // stdout in desktop mode, in the framework log at level E, and to syslog as event 130.
    cfg.initFromLines({});
    SyslogSink sink;
    LogCapture log;
    SPApp app;
    // Desktop mode is switched on only around the call and switched off before any check, so a
    // failing expectation does not leave the global set for later tests.
    prx_app::runningInDesktop = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(app.startRunning(4321), 2);
    std::string out = testing::internal::GetCapturedStdout();
    prx_app::runningInDesktop = false;
    EXPECT_NE(out.find("* Broker Port: 4321\n*\n"), std::string::npos) << out;
    EXPECT_NE(out.find("APP:"), std::string::npos) << out;
    EXPECT_NE(out.find(" fatal error NULL context manager"), std::string::npos) << out;
    std::vector<std::string> e = log.texts("APP", 'E');
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], "fatal error NULL context manager");
    bool found = false;
    for (const std::string& msg : sink.messages())
        if (msg.find("evento=130 mensagem=\"APP:") == 0 && msg.find(" fatal error NULL context manager\"") != std::string::npos)
            found = true;
    EXPECT_TRUE(found);
}

TEST(PrxAppStandalone, RunWaitsUntilQuitAndShellAnswers) {
    cfg.initFromLines({});
    QUApp app;
    int result = -100;
    // Port 0 opens no listener; quit is called only after the manager reports running, so the test
    // checks that run returns after quit instead of racing its start.
    std::thread runner([&] { result = app.run(0); });  // port 0: no listener
    // run returns only after quit.
    while (!prx_app::contextManager->isRunning()) std::this_thread::yield();
    app.quit();
    runner.join();
    EXPECT_EQ(result, 0);

    // The shell reads one command per line: info prints the dashed report, and stop prints both
    // stop lines and leaves the manager not running; no output is checked for the word "nothing".
    std::istringstream in("info\nnothing\nstop\n");
    std::ostringstream out;
    app.runShell(in, out);
    const std::string text = out.str();
    EXPECT_NE(text.find("* ------"), std::string::npos);
    EXPECT_NE(text.find("* stopping application"), std::string::npos);
    EXPECT_NE(text.find("* stopped application"), std::string::npos);
    EXPECT_FALSE(prx_app::contextManager->isRunning());
}
