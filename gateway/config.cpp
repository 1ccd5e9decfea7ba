// Fills the one global Config from defaults and a key-value text source, checking every value and
// deriving the pool sizes. initWith runs a fixed order: framework config and service name,
// setDefaults, then given lines or a file through readConfigurationStream, then deriveSizes. Each
// stream line passes through filter, readOption and processParm. Numeric keys are found in the
// numericKeys table, whose member pointers let one routine parse, range-check and store ints,
// ports and flags. A rejected value leaves its field as it was, bumps m_rejected, is reported on
// standard output and the system log, and turns the result into 0. dumpConfig later writes the
// settled values to both logs.
#define NMB_LOG_TAG "CFC"

#include "gateway/config.h"

#include "broker/config/broker_config.h"
#include "gateway/app.h"
#include "nmb/base/log.h"
#include "nmb/base/util.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

Config cfg;

const char invalidServerName[] = "invalid server name!";

namespace {

// System-log event numbers: 10 marks configuration reading and its errors, 20 each dumped setting.
const int EVENT_CONFIG = 10;
const int EVENT_DUMP = 20;

// Defaults of the settings that init() sets.
const int DEF_RETRY_INTERVAL = 5;
const int DEF_MAX_RETRY_TIME = 180;
const int DEF_CONTEXT_POOL_SIZE = 25;
const int DEF_BUFFER_FACTOR = 10;
const int DEF_CLIENT_BUFFER_SIZE = 512;
const int DEF_SERVER_BUFFER_SIZE = 2048;
const int DEF_CLIENT_RETENTION_FACTOR = 35;
const int DEF_LOG_LEVEL = 7;
const int DEF_MAX_LOG_FILES = 10;
const int DEF_MAX_LOG_SIZE = 1000000;
const int DEF_INITIAL_HANDSHAKE_TIMEOUT = 45;
const int DEF_RECOVER_HANDSHAKE_TIMEOUT = 25;
const int DEF_IDLE_TIMEOUT = 65;
const int DEF_PROBE_TIMEOUT = 15;
const int DEF_ACK_TIMEOUT = 15;
const int DEF_CLOSE_TIMEOUT = 15;
const unsigned short DEF_PORT_BASE = 51966;
const unsigned short DEF_PORT_RANGE = 5;

// Longest timeout accepted, in seconds (one day).
const int MAX_TIMEOUT = 86400;
// Smallest rotation size of the log file (0 = never rotate is also
// accepted). Right after a rotation the new file holds its continuation and
// clean-up lines (a file name each, up to about 300 bytes); a size below that
// would rotate the file at every statement, and every rotation pauses the
// log for two seconds.
const int MIN_LOG_SIZE = 1024;

// Selects which member pointer of a NumericKey is set and how the parsed value is stored: Int as
// int, Port as unsigned short, Flag as true for any nonzero number.
enum class Kind { Int, Port, Flag };

// One numeric key: where it goes and the values it accepts.
struct NumericKey {
    const char* name;
    Kind kind;
    // Exactly one of the three member pointers is non-null, the one matching kind; the macros
    // below and the MAX_LOG_SIZE entry fill the other two with nullptr.
    int Config::*intField;
    unsigned short Config::*portField;
    bool Config::*flagField;
    // Inclusive bounds, held as long long so that INT_MIN..INT_MAX and parsed values beyond int
    // compare without overflow.
    long long min;
    long long max;
    bool zeroAlsoAccepted;  // 0 is accepted besides [min, max]
};

// Flags take any number in int range: "-3" turns the flag on and "0" turns it off, while
// "3000000000" is rejected as out of range.
constexpr long long FLAG_MIN = INT_MIN;
constexpr long long FLAG_MAX = INT_MAX;

// #f turns the member name into the key text, so PORT_KEY(PORT_BASE, 1, 65535) matches the file
// key "PORT_BASE" exactly, case included.
#define INT_KEY(f, lo, hi) {#f, Kind::Int, &Config::f, nullptr, nullptr, lo, hi, false}
#define PORT_KEY(f, lo, hi) {#f, Kind::Port, nullptr, &Config::f, nullptr, lo, hi, false}
#define FLAG_KEY(f) {#f, Kind::Flag, nullptr, nullptr, &Config::f, FLAG_MIN, FLAG_MAX, false}

// Searched in order by processParm. The per-key bound of CLIENT_RETENTION_FACTOR is 2^30 / 185 =
// 5804009; because CLIENT_BUFFER_SIZE can be far above 185, deriveSizes checks the joint byte
// limit again.
const NumericKey numericKeys[] = {
    PORT_KEY(LOCAL_SERVER_PORT, 0, 65535),
    PORT_KEY(REMOTE_SERVER_PORT, 0, 65535),
    FLAG_KEY(USE_PREDEFINED_PORT),
    FLAG_KEY(SHOW_DISC_MSG),
    FLAG_KEY(SHOW_TRAY_ICON),
    INT_KEY(RETRY_INTERVAL, 1, MAX_TIMEOUT),
    INT_KEY(MAX_RETRY_TIME, 1, MAX_TIMEOUT),
    PORT_KEY(PORT_BASE, 1, 65535),
    PORT_KEY(PORT_RANGE, 0, 65535),
    INT_KEY(CONTEXT_POOL_SIZE, 0, Config::MAX_CONTEXTS),
    INT_KEY(BUFFER_FACTOR, 0, 1000),
    INT_KEY(CLIENT_BUFFER_SIZE, Config::MIN_BUFFER_SIZE, Config::MAX_BUFFER_SIZE),
    INT_KEY(SERVER_BUFFER_SIZE, Config::MIN_BUFFER_SIZE, Config::MAX_BUFFER_SIZE),
    INT_KEY(CLIENT_RETENTION_FACTOR, 1, Config::MAX_RETENTION_BYTES / Config::MIN_BUFFER_SIZE),
    FLAG_KEY(USER_LOG),
    INT_KEY(LOG_LEVEL, 0, 127),
    INT_KEY(MAX_LOG_FILES, 0, 100000),
    {"MAX_LOG_SIZE", Kind::Int, &Config::MAX_LOG_SIZE, nullptr, nullptr, MIN_LOG_SIZE, INT_MAX, true},
    INT_KEY(INITIAL_HANDSHAKE_TIMEOUT, 1, MAX_TIMEOUT),
    INT_KEY(RECOVER_HANDSHAKE_TIMEOUT, 1, MAX_TIMEOUT),
    INT_KEY(IDLE_TIMEOUT, 1, MAX_TIMEOUT),
    INT_KEY(PROBE_TIMEOUT, 1, MAX_TIMEOUT),
    INT_KEY(ACK_TIMEOUT, 1, MAX_TIMEOUT),
    INT_KEY(CLOSE_TIMEOUT, 1, MAX_TIMEOUT),
    FLAG_KEY(RETRY_WHEN_CONNECTION_REFUSED),
};

#undef INT_KEY
#undef PORT_KEY
#undef FLAG_KEY

// A whole base-10 number: an optional sign and digits, nothing else. False
// for anything else and for values beyond +-10^15 (reported as out of range
// by the caller through the huge value given back).
bool parseNumber(const std::string& text, long long& out, bool& overflow) {
    overflow = false;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // An empty text or a lone sign is not a number.
    if (i == text.size())
        return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        // Past 10^15, v stops growing, so v * 10 + 9 never exceeds long long. The remaining
        // characters must still be digits, and the flag makes the caller report the value as out
        // of range, as with a 20-digit value.
        if (v > 1000000000000000LL) {
            overflow = true;
            continue;
        }
        v = v * 10 + (c - '0');
    }
    // out is written only on success; "-0" gives 0.
    out = negative ? -v : v;
    return true;
}

// Text of the value the field holds now, which is the default or an earlier line's value, for the
// "keeping ..." part of a rejection; flags print as 1 or 0.
std::string currentValue(const Config& c, const NumericKey& k) {
    switch (k.kind) {
    case Kind::Int: return std::to_string(c.*(k.intField));
    case Kind::Port: return std::to_string(c.*(k.portField));
    case Kind::Flag: return c.*(k.flagField) ? "1" : "0";
    }
    return std::string();
}

// For MAX_LOG_SIZE this gives "0, or 1024 to 2147483647".
std::string rangeText(const NumericKey& k) {
    if (k.kind == Kind::Flag)
        return "a number, 0 for off";
    std::string s = std::to_string(k.min) + " to " + std::to_string(k.max);
    if (k.zeroAlsoAccepted)
        s = "0, or " + s;
    return s;
}

void toStdout(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    // Flushed after every line so the echo shows at once even when standard output is a pipe or a
    // file.
    std::fflush(stdout);
}

void sysLog(int event, const std::string& text) {
    // The text goes in as the argument of "%s", so a "%" inside a value read from the file is
    // printed as it stands.
    nmb_util::systemLog(event, broker_config::config::serviceName, "%s", text.c_str());
}

// Copies text into a field of capacity + 1 bytes when it fits; the rest of
// the field is zero-filled.
bool copyText(char* field, size_t capacity, const std::string& text) {
    // The check comes before the clearing, so a too-long text leaves the field's old content
    // intact, and processParm prints that content as the kept value.
    if (text.size() > capacity)
        return false;
    // The field must have capacity + 1 bytes: 81 for capacity 80, 257 for 256. At most capacity
    // bytes are copied, so the last byte stays zero as the terminator.
    std::memset(field, 0, capacity + 1);
    std::memcpy(field, text.data(), text.size());
    return true;
}

}  // namespace

const char* Config::fileName() { return prx_app::cfgFile; }

bool Config::setRemoteHost(const char* host) {
    // Clearing the whole array first leaves an empty name for null, and no tail of an earlier,
    // longer name.
    std::memset(REMOTE_SERVER_NAME, 0, sizeof REMOTE_SERVER_NAME);
    if (!host)
        return false;
    size_t n = std::strlen(host);
    size_t kept = n < 80 ? n : 80;
    std::memcpy(REMOTE_SERVER_NAME, host, kept);
    // A 100-character host keeps its first 80 characters and gives false; an 80-character host
    // gives true.
    return n <= 80;
}

// REMOTE_SERVER_NAME, REMOTE_SERVER_PORT and dllFlag are not touched, so what the entry point
// stored before init survives; the derived sizes are left to deriveSizes.
void Config::setDefaults() {
    QUENTA = true;
    copyText(LOCAL_SERVER_NAME, 80, "0.0.0.0");
    // Stays at this marker unless the file sets LOCAL_SERVER_PORT; checkConfiguration then fails
    // outside library mode.
    LOCAL_SERVER_PORT = LOCAL_PORT_NOT_CONFIGURED;
    RETRY_INTERVAL = DEF_RETRY_INTERVAL;
    MAX_RETRY_TIME = DEF_MAX_RETRY_TIME;
    CONTEXT_POOL_SIZE = DEF_CONTEXT_POOL_SIZE;
    BUFFER_FACTOR = DEF_BUFFER_FACTOR;
    CLIENT_BUFFER_SIZE = DEF_CLIENT_BUFFER_SIZE;
    SERVER_BUFFER_SIZE = DEF_SERVER_BUFFER_SIZE;
    CLIENT_RETENTION_FACTOR = DEF_CLIENT_RETENTION_FACTOR;
    USE_PREDEFINED_PORT = true;
    SHOW_DISC_MSG = false;
    SHOW_TRAY_ICON = true;
    USER_LOG = true;
    LOG_LEVEL = DEF_LOG_LEVEL;
    MAX_LOG_FILES = DEF_MAX_LOG_FILES;
    MAX_LOG_SIZE = DEF_MAX_LOG_SIZE;
    std::memset(LOG_NAME, 0, sizeof LOG_NAME);
    INITIAL_HANDSHAKE_TIMEOUT = DEF_INITIAL_HANDSHAKE_TIMEOUT;
    RECOVER_HANDSHAKE_TIMEOUT = DEF_RECOVER_HANDSHAKE_TIMEOUT;
    IDLE_TIMEOUT = DEF_IDLE_TIMEOUT;
    PROBE_TIMEOUT = DEF_PROBE_TIMEOUT;
    ACK_TIMEOUT = DEF_ACK_TIMEOUT;
    CLOSE_TIMEOUT = DEF_CLOSE_TIMEOUT;
    PORT_BASE = DEF_PORT_BASE;
    PORT_RANGE = DEF_PORT_RANGE;
}

// All three entry points share initWith, and each resets the settings to defaults, so a second
// call forgets the values of the first.
int Config::init() { return initWith(nullptr, nullptr); }

int Config::initFromFile(const std::string& path) { return initWith(&path, nullptr); }

int Config::initFromLines(const std::vector<std::string>& lines) { return initWith(nullptr, &lines); }

int Config::initWith(const std::string* path, const std::vector<std::string>* lines) {
    // The service name is set before anything is read, because every system-log report of the
    // reading names it.
    broker::config::init();
    broker_config::config::serviceName = "DALVO_BROKER_CG";
    // Defaults go in before reading, so a key that is absent or rejected ends with its default.
    setDefaults();
    m_rejected = 0;

    int result;
    // Given lines win over a path; with neither, the file is looked for in the program directory.
    if (lines) {
        result = readConfigurationLines(*lines);
    } else {
        std::string p = path ? *path : nmb_util::getProgramDirectory() + "/" + fileName();
        // Mode 0 only tests existence. A missing file yields 1 and the defaults, while a file that
        // exists but does not open yields 0 from readConfigurationFile.
        if (nmb_util::access(p.c_str(), 0) != 0)
            result = 1;
        else
            result = readConfigurationFile(p);
    }
    RETRY_WHEN_CONNECTION_REFUSED = false;
    // m_rejected keeps counting across deriveSizes, so rejectedValues() covers both the lines and
    // the joint checks, and any correction there turns 1 into 0.
    int before = m_rejected;
    deriveSizes();
    if (m_rejected != before)
        result = 0;
    return result;
}

// Derived sizes, and the checks that join two settings.
void Config::deriveSizes() {
    // Summed in int so unsigned short arithmetic cannot wrap. PORT_BASE 65535 with PORT_RANGE 1
    // gives 65536 and passes; PORT_RANGE 2 gives 65537, and both settings fall back to 51966 and
    // 5.
    if (static_cast<int>(PORT_BASE) + static_cast<int>(PORT_RANGE) > 65536) {
        std::string why = "error, local ports from PORT_BASE=" + std::to_string(PORT_BASE) +
                          " with PORT_RANGE=" + std::to_string(PORT_RANGE) + " go beyond 65535, keeping " +
                          std::to_string(DEF_PORT_BASE) + " and " + std::to_string(DEF_PORT_RANGE);
        PORT_BASE = DEF_PORT_BASE;
        PORT_RANGE = DEF_PORT_RANGE;
        ++m_rejected;
        sysLog(EVENT_CONFIG, why);
        toStdout("* " + why);
    }

    // The retention of one session is bounded by its bytes, whatever the
    // split between buffer size and factor.
    if (static_cast<long long>(CLIENT_BUFFER_SIZE) * CLIENT_RETENTION_FACTOR > MAX_RETENTION_BYTES) {
        std::string why = "error, retention of CLIENT_BUFFER_SIZE=" + std::to_string(CLIENT_BUFFER_SIZE) +
                          " x CLIENT_RETENTION_FACTOR=" + std::to_string(CLIENT_RETENTION_FACTOR) + " exceeds " +
                          std::to_string(MAX_RETENTION_BYTES) + " bytes, keeping CLIENT_RETENTION_FACTOR=" +
                          std::to_string(DEF_CLIENT_RETENTION_FACTOR);
        CLIENT_RETENTION_FACTOR = DEF_CLIENT_RETENTION_FACTOR;
        ++m_rejected;
        sysLog(EVENT_CONFIG, why);
        toStdout("* " + why);
    }
    // After the check the product fits in int: it is at most 2^30, or at most 1000113 x 35 =
    // 35003955 after a fallback.
    CLIENT_RETENTION_SIZE = CLIENT_BUFFER_SIZE * CLIENT_RETENTION_FACTOR;

    // At most 2000 x 1000 = 2000000 buffers of at most 2000226 bytes each, so the product stays
    // within long long. With defaults, 25 x 10 = 250 buffers of 512 + 2048 = 2560 bytes make
    // 640000 bytes.
    long long count = static_cast<long long>(CONTEXT_POOL_SIZE) * BUFFER_FACTOR;
    long long perBuffer = static_cast<long long>(CLIENT_BUFFER_SIZE) + SERVER_BUFFER_SIZE;
    if (perBuffer > 0 && count * perBuffer > MAX_PREBUILT_BUFFER_BYTES) {
        // For example, 2000 x 1000 buffers of 2560 bytes need 5120000000 bytes and are capped to
        // 268435456 / 2560 = 104857 buffers. Only BUFFER_POOL_SIZE shrinks; CONTEXT_POOL_SIZE and
        // BUFFER_FACTOR keep their values.
        long long capped = MAX_PREBUILT_BUFFER_BYTES / perBuffer;
        std::string why = "error, " + std::to_string(count) + " buffers of " + std::to_string(CLIENT_BUFFER_SIZE) +
                          " and " + std::to_string(SERVER_BUFFER_SIZE) + " bytes built in advance exceed " +
                          std::to_string(MAX_PREBUILT_BUFFER_BYTES) + " bytes, building " +
                          std::to_string(capped) + " (CONTEXT_POOL_SIZE x BUFFER_FACTOR)";
        count = capped;
        ++m_rejected;
        sysLog(EVENT_CONFIG, why);
        toStdout("* " + why);
    }
    // count is at most 2000000 here, so it fits in int; a pool size or factor of 0 gives 0.
    BUFFER_POOL_SIZE = static_cast<int>(count);
}

bool Config::openConfigFile(std::ifstream& in, const std::string& path) {
    toStdout("*");
    toStdout("* config file: [" + path + "]");
    toStdout("*");
    // Binary mode keeps a carriage return at the end of Windows lines; filter treats it as blank,
    // and the word reads of readOption skip it as white space.
    in.open(path.c_str(), std::ios::in | std::ios::binary);
    return in.is_open();
}

int Config::readConfigurationFile(const std::string& path) {
    // Resetting here makes a direct call count only this file's rejections. A file that does not
    // open gives 0, unlike the 1 that init gives for an absent file.
    m_rejected = 0;
    sysLog(EVENT_CONFIG, "starting configuration");
    std::ifstream in;
    if (!openConfigFile(in, path)) {
        sysLog(EVENT_CONFIG, "could not find configuration file");
        return 0;
    }
    int result = readConfigurationStream(in);
    in.close();
    sysLog(EVENT_CONFIG, "finalized configuration");
    return result;
}

int Config::readConfigurationLines(const std::vector<std::string>& lines) {
    m_rejected = 0;
    sysLog(EVENT_CONFIG, "starting configuration");
    std::string text;
    for (const std::string& l : lines) {
        text += l;
        text += '\n';
    }
    std::istringstream in(text);
    int result = readConfigurationStream(in);
    sysLog(EVENT_CONFIG, "finalized configuration");
    return result;
}

int Config::readConfigurationStream(std::istream& in) {
    std::string line;
    // Counts every physical line, comments and blanks included, so reports name the line as it
    // appears in the source.
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!filter(line))
            continue;
        std::istringstream words(line);
        std::string key, value;
        // A line with a key but no value, such as "LOG_LEVEL=", ends the reading at once: later
        // lines and checkConfiguration are skipped and the result is 0.
        if (!readOption(words, key, value, lineNo))
            return 0;
        processParm(key, value, lineNo);
    }
    int result = checkConfiguration();
    // Rejected values do not stop the reading, so every later line still applies. The check always
    // runs, but its result counts only when no value was rejected.
    return m_rejected ? 0 : result;
}

bool Config::filter(std::string& line) {
    for (char& c : line)
        if (c == '=')
            c = ' ';
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return false;
    // Only the first column marks a comment: an indented "# note" is read as the key "#" with
    // value "note" and is ignored as unknown.
    return line[0] != ';' && line[0] != '#';
}

bool Config::readOption(std::istringstream& in, std::string& key, std::string& value, int line) {
    if (!(in >> key)) {
        const char* text = "error reading key in line";
        nmb_util::systemLog(EVENT_CONFIG, broker_config::config::serviceName, "%s %d", text, line);
        toStdout(std::string("* ") + text + " " + std::to_string(line));
        // Only a missing key echoes the whole line; a missing value reports just the line number.
        toStdout("* line:[" + in.str() + "]");
        return false;
    }
    if (!(in >> value)) {
        const char* text = "error reading value in line";
        nmb_util::systemLog(EVENT_CONFIG, broker_config::config::serviceName, "%s %d", text, line);
        toStdout(std::string("* ") + text + " " + std::to_string(line));
        return false;
    }
    return true;
}

void Config::rejectValue(int lineNo, const std::string& key, const std::string& why) {
    // The field is not touched here, and the caller returns without storing, so the earlier value
    // stays.
    ++m_rejected;
    std::string text = "error, invalid value in line " + std::to_string(lineNo) + " for " + key + ": " + why;
    sysLog(EVENT_CONFIG, text);
    toStdout("* " + text);
}

void Config::processParm(const std::string& key, const std::string& value, int lineNo) {
    // Every option line is echoed, known key or not.
    toStdout("* key = " + key);

    // String keys are tried first, then the numeric table; keys compare case-sensitively.
    if (key == "QUENTA") {
        QUENTA = true;  // any value
        return;
    }
    if (key == "REMOTE_SERVER_NAME" || key == "LOG_NAME") {
        bool remote = key == "REMOTE_SERVER_NAME";
        char* field = remote ? REMOTE_SERVER_NAME : LOG_NAME;
        size_t capacity = remote ? 80 : 256;
        // A too-long text keeps the previous content, whether default or from an earlier line, and
        // the report shows that content in brackets.
        if (!copyText(field, capacity, value))
            rejectValue(lineNo, key,
                        std::to_string(value.size()) + " characters (at most " + std::to_string(capacity) +
                            "), keeping [" + field + "]");
        return;
    }
    for (const NumericKey& k : numericKeys) {
        if (key != k.name)
            continue;
        long long v = 0;
        bool overflow = false;
        if (!parseNumber(value, v, overflow)) {
            rejectValue(lineNo, key, "[" + value + "] is not a number, keeping " + currentValue(*this, k));
            return;
        }
        // Bounds are inclusive. LOG_LEVEL 127 is stored, while 200 is rejected and 7 kept.
        // MAX_LOG_SIZE 0 passes through zeroAlsoAccepted, but 500 is rejected. PORT_BASE 0 is
        // rejected.
        bool inRange = !overflow && ((v >= k.min && v <= k.max) || (k.zeroAlsoAccepted && v == 0));
        if (!inRange) {
            rejectValue(lineNo, key,
                        "[" + value + "] out of range (" + rangeText(k) + "), keeping " +
                            currentValue(*this, k));
            return;
        }
        switch (k.kind) {
        // The range check has already kept v within the field's type, so the casts keep its value.
        case Kind::Int: this->*(k.intField) = static_cast<int>(v); break;
        case Kind::Port: this->*(k.portField) = static_cast<unsigned short>(v); break;
        case Kind::Flag: this->*(k.flagField) = v != 0; break;
        }
        // The first matching entry ends the search; each name appears once in the table.
        return;
    }
    // Unknown keys change nothing.
}

int Config::checkConfiguration() {
    // Gives 1 when the name differs from the marker and either a local port was configured or
    // library mode is set, and 0 otherwise.
    if (std::strcmp(REMOTE_SERVER_NAME, invalidServerName) == 0) {
        const char* text = "error, remote server not configurred...";
        sysLog(EVENT_CONFIG, text);
        toStdout(std::string("* ") + text);
        return 0;
    }
    if (LOCAL_SERVER_PORT != LOCAL_PORT_NOT_CONFIGURED)
        return 1;
    if (dllFlag)
        return 1;
    const char* text = "error, local port not configured...";
    sysLog(EVENT_CONFIG, text);
    toStdout(std::string("* ") + text);
    return 0;
}

void Config::dumpParm(const char* name, const char* text) {
    NMB_LOG(LOG_N) << name << "=" << text;
    nmb_util::systemLog(EVENT_DUMP, broker_config::config::serviceName, "%s=%s", name, text);
}

void Config::dumpParm(const char* name, unsigned int value) {
    NMB_LOG(LOG_N) << name << "=" << value;
    nmb_util::systemLog(EVENT_DUMP, broker_config::config::serviceName, "%s=%d", name, static_cast<int>(value));
}

void Config::dumpConfig() {
    NMB_LOG(LOG_N) << "application version " << broker_config::versionBanner();
    NMB_LOG(LOG_N) << "version information: " << broker_config::wordSizeText() << " "
                   << broker_config::buildKindText() << " "
                   << ""
                   << " vc=" << __VERSION__;
    // Library mode is named before service mode when both flags are set.
    const char* mode = prx_app::runningAsDLL ? "'dll'" : prx_app::runningAsService ? "service" : "'desktop'";
    NMB_LOG(LOG_N) << "running as " << mode;

    std::string hostName, hostError;
    int hostResult = nmb_util::getHostName(hostName, hostError);
    // An error text is logged even with a zero result; HOST_NAME is dumped only on success.
    if (hostResult != 0 || !hostError.empty())
        NMB_LOG(LOG_E) << hostError;
    if (hostResult == 0)
        dumpParm("HOST_NAME", hostName.c_str());

    auto u = [](int v) { return static_cast<unsigned int>(v); };
    dumpParm("QUENTA", u(QUENTA));
    // In library mode the service name and local port are left out.
    if (!prx_app::runningAsDLL) {
        dumpParm("SERVICE_NAME", broker_config::config::serviceName.c_str());
        dumpParm("LOCAL_SERVER_PORT", u(LOCAL_SERVER_PORT));
    }
    dumpParm("LOCAL_SERVER_NAME", LOCAL_SERVER_NAME);
    dumpParm("REMOTE_SERVER_NAME", REMOTE_SERVER_NAME);
    dumpParm("REMOTE_SERVER_PORT", u(REMOTE_SERVER_PORT));
    dumpParm("RETRY_INTERVAL", u(RETRY_INTERVAL));
    dumpParm("MAX_RETRY_TIME", u(MAX_RETRY_TIME));

    // The internal settings and derived sizes are dumped only when this variable exists in the
    // environment, whatever its value.
    if (std::getenv("DALVO_BROKER_CG_SHOW_INTERNAL_OPTIONS")) {
        dumpParm("CONTEXT_POOL_SIZE", u(CONTEXT_POOL_SIZE));
        dumpParm("BUFFER_FACTOR", u(BUFFER_FACTOR));
        dumpParm("CLIENT_BUFFER_SIZE", u(CLIENT_BUFFER_SIZE));
        dumpParm("SERVER_BUFFER_SIZE", u(SERVER_BUFFER_SIZE));
        dumpParm("CLIENT_RETENTION_FACTOR", u(CLIENT_RETENTION_FACTOR));
        dumpParm("USER_LOG", u(USER_LOG));
        dumpParm("LOG_LEVEL", u(LOG_LEVEL));
        dumpParm("MAX_LOG_FILES", u(MAX_LOG_FILES));
        dumpParm("MAX_LOG_SIZE", u(MAX_LOG_SIZE));
        dumpParm("INITIAL_HANDSHAKE_TIMEOUT", u(INITIAL_HANDSHAKE_TIMEOUT));
        dumpParm("RECOVER_HANDSHAKE_TIMEOUT", u(RECOVER_HANDSHAKE_TIMEOUT));
        dumpParm("IDLE_TIMEOUT", u(IDLE_TIMEOUT));
        dumpParm("PROBE_TIMEOUT", u(PROBE_TIMEOUT));
        dumpParm("SEND_ACK", u(ACK_TIMEOUT));
        dumpParm("CLOSE_TIMEOUT", u(CLOSE_TIMEOUT));
        dumpParm("CLIENT_RETENTION_SIZE", u(CLIENT_RETENTION_SIZE));
        dumpParm("BUFFER_POOL_SIZE", u(BUFFER_POOL_SIZE));
        dumpParm("RETRY_WHEN_CONNECTION_REFUSED", u(RETRY_WHEN_CONNECTION_REFUSED));
    }
}
