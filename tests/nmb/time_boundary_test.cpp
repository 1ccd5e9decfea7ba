// Time values in both word sizes. The i386 build keeps 64-bit time values
// (_TIME_BITS=64), while the distribution's i386 libraries (OpenSSL, libuuid)
// were built with a 32-bit time_t: a call that passes a time_t or a struct
// timeval into one of them would hand it half a value. The C library
// converts its own calls; the others must never be imported.
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

// Functions of the linked libraries whose arguments or results hold a
// time_t or a struct timeval.
const char* const kTimeTakingImports[] = {
    "ASN1_TIME_set",          "ASN1_TIME_adj",           "ASN1_TIME_cmp_time_t",       "ASN1_UTCTIME_set",
    "ASN1_UTCTIME_adj",       "ASN1_UTCTIME_cmp_time_t", "ASN1_GENERALIZEDTIME_set",   "ASN1_GENERALIZEDTIME_adj",
    "X509_cmp_time",          "X509_time_adj",           "X509_time_adj_ex",           "X509_VERIFY_PARAM_set_time",
    "X509_VERIFY_PARAM_get_time", "X509_STORE_CTX_set_time", "OPENSSL_gmtime",         "SSL_SESSION_get_time_ex",
    "SSL_SESSION_set_time_ex", "OCSP_check_validity",    "uuid_time",
};

// The undefined symbols of a binary, as nm lists them: of a shared
// library, those of its dynamic symbol table (it is shipped stripped).
std::set<std::string> imports(const std::string& path) {
    std::set<std::string> out;
    const bool shared = path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0;
    std::string cmd = std::string("nm -u ") + (shared ? "-D " : "") + "--format=just-symbols '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        size_t at = s.find('@');
        if (at != std::string::npos) s.resize(at);
        if (!s.empty()) out.insert(s);
    }
    pclose(p);
    return out;
}

}  // namespace

TEST(TimeBoundary, TimeValuesHold64BitsInBothWordSizes) {
    EXPECT_EQ(sizeof(time_t), 8u);
    EXPECT_EQ(sizeof(static_cast<struct timeval*>(nullptr)->tv_sec), 8u);
    // 2038-01-19 03:14:08 UTC, one second past 2^31 - 1, and back.
    struct tm tmv = {};
    const time_t t = static_cast<time_t>(2147483648LL);
    ASSERT_NE(gmtime_r(&t, &tmv), nullptr);
    EXPECT_EQ(tmv.tm_year, 138);
    EXPECT_EQ(tmv.tm_hour * 10000 + tmv.tm_min * 100 + tmv.tm_sec, 31408);
    EXPECT_EQ(timegm(&tmv), t);
}

// The layers' libraries and the product library import none of the
// functions that would pass a time value into a library built with another
// time_t.
TEST(TimeBoundary, NoTimeValueCrossesIntoTheOtherLibraries) {
    const std::string dir = NMB_TEST_BINARY_DIR;
    // Every layer's archive of the build (GoogleTest's aside).
    std::vector<std::string> libs;
    FILE* p = popen(("find '" + dir + "' -name 'lib*.a' -not -path '*/googletest/*' -not -path '*/lib/*'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        if (!s.empty()) libs.push_back(s);
    }
    pclose(p);
    ASSERT_GE(libs.size(), 9u) << "the layers' archives are not in " << dir;
    // A build of some targets only may lack the product library.
    if (access((dir + "/libdalvobrokercg.so").c_str(), F_OK) == 0) libs.push_back(dir + "/libdalvobrokercg.so");
    std::set<std::string> all;
    for (const std::string& lib : libs) {
        SCOPED_TRACE(lib);
        std::set<std::string> got = imports(lib);
        ASSERT_FALSE(got.empty()) << "nm listed nothing for " << lib;
        for (const char* name : kTimeTakingImports) EXPECT_FALSE(got.count(name)) << name << " is imported";
        all.insert(got.begin(), got.end());
    }
    // The check sees the OpenSSL imports at all.
    EXPECT_TRUE(all.count("SSL_read")) << "no SSL_read among the imports";
}
