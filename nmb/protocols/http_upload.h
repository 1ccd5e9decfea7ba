// The sliced upload of the HTTP layer: a browser script stores one file in
// the "upload/" directory below the current site's root, sending it in
// slices, one request per slice, over one connection. The first slice
// names the file ("file-name") and announces its size ("file-size") and the
// number of slices ("slices"); every slice's body is appended; each slice
// gets a short reply text in braces (a script literal, which clients
// evaluate).
//
// Invariants:
// - Only a server layer that resolved a site uploads (the layer decides;
//   this module is given the site's root path), and only into
//   <root>/upload/: a name holding "/", "\\", "..", a control character or
//   nothing at all is refused before any file is touched.
// - No byte beyond the announced file size is ever written: a slice that
//   would pass it is refused whole and the upload ends.
// - A slice that cannot be written whole ends the upload too (its file is
//   closed), so that later slices never land behind a hole.
// - The file name is escaped in every reply, so that it cannot end the
//   quoted text it is put in.
// - Sizes are 64-bit; announced numbers are read strictly (decimal digits
//   only, within bounds).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

struct HTTP_UploadReply {
    // 0: text is the reply, sent as the body of a complete response;
    // otherwise the HTML error page of that status with text as its detail.
    int errorStatus = 0;
    std::string text;
};

class HTTP_Upload {
public:
    // Largest file accepted: the reply's numbers stay within 32 bits.
    static constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;
    static constexpr long long kMaxSlices = 0x7FFFFFFF;

    // The first value of a request header by its lower-case name; null when
    // the request does not carry it.
    typedef std::function<const char*(const char* name)> HeaderLookup;

    HTTP_Upload() = default;
    ~HTTP_Upload() { close(); }
    HTTP_Upload(const HTTP_Upload&) = delete;
    HTTP_Upload& operator=(const HTTP_Upload&) = delete;

    // Handles one upload request of a site whose root path is rootPath:
    // the first slice when no file is open, else the next slice. The
    // request path goes into the detail of an error page.
    HTTP_UploadReply slice(const std::string& rootPath, const HeaderLookup& header, const char* body, size_t n,
                           const std::string& requestPath);
    // Ends an upload in progress (the connection closes, or a file is served).
    void close();
    bool isOpen() const { return m_file != nullptr; }

    const std::string& fileName() const { return m_name; }
    uint64_t fileSize() const { return m_fileSize; }
    uint64_t bytesReceived() const { return m_bytes; }
    long long slices() const { return m_slices; }
    long long slicesReceived() const { return m_received; }

    // A name that may be created in the upload directory.
    static bool isSafeName(const std::string& name);
    // The name as it may stand between single quotes in a reply: quotes,
    // backslashes and markup characters as script escapes.
    static std::string escapeForReply(const std::string& name);
    // A decimal number made of digits only (an optional leading "-"), within
    // [min, max]; false otherwise.
    static bool parseNumber(const char* text, long long min, long long max, long long& out);

private:
    HTTP_UploadReply status1(const char* format);
    HTTP_UploadReply progress(int status);

    std::FILE* m_file = nullptr;
    std::string m_name;
    uint64_t m_fileSize = 0;
    long long m_slices = 0;
    long long m_received = 0;
    uint64_t m_bytes = 0;
};
