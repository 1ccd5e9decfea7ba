// Chains on the engine over loopback sockets: clients and an echo server of
// one process, both through TLS with frames inside it (or frames alone),
// many connections at once, so that completions and deferred work of the
// chains meet on the engine's and the task pool's workers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/core/message.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/protocols/nmb_ssl.h"
#include "nmb/core/socket_layer.h"
#include "support/child_process.h"
#include "tests/nmb/protocols/engine_harness.h"

namespace {

// Each client sends messages 0 to 29; message i carries i * 997 filler bytes, so the later ones
// are larger than the 8192 bytes each read asks for.
constexpr int kMessages = 30;

// One tally is shared by every context on the engine's workers, hence the atomics; clients count
// finished and failed, servers count accepted.
struct Tally {
    std::atomic<int> finished{0}, failed{0}, accepted{0};
};

// Server (type 0): echoes. Client (type 1): sends message i, checks its
// echo, sends i + 1; quits after kMessages.
class ChainContext : public Context_t {
public:
    ChainContext(Context_Manager_t* m, char type, Tally* t) : Context_t(m), m_type(type), m_tally(t) {}
    char type() override { return m_type; }
    void Init(bool) override { m_next = 0; }
    // Both sides post a read after the accept or connect, and again after each read they handle;
    // the client also sends its first message there. A context that answers
    // CONTEXT_QUIT_WITH_ERROR or CONTEXT_QUIT_OK ends.
    Nimbo::Context_Evaluate_e execMessage(Message_t* m) override {
        switch (m->m_type) {
            case MSG_ACCEPT:
            case MSG_CONNECT:
                if (m->m_result != 0) return fail();
                if (m_type == 0) ++m_tally->accepted;
                if (m_type == 1 && !sendNext()) return fail();
                return HandleRead(m_mainHandle, 8192) == 0 ? Nimbo::CONTEXT_CONTINUE : fail();
            case MSG_READ:
                // For the server an error or empty read is the peer's end and ends it quietly; for
                // a client it counts as a failure.
                if (m->m_result != 0 || m->m_size == 0) return m_type == 0 ? Nimbo::CONTEXT_QUIT_OK : fail();
                if (m_type == 0) {
                    if (HandleWrite(m_mainHandle, m->m_data, m->m_size) != 0) return fail();
                } else {
                    // sendNext increments after building, so m_next - 1 is the message last sent:
                    // after the connect m_next is 1 and the first echo is checked against
                    // message(0).
                    if (std::string(m->m_data, m->m_size) != message(m_next - 1)) return fail();
                    // Here the echo of message 29 has just matched, so no more is sent.
                    if (m_next == kMessages) {
                        ++m_tally->finished;
                        return Nimbo::CONTEXT_QUIT_OK;
                    }
                    if (!sendNext()) return fail();
                }
                return HandleRead(m_mainHandle, 8192) == 0 ? Nimbo::CONTEXT_CONTINUE : fail();
            case MSG_WRITE:
                return m->m_result == 0 ? Nimbo::CONTEXT_CONTINUE : fail();
            default:
                return Nimbo::CONTEXT_CONTINUE;
        }
    }
    // For example, i = 2 gives "message 2" (9 bytes) plus 1994 'x', 2003 bytes in all.
    static std::string message(int i) { return "message " + std::to_string(i) + std::string(static_cast<size_t>(i) * 997, 'x'); }

private:
    bool sendNext() {
        std::string s = message(m_next++);
        return HandleWrite(m_mainHandle, s.data(), static_cast<unsigned>(s.size())) == 0;
    }
    // Only clients count failures, so finished + failed in waitFor sums clients alone.
    Nimbo::Context_Evaluate_e fail() {
        if (m_type == 1) ++m_tally->failed;
        return Nimbo::CONTEXT_QUIT_WITH_ERROR;
    }
    char m_type;
    Tally* m_tally;
    int m_next = 0;
};

// The manager hands the same Tally pointer to every context it makes, server or client.
typedef nmb_test::ContextsOf<ChainContext, Tally> ChainManager;

class EngineChains : public ::testing::Test {
protected:
    test_support::TempDir dir;
    Tally tally;
    Message_Pool_t messages;
    Handle_Pool_t handles;
    // Declared after the pools and the tally, the manager is destroyed before them; its destructor
    // calls stop.
    ChainManager manager{&messages, &handles, &tally};

    void SetUp() override { ASSERT_EQ(manager.start(), 0); }
    // Waits up to 10000 ms for the engine to go idle after stopping.
    void TearDown() override {
        manager.stop();
        EXPECT_TRUE(nmb::engine::waitIdle(&manager, 10000));
    }

    int listen(Logical_Protocols_Parms* parms) { return nmb_test::listenThrough(manager, parms); }

    void connect(Logical_Protocols_Parms* parms, int port) {
        ASSERT_TRUE(nmb_test::connectThrough(manager, parms, static_cast<unsigned>(port), 1));
    }

    // Polls every 5 ms for up to 120 s; true once every client has finished or failed, so the
    // callers check the counts separately.
    bool waitFor(int clients) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end) {
            if (tally.finished + tally.failed >= clients) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

}  // namespace

TEST_F(EngineChains, ManyTlsConnectionsWithFramesInside) {
    // Makes a self-signed P-256 certificate and key for localhost in the temporary directory with
    // the openssl command, which must be on the path.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                           dir.path() + "/key.pem -out " + dir.path() + "/cert.pem >/dev/null 2>&1")
                              .c_str()),
              0);
    NMB_SSL_Options o;
    o.caFile = dir.path() + "/cert.pem";
    o.hostName = "localhost";
    NMB_SSL_Context server((dir.path() + "/cert.pem").c_str(), (dir.path() + "/key.pem").c_str(), "SSL/TLS_SERVER",
                           nullptr);
    // The client checks the server's certificate against that same file as its CA, under the name
    // localhost.
    NMB_SSL_Context client(nullptr, nullptr, "SSL/TLS_CLIENT", nullptr, o);
    ASSERT_TRUE(server.isInitializedOK());
    ASSERT_TRUE(client.isInitializedOK());
    Logical_Protocols_Parms serverParms, clientParms;
    // The order of the adds is the order of the layers: TLS first, frames inside it.
    serverParms.addSSL(&server);
    serverParms.addNimbo();
    clientParms.addSSL(&client);
    clientParms.addNimbo();
    int port = listen(&serverParms);
    ASSERT_GT(port, 0);
    const int clients = 12;
    for (int i = 0; i < clients; ++i) connect(&clientParms, port);
    ASSERT_TRUE(waitFor(clients)) << tally.finished << " " << tally.failed << " " << tally.accepted;
    EXPECT_EQ(tally.finished.load(), clients);
    EXPECT_EQ(tally.failed.load(), 0);
    EXPECT_EQ(tally.accepted.load(), clients);
    // Stops the manager while the SSL contexts and parameter lists, locals given to the chains by
    // pointer, still exist.
    manager.stop();
}

// One parameter list serves both sides; accepts are not checked here.
TEST_F(EngineChains, FramesAlone) {
    Logical_Protocols_Parms parms;
    parms.addNimbo();
    int port = listen(&parms);
    ASSERT_GT(port, 0);
    const int clients = 12;
    for (int i = 0; i < clients; ++i) connect(&parms, port);
    ASSERT_TRUE(waitFor(clients));
    EXPECT_EQ(tally.finished.load(), clients);
    EXPECT_EQ(tally.failed.load(), 0);
    manager.stop();
}
