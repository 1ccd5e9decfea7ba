// What the shipped library needs at load: the gateway uses neither TLS nor
// compression, HTTP or JSON, so the host's loader must not be asked for
// those libraries (a host without them installed could not load it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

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
    const std::string lib = std::string(NMB_TEST_BINARY_DIR) + "/libdalvobrokercg.so";
    ASSERT_EQ(access(lib.c_str(), F_OK), 0) << lib << " is not built";
    std::vector<std::string> needed = neededLibraries(lib);
    ASSERT_FALSE(needed.empty()) << "readelf listed nothing for " << lib;
    for (const std::string& name : needed) {
        SCOPED_TRACE(name);
        for (const char* unwanted : {"libssl", "libcrypto", "libz.", "libhttp_parser", "libcjson"})
            EXPECT_NE(name.rfind(unwanted, 0), 0u) << "the library needs " << name;
    }
}
