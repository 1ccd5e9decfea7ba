// The echo program (tools/lp_echo.cpp) the black-box tests run: this
// build's own, or another build of the same program named by NMB_TEST_ECHO
// (the Windows build's lp_echo.exe), started through NMB_TEST_ECHO_LOADER
// when that is set (Wine's loader). Without them, the build's emulator
// (qemu for the i386 build) runs this build's program.
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

inline std::string echoProgram() {
    const char* other = std::getenv("NMB_TEST_ECHO");
    return other && *other ? other : std::string(NMB_TEST_BINARY_DIR) + "/lp_echo";
}

inline std::string echoLoader() {
    const char* other = std::getenv("NMB_TEST_ECHO");
    if (!other || !*other) return NMB_TEST_EMULATOR;
    const char* loader = std::getenv("NMB_TEST_ECHO_LOADER");
    return loader ? loader : "";
}

}  // namespace test_support
