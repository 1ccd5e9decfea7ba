// The firewall rule set-up of the Windows build: an inbound-allow rule for
// the host program, put in place by running the system's netsh twice
// (delete the old rule of that name, add the new one). Nothing in the
// gateway calls it; a host or an installer may.
//
// netsh runs through CreateProcess, with no shell between: the command line
// is the argument list of gateway/firewall_args joined by blanks, and a rule
// name or program path that could break out of its quotes is refused before
// anything runs. Each message goes to the framework log (tag "WFW"), the
// event log (event 30) and standard output ("* " and the text). Every call
// builds its messages on its own, so calls may overlap.
#pragma once

#include <string>

namespace gateway {
namespace firewall {

// Adds the rule for this process's program. 0: created, or not run because
// the process is not an administrator (that is no error); 1: failed or
// refused.
int configureFirewall(const std::string& rule);

// The two netsh runs for the program; the exit code of the second, -1 when
// netsh could not be run or the arguments were refused.
int runFirewallCommands(const std::string& rule, const char* program);

// Runs a program with a command line (no shell), waits for it and answers
// its exit code; -1 when it cannot start or does not end in time.
int runAndWait(const std::string& program, const std::string& commandLine);

// netsh in the system directory.
std::string netshPath();

// Test seams: the calls that depend on the machine. A null member keeps the
// real call; a null pointer brings them all back.
struct SystemCalls {
    int (*run)(const std::string& program, const std::string& commandLine);
    bool (*isAdmin)();
    // The program path; false when it did not fit.
    bool (*programPath)(std::string* path);
    // The long form of a path; false when it does not fit in 260 characters.
    bool (*longPath)(const std::string& path, std::string* longForm);
};
void setSystemCallsForTest(const SystemCalls* calls);

}  // namespace firewall
}  // namespace gateway
