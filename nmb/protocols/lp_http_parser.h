// HTTP/1.x message reader of the HTTP layer, over the callback parser of
// http-parser, and the case-insensitive multi-value field maps that carry
// the headers received and sent.
//
// Invariants:
// - A message may arrive in any number of pieces, cut anywhere (inside the
//   URL, a query, a header name or value, a chunk): the result is the same
//   as for one piece, the error of a malformed message included. URL bytes
//   are collected and split once the URL is whole; a header name or value,
//   and the URL, are judged (length, limits, syntax) only once whole, never
//   on the partial text http-parser hands over at the end of a read; a
//   header value may be empty without touching the next header.
// - After an upgrade (a 101 answer, a WebSocket request, CONNECT) the bytes
//   behind the headers are left unconsumed, every one of them.
// - One message per call: the parser pauses after every message, so the
//   caller learns where the next one starts (CC_COMPLETE_MORE) and parses
//   the rest itself.
// - Sizes are bounded: the URL path holds at most kMaxPath - 1 bytes, header
//   names 1 to 255 characters, form field names 1 to 256; the header and
//   body limits (0 = none) count every byte of URL, header names and values,
//   and body. The content length is http-parser's 64-bit value, never a
//   number summed from the text.
// - After a malformed message the parser is set up afresh (the owner
//   usually closes the connection anyway). The status tells what a server
//   answers: 414 for a request line too long (the URL past the header
//   limit, a path of kMaxPath bytes or more, http-parser's bound reached
//   in the request line), 431 for header fields too large (past the header
//   limit, a name longer than kMaxHeaderName, http-parser's bound reached
//   behind the request line), 413 for a body past the body limit (the
//   too-big flags are set for these), 400 for anything else, a blank
//   inside a header name or before its colon included.
// - "%" escapes never read past their input: an escape without two
//   hexadecimal digits is kept as it is.
#pragma once

#include <http_parser.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nmb/protocols/lp_buffer.h"

// The values of one field, in arrival order.
struct HTTP_Field_Value_s {
    virtual ~HTTP_Field_Value_s() = default;
    std::vector<std::string> values;
};

// One named field: key (the name lower-cased and cut to 256 characters),
// the name as first seen, and its values.
struct HTTP_Field_s {
    virtual ~HTTP_Field_s() = default;
    static constexpr size_t kMaxKey = 256;
    static std::string makeKey(const std::string& name);
    const std::string& value(size_t i) const { return values.values.at(i); }
    size_t count() const { return values.values.size(); }

    std::string key;
    std::string name;
    HTTP_Field_Value_s values;
};

// Fields by key, ordered by byte comparison of the keys.
class HTTP_Fields_s {
public:
    virtual ~HTTP_Fields_s() = default;
    // Looked up by a key's text as well as by a string (std::less<>), so
    // that a look-up builds no string.
    typedef std::map<std::string, std::unique_ptr<HTTP_Field_s>, std::less<>> Map;

    // Names are taken as text: a look-up by a literal builds no string.
    const HTTP_Field_s* find(std::string_view name) const;
    // The first value of the field, null when the field is absent.
    const std::string* first(std::string_view name) const;
    // Appends a value (a repeated name keeps all values in order).
    void add(std::string_view name, const std::string& value);
    // Replaces every value of the field by one.
    void set(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    // Empties the fields. Their entries wait in a few spares of the thread
    // for the next fields it adds, so that a connection's request after
    // request does not give its fields to the heap and take them again.
    void clear();
    bool empty() const { return m_map.empty(); }
    size_t size() const { return m_map.size(); }
    const Map& map() const { return m_map; }

private:
    // A field that is not there yet, under its key.
    void addNew(std::string_view key, std::string_view name, std::string_view value);

    Map m_map;
};

// The field being assembled.
struct HTTP_Current_Field_s {
    virtual ~HTTP_Current_Field_s() = default;
    std::string name;
    std::string value;
    void clear() {
        name.clear();
        value.clear();
    }
};

class LP_HTTP_PARSER {
public:
    enum CONCLUSION_CODE : int { CC_COMPLETE = 0, CC_COMPLETE_MORE = 1, CC_INCOMPLETE = 2, CC_ERROR = 3 };
    // Rows of the error text table.
    enum : int {
        LPHP_OK = 0,
        LPHP_MSG_INCOMPLETE,
        LPHP_INVALID_FIELD_NAME,
        LPHP_NO_SPACE_TO_FIELD_NAME,
        LPHP_FIELD_NAME_INCOMPLETE,
        LPHP_FIELD_NAME_EMPTY_FRAGMENT,
        LPHP_FIELD_NAME_SIZE_ZERO,
        LPHP_INVALID_URL,
        LPHP_URI_TOO_LONG,
        LPHP_INVALID_DATA,
        LPHP_URL_EXCEEDED_ADM_SIZE,
        LPHP_FLD_EXCEEDED_ADM_SIZE,
        LPHP_VAL_EXCEEDED_ADM_SIZE,
        LPHP_BODY_EXCEEDED_ADM_SIZE,
        LPHP_UNKNOWN,
    };
    static constexpr int kMaxPath = 2048;
    // Statuses of the refusals for size.
    static constexpr int kContentTooLarge = 413;
    static constexpr int kUriTooLong = 414;
    static constexpr int kFieldsTooLarge = 431;
    static constexpr size_t kMaxHeaderName = 255;
    static constexpr size_t kMaxFieldName = 256;

    // Three characters holding the encoded form of one character.
    typedef char lp_http_url_encode_char[3];

    LP_HTTP_PARSER();
    virtual ~LP_HTTP_PARSER();
    LP_HTTP_PARSER(const LP_HTTP_PARSER&) = delete;
    LP_HTTP_PARSER& operator=(const LP_HTTP_PARSER&) = delete;

    // Which messages are read: HTTP_REQUEST (server), HTTP_RESPONSE
    // (client) or HTTP_BOTH (before the side is known). Starts afresh.
    void setType(http_parser_type type);
    // Starts afresh with the current type (after a malformed message).
    void reset();

    // Parses the bytes; answers how many were consumed. The outcome is in
    // m_conclusion, m_status, m_errno, m_errorName and m_errorText.
    size_t parse(const char* data, size_t length);
    // Tells the parser that the peer closed: a response whose body runs to
    // the end of the stream completes (true).
    bool parseEof();
    void clear();
    void setLocalStatus(int code, int index);
    bool connectionKeepAlive() const;
    // The request is HTTP/1.1 or later and carries "Expect: 100-continue".
    bool expectsContinue() const;
    int httpMajorVersion() const { return m_parser.http_major; }
    int httpMinorVersion() const { return m_parser.http_minor; }
    // The next response has no body whatever its headers say (the request
    // was HEAD).
    void setSkipBody(bool skip) { m_skipBody = skip; }

    bool parseFields(const char* text, size_t length, bool last);
    void addCurrentMessageField();

    // Decodes "+" and "%XX"; answers the bytes written (the output is kept
    // zero-terminated), or 0 when the output is too small.
    static size_t UrlDecode(const char* src, size_t n, char* out, size_t outSize);
    // Decodes one position: answers the characters consumed (1 or 3).
    static int UrlDecodeChars(const char* src, size_t n, char* out);
    static int UrlEncodeChar(unsigned char c, lp_http_url_encode_char out);
    static int fromHex2Char(char c);
    static char fromChar2Hex(int n);

    // Limits (0 = none) and counters.
    int m_maxHeaderBytes;
    int m_headerBytes;
    bool m_headersTooBig;
    int m_maxBodyBytes;
    int m_bodyBytes;
    bool m_bodyTooBig;
    // The owner has judged the head of the current message (cleared when
    // the next message begins).
    bool m_headJudged;

    const char* m_method;
    // The request's path as text (m_urlPathLength bytes, shorter than
    // kMaxPath), kept in m_urlPathText: an idle parser holds no room for it.
    const char* m_urlPath;
    int m_urlPathLength;
    // The request target as received, and its query part.
    std::string m_url;
    std::string m_query;
    HTTP_Fields_s m_headers;
    HTTP_Fields_s m_fields;
    HTTP_Current_Field_s m_currentField;
    bool m_inValue;
    LPHP_BODY m_body;
    std::string m_urlPathText;
    // Gives back the blocks of the message parsed last (its body, and its
    // target's text when long), once it has been answered.
    void releaseBlocks();
    bool m_headersComplete;
    bool m_messageComplete;
    bool m_options;
    bool m_chunked;
    bool m_upgrade;
    uint64_t m_contentLength;

    int m_conclusion;
    int m_status;
    int m_errno;
    const char* m_errorName;
    const char* m_errorText;

private:
    static int on_message_begin(http_parser* p);
    static int on_url(http_parser* p, const char* at, size_t n);
    static int on_status(http_parser* p, const char* at, size_t n);
    static int on_header_field(http_parser* p, const char* at, size_t n);
    static int on_header_value(http_parser* p, const char* at, size_t n);
    static int on_headers_complete(http_parser* p);
    static int on_body(http_parser* p, const char* at, size_t n);
    static int on_message_complete(http_parser* p);
    static const http_parser_settings s_settings;

    // Counts n bytes of URL or header text; when the piece ends a text
    // (whole), fails the message if the header limit is exceeded.
    bool countHeader(size_t n, bool whole, int row);
    // http-parser hands a text over in pieces, the last piece of each read
    // ending at the end of the bytes given even when the text goes on in
    // the next read; a piece that ends before them ends its text.
    bool endsText(const char* at, size_t n) const { return m_end && at + n < m_end; }
    bool finishUrl();
    // Fails the message with the row and the status a server answers.
    void refuse(int row, int status);
    void storeHeader();
    size_t conclude(size_t consumed, size_t length);

    http_parser m_parser;
    http_parser_type m_type;
    // The end of the bytes being parsed (null outside parse).
    const char* m_end = nullptr;
    // A header name is being collected (false) or its value (true).
    bool m_headerValueSeen;
    bool m_urlDone;
    bool m_skipBody;
    bool m_formBody;
    // The status of a refusal for size (0: none).
    int m_refusal = 0;
};
