// Sets up the inbound-allow firewall rule by running netsh twice through CreateProcess, after the
// rule name and program path pass the refusal check. The machine-dependent calls (running a
// program, the administrator check, the program path and its long form) are reached through a
// replaceable table guarded by a mutex. Each run copies the table once, so a test seam changed
// mid-run does not mix old and new calls. Every message goes to the framework log, the event log
// and standard output.
#define NMB_LOG_TAG "WFW"

#include "gateway/windows/firewall.h"

#include "nmb/base/platform.h"

#include <shlobj.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "broker/config/broker_config.h"
#include "gateway/model/firewall_args.h"
#include "nmb/base/log.h"
#include "nmb/base/util.h"

namespace gateway {
namespace firewall {

namespace {

constexpr int kEventFirewall = 30;
constexpr DWORD kPathRoom = 260;
// Two minutes for one netsh run, after which runAndWait terminates it.
constexpr DWORD kRunLimitMs = 120000;

bool realIsAdmin() { return IsUserAnAdmin() != FALSE; }

bool realProgramPath(std::string* path) {
    char buf[kPathRoom + 1];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    // A full buffer means the path was cut.
    if (n == 0 || n >= sizeof buf) return false;
    *path = std::string(buf, n);
    return true;
}

bool realLongPath(const std::string& path, std::string* longForm) {
    char buf[kPathRoom];
    DWORD n = GetLongPathNameA(path.c_str(), buf, sizeof buf);
    // When the buffer is too small, GetLongPathNameA answers the size it needs, including the
    // terminator. A 300-character long form answers 301, which is not below 260, so it is refused.
    if (n == 0 || n >= sizeof buf) return false;
    *longForm = std::string(buf, n);
    return true;
}

std::mutex g_callsLock;
SystemCalls g_calls = {runAndWait, realIsAdmin, realProgramPath, realLongPath};

// Copied under the lock, so the caller uses one consistent set of calls.
SystemCalls calls() {
    std::lock_guard<std::mutex> g(g_callsLock);
    return g_calls;
}

// One message in the three places.
void report(int level, const std::string& text) {
    switch (level) {
        case log_nmb::LOG_E: NMB_LOG(LOG_E) << text; break;
        case log_nmb::LOG_W: NMB_LOG(LOG_W) << text; break;
        // Levels other than error and warning are logged as information.
        default: NMB_LOG(LOG_I) << text; break;
    }
    nmb_util::systemLog(kEventFirewall, broker_config::config::serviceName, "%s", text.c_str());
    std::fprintf(stdout, "* %s\n", text.c_str());
    std::fflush(stdout);
}

// Why the rule name or the program path cannot go on netsh's command line;
// the refusal is reported. False when refused.
bool acceptable(const std::string& rule, const std::string& program) {
    std::string why = refusalOf(rule);
    if (!why.empty()) {
        report(log_nmb::LOG_E, "firewall won't create rule because rule name is invalid (" + why + ")");
        return false;
    }
    why = refusalOf(program);
    if (!why.empty()) {
        report(log_nmb::LOG_E, "firewall won't create rule because program name is invalid " + program);
        return false;
    }
    return true;
}

}  // namespace

void setSystemCallsForTest(const SystemCalls* c) {
    std::lock_guard<std::mutex> g(g_callsLock);
    // Back to the real calls first, so overrides from an earlier test never linger; then each
    // non-null member replaces its real call.
    g_calls = {runAndWait, realIsAdmin, realProgramPath, realLongPath};
    if (!c) return;
    if (c->run) g_calls.run = c->run;
    if (c->isAdmin) g_calls.isAdmin = c->isAdmin;
    if (c->programPath) g_calls.programPath = c->programPath;
    if (c->longPath) g_calls.longPath = c->longPath;
}

std::string netshPath() {
    char dir[MAX_PATH];
    UINT n = GetSystemDirectoryA(dir, sizeof dir);
    // When the system directory cannot be read or does not fit, NETSH_PATH is used instead.
    if (n == 0 || n >= sizeof dir) return NETSH_PATH;
    return std::string(dir, n) + "\\netsh.exe";
}

int runAndWait(const std::string& program, const std::string& commandLine) {
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    // CreateProcessA may write into the command line.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi)) {
        NMB_LOG(LOG_E) << "cannot run " << program << ", error " << GetLastError();
        return -1;
    }
    // Only the process handle is needed for waiting and the exit code.
    CloseHandle(pi.hThread);
    int result = -1;
    // On timeout the process is terminated and given up to five more seconds to end. The result
    // stays -1, as it does when the exit code cannot be read.
    if (WaitForSingleObject(pi.hProcess, kRunLimitMs) != WAIT_OBJECT_0) {
        NMB_LOG(LOG_E) << program << " did not end within " << kRunLimitMs << " ms";
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    } else {
        DWORD code = 0;
        if (GetExitCodeProcess(pi.hProcess, &code)) result = static_cast<int>(code);
    }
    CloseHandle(pi.hProcess);
    return result;
}

int runFirewallCommands(const std::string& rule, const char* program) {
    // A null program becomes an empty path, which goes through the same check as any other.
    const std::string path = program ? program : "";
    if (!acceptable(rule, path)) return -1;
    const SystemCalls c = calls();
    const std::string netsh = netshPath();
    report(log_nmb::LOG_W, "firewall deleting old rule '" + rule + "'");
    // The delete's exit code is ignored, so a rule that does not exist yet does not stop the add;
    // only the add's code is returned.
    c.run(netsh, commandLineOf(deleteRuleArgs(rule)));
    report(log_nmb::LOG_W, "firewall criando nova regra '" + rule + "' para programa '" + path + "'");
    return c.run(netsh, commandLineOf(addRuleArgs(rule, path)));
}

int configureFirewall(const std::string& rule) {
    const SystemCalls c = calls();
    std::string path;
    // The path is read before the administrator check, but a failure to read it matters only for
    // an administrator.
    const bool pathComplete = c.programPath(&path);
    if (!c.isAdmin()) {
        report(log_nmb::LOG_W, "firewall not running as administrator, won't be configured");
        return 0;
    }
    std::string longForm;
    if (!pathComplete || !c.longPath(path, &longForm)) {
        report(log_nmb::LOG_E, "firewall won't create rule because program name is invalid " + path);
        return 1;
    }
    // netsh gets the long form, while the event-log lines below name the path as first read.
    const int result = runFirewallCommands(rule, longForm.c_str());
    const std::string& service = broker_config::config::serviceName;
    if (result != 0) {
        nmb_util::systemLog(kEventFirewall, service, "firewall returned error %d %s %s", result, rule.c_str(),
                            path.c_str());
        return 1;
    }
    nmb_util::systemLog(kEventFirewall, service, "firewall created rule %s %s", rule.c_str(), path.c_str());
    return 0;
}

}  // namespace firewall
}  // namespace gateway
