// The soak program's command line: --help prints the usage and runs
// nothing; an unknown option, an option without its value or a value that
// is not a number in range is refused with the usage, never run with
// defaults.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

namespace {

const std::string kSoak = std::string(NMB_TEST_BINARY_DIR) + "/soak";

}  // namespace

TEST(SoakArguments, HelpPrintsTheUsageAndWrongArgumentsAreRefused) {
    struct Case {
        const char* args;
        int status;
    } cases[] = {
        {"--help", 0},
        {"-h", 0},
        {"--sessions 4 --help", 0},
        {"--sessions", 2},
        {"--sessions 4 --seed", 2},
        {"--minutes", 2},
        {"extra", 2},
        {"--bogus 1", 2},
        {"--sessions four", 2},
        {"--sessions 0", 2},
        {"--sessions 4x", 2},
        {"--breaks -5", 2},
        {"--minutes 0", 2},
        {"--seed 99999999999", 2},
    };
    const std::string emulator = NMB_TEST_EMULATOR;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        // Bounded: a run that ignored its arguments would soak for half an hour.
        std::string out = test_support::runCommand("timeout -s KILL 60 " + emulator + " " + kSoak + " " + c.args +
                                                       " 2>&1 </dev/null",
                                                   &status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find("usage: soak [--sessions N]"), std::string::npos) << out;
    }
}
