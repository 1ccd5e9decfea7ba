// Answers the HTTP layer composes by itself: the HTML error page, the
// redirect from a site's bare name to the site, and the CORS preflight.
//
// Every URL and Referer shown in an error page has passed through
// encodeForError first (callers do it), so that a request cannot place
// markup in the page.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "nmb/protocols/lp_http.h"
#include "nmb/core/super_context.h"

// Percent-encodes each byte found in kSpecial as "%" plus two uppercase hex digits and copies
// every other byte unchanged, so "<b>" becomes "%3Cb%3E" and each escaped byte adds two bytes to
// the output. The c != 0 test is needed because strchr also matches the terminating NUL, so
// without it a NUL byte would be escaped as "%00".
std::string encodeForError(const std::string& text) {
    static const char kSpecial[] = "\"#%<>[\\]^`{|}~";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != 0 && std::strchr(kSpecial, c)) {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

// The returned reference outlives the call: kNone is static and the other two results live in the
// parameters' table. Without a table every code reads "Unknown". With a table, a code missing from
// it gets the table's defaultStatus.
const HTTP_Status_s& LP_HTTP::statusText(int code) const {
    static const HTTP_Status_s kNone{"Unknown", ""};
    const HTTP_StatusTable* t = m_parms->statusTable;
    if (!t) return kNone;
    auto it = t->codes.find(code);
    return it == t->codes.end() ? t->defaultStatus : it->second;
}

// Tries the extension first, then the "*" entry, then defaultContentType. The pointer stays valid
// only while those strings are left unchanged.
const char* LP_HTTP::contentTypeFor(const std::string& ext) const {
    auto it = m_parms->mimeTable.find(ext);
    if (it == m_parms->mimeTable.end()) it = m_parms->mimeTable.find("*");
    return it == m_parms->mimeTable.end() ? m_parms->defaultContentType.c_str() : it->second.c_str();
}

// The detail is formatted into 2048 bytes, so a longer message is cut at 2047 characters. A null
// format sends the page without its detailed-message part.
Nimbo::Context_Evaluate_e LP_HTTP::writeHtmlErrorMessage(const char* file, int line, Message_t* message, int status,
                                                         const char* format, ...) {
    char detail[2048];
    detail[0] = 0;
    if (format) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(detail, sizeof detail, format, ap);
        va_end(ap);
    }
    return sendErrorPage(file, line, message, status, format ? detail : nullptr);
}

// Unlike writeHtmlErrorMessage, this one requires a format. It resets the connection state before
// it answers, so the page is built for this request alone.
Nimbo::Context_Evaluate_e LP_HTTP::refuseRequest(const char* file, int line, Message_t* message, int status,
                                                 bool logIt, const char* format, ...) {
    char detail[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(detail, sizeof detail, format, ap);
    va_end(ap);
    // Nothing behind the request runs: the answer closes the connection,
    // after a drain of what the peer still sends.
    m_busy = true;
    m_connectionIndex = 1;
    m_crossDomain = false;
    // The request's own method when it was read (a HEAD gets no page).
    m_methodIndex = methodIndexOf(m_parser.m_method, METHOD_GET);
    // Bytes already read beyond this request are discarded, so none of them is parsed as a
    // following request.
    m_leftOver.clear();
    m_drainAfterResponse = true;
    sendErrorPage(file, line, message, status, detail, logIt);
    // The result of sendErrorPage is not passed on; nextRequest decides what the context does
    // next.
    return nextRequest(message);
}

// Sets the status, the HTML content type and the page body in that order, then makes the header
// and writes both in one call. If makeHttpHeader fails, it returns CONTEXT_QUIT_OK and nothing is
// written.
Nimbo::Context_Evaluate_e LP_HTTP::sendErrorPage(const char* file, int line, Message_t* message, int status,
                                                 const char* detail, bool logIt) {
    m_statusCode = status;
    m_outHeaders.set("Content-Type", contentTypeFor("html"));
    const HTTP_Status_s& st = statusText(status);
    char number[16];
    std::snprintf(number, sizeof number, "%d", status);
    std::string page;
    page.reserve(1024);
    page += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">";
    page += "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>";
    page += "<meta http-equiv=\"Content-Type\" content=\"text/html'..textCharset..'\"><title>";
    page += m_parms->hostName;
    page += "- Error report</title>";
    page += "<style type=\"text/css\"><!--";
    page += "BODY {font-family:Tahoma,Arial,sans-serif;color:blue;background-color:white;}"
            "H1 {font-size:22px;}H2 {font-size:16px;}H3 {font-size:14px;}b {font-size:14px;}"
            "P {font-size:12px;}HR {color : Blue;}";
    page += "--></style></head><body><h3>Server: ";
    page += m_parms->hostName;
    page += "</h3><hr/><h1>HTTP Status: ";
    page += number;
    page += "</h1><hr/><b>description: </b>&nbsp;";
    page += st.description;
    if (detail) {
        page += "</h1><hr/><b>detailed message: </b>&nbsp;";
        page += detail;
    }
    page += "<hr/></body></html>";
    // A 404 is never logged here, whatever logIt says. Any other status is logged with its number,
    // its description and, if given, the detail.
    if (status != 404 && logIt) {
        if (detail)
            Super_Context::printMessage(true, file, line, 3, status, nullptr, 0,
                                        "HTTP Status: %s, description: %s, detailed message: %s", number,
                                        st.description.c_str(), detail);
        else
            Super_Context::printMessage(true, file, line, 3, status, nullptr, 0, "HTTP Status: %s, description: %s",
                                        number, st.description.c_str());
    }
    // The header is made for the page's length before the HEAD check, so a HEAD answer states the
    // size of a body it does not carry.
    if (makeHttpHeader(page.size()) != 0) return Nimbo::CONTEXT_QUIT_OK;
    if (m_methodIndex != METHOD_HEAD) m_output.append(page.data(), static_cast<uint32_t>(page.size()));
    return write(message, m_output.data(), m_output.length());
}

Nimbo::Context_Evaluate_e LP_HTTP::send302(Message_t* message) {
    const std::string* host = m_parser.m_headers.first("Host");
    if (!host)
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 406,
                                     "first file requisition without Host header field");
    // m_chunked is set while the header is made, so the empty body goes out as the chunked
    // coding's last chunk "0\r\n\r\n". The flag is cleared afterwards so that later responses are
    // not chunked.
    m_chunked = true;
    m_statusCode = 302;
    std::string location = m_lpi->hasSSL ? "https://" : "http://";
    location += *host;
    location += m_path;
    location += '/';
    m_outHeaders.set("location", location);
    if (makeHttpHeader(0) != 0) return Nimbo::CONTEXT_QUIT_OK;
    if (m_methodIndex != METHOD_HEAD) m_output.append("0\r\n\r\n", 5);
    m_chunked = false;
    return write(message, m_output.data(), m_output.length());
}

// Answers a CORS preflight with 204 and no body. Origin and Host must both be present; a missing
// one is logged once and the request refused with 400. The allowed headers echo the request's
// Access-Control-Request-Headers, or use a fixed list when it is absent.
Nimbo::Context_Evaluate_e LP_HTTP::httpServerCrossDomainHandshaking(Message_t* message) {
    const HTTP_Fields_s& in = m_parser.m_headers;
    if (!in.find("Origin")) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -2, nullptr, 0,
                                    "cross domain server handshaking header without field '%s'", "Origin");
        // logIt is false because the line above has already logged the missing field.
        return refuseRequest(__FILE__, __LINE__, message, 400, false, "missing header '%s'", "Origin");
    }
    m_outHeaders.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    const std::string* host = in.first("Host");
    if (!host) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0,
                                    "cross domain server handshaking header without field '%s'", "Host");
        return refuseRequest(__FILE__, __LINE__, message, 400, false, "missing header '%s'", "Host");
    }
    // The requested headers, every line's value joined with ", " (browsers
    // read the list so).
    std::string allow;
    if (const HTTP_Field_s* req = in.find("Access-Control-Request-Headers")) {
        for (const std::string& v : req->values.values) {
            if (!allow.empty()) allow += ", ";
            allow += v;
        }
    } else {
        allow = "content-type, x-requested-with, origin, accept";
    }
    m_outHeaders.set("Access-Control-Allow-Headers", allow);
    m_outHeaders.set("Host", *host);
    // Browsers may cache this preflight answer for 600 seconds.
    m_outHeaders.set("Access-Control-Max-Age", "600");
    m_outHeaders.set("Vary", "Accept-Encoding, Origin");
    m_statusCode = 204;
    if (makeHttpHeader(0) != 0) return Nimbo::CONTEXT_QUIT_OK;
    Nimbo::Context_Evaluate_e rc = write(message, m_output.data(), m_output.length());
    // tellContext runs only when write returns CONTEXT_CONTINUE; any other result is handed back
    // unchanged.
    if (rc != Nimbo::CONTEXT_CONTINUE) return rc;
    return tellContext(message);
}
