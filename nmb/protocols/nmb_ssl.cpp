// TLS context, thread support and session layer over OpenSSL 3 (see the
// header for the invariants).
#define NMB_LOG_TAG "SSL"

#include "nmb/protocols/nmb_ssl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "nmb/core/context.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/base/nmb_errors.h"
#include "nmb/core/recv_timer.h"
#include "nmb/core/socket_layer.h"
#include "nmb/core/super_context.h"

namespace {

// Upper-case names matched by methodIndex, in groups of three (either side, client, server), so
// that index % 3 gives the side: "TLSV1.2_CLIENT" at 13 gives 1, a client method.
const char* const kMethodNames[NMB_SSL_METHOD_COUNT] = {
    "SSL/TLS", "SSL/TLS_CLIENT", "SSL/TLS_SERVER", "SSLV3",  "SSLV3_CLIENT",   "SSLV3_SERVER",
    "TLSV1",   "TLSV1_CLIENT",   "TLSV1_SERVER",   "TLSV1.1", "TLSV1.1_CLIENT", "TLSV1.1_SERVER",
    "TLSV1.2", "TLSV1.2_CLIENT", "TLSV1.2_SERVER", "DTLSV1", "DTLSV1_CLIENT",  "DTLSV1_SERVER"};

// In the table's order this refuses positions 3 to 11 (SSLv3, TLS 1.0, TLS 1.1) and every DTLS
// position, leaving only the generic three and the TLS 1.2 three.
bool refusedMethod(int index) { return (index >= NMB_SSL_V3 && index <= NMB_TLS_V1_1_SERVER) || index >= NMB_DTLS_V1; }

// Serialises construction and destruction of contexts.
std::mutex& sslLock() {
    // Allocated and never freed, so a context destroyed during static destruction at exit still
    // finds a live mutex.
    static std::mutex* m = new std::mutex();
    return *m;
}

// Raised by every build and lowered by every destructor, a failed build included, so it counts the
// contexts made and not yet destroyed.
std::atomic<int> g_setupCount{0};
// The socket of the session being evaluated on this thread, set at the start of evaluate and back
// to 0 at its end.
thread_local unsigned long t_sslId = 0;

// Reaches password_callback through the user-data pointer of PEM_read_bio_PrivateKey; password may
// be null, and then no password is given.
struct PasswordRecord {
    const char* password;
    const char* path;
};

}  // namespace

// ---------------------------------------------------------------------------
// Thread support
// ---------------------------------------------------------------------------

bool NMB_SSL_MultiThreadSetup() { return g_setupCount.fetch_add(1) == 0; }

// Lowers the count only while it is positive: compare_exchange_weak reloads n when another thread
// got in first, so concurrent calls never take it below zero. False, with nothing changed, when it
// was already 0.
bool NMB_SSL_MultiThreadCleanup() {
    int n = g_setupCount.load();
    while (n > 0 && !g_setupCount.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

int NMB_SSL_setupCount() { return g_setupCount.load(); }

unsigned long NMB_SSL_getId() { return t_sslId; }

void NMB_SSL_setId(unsigned long id) { t_sslId = id; }

void NMB_SSL_resetId() { t_sslId = 0; }

// ---------------------------------------------------------------------------
// NMB_SSL_FILE
// ---------------------------------------------------------------------------

NMB_SSL_FILE::NMB_SSL_FILE(const std::string& path) : m_path(path), m_ok(false) {
    // Binary mode, so PEM or DER bytes come back as stored; a path that cannot be opened leaves
    // m_ok false and m_data empty.
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    m_data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reading to the end sets only the end-of-file mark, so only a real read error (badbit) makes
    // the file fail.
    m_ok = !in.bad();
}

// ---------------------------------------------------------------------------
// NMB_SSL_Context
// ---------------------------------------------------------------------------

NMB_SSL_Context::NMB_SSL_Context(const char* certFile, const char* keyFile, const std::string& method,
                                 const char* password)
    : m_ctx(nullptr), m_method(-1) {
    // A failed build throws nothing; it leaves m_ctx null.
    build(certFile, keyFile, method, password);
}

// build reads m_options for the trust locations, so they are stored before it runs.
NMB_SSL_Context::NMB_SSL_Context(const char* certFile, const char* keyFile, const std::string& method,
                                 const char* password, const NMB_SSL_Options& options)
    : m_ctx(nullptr), m_options(options), m_method(-1) {
    build(certFile, keyFile, method, password);
}

// Taken so that a destruction never overlaps another context's build.
NMB_SSL_Context::~NMB_SSL_Context() {
    std::lock_guard<std::mutex> g(sslLock());
    // Balances the setup that build counts, which it does even when it fails.
    NMB_SSL_MultiThreadCleanup();
    // OpenSSL's process-wide state stays: other contexts and sessions may
    // still use it, and OpenSSL 3 cannot be set up again once cleaned up.
    if (m_ctx) SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
}

// Case-insensitive: "tlsv1.2_server" becomes "TLSV1.2_SERVER" and answers 14; a name outside the
// table answers -1.
int NMB_SSL_Context::methodIndex(const std::string& name) {
    std::string up(name);
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    for (int i = 0; i < NMB_SSL_METHOD_COUNT; ++i)
        if (up == kMethodNames[i]) return i;
    return -1;
}

// Every accepted index maps to OpenSSL's version-flexible methods; which versions may be spoken is
// set on the context by build. Index 14 gives 14 % 3 = 2, TLS_server_method.
const SSL_METHOD* NMB_SSL_Context::getMethod(int index) {
    if (index < 0 || index >= NMB_SSL_METHOD_COUNT || refusedMethod(index)) return nullptr;
    switch (index % 3) {
        case 1:
            return TLS_client_method();
        case 2:
            return TLS_server_method();
        default:
            return TLS_method();
    }
}

void NMB_SSL_Context::build(const char* certFile, const char* keyFile, const std::string& method,
                            const char* password) {
    std::lock_guard<std::mutex> g(sslLock());
    NMB_SSL_MultiThreadSetup();
    // An unknown name is reported on stdout and replaced by the generic SSL/TLS entry rather than
    // failing.
    int index = methodIndex(method);
    if (index < 0) {
        std::string up(method);
        std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
        std::printf("NMB_SSL_Context - Unknow SSL method: %s\n", up.c_str());
        std::fflush(stdout);
        index = NMB_SSL_TLS;
    }
    m_method = index;
    // A refused method leaves m_ctx null but keeps m_method, so the name asked for can still be
    // told.
    if (refusedMethod(index)) {
        OS_PrintErrorF(0, __FILE__, __LINE__,
                       "NMB_SSL_Context - SSL method %s refused: only TLS 1.2 and later over a stream are allowed",
                       kMethodNames[index]);
        return;
    }
    // So that print_errors reports only what this construction caused.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(getMethod(index));
    if (!ctx) {
        print_errors();
        return;
    }
    // TLS 1.2 is the floor for every method; the TLS 1.2 three also get it as ceiling, while the
    // generic three may go up to TLS 1.3.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (index >= NMB_TLS_V1_2 && index <= NMB_TLS_V1_2_SERVER) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A session between records holds no read or write buffer of OpenSSL's.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // Server sessions ask for no client certificate; client sessions turn
    // verification on for themselves.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Client and either-side contexts (index % 3 of 0 or 1) load trust anchors: the system
    // defaults unless caFile or caDir is given. A failed load frees the context, leaving m_ctx
    // null.
    if (index % 3 != 2) {
        int ok = m_options.caFile.empty() && m_options.caDir.empty()
                     ? SSL_CTX_set_default_verify_paths(ctx)
                     : SSL_CTX_load_verify_locations(ctx, m_options.caFile.empty() ? nullptr : m_options.caFile.c_str(),
                                                     m_options.caDir.empty() ? nullptr : m_options.caDir.c_str());
        if (ok != 1) {
            OS_PrintErrorF(0, __FILE__, __LINE__, "NMB_SSL_Context - trusted certificates cannot be loaded from '%s' '%s'",
                           m_options.caFile.c_str(), m_options.caDir.c_str());
            print_errors();
            SSL_CTX_free(ctx);
            return;
        }
    }
    // Stored first because setCertKey works on m_ctx; a certificate or key that fails drops the
    // whole context.
    m_ctx = ctx;
    if (!setCertKey(certFile, keyFile, password)) {
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
}

// No certificate file is not an error (a client context may have none). With no key file, the key
// is read from the certificate file, both in one PEM.
bool NMB_SSL_Context::setCertKey(const char* certFile, const char* keyFile, const char* password) {
    if (!m_ctx) return false;
    if (!certFile || !*certFile) return true;
    const char* keyPath = keyFile && *keyFile ? keyFile : certFile;
    // Both files are read whole before anything is parsed; either failing to open ends here.
    NMB_SSL_FILE key(keyPath), cert(certFile);
    for (NMB_SSL_FILE* f : {&key, &cert}) {
        if (!f->ok()) {
            std::fprintf(stderr, "\nerror opening certificate file %s\n", f->m_path.c_str());
            std::fflush(stderr);
            return false;
        }
    }
    ERR_clear_error();
    // The first PEM certificate of the file is the one this context presents.
    BIO* cb = BIO_new_mem_buf(cert.m_data.data(), static_cast<int>(cert.m_data.size()));
    X509* x = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    if (!x) {
        OS_PrintErrorF(0, __FILE__, __LINE__, "NMB_SSL_Context - no certificate can be read from %s", certFile);
        print_errors();
        BIO_free(cb);
        return false;
    }
    // OpenSSL takes its own reference to the certificate, so this one is released at once.
    bool ok = SSL_CTX_use_certificate(m_ctx, x) == 1;
    X509_free(x);
    // Further certificates of the file form the chain sent with it.
    while (ok) {
        // Stops at the end of the file or at the first block that is not a certificate; add0 keeps
        // the certificate on success, so only a refused one is freed here.
        X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        if (!extra) break;
        if (SSL_CTX_add0_chain_cert(m_ctx, extra) != 1) X509_free(extra);
    }
    BIO_free(cb);
    // Reading past the last certificate queues an error that is not one; it is dropped so that
    // later reports stay accurate.
    ERR_clear_error();
    if (!ok) {
        OS_PrintErrorF(0, __FILE__, __LINE__, "NMB_SSL_Context - the certificate of %s is refused", certFile);
        print_errors();
        return false;
    }
    // The callback is always given: without it OpenSSL would ask the
    // terminal for the password of an encrypted key.
    PasswordRecord record{password, keyPath};
    // record lives on the stack only for this read, the one time the callback may use it.
    BIO* kb = BIO_new_mem_buf(key.m_data.data(), static_cast<int>(key.m_data.size()));
    EVP_PKEY* pkey = kb ? PEM_read_bio_PrivateKey(kb, nullptr, password_callback, &record) : nullptr;
    BIO_free(kb);
    if (!pkey) {
        OS_PrintErrorF(0, __FILE__, __LINE__,
                       "NMB_SSL_Context - no private key can be read from %s (missing, damaged or wrong password)",
                       keyPath);
        print_errors();
        return false;
    }
    // SSL_CTX_check_private_key confirms that the key belongs to the certificate just set.
    ok = SSL_CTX_use_PrivateKey(m_ctx, pkey) == 1 && SSL_CTX_check_private_key(m_ctx) == 1;
    EVP_PKEY_free(pkey);
    if (!ok) {
        OS_PrintErrorF(0, __FILE__, __LINE__, "NMB_SSL_Context - the private key of %s does not match the certificate of %s",
                       keyPath, certFile);
        print_errors();
        return false;
    }
    return true;
}

// Copies the password without a terminator, cut to the buffer's size, and answers its length; 0
// (no record or no password) makes an encrypted key fail to decrypt instead of prompting.
int NMB_SSL_Context::password_callback(char* buf, int size, int, void* userdata) {
    PasswordRecord* r = static_cast<PasswordRecord*>(userdata);
    if (!r || !r->password || size <= 0) return 0;
    int n = static_cast<int>(std::strlen(r->password));
    if (n > size) n = size;
    std::memcpy(buf, r->password, static_cast<size_t>(n));
    return n;
}

// Each session is a fresh SSL object of this context; null when the context failed or SSL_new did.
SSL* NMB_SSL_Context::newSession() {
    if (!m_ctx) return nullptr;
    ERR_clear_error();
    SSL* s = SSL_new(m_ctx);
    if (!s) print_errors();
    return s;
}

// Drains OpenSSL's error queue: each entry is logged with its source file and line, and its text
// data when it has some; the last code is then spelled out as text.
void NMB_SSL_Context::print_errors() {
    const char* file = nullptr;
    const char* data = nullptr;
    int line = 0, flags = 0;
    unsigned long code, last = 0;
    while ((code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
        last = code;
        OS_PrintErrorF(0, __FILE__, __LINE__, "NMB_SSL_Context - error code: %lu in %s line %d.", code,
                       file ? file : "?", line);
        if (data && *data && (flags & ERR_TXT_STRING))
            OS_PrintErrorF(0, __FILE__, __LINE__, "NMB_SSL_Context - error data: %s", data);
    }
    if (last) {
        char text[1024];
        ERR_error_string_n(last, text, sizeof text);
        OS_PrintErrorF(0, __FILE__, __LINE__, "\nNMB_SSL_Context - Fatal error, '%s'", text);
    }
    ERR_clear_error();
}

// The first entry of that kind only, as raw bytes of the entry's own string type; empty when the
// name or the entry is missing.
std::string NMB_SSL_Context::getIssuerInfo(X509_NAME* name, int nid) {
    if (!name) return std::string();
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return std::string();
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    if (!s) return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

// The subject is printed whole through a memory BIO in RFC 2253 form; CN, C and O below are taken
// from the issuer.
void NMB_SSL_Context::printX509(X509* cert) {
    if (!cert) return;
    std::printf("\nCertificate data:\n--------------------------------------------\n");
    BIO* b = BIO_new(BIO_s_mem());
    if (b) {
        X509_NAME_print_ex(b, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        std::printf("CERT subject: %.*s\n", static_cast<int>(n), p ? p : "");
        BIO_free(b);
    }
    X509_NAME* issuer = X509_get_issuer_name(cert);
    std::printf("CERT cn: %s\n", getIssuerInfo(issuer, NID_commonName).c_str());
    std::printf("CERT  c: %s\n", getIssuerInfo(issuer, NID_countryName).c_str());
    std::printf("CERT  o: %s\n", getIssuerInfo(issuer, NID_organizationName).c_str());
    static const char* const kUsage[] = {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment",
                                         "keyAgreement",     "keyCertSign",    "cRLSign",         "encipherOnly"};
    // Key usage is printed only when the certificate carries the extension.
    if (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) {
        uint32_t ku = X509_get_key_usage(cert);
        std::printf("CERT key_usage:");
        // OpenSSL numbers the bits from the most significant of the first byte.
        static const uint32_t kBits[] = {KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT,
                                         KU_DATA_ENCIPHERMENT, KU_KEY_AGREEMENT,   KU_KEY_CERT_SIGN,
                                         KU_CRL_SIGN,          KU_ENCIPHER_ONLY};
        // kUsage[i] names the bit kBits[i], position by position.
        for (int i = 0; i < 8; ++i)
            if (ku & kBits[i]) std::printf(" %s;", kUsage[i]);
        std::printf("\n");
    }
    // A decoded copy of the extension, owned here and freed after printing.
    EXTENDED_KEY_USAGE* eku =
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (eku) {
        std::printf("CERT ext_key_usage:");
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
            int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
            std::printf(" %d:%s;", nid, OBJ_nid2sn(nid));
        }
        std::printf("\n");
        EXTENDED_KEY_USAGE_free(eku);
    }
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
            // Only DNS, URI and e-mail names are printed; all three are IA5 strings, which is why
            // d.ia5 may be read for them.
            const char* label = g->type == GEN_DNS ? "GEN_DNS" : g->type == GEN_URI ? "GEN_URI"
                                : g->type == GEN_EMAIL ? "GEN_EMAIL" : nullptr;
            if (!label) continue;
            ASN1_IA5STRING* s = g->d.ia5;
            std::printf("CERT %s: %.*s\n", label, ASN1_STRING_length(s),
                        reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)));
        }
        GENERAL_NAMES_free(names);
    }
    std::printf("--------------------------------------------\n");
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// NMB_SSL_Session
// ---------------------------------------------------------------------------

NMB_SSL_Session* NMB_SSL_Session::create(LP_Interface* lpi, NMB_SSL_Context* context) {
    // Null when the context is missing or failed to build, or when SSL_new fails; otherwise the
    // caller owns the new session.
    if (!context || !context->isInitializedOK()) return nullptr;
    SSL* ssl = context->newSession();
    if (!ssl) return nullptr;
    return new NMB_SSL_Session(lpi, context, ssl);
}

// Memory BIOs join OpenSSL to the chain: bytes read from the socket are written into m_readBio,
// and what OpenSSL produces is read out of m_writeBio and handed on.
NMB_SSL_Session::NMB_SSL_Session(LP_Interface* lpi, NMB_SSL_Context* context, SSL* ssl)
    : Logical_Protocol(lpi),
      m_current(nullptr),
      m_lastSSLError(0),
      m_lastReadStatus(0),
      m_sslContext(context),
      m_ssl(ssl),
      m_writeBio(BIO_new(BIO_s_mem())),
      m_readBio(BIO_new(BIO_s_mem())),
      m_decrypted(16384),
      m_output(20480),
      m_closing(64),
      m_held(0),
      m_deadlineSet(false),
      m_peerClosed(false) {
    m_readSize = kReadSize;
    // An empty memory BIO asks for a retry instead of reporting the end.
    BIO_set_mem_eof_return(m_readBio, -1);
    BIO_set_mem_eof_return(m_writeBio, -1);
    // From here the SSL object owns both BIOs.
    SSL_set_bio(m_ssl, m_readBio, m_writeBio);
}

NMB_SSL_Session::~NMB_SSL_Session() {
    // The SSL object frees both BIOs.
    SSL_free(m_ssl);
}

// True while decrypted bytes wait to go up, ciphertext waits in the read BIO, plaintext waits
// inside OpenSSL, or a fatal read status (a close or failure) has not been reported yet.
bool NMB_SSL_Session::haveLeftOverData() {
    if (m_decrypted.length() != 0 || BIO_ctrl_pending(m_readBio) > 0) return true;
    if ((m_state & LP_STATE_ESTABLISHED) && SSL_pending(m_ssl) > 0) return true;
    // A close or failure read behind data that went up is reported next.
    return !m_failed && !m_peerClosed && fatal(m_lastReadStatus);
}

// Messages that carry a result go to processError whatever their type; the others are dispatched
// by type, reads by whether the handshake is over.
Nimbo::Context_Evaluate_e NMB_SSL_Session::evaluate(Message_t* message) {
    NMB_SSL_setId(m_handle ? static_cast<unsigned long>(m_handle->m_socket) : 0);
    m_current = message;
    Nimbo::Context_Evaluate_e rc;
    if (message->m_result != 0) {
        rc = processError(message, message->m_result);
    } else {
        switch (message->m_type) {
            case MSG_ACCEPT:
                rc = onAccept(message);
                break;
            case MSG_CONNECT:
                rc = onConnect(message);
                break;
            case MSG_READ:
                rc = (m_state & LP_STATE_ESTABLISHED) ? onRecvConnected(message) : onRecvHandshaking(message);
                break;
            case MSG_WRITE:
                rc = onSend(message);
                break;
            default:
                rc = callEncapsulated(message, true);
                break;
        }
    }
    m_current = nullptr;
    NMB_SSL_resetId();
    // A result other than continue means the decrypted bytes will not be asked for again, so they
    // are dropped.
    if (rc != Nimbo::CONTEXT_CONTINUE) m_decrypted.clear();
    // A session waiting for its peer keeps no decrypted block, and its
    // output was handed to the chain.
    if (m_decrypted.length() == 0) m_decrypted.release();
    m_output.release();
    return rc;
}

// The handshake deadline is set only when a positive timeout is configured, the handle is a socket
// and no receive timer is configured already; m_deadlineSet marks it as this session's own, so
// stopDeadline clears nothing else.
void NMB_SSL_Session::startDeadline() {
    int seconds = m_sslContext->options().handshakeTimeout;
    Context_t* c = dynamic_cast<Context_t*>(m_context);
    if (seconds <= 0 || !c || !m_handle || m_handle->m_type != HANDLE_TYPE_SOCKET) return;
    if (m_handle->m_recvTimer && m_handle->m_recvTimer->m_configured) return;
    m_handle->setReceiveTimeout(c, seconds);
    m_deadlineSet = true;
}

void NMB_SSL_Session::stopDeadline() {
    if (!m_deadlineSet) return;
    m_deadlineSet = false;
    m_handle->clearReceiveTimeout();
}

// Server side: nothing is sent before the ClientHello, so the session just waits for a read.
Nimbo::Context_Evaluate_e NMB_SSL_Session::onAccept(Message_t* message) {
    m_state = LP_STATE_HANDSHAKE;
    SSL_set_accept_state(m_ssl);
    startDeadline();
    return read(message);
}

// Client side: the peer's certificate is checked against the trust anchors build loaded, and the
// host name is both sent (SNI) and checked against the certificate; handshakeStep then sends the
// ClientHello.
Nimbo::Context_Evaluate_e NMB_SSL_Session::onConnect(Message_t* message) {
    m_state = LP_STATE_HANDSHAKE;
    SSL_set_connect_state(m_ssl);
    SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
    const std::string& host = m_sslContext->options().hostName;
    if (!host.empty()) {
        SSL_set_tlsext_host_name(m_ssl, host.c_str());
        SSL_set1_host(m_ssl, host.c_str());
    }
    startDeadline();
    return handshakeStep(message);
}

Nimbo::Context_Evaluate_e NMB_SSL_Session::onRecvHandshaking(Message_t* message) {
    // Ciphertext goes into the read BIO before the step consumes it.
    if (message->m_size && !bioWrite(message->m_data, message->m_size)) return processError(message, m_lastSSLError);
    return handshakeStep(message);
}

Nimbo::Context_Evaluate_e NMB_SSL_Session::handshakeStep(Message_t* message) {
    // SSL_read drives the handshake and takes application data that came
    // with its last flight.
    int status = sslRead();
    int rc = 0;
    // m_side 1 is the server, which reports MSG_ACCEPT below.
    if (m_side == 1 && SSL_is_init_finished(m_ssl) && SSL_version(m_ssl) == TLS1_3_VERSION) {
        // What a TLS 1.3 server writes once the client's Finished is in are
        // its session tickets. Sent alone, they would hold the first
        // response back (a small segment unacknowledged while the peer
        // delays its acknowledgement): they wait and leave with it.
        rc = holdOutput();
    } else {
        rc = flush();
    }
    // A failed write of the handshake output ends the session.
    if (rc != 0) return processError(message, rc);
    // A close_notify right behind the peer's last flight (and its data) is
    // its end, reported after that data once the session is up.
    bool endedAfterHandshake = status == SSL_ERROR_ZERO_RETURN && SSL_is_init_finished(m_ssl);
    if (fatal(status) && !endedAfterHandshake) return processError(message, status);
    if (SSL_is_init_finished(m_ssl)) {
        m_state = (m_state & ~LP_STATE_HANDSHAKE) | LP_STATE_ESTABLISHED;
        stopDeadline();
        Message_t m;
        // The layer above learns of the accept or connect only once the handshake has finished.
        newMessage(m, m_side == 1 ? MSG_ACCEPT : MSG_CONNECT, 0, nullptr, 0);
        return callEncapsulated(&m, true);
    }
    // A handshake that needs more keeps a read outstanding.
    return read(message);
}

Nimbo::Context_Evaluate_e NMB_SSL_Session::onRecvConnected(Message_t* message) {
    // An empty read while decrypted bytes wait means the chain asks for them again: they go up
    // before anything new is decrypted.
    if (message->m_size == 0 && m_decrypted.length() != 0) return passUp();
    if (message->m_size && !bioWrite(message->m_data, message->m_size)) return processError(message, m_lastSSLError);
    // Room for several records per read while there are bytes to decrypt.
    m_decrypted.reserve(kDecryptedRoom, true);
    // New records are decrypted only once earlier plaintext has gone up, so data leaves in order.
    int status = m_decrypted.length() == 0 ? sslRead() : SSL_ERROR_NONE;
    // Tickets, key updates and alerts that the read produced go out now.
    int rc = flush();
    if (rc != 0) return processError(message, rc);
    if (m_decrypted.length() != 0) return passUp();
    if (status == SSL_ERROR_ZERO_RETURN) {
        // The peer's close_notify: its end of the stream, delivered as the
        // end. Its direction alone is closed: what the context still writes
        // goes out (TLS 1.2 treated as 1.3), and ours follows when the chain
        // goes.
        m_peerClosed = true;
        // A zero-length read is the end of the peer's stream for the layers above.
        Message_t end;
        newMessage(end, MSG_READ, 0, nullptr, 0);
        return m_chain->deliverEnd(&end);
    }
    if (fatal(status)) return processError(message, status);
    // Nothing to pass up: buffers shrink before waiting for the next read.
    releaseIdleBuffers();
    return read(message);
}

Nimbo::Context_Evaluate_e NMB_SSL_Session::passUp() {
    // The decrypted bytes are the message; buffers shrink only when the chain carries on.
    Nimbo::Context_Evaluate_e rc = callEncapsulated(m_decrypted, true);
    if (rc == Nimbo::CONTEXT_CONTINUE) releaseIdleBuffers();
    return rc;
}

void NMB_SSL_Session::releaseIdleBuffers() {
    // Between records the session keeps its buffers' first sizes only: a
    // connection waiting for its peer holds little (OpenSSL's own buffers
    // go too, SSL_MODE_RELEASE_BUFFERS).
    if (m_decrypted.length() == 0 && BIO_ctrl_pending(m_readBio) == 0 && SSL_pending(m_ssl) == 0)
        m_decrypted.release();
    m_output.release();
}

// Before the handshake is over a write completion just keeps a read going; the first one after it
// marks the data phase without going up, and later ones are passed to the encapsulated layer.
Nimbo::Context_Evaluate_e NMB_SSL_Session::onSend(Message_t* message) {
    if (!(m_state & LP_STATE_ESTABLISHED)) return read(message);
    if (m_state & LP_STATE_DATA) return callEncapsulated(message, true);
    m_state |= LP_STATE_DATA;
    return read(message);
}

// Encrypts n bytes of the context into m_output; a failure code is also kept in the interface's
// lastEncodeError.
int NMB_SSL_Session::encode(const char* data, unsigned n) {
    m_state |= LP_STATE_DATA;
    m_output.clear();
    int code = 0;
    if (!sslWrite(data, n))
        code = kWriteError;
    else if (!bioRead())
        code = kOutputError;
    if (code) m_lpi->lastEncodeError = code;
    return code;
}

// Moves everything in the write BIO into m_held, growing it as it goes, since one BIO_read may
// answer fewer bytes than are pending.
int NMB_SSL_Session::holdOutput() {
    size_t pending;
    while ((pending = BIO_ctrl_pending(m_writeBio)) > 0) {
        m_held.reserve(m_held.length() + static_cast<uint32_t>(pending), true);
        int r = BIO_read(m_writeBio, m_held.data() + m_held.length(), static_cast<int>(pending));
        if (r <= 0) return kOutputError;
        m_held.grow(static_cast<uint32_t>(r));
    }
    return 0;
}

// With nothing new in the write BIO, held bytes stay held.
int NMB_SSL_Session::flush() {
    // Only new output goes out now (bytes held go with it, ahead of it).
    if (BIO_ctrl_pending(m_writeBio) == 0) return 0;
    if (!bioRead()) return kOutputError;
    return m_chain->HandleWrite(m_output.data(), m_output.length(), this);
}

bool NMB_SSL_Session::sslWrite(const char* data, unsigned n) {
    if (n == 0) return true;
    ERR_clear_error();
    int r = SSL_write(m_ssl, data, static_cast<int>(n));
    // Anything but the full count is a failure.
    if (r == static_cast<int>(n)) return true;
    verifySSLError(r, "SSL_write");
    // Bytes OpenSSL did not take are not sent: the writer learns of it.
    return false;
}

// Fills the decrypted buffer until it is full or OpenSSL answers a status (want-read, close,
// error), which is kept in m_lastReadStatus for haveLeftOverData.
int NMB_SSL_Session::sslRead() {
    int status = SSL_ERROR_NONE;
    // A block is taken when something may be read; an established session
    // has room for several records per read.
    uint32_t want = (m_state & LP_STATE_ESTABLISHED) ? 49152 : 16384;
    if (m_decrypted.capacity() < want && m_decrypted.length() == 0) m_decrypted.reserve(want, true);
    for (;;) {
        uint32_t room = m_decrypted.capacity() - m_decrypted.length();
        if (room == 0) break;
        ERR_clear_error();
        int r = SSL_read(m_ssl, m_decrypted.data() + m_decrypted.length(), static_cast<int>(room));
        if (r > 0) {
            m_decrypted.grow(static_cast<uint32_t>(r));
            continue;
        }
        status = verifySSLError(r, "SSL_read");
        break;
    }
    m_lastReadStatus = status;
    return status;
}

// Loops because a BIO write may take fewer bytes than offered; a refusal is recorded as
// SSL_ERROR_SSL.
bool NMB_SSL_Session::bioWrite(const char* data, unsigned n) {
    while (n > 0) {
        ERR_clear_error();
        int r = BIO_write(m_readBio, data, static_cast<int>(n));
        if (r <= 0) {
            m_lastSSLError = SSL_ERROR_SSL;
            Super_Context::printMessage(true, __FILE__, __LINE__, 2, r, nullptr, 0, "BIO_write error, size: %u", n);
            return false;
        }
        data += r;
        n -= static_cast<unsigned>(r);
    }
    return true;
}

bool NMB_SSL_Session::bioRead() {
    size_t pending = BIO_ctrl_pending(m_writeBio);
    // Sized for pending plus held bytes, so that the usual case takes one allocation.
    m_output.reset(static_cast<uint32_t>(pending + m_held.length()));
    if (m_held.length() != 0) {
        // Held bytes were written by OpenSSL first: they go first.
        m_output.append(m_held.data(), m_held.length());
        m_held.release();
    }
    while ((pending = BIO_ctrl_pending(m_writeBio)) > 0) {
        m_output.reserve(m_output.length() + static_cast<uint32_t>(pending), true);
        int r = BIO_read(m_writeBio, m_output.data() + m_output.length(), static_cast<int>(pending));
        if (r <= 0) {
            Super_Context::printMessage(true, __FILE__, __LINE__, 2, r, nullptr, 0, "BIO_read error, pending: %zu",
                                        pending);
            return false;
        }
        m_output.grow(static_cast<uint32_t>(r));
    }
    return true;
}

// errno is saved before SSL_get_error and the logging can change it. Non-fatal statuses and the
// peer's close are not logged; a client (m_side 0) also logs why the server's certificate was
// refused.
int NMB_SSL_Session::verifySSLError(int result, const char* what) {
    int savedErrno = errno;
    int status = SSL_get_error(m_ssl, result);
    m_lastSSLError = status;
    if (fatal(status) && status != SSL_ERROR_ZERO_RETURN) {
        if (status == SSL_ERROR_SYSCALL && savedErrno != 0)
            Super_Context::printMessage(true, __FILE__, __LINE__, 2, status, nullptr, 0,
                                        "status(phase): %u, %s, result: %d, system error %ld, error: %ld", m_state,
                                        what, result, static_cast<long>(savedErrno), static_cast<long>(status));
        else
            Super_Context::printMessage(true, __FILE__, __LINE__, 2, status, nullptr, 0,
                                        "status(phase): %u, %s, result: %d, error: %ld", m_state, what, result,
                                        static_cast<long>(status));
        unsigned long e;
        while ((e = ERR_get_error()) != 0) {
            char text[1024];
            ERR_error_string_n(e, text, sizeof text);
            Super_Context::printMessage(true, __FILE__, __LINE__, 2, status, nullptr, 0, "SSL error: %lu, '%s'", e, text);
        }
        if (m_side == 0) {
            long v = SSL_get_verify_result(m_ssl);
            if (v != X509_V_OK)
                Super_Context::printMessage(true, __FILE__, __LINE__, 2, status, nullptr, 0,
                                            "server certificate refused: %s", X509_verify_cert_error_string(v));
        }
    }
    ERR_clear_error();
    return status;
}

int NMB_SSL_Session::close() {
    // Emptied at every close, so closingData answers nothing when no close_notify was made.
    m_closing.clear();
    if (!m_failed && (m_state & LP_STATE_ESTABLISHED)) {
        // A graceful end: close_notify goes into the write BIO, and from
        // there to the chain, which sends it before the socket closes.
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        ERR_clear_error();
        // Records held back come first: the peer decrypts records in the
        // order they were made.
        if (m_held.length() != 0) m_closing.append(m_held.data(), m_held.length());
        m_held.release();
        size_t pending;
        while ((pending = BIO_ctrl_pending(m_writeBio)) > 0) {
            m_closing.reserve(m_closing.length() + static_cast<uint32_t>(pending), true);
            int r = BIO_read(m_writeBio, m_closing.data() + m_closing.length(), static_cast<int>(pending));
            if (r <= 0) break;
            m_closing.grow(static_cast<uint32_t>(r));
        }
    }
    // The session is no longer in the handshake nor established, so a later close makes nothing.
    m_state = 0;
    return 0;
}

// Sends close_notify ahead of the chain's end and marks the socket's sending side for shutdown
// once that write completes; false when m_index is not 0, the session failed or is not
// established, it was done already, or nothing could be flushed.
bool NMB_SSL_Session::endOutput() {
    if (m_index != 0 || m_failed || !(m_state & LP_STATE_ESTABLISHED) || m_shutAfterWrite) return false;
    ERR_clear_error();
    SSL_shutdown(m_ssl);
    ERR_clear_error();
    if (BIO_ctrl_pending(m_writeBio) == 0 || flush() != 0) return false;
    m_shutAfterWrite = true;
    return true;
}

Nimbo::Context_Evaluate_e NMB_SSL_Session::ownCompletion(Message_t* message) {
    // Only a successful write after endOutput shuts the sending side, so the close_notify is on
    // the wire before it.
    if (message->m_type == MSG_WRITE && m_shutAfterWrite && message->m_result == 0 && m_handle)
        SocketShutdownSend(m_handle);
    return Nimbo::CONTEXT_CONTINUE;
}

// The bytes close gathered (held records, then close_notify); null with n 0 when there are none.
const char* NMB_SSL_Session::closingData(unsigned& n) {
    n = m_closing.length();
    return n ? m_closing.data() : nullptr;
}

// Null when the context cannot make a session.
Logical_Protocol* makeTlsLayer(LP_Interface* lpi, NMB_SSL_Context* context) {
    return NMB_SSL_Session::create(lpi, context);
}
