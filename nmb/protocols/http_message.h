// Http_Message_t: one HTTP/1.x request or response parsed with http-parser,
// independent of the protocol chain; and the URL encoding and decoding
// functions of the HTTP layer.
//
// Calling contract: `parse_init`, then `parse` over the bytes received so
// far (or feed the stream piece by piece with further `parse` calls);
// `Http_Errno` then says 0 for a complete message, NMB_HTTP_INCOMPLETE when
// more bytes are needed, and an http-parser code (HPE_*) for an error.
//
// Invariants:
// - Every item http-parser reports in pieces (URL, header name, header
//   value, form field) is accumulated, so feeding a message whole or cut at
//   any points gives the same message.
// - Headers and fields keep the order of their first arrival; a repeated
//   name (compared without regard to case) replaces the earlier value. Each
//   list has an index by name, so that a message of n fields costs O(n),
//   whatever names a peer chose (the index's hash is keyed per process).
//   Field names are kept as received (a name with a 0 byte is refused),
//   field values are URL-decoded.
// - Nothing grows without bound: the URL path is at most 2047 characters,
//   header and field names at most 127, the body at most maxBodySize()
//   bytes (beyond it the parse stops with an error); header sizes are
//   bounded by http-parser itself.
// - After a parse error the next `parse` starts over with a fresh parser
//   and an empty message: a broken parser state is never continued.
// - A parse stops at the end of a complete message; the bytes of a
//   following message are left for the next `parse`.
// - One thread uses a message at a time. The process-wide parts (the
//   callback table and the field-source switch) are set once, race-free.
#pragma once

#include <http_parser.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// The project's own error code for "the message is not complete yet": one
// past http-parser's last code, so it never names one of them.
constexpr int NMB_HTTP_INCOMPLETE = HPE_INVALID_TRANSFER_ENCODING + 1;

// One header or one query/form field.
struct Http_Field_t {
    static constexpr unsigned kMaxName = 127;
    char name[kMaxName + 1] = {0};
    std::string value;
    // Name bytes held while a field is being assembled; 0 in headers.
    uint32_t nameLength = 0;
    // The field had an "=" (0 in headers).
    bool hasValue = false;
};

// Up to three characters of one encoded character, NUL-terminated.
struct UrlEncodeChar_t {
    char text[4] = {0};
};

class Http_Message_t {
public:
    static constexpr unsigned kMaxUrlPath = 2047;
    // Raw request-target text accepted before the URL is refused.
    static constexpr unsigned kMaxUrlText = 64 * 1024;
    static constexpr uint64_t kDefaultMaxBody = 8u * 1024 * 1024;

    Http_Message_t();
    virtual ~Http_Message_t();
    Http_Message_t(const Http_Message_t&) = delete;
    Http_Message_t& operator=(const Http_Message_t&) = delete;

    // Creates the parser when there is none, initialises it for requests
    // and responses alike, and clears the message.
    void parse_init();
    // Parses n bytes that follow those of the previous calls; returns the
    // bytes consumed (fewer than n when a message completed before their
    // end). No data or n = 0 gives HPE_UNKNOWN.
    unsigned parse(const char* data, unsigned n);
    // Tells the parser the stream ended: a response without a length
    // completes here; anywhere else inside a message it is an error.
    void parse_eof();
    // Clears every part of the message and the parse state; full also
    // frees the parser.
    void init(bool full);
    // Frees the lists, the body and the parser; again: and clears the rest.
    void release(bool again);

    // Most bytes of body accepted (default kDefaultMaxBody); a larger
    // Content-Length or body stops the parse with an error.
    void setMaxBodySize(uint64_t n) { m_maxBody = n; }
    uint64_t maxBodySize() const { return m_maxBody; }

    // Method text of a request ("" before one is known or for a response).
    const char* Method() const { return m_method; }
    // -1 without a parser.
    int Status_Code() const;
    int Http_Major() const;
    int Http_Minor() const;
    int Http_Errno() const;
    // http-parser's text for its codes, texts of its own for
    // NMB_HTTP_INCOMPLETE and for other values; "" without a parser.
    const char* Http_Errno_Desc() const;
    bool ConnectionKeepAlive() const;

    // Path part of the request URL, not decoded ("" before one is known).
    const char* UrlPath() const { return m_urlPath; }
    const std::vector<Http_Field_t>& Headers() const { return m_headers; }
    const std::vector<Http_Field_t>& Fields() const { return m_fields; }
    // The header or field of that name (without regard to case), or null.
    const Http_Field_t* Header(const char* name) const;
    const Http_Field_t* Field(const char* name) const;
    // Body bytes received; the text is always followed by a 0 byte.
    const std::string& Body() const { return m_body; }
    bool HeadersComplete() const { return m_headersComplete; }
    bool MessageComplete() const { return m_messageComplete; }
    // The request method is OPTIONS.
    bool IsOptions() const { return m_options; }
    // From Content-Length (0 when none or chunked).
    uint64_t ContentLength() const { return m_contentLength; }

    // Decodes n bytes ("+" a blank, "%" and two hexadecimal digits one
    // byte, anything else itself, a "%" without two hexadecimal digits
    // behind it included) into out, 0-terminated. Returns the decoded
    // length; 0 when n is 0 or when the output and its terminating 0 do not
    // fit in outSize (an output of n + 1 bytes always fits).
    static unsigned UrlDecode(const char* text, unsigned n, char* out, unsigned outSize);
    // Decodes one unit of at most n bytes at text; returns the bytes used
    // (3 for an escape, else 1; 0 when n is 0).
    static unsigned UrlDecodeChars(const char* text, unsigned n, char* out);
    // The same for 0-terminated text.
    static unsigned UrlDecodeChars(const char* text, char* out);
    // Letters, digits and "-./_~" are kept, a blank becomes "+", any other
    // byte "%" and two lower-case hexadecimal digits. Returns the output
    // length, 0-terminated; 0 when output and terminator do not fit.
    static unsigned UrlEncode(const char* text, unsigned n, char* out, unsigned outSize);
    // One character by the same rule, except that "/" is encoded too;
    // returns 1 or 3.
    static unsigned UrlEncodeChar(char c, UrlEncodeChar_t& out);

    // Test seam: the next field parse reads "nmb_http_put_field_source"
    // from the environment again.
    static void rereadFieldSourceForTest();

private:
    enum FieldSource { FIELD_QUERY, FIELD_BODY };
    enum HeaderState { HDR_NONE, HDR_NAME, HDR_VALUE };

    static int onMessageBegin(http_parser* p);
    static int onUrl(http_parser* p, const char* at, size_t n);
    static int onHeaderField(http_parser* p, const char* at, size_t n);
    static int onHeaderValue(http_parser* p, const char* at, size_t n);
    static int onHeadersComplete(http_parser* p);
    static int onBody(http_parser* p, const char* at, size_t n);
    static int onMessageComplete(http_parser* p);
    static const http_parser_settings kSettings;

    void clearMessage();
    unsigned execute(const char* data, unsigned n);
    bool finishUrl();
    void finishHeader();
    // A query, or one piece of a form body; last: the piece ends the field
    // it is in. False when a field name is too long.
    bool parseFields(const char* data, size_t n, FieldSource source, bool last);
    bool addFieldName(const char* data, size_t n, FieldSource source);
    void endField();

    // Positions in a list by name, lower-cased (ASCII letters only).
    struct NameHash {
        size_t operator()(const std::string& key) const;
    };
    typedef std::unordered_map<std::string, size_t, NameHash> NameIndex;
    // Appends the item, or gives its value to the field of the same name.
    static void store(std::vector<Http_Field_t>& list, NameIndex& index, Http_Field_t& item);
    static const Http_Field_t* find(const std::vector<Http_Field_t>& list, const NameIndex& index,
                                    const char* name);
    static void clearIndex(NameIndex& index);
    int fail(int code);

    std::unique_ptr<http_parser> m_parser;
    int m_errno = -1;
    // http-parser or a callback refused the stream: the next parse starts
    // over.
    bool m_broken = false;
    // The message-complete callback ran during this parse call.
    bool m_completed = false;
    // End of the bytes of the running parse call.
    const char* m_executeEnd = nullptr;
    // A callback that refused its item sets the code the parse reports.
    int m_failCode = 0;
    uint64_t m_maxBody = kDefaultMaxBody;

    char m_method[16] = {0};
    char m_urlPath[kMaxUrlPath + 1] = {0};
    std::vector<Http_Field_t> m_headers;
    std::vector<Http_Field_t> m_fields;
    NameIndex m_headerIndex;
    NameIndex m_fieldIndex;
    Http_Field_t m_currentHeader;
    Http_Field_t m_currentField;
    std::string m_body;
    bool m_headersComplete = false;
    bool m_messageComplete = false;
    bool m_options = false;
    uint64_t m_contentLength = 0;

    // Pieces being accumulated.
    std::string m_urlText;
    bool m_urlPending = false;
    HeaderState m_headerState = HDR_NONE;
    std::string m_headerName;
    // Length of the first header name beyond kMaxName (0: none).
    size_t m_longHeaderName = 0;
    std::string m_fieldValue;  // raw value bytes of the current field
    bool m_formBody = false;
};
