// The log's lock against the handle pool's lock: a stop of the handle pool
// logs while it holds the pool's lock (the engine reports each socket it
// lets go), and a connect that finds its handle gone looks the handle up
// for its error line. The two paths race here; the ThreadSanitizer build
// runs them with its lock-order check, and both lines must reach the file.
#define NMB_LOG_TAG "TST"
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/core/socket_layer.h"

namespace {

class PlainManager : public Context_Manager_t {
public:
    PlainManager(Message_Pool_t* m, Handle_Pool_t* h) : Context_Manager_t(m, h) {}
    ~PlainManager() override { stop(); }
    Context_t* allocNewContext(char) override { return nullptr; }
};

TEST(LogLockOrder, AStopRacingAFailedConnectTakesTheLogAndPoolLocksInOneOrder) {
    char tmpl[] = "/tmp/nmb_lockorder_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    log_nmb::resetForTest();
    log_nmb::setName((dir + "/l_").c_str());
    log_nmb::init(log_nmb::LOG_E | log_nmb::LOG_W | log_nmb::LOG_N | log_nmb::LOG_I, true, nullptr, 0, 0);
    {
        Message_Pool_t messages;
        Handle_Pool_t handles;
        PlainManager manager(&messages, &handles);
        ASSERT_EQ(manager.start(), 0);
        // A socket known to the engine, not in use: the pool's stop closes it.
        Handle_t* h = manager.getHandleToUse(HANDLE_CONNECTING, HANDLE_TYPE_SOCKET);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(SocketCreate(h, true, 0, &manager), 0);
        const unsigned id = h->m_id;
        h->setInUse(false);

        std::atomic<bool> stopped{false};
        std::atomic<int> gone{0};
        std::thread connector([&] {
            // Connects on the handle until it has been found gone a few
            // times after the stop.
            for (int i = 0; i < 100000 && gone.load() < 5; ++i) {
                Message_t* m = manager.getMessageLocked(Message_t::kConnectRequestSize);
                if (!m) break;
                m->m_type = MSG_CONNECT;
                m->m_handleId = id;
                // No host: refused at once while the handle is still open.
                nmb::ConnectRequest none{nullptr, 0};
                std::memcpy(m->m_data, &none, sizeof none);
                bool wasStopped = stopped.load();
                EXPECT_NE(SocketConnect(m), 0);
                if (wasStopped) ++gone;
                m->m_handleId = 0;
                m->freeForUse();
                m->m_lock.unlock();
            }
        });
        handles.stop();
        stopped = true;
        connector.join();
        EXPECT_EQ(gone.load(), 5);
        EXPECT_EQ(h->m_state.load(), HANDLE_CLOSE);
    }
    // Both statements reached the file.
    const std::string name = log_nmb::getName();
    FILE* f = std::fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    EXPECT_NE(text.find(" E SocketConnect INV SKT HNDID: "), std::string::npos) << text;
    EXPECT_NE(text.find(" I nmbRemoveFD fd="), std::string::npos) << text;
    log_nmb::resetForTest();
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
