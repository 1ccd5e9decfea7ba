// Fuzz target: a TLS server session of a chain fed arbitrary bytes as the
// client's side of a connection, cut into reads at points drawn from the
// first input byte. Whatever arrives, the session must fail cleanly or go
// on; nothing may crash, leak or read out of bounds.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nmb/protocols/lp_parms.h"
#include "nmb/protocols/nmb_ssl.h"
#include "tests/nmb/protocols/chain_harness.h"

namespace {

// The one server context every input's session shares. It is built once in LLVMFuzzerInitialize
// and kept for the whole process, so each run meets the same certificate and key.
NMB_SSL_Context* g_context = nullptr;

// A self-signed P-256 certificate for the session, made once.
bool makeCertificate(const std::string& certPath, const std::string& keyPath) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (!key || !x) return false;
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // The certificate is valid from now for one day (86400 seconds).
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Making the issuer the subject name, and signing below with the certificate's own key, makes
    // it self-signed.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    FILE* c = std::fopen(certPath.c_str(), "w");
    FILE* k = std::fopen(keyPath.c_str(), "w");
    // The result is true only when both files open and both PEM writes return 1.
    bool ok = c && k && PEM_write_X509(c, x) == 1 && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

// Runs once before fuzzing. The certificate and key go to files named after the process id, the
// context is built from them, and the files are removed. Any failure aborts rather than fuzzing
// without a server.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string base = "/tmp/fuzz_tls_server_" + std::to_string(getpid());
    if (!makeCertificate(base + ".crt", base + ".key")) std::abort();
    g_context = new NMB_SSL_Context((base + ".crt").c_str(), (base + ".key").c_str(), "SSL/TLS_SERVER", nullptr);
    // The files are removed before the check, so a failing context still leaves nothing in /tmp.
    unlink((base + ".crt").c_str());
    unlink((base + ".key").c_str());
    if (!g_context->isInitializedOK()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Handle_t handle;
    nmb_test::RecordingContext ctx;
    Logical_Protocols_Parms parms;
    parms.addSSL(g_context);
    parms.addNimbo(64 * 1024);
    nmb_test::QueuedChain chain(&parms, &handle, &ctx);
    bool failed = false;
    // An error result, or a read of zero bytes, ends the session. Every other message that is not
    // a write re-arms a 4096-byte read, so the loop below keeps finding an open read to feed.
    ctx.onMessage = [&](Message_t* m) {
        if (m->m_result != 0 || (m->m_type == MSG_READ && m->m_size == 0)) {
            failed = true;
            return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        }
        if (m->m_type != MSG_WRITE) chain.HandleRead(4096, nullptr);
        return Nimbo::CONTEXT_CONTINUE;
    };
    nmb_test::complete(chain, 1, MSG_ACCEPT, "");
    // The cut points come from a linear congruential generator seeded with byte 0 plus one. An odd
    // byte 0 instead feeds the whole rest in one read.
    uint32_t x = data[0] + 1u;
    size_t at = 1;
    // The loop stops after 100000 turns, so a chain that keeps queueing work cannot spin forever.
    for (int guard = 0; guard < 100000 && !failed; ++guard) {
        chain.drain();
        nmb_test::completeWrites(chain, ctx);
        // With no read open, queued work drains on the next turn. With nothing queued and no read
        // open, the session has stopped.
        if (ctx.openReads().empty()) {
            if (chain.queued.empty()) break;
            continue;
        }
        if (at >= size) break;
        x = x * 1103515245u + 12345u;
        // Example: byte 0 = 4 (even) gives x = 5, then x = 1222621274 after the step. x >> 16 is
        // 18655, and 18655 % 64 = 31, so the first piece is 32 bytes.
        size_t n = data[0] & 1 ? size - at : 1 + (x >> 16) % 64;
        if (n > size - at) n = size - at;
        nmb_test::feed(chain, ctx, std::string(reinterpret_cast<const char*>(data) + at, n));
        at += n;
    }
    return 0;
}
