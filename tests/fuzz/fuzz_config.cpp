// The configuration reader over arbitrary file contents. The file form
// (initFromFile) and the line form (initFromLines over the same text split
// at newlines) must agree on every setting, the result and the count of
// rejected values; both must agree with a model of the syntax the header
// describes (blank- or "="-separated key and value, comment lines, a line
// without key or value ends the reading, a bad, out-of-range or too long
// value keeps the previous one and is counted); and the derived sizes must
// keep their bounds whatever was read.
#include "fuzz_check.h"
#include "fuzz_seeds.h"
#include "gateway/config.h"
#include "nmb/base/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The numeric keys and the values each accepts.
struct Key {
    // The key exactly as a file spells it, compared case-sensitively against the first word of a
    // line.
    const char* name;
    // Inclusive bounds a parsed value must fall within; `zeroToo` additionally lets 0 through
    // outside them, as for MAX_LOG_SIZE, where 500 is rejected but 0 is accepted.
    long long min, max;
    bool zeroToo;
    int kind;  // 0 int, 1 port, 2 flag
    // Exactly one of the three member pointers is set, the one matching `kind`; the other two are
    // null.
    int Config::*i;
    unsigned short Config::*p;
    bool Config::*f;
};
// A flag's range is the whole int range, so 5 or -1 stores true, while a value past int, such as
// 3000000000, is rejected.
#define I(n, lo, hi) {#n, lo, hi, false, 0, &Config::n, nullptr, nullptr}
#define P(n, lo, hi) {#n, lo, hi, false, 1, nullptr, &Config::n, nullptr}
#define F(n) {#n, INT_MIN, INT_MAX, false, 2, nullptr, nullptr, &Config::n}
const Key kKeys[] = {
    P(LOCAL_SERVER_PORT, 0, 65535), P(REMOTE_SERVER_PORT, 0, 65535), F(USE_PREDEFINED_PORT),
    F(SHOW_DISC_MSG), F(SHOW_TRAY_ICON), I(RETRY_INTERVAL, 1, 86400), I(MAX_RETRY_TIME, 1, 86400),
    P(PORT_BASE, 1, 65535), P(PORT_RANGE, 0, 65535), I(CONTEXT_POOL_SIZE, 0, Config::MAX_CONTEXTS),
    I(BUFFER_FACTOR, 0, 1000), I(CLIENT_BUFFER_SIZE, Config::MIN_BUFFER_SIZE, Config::MAX_BUFFER_SIZE),
    I(SERVER_BUFFER_SIZE, Config::MIN_BUFFER_SIZE, Config::MAX_BUFFER_SIZE),
    I(CLIENT_RETENTION_FACTOR, 1, Config::MAX_RETENTION_BYTES / Config::MIN_BUFFER_SIZE), F(USER_LOG), I(LOG_LEVEL, 0, 127), I(MAX_LOG_FILES, 0, 100000),
    {"MAX_LOG_SIZE", 1024, INT_MAX, true, 0, &Config::MAX_LOG_SIZE, nullptr, nullptr},
    I(INITIAL_HANDSHAKE_TIMEOUT, 1, 86400), I(RECOVER_HANDSHAKE_TIMEOUT, 1, 86400),
    I(IDLE_TIMEOUT, 1, 86400), I(PROBE_TIMEOUT, 1, 86400), I(ACK_TIMEOUT, 1, 86400),
    I(CLOSE_TIMEOUT, 1, 86400), F(RETRY_WHEN_CONNECTION_REFUSED),
};
#undef I
#undef P
#undef F

// The six characters that isspace accepts in the C locale, tested without depending on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns at most the first two blank-separated words and ignores the rest, so "LOG_NAME
// gateway.log trailing words" yields {"LOG_NAME", "gateway.log"}.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (out.size() < 2) {
        while (i < line.size() && isSpace(line[i])) ++i;
        // Only blanks remain, so fewer than two words come back; the caller treats that as a line
        // lacking a key or value.
        if (i == line.size()) break;
        size_t j = i;
        while (j < line.size() && !isSpace(line[j])) ++j;
        out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// A whole decimal number with an optional sign; `huge` past 10^15.
bool number(const std::string& s, long long& v, bool& huge) {
    // One leading sign is allowed; an empty string or a lone "+" or "-" is not a number.
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return false;
    v = 0;
    huge = false;
    for (size_t k = i; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') return false;
        // Once past 10^15, further digits stop accumulating, so the long long cannot overflow; the
        // 20-digit seed value sets `huge`. Leading zeros are harmless: "+0000185" gives 185.
        if (v > 1000000000000000LL) huge = true;
        else v = v * 10 + (s[k] - '0');
    }
    if (s[0] == '-') v = -v;
    return true;
}

// What the reader must make of `lines`, starting from the defaults.
struct Model {
    Config c;
    int result = 1;
    int rejected = 0;
};

int defaultRetentionFactor() {
    static const int factor = [] {
        Config d;
        d.setDLLFlag();
        d.initFromLines({});
        return d.CLIENT_RETENTION_FACTOR;
    }();
    return factor;
}

void model(Model& m, const std::vector<std::string>& lines) {
    bool ended = false;
    // The line is copied by value so replacing '=' leaves the caller's lines intact.
    for (std::string line : lines) {
        // With '=' made a blank, "KEY=VALUE", "KEY = VALUE" and "KEY VALUE" all split into the
        // same two words.
        for (char& ch : line)
            if (ch == '=') ch = ' ';
        // Lines of only blanks, tabs or CRs are skipped, as are lines whose very first character
        // is ';' or '#'; a marker after leading blanks is not a comment here.
        if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == ';' || line[0] == '#') continue;
        std::vector<std::string> w = words(line);
        // A key without a value ends the reading with result 0, and later lines are ignored: in
        // the seed "LOG_LEVEL 3 / IDLE_TIMEOUT / LOG_LEVEL 5", the level stays 3.
        if (w.size() < 2) {
            m.result = 0;
            ended = true;
            break;
        }
        const std::string& key = w[0];
        const std::string& value = w[1];
        // QUENTA is set to true whatever value follows it.
        if (key == "QUENTA") {
            m.c.QUENTA = true;
        } else if (key == "REMOTE_SERVER_NAME" || key == "LOG_NAME") {
            char* field = key == "LOG_NAME" ? m.c.LOG_NAME : m.c.REMOTE_SERVER_NAME;
            // The fields hold capacity + 1 bytes, as the terminator checks in bounds() show. A
            // longer value is counted and the old text kept; otherwise the whole field is zeroed
            // first, so no stale bytes survive for memcmp in same().
            size_t capacity = key == "LOG_NAME" ? 256 : 80;
            if (value.size() > capacity) {
                ++m.rejected;
            } else {
                std::memset(field, 0, capacity + 1);
                std::memcpy(field, value.data(), value.size());
            }
        } else {
            // Keys not in the table are ignored and not counted as rejected.
            for (const Key& k : kKeys) {
                if (key != k.name) continue;
                long long v;
                bool huge;
                if (!number(value, v, huge) || huge || !((v >= k.min && v <= k.max) || (k.zeroToo && v == 0))) {
                    ++m.rejected;
                } else if (k.kind == 0) {
                    m.c.*(k.i) = static_cast<int>(v);
                } else if (k.kind == 1) {
                    m.c.*(k.p) = static_cast<unsigned short>(v);
                } else {
                    m.c.*(k.f) = v != 0;
                }
                // The first matching entry ends the search.
                break;
            }
        }
    }
    if (!ended) {
        // The result after a full read is 1 only with no rejection so far, a server name other
        // than invalidServerName, and a configured local port or a set DLL flag.
        bool named = std::strcmp(m.c.REMOTE_SERVER_NAME, invalidServerName) != 0;
        bool port = m.c.LOCAL_SERVER_PORT != Config::LOCAL_PORT_NOT_CONFIGURED || m.c.dllFlag;
        m.result = m.rejected == 0 && named && port ? 1 : 0;
    }
    // This check applies even when reading ended early: PORT_BASE 65535 with PORT_RANGE 9 sums to
    // 65544 and is counted.
    if (static_cast<int>(m.c.PORT_BASE) + m.c.PORT_RANGE > 65536) {
        ++m.rejected;
        m.result = 0;
    }
    // One session's retention is bounded by bytes: beyond, the factor keeps
    // its default.
    if (static_cast<long long>(m.c.CLIENT_BUFFER_SIZE) * m.c.CLIENT_RETENTION_FACTOR > Config::MAX_RETENTION_BYTES) {
        // The factor falls back to the value a read of no lines gives.
        m.c.CLIENT_RETENTION_FACTOR = defaultRetentionFactor();
        ++m.rejected;
        m.result = 0;
    }
    // The multiplication is done in long long. In the pool-cap seed, 2000 * 1000 = 2,000,000
    // buffers of 1000113 + 185 bytes each come to about 2.0e12.
    long long buffers = static_cast<long long>(m.c.CONTEXT_POOL_SIZE) * m.c.BUFFER_FACTOR;
    if (buffers * (m.c.CLIENT_BUFFER_SIZE + m.c.SERVER_BUFFER_SIZE) > Config::MAX_PREBUILT_BUFFER_BYTES) {
        ++m.rejected;
        m.result = 0;
    }
}

// Every setting the reader fills, compared one by one (the object has no
// comparison of its own, and a byte compare would see padding).
void same(const Config& a, const Config& b, bool derivedToo) {
    EXPECT(a.QUENTA == b.QUENTA);
    // The whole arrays are compared, including bytes after the terminator.
    EXPECT(std::memcmp(a.REMOTE_SERVER_NAME, b.REMOTE_SERVER_NAME, sizeof a.REMOTE_SERVER_NAME) == 0);
    EXPECT(std::memcmp(a.LOG_NAME, b.LOG_NAME, sizeof a.LOG_NAME) == 0);
    EXPECT(std::memcmp(a.LOCAL_SERVER_NAME, b.LOCAL_SERVER_NAME, sizeof a.LOCAL_SERVER_NAME) == 0);
    for (const Key& k : kKeys) {
        if (k.kind == 0) EXPECT(a.*(k.i) == b.*(k.i));
        // PORT_BASE and PORT_RANGE are compared only between the reader's two forms, because the
        // model does not reproduce what the reader does to them after an overflow.
        if (k.kind == 1 && (derivedToo || (std::strcmp(k.name, "PORT_BASE") != 0 && std::strcmp(k.name, "PORT_RANGE") != 0)))
            EXPECT(a.*(k.p) == b.*(k.p));
        // RETRY_WHEN_CONNECTION_REFUSED is never compared; bounds() instead requires it to be
        // false whatever was read.
        if (k.kind == 2 && std::strcmp(k.name, "RETRY_WHEN_CONNECTION_REFUSED") != 0) EXPECT(a.*(k.f) == b.*(k.f));
    }
    if (derivedToo) {
        EXPECT(a.CLIENT_RETENTION_SIZE == b.CLIENT_RETENTION_SIZE);
        EXPECT(a.BUFFER_POOL_SIZE == b.BUFFER_POOL_SIZE);
    }
}

void bounds(const Config& c) {
    EXPECT(c.REMOTE_SERVER_NAME[80] == 0 && c.LOG_NAME[256] == 0);
    EXPECT(!c.RETRY_WHEN_CONNECTION_REFUSED);
    EXPECT(static_cast<int>(c.PORT_BASE) + c.PORT_RANGE <= 65536);
    // The derived sizes must match their formulas whatever values were read or rejected.
    EXPECT(c.CLIENT_RETENTION_SIZE == c.CLIENT_BUFFER_SIZE * c.CLIENT_RETENTION_FACTOR);
    EXPECT(c.BUFFER_POOL_SIZE >= 0 && c.BUFFER_POOL_SIZE <= c.CONTEXT_POOL_SIZE * c.BUFFER_FACTOR);
    EXPECT(static_cast<long long>(c.BUFFER_POOL_SIZE) * (c.CLIENT_BUFFER_SIZE + c.SERVER_BUFFER_SIZE) <=
           Config::MAX_PREBUILT_BUFFER_BYTES);
}

// A trailing newline adds no empty line, "a\n\nb" gives "a", "" and "b", and carriage returns stay
// in the lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string g_path;

// Runs once per process. The one temporary file is reused by every input and removed at exit; its
// descriptor is closed because each run reopens the file by name.
void quiet() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_check::quietOutput();
    char tmpl[] = "/tmp/fuzz_config_XXXXXX";
    int tfd = ::mkstemp(tmpl);
    if (tfd < 0) fuzz_check::fail("mkstemp", __LINE__);
    ::close(tfd);
    g_path = tmpl;
    std::atexit([] { ::unlink(g_path.c_str()); });
}

void writeSeeds(fuzz_seeds::Writer& w) {
    // A file in the form the configuration dump writes it.
    Config c;
    c.setDLLFlag();
    c.initFromLines({});
    std::string full = "; gateway settings\n";
    // The key loop later writes REMOTE_SERVER_PORT with its default again, so this +443 value is
    // overridden.
    full += "REMOTE_SERVER_NAME broker.example\nREMOTE_SERVER_PORT=" + std::to_string(c.REMOTE_SERVER_PORT + 443) + "\n";
    for (const Key& k : kKeys) {
        // A flag converts to 0 or 1.
        long long v = k.kind == 0 ? c.*(k.i) : k.kind == 1 ? c.*(k.p) : c.*(k.f);
        full += std::string(k.name) + " = " + std::to_string(v) + "\r\n";
    }
    full += "LOG_NAME gateway.log trailing words\n# end\n";
    w.add("every-key", full);
    // The values here fail in different ways: a non-number, a name of 81 characters, a number past
    // 10^15, and a port sum beyond 65536.
    w.add("rejected-values", "CLIENT_BUFFER_SIZE 100\nLOG_LEVEL x12\nMAX_LOG_SIZE 9999\nPORT_BASE 65535\nPORT_RANGE 9\n"
                             "REMOTE_SERVER_NAME " + std::string(81, 'h') + "\nRETRY_INTERVAL 99999999999999999999\n");
    w.add("line-without-value", "LOG_LEVEL 3\nIDLE_TIMEOUT\nLOG_LEVEL 5\n");
    w.add("pool-cap", "CONTEXT_POOL_SIZE 2000\nBUFFER_FACTOR 1000\nCLIENT_BUFFER_SIZE 1000113\nSERVER_BUFFER_SIZE=+0000185\n");
}

}  // namespace

NMB_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    quiet();
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* f = std::fopen(g_path.c_str(), "wb");
    // A failure to write the file aborts like a broken promise, so the input is never judged on
    // stale contents.
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) fuzz_check::fail("write temp file", __LINE__);
    std::fclose(f);
    std::vector<std::string> lines = splitLines(text);

    Config fromFile, fromLines;
    fromFile.setDLLFlag();
    fromLines.setDLLFlag();
    int rf = fromFile.initFromFile(g_path);
    int rl = fromLines.initFromLines(lines);
    EXPECT(rf == rl);
    EXPECT(rf == 0 || rf == 1);
    EXPECT(fromFile.rejectedValues() == fromLines.rejectedValues());
    same(fromFile, fromLines, true);
    bounds(fromFile);

    Model m;
    m.c.setDLLFlag();
    m.c.initFromLines({});
    model(m, lines);
    EXPECT(rl == m.result);
    // The reader may count more rejections than the model predicts, but never fewer.
    EXPECT(fromLines.rejectedValues() >= m.rejected);
    // Whether anything was rejected must agree between the reader and the model unless the result
    // was 0.
    EXPECT((fromLines.rejectedValues() > 0) == (m.rejected > 0) || rl == 0);
    // The derived sizes are left out, since the model does not compute them.
    same(fromLines, m.c, false);
    return 0;
}
