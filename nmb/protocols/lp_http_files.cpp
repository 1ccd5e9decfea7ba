// Static sites of the HTTP layer: the site and dynamic-request lookup, the
// mapping of a URL onto a file below the site's root, and the sending of
// the file (plain in blocks, or gzip-compressed when that pays).
//
// Only the URL's decoded path chooses the file: it is checked segment by
// segment (no "..", no NUL), never the configured root; only regular files
// are opened, without blocking on anything else that may sit under a root.
// A file is only read: GET, HEAD and POST get it, other methods 405.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/core/socket_layer.h"
#include "nmb/protocols/lp_http.h"
#include "nmb/core/super_context.h"
#include "nmb/base/thread_store.h"
#include "nmb/base/util.h"

namespace {

// The text a thread makes a file's entity tag from.
struct TagText {
    // Filled by assign() on each file request of the thread, so the string keeps its capacity from
    // one request to the next instead of starting empty.
    std::string text;
};

// Extensions whose files are sent plain from the start; sendDeflated adds more at run time.
// Entries listed twice collapse into one in the set, and makeKey lowercases each (so "Z" is stored
// as "z").
const char* const kNeverCompressed[] = {
    "3g2",   "3ga",  "3gp",  "3gpp", "7z",   "aac",   "ace",   "afa",     "ai",   "aif",  "aiff", "alz",  "amr",
    "apk",   "apk",  "arc",  "arj",  "arw",  "asf",   "au",    "aup",     "avi",  "azw",  "azw3", "b1",   "ba",
    "bh",    "bup",  "bz2",  "cab",  "caf",  "cda",   "cdr",   "cfs",     "cpt",  "cr2",  "crw",  "dar",  "dcm",
    "dd",    "dgc",  "divx", "djvu", "dmg",  "dmg",   "dng",   "dot",     "dotx", "dwg",  "dxf",  "ear",  "emz",
    "eps",   "epub", "f4v",  "fb2",  "flac", "flv",   "fpx",   "gca",     "gif",  "gsm",  "gz",   "gzip", "h264",
    "ha",    "hki",  "hwp",  "ice",  "ico",  "ics",   "img",   "ipa",     "jar",  "jp2",  "jpeg", "jpg",  "kar",
    "key",   "kgb",  "kmz",  "lha",  "lit",  "lrf",   "lzh",   "lzma",    "lzx",  "m2ts", "m4a",  "m4p",  "m4r",
    "m4v",   "mid",  "midi", "mkv",  "mmf",  "mobi",  "mod",   "mov",     "mp2",  "mp3",  "mp4",  "mpeg", "mpg",
    "mpga",  "mswmm", "mts", "nef",  "odg",  "odp",   "ogg",   "ogv",     "oma",  "opus", "orf",  "pak",  "paq6",
    "paq7",  "paq8", "partimg", "pcd", "pcx", "pdb",  "pdf",   "pea",     "pes",  "pict", "pim",  "pit",  "png",
    "pps",   "ppsx", "ppt",  "pptm", "pptx", "prc",   "psd",   "qcp",     "qda",  "ra",   "ram",  "rar",  "rem",
    "rk",    "rm",   "s7z",  "sda",  "sea",  "sen",   "sfw",   "sfx",     "sit",  "sitx", "sqx",  "svg",  "swf",
    "tar",   "tbz2", "tga",  "tgz",  "tgz",  "tif",   "tiff",  "tlz",     "ts",   "u22",  "uc",   "uc0",  "uc2",
    "uca",   "ucn",  "ue2",  "uha",  "vep",  "vob",   "war",   "wav",     "webm", "webp", "wim",  "wlmp", "wma",
    "wmf",   "wmv",  "wpg",  "woff2", "xar", "xp3",   "yz1",   "Z",       "zip",  "zipx", "zoo",  "zpaq", "zz",
};

// Reads up to n bytes, retrying short reads; the count read, -1 on error.
ssize_t readFull(int fd, char* out, size_t n) {
    // Loops because read may return fewer bytes than asked. A return below n means end of file,
    // and callers compare it with what they expected.
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out + got, n - got);
        // An interrupted read is retried; any other error discards the bytes already read and
        // returns -1.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// ASCII comparison that ignores case; different lengths never match, so "gzip" does not match
// "gzip2".
bool sameTextNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// True when one of the entity tags listed in the field's values is "*" or
// names the same tag as etag, "W/" set aside on both (weak comparison). A
// value that stops making sense is read no further.
bool noneMatchHits(const HTTP_Field_s* field, const std::string& etag) {
    if (!field) return false;
    // Weak comparison: W/"abc" becomes "abc" here, so a client value of W/"abc" or "abc" both
    // match it.
    const std::string mine = etag.compare(0, 2, "W/") == 0 ? etag.substr(2) : etag;
    for (const std::string& v : field->values.values) {
        size_t i = 0;
        while (i < v.size()) {
            if (isBlank(v[i]) || v[i] == ',') {
                ++i;
                continue;
            }
            if (v[i] == '*') return true;
            // A tag's own weak prefix is skipped before its opening quote. Anything that is not a
            // quoted tag stops this value, and the loop moves on to the next one.
            if (v.compare(i, 2, "W/") == 0) i += 2;
            if (i >= v.size() || v[i] != '"') break;
            size_t close = v.find('"', i + 1);
            if (close == std::string::npos) break;
            // Compares the whole quoted tag, quotes included, with mine. Example: value "x",
            // W/"abc" first fails on "x", then i passes the comma and blank, skips W/, and "abc"
            // matches.
            if (v.compare(i, close + 1 - i, mine) == 0) return true;
            i = close + 1;
        }
    }
    return false;
}

// The weight of one coding in the field's lists: -1 when it is not named,
// 0 when its q value is zero (not acceptable), 1 otherwise.
int codingWeight(const HTTP_Field_s* field, const char* coding) {
    if (!field) return -1;
    int weight = -1;
    for (const std::string& v : field->values.values) {
        size_t at = 0;
        // Splits on commas; at becomes size+1 after the last item, which ends the loop. An empty
        // value still yields one empty item, which matches no coding.
        while (at <= v.size()) {
            size_t end = v.find(',', at);
            if (end == std::string::npos) end = v.size();
            std::string item = v.substr(at, end - at);
            at = end + 1;
            size_t semi = item.find(';');
            std::string name = item.substr(0, semi);
            while (!name.empty() && isBlank(name.back())) name.pop_back();
            size_t lead = 0;
            while (lead < name.size() && isBlank(name[lead])) ++lead;
            // The item's name, trimmed of blanks on both sides, must equal the coding ignoring
            // case; its parameters are only looked at when it does.
            if (!sameTextNoCase(name.substr(lead), coding)) continue;
            int w = 1;
            while (semi != std::string::npos) {
                size_t next = item.find(';', semi + 1);
                std::string param = item.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
                semi = next;
                size_t p = 0;
                while (p < param.size() && isBlank(param[p])) ++p;
                // Parameters that are not q (or are too short to hold q=value) are skipped; only q
                // changes the weight.
                if (p + 1 >= param.size() || std::tolower(static_cast<unsigned char>(param[p])) != 'q') continue;
                ++p;
                while (p < param.size() && isBlank(param[p])) ++p;
                if (p >= param.size() || param[p] != '=') continue;
                ++p;
                while (p < param.size() && isBlank(param[p])) ++p;
                // "0", "0.", "0.0" ... "0.000": zero; any other weight is not.
                if (p < param.size() && param[p] == '0') {
                    size_t q = p + 1;
                    if (q < param.size() && param[q] == '.') ++q;
                    while (q < param.size() && param[q] == '0') ++q;
                    while (q < param.size() && isBlank(param[q])) ++q;
                    // Zero only when nothing but zeros and blanks follow. Example: "gzip;q=0.00"
                    // gives 0, "gzip;q=0.5" stops at '5' and stays 1, "gzip;q=1" stays 1.
                    if (q == param.size()) w = 0;
                }
            }
            // Named twice: a zero weight anywhere stands.
            if (weight != 0) weight = w;
        }
    }
    return weight;
}

}  // namespace

// Shared by every LP_HTTP instance; contains and insert take its lock, so layers on different
// threads can use it at once.
DONT_ZIP_FILES_s LP_HTTP::s_dontZipMap;
// When set, file responses carry Last-Modified.
bool LP_HTTP::s_DateCtrl = true;

DONT_ZIP_FILES_s::DONT_ZIP_FILES_s() : m_lock(true) {
    CS__Guard_t g(m_lock);
    // Keys are lowercased here and on every lookup, so "PNG" and "png" are the same extension.
    for (const char* e : kNeverCompressed) m_exts.insert(makeKey(e));
}

std::string DONT_ZIP_FILES_s::makeKey(const std::string& ext) {
    std::string k(ext);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

bool DONT_ZIP_FILES_s::contains(const std::string& ext) {
    CS__Guard_t g(m_lock);
    return m_exts.count(makeKey(ext)) != 0;
}

void DONT_ZIP_FILES_s::insert(const std::string& ext) {
    CS__Guard_t g(m_lock);
    m_exts.insert(makeKey(ext));
}

size_t DONT_ZIP_FILES_s::size() {
    CS__Guard_t g(m_lock);
    return m_exts.size();
}

// ---------------------------------------------------------------------------
// Sites
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e LP_HTTP::processUrl(Message_t* message) {
    m_dynamicMatch = nullptr;
    // One byte more than the parser's longest path, zeroed. The decoder's returned length n, not a
    // terminator, decides what is kept.
    char decoded[LP_HTTP_PARSER::kMaxPath + 1];
    std::memset(decoded, 0, sizeof decoded);
    size_t n = LP_HTTP_PARSER::UrlDecode(m_parser.m_urlPath, static_cast<size_t>(m_parser.m_urlPathLength), decoded,
                                         sizeof decoded);
    m_decodedUrl.assign(decoded, n);
    m_path = m_decodedUrl;
    // A %00 in the URL decodes to a NUL. Such a URL is refused with 404 before any site or file
    // lookup, and the page shows the raw, escaped URL.
    if (m_decodedUrl.find('\0') != std::string::npos)
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s",
                                     encodeForError(m_parser.m_urlPath).c_str());
    Nimbo::Context_Evaluate_e rc = getSite(message);
    // A non-zero status means getSite has already written an error page, even when it returned
    // CONTINUE.
    if (rc != Nimbo::CONTEXT_CONTINUE || m_statusCode != 0) return rc;
    // Dynamic URLs of the settings are tried before those of the matched site. m_dynamicMatch
    // points into the settings, which the layer never writes.
    if (const HTTP_DYN_REQ* d = m_parms->dynRequests.isDynamicReq(m_decodedUrl)) {
        m_dynamicMatch = &d->url;
        return Nimbo::CONTEXT_CONTINUE;
    }
    if (m_site) {
        const HTTP_DYN_REQ* d = m_site->dynRequests.isDynamicReq(m_decodedUrl);
        m_dynamicMatch = d ? &d->url : nullptr;
    }
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e LP_HTTP::getSite(Message_t* message) {
    m_exactSite = false;
    m_site = nullptr;
    const HTTP_Sites& sites = m_parms->sites;
    // A path of more than one character that does not end in '/' may name a site exactly, for
    // example "/app". A path like "/app/" goes through search instead.
    if (m_path.size() > 1 && m_path.back() != '/') {
        auto it = sites.sites.find(m_path);
        if (it != sites.sites.end()) {
            m_site = &it->second;
            m_exactSite = true;
            return Nimbo::CONTEXT_CONTINUE;
        }
    }
    m_site = sites.search(m_path);
    if (m_site) return Nimbo::CONTEXT_CONTINUE;
    // No site fits the URL itself: a page's resource may be asked for by a path relative to the
    // host. The Referer then names the page, and so its site.
    const std::string* referer = m_parser.m_headers.first("Referer");
    if (!referer)
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_path).c_str());
    size_t slashes = referer->find("//");
    size_t pathStart = slashes == std::string::npos ? std::string::npos : referer->find('/', slashes + 2);
    if (pathStart == std::string::npos)
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 406, "HTTP error, malformed referrer: %s",
                                     encodeForError(*referer).c_str());
    m_site = sites.search(referer->substr(pathStart));
    if (!m_site)
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s, referrer: %s",
                                     encodeForError(m_path).c_str(), encodeForError(*referer).c_str());
    // The resources of a page are found in the site that referred to them.
    m_path = m_site->url + m_decodedUrl;
    return Nimbo::CONTEXT_CONTINUE;
}

bool LP_HTTP::pathIsSafe(const std::string& decoded) const {
    // A NUL would end the path the system sees earlier than the string.
    if (decoded.find('\0') != std::string::npos) return false;
    size_t start = 0;
    // Splits on both '/' and '\'. Only a segment that is exactly ".." is refused, so "a..b" passes
    // and "x/../y" or "x\..\y" does not. An empty path is one empty segment and passes.
    while (start <= decoded.size()) {
        size_t end = decoded.find_first_of("/\\", start);
        if (end == std::string::npos) end = decoded.size();
        if (decoded.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

Nimbo::Context_Evaluate_e LP_HTTP::fileStatistics(Message_t* message, const std::string& path, struct stat& st,
                                                  bool& found, bool ajax) {
    found = false;
    // A directory counts as found so that httpSendFile can add the default page to it. Every other
    // non-regular type falls through as ENOENT and gets a 404.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            found = true;
            return Nimbo::CONTEXT_CONTINUE;
        }
        // Only regular files are served.
        errno = ENOENT;
    }
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
        m_statusCode = 404;
        // Ajax callers get no page: the 404 stays in m_statusCode and found stays false. The
        // caller returns CONTINUE and the context sees the status.
        if (ajax) return Nimbo::CONTEXT_CONTINUE;
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_path).c_str());
    }
    // EINVAL is answered 520 and any other stat failure 420, each logged with the file path, which
    // the page itself does not show.
    if (error == EINVAL) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 1, 520, nullptr, 0,
                                    "invalid parameter to retrieve file status for file: %s, URL: %s", path.c_str(),
                                    m_path.c_str());
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 520, "URL: %s", encodeForError(m_path).c_str());
    }
    Super_Context::printMessage(true, __FILE__, __LINE__, 1, 420, nullptr, 0,
                                "there is impossible to retrieve file statistics for file: %s, URL: %s", path.c_str(),
                                m_path.c_str());
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 420, "URL: %s", encodeForError(m_path).c_str());
}

Nimbo::Context_Evaluate_e LP_HTTP::httpSendFile(Message_t* message, bool ajax) {
    // Closes any file still open from an earlier response and any upload, before this response
    // starts using m_fileFd.
    endFile();
    m_upload.close();
    m_state |= LP_STATE_WRITING;
    if (m_parms->hostName.empty())
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 406, "HTTP error - the parameter host name is missing");
    if (m_site->rootPath.empty())
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 406, "HTTP error - the parameter root path is missing");
    m_filePath = m_site->rootPath;
    if (Super_Context::s_logLpMessage)
        Super_Context::printMessage(true, __FILE__, __LINE__, 0, 0, nullptr, 0,
                                    "\nURL: %s\nSite:\n\tURL: %s\n\trootPath: %s\n\tdefaultPage: %s\n", m_path.c_str(),
                                    m_site->url.c_str(), m_site->rootPath.c_str(), m_site->defaultPage.c_str());
    // Characters of m_path that belong to the site's URL, plus its '/' unless the site is "/".
    // Example: site "/app" and m_path "/app/x/a.html" give skip 5 and rest "x/a.html"; site "/"
    // and "/a.html" give rest "a.html".
    size_t skip = m_site->url.size() + (m_site->url == "/" ? 0 : 1);
    struct stat st;
    bool found = false;
    // A path no longer than skip names the site itself and is answered with its default page below
    // the root.
    if (m_path.size() > skip) {
        std::string rest = m_path.substr(skip);
        if (!pathIsSafe(rest))
            return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_path).c_str());
        // Puts exactly one separator between root and rest, whether or not the root ends in '/'.
        if (!m_filePath.empty() && m_filePath.back() != '/' && rest.front() != '/') m_filePath += '/';
        m_filePath += rest;
        // A rest ending in '/' names a directory and is not looked up here: the default page is
        // added below, and its stat fills st.
        if (m_filePath.back() != '/') {
            Nimbo::Context_Evaluate_e rc = fileStatistics(message, m_filePath, st, found, ajax);
            if (!found) return rc;
            // A directory asked for without a trailing slash is treated like one with it, so its
            // default page is served.
            if (S_ISDIR(st.st_mode)) m_filePath += '/';
        }
    } else if (m_filePath.back() != '/') {
        m_filePath += '/';
    }
    if (m_path == "/" || m_filePath.back() == '/') {
        if (m_site->defaultPage.empty())
            return writeHtmlErrorMessage(__FILE__, __LINE__, message, 406,
                                         "HTTP error - the parameter default page is missing");
        m_filePath += m_site->defaultPage;
        Nimbo::Context_Evaluate_e rc = fileStatistics(message, m_filePath, st, found, ajax);
        if (!found) return rc;
    }
    // The default page itself may be a directory or something other than a regular file; that is
    // answered like a missing file.
    if (!S_ISREG(st.st_mode)) {
        m_statusCode = 404;
        if (ajax) return Nimbo::CONTEXT_CONTINUE;
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_path).c_str());
    }
    if (Super_Context::s_logLpMessage)
        Super_Context::printMessage(true, __FILE__, __LINE__, 0, 0, nullptr, 0, "filename: %s", m_filePath.c_str());

    size_t lastSlash = m_filePath.find_last_of('/');
    std::string name = m_filePath.substr(lastSlash == std::string::npos ? 0 : lastSlash + 1);
    // The extension is what follows the last dot of the last name. "index.html" gives "html";
    // "README" and "archive." give an empty extension.
    size_t dot = name.find_last_of('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    const char* contentType = contentTypeFor(ext);
    // A file is read, never changed nor echoed: other methods are refused
    // with the ones it answers (a page goes to the context, which decides).
    const bool page = !m_parms->pageExtension.empty() && m_parms->pageExtension == ext;
    if (!page && m_methodIndex != METHOD_GET && m_methodIndex != METHOD_HEAD && m_methodIndex != METHOD_POST) {
        m_outHeaders.set("Allow", m_parms->allowOptions ? "GET, HEAD, POST, OPTIONS" : "GET, HEAD, POST");
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 405, "HTTP method %s is not allowed, URL: %s",
                                     m_parser.m_method, encodeForError(m_path).c_str());
    }
    // The view lives in the thread's cache, which holds it until two more times are written on the
    // thread, so it is used right away for Last-Modified and the tag text.
    std::string_view modified = timestampText(st.st_mtime);
    if (s_DateCtrl) m_outHeaders.set("Last-Modified", modified);
    if (m_parms->useETag) {
        // The tag's text is made in the thread's room, kept from request to
        // request.
        std::string own;
        // When the thread has no store, a local string is used instead; the tag is the same either
        // way.
        TagText* room = nmb::ThreadStore<TagText>::get();
        std::string& tagText = room ? room->text : own;
        // The tag changes when the path, the modification time or the content type changes, and
        // only then.
        tagText.assign(m_filePath).append(modified).append(contentType);
        std::string etag = makeETag(tagText);
        m_outHeaders.set("ETag", etag);
        // A hit answers 304 with headers only, before any file is opened, so nothing has to be
        // closed on this path.
        if (noneMatchHits(m_parser.m_headers.find("if-none-match"), etag)) {
            m_statusCode = 304;
            if (makeHttpHeader(0) != 0) return Nimbo::CONTEXT_QUIT_OK;
            return write(message, m_output.data(), m_output.length());
        }
    }
    m_outHeaders.set("Content-Type", contentType);

    if (page) {
        // Clears the Last-Modified, ETag and Content-Type set above: the context answers the page
        // with its own headers.
        m_outHeaders.clear();
        m_busy = false;
        m_handedOver = true;
        Nimbo::Context_Evaluate_e rc = tellContext(message);
        if (rc != Nimbo::CONTEXT_CONTINUE) return rc;
        // The page's file path goes down the chain as an HTTP_PAGE_REQUEST for the context to
        // answer.
        return callEncapsulated(HTTP_PAGE_REQUEST, 0, &m_filePath[0], static_cast<unsigned>(m_filePath.size()), true);
    }

    // The size promised is the one just looked up: a file replaced or cut
    // meanwhile does not deliver it, and the connection then ends (see
    // sendNextBlock); nothing is sent beyond it.
    int fd = ::open(m_filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        m_outHeaders.clear();
        m_statusCode = 404;
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_path).c_str());
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    m_statusCode = 200;
    const std::string* download = m_parser.m_fields.first("download");
    // With field download=1 the file is offered as an attachment named after the part behind the
    // last '/' or '\'.
    if (download && *download == "1") {
        m_outHeaders.set("Content-Type", "application/octet-stream");
        size_t sep = m_filePath.find_last_of("/\\");
        m_outHeaders.set("Content-Disposition",
                         "attachment; filename=" + m_filePath.substr(sep == std::string::npos ? 0 : sep + 1));
        m_outHeaders.set("Cache-Control", "private");
        m_outHeaders.set("Content-Description", "File Transfer");
        m_outHeaders.set("Content-Transfer-Encoding", "binary");
    }
    // Compression is skipped while messages are logged. Example: a 100 KiB "html" file qualifies;
    // a 4 KiB one, a 9 MiB one or any "png" is sent plain.
    if (!Super_Context::s_logLpMessage && size >= kMinDeflate && size <= kMaxDeflate && !s_dontZipMap.contains(ext)) {
        // The client names both codings, and gzip is acceptable to it (a
        // weight of zero says it is not).
        const HTTP_Field_s* accept = m_parser.m_headers.find("accept-encoding");
        int gzip = codingWeight(accept, "gzip");
        if (gzip < 0) gzip = codingWeight(accept, "x-gzip");
        // Examples: "gzip, deflate" gives 1 and 1, so compress; "gzip;q=0, deflate" gives 0;
        // "gzip" alone gives deflate -1, so plain. deflate only has to be named, even with weight
        // zero.
        if (gzip > 0 && codingWeight(accept, "deflate") >= 0) {
            bool sent = false;
            Nimbo::Context_Evaluate_e rc = sendDeflated(message, fd, size, ext, sent);
            // The response was written or refused; either way the descriptor is no longer needed,
            // since sendDeflated read everything into memory.
            if (sent || rc != Nimbo::CONTEXT_CONTINUE) {
                ::close(fd);
                return rc;
            }
            // No gain: sendDeflated read the whole file, so it is rewound before being sent plain
            // from the start.
            if (::lseek(fd, 0, SEEK_SET) != 0) {
                ::close(fd);
                return writeHtmlErrorMessage(__FILE__, __LINE__, message, 500, "Internal server error");
            }
        }
    }
    // sendFile takes over fd; endFile closes it once the file is finished or fails.
    return sendFile(message, fd, size);
}

Nimbo::Context_Evaluate_e LP_HTTP::sendFile(Message_t* message, int fd, uint64_t size) {
    m_fileFd = fd;
    m_fileLeft = size;
    m_fileOffset = 0;
    // The headers promise exactly size bytes; they stay in m_output, so the first block or part
    // goes out behind them in the same write.
    if (makeHttpHeader(size) != 0) {
        endFile();
        return Nimbo::CONTEXT_QUIT_OK;
    }
    // HEAD: the headers alone.
    if (m_methodIndex == METHOD_HEAD) m_fileLeft = 0;
    // Small files, and every HEAD, take the buffered path. Only files above 16 KiB, with an engine
    // that can, are sent from the file.
    m_fileDirect = m_fileLeft > kDirectFileMin && canSendFileDirect();
    return sendNextBlock(message);
}

bool LP_HTTP::canSendFileDirect() const {
    // The engine sends the file itself only on a socket with nothing below
    // this layer (a TLS layer must encrypt every byte) and with an engine
    // that can.
    return m_index == 0 && m_handle != nullptr && m_handle->m_type.load() == HANDLE_TYPE_SOCKET &&
           nmb::socketOps()->sendsFileParts;
}

Nimbo::Context_Evaluate_e LP_HTTP::sendNextDirect(Message_t* message) {
    // Parts of at most kDirectFilePart bytes. Example: a 40 MiB file goes as 16, 16 and 8 MiB;
    // each later part follows the completion of the one before.
    uint32_t part = m_fileLeft < kDirectFilePart ? static_cast<uint32_t>(m_fileLeft) : kDirectFilePart;
    bool last = part == m_fileLeft;
    // The last part takes the layer's descriptor; an earlier one a copy.
    int fd = last ? m_fileFd : nmb_util::duplicateFileDescriptor(m_fileFd);
    if (fd < 0) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 2, 500, nullptr, 0, "dup error: %d, file name: %s",
                                    errno, m_filePath.c_str());
        endFile();
        return Nimbo::CONTEXT_QUIT_OK;
    }
    if (last) m_fileFd = -1;
    uint64_t offset = m_fileOffset;
    m_fileOffset += part;
    m_fileLeft -= part;
    // The headers in m_output go only with the first part; m_output is emptied afterwards, so
    // later parts carry none.
    int rc = m_chain->HandleWriteFile(m_output.data(), m_output.length(), fd, offset, part, this);
    m_output.reset(0);
    if (rc != 0) {
        endFile();
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, rc, nullptr, 0, "LP_HTTP::write, error: %d", rc);
        return processError(message, rc);
    }
    // Counted as the layer's own write: its completion drives the next part via ownCompletion.
    ++m_ownWrites;
    if (last) {
        endFile();
        // The file's last part: the next request may run now (the first
        // part's caller does that itself).
        if (message->m_type == MSG_WRITE) return nextRequest(message);
    }
    return Nimbo::CONTEXT_CONTINUE;
}

Nimbo::Context_Evaluate_e LP_HTTP::sendNextBlock(Message_t* message) {
    // No file is open: a response that is already finished, or failed, sends nothing more.
    if (m_fileFd < 0) return Nimbo::CONTEXT_CONTINUE;
    if (m_fileDirect && m_fileLeft != 0) return sendNextDirect(message);
    if (m_fileLeft != 0) {
        uint32_t want = m_fileLeft < kFileBlock ? static_cast<uint32_t>(m_fileLeft) : kFileBlock;
        // The block is read in behind whatever m_output already holds (the headers, on the first
        // call). Example: a 150 KiB file goes as 64, 64 and 22 KiB.
        m_output.reserve(m_output.length() + want, true);
        ssize_t got = readFull(m_fileFd, m_output.data() + m_output.length(), want);
        // A short read that is not zero is counted and sent as is. Only a read of nothing or an
        // error ends the connection, because the promised length can no longer be delivered.
        if (got <= 0) {
            // The file shrank or cannot be read: the length promised cannot
            // be kept, so the connection ends.
            Super_Context::printMessage(true, __FILE__, __LINE__, 2, 500, nullptr, 0, "read error: %d, file name: %s",
                                        got < 0 ? errno : 0, m_filePath.c_str());
            endFile();
            return Nimbo::CONTEXT_QUIT_OK;
        }
        m_output.grow(static_cast<uint32_t>(got));
        m_fileLeft -= static_cast<uint64_t>(got);
    }
    // For HEAD m_fileLeft is already 0, so the headers alone are written and the file is closed at
    // once.
    bool last = m_fileLeft == 0;
    if (last) endFile();
    Nimbo::Context_Evaluate_e rc = m_output.length() ? write(message, m_output.data(), m_output.length())
                                                     : Nimbo::CONTEXT_CONTINUE;
    // The block is the write's now: after the last one an idle connection
    // keeps no file block.
    if (last)
        m_output.release();
    else
        m_output.reset(0);
    if (rc != Nimbo::CONTEXT_CONTINUE) {
        endFile();
        return rc;
    }
    // The last block of a file that needed more than one write: the next
    // request may run now (the first block's caller does that itself).
    if (last && message->m_type == MSG_WRITE) return nextRequest(message);
    return Nimbo::CONTEXT_CONTINUE;
}

void LP_HTTP::endFile() {
    // Can be called any number of times: the second call finds -1 and only clears the counters
    // again.
    if (m_fileFd >= 0) ::close(m_fileFd);
    m_fileFd = -1;
    m_fileLeft = 0;
    m_fileDirect = false;
}

Nimbo::Context_Evaluate_e LP_HTTP::sendDeflated(Message_t* message, int fd, uint64_t size, const std::string& ext,
                                                bool& sent) {
    sent = false;
    m_output.reset(0);
    // The whole file is read into memory, which is why the caller caps compression at kMaxDeflate.
    std::vector<char> in(static_cast<size_t>(size));
    ssize_t got = readFull(fd, in.data(), in.size());
    if (got != static_cast<ssize_t>(size)) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 2, 500, nullptr, 0, "read error: %d, file name: %s",
                                    got < 0 ? errno : 0, m_filePath.c_str());
        // sent is set on every refusal, so that the caller closes fd and returns instead of trying
        // to send the file plain.
        sent = true;
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 500, "Internal server error");
    }
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // zlib's window bits of 31 (15 plus 16) write a gzip wrapper, matching the "gzip" coding
    // announced below; level 9 is the strongest.
    int zr = deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (zr != Z_OK) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 2, zr, nullptr, 0, "deflateInit error: %d, message: %s",
                                    zr, z.msg ? z.msg : "");
        sent = true;
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 500, "Internal server error");
    }
    // The output has room for as many bytes as the input. Z_STREAM_END is only returned when the
    // gzip form fits, so it is never larger than the file.
    std::vector<char> out(in.size());
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    zr = deflate(&z, Z_FINISH);
    size_t packed = out.size() - z.avail_out;
    int endRc = deflateEnd(&z);
    // Z_DATA_ERROR is what deflateEnd reports for a stream freed before it finished, which is the
    // expected case on the no-gain path below.
    if (endRc != Z_OK && endRc != Z_DATA_ERROR)
        Super_Context::printMessage(true, __FILE__, __LINE__, 2, endRc, nullptr, 0, "deflate error: %d, message: %s",
                                    endRc, "deflateEnd");
    if (zr == Z_STREAM_END) {
        m_outHeaders.set("content-encoding", "gzip");
        m_outHeaders.set("Vary", "Accept-Encoding");
        // Content-Length is the compressed size, for HEAD too, even though the body is left out
        // then.
        if (makeHttpHeader(packed) != 0) return Nimbo::CONTEXT_QUIT_OK;
        if (m_methodIndex != METHOD_HEAD) m_output.append(out.data(), static_cast<uint32_t>(packed));
        sent = true;
        return write(message, m_output.data(), m_output.length());
    }
    if (zr == Z_OK || zr == Z_BUF_ERROR) {
        // No gain: the extension is never tried again; the file goes plain.
        s_dontZipMap.insert(ext);
        return Nimbo::CONTEXT_CONTINUE;
    }
    Super_Context::printMessage(true, __FILE__, __LINE__, 2, zr, nullptr, 0, "deflate error: %d, message: %s", zr,
                                z.msg ? z.msg : "");
    sent = true;
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 500, "Internal server error");
}
