// What the shipped library needs at load: the gateway uses neither TLS nor
// compression, HTTP or JSON, so the host's loader must not be asked for
// those libraries (a host without them installed could not load it). And
// what a host author ships is stripped, its symbols kept beside it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string kLibrary = std::string(NMB_TEST_BINARY_DIR) + "/libdalvobrokercg.so";

// The output of a command, whole.
std::string outputOf(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// The NEEDED entries of the library's dynamic section, as readelf lists
// them.
std::vector<std::string> neededLibraries(const std::string& path) {
    std::vector<std::string> out;
    FILE* p = popen(("readelf -d '" + path + "' 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        if (s.find("(NEEDED)") == std::string::npos) continue;
        size_t open = s.find('['), close = s.find(']');
        if (open != std::string::npos && close != std::string::npos && close > open)
            out.push_back(s.substr(open + 1, close - open - 1));
    }
    pclose(p);
    return out;
}

}  // namespace

TEST(ShippedLibrary, NeedsNoLibraryOfTheProtocolLayersOrTheBroker) {
    const std::string& lib = kLibrary;
    ASSERT_EQ(access(lib.c_str(), F_OK), 0) << lib << " is not built";
    std::vector<std::string> needed = neededLibraries(lib);
    ASSERT_FALSE(needed.empty()) << "readelf listed nothing for " << lib;
    for (const std::string& name : needed) {
        SCOPED_TRACE(name);
        for (const char* unwanted : {"libssl", "libcrypto", "libz.", "libhttp_parser", "libcjson"})
            EXPECT_NE(name.rfind(unwanted, 0), 0u) << "the library needs " << name;
    }
}

// The library carries no symbol table and no debug sections, only the
// link to the file that holds them, which lies beside it and has them.
TEST(ShippedLibrary, IsStrippedAndItsSymbolsLieBesideIt) {
    ASSERT_EQ(access(kLibrary.c_str(), F_OK), 0) << kLibrary << " is not built";
    const std::string sections = outputOf("readelf -S -W '" + kLibrary + "' 2>&1");
    ASSERT_NE(sections.find(".dynsym"), std::string::npos) << sections;
    EXPECT_EQ(sections.find(" .symtab "), std::string::npos) << sections;
    EXPECT_EQ(sections.find(" .debug_"), std::string::npos) << sections;
    const std::string link = outputOf("readelf -p .gnu_debuglink '" + kLibrary + "' 2>&1");
    EXPECT_NE(link.find("libdalvobrokercg.so.debug"), std::string::npos) << link;

    const std::string symbols = kLibrary + ".debug";
    ASSERT_EQ(access(symbols.c_str(), F_OK), 0) << symbols << " is not beside the library";
    const std::string kept = outputOf("readelf -S -W '" + symbols + "' 2>&1");
    EXPECT_NE(kept.find(" .symtab "), std::string::npos) << kept;
    EXPECT_NE(kept.find(" .debug_info "), std::string::npos) << kept;
    // The symbols are the library's own: its entry points are named there.
    EXPECT_NE(outputOf("readelf -s -W '" + symbols + "' 2>&1").find("kpx1_startClientProxy"), std::string::npos);
}
