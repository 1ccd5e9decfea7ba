// The netsh argument lists of the firewall rule set-up.
#include "gateway/model/firewall_args.h"

#include <gtest/gtest.h>

namespace {

using namespace gateway::firewall;

TEST(FirewallArgs, DeleteAndAddListsQuoteNameAndProgramWithSpaces) {
    const std::string program = "C:\\Program Files (x86)\\Dalvo Client\\client.exe";
    // Delete takes seven arguments, and only the name is quoted, because it contains spaces.
    EXPECT_EQ(deleteRuleArgs("Dalvo Broker CG"),
              (std::vector<std::string>{"netsh", "advfirewall", "firewall", "delete", "rule", "profile=any",
                                        "name=\"Dalvo Broker CG\""}));
    EXPECT_EQ(addRuleArgs("Dalvo Broker CG", program),
              (std::vector<std::string>{"netsh", "advfirewall", "firewall", "add", "rule", "action=allow",
                                        "profile=any", "protocol=any", "enable=yes", "direction=in",
                                        "name=\"Dalvo Broker CG\"",
                                        "program=\"C:\\Program Files (x86)\\Dalvo Client\\client.exe\""}));
    // The command line netsh gets: each quoted argument stays one argument.
    EXPECT_EQ(commandLineOf(addRuleArgs("Dalvo Broker CG", program)),
              "netsh advfirewall firewall add rule action=allow profile=any protocol=any enable=yes direction=in "
              "name=\"Dalvo Broker CG\" program=\"C:\\Program Files (x86)\\Dalvo Client\\client.exe\"");
    // An empty list joins to an empty string, with no stray separator.
    EXPECT_EQ(commandLineOf({}), "");
}

TEST(FirewallArgs, TextsThatWouldInjectArgumentsAreRefused) {
    struct Case {
        std::string text;
        // The refused texts cover an embedded double quote that would close the quoted argument
        // early, the control characters newline, tab and DEL, a trailing backslash and the empty
        // text.
        bool refused;
    } cases[] = {
        {"Dalvo Broker CG", false},
        {"C:\\Program Files\\x.exe", false},
        {"rule\" program=\"C:\\evil.exe", true},  // would name another program
        {"rule\" dir=out", true},
        {std::string("rule\nnext"), true},
        {std::string("rule\tx"), true},
        {std::string("a\x7f"), true},
        {"C:\\dir\\", true},  // the backslash would escape the closing quote
        {"", true},
    };
    // Only whether refusalOf returns a non-empty reason is checked, not its wording, so an empty
    // result means accepted.
    for (const Case& c : cases) EXPECT_EQ(!refusalOf(c.text).empty(), c.refused) << c.text;
}

}  // namespace
