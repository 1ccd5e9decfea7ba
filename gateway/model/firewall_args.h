// The argument lists of the firewall rule set-up (the Windows desktop piece
// gateway/windows/firewall.cpp runs them with the system's netsh). Pure: no
// process is started here, so both builds compile it and the native suite
// checks the lists.
//
// A Windows program gets one command line, the arguments joined with blanks
// (commandLineOf), so the name and program arguments carry their own double
// quotes. A rule name
// or a program path that could end or escape those quotes (a double quote,
// a control character, a trailing backslash) is refused rather than passed:
// it would add arguments of its own to the netsh command (another program,
// another direction).
#pragma once

#include <string>
#include <vector>

namespace gateway {
namespace firewall {

// The path of the system's network shell.
constexpr const char NETSH_PATH[] = "c:/windows/system32/netsh.exe";

// Empty when the text may go between the quotes of an argument; else why not.
std::string refusalOf(const std::string& text);

// netsh advfirewall firewall delete rule profile=any name="<rule>".
std::vector<std::string> deleteRuleArgs(const std::string& rule);
// netsh advfirewall firewall add rule action=allow profile=any protocol=any
// enable=yes direction=in name="<rule>" program="<program>".
std::vector<std::string> addRuleArgs(const std::string& rule, const std::string& program);

// The command line of an argument list: the arguments joined by blanks (the
// name and program arguments carry their own quotes).
std::string commandLineOf(const std::vector<std::string>& args);

}  // namespace firewall
}  // namespace gateway
