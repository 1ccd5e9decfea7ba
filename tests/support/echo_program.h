// The tool programs the black-box tests run: this build's own, or another
// build of the same program named by an environment variable (the Windows
// build's .exe), started through the loader named by the same variable with
// "_LOADER" added (Wine's loader). Without them, the build's emulator (qemu
// for the i386 build) runs this build's program.
//   NMB_TEST_ECHO, NMB_TEST_ECHO_LOADER: tools/lp_echo.cpp
//   NMB_TEST_BROKER_STUB, NMB_TEST_BROKER_STUB_LOADER: tools/broker_stub.cpp
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

inline std::string toolProgram(const std::string& variable, const char* name) {
    const char* other = std::getenv(variable.c_str());
    return other && *other ? other : std::string(NMB_TEST_BINARY_DIR) + "/" + name;
}

inline std::string toolLoader(const std::string& variable) {
    const char* other = std::getenv(variable.c_str());
    if (!other || !*other) return NMB_TEST_EMULATOR;
    const char* loader = std::getenv((variable + "_LOADER").c_str());
    return loader ? loader : "";
}

inline std::string echoProgram() { return toolProgram("NMB_TEST_ECHO", "lp_echo"); }
inline std::string echoLoader() { return toolLoader("NMB_TEST_ECHO"); }
inline std::string brokerStubProgram() { return toolProgram("NMB_TEST_BROKER_STUB", "broker_stub"); }
inline std::string brokerStubLoader() { return toolLoader("NMB_TEST_BROKER_STUB"); }

}  // namespace test_support
