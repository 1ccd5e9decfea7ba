// The library as a host process sees it: the host program (tools/
// gateway_host) copied into a temporary directory with the configuration
// file beside it, run as a child process that loads libdalvobrokercg.so
// with dlopen. Each scenario is a fresh process.
#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gateway/host_fixture.h"
#include "support/app_capture.h"
#include "support/child_process.h"
#include "tools/sim/broker_sim.h"

using test_support::ChildProcess;
using test_support::SyslogSink;
using test_support::TempDir;

namespace {

const std::string kBinaryDir = NMB_TEST_BINARY_DIR;
const std::string kLibrary = kBinaryDir + "/libdalvobrokercg.so";
const int kWaitMs = 60000;

// One run of the host program.
class HostRun {
public:
    // The host program (and, when copyLibrary, the library) copied into the
    // directory, with the configuration file of the lines unless noIni.
    bool prepare(const std::vector<std::string>& ini, bool noIni = false, bool copyLibrary = false) {
        if (dir.path().empty() || !dir.copyIn(kBinaryDir + "/gateway_host", "gateway_host")) return false;
        m_copyLibrary = copyLibrary;
        if (copyLibrary && !dir.copyIn(kLibrary, "libdalvobrokercg.so")) return false;
        if (noIni) return true;
        std::string text;
        for (const std::string& l : ini) text += l + "\n";
        return dir.write("dalvo_broker_cg.ini", text);
    }

    // Starts the host toward the broker; reads its first line ("local port
    // N" or "start failed: error N"). The environment gets the entries of
    // env.
    bool start(unsigned short brokerPort, const std::vector<std::string>& env = {}) {
        std::vector<std::string> args = {dir.path() + "/gateway_host", "--until-stdin-eof"};
        if (!m_copyLibrary) {
            args.push_back("--lib");
            args.push_back(kLibrary);
        }
        args.push_back("127.0.0.1");
        args.push_back(std::to_string(brokerPort));
        if (!child.start(args, env, NMB_TEST_EMULATOR)) return false;
        // The library's configuration reader echoes on the same output
        // ("* ..." lines) before the host's answer.
        do {
            if (!child.readLine(first, kWaitMs)) return false;
        } while (first.compare(0, 11, "local port ") != 0 && first.compare(0, 13, "start failed:") != 0);
        unsigned p = 0;
        if (std::sscanf(first.c_str(), "local port %u", &p) == 1) port = static_cast<unsigned short>(p);
        return true;
    }

    // Prepared with one predefined port found free and started toward the
    // broker; true when the gateway listens on that port.
    bool startOnOwnPort(unsigned short brokerPort) {
        const unsigned short base = gateway_test::freePortRange(1);
        return base != 0 && prepare({"PORT_BASE " + std::to_string(base), "PORT_RANGE 1"}) && start(brokerPort) &&
               port == base;
    }

    // A line "start" or "stop" for the host; its answer.
    std::string command(const std::string& c) {
        std::string answer;
        if (!child.writeLine(c) || !child.readLine(answer, kWaitMs)) return "";
        return answer;
    }

    // Ends the host through the end of its input; its exit status and last
    // line.
    int finish(std::string* last = nullptr) {
        child.closeStdin();
        std::string line, previous;
        while (child.readLine(line, kWaitMs)) previous = line;
        if (last) *last = previous;
        return child.wait(kWaitMs);
    }

    // The framework log file(s) of the program directory ("qlx_log_...").
    std::vector<std::string> seriesLogs() const {
        std::vector<std::string> out;
        for (const std::string& n : dir.list())
            if (n.compare(0, 8, "qlx_log_") == 0) out.push_back(n);
        return out;
    }
    std::string seriesLog() const {
        std::vector<std::string> l = seriesLogs();
        return l.size() == 1 ? test_support::readFile(dir.path() + "/" + l[0]) : std::string();
    }

    TempDir dir;
    ChildProcess child;
    std::string first;
    unsigned short port = 0;

private:
    bool m_copyLibrary = false;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    for (const std::string& x : v)
        if (x == s) return true;
    return false;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += s + "\n";
    return out;
}

}  // namespace

// ---- exports ----------------------------------------------------------------

TEST(GatewayLibrary, ExportsExactlyTheThreeEntryPoints) {
    const std::string command = "nm -D --defined-only '" + kLibrary + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char value[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", value, type, name) == 3) {
            names.push_back(name);
            EXPECT_STREQ(type, "T") << name;
        } else {
            ADD_FAILURE() << "unexpected nm line: " << line;
        }
    }
    EXPECT_EQ(::pclose(p), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kpx1_setLogFunc", "kpx1_startClientProxy", "kpx1_stopClientProxy"}));
}

// ---- ports ------------------------------------------------------------------

// Without a configuration file: the first predefined port, 51966, on
// 127.0.0.1 only; the library found next to the host program; the log next
// to it too. SIGTERM ends the host after a stop.
TEST(GatewayHost, DefaultsListenOn51966OfLoopback) {
    if (!gateway_test::portFree(51966)) GTEST_SKIP() << "port 51966 is taken by another program";
    HostRun run;
    ASSERT_TRUE(run.prepare({}, true, true));
    ASSERT_TRUE(run.start(7));
    if (run.port != 51966 && !gateway_test::portFree(51966)) {
        // Another program took the port between the check and the start.
        run.finish();
        GTEST_SKIP() << "port 51966 was taken meanwhile";
    }
    EXPECT_EQ(run.first, "local port 51966");
    EXPECT_TRUE(gateway_test::listensOnLoopbackOnly(51966));
    ASSERT_TRUE(run.child.signal(SIGTERM));
    std::string line, last;
    while (run.child.readLine(line, kWaitMs)) last = line;
    EXPECT_EQ(last, "stopped 0");
    EXPECT_EQ(run.child.wait(kWaitMs), 0);
    EXPECT_TRUE(gateway_test::refused(51966));
    EXPECT_EQ(run.seriesLogs().size(), 1u);
}

TEST(GatewayHost, BusyPredefinedPortsAreSkippedInOrder) {
    const unsigned short base = gateway_test::freePortRange(4);
    ASSERT_NE(base, 0);
    gateway_test::PortHolder busy;
    ASSERT_TRUE(busy.hold(base));
    ASSERT_TRUE(busy.hold(static_cast<unsigned short>(base + 1)));
    HostRun run;
    ASSERT_TRUE(run.prepare({"PORT_BASE=" + std::to_string(base), "PORT_RANGE=4", "LOG_LEVEL=31"}));
    ASSERT_TRUE(run.start(7));
    EXPECT_EQ(run.port, base + 2) << run.first;
    EXPECT_TRUE(gateway_test::listensOnLoopbackOnly(run.port));
    EXPECT_EQ(run.finish(), 0);
    const std::vector<std::string> d = gateway_test::logTexts(run.seriesLog(), "WDL", 'D');
    const std::string b0 = std::to_string(base), b1 = std::to_string(base + 1), b2 = std::to_string(base + 2);
    const std::vector<std::string> expected = {"starting context manager",
                                               "trying another local port " + b0 + " 1/4",
                                               "error using port (98," + b0 + ")",
                                               "trying another local port " + b1 + " 2/4",
                                               "error using port (98," + b1 + ")",
                                               "trying another local port " + b2 + " 3/4",
                                               "ok, using local port " + b2};
    EXPECT_EQ(d, expected) << run.seriesLog();
}

TEST(GatewayHost, AllPredefinedPortsBusyGivesAPortOfTheSystemOnLoopback) {
    const unsigned short base = gateway_test::freePortRange(2);
    ASSERT_NE(base, 0);
    gateway_test::PortHolder busy;
    ASSERT_TRUE(busy.hold(base));
    ASSERT_TRUE(busy.hold(static_cast<unsigned short>(base + 1)));
    HostRun run;
    ASSERT_TRUE(run.prepare({"PORT_BASE " + std::to_string(base), "PORT_RANGE 2"}));
    ASSERT_TRUE(run.start(7));
    ASSERT_NE(run.port, 0) << run.first;
    EXPECT_NE(run.port, base);
    EXPECT_NE(run.port, base + 1);
    EXPECT_TRUE(gateway_test::listensOnLoopbackOnly(run.port));
    EXPECT_EQ(run.finish(), 0);
}

TEST(GatewayHost, NoPredefinedPortsGivesAPortOfTheSystemOnLoopback) {
    for (const char* setting : {"PORT_RANGE 0", "USE_PREDEFINED_PORT 0"}) {
        SCOPED_TRACE(setting);
        HostRun run;
        ASSERT_TRUE(run.prepare({setting}));
        ASSERT_TRUE(run.start(7));
        ASSERT_NE(run.port, 0) << run.first;
        EXPECT_TRUE(gateway_test::listensOnLoopbackOnly(run.port));
        EXPECT_EQ(run.finish(), 0);
    }
}

// ---- repeated calls ------------------------------------------------------------

TEST(GatewayHost, SecondStartAnswersTheRunningPortAndStartAfterStopFails) {
    HostRun run;
    ASSERT_TRUE(run.prepare({"PORT_RANGE 0"}));
    ASSERT_TRUE(run.start(7));
    ASSERT_NE(run.port, 0) << run.first;
    const std::string p = std::to_string(run.port);
    EXPECT_EQ(run.command("start"), "start 0 port " + p);
    EXPECT_EQ(run.command("start"), "start 0 port " + p);
    EXPECT_EQ(run.command("stop"), "stop 0");
    // The listener is gone with the stop.
    EXPECT_TRUE(gateway_test::refused(run.port));
    EXPECT_EQ(run.command("start"), "start 108 port 0");  // ESHUTDOWN: no second life
    EXPECT_EQ(run.command("stop"), "stop 0");
    std::string last;
    EXPECT_EQ(run.finish(&last), 0);
    EXPECT_EQ(last, "stopped 0");
}

// ---- the relay ------------------------------------------------------------------

TEST(GatewayHost, RelaysToTheBrokerSimulator) {
    broker_sim::BrokerSim sim;
    ASSERT_TRUE(sim.start());
    HostRun run;
    ASSERT_TRUE(run.startOnOwnPort(sim.port())) << run.first;
    EXPECT_TRUE(gateway_test::echoThrough(run.port, "hello through the gateway"));
    EXPECT_TRUE(gateway_test::echoThrough(run.port, std::string(5000, 'x')));
    EXPECT_EQ(run.finish(), 0);
    EXPECT_GE(sim.counters().sessionsCreated, 2u);
}

// socat with a file on its standard input: it sends the file, shuts its
// write side and prints what comes back until the gateway's end of stream.
TEST(GatewayHost, SocatWithAFileOnItsInputGetsTheWholeEcho) {
    if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
    broker_sim::BrokerSim sim;
    ASSERT_TRUE(sim.start());
    HostRun run;
    ASSERT_TRUE(run.startOnOwnPort(sim.port())) << run.first;
    for (size_t size : {size_t(1000), size_t(20000), size_t(200000)}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + size) % 251);
        const std::string in = run.dir.path() + "/in", out = run.dir.path() + "/out";
        ASSERT_TRUE(run.dir.write("in", data));
        // -t: how long socat keeps reading after its input ended (the
        // gateway's end of stream ends it sooner).
        const std::string command = "timeout 120 socat -t 60 - TCP:127.0.0.1:" + std::to_string(run.port) + " <" +
                                    in + " >" + out;
        EXPECT_EQ(0, std::system(command.c_str())) << size;
        const std::string back = test_support::readFile(out);
        EXPECT_EQ(size, back.size());
        EXPECT_TRUE(back == data) << size;
    }
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(sim.counters().violations, 0u);
}

// The sockets a process holds, by inode ("socket:[N]").
std::vector<std::string> socketsOf(int pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : TempDir::listOf(dir)) {
        char target[256];
        ssize_t n = ::readlink((dir + "/" + fd).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::string(target).compare(0, 7, "socket:") == 0) out.push_back(target);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool subsetOf(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// A stop ends every session at once: each desktop client sees its
// connection end (not only when the host exits), and the host is left with
// no socket of a session or of the listener.
TEST(GatewayHost, StopEndsEverySessionAtOnce) {
    broker_sim::BrokerSim sim;
    ASSERT_TRUE(sim.start());
    HostRun run;
    ASSERT_TRUE(run.startOnOwnPort(sim.port())) << run.first;
    const std::vector<std::string> idle = socketsOf(run.child.pid());

    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        int fd = gateway_test::openEchoed(run.port, "session " + std::to_string(i));
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
    }
    EXPECT_GE(socketsOf(run.child.pid()).size(), idle.size() + 6);

    EXPECT_EQ(run.command("stop"), "stop 0");
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_TRUE(gateway_test::endedWithin(clients[i], 10000)) << i;
        ::close(clients[i]);
    }
    // The listener went with the stop, and no session left a socket.
    EXPECT_TRUE(gateway_test::refused(run.port));
    std::vector<std::string> left = socketsOf(run.child.pid());
    for (int i = 0; i < 1000 && !(subsetOf(left, idle) && left.size() < idle.size()); ++i) {
        ::usleep(10000);
        left = socketsOf(run.child.pid());
    }
    EXPECT_TRUE(subsetOf(left, idle)) << joined(left) << "---\n" << joined(idle);
    EXPECT_LT(left.size(), idle.size());
    EXPECT_EQ(run.finish(), 0);
}

// ---- logs ---------------------------------------------------------------------------

// The framework log next to the program: the configuration dump with the
// version banner and the start-up lines; the system log: the configuration
// events and the dump, with the service's identity.
TEST(GatewayHost, DumpAndSystemLogLines) {
    SyslogSink sink;
    HostRun run;
    // Texts of the configuration with format directives reach both logs as
    // they are.
    ASSERT_TRUE(run.prepare({"PORT_RANGE 0", "REMOTE_SERVER_NAME broker%s%n%x.example", "RETRY_INTERVAL 7"}));
    ASSERT_TRUE(run.start(7, {std::string("DALVO_BROKER_CG_TEST_SYSTEM_LOG=") + sink.path()}));
    ASSERT_NE(run.port, 0) << run.first;
    EXPECT_EQ(run.finish(), 0);

    const std::string log = run.seriesLog();
    ASSERT_FALSE(log.empty()) << joined(run.dir.list());
    const std::vector<std::string> cfc = gateway_test::logTexts(log, "CFC", 'N');
    ASSERT_FALSE(cfc.empty()) << log;
    EXPECT_EQ(cfc[0].compare(0, 45, "application version Equilon 2.1.11b1 rev-2075"), 0) << cfc[0];
    EXPECT_TRUE(contains(cfc, "running as 'dll'")) << log;
    EXPECT_TRUE(contains(cfc, "REMOTE_SERVER_NAME=broker%s%n%x.example")) << log;
    EXPECT_TRUE(contains(cfc, "REMOTE_SERVER_PORT=7")) << log;
    EXPECT_TRUE(contains(cfc, "RETRY_INTERVAL=7")) << log;
    const std::vector<std::string> wdl = gateway_test::logTexts(log, "WDL", 'N');
    const std::vector<std::string> expected = {"starting broker client", "using broker server 127.0.0.1:7",
                                               "broker client using local port: " + std::to_string(run.port),
                                               "broker client started operation"};
    EXPECT_EQ(wdl, expected) << log;
    EXPECT_TRUE(contains(gateway_test::logTexts(log, "APP", 'W'), "stopping context manager..."));

    const std::vector<std::string> m = sink.messages();
    EXPECT_TRUE(contains(m, "evento=010 mensagem=\"starting configuration\"")) << joined(m);
    EXPECT_TRUE(contains(m, "evento=010 mensagem=\"finalized configuration\"")) << joined(m);
    EXPECT_TRUE(contains(m, "evento=020 mensagem=\"REMOTE_SERVER_NAME=broker%s%n%x.example\"")) << joined(m);
    EXPECT_TRUE(contains(m, "evento=020 mensagem=\"RETRY_INTERVAL=7\"")) << joined(m);
    for (const std::string& id : sink.idents()) EXPECT_EQ(id, "DALVO_BROKER_CG");
}

// LOG_NAME: one fixed file, announced on the system log with its "*".
TEST(GatewayHost, LogNameGivesOneFixedFile) {
    SyslogSink sink;
    HostRun run;
    const std::string name = run.dir.path() + "/gateway%s.log";
    ASSERT_TRUE(run.prepare({"PORT_RANGE 0", "LOG_NAME " + name}));
    ASSERT_TRUE(run.start(7, {std::string("DALVO_BROKER_CG_TEST_SYSTEM_LOG=") + sink.path()}));
    ASSERT_NE(run.port, 0) << run.first;
    EXPECT_EQ(run.finish(), 0);
    EXPECT_TRUE(run.seriesLogs().empty());
    const std::string log = test_support::readFile(name);
    EXPECT_TRUE(contains(gateway_test::logTexts(log, "WDL", 'N'), "broker client started operation")) << log;
    EXPECT_TRUE(contains(sink.messages(), "evento=140 mensagem=\"using log file *" + name + "\""))
        << joined(sink.messages());
}

// USER_LOG 0: no log file at all, and the system log says so.
TEST(GatewayHost, UserLogOffWritesNoFile) {
    SyslogSink sink;
    HostRun run;
    ASSERT_TRUE(run.prepare({"PORT_RANGE 0", "USER_LOG 0"}));
    ASSERT_TRUE(run.start(7, {std::string("DALVO_BROKER_CG_TEST_SYSTEM_LOG=") + sink.path()}));
    ASSERT_NE(run.port, 0) << run.first;
    EXPECT_EQ(run.finish(), 0);
    EXPECT_TRUE(run.seriesLogs().empty()) << joined(run.dir.list());
    EXPECT_EQ(run.dir.list().size(), 2u) << joined(run.dir.list());  // the program and its ini
    EXPECT_TRUE(contains(sink.messages(), "evento=140 mensagem=\"will NOT use log file\"")) << joined(sink.messages());
}

// ---- the host program's own errors ------------------------------------------------

TEST(GatewayHost, UsageAndLoadErrors) {
    TempDir dir;
    ASSERT_TRUE(dir.copyIn(kBinaryDir + "/gateway_host", "gateway_host"));
    const std::string host = dir.path() + "/gateway_host";
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{host}, 2},
        {{host, "127.0.0.1"}, 2},
        {{host, "127.0.0.1", "0"}, 2},
        {{host, "127.0.0.1", "70000"}, 2},
        {{host, "--bogus", "127.0.0.1", "7"}, 2},
        // No library next to the program.
        {{host, "127.0.0.1", "7"}, 2},
        {{host, "--lib", dir.path() + "/none.so", "127.0.0.1", "7"}, 2},
    };
    for (const Case& c : cases) {
        ChildProcess child;
        ASSERT_TRUE(child.start(c.args, {}, NMB_TEST_EMULATOR));
        EXPECT_EQ(child.wait(kWaitMs), c.status) << c.args.size();
    }
}

// What the library opens (the listener, the engine's and the timers'
// descriptors, the log file) is closed on exec: the host's child processes
// inherit none of it.
TEST(GatewayHost, DescriptorsAreCloseOnExec) {
    const unsigned short base = gateway_test::freePortRange(1);
    ASSERT_NE(base, 0);
    HostRun run;
    ASSERT_TRUE(run.prepare({"PORT_BASE " + std::to_string(base), "PORT_RANGE 1"}));
    ASSERT_TRUE(run.start(7));
    ASSERT_EQ(run.port, base) << run.first;
    const std::string proc = "/proc/" + std::to_string(run.child.pid());
    int checked = 0;
    bool sawLog = false;
    for (const std::string& fd : TempDir::listOf(proc + "/fd")) {
        char target[512];
        ssize_t n = ::readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
        if (n <= 0 || std::stoi(fd) < 3) continue;
        target[n] = '\0';
        const std::string t = target;
        const bool ours = t.compare(0, 7, "socket:") == 0 || t.compare(0, 11, "anon_inode:") == 0 ||
                          t.find("/qlx_log_") != std::string::npos;
        if (!ours) continue;
        sawLog = sawLog || t.find("/qlx_log_") != std::string::npos;
        const std::string info = test_support::readFile(proc + "/fdinfo/" + fd);
        const size_t at = info.find("flags:");
        ASSERT_NE(at, std::string::npos) << info;
        const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
        EXPECT_NE(flags & 02000000UL, 0UL) << "descriptor " << fd << " -> " << t;
        ++checked;
    }
    EXPECT_TRUE(sawLog);
    EXPECT_GE(checked, 3);
    EXPECT_EQ(run.finish(), 0);
}
