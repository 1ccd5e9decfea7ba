// Checks of a fuzz target: a broken promise aborts, so that libFuzzer keeps
// the input and reports it like a crash.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "nmb/base/util.h"

namespace fuzz_check {

[[noreturn]] inline void fail(const char* what, int line) {
    std::fprintf(stderr, "contract broken (line %d): %s\n", line, what);
    std::abort();
}

// Code that echoes on standard output or writes to the system log would
// drown libFuzzer's own output: both go nowhere (once per process).
inline void quietOutput() {
    static bool done = false;
    if (done) return;
    done = true;
    int fd = ::open("/dev/null", O_WRONLY);
    if (fd >= 0) ::dup2(fd, 1);
    nmb_util::setSystemLogPath("/nonexistent/fuzz-log");
}

}  // namespace fuzz_check

#define EXPECT(cond)                                    \
    do {                                                \
        if (!(cond)) fuzz_check::fail(#cond, __LINE__); \
    } while (0)
