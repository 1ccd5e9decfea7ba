// The firewall rule set-up: the runner with real processes (Wine's netsh and
// cmd), and configureFirewall's decisions with the machine's calls replaced.
#include "gateway/windows/firewall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/model/firewall_args.h"
#include "nmb/base/platform.h"
#include "nmb/base/util.h"
#include "support/log_capture.h"
#include "windows/event_log_file.h"

namespace {

using namespace gateway::firewall;

// The real runner starts the program with the given command line and hands back its exit code
// unchanged, so `exit 7` gives 7 and `exit 0` gives 0. A program that cannot be started gives -1.
TEST(FirewallRunner, RunsWithoutAShellAndReadsTheExitCode) {
    char sys[MAX_PATH];
    UINT n = GetSystemDirectoryA(sys, sizeof sys);
    ASSERT_GT(n, 0u);
    const std::string cmd = std::string(sys) + "\\cmd.exe";
    EXPECT_EQ(runAndWait(cmd, "cmd /c exit 7"), 7);
    EXPECT_EQ(runAndWait(cmd, "cmd /c exit 0"), 0);
    EXPECT_EQ(runAndWait(std::string(sys) + "\\no-such-program.exe", "x"), -1);
    EXPECT_EQ(netshPath(), std::string(sys) + "\\netsh.exe");
}

TEST(FirewallRunner, TheSystemsNetshRunsBothCommands) {
    // Wine's netsh accepts both commands and changes nothing; on Windows
    // this needs an administrator. What it answers is printed, not assumed.
    const int rc = runFirewallCommands("Dalvo Broker CG test", "C:\\Program Files\\Dalvo Client\\client.exe");
    // What netsh answers depends on the rights of the account, so the code is only printed. Only
    // -1, meaning nothing could be run, counts as a failure.
    std::printf("netsh add answered %d\n", rc);
    EXPECT_NE(rc, -1);
}

struct Run {
    std::string program, line;
};
// Every call of the fake runner is recorded in order, so a case can check the program and line of
// the delete (index 0) and of the add (index 1).
std::vector<Run> g_runs;
int g_deleteAnswer = 0, g_addAnswer = 0;
bool g_admin = true;
bool g_pathFits = true;
std::string g_path = "C:\\PROGRA~1\\Dalvo\\client.exe";

int fakeRun(const std::string& program, const std::string& line) {
    g_runs.push_back({program, line});
    // The first recorded call answers with g_deleteAnswer and every later call with g_addAnswer.
    // Each case therefore clears g_runs first, so the delete is again the first call.
    return g_runs.size() == 1 ? g_deleteAnswer : g_addAnswer;
}
bool fakeAdmin() { return g_admin; }
bool fakeProgramPath(std::string* p) {
    *p = g_path;
    return true;
}
// This fake always gives the long spelling and returns g_pathFits. Returning false makes
// configureFirewall refuse, as the "long path" case shows.
bool fakeLongPath(const std::string&, std::string* l) {
    *l = "C:\\Program Files\\Dalvo\\client.exe";
    return g_pathFits;
}

class FirewallConfigure : public ::testing::Test {
protected:
    // Every answer is reset before the table is installed, so values set by an earlier test or
    // case cannot leak into this one.
    void SetUp() override {
        g_runs.clear();
        g_deleteAnswer = g_addAnswer = 0;
        g_admin = g_pathFits = true;
        SystemCalls c = {fakeRun, fakeAdmin, fakeProgramPath, fakeLongPath};
        setSystemCallsForTest(&c);
    }
    void TearDown() override { setSystemCallsForTest(nullptr); }
    std::string events() { return m_events.text(); }
    // Built per test: the constructor points the system log at a temporary file, and the
    // destructor points it away again and deletes the file.
    win_test::EventLogFile m_events{"firewall_events"};
};

TEST_F(FirewallConfigure, DeleteThenAddWithTheLongPathAndTheOutcomeInTheEventLog) {
    struct Case {
        int deleteAnswer, addAnswer, result;
        std::string lastEvent;
    } cases[] = {
        {0, 0, 0, "firewall created rule Dalvo CG C:\\PROGRA~1\\Dalvo\\client.exe"},
        {1, 0, 0, "firewall created rule Dalvo CG C:\\PROGRA~1\\Dalvo\\client.exe"},  // no old rule
        {0, 5, 1, "firewall returned error 5 Dalvo CG C:\\PROGRA~1\\Dalvo\\client.exe"},
    };
    for (const Case& c : cases) {
        g_runs.clear();
        m_events.clear();
        g_deleteAnswer = c.deleteAnswer;
        g_addAnswer = c.addAnswer;
        nmb_test::LogCapture log;
        EXPECT_EQ(configureFirewall("Dalvo CG"), c.result);
        ASSERT_EQ(g_runs.size(), 2u);
        EXPECT_EQ(g_runs[0].program, netshPath());
        EXPECT_EQ(g_runs[0].line, "netsh advfirewall firewall delete rule profile=any name=\"Dalvo CG\"");
        EXPECT_EQ(g_runs[1].line,
                  "netsh advfirewall firewall add rule action=allow profile=any protocol=any enable=yes "
                  "direction=in name=\"Dalvo CG\" program=\"C:\\Program Files\\Dalvo\\client.exe\"");
        std::string ev = events();
        EXPECT_NE(ev.find("evento=030 mensagem=\"firewall deleting old rule 'Dalvo CG'\""), std::string::npos) << ev;
        EXPECT_NE(ev.find("firewall criando nova regra 'Dalvo CG' para programa 'C:\\Program Files\\Dalvo\\client.exe'"),
                  std::string::npos)
            << ev;
        // Matching the closing quote and the newline makes the expected text the whole message of
        // that event, not a prefix of it.
        EXPECT_NE(ev.find("mensagem=\"" + c.lastEvent + "\"\n"), std::string::npos) << ev;
        // Each run leaves exactly two WFW lines in the captured log, one per command.
        EXPECT_EQ(log.count("WFW"), 2) << log.text();
    }
}

TEST_F(FirewallConfigure, RefusalsRunNothing) {
    struct Case {
        const char* name;
        bool admin, pathFits;
        std::string rule;
        int result;
        std::string event;
    } cases[] = {
        {"not an administrator", false, true, "Dalvo CG", 0,
         "firewall not running as administrator, won't be configured"},
        {"long path", true, false, "Dalvo CG", 1,
         "firewall won't create rule because program name is invalid C:\\PROGRA~1\\Dalvo\\client.exe"},
        {"quote in the rule", true, true, "x\" dir=out program=\"C:\\evil.exe", 1,
         "firewall won't create rule because rule name is invalid (contains a double quote)"},
        {"line end in the rule", true, true, "x\r\ny", 1,
         "firewall won't create rule because rule name is invalid (contains a control character)"},
    };
    for (const Case& c : cases) {
        g_runs.clear();
        m_events.clear();
        g_admin = c.admin;
        g_pathFits = c.pathFits;
        EXPECT_EQ(configureFirewall(c.rule), c.result) << c.name;
        // Every refusal comes before any command runs. Not being an administrator gives 0, while a
        // bad path or rule name gives 1.
        EXPECT_TRUE(g_runs.empty()) << c.name;
        EXPECT_NE(events().find(c.event), std::string::npos) << c.name << ": " << events();
    }
    // The runner refuses on its own too.
    g_admin = g_pathFits = true;
    // The runner itself refuses a path ending in a separator, or a null path, with -1 before
    // anything is recorded.
    EXPECT_EQ(runFirewallCommands("rule", "C:\\dir\\"), -1);
    EXPECT_EQ(runFirewallCommands("rule", nullptr), -1);
    EXPECT_TRUE(g_runs.empty());
}

}  // namespace
