// The text and byte functions of nmb/base/util.h over arbitrary input, each
// result checked against what the header promises: padding and trimming,
// number and hexadecimal texts, byte dumps and UUID texts, the readable copy
// of raw bytes (decoded back to the input), dates and times of any time
// value, case-insensitive comparison, split, strtok and makepath.
//
// Input: a 16-byte prefix (an int, a 64-bit time value, a width, a fill
// character, a separator, flag bits; missing bytes read as zero), then the
// text.
#include "fuzz_check.h"
#include "fuzz_seeds.h"
#include "nmb/base/util.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Number of leading input bytes read as parameters; a shorter input leaves the missing prefix
// bytes at zero, and only the bytes after these sixteen form the text.
constexpr size_t PREFIX = 16;

// Fields decoded from the prefix: value from bytes 0 to 3 and time from bytes 4 to 11, both low
// byte first, then width, fill, separator and flags one byte each; the decoder overwrites every
// default.
struct Params {
    int value = 0;
    int64_t time = 0;
    unsigned width = 0;
    char fill = ' ';
    char separator = '/';
    uint8_t flags = 0;
};

// The same six bytes C's isspace accepts in the default locale; the expected trim bounds below use
// exactly this set.
bool trimSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void checkPadding(const std::string& text, const Params& p) {
    // Width is reduced below 64, so a width byte of 70 gives 6, and a four-byte text must come
    // back six bytes long from both expandLeft and expandRight.
    unsigned width = p.width % 64;
    std::string s = text;
    nmb_util::expandLeft(s, width, p.fill);
    EXPECT(s.size() == (text.size() < width ? width : text.size()));
    EXPECT(s.compare(s.size() - text.size(), text.size(), text) == 0);
    // The bytes that expandLeft adds in front of the text must all be the fill byte.
    EXPECT(s.find_first_not_of(p.fill) >= s.size() - text.size() || s.size() == text.size());
    s = text;
    nmb_util::expandRight(s, width, p.fill);
    EXPECT(s.size() == (text.size() < width ? width : text.size()));
    EXPECT(s.compare(0, text.size(), text) == 0);

    // b and e bound the text without its leading and trailing whitespace; for "\t ab \n" b is 2
    // and e is 4, so trim must return "ab".
    size_t b = 0, e = text.size();
    while (b < e && trimSpace(text[b])) ++b;
    while (e > b && trimSpace(text[e - 1])) --e;
    s = text;
    EXPECT(nmb_util::trim(s) == text.substr(b, e - b));
    s = text;
    nmb_util::ltrim(s);
    EXPECT(s.size() == text.size() - b || (b == text.size() && s.empty()));
    EXPECT(s.empty() || !trimSpace(s[0]));
    s = text;
    nmb_util::rtrim(s);
    EXPECT(s.empty() || !trimSpace(s.back()));
    // What rtrim leaves must still be a prefix of the input, so it may only remove bytes from the
    // end.
    EXPECT(text.compare(0, s.size(), s) == 0);

    // compress_spaces: no two blanks in a row; removing every repeated blank
    // of the input gives the same text.
    s = text;
    nmb_util::compress_spaces(s);
    EXPECT(s.find("  ") == std::string::npos);
    // Reference result: a space is dropped only when the last kept byte is also a space, so "a
    // b" becomes "a b" while tabs and other blanks stay.
    std::string want;
    for (char c : text)
        if (!(c == ' ' && !want.empty() && want.back() == ' ')) want.push_back(c);
    EXPECT(s == want);
}

void checkNumbers(const Params& p) {
    // Width is kept below 40; with value -5, width 4 and fill '0', snprintf gives "-5", so
    // toString must return four characters ending in "-5".
    unsigned width = p.width % 40;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d", p.value);
    std::string plain = buf;
    std::string t = nmb_util::toString(p.value, width, p.fill);
    EXPECT(t.size() == (plain.size() < width ? width : plain.size()));
    EXPECT(t.compare(t.size() - plain.size(), plain.size(), plain) == 0);
    std::string out;
    // The overload that writes into out must return the same text as the overload that returns a
    // new string.
    EXPECT(nmb_util::toString(p.value, out, width, p.fill) == t);

    // A negative value reinterpreted as unsigned, so -1 becomes 4294967295 with a 32-bit unsigned,
    // which tests the unsigned overload on large numbers.
    unsigned u = static_cast<unsigned>(p.value);
    std::snprintf(buf, sizeof buf, "%u", u);
    plain = buf;
    t = nmb_util::toString(u, width, p.fill);
    EXPECT(t.size() == (plain.size() < width ? width : plain.size()));
    EXPECT(t.compare(t.size() - plain.size(), plain.size(), plain) == 0);

    bool lower = p.flags & 1;
    // Ranges from -4 to 35; a width of zero or below adds no padding, so 0xBEEF with hexWidth -2
    // must give exactly "BEEF", or "beef" when flag bit 0 is set.
    int hexWidth = static_cast<int>(p.width % 40) - 4;  // negative widths too
    std::snprintf(buf, sizeof buf, lower ? "%x" : "%X", u);
    plain = buf;
    t = nmb_util::toHexString(u, lower, hexWidth, p.fill);
    size_t expect = hexWidth > 0 && plain.size() < static_cast<size_t>(hexWidth) ? hexWidth : plain.size();
    EXPECT(t.size() == expect);
    EXPECT(t.compare(t.size() - plain.size(), plain.size(), plain) == 0);
    EXPECT(nmb_util::toHexString(u, out, lower, hexWidth, p.fill) == t);
}

// Accepts only digits and uppercase A to F, so a lowercase digit from formatBinToHexString gives
// -1 and breaks the byte comparison.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void checkDumps(const std::string& text) {
    // Each byte must become two uppercase hex digits in input order; byte 0x7F gives "7F".
    std::string hex = nmb_util::formatBinToHexString(text.data(), static_cast<int>(text.size()));
    EXPECT(hex.size() == 2 * text.size());
    for (size_t i = 0; i < text.size(); ++i)
        EXPECT(hexValue(hex[2 * i]) * 16 + hexValue(hex[2 * i + 1]) == static_cast<unsigned char>(text[i]));
    // A negative length must give an empty string.
    EXPECT(nmb_util::formatBinToHexString(text.data(), -1).empty());

    // The first four bytes, padded with zeros when the text is shorter, are appended by c4_to_hex
    // as eight hex digits after whatever c4 already holds, here "x".
    char four[4] = {};
    std::memcpy(four, text.data(), text.size() < 4 ? text.size() : 4);
    std::string c4 = "x";
    nmb_util::c4_to_hex(c4, four);
    EXPECT(c4 == "x" + nmb_util::formatBinToHexString(four, 4));

    // The UUID form is "[", four groups of eight hex digits of the 16 bytes joined by hyphens,
    // then "]"; the string overload must match it, so it too may use only the first 16 bytes and
    // must treat missing ones as zero.
    char uuid[16] = {};
    std::memcpy(uuid, text.data(), text.size() < 16 ? text.size() : 16);
    std::string u = nmb_util::uuidFormatted(uuid);
    std::string h = nmb_util::formatBinToHexString(uuid, 16);
    EXPECT(u == "[" + h.substr(0, 8) + "-" + h.substr(8, 8) + "-" + h.substr(16, 8) + "-" + h.substr(24, 8) + "]");
    EXPECT(nmb_util::uuidFormatted(text) == u);

    // The readable copy decodes back to the input and holds nothing but
    // printable bytes, CR, TAB and LF.
    std::string r = nmb_util::printMessageToRead(text.data(), static_cast<unsigned>(text.size()));
    std::string back;
    // A byte other than a backslash stands for itself; two backslashes stand for one backslash; a
    // backslash followed by three decimal digits stands for the byte of that value, so 0x01
    // appears as "\001" and 0xFF as "\255".
    for (size_t i = 0; i < r.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(r[i]);
        EXPECT((c >= 32 && c <= 126) || c == '\r' || c == '\t' || c == '\n');
        if (c != '\\') {
            back.push_back(static_cast<char>(c));
            continue;
        }
        EXPECT(i + 1 < r.size());
        if (r[i + 1] == '\\') {
            back.push_back('\\');
            ++i;
            continue;
        }
        // Any backslash that does not start a doubled backslash must be followed by exactly three
        // digits.
        EXPECT(i + 3 < r.size() && std::isdigit(static_cast<unsigned char>(r[i + 1])) &&
               std::isdigit(static_cast<unsigned char>(r[i + 2])) && std::isdigit(static_cast<unsigned char>(r[i + 3])));
        int v = (r[i + 1] - '0') * 100 + (r[i + 2] - '0') * 10 + (r[i + 3] - '0');
        // Only bytes outside printable ASCII may be written as an escape, and CR, TAB and LF must
        // appear as they are rather than escaped.
        EXPECT(v < 32 || v > 126);
        EXPECT(v != '\r' && v != '\t' && v != '\n' && v <= 255);
        back.push_back(static_cast<char>(v));
        i += 3;
    }
    EXPECT(back == text);

    // printableByte is tested on the first eight bytes: printable ASCII comes back unchanged, and
    // any other byte becomes "\x" plus two uppercase hex digits, so 0x0A gives "\x0A".
    for (char c : text.substr(0, 8)) {
        std::string b = nmb_util::printableByte(c);
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            EXPECT(b == std::string(1, c));
        } else {
            EXPECT(b.size() == 4 && b[0] == '\\' && b[1] == 'x' && hexValue(b[2]) * 16 + hexValue(b[3]) == u);
        }
    }
}

void checkDates(const Params& p) {
    time_t t = static_cast<time_t>(p.time);
    char date[32], clock[32];
    // Both buffers are filled with 'x' so that the checks on date[11] and clock[9] catch a write
    // past the terminating zero.
    std::memset(date, 'x', sizeof date);
    std::memset(clock, 'x', sizeof clock);
    // formatDate and formatTime must return the buffer they were given.
    EXPECT(nmb_util::formatDate(t, date) == date);
    EXPECT(nmb_util::formatTime(t, clock) == clock);
    EXPECT(std::strlen(date) == 10 && date[2] == '/' && date[5] == '/');
    EXPECT(std::strlen(clock) == 8 && clock[2] == ':' && clock[5] == ':');
    for (int i : {0, 1, 3, 4, 6, 7, 8, 9}) EXPECT(std::isdigit(static_cast<unsigned char>(date[i])));
    for (int i : {0, 1, 3, 4, 6, 7}) EXPECT(std::isdigit(static_cast<unsigned char>(clock[i])));
    EXPECT(date[11] == 'x' && clock[9] == 'x');
    struct tm tmv;
    if (::localtime_r(&t, &tmv) != nullptr) {
        char want[32];
        // The expected form is dd/mm/yyyy, with the year brought into 0 to 9999: a year of -1
        // gives (-1 % 10000 + 10000) % 10000 = 9999, and 10000 gives 0000; the comparison runs
        // only when localtime_r can convert the time.
        std::snprintf(want, sizeof want, "%02d/%02d/%04lld", tmv.tm_mday, tmv.tm_mon + 1,
                      ((static_cast<long long>(tmv.tm_year) + 1900) % 10000 + 10000) % 10000);
        EXPECT(std::strcmp(date, want) == 0);
        std::snprintf(want, sizeof want, "%02d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        EXPECT(std::strcmp(clock, want) == 0);
    }
}

// Gives -1, 0 or 1, so only the sign of each comparison is compared and never its size.
int sign(int v) { return (v > 0) - (v < 0); }

void checkStrings(const std::string& text, const Params& p) {
    // c_str stops at the first zero byte, so strcasecmp and every strCmpNoCase overload see the
    // same characters.
    std::string a(text.c_str());  // up to the first zero byte
    size_t half = a.size() / 2;
    std::string x = a.substr(0, half), y = a.substr(half);
    int want = sign(::strcasecmp(x.c_str(), y.c_str()));
    EXPECT(sign(nmb_util::strCmpNoCase(x, y.c_str())) == want);
    EXPECT(sign(nmb_util::strCmpNoCase(x.c_str(), y)) == want);
    EXPECT(sign(nmb_util::strCmpNoCase(x, y)) == want);
    EXPECT(sign(nmb_util::strCmpNoCase(x.c_str(), y.c_str())) == want);
    EXPECT(nmb_util::strCmpNoCase(a, a.c_str()) == 0);

    for (bool skip : {false, true}) {
        // With skip false, "a,,b," split on ',' must give "a", "", "b", whose rejoined form is the
        // input less its final comma; with skip true no piece may be empty.
        std::vector<std::string> pieces = nmb_util::split(text, p.separator, skip);
        std::string joined;
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT(pieces[i].find(p.separator) == std::string::npos);
            if (skip) EXPECT(!pieces[i].empty());
            if (i) joined.push_back(p.separator);
            joined += pieces[i];
        }
        if (!skip) {
            // Joined again, the pieces give the text less one final separator.
            std::string want = text;
            if (!want.empty() && want.back() == p.separator) want.pop_back();
            EXPECT(joined == want);
        }
        // again starts out non-empty, so the overload that takes an out vector must replace its
        // contents rather than append to them.
        std::vector<std::string> again{"stale"};
        EXPECT(nmb_util::split(text, p.separator, again, skip) == pieces);
    }

    // A zero separator is replaced by ' ', because a zero would end the separator string; tab is
    // always a separator as well. The first token must be the first run of bytes that are not
    // separators, or null if a has none.
    std::string copy = a, seps(1, p.separator == 0 ? ' ' : p.separator);
    seps += "\t";
    std::vector<char> buf(copy.begin(), copy.end());
    buf.push_back(0);
    char* tok = nmb_util::strtok(buf.data(), seps.c_str());
    size_t start = a.find_first_not_of(seps);
    if (start == std::string::npos) {
        EXPECT(tok == nullptr);
    } else {
        size_t end = a.find_first_of(seps, start);
        EXPECT(tok != nullptr && std::string(tok) == a.substr(start, end == std::string::npos ? end : end - start));
    }
}

// makepath by its description: the file name is the last "/" piece; a path
// that is empty or whose file name is empty gives null.
void checkMakepath(const std::string& text, const Params& p) {
    std::string a(text.c_str());
    std::string path = a, ext;
    const char* extension = nullptr;
    // Flag value 2 selects extension mode: text before the first comma is the path and the rest is
    // the extension; without a comma the extension stays null.
    if (p.flags & 2) {
        size_t cut = a.find(',');
        if (cut != std::string::npos) {
            path = a.substr(0, cut);
            ext = a.substr(cut + 1);
            extension = ext.c_str();
        }
    }
    char* got = nmb_util::makepath(path.c_str(), extension);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        EXPECT(got == nullptr);
        return;
    }
    // Expected name, built with empty pieces dropped: "/opt/app/log.txt" with "bak" gives
    // "/opt/app/log.bak", "a" with "bak" gives "a.bak", and "a..b" with no extension gives "a.b".
    std::vector<std::string> parts = nmb_util::split(name, '.', true);
    std::string newName = name;
    if (parts.size() == 1 && extension) newName = parts[0] + "." + ext;
    if (parts.size() > 1) {
        newName.clear();
        for (size_t i = 0; i + 1 < parts.size(); ++i) newName += parts[i] + ".";
        newName += extension ? ext : parts.back();
    }
    if (parts.empty() && extension) newName = name + "." + ext;
    EXPECT(got != nullptr);
    EXPECT(std::string(got) == dir + newName);
    // The caller owns the returned array and frees it with delete[].
    delete[] got;
}

// Seeds lay out the prefix exactly as the decoder reads it, with value and time low byte first,
// followed by the text.
void writeSeeds(fuzz_seeds::Writer& w) {
    auto seed = [&](const char* name, int value, int64_t time, unsigned width, char fill, char sep, uint8_t flags,
                    const std::string& text) {
        std::string s;
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(static_cast<unsigned>(value) >> (8 * i)));
        for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(static_cast<uint64_t>(time) >> (8 * i)));
        s.push_back(static_cast<char>(width));
        s.push_back(fill);
        s.push_back(sep);
        s.push_back(static_cast<char>(flags));
        w.add(name, s + text);
    };
    const char raw[] = "\x01\x02\\zz\r\n\x7f\xff";
    char uuid[16];
    nmb_util::uuidCreate(uuid);
    // The seed texts are produced by the library functions under test, so they already have the
    // forms those functions give.
    seed("readable", -5, 1535535311, 4, '0', ',', 0, nmb_util::printMessageToRead(raw, sizeof raw - 1));
    seed("uuid", INT_MIN, 0, 37, ' ', '-', 1, nmb_util::uuidFormatted(uuid));
    seed("numbers", INT_MAX, -1, 12, '*', ' ', 1,
         nmb_util::toString(-123, 8) + "  " + nmb_util::toHexString(0xBEEFu, true, 8) + "\t ");
    seed("path", 7, 253402300799LL, 0, ' ', '/', 2, "/opt/app/log.txt,bak");
    seed("path-trailing", 7, 67767976295000000LL, 0, ' ', '/', 2, "/tmp/dir/,ini");
    seed("split", 0, 4102444800LL, 0, ' ', ',', 0, "a,,b,");
}

}  // namespace

NMB_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs larger than 2048 bytes are skipped, which keeps each run short.
    if (size > 2048) return 0;
    uint8_t prefix[PREFIX] = {};
    std::memcpy(prefix, data, size < PREFIX ? size : PREFIX);
    Params p;
    // Byte 3 is widened to uint32_t before the shift by 24, because shifting an int holding a byte
    // of 0x80 or more that far would overflow.
    p.value = static_cast<int>(prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<uint32_t>(prefix[3]) << 24);
    uint64_t t = 0;
    // Reading from the highest byte down leaves prefix[4] as the lowest byte, so bytes 01 00 00 00
    // 00 00 00 00 give a time of 1.
    for (int i = 7; i >= 0; --i) t = t << 8 | prefix[4 + i];
    p.time = static_cast<int64_t>(t);
    p.width = prefix[12];
    p.fill = static_cast<char>(prefix[13]);
    p.separator = static_cast<char>(prefix[14]);
    p.flags = prefix[15];
    std::string text = size > PREFIX ? std::string(reinterpret_cast<const char*>(data) + PREFIX, size - PREFIX) : "";

    checkPadding(text, p);
    checkNumbers(p);
    checkDumps(text);
    checkDates(p);
    checkStrings(text, p);
    checkMakepath(text, p);
    return 0;
}
