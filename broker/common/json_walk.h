// Small helpers for the order-sensitive walks over the members of a parsed
// command (monitor reports, balance answers, service commands).
//
// Invariants:
// - Types are compared by cJSON's own constants on the low byte of the
//   item's type (the high bits carry cJSON's reference flags).
// - Names and string values are compared without regard to case.
// - A number is a port only when it is a whole number in 1..65535; any
//   other value counts as no port at all (never its low 16 bits).
// - Copies into fixed buffers are bounded by the buffer: a text that does
//   not fit is refused, never shortened.
// - A command with a member named twice in one object (two "command"
//   members, two ports) is ambiguous: its readers refuse it whole.
#pragma once

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "nmb/base/util.h"

namespace broker_json {

inline bool isType(const cJSON* item, int type) { return item != nullptr && (item->type & 0xFF) == type; }

inline bool isNamed(const cJSON* item, const char* name) {
    return item != nullptr && item->string != nullptr && nmb_util::strCmpNoCase(item->string, name) == 0;
}

// A string member of that name whose value equals value (both without
// regard to case).
inline bool isStringMember(const cJSON* item, const char* name, const char* value) {
    return isType(item, cJSON_String) && isNamed(item, name) && item->valuestring != nullptr &&
           nmb_util::strCmpNoCase(item->valuestring, value) == 0;
}

// The port a number item holds: 1..65535, else 0.
inline unsigned short portOf(const cJSON* item) {
    if (!isType(item, cJSON_Number)) return 0;
    double v = item->valuedouble;
    if (!(v >= 1 && v <= 65535) || v != static_cast<double>(static_cast<int>(v))) return 0;
    return static_cast<unsigned short>(v);
}

// The port a decimal text holds: digits only, 1..65535, else 0.
inline unsigned short portOfText(const char* text) {
    if (text == nullptr || *text == 0) return 0;
    unsigned long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (v > 65535) return 0;
    }
    return static_cast<unsigned short>(v);
}

// The first name that occurs twice among the members of one object, at any
// depth of the tree (names compared without regard to case), or null.
inline const char* repeatedMember(const cJSON* item) {
    for (; item != nullptr; item = item->next) {
        if (isType(item, cJSON_Object)) {
            std::vector<std::string> names;
            for (const cJSON* m = item->child; m != nullptr; m = m->next) {
                if (m->string == nullptr) continue;
                std::string n(m->string);
                for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                names.push_back(std::move(n));
            }
            std::vector<std::string> sorted(names);
            std::sort(sorted.begin(), sorted.end());
            auto at = std::adjacent_find(sorted.begin(), sorted.end());
            if (at != sorted.end()) {
                for (const cJSON* m = item->child; m != nullptr; m = m->next)
                    if (isNamed(m, at->c_str())) return m->string;
            }
        }
        if (isType(item, cJSON_Object) || isType(item, cJSON_Array)) {
            if (const char* name = repeatedMember(item->child)) return name;
        }
    }
    return nullptr;
}

// Copies text with its terminating 0 when it fits in size bytes.
inline bool copyText(char* dest, size_t size, const char* text) {
    if (text == nullptr) return false;
    size_t n = std::strlen(text);
    if (n + 1 > size) return false;
    std::memcpy(dest, text, n + 1);
    return true;
}

// A parsed tree freed on every path out of its scope.
struct Tree {
    Tree(const char* text, size_t n) : begin(text), length(n), root(cJSON_ParseWithLengthOpts(text, n, &end, 0)) {}
    ~Tree() { cJSON_Delete(root); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    // The text from where the parse failed (at most 64 bytes).
    std::string errorText() const {
        if (root != nullptr || end == nullptr || end < begin || end > begin + length) return std::string();
        size_t at = static_cast<size_t>(end - begin);
        return std::string(end, std::min<size_t>(length - at, 64));
    }
    // Declared before root: the parse sets it.
    const char* end = nullptr;
    const char* begin;
    size_t length;
    cJSON* root;
};

// Escapes a text for a JSON string value: '"', '\\' and control bytes.
inline std::string escape(const char* text) {
    std::string out;
    for (const char* p = text; p != nullptr && *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "HTTP/1.1 200 OK" (or another first line) framing with the body's real
// length.
inline std::string frame(const char* firstLine, const std::string& body) {
    return std::string(firstLine) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace broker_json
