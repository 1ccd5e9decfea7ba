// Http_Message_t over http-parser, and the URL functions. See
// http_message.h for the calling contract and the invariants.
#define NMB_LOG_TAG "NHT"

#include "nmb/protocols/http_message.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "nmb/base/log.h"

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The key of a name in a list's index: the name with its ASCII letters
// lower-cased, so that two names are one key exactly when they are the same
// without regard to case.
std::string nameKey(const char* name) {
    std::string key(name);
    for (char& c : key) c = lowerAscii(c);
    return key;
}

// SipHash-1-3 under a key drawn once per process: names chosen by a peer
// cannot be made to collide in the index (an unkeyed hash can, and the
// index would then cost a comparison with every earlier name again).
struct SipKey {
    uint64_t k0;
    uint64_t k1;
};

const SipKey& sipKey() {
    static const SipKey key = [] {
        SipKey k{0, 0};
        try {
            std::random_device rd;
            k.k0 = (static_cast<uint64_t>(rd()) << 32) ^ rd();
            k.k1 = (static_cast<uint64_t>(rd()) << 32) ^ rd();
        } catch (...) {
            // No entropy source: the clock and an address still differ
            // from one process to the next.
            k.k0 = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            k.k1 = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&k)) * 0x9E3779B97F4A7C15ull;
        }
        return k;
    }();
    return key;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

uint64_t sipHash13(const unsigned char* in, size_t n) {
    const SipKey& k = sipKey();
    uint64_t v0 = 0x736f6d6570736575ull ^ k.k0;
    uint64_t v1 = 0x646f72616e646f6dull ^ k.k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k.k0;
    uint64_t v3 = 0x7465646279746573ull ^ k.k1;
    size_t whole = n & ~static_cast<size_t>(7);
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        for (int j = 7; j >= 0; --j) m = (m << 8) | in[i + static_cast<size_t>(j)];
        v3 ^= m;
        sipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
    for (size_t j = 0; j < (n & 7); ++j) last |= static_cast<uint64_t>(in[whole + j]) << (8 * j);
    v3 ^= last;
    sipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    for (int r = 0; r < 3; ++r) sipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The field-name prefix switch: read from the environment once per process
// (-1: not read yet).
std::atomic<int> g_fieldSourcePrefix{-1};

bool fieldSourcePrefix() {
    int on = g_fieldSourcePrefix.load(std::memory_order_acquire);
    if (on < 0) {
        on = std::getenv("nmb_http_put_field_source") != nullptr ? 1 : 0;
        g_fieldSourcePrefix.store(on, std::memory_order_release);
    }
    return on != 0;
}

// A partial value is logged once for every piece of it that arrives: only
// its start goes into the line (its size is logged beside it), or a value
// sent in many small pieces would cost the square of its length in log.
constexpr size_t kLoggedValue = 256;

std::string loggedValue(const std::string& v) {
    return v.size() <= kLoggedValue ? v : v.substr(0, kLoggedValue) + "...";
}

bool isFieldEnd(char c) { return c == '&' || c == '\r' || c == '\n' || c == ' '; }

Http_Message_t* self(http_parser* p) { return static_cast<Http_Message_t*>(p->data); }

}  // namespace

const http_parser_settings Http_Message_t::kSettings = {
    &Http_Message_t::onMessageBegin,
    &Http_Message_t::onUrl,
    nullptr,  // status: nothing to keep beyond the parser's code
    &Http_Message_t::onHeaderField,
    &Http_Message_t::onHeaderValue,
    &Http_Message_t::onHeadersComplete,
    &Http_Message_t::onBody,
    &Http_Message_t::onMessageComplete,
    nullptr,
    nullptr,
};

void Http_Message_t::rereadFieldSourceForTest() { g_fieldSourcePrefix.store(-1); }

Http_Message_t::Http_Message_t() { init(true); }

Http_Message_t::~Http_Message_t() = default;

void Http_Message_t::parse_init() {
    if (!m_parser) m_parser.reset(new http_parser());
    http_parser_init(m_parser.get(), HTTP_BOTH);
    m_parser->data = this;
    m_errno = 0;
    m_broken = false;
    clearMessage();
}

void Http_Message_t::init(bool full) {
    clearMessage();
    if (full) {
        m_parser.reset();
        m_errno = -1;
        m_broken = false;
    }
}

void Http_Message_t::release(bool again) {
    std::vector<Http_Field_t>().swap(m_headers);
    std::vector<Http_Field_t>().swap(m_fields);
    NameIndex().swap(m_headerIndex);
    NameIndex().swap(m_fieldIndex);
    std::string().swap(m_body);
    m_parser.reset();
    m_errno = -1;
    m_broken = false;
    if (again) init(true);
}

void Http_Message_t::clearMessage() {
    m_method[0] = 0;
    m_urlPath[0] = 0;
    m_headers.clear();
    m_fields.clear();
    clearIndex(m_headerIndex);
    clearIndex(m_fieldIndex);
    m_currentHeader = Http_Field_t();
    m_currentField = Http_Field_t();
    // A large body is given back rather than kept for the next message.
    if (m_body.capacity() > 64 * 1024)
        std::string().swap(m_body);
    else
        m_body.clear();
    m_headersComplete = false;
    m_messageComplete = false;
    m_options = false;
    m_contentLength = 0;
    m_urlText.clear();
    m_urlPending = false;
    m_headerState = HDR_NONE;
    m_headerName.clear();
    m_longHeaderName = 0;
    m_fieldValue.clear();
    m_formBody = false;
}

unsigned Http_Message_t::parse(const char* data, unsigned n) {
    if (!m_parser) parse_init();
    if (data == nullptr || n == 0) {
        m_errno = HPE_UNKNOWN;
        return 0;
    }
    return execute(data, n);
}

void Http_Message_t::parse_eof() {
    if (!m_parser) parse_init();
    execute(nullptr, 0);
}

unsigned Http_Message_t::execute(const char* data, unsigned n) {
    // http-parser cannot go on after an error of its own or of a callback:
    // the stream starts over with a fresh parser and an empty message.
    if (m_broken) parse_init();
    http_parser* p = m_parser.get();
    p->http_errno = HPE_OK;
    p->data = this;
    m_failCode = 0;
    m_completed = false;
    m_executeEnd = data + n;
    size_t used = http_parser_execute(p, &kSettings, data, n);
    int code = m_failCode != 0 ? m_failCode : static_cast<int>(p->http_errno);
    if (m_completed && code == HPE_CB_message_complete) {
        // The stop after a complete message is ours, not an error.
        code = HPE_OK;
        p->http_errno = HPE_OK;
    } else if (code == HPE_OK && !m_completed) {
        code = (used == 0 && n != 0) ? HPE_UNKNOWN : NMB_HTTP_INCOMPLETE;
    }
    if (code != HPE_OK && code != NMB_HTTP_INCOMPLETE) m_broken = true;
    m_errno = code;
    return static_cast<unsigned>(used);
}

int Http_Message_t::fail(int code) {
    if (m_failCode == 0) m_failCode = code;
    return 1;
}

int Http_Message_t::Status_Code() const { return m_parser ? static_cast<int>(m_parser->status_code) : -1; }
int Http_Message_t::Http_Major() const { return m_parser ? static_cast<int>(m_parser->http_major) : -1; }
int Http_Message_t::Http_Minor() const { return m_parser ? static_cast<int>(m_parser->http_minor) : -1; }
int Http_Message_t::Http_Errno() const { return m_parser ? m_errno : -1; }

const char* Http_Message_t::Http_Errno_Desc() const {
    if (!m_parser) return "";
    if (m_errno == NMB_HTTP_INCOMPLETE) return "the message is not complete yet";
    if (m_errno < 0 || m_errno > HPE_INVALID_TRANSFER_ENCODING) return "unknown error code";
    return http_errno_description(static_cast<http_errno>(m_errno));
}

bool Http_Message_t::ConnectionKeepAlive() const { return m_parser && http_should_keep_alive(m_parser.get()) != 0; }

size_t Http_Message_t::NameHash::operator()(const std::string& key) const {
    return static_cast<size_t>(sipHash13(reinterpret_cast<const unsigned char*>(key.data()), key.size()));
}

const Http_Field_t* Http_Message_t::Header(const char* name) const { return find(m_headers, m_headerIndex, name); }

const Http_Field_t* Http_Message_t::Field(const char* name) const { return find(m_fields, m_fieldIndex, name); }

const Http_Field_t* Http_Message_t::find(const std::vector<Http_Field_t>& list, const NameIndex& index,
                                         const char* name) {
    if (name == nullptr || index.empty()) return nullptr;
    auto it = index.find(nameKey(name));
    return it == index.end() ? nullptr : &list[it->second];
}

void Http_Message_t::store(std::vector<Http_Field_t>& list, NameIndex& index, Http_Field_t& item) {
    auto placed = index.emplace(nameKey(item.name), list.size());
    if (!placed.second) {
        list[placed.first->second].value.swap(item.value);
        return;
    }
    list.push_back(std::move(item));
}

void Http_Message_t::clearIndex(NameIndex& index) {
    // Clearing a map costs its bucket count, even when empty: the buckets
    // of a message with many fields are given back rather than cleared
    // again for every small message after it.
    if (index.bucket_count() > 1024)
        NameIndex().swap(index);
    else if (!index.empty())
        index.clear();
}

// ---- callbacks ----

int Http_Message_t::onMessageBegin(http_parser* p) {
    self(p)->clearMessage();
    return 0;
}

int Http_Message_t::onUrl(http_parser* p, const char* at, size_t n) {
    Http_Message_t* m = self(p);
    if (m->m_urlText.size() + n > kMaxUrlText) {
        NMB_LOG(LOG_E) << "erro, tamanho " << (m->m_urlText.size() + n) << " muito grande de URL";
        return m->fail(HPE_CB_url);
    }
    m->m_urlText.append(at, n);
    m->m_urlPending = true;
    // A piece that ends before the bytes given to this parse call do is the
    // last one (http-parser saw the blank behind it); one that ends with
    // them may continue in the next call.
    if (at + n < m->m_executeEnd && !m->finishUrl()) return m->fail(HPE_CB_url);
    return 0;
}

// The URL is complete once the parser reports what follows it.
bool Http_Message_t::finishUrl() {
    if (!m_urlPending) return true;
    m_urlPending = false;
    http_parser_url u;
    http_parser_url_init(&u);
    int rc = http_parser_parse_url(m_urlText.data(), m_urlText.size(), m_parser->method == HTTP_CONNECT, &u);
    if (rc != 0) {
        NMB_LOG(LOG_E) << "erro " << rc << " em __on_url";
        return false;
    }
    std::snprintf(m_method, sizeof m_method, "%s", http_method_str(static_cast<http_method>(m_parser->method)));
    m_options = m_parser->method == HTTP_OPTIONS;
    if (u.field_set & (1 << UF_PATH)) {
        unsigned len = u.field_data[UF_PATH].len;
        if (len > kMaxUrlPath) {
            NMB_LOG(LOG_E) << "erro, tamanho " << len << " muito grande de URL";
            return false;
        }
        std::memcpy(m_urlPath, m_urlText.data() + u.field_data[UF_PATH].off, len);
        m_urlPath[len] = 0;
    }
    if (u.field_set & (1 << UF_QUERY)) {
        if (!parseFields(m_urlText.data() + u.field_data[UF_QUERY].off, u.field_data[UF_QUERY].len, FIELD_QUERY,
                         true)) {
            NMB_LOG(LOG_E) << "erro em __parseFields em __on_url";
            return false;
        }
    }
    return true;
}

void Http_Message_t::finishHeader() {
    bool complete = m_headerState == HDR_VALUE;
    m_headerState = HDR_NONE;
    if (complete) {
        // A name that is too long is refused when the headers are complete:
        // everything http-parser finds wrong before then is reported first,
        // wherever the bytes were cut.
        if (m_headerName.size() > Http_Field_t::kMaxName) {
            if (m_longHeaderName == 0) m_longHeaderName = m_headerName.size();
        } else {
            std::memcpy(m_currentHeader.name, m_headerName.data(), m_headerName.size());
            m_currentHeader.name[m_headerName.size()] = 0;
            store(m_headers, m_headerIndex, m_currentHeader);
        }
    }
    m_headerName.clear();
    m_currentHeader = Http_Field_t();
}

int Http_Message_t::onHeaderField(http_parser* p, const char* at, size_t n) {
    Http_Message_t* m = self(p);
    if (!m->finishUrl()) return m->fail(HPE_CB_url);
    // A name after a value (even an empty one) starts the next header.
    if (m->m_headerState == HDR_VALUE) m->finishHeader();
    m->m_headerState = HDR_NAME;
    m->m_headerName.append(at, n);
    return 0;
}

int Http_Message_t::onHeaderValue(http_parser* p, const char* at, size_t n) {
    Http_Message_t* m = self(p);
    m->m_headerState = HDR_VALUE;
    m->m_currentHeader.value.append(at, n);
    return 0;
}

int Http_Message_t::onHeadersComplete(http_parser* p) {
    Http_Message_t* m = self(p);
    if (!m->finishUrl()) return m->fail(HPE_CB_url);
    m->finishHeader();
    if (m->m_longHeaderName != 0) {
        NMB_LOG(LOG_E) << "header name of " << m->m_longHeaderName << " bytes refused (at most "
                       << Http_Field_t::kMaxName << ")";
        return m->fail(HPE_CB_header_field);
    }
    m->m_headersComplete = true;
    if (!(p->flags & F_CHUNKED) && (p->flags & F_CONTENTLENGTH)) m->m_contentLength = p->content_length;
    if (m->m_contentLength > m->m_maxBody) {
        NMB_LOG(LOG_E) << "Content-Length " << m->m_contentLength << " above the limit of " << m->m_maxBody
                       << " bytes refused";
        return m->fail(HPE_CB_headers_complete);
    }
    if (p->type == HTTP_REQUEST && p->method == HTTP_POST) {
        const Http_Field_t* ct = m->Header("Content-Type");
        if (ct != nullptr) {
            std::string v(ct->value);
            for (char& c : v) c = lowerAscii(c);
            m->m_formBody = v.find("application/x-www-form-urlencoded") != std::string::npos;
        }
    }
    return 0;
}

int Http_Message_t::onBody(http_parser* p, const char* at, size_t n) {
    Http_Message_t* m = self(p);
    if (static_cast<uint64_t>(m->m_body.size()) + n > m->m_maxBody) {
        NMB_LOG(LOG_E) << "body above the limit of " << m->m_maxBody << " bytes refused";
        return m->fail(HPE_CB_body);
    }
    m->m_body.append(at, n);
    if (m->m_formBody) {
        // A body of known length ends its last field with its last byte; a
        // chunked one at the message's end.
        bool last = m->m_contentLength != 0 && m->m_body.size() == m->m_contentLength;
        if (!m->parseFields(at, n, FIELD_BODY, last)) return m->fail(HPE_CB_body);
    }
    return 0;
}

int Http_Message_t::onMessageComplete(http_parser* p) {
    Http_Message_t* m = self(p);
    if (m->m_formBody && (m->m_currentField.nameLength != 0 || m->m_currentField.hasValue)) m->endField();
    m->m_messageComplete = true;
    m->m_completed = true;
    // Stop here: bytes of a following message wait for the next parse.
    return 1;
}

// ---- query and form fields ----

bool Http_Message_t::addFieldName(const char* data, size_t n, FieldSource source) {
    if (n == 0) return true;
    // A name is kept as text: a 0 byte in it would cut it silently.
    if (std::memchr(data, 0, n) != nullptr) {
        NMB_LOG(LOG_E) << "field name with a 0 byte refused";
        return false;
    }
    Http_Field_t& f = m_currentField;
    if (f.nameLength == 0 && fieldSourcePrefix()) {
        f.name[0] = source == FIELD_QUERY ? 'g' : 'p';
        f.name[1] = 0;
        f.nameLength = 1;
        NMB_LOG(LOG_D) << (source == FIELD_QUERY ? "criando gXXX" : "criando pXXX");
    }
    if (f.nameLength >= Http_Field_t::kMaxName) {
        NMB_LOG(LOG_E) << "erro, tamanho invalido " << (f.nameLength + n) << " de nome de campo em __parseFields (1)";
        return false;
    }
    if (f.nameLength + n > Http_Field_t::kMaxName) {
        NMB_LOG(LOG_E) << "erro, tamanho invalido " << (f.nameLength + n) << " de nome de campo em __parseFields (2)";
        return false;
    }
    std::memcpy(f.name + f.nameLength, data, n);
    f.nameLength += static_cast<uint32_t>(n);
    f.name[f.nameLength] = 0;
    return true;
}

void Http_Message_t::endField() {
    Http_Field_t& f = m_currentField;
    if (f.nameLength == 0) {
        NMB_LOG(LOG_W) << "tamanho zerado do nome do campo em __parseFields !!!";
        NMB_LOG(LOG_W) << "nome de campo vazio!";
    } else {
        if (f.name[0] == 'p' && f.name[1] == '1') NMB_LOG(LOG_D) << "para debug";
        NMB_LOG(LOG_D) << "processou campo, nome: " << f.name << " tam:" << f.nameLength
                       << " lookahead:" << m_fieldValue.size();
        std::string decoded(m_fieldValue.size() + 1, '\0');
        unsigned len = UrlDecode(m_fieldValue.data(), static_cast<unsigned>(m_fieldValue.size()), &decoded[0],
                                 static_cast<unsigned>(decoded.size()));
        decoded.resize(len);
        f.value.append(decoded);
        if (f.value.empty()) NMB_LOG(LOG_D) << "campo " << f.name << " com valor vazio";
        if (f.value.size() > 1000) NMB_LOG(LOG_D) << "para facilitar debug: size=" << f.value.size();
        if (std::strcmp(f.name, "parentWidget") == 0) NMB_LOG(LOG_D) << "para facilitar debug: parentWidget";
        if (std::strcmp(f.name, "pTerminal") == 0 && fieldSourcePrefix()) NMB_LOG(LOG_D) << "criou pTerminal";
        NMB_LOG(LOG_D) << "processou campo, nome: " << f.name << " valor: " << f.value << " (tam=" << f.value.size()
                       << ")";
        store(m_fields, m_fieldIndex, f);
    }
    m_currentField = Http_Field_t();
    m_fieldValue.clear();
}

bool Http_Message_t::parseFields(const char* data, size_t n, FieldSource source, bool last) {
    NMB_LOG(LOG_D) << "--> __parseFields";
    Http_Field_t& f = m_currentField;
    // A field cut at the end of the previous piece continues here, in its
    // name or in its value.
    bool inValue = f.hasValue;
    if (f.nameLength != 0 || f.hasValue)
        NMB_LOG(LOG_W) << "__parseFields: continuando parsing incompleto nome=" << f.name
                       << " valor=" << loggedValue(m_fieldValue) << " (tam parcial: " << m_fieldValue.size();
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (!inValue && c == '=') {
            if (!addFieldName(data + start, i - start, source)) {
                NMB_LOG(LOG_N) << "<-- __parseFields";
                return false;
            }
            NMB_LOG(LOG_D) << "acumulou nome de campo: " << f.name << " tam:" << f.nameLength
                           << " possivel valor: " << (i + 1 < n ? data[i + 1] : ' ');
            f.hasValue = true;
            inValue = true;
            start = i + 1;
        } else if (isFieldEnd(c)) {
            if (inValue) {
                m_fieldValue.append(data + start, i - start);
            } else if (!addFieldName(data + start, i - start, source)) {
                NMB_LOG(LOG_N) << "<-- __parseFields";
                return false;
            }
            endField();
            inValue = false;
            start = i + 1;
        }
    }
    if (inValue) {
        m_fieldValue.append(data + start, n - start);
    } else if (!addFieldName(data + start, n - start, source)) {
        NMB_LOG(LOG_N) << "<-- __parseFields";
        return false;
    }
    if (f.nameLength != 0 || f.hasValue) {
        if (last) {
            endField();
        } else if (f.hasValue) {
            NMB_LOG(LOG_W) << "__parseFields: parsing incompleto de valor: nome=" << f.name
                           << " valor=" << loggedValue(m_fieldValue) << " (tam parcial: " << m_fieldValue.size();
        } else {
            NMB_LOG(LOG_W) << "__parseFields: parsing incompleto de nome: " << f.nameLength;
        }
    }
    NMB_LOG(LOG_D) << "<-- __parseFields (2)";
    return true;
}

// ---- URL functions ----

unsigned Http_Message_t::UrlDecodeChars(const char* text, unsigned n, char* out) {
    if (n == 0) return 0;
    char c = text[0];
    if (c == '+') {
        *out = ' ';
        return 1;
    }
    if (c == '%' && n >= 3) {
        int hi = hexValue(text[1]);
        int lo = hi < 0 ? -1 : hexValue(text[2]);
        if (lo >= 0) {
            *out = static_cast<char>(hi * 16 + lo);
            return 3;
        }
    }
    *out = c;
    return 1;
}

unsigned Http_Message_t::UrlDecodeChars(const char* text, char* out) {
    // Never look beyond the terminating 0.
    unsigned avail = text[0] == 0 ? 1 : text[1] == 0 ? 2 : 3;
    return UrlDecodeChars(text, avail, out);
}

unsigned Http_Message_t::UrlDecode(const char* text, unsigned n, char* out, unsigned outSize) {
    if (out == nullptr || outSize == 0) return 0;
    out[0] = 0;
    unsigned written = 0;
    unsigned i = 0;
    while (i < n) {
        if (written + 1 >= outSize) return 0;
        i += UrlDecodeChars(text + i, n - i, out + written);
        out[++written] = 0;
    }
    return written;
}

unsigned Http_Message_t::UrlEncodeChar(char c, UrlEncodeChar_t& out) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
        u == '_' || u == '~') {
        out.text[0] = c;
        out.text[1] = 0;
        return 1;
    }
    if (u == ' ') {
        out.text[0] = '+';
        out.text[1] = 0;
        return 1;
    }
    out.text[0] = '%';
    out.text[1] = kHex[u >> 4];
    out.text[2] = kHex[u & 15];
    out.text[3] = 0;
    return 3;
}

unsigned Http_Message_t::UrlEncode(const char* text, unsigned n, char* out, unsigned outSize) {
    if (out == nullptr || outSize == 0) return 0;
    unsigned written = 0;
    for (unsigned i = 0; i < n; ++i) {
        UrlEncodeChar_t e;
        unsigned len = text[i] == '/' ? 1 : UrlEncodeChar(text[i], e);
        if (text[i] == '/') e.text[0] = '/';
        if (written + len + 1 > outSize) {
            out[0] = 0;
            return 0;
        }
        std::memcpy(out + written, e.text, len);
        written += len;
    }
    out[written] = 0;
    return written;
}
