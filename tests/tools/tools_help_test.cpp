// Every program and script of tools/ answers --help and -h with its usage on
// standard output and status 0, running nothing; and refuses an argument it
// does not know with its usage on standard error, nothing on standard
// output, and status 2, before it sets up, builds or measures anything.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/child_process.h"

namespace {

enum Kind { PROGRAM, BASH, PYTHON };

struct Tool {
    const char* name;  // the file name in tools/ (a program: its source's name)
    Kind kind;
};

const Tool kTools[] = {
    {"bench_broker", PROGRAM},   {"bench_engine", PROGRAM},     {"bench_gateway", PROGRAM},
    {"bench_ipc", PROGRAM},      {"bench_parsers", PROGRAM},    {"bench_tls", PROGRAM},
    {"broker_sim", PROGRAM},     {"broker_stub", PROGRAM},      {"gateway_host", PROGRAM},
    {"ipc_peer", PROGRAM},       {"lp_echo", PROGRAM},          {"soak", PROGRAM},
    {"bench.sh", BASH},          {"bench_http.sh", BASH},       {"bench_syscalls.sh", BASH},
    {"fuzz.sh", BASH},           {"relay_cost.sh", BASH},       {"relay_mib_cost.sh", BASH},
    {"run.sh", BASH},            {"setup.sh", BASH},            {"test.sh", BASH},
    {"probe32.sh", BASH},        {"relay_common.sh", BASH},     {"http_cost.sh", BASH},
    {"bench_http_conns.py", PYTHON}, {"bench_http_ttfb.py", PYTHON}, {"bench_tls_bursts.py", PYTHON},
    {"check_layers.py", PYTHON},     {"check_layers_test.py", PYTHON},
};

std::string command(const Tool& t) {
    std::string source = std::string(NMB_TEST_SOURCE_DIR) + "/tools/" + t.name;
    switch (t.kind) {
        case PROGRAM:
            return std::string(NMB_TEST_EMULATOR) + " " + NMB_TEST_BINARY_DIR + "/" + t.name;
        case BASH:
            return "bash " + source;
        case PYTHON:
            return "python3 " + source;
    }
    return std::string();
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome run(const Tool& t, const std::string& args) {
    test_support::TempDir dir;
    Outcome o;
    // Bounded: a tool that ignored its arguments might run a benchmark, a
    // build or a server.
    o.out = test_support::runCommand("timeout -s KILL 60 " + command(t) + " " + args + " </dev/null 2>" + dir.path() +
                                         "/err",
                                     &o.status);
    o.err = test_support::readFile(dir.path() + "/err");
    return o;
}

}  // namespace

TEST(ToolsCommandLine, HelpPrintsTheUsageAndUnknownArgumentsAreRefused) {
    for (const Tool& t : kTools) {
        SCOPED_TRACE(t.name);
        for (const char* help : {"--help", "-h"}) {
            Outcome o = run(t, help);
            EXPECT_EQ(o.status, 0) << help << "\n" << o.out << o.err;
            EXPECT_EQ(o.out.compare(0, 6, "usage:"), 0) << help << "\n" << o.out << o.err;
        }
        Outcome o = run(t, "--no-such-option");
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("usage:"), std::string::npos) << o.err;
    }
}

// A tool added to tools/ needs its row above.
TEST(ToolsCommandLine, EveryToolHasItsRow) {
    std::set<std::string> rows;
    for (const Tool& t : kTools) rows.insert(t.kind == PROGRAM ? std::string(t.name) + ".cpp" : t.name);
    DIR* d = opendir((std::string(NMB_TEST_SOURCE_DIR) + "/tools").c_str());
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        size_t dot = n.rfind('.');
        std::string ext = dot == std::string::npos ? "" : n.substr(dot);
        if (ext != ".cpp" && ext != ".sh" && ext != ".py") continue;
        ++files;
        EXPECT_EQ(rows.count(n), 1u) << n;
    }
    closedir(d);
    EXPECT_EQ(files, static_cast<int>(rows.size()));
}
