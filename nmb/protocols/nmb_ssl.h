// TLS over OpenSSL 3 memory buffers: the shared configuration of a set of
// chains (NMB_SSL_Context), the TLS layer of one chain (NMB_SSL_Session) and
// the thread-support functions.
//
// Invariants:
// - Any number of contexts live in one process (a server and a client side
//   beside each other); none of them touches OpenSSL's process-wide state
//   when it goes.
// - A context is usable (isInitializedOK) only when its method name is
//   allowed and, when a certificate is named, the certificate and a
//   matching private key were loaded; every refusal writes one clear line.
//   Protocol versions below TLS 1.2, SSLv3 and datagram TLS are refused by
//   name; the security level is never lowered.
// - Client sessions verify the server: its chain against the CA file or
//   directory of the options (the system's store when none is named) and,
//   when a host name is given, the name (also sent as SNI). Server sessions
//   ask for no client certificate.
// - A session never lets OpenSSL touch the socket: received bytes go into
//   its read BIO, OpenSSL's output is taken from its write BIO after every
//   step that may leave some (handshake, reads that answer tickets, key
//   updates or alerts, writes) and sent through the chain, in the order
//   OpenSSL wrote it. A TLS 1.3 server's session tickets, written when the
//   handshake ends, are the one exception to "at once": they leave with
//   the session's next output (its first response, usually), so that no
//   small write of their own holds that response back on a socket that
//   waits for acknowledgements (Nagle's algorithm meeting the peer's
//   delayed acknowledgement).
// - Every OpenSSL step starts with an empty error queue of the thread, so
//   one session's errors never reach another session on the same worker.
// - A handshake keeps a read outstanding until it ends, and ends within the
//   handshake timeout of the options (the handle's receive timer).
// - A session that is healthy when its chain goes leaves a close_notify for
//   the chain to send.
// - A session waiting for its peer's next record holds its buffers' first
//   sizes only (16 KiB decrypted, 20 KiB output) and none of OpenSSL's
//   record buffers (SSL_MODE_RELEASE_BUFFERS): what a burst of records or
//   a large write needed is given back once it is through.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "nmb/protocols/logical_protocol.h"
#include "nmb/protocols/lp_buffer.h"

// Method names, matched after upper-casing.
enum NMB_SSL_METHOD : int {
    NMB_SSL_TLS = 0,          // "SSL/TLS"
    NMB_SSL_TLS_CLIENT = 1,   // "SSL/TLS_CLIENT"
    NMB_SSL_TLS_SERVER = 2,   // "SSL/TLS_SERVER"
    NMB_SSL_V3 = 3,           // "SSLV3" (refused)
    NMB_SSL_V3_CLIENT = 4,
    NMB_SSL_V3_SERVER = 5,
    NMB_TLS_V1 = 6,           // "TLSV1" (refused)
    NMB_TLS_V1_CLIENT = 7,
    NMB_TLS_V1_SERVER = 8,
    NMB_TLS_V1_1 = 9,         // "TLSV1.1" (refused)
    NMB_TLS_V1_1_CLIENT = 10,
    NMB_TLS_V1_1_SERVER = 11,
    NMB_TLS_V1_2 = 12,        // "TLSV1.2": TLS 1.2 only
    NMB_TLS_V1_2_CLIENT = 13,
    NMB_TLS_V1_2_SERVER = 14,
    NMB_DTLS_V1 = 15,         // "DTLSV1" (refused)
    NMB_DTLS_V1_CLIENT = 16,
    NMB_DTLS_V1_SERVER = 17,
    NMB_SSL_METHOD_COUNT = 18,
};

// Settings beyond the certificate and key.
struct NMB_SSL_Options {
    // Trust anchors of client sessions; the system's store when both are
    // empty.
    std::string caFile;
    std::string caDir;
    // The server name client sessions expect (and send as SNI); empty:
    // the chain is verified, the name is not.
    std::string hostName;
    // Seconds a handshake may take; 0 none.
    int handshakeTimeout = 30;
};

// One file read whole.
class NMB_SSL_FILE {
public:
    explicit NMB_SSL_FILE(const std::string& path);
    virtual ~NMB_SSL_FILE() {}
    bool ok() const { return m_ok; }

    std::string m_path;
    std::string m_data;

private:
    bool m_ok;
};

class NMB_SSL_Context {
public:
    NMB_SSL_Context(const char* certFile, const char* keyFile, const std::string& method, const char* password);
    NMB_SSL_Context(const char* certFile, const char* keyFile, const std::string& method, const char* password,
                    const NMB_SSL_Options& options);
    virtual ~NMB_SSL_Context();
    NMB_SSL_Context(const NMB_SSL_Context&) = delete;
    NMB_SSL_Context& operator=(const NMB_SSL_Context&) = delete;

    bool isInitializedOK() const { return m_ctx != nullptr; }
    SSL_CTX* getContext() { return m_ctx; }
    // A new SSL object; null (and the errors printed) on failure.
    SSL* newSession();
    // The method index of a name (-1 unknown).
    static int methodIndex(const std::string& name);
    // The OpenSSL method of an index; null for refused or unknown ones.
    static const SSL_METHOD* getMethod(int index);
    // Loads certificate and key; false (with a line) when either fails or
    // they do not match.
    bool setCertKey(const char* certFile, const char* keyFile, const char* password);
    static void print_errors();
    static void printX509(X509* cert);
    static std::string getIssuerInfo(X509_NAME* name, int nid);
    static int password_callback(char* buf, int size, int rwflag, void* userdata);

    const NMB_SSL_Options& options() const { return m_options; }
    int method() const { return m_method; }

private:
    void build(const char* certFile, const char* keyFile, const std::string& method, const char* password);

    SSL_CTX* m_ctx;
    NMB_SSL_Options m_options;
    int m_method;
};

// Thread support. OpenSSL 3 locks internally and ignores the locking and
// thread-id callbacks: setup and cleanup only count their users. Setup
// answers true for the first user and false while set up already; cleanup
// answers true while a user is left to count off, false when none is (the
// support stays set up until its last user is gone, not only until the
// first cleanup). The id functions keep a per-thread value for diagnostics.
bool NMB_SSL_MultiThreadSetup();
bool NMB_SSL_MultiThreadCleanup();
unsigned long NMB_SSL_getId();
void NMB_SSL_setId(unsigned long id);
void NMB_SSL_resetId();
int NMB_SSL_setupCount();

class NMB_SSL_Session : public Logical_Protocol {
public:
    static constexpr int kWriteError = 8;
    static constexpr int kOutputError = 11;
    static constexpr unsigned kReadSize = 17408;
    // Decrypted bytes taken from OpenSSL at a time while records arrive.
    static constexpr unsigned kDecryptedRoom = 49152;

    // Null when the context cannot give a session.
    static NMB_SSL_Session* create(LP_Interface* lpi, NMB_SSL_Context* context);
    ~NMB_SSL_Session() override;

    Protocol_Type_e protocolType() override { return PROTOCOL_SSL; }
    Protocol_Type_e subProtocolType() override { return PROTOCOL_SSL; }
    void clearState() override {}
    bool haveLeftOverData() override;
    unsigned estimatedReadSize(unsigned n) override {
        return n <= kReadSize ? kReadSize : (n / kReadSize) * kReadSize + kReadSize;
    }
    Nimbo::Context_Evaluate_e evaluate(Message_t* message) override;
    int encode(const char* data, unsigned n) override;
    const char* encodedData() override { return m_output.data(); }
    unsigned encodedDataLength() override { return m_output.length(); }
    int close() override;
    const char* closingData(unsigned& n) override;
    // Next to the socket: close_notify goes out, then the socket's send side
    // is shut (reading goes on until the peer's end).
    bool endOutput() override;
    Nimbo::Context_Evaluate_e ownCompletion(Message_t* message) override;

    SSL* ssl() { return m_ssl; }
    int lastSSLError() const { return m_lastSSLError; }

private:
    NMB_SSL_Session(LP_Interface* lpi, NMB_SSL_Context* context, SSL* ssl);

    Nimbo::Context_Evaluate_e onAccept(Message_t* message);
    Nimbo::Context_Evaluate_e onConnect(Message_t* message);
    Nimbo::Context_Evaluate_e onRecvHandshaking(Message_t* message);
    Nimbo::Context_Evaluate_e onRecvConnected(Message_t* message);
    Nimbo::Context_Evaluate_e onSend(Message_t* message);
    Nimbo::Context_Evaluate_e handshakeStep(Message_t* message);
    // Passes the decrypted bytes up, then gives back what the buffers grew
    // when nothing is left to pass.
    Nimbo::Context_Evaluate_e passUp();
    void releaseIdleBuffers();
    // Sends what OpenSSL left in the write BIO (after what is held); 0 or
    // the chain's code.
    int flush();
    // Moves what OpenSSL left in the write BIO to the held bytes, which go
    // ahead of the next output.
    int holdOutput();
    bool sslWrite(const char* data, unsigned n);
    // Reads plaintext into the decrypted buffer until it is full or
    // OpenSSL needs more; the status of the last call.
    int sslRead();
    bool bioWrite(const char* data, unsigned n);
    bool bioRead();
    int verifySSLError(int result, const char* what);
    static bool fatal(int status) { return status != SSL_ERROR_NONE && status != SSL_ERROR_WANT_READ &&
                                           status != SSL_ERROR_WANT_WRITE; }
    void startDeadline();
    void stopDeadline();

    Message_t* m_current;
    int m_lastSSLError;
    int m_lastReadStatus;
    NMB_SSL_Context* m_sslContext;
    SSL* m_ssl;
    BIO* m_writeBio;
    BIO* m_readBio;
    NMB_SSL_BUFFER m_decrypted;
    NMB_BIO_BUFFER m_output;
    NMB_BIO_BUFFER m_closing;
    // Output held back until the next output (see the invariants).
    NMB_BIO_BUFFER m_held;
    bool m_deadlineSet;
    bool m_peerClosed;
    // endOutput's close_notify is being written: the socket's send side is
    // shut when it is out.
    bool m_shutAfterWrite = false;
};
