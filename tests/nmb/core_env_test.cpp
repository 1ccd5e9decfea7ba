// Every test of this program runs with the pools' retry pauses cut to
// nothing; a test that looks at the pauses installs its own recorder.
#include <gtest/gtest.h>

#include "nmb/base/pool_sleep.h"

namespace {

void noSleep(unsigned) {}

class FastPauses : public ::testing::Environment {
public:
    void SetUp() override { nmb::setPoolSleepForTest(noSleep); }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new FastPauses);

}  // namespace
