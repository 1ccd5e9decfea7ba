// Helpers of the inter-process tests: names unique to the run, the objects
// of /dev/shm that carry them, and the peer program.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "nmb/base/exec_info.h"
#include "nmb/core/message.h"
#include "support/child_process.h"

namespace ipc_test {

// A message outside any pool that gives its heap buffer back.
struct Msg : Message_t {
    ~Msg() { freeDataBuffer(); }
};

// "<prefix><pid>r<random>": no two runs (or test processes) share it.
inline std::string uniqueName(const std::string& prefix) {
    static std::random_device rd;
    return prefix + std::to_string(getpid()) + "r" + std::to_string(rd() % 1000000);
}

// Entries of /dev/shm whose name contains the text.
inline std::vector<std::string> shmEntries(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& e : test_support::TempDir::listOf("/dev/shm"))
        if (e.find(text) != std::string::npos) out.push_back(e);
    return out;
}

inline bool shmHas(const std::string& entry) {
    return access(("/dev/shm/" + entry).c_str(), F_OK) == 0;
}

// Starts the peer program with the arguments.
inline bool startPeer(test_support::ChildProcess& p, const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(NMB_TEST_BINARY_DIR) + "/ipc_peer"};
    argv.insert(argv.end(), args.begin(), args.end());
    return p.start(argv, {}, NMB_TEST_EMULATOR);
}

// Waits for a line of the peer that starts with the text.
inline bool expectLine(test_support::ChildProcess& p, const std::string& start, int ms = 30000,
                       std::string* got = nullptr) {
    std::string line;
    while (p.readLine(line, ms)) {
        if (got) *got = line;
        if (line.compare(0, start.size(), start) == 0) return true;
    }
    return false;
}

// Removes every object of /dev/shm that carries the text (a test's own).
inline void cleanShm(const std::string& text) {
    for (const std::string& e : shmEntries(text)) unlink(("/dev/shm/" + e).c_str());
}

// Entries of a record with the return code.
inline int countRecords(const ExecutionInfo& info, long code) {
    int n = 0;
    for (const auto& m : info.m_messages)
        if (m->text.find("retCode: " + std::to_string(code) + ",") != std::string::npos) ++n;
    return n;
}
inline bool hasRecord(const ExecutionInfo& info, long code) { return countRecords(info, code) > 0; }

// Removes the test's objects at the end of its scope, whatever happened.
struct Cleanup {
    std::string text;
    explicit Cleanup(std::string t) : text(std::move(t)) {}
    ~Cleanup() { cleanShm(text); }
};

}  // namespace ipc_test
