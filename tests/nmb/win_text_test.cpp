// The pure pieces of the Windows utilities, checked on the native build.
#include "nmb/base/win_text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using nmb::win_text::knownErrorText;
using nmb::win_text::selfDirectory;
using nmb::win_text::ticksToNanoseconds;

TEST(WinText, ErrorTableNamesItsCodesAndLeavesTheRestToTheSystem) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {-1, "erro interno na lib de comunicacao"},
        {-100018, "erro interno na lib de comunicacao"},
        {64, "operacao em conexao fechada remotamente"},
        {10053, "operacao em conexao fechada remotamente"},
        {10054, "operacao em conexao fechada remotamente"},
        {121, "expirou timeout da operacao"},
        {995, "operacao em conexao fechada localmente"},
        {1225, "aplicacao remota nao esta' no ar"},
        {1232, "host inacessivel"},
        {10048, "porta TCP ja' esta' em uso"},
        {11001, "nome do host nao encontrado"},
        {0, nullptr},
        {2, nullptr},
        {676, nullptr},
        {10061, nullptr},
    };
    for (const Case& c : cases) {
        const char* got = knownErrorText(c.code);
        if (c.text == nullptr) {
            EXPECT_EQ(got, nullptr) << c.code;
        } else {
            ASSERT_NE(got, nullptr) << c.code;
            EXPECT_STREQ(got, c.text) << c.code;
        }
    }
}

TEST(WinText, SelfDirectoryKeepsTheBackslashOfADriveRootOnly) {
    struct Case {
        const char* path;
        const char* dir;
    } cases[] = {
        {"C:\\x.exe", "C:\\"},
        {"C:\\a\\b.exe", "C:\\a"},
        {"Z:\\work\\build\\host.exe", "Z:\\work\\build"},
        {"\\\\server\\share\\p.exe", "\\\\server\\share"},
        {"host.exe", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(selfDirectory(c.path), c.dir) << c.path;
}

TEST(WinText, TickCountsBecomeNanosecondsWithoutOverflow) {
    const uint64_t tenMHz = 10000000;
    EXPECT_EQ(ticksToNanoseconds(tenMHz, tenMHz), 1000000000u);
    EXPECT_EQ(ticksToNanoseconds(15, tenMHz), 1000u);  // 1.5 us at microsecond resolution
    EXPECT_EQ(ticksToNanoseconds(5, 0), 0u);
    // 30 days at 10 MHz: ticks x 1,000,000 would not fit in 64 bits.
    const uint64_t month = 30ull * 24 * 3600 * tenMHz;
    EXPECT_EQ(ticksToNanoseconds(month, tenMHz), 30ull * 24 * 3600 * 1000000000ull);
    // An odd frequency: the remainder is kept.
    EXPECT_EQ(ticksToNanoseconds(3579545 + 3579545 / 2, 3579545), 1499999000u);
}

}  // namespace
