// Pure pieces of the Windows platform utilities: no system calls, so both
// builds compile them and the native suite tests them.
#pragma once

#include <cstdint>
#include <string>

namespace nmb {
namespace win_text {

// The Windows build's own text for a system error: the table's text for the
// codes it names (every negative code is internal), null for any other
// code (its text then comes from the system) and for 0.
const char* knownErrorText(int err);

// The directory of a program path as the Windows build reports it: cut at
// the last backslash, which stays when it follows a drive's colon (so the
// root of C: reads "C:\"). A path without a backslash gives "".
std::string selfDirectory(const std::string& programPath);

// Nanoseconds, at microsecond resolution, of a count of performance-counter
// ticks at the frequency; exact for counts far beyond what a 64-bit product
// ticks x 1,000,000 could hold. 0 for a frequency of 0.
uint64_t ticksToNanoseconds(uint64_t ticks, uint64_t frequency);

// " (handles:N)": what the session contexts' closing lines end with on
// Windows, N the process's open-handle count.
std::string handlesSuffix(int count);

}  // namespace win_text
}  // namespace nmb
