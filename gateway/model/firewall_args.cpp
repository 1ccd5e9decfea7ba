/*
 * Builds the netsh argument lists that delete and add a firewall rule and joins them into one
 * command line. refusalOf decides whether a text may sit between an argument's quotes.
 */
#include "gateway/model/firewall_args.h"

namespace gateway {
namespace firewall {

std::string refusalOf(const std::string& text) {
    if (text.empty()) return "empty";
    // Bytes are read unsigned, so bytes from 0x80 up pass, while 0x00 to 0x1F and 0x7F are
    // refused. The first offending byte gives the reason.
    for (unsigned char c : text) {
        if (c == '"') return "contains a double quote";
        if (c < 0x20 || c == 0x7F) return "contains a control character";
    }
    // A backslash before the closing quote would escape it.
    if (text.back() == '\\') return "ends with a backslash";
    return std::string();
}

namespace {
// quoted("name", "r") gives name="r", with the value put in unchanged.
std::string quoted(const char* key, const std::string& value) { return std::string(key) + "=\"" + value + "\""; }
}  // namespace

std::vector<std::string> deleteRuleArgs(const std::string& rule) {
    return {"netsh", "advfirewall", "firewall", "delete", "rule", "profile=any", quoted("name", rule)};
}

std::vector<std::string> addRuleArgs(const std::string& rule, const std::string& program) {
    return {"netsh",        "advfirewall",   "firewall",   "add",
            "rule",         "action=allow",  "profile=any", "protocol=any",
            "enable=yes",   "direction=in",  quoted("name", rule), quoted("program", program)};
}

std::string commandLineOf(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) {
        // A blank goes only between arguments, so an empty list gives an empty line.
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

}  // namespace firewall
}  // namespace gateway
