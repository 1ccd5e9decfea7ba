// Every parser of outside input costs in proportion to its input: for each
// family of shapes of tools/bench_parsers (many fields, many small frames,
// many pieces, long lines), the cost of four times the input is at most
// about four times the cost. The program measures instructions under
// callgrind where valgrind can run it (a 64-bit build without sanitizers:
// the count does not depend on the machine's load) and the thread's CPU
// time, least of several rounds, elsewhere; it prints every figure, which
// a failure shows.
//
// A thread's CPU time still moves with what runs beside it: a virtual
// processor taken away by the host, or caches and memory shared with
// other programs, charge the thread for time its own work did not take,
// and a run of 25 ms is disturbed where one of 5 ms finds a quiet moment
// between two disturbances. A shape whose timed growth passes the bound
// is measured again, in more rounds at a later moment, and judged on the
// least time of each size over every round: more rounds bring both sizes
// closer to their undisturbed cost, and a quadratic parser's undisturbed
// growth (16 at four times the input) stays beyond the bound however many
// rounds are taken. Instruction counts are the same in every run: never
// measured again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

const std::string kTool = std::string(NMB_TEST_BINARY_DIR) + "/bench_parsers";

const char* const kFamilies[] = {"http_message", "http_parser",   "framing",        "websocket",
                                 "upload",       "remote_reply",  "broker_commands", "broker_config",
                                 "config",       "util",          "ipc_ring",        "tls_server"};

// Measurements after the first, for shapes whose timed growth passed the
// bound, and the rounds of each.
const int kMoreMeasurements = 3;
const char* const kMoreRounds = "9";
// No further measurement starts after this long: a test case has 300 s.
const auto kMeasuringTime = std::chrono::seconds(120);

std::string run(const std::string& args, int* status) {
    // Bounded: a parser that has turned quadratic takes minutes under
    // callgrind at the larger size; the time-out fails the test then.
    return test_support::runCommand("timeout -s KILL 280 " + std::string(NMB_TEST_EMULATOR) + " " + kTool + " " +
                                        args + " 2>&1 </dev/null",
                                    status);
}

// The program's report: how it measured, its bound, and per shape the
// cost at n and at 4n (a shape that failed has no row read).
struct Report {
    bool timed = false;
    double bound = 0;
    struct Row {
        double small = 0, large = 0;
    };
    std::map<std::string, Row> rows;
};

Report parse(const std::string& out, const std::string& family) {
    Report r;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 6, "cost: ") == 0) {
            r.timed = line.find("CPU time") != std::string::npos;
            size_t b = line.rfind("bound ");
            if (b != std::string::npos) r.bound = std::strtod(line.c_str() + b + 6, nullptr);
            continue;
        }
        if (line.compare(0, family.size() + 1, family + ".") != 0) continue;
        std::istringstream fields(line);
        std::string name, n, small, large;
        fields >> name >> n >> small >> large;
        if (small == "failed:" || large.empty()) continue;
        Report::Row& row = r.rows[name];
        row.small = std::strtod(small.c_str(), nullptr);
        row.large = std::strtod(large.c_str(), nullptr);
    }
    return r;
}

class ParserCost : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(ParserCost, GrowsInProportionToItsInput) {
    const std::string family = GetParam();
    const auto started = std::chrono::steady_clock::now();
    int status = -1;
    std::string out = run("--only " + family, &status);
    std::string all = out;
    Report first = parse(out, family);
    ASSERT_NE(out.find("\n" + family + "."), std::string::npos) << out;
    // A run that did not parse what its input holds, or a program that
    // failed otherwise, is not measured again.
    ASSERT_EQ(out.find("failed"), std::string::npos) << out;
    ASSERT_TRUE(status == 0 || status == 1) << "status " << status << "\n" << out;
    ASSERT_GT(first.bound, 0) << out;

    // The least time of each size over every measurement.
    std::map<std::string, Report::Row> least = first.rows;
    auto beyond = [&] {
        std::vector<std::string> names;
        for (const auto& s : least)
            if (s.second.small <= 0 || s.second.large > s.second.small * first.bound) names.push_back(s.first);
        return names;
    };
    std::vector<std::string> over = beyond();
    for (int again = 0; again < kMoreMeasurements && first.timed && !over.empty() &&
                        std::chrono::steady_clock::now() - started < kMeasuringTime;
         ++again) {
        // A moment later: a disturbance is often over by then.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::string names;
        for (const std::string& s : over) names += (names.empty() ? "" : ",") + s;
        std::cout << "beyond the bound so far, measured again: " << names << std::endl;
        out = run("--only " + names + " --rounds " + kMoreRounds, &status);
        all += "measured again:\n" + out;
        Report more = parse(out, family);
        ASSERT_EQ(out.find("failed"), std::string::npos) << all;
        ASSERT_TRUE(status == 0 || status == 1) << "status " << status << "\n" << all;
        for (const std::string& s : over) {
            auto row = more.rows.find(s);
            ASSERT_NE(row, more.rows.end()) << s << " not measured again\n" << all;
            least[s].small = std::min(least[s].small, row->second.small);
            least[s].large = std::min(least[s].large, row->second.large);
        }
        over = beyond();
    }
    std::string growths;
    for (const auto& s : least)
        growths += s.first + " " + std::to_string(s.second.large / s.second.small) + "\n";
    EXPECT_TRUE(over.empty()) << "growth beyond the bound of " << first.bound
                              << (first.timed ? " (least time of each size over every round)" : "") << ":\n"
                              << growths << all;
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
