// The sliced upload (see the header for the invariants).
#include "nmb/protocols/http_upload.h"

#include <cstdarg>
#include <cstring>

#include "nmb/base/platform.h"

namespace {

// A reply or an escape; names are at most 255 bytes and at most four times
// longer escaped, so every text fits the buffer whole.
std::string format(const char* fmt, ...) NMB_PRINTF_FORMAT(1, 2);
// Formats into a 2048-byte stack buffer and keeps as many bytes as vsnprintf reports, capped at
// 2047 when the text was cut and 0 when it reports an error (a negative count). Example: a
// would-be 3000-character text yields its first 2047 characters.
std::string format(const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return std::string(buf, n < 0 ? 0 : n < static_cast<int>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

// The ".." test is on the whole name, so "a..b" is refused along with "../x". Bytes 0x80 and above
// pass, so a UTF-8 name is accepted as long as it has no separator or control byte.
bool HTTP_Upload::isSafeName(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    if (name.find("..") != std::string::npos) return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// Each input byte becomes at most four output bytes. Quotes and the backslash get a backslash in
// front, the markup characters and control bytes become \xHH with upper-case digits, and every
// other byte is copied. Example: "a'b<" becomes "a\'b\x3C", and a tab byte becomes "\x09".
std::string HTTP_Upload::escapeForReply(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        switch (c) {
            case '\'':
            case '\\':
            case '"':
                out += '\\';
                out += static_cast<char>(c);
                break;
            case '<':
                out += "\\x3C";
                break;
            case '>':
                out += "\\x3E";
                break;
            case '&':
                out += "\\x26";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += format("\\x%02X", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// Takes one optional '-' and then at least one digit, so "", "-", "+5", " 5" and "5 " are all
// false, while "007" gives 7. After each digit the value is checked against a cap, which keeps v *
// 10 + 9 within 64 bits and the negation within long long.
bool HTTP_Upload::parseNumber(const char* text, long long min, long long max, long long& out) {
    if (!text) return false;
    bool negative = *text == '-';
    const char* p = negative ? text + 1 : text;
    if (*p == 0) return false;
    unsigned long long v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v > 0x7FFFFFFFFFFFull) return false;
    }
    long long s = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    if (s < min || s > max) return false;
    out = s;
    return true;
}

// Only the file is dropped; name, sizes and counters keep their values. isOpen() turns false, so
// the next slice is read as the first slice of a new upload.
void HTTP_Upload::close() {
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
}

// fmt must contain exactly one %s, which receives the escaped name. errorStatus stays 0, so the
// text is sent as a normal reply body.
HTTP_UploadReply HTTP_Upload::status1(const char* fmt) {
    HTTP_UploadReply r;
    r.text = format(fmt, escapeForReply(m_name).c_str());
    return r;
}

// The percentage counts slices, not bytes: for example, 3 slices received out of 8 announced gives
// 300 / 8 = 37. A slice count below 1 gives 0, which keeps the division from running by zero.
HTTP_UploadReply HTTP_Upload::progress(int status) {
    unsigned long long percentage =
        m_slices < 1 ? 0 : static_cast<unsigned long long>(m_received) * 100 / static_cast<unsigned long long>(m_slices);
    HTTP_UploadReply r;
    r.text = format("{status:%d, filename:'%s', slice:%lld, slices:%lld, percentage:%llu, bytes:%llu, filesize:%llu}",
                    status, escapeForReply(m_name).c_str(), m_received, m_slices, percentage,
                    static_cast<unsigned long long>(m_bytes), static_cast<unsigned long long>(m_fileSize));
    return r;
}

HTTP_UploadReply HTTP_Upload::slice(const std::string& rootPath, const HeaderLookup& header, const char* body, size_t n,
                                    const std::string& requestPath) {
    // A null body counts as an empty slice, so fwrite is never given a null pointer with a nonzero
    // length.
    if (!body) n = 0;
    // Every announcement is checked before fopen. A refused first slice leaves no file open, so
    // the next request is again treated as a first slice.
    if (!m_file) {
        HTTP_UploadReply page;
        if (rootPath.empty()) {
            page.errorStatus = 406;
            page.text = "HTTP error - the parameter root path is missing";
            return page;
        }
        const char* name = header("file-name");
        // The name is stored before it is checked, so replies about later errors can quote it;
        // when the name is missing it is "" in the reply.
        m_name = name ? name : "";
        if (!name) return status1("{status:1, message:'error the parameter file name is missing%s'}");
        if (!isSafeName(m_name)) {
            // Refused like a path that leaves the site: no file is touched.
            page.errorStatus = 404;
            page.text = "URL: " + requestPath;
            return page;
        }
        const char* size = header("file-size");
        const char* slices = header("slices");
        long long value = 0;
        if (!size) return status1("{status:1, message:'error the parameter file size is missing, file %s'}");
        // A leading "-" still parses, but a negative size fails the lower bound of 0 and is
        // reported as invalid.
        if (!parseNumber(size, 0, static_cast<long long>(kMaxFileSize), value))
            return status1("{status:1, message:'error the parameter file size is invalid, file %s'}");
        m_fileSize = static_cast<uint64_t>(value);
        if (!slices) return status1("{status:1, message:'error the parameter slices is missing, file %s'}");
        // The slice count is read over the signed range and then checked separately. "-3" and "0"
        // therefore get the "at least one slice" reply, not the "invalid" one.
        if (!parseNumber(slices, -kMaxSlices, kMaxSlices, value))
            return status1("{status:1, message:'error the parameter slices is invalid, file %s'}");
        if (value < 1) return status1("{status:1, message:'error the file must have at least one slice, file %s'}");
        m_slices = value;
        m_received = 0;
        m_bytes = 0;
        std::string path = rootPath;
        // path is not empty here because rootPath was checked above. Example: root "/srv/site" and
        // name "a.txt" give "/srv/site/upload/a.txt". Mode "wb" truncates an existing file of that
        // name.
        if (path.back() != '/') path += '/';
        path += "upload/" + m_name;
        m_file = std::fopen(path.c_str(), "wb");
        if (!m_file) return status1("{status:1, message:'error opening file %s'}");
    }

    // Every append passes this test, so m_bytes never exceeds m_fileSize and the subtraction
    // cannot wrap. Example: size 100 with 90 bytes received refuses a 20-byte slice and reports
    // 110.
    if (n > m_fileSize - m_bytes) {
        // The slice would pass the announced size: nothing of it is kept.
        HTTP_UploadReply r;
        r.text = format(
            "{status:1, message:'error the slice goes beyond the file size, file %s, bytes received: %llu, file size: "
            "%llu'}",
            escapeForReply(m_name).c_str(), static_cast<unsigned long long>(m_bytes + n),
            static_cast<unsigned long long>(m_fileSize));
        close();
        return r;
    }
    ++m_received;
    m_bytes += n;
    size_t written = n ? std::fwrite(body, 1, n, m_file) : 0;
    // A failed flush is treated as a write of nothing, so the upload ends here instead of going on
    // past bytes that may not be on disk.
    if (written == n && n && std::fflush(m_file) != 0) written = 0;
    if (written < n) {
        HTTP_UploadReply r;
        r.text = format("{status:1, message:'error writing on file %s, bytes received: %llu, bytes written: %d'}",
                        escapeForReply(m_name).c_str(), static_cast<unsigned long long>(n), static_cast<int>(written));
        close();
        return r;
    }
    // Completion needs both the slice count and the byte count to be reached. A file announced as
    // 0 bytes in 1 slice therefore completes on its first, empty slice. The reply is built before
    // close.
    if (m_received >= m_slices && m_bytes >= m_fileSize) {
        HTTP_UploadReply r = progress(9);
        close();
        return r;
    }
    return progress(0);
}
