// HTTP/1.x message reader and field maps (see the header for the
// invariants).
#include "nmb/protocols/lp_http_parser.h"

#include "nmb/base/thread_store.h"
#include "nmb/protocols/http_message.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

// A row holds an error's symbolic name and its human text. The rows are indexed by the LPHP_*
// codes, so their order must follow those codes.
struct ErrorRow {
    const char* name;
    const char* text;
};

const ErrorRow lp_http_message_string_tab[] = {
    {"LPHP_OK", "success"},
    {"LPHP_MSG_INCOMPLETE", "the message is incomplete, missing more data"},
    {"LPHP_INVALID_FIELD_NAME", "the size of the field name must be between 1 and 128"},
    {"LPHP_NO_SPACE_TO_FIELD_NAME", "there isn't free space to store the field name"},
    {"LPHP_FIELD_NAME_INCOMPLETE", "field name incomplete, missing data"},
    {"LPHP_FIELD_NAME_EMPTY_FRAGMENT", "invalid field name, field with spaces in name"},
    {"LPHP_FIELD_NAME_SIZE_ZERO", "the field name must be informed"},
    {"LPHP_INVALID_URL", "invalid url"},
    {"LPHP_URI_TOO_LONG", "the size of the URI is greater than %d, size: %d"},
    {"LPHP_INVALID_DATA", "the data area can not be null and must have content"},
    {"LPHP_URL_EXCEEDED_ADM_SIZE", "*** internal error 1"},
    {"LPHP_FLD_EXCEEDED_ADM_SIZE", "*** internal error 2"},
    {"LPHP_VAL_EXCEEDED_ADM_SIZE", "*** internal error 3"},
    {"LPHP_BODY_EXCEEDED_ADM_SIZE", "*** internal error 4"},
    {"LPHP_UNKNOWN", "an unknown error occurred"},
};
// setLocalStatus uses this count to send any index outside the table to the LPHP_UNKNOWN row.
constexpr int kRows = sizeof lp_http_message_string_tab / sizeof lp_http_message_string_tab[0];

// The largest body held in memory whatever the limit says: the body buffer
// counts in 32 bits.
constexpr uint64_t kMaxHeldBody = 0x7FFFFFFFu;

// ASCII only, as field names are (std::tolower asks the locale per byte).
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Copies the text and lowers ASCII letters only. It serves case-insensitive comparisons such as
// those in expectsContinue and on_headers_complete.
std::string lower(const char* s, size_t n) {
    std::string out(s, n);
    for (char& c : out) c = lowerAscii(c);
    return out;
}
std::string lower(const std::string& s) { return lower(s.data(), s.size()); }

// A name's key made in the caller's room: the look-ups of a request's and
// a response's fields allocate nothing.
class KeyText {
public:
    // Names longer than kMaxKey are cut to kMaxKey bytes. Two names that match, case aside, in
    // their first kMaxKey bytes therefore share one key.
    explicit KeyText(std::string_view name) {
        m_size = name.size() > HTTP_Field_s::kMaxKey ? HTTP_Field_s::kMaxKey : name.size();
        for (size_t i = 0; i < m_size; ++i) m_text[i] = lowerAscii(name[i]);
    }
    std::string_view view() const { return std::string_view(m_text, m_size); }

private:
    // Not NUL-terminated: only view(), which carries m_size, reads it.
    char m_text[HTTP_Field_s::kMaxKey];
    size_t m_size;
};

}  // namespace

// ---------------------------------------------------------------------------
// Field maps
// ---------------------------------------------------------------------------

std::string HTTP_Field_s::makeKey(const std::string& name) { return std::string(KeyText(name).view()); }

// Returns null when the name is absent. Matching ignores ASCII case, so "host" finds a field
// stored as "Host".
const HTTP_Field_s* HTTP_Fields_s::find(std::string_view name) const {
    auto it = m_map.find(KeyText(name).view());
    return it == m_map.end() ? nullptr : it->second.get();
}

// Null both when the field is absent and when it holds no value.
const std::string* HTTP_Fields_s::first(std::string_view name) const {
    const HTTP_Field_s* f = find(name);
    return f && f->count() ? &f->value(0) : nullptr;
}

namespace {

// A thread's spare entries of field maps, with their strings' room.
constexpr size_t kSpareFields = 32;
// Each thread keeps its own pool of map nodes, which erase and clear feed and addNew draws from,
// so map nodes and their string buffers are reused instead of freed.
struct SpareFields {
    std::vector<HTTP_Fields_s::Map::node_type> nodes;
};

SpareFields* spareFields() { return nmb::ThreadStore<SpareFields>::get(); }

// At most kSpareFields nodes are kept. A node past that, or one that cannot be stored because
// memory runs out, is freed together with its field.
void keepSpare(HTTP_Fields_s::Map::node_type&& node) {
    SpareFields* s = spareFields();
    if (s == nullptr || s->nodes.size() >= kSpareFields) return;  // the node goes
    try {
        if (s->nodes.capacity() == 0) s->nodes.reserve(kSpareFields);
        s->nodes.push_back(std::move(node));
    } catch (const std::bad_alloc&) {
    }
}

// Makes the field hold one value. The value is copied before the others go,
// so it may be one of them.
void setOnly(std::vector<std::string>& values, std::string_view value) {
    // An empty vector gets its first element; otherwise the first string keeps its buffer and the
    // rest are dropped.
    if (values.empty()) {
        values.emplace_back(value);
        return;
    }
    values[0].assign(value);
    values.resize(1);
}

}  // namespace

// The removed node goes to the thread's pool rather than being freed.
void HTTP_Fields_s::erase(std::string_view name) {
    auto it = m_map.find(KeyText(name).view());
    if (it != m_map.end()) keepSpare(m_map.extract(it));
}

void HTTP_Fields_s::clear() {
    while (!m_map.empty()) keepSpare(m_map.extract(m_map.begin()));
}

// Precondition: key is not in the map yet, which both callers check. A pooled node is reused with
// its field, its strings and its map key overwritten only where they differ, so a recurring field
// such as "Host" costs no allocation.
void HTTP_Fields_s::addNew(std::string_view key, std::string_view name, std::string_view value) {
    SpareFields* spare = spareFields();
    if (spare != nullptr && !spare->nodes.empty()) {
        Map::node_type node = std::move(spare->nodes.back());
        spare->nodes.pop_back();
        // A spare often held this very field before: what is the same
        // is not copied again.
        HTTP_Field_s& f = *node.mapped();
        if (f.key != key) f.key.assign(key);
        if (f.name != name) f.name.assign(name);
        setOnly(f.values.values, value);
        if (node.key() != key) node.key().assign(key);
        m_map.insert(std::move(node));
        return;
    }
    std::unique_ptr<HTTP_Field_s> f(new HTTP_Field_s());
    f->key.assign(key);
    f->name.assign(name);
    f->values.values.emplace_back(value);
    std::string k(key);
    m_map.emplace(std::move(k), std::move(f));
}

// A repeated name appends one more value to the existing field and keeps the name as first given.
// For example, two "Accept" lines give one field with two values.
void HTTP_Fields_s::add(std::string_view name, const std::string& value) {
    KeyText key(name);
    auto it = m_map.find(key.view());
    if (it != m_map.end()) {
        it->second->values.values.push_back(value);
        return;
    }
    addNew(key.view(), name, value);
}

// Unlike add, this replaces the stored spelling of the name and leaves exactly one value.
void HTTP_Fields_s::set(std::string_view name, std::string_view value) {
    // As an erase and an add: the field takes the name as given now.
    KeyText key(name);
    auto it = m_map.find(key.view());
    if (it == m_map.end()) {
        addNew(key.view(), name, value);
        return;
    }
    HTTP_Field_s& f = *it->second;
    f.name.assign(name);
    setOnly(f.values.values, value);
}

// ---------------------------------------------------------------------------
// LP_HTTP_PARSER
// ---------------------------------------------------------------------------

const http_parser_settings LP_HTTP_PARSER::s_settings = [] {
    // Zeroing the struct leaves every callback not assigned below null, and http-parser skips null
    // callbacks.
    http_parser_settings s;
    std::memset(&s, 0, sizeof s);
    s.on_message_begin = on_message_begin;
    s.on_url = on_url;
    s.on_status = on_status;
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    return s;
}();

LP_HTTP_PARSER::LP_HTTP_PARSER()
    : m_maxHeaderBytes(0),
      m_headerBytes(0),
      m_headersTooBig(false),
      m_maxBodyBytes(0),
      m_bodyBytes(0),
      m_bodyTooBig(false),
      m_headJudged(false),
      m_method(""),
      m_urlPathLength(0),
      m_inValue(false),
      m_body(0),
      m_headersComplete(false),
      m_messageComplete(false),
      m_options(false),
      m_chunked(false),
      m_upgrade(false),
      m_contentLength(0),
      m_conclusion(CC_COMPLETE),
      m_status(0),
      m_errno(0),
      m_errorName("LPHP_OK"),
      m_errorText("success"),
      m_type(HTTP_BOTH),
      m_headerValueSeen(false),
      m_urlDone(false),
      m_skipBody(false),
      m_formBody(false) {
    // m_urlPath must point into m_urlPathText, so it is set before clear() and again wherever the
    // string's buffer may change.
    m_urlPath = m_urlPathText.c_str();
    reset();
    clear();
}

LP_HTTP_PARSER::~LP_HTTP_PARSER() {}

// http_parser_init takes the type, so a new type takes effect only through this reset.
void LP_HTTP_PARSER::setType(http_parser_type type) {
    m_type = type;
    reset();
}

// Sets the data pointer every callback casts back to this object.
void LP_HTTP_PARSER::reset() {
    http_parser_init(&m_parser, m_type);
    m_parser.data = this;
}

// Gives back large buffers between messages: a body's block always, and the URL strings' blocks
// once they exceed 64 bytes. After the swap m_urlPath is pointed at the new empty string, because
// the old buffer is gone.
void LP_HTTP_PARSER::releaseBlocks() {
    m_body.release();
    if (m_urlPathText.capacity() > 64) {
        std::string().swap(m_urlPathText);
        m_urlPath = m_urlPathText.c_str();
        m_urlPathLength = 0;
    }
    if (m_url.capacity() > 64) std::string().swap(m_url);
    if (m_query.capacity() > 64) std::string().swap(m_query);
}

// Runs at the start of each message (on_message_begin), so headers, fields, body and flags from
// the previous message never reach the next one.
void LP_HTTP_PARSER::clear() {
    m_headers.clear();
    m_fields.clear();
    m_currentField.clear();
    m_inValue = false;
    // A body's room is taken when one comes, and given back with it.
    m_body.release();
    m_method = "";
    // Short paths live in the string itself; a long one's block goes.
    if (m_urlPathText.capacity() > 64)
        std::string().swap(m_urlPathText);
    else
        m_urlPathText.clear();
    m_urlPath = m_urlPathText.c_str();
    m_urlPathLength = 0;
    m_url.clear();
    m_query.clear();
    m_headersComplete = false;
    m_messageComplete = false;
    m_options = false;
    m_chunked = false;
    m_upgrade = false;
    m_contentLength = 0;
    m_headerBytes = 0;
    m_bodyBytes = 0;
    m_headersTooBig = false;
    m_bodyTooBig = false;
    m_headJudged = false;
    m_headerValueSeen = false;
    m_urlDone = false;
    m_formBody = false;
}

// m_status becomes 400 for an error and 200 otherwise; conclude may replace it later.
void LP_HTTP_PARSER::setLocalStatus(int code, int index) {
    m_conclusion = code;
    m_errno = index;
    m_status = code == CC_ERROR ? 400 : 200;
    if (index < 0 || index >= kRows) index = LPHP_UNKNOWN;
    m_errorName = lp_http_message_string_tab[index].name;
    m_errorText = lp_http_message_string_tab[index].text;
}

// The status stored here takes priority in conclude over the 400 default and the header-overflow
// choice.
void LP_HTTP_PARSER::refuse(int row, int status) {
    setLocalStatus(CC_ERROR, row);
    m_refusal = status;
}

// Trims spaces and tabs and ignores case, so a value of " 100-Continue " counts. Every value of
// every Expect line is checked.
bool LP_HTTP_PARSER::expectsContinue() const {
    // HTTP/1.0 peers do not know the expectation: it is ignored for them.
    if (m_parser.http_major != 1 || m_parser.http_minor < 1) return false;
    const HTTP_Field_s* f = m_headers.find("Expect");
    if (!f) return false;
    for (const std::string& v : f->values.values) {
        size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t");
        if (b != std::string::npos && lower(v.substr(b, e - b + 1)) == "100-continue") return true;
    }
    return false;
}

bool LP_HTTP_PARSER::connectionKeepAlive() const { return http_should_keep_alive(&m_parser) != 0; }

// Feeds one buffer and returns how many bytes were used. A parser paused by the previous message
// is resumed first. A return below length with conclusion CC_COMPLETE_MORE means a message ended
// and the remaining bytes start the next one; the caller passes them in again.
size_t LP_HTTP_PARSER::parse(const char* data, size_t length) {
    if (!data || length == 0) {
        setLocalStatus(CC_ERROR, LPHP_INVALID_DATA);
        return 0;
    }
    if (HTTP_PARSER_ERRNO(&m_parser) == HPE_PAUSED) http_parser_pause(&m_parser, 0);
    m_parser.data = this;
    setLocalStatus(CC_COMPLETE, LPHP_OK);
    m_refusal = 0;
    // Only a message that ends in this call completes it: blank lines
    // between messages complete nothing.
    m_messageComplete = false;
    m_end = data + length;
    // After an upgrade the parser stops right behind the headers' last line
    // feed: every byte from there on belongs to the next protocol.
    size_t consumed = http_parser_execute(&m_parser, &s_settings, data, length);
    m_end = nullptr;
    return conclude(consumed, length);
}

// Tells the parser the input has ended, which can complete a message whose end is the close of the
// connection. It returns true only when a message completed in this call without error. A paused
// or failed parser is left untouched and gives false.
bool LP_HTTP_PARSER::parseEof() {
    if (HTTP_PARSER_ERRNO(&m_parser) == HPE_PAUSED) return false;
    if (HTTP_PARSER_ERRNO(&m_parser) != HPE_OK) return false;
    m_parser.data = this;
    bool before = m_messageComplete;
    setLocalStatus(CC_COMPLETE, LPHP_OK);
    m_refusal = 0;
    m_end = nullptr;
    http_parser_execute(&m_parser, &s_settings, nullptr, 0);
    conclude(0, 0);
    return !before && m_messageComplete && m_conclusion != CC_ERROR;
}

// Turns the parser's errno into m_conclusion, m_status and m_errno. An error already set by a
// callback is kept. Otherwise, for example, two pipelined requests in one buffer make the first
// pause with bytes left over, giving CC_COMPLETE_MORE; a request without its body yet gives
// CC_INCOMPLETE.
size_t LP_HTTP_PARSER::conclude(size_t consumed, size_t length) {
    enum http_errno err = HTTP_PARSER_ERRNO(&m_parser);
    bool paused = err == HPE_PAUSED;
    if (m_headersTooBig || m_bodyTooBig) {
        m_errno = HPE_UNKNOWN;
    } else {
        m_status = m_type == HTTP_REQUEST ? 0 : static_cast<int>(m_parser.status_code);
        m_errno = paused ? 0 : static_cast<int>(err);
    }
    if (err != HPE_OK && !paused) {
        m_errorName = http_errno_name(err);
        m_errorText = http_errno_description(err);
    }
    if (m_conclusion == CC_COMPLETE) {
        if (paused)
            m_conclusion = consumed < length ? CC_COMPLETE_MORE : CC_COMPLETE;
        else if (err == HPE_OK)
            m_conclusion = m_messageComplete ? CC_COMPLETE : CC_INCOMPLETE;
        else
            m_conclusion = CC_ERROR;
    }
    // For a response, m_status otherwise keeps the status code read from its status line; for a
    // request it is 0.
    if (m_conclusion == CC_ERROR) {
        if (m_refusal)
            m_status = m_refusal;
        else if (err == HPE_HEADER_OVERFLOW)
            // http-parser's own bound on the head: in the request line, or
            // in the header fields behind it.
            m_status = m_type == HTTP_REQUEST && !m_urlDone ? kUriTooLong : kFieldsTooLarge;
        else
            m_status = 400;
        // The parser's state is unusable after a malformed message.
        reset();
    }
    return consumed;
}

// The running total saturates at INT_MAX. For example, with a limit of 8192, a total of 8000 and a
// whole piece of 300 bytes, the sum of 8300 refuses the message. The row decides whether the
// answer is URI too long or fields too large.
bool LP_HTTP_PARSER::countHeader(size_t n, bool whole, int row) {
    uint64_t sum = static_cast<uint64_t>(m_headerBytes) + n;
    m_headerBytes = sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
    // Judged only where a piece of text ends, a place that does not depend
    // on how the reads were cut (the parser bounds what a piece may hold
    // meanwhile).
    if (whole && m_maxHeaderBytes > 0 && sum > static_cast<uint64_t>(m_maxHeaderBytes)) {
        refuse(row, row == LPHP_URL_EXCEEDED_ADM_SIZE ? kUriTooLong : kFieldsTooLarge);
        m_headersTooBig = true;
        return false;
    }
    return true;
}

// Runs once per message, from on_url or else from on_headers_complete. CONNECT targets are parsed
// in authority form. The query is split into fields only for GET and POST, with last set, so a
// trailing name without "=" becomes a field with an empty value.
bool LP_HTTP_PARSER::finishUrl() {
    if (m_urlDone) return true;
    m_urlDone = true;
    if (m_parser.type == HTTP_RESPONSE || m_url.empty()) return true;
    unsigned method = m_parser.method;
    struct http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(m_url.data(), m_url.size(), method == HTTP_CONNECT, &u) != 0) {
        setLocalStatus(CC_ERROR, LPHP_INVALID_URL);
        return false;
    }
    m_options = method == HTTP_OPTIONS;
    m_method = http_method_str(static_cast<enum http_method>(method));
    if (u.field_set & (1 << UF_PATH)) {
        size_t len = u.field_data[UF_PATH].len;
        if (len >= static_cast<size_t>(kMaxPath)) {
            refuse(LPHP_URI_TOO_LONG, kUriTooLong);
            return false;
        }
        m_urlPathText.assign(m_url.data() + u.field_data[UF_PATH].off, len);
        m_urlPath = m_urlPathText.c_str();
        m_urlPathLength = static_cast<int>(len);
    }
    if (u.field_set & (1 << UF_QUERY)) {
        m_query.assign(m_url.data() + u.field_data[UF_QUERY].off, u.field_data[UF_QUERY].len);
        if (method == HTTP_GET || method == HTTP_POST) {
            if (!parseFields(m_query.data(), m_query.size(), true)) return false;
            // m_currentField and m_inValue are shared with header and form parsing, so the query's
            // leftovers are cleared here.
            m_currentField.clear();
            m_inValue = false;
        }
    }
    return true;
}

// A pending entry with an empty name is dropped; the value buffer is cleared either way.
void LP_HTTP_PARSER::storeHeader() {
    if (!m_currentField.name.empty()) m_headers.add(m_currentField.name, m_currentField.value);
    m_currentField.clear();
    m_headerValueSeen = false;
}

int LP_HTTP_PARSER::on_message_begin(http_parser* p) {
    static_cast<LP_HTTP_PARSER*>(p->data)->clear();
    return 0;
}

// A nonzero return stops http-parser with a callback error, which conclude turns into CC_ERROR.
int LP_HTTP_PARSER::on_url(http_parser* p, const char* at, size_t n) {
    LP_HTTP_PARSER* self = static_cast<LP_HTTP_PARSER*>(p->data);
    // A URL delivered in pieces is collected, and judged once it is whole.
    self->m_url.append(at, n);
    const bool whole = self->endsText(at, n);
    if (!self->countHeader(n, whole, LPHP_URL_EXCEEDED_ADM_SIZE)) return 1;
    if (whole && !self->finishUrl()) return 1;
    return 0;
}

int LP_HTTP_PARSER::on_status(http_parser*, const char*, size_t) { return 0; }

int LP_HTTP_PARSER::on_header_field(http_parser* p, const char* at, size_t n) {
    LP_HTTP_PARSER* self = static_cast<LP_HTTP_PARSER*>(p->data);
    // A name piece arriving after value data means the previous header is finished, so it is
    // stored before the new name starts.
    if (self->m_headerValueSeen) self->storeHeader();
    self->m_currentField.name.append(at, n);
    const bool whole = self->endsText(at, n);
    if (!self->countHeader(n, whole, LPHP_FLD_EXCEEDED_ADM_SIZE)) return 1;
    if (!whole) return 0;
    const std::string& name = self->m_currentField.name;
    // Length and whitespace are checked only once the name is whole, so a name split across reads
    // is judged the same way as one read in a single piece.
    if (name.size() > kMaxHeaderName) {
        self->refuse(LPHP_INVALID_FIELD_NAME, kFieldsTooLarge);
        return 1;
    }
    // A field name is a token: no whitespace inside it nor before its
    // colon (http-parser lets a blank through).
    if (name.find_first_of(" \t") != std::string::npos) {
        self->setLocalStatus(CC_ERROR, LPHP_FIELD_NAME_EMPTY_FRAGMENT);
        return 1;
    }
    return 0;
}

// m_headerValueSeen marks that the next name piece begins a new header.
int LP_HTTP_PARSER::on_header_value(http_parser* p, const char* at, size_t n) {
    LP_HTTP_PARSER* self = static_cast<LP_HTTP_PARSER*>(p->data);
    self->m_headerValueSeen = true;
    self->m_currentField.value.append(at, n);
    if (!self->countHeader(n, self->endsText(at, n), LPHP_VAL_EXCEEDED_ADM_SIZE)) return 1;
    return 0;
}

// The returns follow http-parser's contract: -1 is an error, 1 tells it no body follows
// (m_skipBody), and 0 continues. An unknown length (ULLONG_MAX) or chunked coding leaves
// m_contentLength at 0.
int LP_HTTP_PARSER::on_headers_complete(http_parser* p) {
    LP_HTTP_PARSER* self = static_cast<LP_HTTP_PARSER*>(p->data);
    self->m_headersComplete = true;
    if (!self->finishUrl()) return -1;
    // An empty value is a value: the header is kept.
    if (self->m_headerValueSeen || !self->m_currentField.name.empty()) self->storeHeader();
    self->m_inValue = false;
    self->m_currentField.clear();
    self->m_upgrade = p->upgrade != 0;
    self->m_contentLength = (p->flags & F_CHUNKED) || p->content_length == ULLONG_MAX ? 0 : p->content_length;
    if (self->m_maxBodyBytes > 0 && self->m_contentLength > static_cast<uint64_t>(self->m_maxBodyBytes)) {
        // Refused before a byte of it arrives.
        self->m_bodyBytes = INT_MAX;
        self->refuse(LPHP_BODY_EXCEEDED_ADM_SIZE, kContentTooLarge);
        self->m_bodyTooBig = true;
        return -1;
    }
    // Only a urlencoded POST not sent by XMLHttpRequest has its body split into fields. For
    // example, Content-Type "application/x-www-form-urlencoded; charset=UTF-8" qualifies unless
    // X-Requested-With is "XMLHttpRequest".
    if (p->method == HTTP_POST && p->type != HTTP_RESPONSE) {
        const std::string* type = self->m_headers.first("Content-Type");
        const std::string* xhr = self->m_headers.first("X-Requested-With");
        self->m_formBody = type && lower(*type).find("application/x-www-form-urlencoded") != std::string::npos &&
                           !(xhr && lower(*xhr) == "xmlhttprequest");
    }
    return self->m_skipBody ? 1 : 0;
}

// Each piece is checked against the configured limit and against kMaxHeldBody before it is kept. A
// form body is parsed piece by piece with last false, so a value cut between reads continues in
// the next piece.
int LP_HTTP_PARSER::on_body(http_parser* p, const char* at, size_t n) {
    LP_HTTP_PARSER* self = static_cast<LP_HTTP_PARSER*>(p->data);
    uint64_t sum = static_cast<uint64_t>(self->m_bodyBytes) + n;
    if ((self->m_maxBodyBytes > 0 && sum > static_cast<uint64_t>(self->m_maxBodyBytes)) || sum > kMaxHeldBody) {
        self->refuse(LPHP_BODY_EXCEEDED_ADM_SIZE, kContentTooLarge);
        self->m_bodyTooBig = true;
        return 1;
    }
    self->m_bodyBytes = static_cast<int>(sum);
    // The first body piece clears the field state left over from header parsing.
    if (self->m_body.length() == 0) {
        self->m_currentField.clear();
        self->m_inValue = false;
    }
    self->m_body.append(at, static_cast<uint32_t>(n));
    if (self->m_formBody && !self->parseFields(at, n, false)) return 1;
    return 0;
}

// Adds a form field still pending at the body's end, then pauses the parser so that parse returns
// right behind this message.
int LP_HTTP_PARSER::on_message_complete(http_parser* p) {
    LP_HTTP_PARSER* self = static_cast<LP_HTTP_PARSER*>(p->data);
    self->m_messageComplete = true;
    self->m_chunked = (p->flags & F_CHUNKED) != 0;
    if (self->m_formBody && (self->m_inValue || !self->m_currentField.name.empty())) self->addCurrentMessageField();
    // One message per call: the caller learns where the next one starts.
    http_parser_pause(p, 1);
    return 0;
}

// A resumable splitter: m_inValue and m_currentField carry a half-read name or value across calls.
// '&', CR and LF end a field; the first '=' ends the name. Example with last true: "a=1&b" gives
// a=1, then b with an empty value. With last false, "a=1&b&c" fails at "b", a name without "=". A
// space in a name fails, and a name reaching kMaxFieldName bytes fails.
bool LP_HTTP_PARSER::parseFields(const char* text, size_t length, bool last) {
    size_t i = 0;
    while (i < length) {
        size_t start = i;
        while (i < length) {
            char c = text[i];
            if (c == '&' || c == '\r' || c == '\n') break;
            if (!m_inValue && c == '=') break;
            if (!m_inValue && c == ' ') {
                setLocalStatus(CC_ERROR, LPHP_FIELD_NAME_EMPTY_FRAGMENT);
                return false;
            }
            // A name too long fails at its first byte too many, wherever
            // the text was cut.
            if (!m_inValue && m_currentField.name.size() + (i - start) >= kMaxFieldName) {
                setLocalStatus(CC_ERROR, LPHP_INVALID_FIELD_NAME);
                return false;
            }
            ++i;
        }
        if (i < length && !m_inValue && text[i] == '=') {
            m_currentField.name.append(text + start, i - start);
            m_inValue = true;
            if (m_currentField.name.empty()) {
                setLocalStatus(CC_ERROR, LPHP_INVALID_FIELD_NAME);
                return false;
            }
            ++i;
            continue;
        }
        bool fieldEnd = i < length;
        if (m_inValue) {
            m_currentField.value.append(text + start, i - start);
            // A value cut at the end of the text is added only for a query (last) or once the
            // message is complete; otherwise it waits for the next piece.
            if (fieldEnd || last || m_messageComplete) addCurrentMessageField();
        } else {
            m_currentField.name.append(text + start, i - start);
            if (fieldEnd && !m_currentField.name.empty()) {
                // A name without "=": a field without value in a query, an
                // error in a form body.
                if (!last) {
                    setLocalStatus(CC_ERROR, LPHP_FIELD_NAME_INCOMPLETE);
                    m_currentField.clear();
                    return false;
                }
                addCurrentMessageField();
            }
        }
        // Skips the separator itself. Empty pieces such as "&&" add nothing.
        if (fieldEnd) ++i;
    }
    if (last && (m_inValue || !m_currentField.name.empty())) addCurrentMessageField();
    return true;
}

// Url-decodes the value into a buffer one byte larger than the encoded text, which is enough
// because decoding never lengthens it. A field with an empty name is dropped, and the state is
// reset in either case.
void LP_HTTP_PARSER::addCurrentMessageField() {
    const std::string& v = m_currentField.value;
    std::string decoded(v.size() + 1, '\0');
    size_t n = v.empty() ? 0 : UrlDecode(v.data(), v.size(), &decoded[0], decoded.size());
    decoded.resize(n);
    if (!m_currentField.name.empty()) m_fields.add(m_currentField.name, decoded);
    m_currentField.clear();
    m_inValue = false;
}

// Decimal digits map to 0 to 9. For a letter lowered to 'a' to 'f', subtracting 87 gives 10 to 15,
// since 'a' is 97 in ASCII.
int LP_HTTP_PARSER::fromHex2Char(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 87;
}

// Only the low four bits count: 26 gives 'a'.
char LP_HTTP_PARSER::fromChar2Hex(int n) { return "0123456789abcdef"[n & 15]; }

// The URL functions are those of the stand-alone message parser.
int LP_HTTP_PARSER::UrlDecodeChars(const char* src, size_t n, char* out) {
    // The length is capped at UINT_MAX to fit the parser's unsigned count.
    return static_cast<int>(Http_Message_t::UrlDecodeChars(src, n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n), out));
}

size_t LP_HTTP_PARSER::UrlDecode(const char* src, size_t n, char* out, size_t outSize) {
    // Returns 0 instead of cutting when either size does not fit in unsigned.
    if (n > UINT_MAX || outSize > UINT_MAX) return 0;
    return Http_Message_t::UrlDecode(src, static_cast<unsigned>(n), out, static_cast<unsigned>(outSize));
}

// Copies the n encoded bytes into out and returns n; out must have room for them.
int LP_HTTP_PARSER::UrlEncodeChar(unsigned char c, lp_http_url_encode_char out) {
    UrlEncodeChar_t e;
    unsigned n = Http_Message_t::UrlEncodeChar(static_cast<char>(c), e);
    std::memcpy(out, e.text, n);
    return static_cast<int>(n);
}
