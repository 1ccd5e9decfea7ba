// Every parser of outside input costs in proportion to its input: for each
// family of shapes of tools/bench_parsers (many fields, many small frames,
// many pieces, long lines), the cost of four times the input is at most
// about four times the cost. The program measures instructions under
// callgrind where valgrind can run it (a 64-bit build without sanitizers:
// the count does not depend on the machine's load) and the thread's CPU
// time, least of several rounds, elsewhere; it prints every figure, which
// a failure shows.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/child_process.h"

namespace {

const std::string kTool = std::string(NMB_TEST_BINARY_DIR) + "/bench_parsers";

const char* const kFamilies[] = {"http_message", "http_parser",   "framing",        "websocket",
                                 "upload",       "remote_reply",  "broker_commands", "broker_config",
                                 "config",       "util",          "ipc_ring",        "tls_server"};

std::string run(const std::string& args, int* status) {
    // Bounded: a parser that has turned quadratic takes minutes under
    // callgrind at the larger size; the time-out fails the test then.
    return test_support::runCommand("timeout -s KILL 280 " + std::string(NMB_TEST_EMULATOR) + " " + kTool + " " +
                                        args + " 2>&1 </dev/null",
                                    status);
}

class ParserCost : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(ParserCost, GrowsInProportionToItsInput) {
    int status = -1;
    std::string out = run(std::string("--only ") + GetParam(), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string("\n") + GetParam() + "."), std::string::npos) << out;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(EveryParser, ParserCost, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A shape added to the program is run by one of the families above.
TEST(ParserCostShapes, EveryShapeBelongsToAFamilyTheTestRuns) {
    int status = -1;
    std::string out = run("--list", &status);
    ASSERT_EQ(status, 0) << out;
    std::set<std::string> families(std::begin(kFamilies), std::end(kFamilies));
    std::istringstream lines(out);
    std::string line;
    int shapes = 0;
    while (std::getline(lines, line)) {
        std::string name = line.substr(0, line.find(' '));
        ASSERT_NE(name.find('.'), std::string::npos) << line;
        EXPECT_EQ(families.count(name.substr(0, name.find('.'))), 1u) << line;
        ++shapes;
    }
    EXPECT_GE(shapes, static_cast<int>(families.size()));
}
