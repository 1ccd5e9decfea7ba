// The framework's error numbers, their texts and the error line on standard
// error.
#pragma once

#include "nmb/base/platform.h"

#include <atomic>
#include <string>

// Number (100001 to 100038) of the last failure of the engine or the socket
// layer; written by any thread.
extern std::atomic<int> nimbo_errno;

namespace nmb {

constexpr int kFirstFrameworkError = 100001;
constexpr int kLastFrameworkError = 100038;

// Text of a framework error number, null for any other number.
const char* frameworkErrorText(int code);
// The code text of an error line: "(ERROR = n) " and the code's meaning (the
// resolver's text for 200001 to 200209, the framework's for 100001 to
// 100038, the system's for any other), at most 511 characters.
std::string errorCodeText(int code);
// The whole error line, line end included, with the given time text.
std::string formatErrorLine(const char* timeText, int code, const char* file, int line,
                            const char* text);

}  // namespace nmb

// Writes one error line to standard error: the local time as ctime gives
// it, the code text, the text when given, the source file and line.
void OS_PrintError(int code, const char* file, int line, const char* text);
// The same with the text formatted from fmt (at most 1023 characters).
void OS_PrintErrorF(int code, const char* file, int line, const char* fmt, ...)
    NMB_PRINTF_FORMAT(4, 5);
