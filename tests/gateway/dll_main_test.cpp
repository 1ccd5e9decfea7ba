// Start-up and stop, called in the test's own process (each test runs in a
// process of its own: the gateway starts once per process). The
// configuration file and the log live in a temporary directory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "gateway/dll_main.h"
#include "gateway/host_fixture.h"
#include "support/app_capture.h"
#include "support/child_process.h"
#include "tools/sim/broker_sim.h"

using test_support::SyslogSink;
using test_support::TempDir;

namespace {

class DllMainTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
    void TearDown() override {
        dll_main::setEphemeralCallsForTest(nullptr);
        dll_main::setProgramDirectoryForTest("");
    }

    // The configuration file of the given lines, the log into gw.log at
    // every level up to D.
    void configure(const std::vector<std::string>& lines) {
        std::string text = "LOG_NAME " + logPath() + "\nLOG_LEVEL 31\n";
        for (const std::string& l : lines) text += l + "\n";
        ASSERT_TRUE(dir.write("dalvo_broker_cg.ini", text));
        dll_main::setProgramDirectoryForTest(dir.path());
    }
    std::string logPath() const { return dir.path() + "/gw.log"; }
    // The texts of the log lines of a tag and level ("WDL", 'E').
    std::vector<std::string> logTexts(const std::string& tag, char level) const {
        return gateway_test::logTexts(test_support::readFile(logPath()), tag, level);
    }
    bool logHas(const std::string& tag, char level, const std::string& text) const {
        for (const std::string& t : logTexts(tag, level))
            if (t == text) return true;
        return false;
    }

    TempDir dir;
};

// ---- the listener on a system-chosen port: every failure closes its socket ---

struct EphemeralFailure {
    const char* name;
    const char* step;  // the call that fails
    int error;
    const char* line;  // its log line (level E, or N for the socket)
    char level;
};

std::atomic<int> g_fd{-1};
ino_t g_inode = 0;
const EphemeralFailure* g_case = nullptr;

int failingSocket(int d, int t, int p) {
    if (std::strcmp(g_case->step, "socket") == 0) {
        errno = g_case->error;
        return -1;
    }
    int fd = ::socket(d, t, p);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) g_inode = st.st_ino;
    g_fd = fd;
    return fd;
}
int failingBind(int fd, const sockaddr* a, socklen_t l) {
    if (std::strcmp(g_case->step, "bind") == 0) {
        errno = g_case->error;
        return -1;
    }
    return ::bind(fd, a, l);
}
int failingGetsockname(int fd, sockaddr* a, socklen_t* l) {
    if (std::strcmp(g_case->step, "getsockname") == 0) {
        errno = g_case->error;
        return -1;
    }
    return ::getsockname(fd, a, l);
}
bool failingNonBlocking(void* s) {
    if (std::strcmp(g_case->step, "nonblock") == 0) {
        errno = g_case->error;
        return false;
    }
    int fd = *static_cast<int*>(s);
    return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}
int failingListen(int fd, int backlog) {
    if (std::strcmp(g_case->step, "listen") == 0) {
        errno = g_case->error;
        return -1;
    }
    return ::listen(fd, backlog);
}

// The descriptor made by the test's socket call is closed (or now names
// another file).
bool recordedSocketClosed() {
    int fd = g_fd.load();
    if (fd < 0) return true;
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno == EBADF;
    return st.st_ino != g_inode;
}

const EphemeralFailure kEphemeralFailures[] = {
    {"Socket", "socket", EMFILE, "error when creating socket: 24", 'N'},
    {"Bind", "bind", EADDRINUSE, "error in 'bind' of ephemeral port: ( 98,0)", 'E'},
    {"Getsockname", "getsockname", ENOBUFS, "error in 'getsockname' of ephemeral port: 105", 'E'},
    {"NonBlocking", "nonblock", EBADF, "error when making socket non-blocking: 9", 'E'},
    {"Listen", "listen", EADDRINUSE, "error when starting listener: 98", 'E'},
};

void PrintTo(const EphemeralFailure& f, std::ostream* os) { *os << f.name; }

class EphemeralFailureTest : public DllMainTest, public ::testing::WithParamInterface<EphemeralFailure> {};

TEST_P(EphemeralFailureTest, FailsWithTheErrorAndClosesTheSocket) {
    g_case = &GetParam();
    dll_main::EphemeralCalls calls = {failingSocket, failingBind, failingGetsockname, failingNonBlocking,
                                      failingListen};
    dll_main::setEphemeralCallsForTest(&calls);
    configure({"USE_PREDEFINED_PORT 0"});

    unsigned short port = 0;
    EXPECT_EQ(dll_main::startClientProxy("127.0.0.1", 7, &port), GetParam().error);
    EXPECT_TRUE(recordedSocketClosed());
    if (std::strcmp(GetParam().step, "listen") == 0) {
        // The port was known, and handed out, before the step that failed.
        EXPECT_NE(port, 0);
    }
    // A failed start stays failed: the same error, port 0.
    unsigned short again = 1234;
    EXPECT_EQ(dll_main::startClientProxy("127.0.0.1", 7, &again), GetParam().error);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(dll_main::stopClientProxy(), 0);

    EXPECT_TRUE(logHas("WDL", GetParam().level, GetParam().line)) << test_support::readFile(logPath());
    EXPECT_TRUE(logHas("WDL", 'E', "error when starting broker: " + std::to_string(GetParam().error)));
    EXPECT_FALSE(logHas("WDL", 'N', "broker client started operation"));
}

INSTANTIATE_TEST_SUITE_P(Steps, EphemeralFailureTest, ::testing::ValuesIn(kEphemeralFailures),
                         [](const ::testing::TestParamInfo<EphemeralFailure>& i) { return i.param.name; });

// ---- results of repeated calls ------------------------------------------------

TEST_F(DllMainTest, NullArgumentsAreRefusedWithoutUsingTheStart) {
    configure({"PORT_RANGE 0"});
    unsigned short port = 77;
    EXPECT_EQ(dll_main::startClientProxy(nullptr, 7, &port), EINVAL);
    EXPECT_EQ(port, 77);
    EXPECT_EQ(dll_main::startClientProxy("127.0.0.1", 7, nullptr), EINVAL);
    EXPECT_EQ(dll_main::stopClientProxy(), 0);  // nothing runs yet
    dll_main::setLogFunc(nullptr);

    ASSERT_EQ(dll_main::startClientProxy("127.0.0.1", 7, &port), 0);
    EXPECT_NE(port, 0);
    EXPECT_TRUE(gateway_test::listensOnLoopbackOnly(port));
    EXPECT_EQ(dll_main::startClientProxy("127.0.0.1", 7, nullptr), EINVAL);
}

TEST_F(DllMainTest, RepeatedStartWhileRunningThenStopped) {
    configure({"PORT_RANGE 0"});
    unsigned short port = 0;
    ASSERT_EQ(dll_main::startClientProxy("127.0.0.1", 7, &port), 0);
    ASSERT_NE(port, 0);
    unsigned short again = 0;
    EXPECT_EQ(dll_main::startClientProxy("10.1.1.1", 9, &again), 0);
    EXPECT_EQ(again, port);
    EXPECT_EQ(dll_main::stopClientProxy(), 0);
    again = 1;
    EXPECT_EQ(dll_main::startClientProxy("127.0.0.1", 7, &again), dll_main::START_STOPPED);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(dll_main::stopClientProxy(), 0);
    // The repeated calls logged nothing of their own.
    EXPECT_EQ(logTexts("WDL", 'N').size(), 4u) << test_support::readFile(logPath());
    EXPECT_EQ(logTexts("APP", 'W').size(), 2u);
}

TEST_F(DllMainTest, LongHostIsCutInTheConfigurationAndLoggedWhole) {
    configure({"PORT_RANGE 0"});
    const std::string host(100, 'h');
    unsigned short port = 0;
    ASSERT_EQ(dll_main::startClientProxy(host.c_str(), 4000, &port), 0);
    EXPECT_EQ(std::string(cfg.REMOTE_SERVER_NAME), host.substr(0, 80));
    EXPECT_EQ(cfg.REMOTE_SERVER_PORT, 4000);
    EXPECT_TRUE(logHas("WDL", 'N', "using broker server " + host + ":4000"));
    EXPECT_TRUE(logHas("WDL", 'W', "broker server name longer than 80 characters, using " + host.substr(0, 80)));
    dll_main::stopClientProxy();
}

TEST_F(DllMainTest, FileValuesOverrideTheCaller) {
    configure({"REMOTE_SERVER_NAME broker.example", "REMOTE_SERVER_PORT 4444", "PORT_RANGE 0"});
    unsigned short port = 0;
    ASSERT_EQ(dll_main::startClientProxy("caller.example", 7, &port), 0);
    EXPECT_STREQ(cfg.REMOTE_SERVER_NAME, "broker.example");
    EXPECT_EQ(cfg.REMOTE_SERVER_PORT, 4444);
    // The log names the caller's values.
    EXPECT_TRUE(logHas("WDL", 'N', "using broker server caller.example:7"));
    EXPECT_TRUE(logHas("CFC", 'N', "REMOTE_SERVER_NAME=broker.example"));
    dll_main::stopClientProxy();
}

// ---- predefined ports ---------------------------------------------------------

// Busy predefined ports are tried in order, then a port of the system's
// choice on 127.0.0.1 is taken (and not stored as the local port).
TEST_F(DllMainTest, BusyPredefinedPortsFallBackToAnEphemeralPort) {
    const unsigned short base = gateway_test::freePortRange(2);
    ASSERT_NE(base, 0);
    gateway_test::PortHolder busy;
    ASSERT_TRUE(busy.hold(base));
    ASSERT_TRUE(busy.hold(static_cast<unsigned short>(base + 1)));
    configure({"PORT_BASE " + std::to_string(base), "PORT_RANGE 2"});
    unsigned short port = 0;
    ASSERT_EQ(dll_main::startClientProxy("127.0.0.1", 7, &port), 0);
    EXPECT_NE(port, 0);
    EXPECT_NE(port, base);
    EXPECT_NE(port, base + 1);
    EXPECT_EQ(cfg.LOCAL_SERVER_PORT, 0xFFFF);
    EXPECT_TRUE(gateway_test::listensOnLoopbackOnly(port));
    const std::string b0 = std::to_string(base), b1 = std::to_string(base + 1);
    const std::vector<std::string> expected = {"starting context manager",
                                               "trying another local port " + b0 + " 1/2",
                                               "error using port (98," + b0 + ")",
                                               "trying another local port " + b1 + " 2/2",
                                               "error using port (98," + b1 + ")",
                                               "predefined ports unavailable, trying ephemeral ports",
                                               "using ephemeral port " + std::to_string(port),
                                               "creating handle for listener",
                                               "creating thread pool for listener",
                                               "starting listener",
                                               "preparing context for connection in accept",
                                               "ok, started context manager",
                                               "broker using local port: " + std::to_string(port)};
    EXPECT_EQ(logTexts("WDL", 'D'), expected) << test_support::readFile(logPath());
    dll_main::stopClientProxy();
}

// ---- the relay through the listener ------------------------------------------

// The listener on a system-chosen port keeps accepting: one connection after
// another, and several at once, each relayed to the broker. After the stop
// nothing listens.
TEST_F(DllMainTest, EphemeralListenerServesEveryConnectionUntilStopped) {
    broker_sim::BrokerSim sim;
    ASSERT_TRUE(sim.start());
    configure({"USE_PREDEFINED_PORT 0"});
    unsigned short port = 0;
    ASSERT_EQ(dll_main::startClientProxy("127.0.0.1", sim.port(), &port), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(gateway_test::echoThrough(port, "sequential " + std::to_string(i))) << i;
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&, i] { ok += gateway_test::echoThrough(port, "parallel " + std::to_string(i)) ? 1 : 0; });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(dll_main::stopClientProxy(), 0);
    EXPECT_TRUE(gateway_test::refused(port));
}

namespace {
std::atomic<int> g_backlog{-1};
int recordingListen(nmb::sock_t fd, int backlog) {
    g_backlog = backlog;
    return ::listen(fd, backlog);
}
}  // namespace

// The listener on a system-chosen port has the backlog of the predefined
// ones: a client opening a thousand sessions at once finds room for every
// handshake (with a backlog of 128 the kernel dropped SYNs into retries of a
// second).
TEST_F(DllMainTest, EphemeralListenerHasRoomForAThousandConnectsAtOnce) {
    dll_main::EphemeralCalls calls = {nullptr, nullptr, nullptr, nullptr, recordingListen};
    dll_main::setEphemeralCallsForTest(&calls);
    configure({"USE_PREDEFINED_PORT 0"});
    unsigned short port = 0;
    ASSERT_EQ(dll_main::startClientProxy("127.0.0.1", 7, &port), 0);
    EXPECT_GE(g_backlog.load(), 1000);
    EXPECT_GE(g_backlog.load(), SOMAXCONN);
    EXPECT_EQ(dll_main::stopClientProxy(), 0);
}

TEST_F(DllMainTest, PredefinedListenerIsClosedByTheStop) {
    const unsigned short base = gateway_test::freePortRange(3);
    ASSERT_NE(base, 0);
    configure({"PORT_BASE " + std::to_string(base), "PORT_RANGE 3"});
    unsigned short port = 0;
    ASSERT_EQ(dll_main::startClientProxy("127.0.0.1", 7, &port), 0);
    EXPECT_EQ(port, base);
    EXPECT_EQ(cfg.LOCAL_SERVER_PORT, base);
    EXPECT_TRUE(gateway_test::listensOnLoopbackOnly(port));
    EXPECT_EQ(dll_main::stopClientProxy(), 0);
    EXPECT_TRUE(gateway_test::refused(port));
}

TEST_F(DllMainTest, LogFileNameAndSystemLog) {
    SyslogSink sink;
    configure({"PORT_RANGE 0"});
    unsigned short port = 0;
    ASSERT_EQ(dll_main::startClientProxy("127.0.0.1", 7, &port), 0);
    dll_main::stopClientProxy();
    const std::vector<std::string> m = sink.messages();
    bool found = false;
    for (const std::string& s : m)
        if (s == "evento=140 mensagem=\"using log file *" + logPath() + "\"") found = true;
    EXPECT_TRUE(found);
    EXPECT_TRUE(logHas("WDL", 'N', "broker client using local port: " + std::to_string(port)));
}

}  // namespace
