/*
 * Tests that numeric error codes become "(ERROR = n) text" lines and that OS_PrintError writes
 * such lines to standard error. Codes 100001 to 100038 have texts of their own, other codes get
 * the text the test expects for their range, and each printed line starts with a ctime-style stamp
 * and ends with the file and line in brackets.
 */
#include "nmb/base/nmb_errors.h"

#include <gtest/gtest.h>

#include <string>

TEST(ErrorLine, CodeTextsByRange) {
    struct Case {
        int code;
        const char* expected;
    };
    // A null expected text means that only the "(ERROR = 200209) " prefix is checked.
    const Case cases[] = {
        {0, "(ERROR = 0) Success"},
        {100001, "(ERROR = 100001) Erro na criacao do epoll"},
        {100014, "(ERROR = 100014) Nao tem mais clientes disponiveis"},
        {100032, "(ERROR = 100032) Erro ao fechar a Treahd no join"},
        {100038, "(ERROR = 100038) Erro devolver a mensagem para posted"},
        {100039, "(ERROR = 100039) Unknown error 100039"},
        {200002, "(ERROR = 200002) Name or service not known"},
        {200209, nullptr},
        {111, "(ERROR = 111) Connection refused"},
        {-9998, "(ERROR = 4294957298) Unknown error -9998"},
    };
    for (const Case& c : cases) {
        // A negative code is shown as its unsigned 32-bit value: -9998 gives 2^32 - 9998 =
        // 4294957298, while the text keeps the signed number.
        std::string text = nmb::errorCodeText(c.code);
        if (c.expected)
            EXPECT_EQ(text, c.expected) << c.code;
        else
            EXPECT_EQ(text.rfind("(ERROR = 200209) ", 0), 0u) << text;
    }
    // Null outside the framework's table: 100000 and 100039 lie just past either end, while 100009
    // is inside.
    EXPECT_EQ(nmb::frameworkErrorText(100000), nullptr);
    EXPECT_EQ(nmb::frameworkErrorText(100039), nullptr);
    EXPECT_STREQ(nmb::frameworkErrorText(100009), "Erro no conect ao adicionar no epoll");
}

TEST(ErrorLine, FormsWithAndWithoutText) {
    // With a text, ". " follows the code's text and "; " precedes the bracketed file and line.
    EXPECT_EQ(nmb::formatErrorLine("Mon Jan  1 10:00:00 2024", 0, "src/handle.cpp", 12, "x y"),
              "Mon Jan  1 10:00:00 2024, (ERROR = 0) Success. x y; [src/handle.cpp:12]\n");
    // With a null text, only a space comes before the bracket.
    EXPECT_EQ(nmb::formatErrorLine("T", 100036, "f.cpp", 7, nullptr),
              "T, (ERROR = 100036) Erro na criacao do socket [f.cpp:7]\n");
}

TEST(ErrorLine, WrittenToStandardErrorWithTheLocalTime) {
    testing::internal::CaptureStderr();
    OS_PrintError(100007, "/a/b.cpp", 99, "texto");
    OS_PrintError(-1, "/a/b.cpp", 100, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // "Www Mmm dd hh:mm:ss yyyy" as ctime gives it, without its line end.
    ASSERT_GT(err.size(), 26u);
    // The stamp is the first 24 characters; only its separator positions are checked, since the
    // time varies.
    std::string stamp = err.substr(0, 24);
    EXPECT_EQ(stamp[3], ' ');
    EXPECT_EQ(stamp[7], ' ');
    EXPECT_EQ(stamp[13], ':');
    EXPECT_EQ(stamp[16], ':');
    EXPECT_EQ(stamp[19], ' ');
    std::string first = err.substr(0, err.find('\n') + 1);
    EXPECT_EQ(first.substr(24), ", (ERROR = 100007) Erro no accept. texto; [/a/b.cpp:99]\n") << err;
    // -1 is printed as 4294967295, the same unsigned view of the code.
    EXPECT_NE(err.find(", (ERROR = 4294967295) Unknown error -1 [/a/b.cpp:100]\n"), std::string::npos) << err;
}

TEST(ErrorLine, FrameworkErrorNumberIsAProcessWideValue) {
    nimbo_errno = 100025;
    int v = nimbo_errno;
    EXPECT_EQ(v, 100025);
}
