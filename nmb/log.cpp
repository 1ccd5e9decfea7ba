// Placeholder: lines go nowhere until the log is written.
#include "nmb/log.h"

namespace log_nmb {
bool enabled(int) { return false; }
char letter(int) { return 'I'; }
}  // namespace log_nmb

LogImplNmb::LogImplNmb() {}
LogImplNmb::~LogImplNmb() {}
LogImplNmb& LogImplNmb::start() { return *this; }
LogImplNmb& LogImplNmb::operator<<(const char*) { return *this; }
LogImplNmb& LogImplNmb::operator<<(const std::string&) { return *this; }
LogImplNmb& LogImplNmb::operator<<(char) { return *this; }
LogImplNmb& LogImplNmb::operator<<(int) { return *this; }
LogImplNmb& LogImplNmb::operator<<(unsigned) { return *this; }
LogImplNmb& LogImplNmb::operator<<(long) { return *this; }
LogImplNmb& LogImplNmb::operator<<(unsigned long) { return *this; }
LogImplNmb& LogImplNmb::operator<<(long long) { return *this; }
LogImplNmb& LogImplNmb::operator<<(unsigned long long) { return *this; }
LogImplNmb& LogImplNmb::operator<<(double) { return *this; }
LogImplNmb& LogImplNmb::operator<<(const void*) { return *this; }
LogImplNmb& log_endl(LogImplNmb& l) { return l; }
