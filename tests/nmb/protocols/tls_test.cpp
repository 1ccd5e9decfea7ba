// The TLS context and the TLS layer of a chain, against OpenSSL peers
// driven in memory (certificates made with the openssl command).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "nmb/protocols/lp_nimbo.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/protocols/nmb_ssl.h"
#include "support/child_process.h"
#include "tests/nmb/protocols/chain_harness.h"

using nmb_test::completeWrites;
using nmb_test::feed;
using nmb_test::QueuedChain;
using nmb_test::RecordingContext;

namespace {

// Created once in SetUpTestSuite and deleted in TearDownTestSuite, so path() and every Peer or Rig
// may be used only while the suite runs.
test_support::TempDir* g_dir = nullptr;

std::string path(const std::string& name) { return g_dir->path() + "/" + name; }

// The command's output is thrown away, so a failure shows only as false, which is the shell's exit
// status being anything but zero.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A key pair and self-signed certificate for localhost (prefix.key,
// prefix.crt), the key encrypted when a password is given.
bool makeCert(const std::string& prefix, const char* password = nullptr) {
    // The key is P-256 and the certificate names localhost both as CN and as subjectAltName. The
    // client peer and Rig's default hostName check that name, so the host checks pass only for
    // "localhost".
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost -keyout " +
                      path(prefix + ".key") + " -out " + path(prefix + ".crt");
    // -nodes writes the key unencrypted, while -passout encrypts it. The password cases in
    // CertificatesKeysAndPasswords rely on enc.key opening only with "secret".
    cmd += password ? std::string(" -passout pass:") + password : std::string(" -nodes");
    return run(cmd);
}

class Tls : public ::testing::Test {
protected:
    // The files are shared by every test. a is the identity both sides trust, b supplies a key
    // that matches no loaded certificate, enc has an encrypted key, and both.pem is a.crt followed
    // by a.key in one file.
    static void SetUpTestSuite() {
        g_dir = new test_support::TempDir();
        ASSERT_TRUE(makeCert("a"));
        ASSERT_TRUE(makeCert("b"));
        ASSERT_TRUE(makeCert("enc", "secret"));
        ASSERT_TRUE(g_dir->write("both.pem", test_support::readFile(path("a.crt")) + test_support::readFile(path("a.key"))));
    }
    static void TearDownTestSuite() {
        delete g_dir;
        g_dir = nullptr;
    }
};

// An OpenSSL endpoint over memory BIOs: the far side of the chain.
struct Peer {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // toChain collects every byte the peer has produced that pump or a test has not yet fed to the
    // chain.
    BIO* in = nullptr;   // bytes from the chain
    BIO* out = nullptr;  // bytes for the chain
    std::string toChain;

    // maxVersion caps the peer's protocol, so a test can run the same exchange under TLS 1.2 and
    // 1.3. A server peer presents a.crt, and a client peer trusts only a.crt and requires
    // verification.
    Peer(bool server, int maxVersion) {
        ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        SSL_CTX_set_max_proto_version(ctx, maxVersion);
        if (server) {
            SSL_CTX_use_certificate_file(ctx, path("a.crt").c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, path("a.key").c_str(), SSL_FILETYPE_PEM);
        } else {
            SSL_CTX_load_verify_locations(ctx, path("a.crt").c_str(), nullptr);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        }
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // With -1 as its end return, an empty in BIO reads as "retry" rather than end of file. A
        // drained buffer then makes OpenSSL wait for more bytes instead of taking it as the chain
        // closing.
        BIO_set_mem_eof_return(in, -1);
        // SSL_set_bio hands both BIOs to ssl, so SSL_free in the destructor frees them too.
        SSL_set_bio(ssl, in, out);
        if (server) {
            SSL_set_accept_state(ssl);
        } else {
            SSL_set_connect_state(ssl);
            SSL_set_tlsext_host_name(ssl, "localhost");
            // SSL_set1_host makes verification compare the server certificate's name with
            // "localhost".
            SSL_set1_host(ssl, "localhost");
        }
    }
    ~Peer() {
        // The session is freed before the context it was made from.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // Once the handshake is finished, this only collects output. That output comes from SSL_write,
    // SSL_read or SSL_shutdown, which the tests call directly.
    void step() {
        if (!SSL_is_init_finished(ssl)) SSL_do_handshake(ssl);
        takeOutput();
    }
    void takeOutput() {
        char buf[65536];
        int n;
        while ((n = BIO_read(out, buf, sizeof buf)) > 0) toChain.append(buf, static_cast<size_t>(n));
    }
    void write(const std::string& s) {
        ASSERT_EQ(SSL_write(ssl, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size()));
        takeOutput();
    }
    // This reads until SSL_read stops returning bytes, which is when the in BIO is empty or the
    // stream closed. It also processes post-handshake messages that have arrived, which is when
    // the ticket callback fires.
    std::string readAll() {
        std::string got;
        char buf[65536];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
    }
};

// A chain with its context; the context reads again after every event.
struct Rig {
    Handle_t handle;
    RecordingContext ctx;
    Logical_Protocols_Parms parms;
    std::unique_ptr<QueuedChain> chain;
    std::unique_ptr<NMB_SSL_Context> tls;

    // A server Rig presents a.crt and a.key. A client Rig loads no certificate, trusts a.crt
    // through caFile and checks host. With framing, the Nimbo layer is added after SSL, so
    // FramedThenEncryptedInOneWrite sees writes framed first and encrypted second.
    explicit Rig(bool server, bool framing = false, const std::string& host = "localhost") {
        NMB_SSL_Options o;
        o.caFile = path("a.crt");
        o.hostName = host;
        tls.reset(server ? new NMB_SSL_Context(path("a.crt").c_str(), path("a.key").c_str(), "SSL/TLS_SERVER", nullptr, o)
                         : new NMB_SSL_Context(nullptr, nullptr, "SSL/TLS_CLIENT", nullptr, o));
        parms.addSSL(tls.get());
        if (framing) parms.addNimbo();
        chain.reset(new QueuedChain(&parms, &handle, &ctx));
        // After each successful event that is neither a write completion nor a zero-size read (the
        // end of the stream), the context asks for another read. This keeps data flowing without
        // the test posting reads by hand.
        ctx.onMessage = [this](Message_t* m) {
            if (m->m_result == 0 && !(m->m_type == MSG_READ && m->m_size == 0) && m->m_type != MSG_WRITE)
                chain->HandleRead(100, nullptr);
            return Nimbo::CONTEXT_CONTINUE;
        };
    }
    void start(bool server) {
        // Completes the accept or connect on socket 1 with no data, which starts the TLS layer's
        // handshake.
        nmb_test::complete(*chain, 1, server ? MSG_ACCEPT : MSG_CONNECT, "");
    }
    // Moves bytes both ways until nothing moves; the peer's bytes go to the
    // chain in pieces of at most piece bytes, one per posted read.
    void pump(Peer& peer, size_t piece) {
        // Each round drains queued chain work, completes the chain's writes into the peer, lets
        // the peer answer, and feeds the peer's bytes into one open read. The loop stops after the
        // first round in which nothing moved.
        for (int guard = 0; guard < 100000; ++guard) {
            bool moved = false;
            if (!chain->queued.empty()) {
                chain->drain();
                moved = true;
            }
            std::string w = completeWrites(*chain, ctx);
            if (!w.empty()) {
                BIO_write(peer.in, w.data(), static_cast<int>(w.size()));
                moved = true;
            }
            peer.step();
            if (!peer.toChain.empty() && !ctx.openReads().empty()) {
                // With piece 1, a 300-byte flight takes 300 rounds of one byte each. With 1 << 20,
                // a whole flight goes in one read.
                size_t n = std::min(piece, peer.toChain.size());
                std::string part = peer.toChain.substr(0, n);
                peer.toChain.erase(0, n);
                feed(*chain, ctx, part);
                moved = true;
            }
            if (!moved) return;
        }
        // 100000 rounds without settling means the two sides keep exchanging bytes, so the test
        // fails instead of looping.
        FAIL() << "the exchange does not settle";
    }
    // By default this counts only successful events of type t; for example, count(MSG_READ,
    // SSL_ERROR_SSL) would count failed reads.
    int count(Message_Type_e t, int result = 0) {
        int n = 0;
        for (auto& s : ctx.seen) n += s.type == t && s.result == result;
        return n;
    }
    // Clear text in the order the context received it, built from successful reads only.
    std::string data() {
        std::string out;
        for (auto& s : ctx.seen)
            if (s.type == MSG_READ && s.result == 0) out += s.data;
        return out;
    }
};

}  // namespace

TEST_F(Tls, MethodNamesAndRefusals) {
    {
        // Method names are matched without regard to case, and "tlsv1.2_server" pins the context's
        // highest version to TLS 1.2.
        NMB_SSL_Context c(path("a.crt").c_str(), path("a.key").c_str(), "tlsv1.2_server", nullptr);
        ASSERT_TRUE(c.isInitializedOK());
        EXPECT_EQ(c.method(), NMB_TLS_V1_2_SERVER);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(c.getContext()), TLS1_2_VERSION);
    }
    {
        testing::internal::CaptureStdout();
        // An unknown name is reported on stdout but still gives a working context with the general
        // method.
        NMB_SSL_Context c(path("a.crt").c_str(), path("a.key").c_str(), "TLS", nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("NMB_SSL_Context - Unknow SSL method: TLS"), std::string::npos) << out;
        EXPECT_TRUE(c.isInitializedOK());
        EXPECT_EQ(c.method(), NMB_SSL_TLS);
    }
    // Old protocol versions and DTLS are refused, with a message on stderr, and the context is
    // left unusable.
    for (const char* name : {"SSLV3", "TLSV1", "tlsv1.1_client", "TLSV1.1_SERVER", "DTLSV1", "dtlsv1_server"}) {
        testing::internal::CaptureStderr();
        NMB_SSL_Context c(path("a.crt").c_str(), path("a.key").c_str(), name, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(c.isInitializedOK()) << name;
        EXPECT_NE(err.find("refused"), std::string::npos) << name << ": " << err;
    }
}

TEST_F(Tls, CertificatesKeysAndPasswords) {
    struct Case {
        const char* name;
        std::string cert, key;
        const char* password;
        bool ok;
    } cases[] = {
        {"certificate and key", path("a.crt"), path("a.key"), nullptr, true},
        {"key from the certificate file", path("both.pem"), "", nullptr, true},
        {"encrypted key, right password", path("enc.crt"), path("enc.key"), "secret", true},
        {"encrypted key, wrong password", path("enc.crt"), path("enc.key"), "wrong", false},
        {"encrypted key, no password", path("enc.crt"), path("enc.key"), nullptr, false},
        {"key of another certificate", path("a.crt"), path("b.key"), nullptr, false},
        {"no certificate file", path("missing.crt"), path("a.key"), nullptr, false},
        {"not a certificate", path("a.key"), path("a.key"), nullptr, false},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // An empty key path takes the key from the certificate file, which is the both.pem case.
        NMB_SSL_Context ctx(c.cert.c_str(), c.key.c_str(), "SSL/TLS_SERVER", c.password);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx.isInitializedOK(), c.ok) << c.name << ": " << err;
        // Each refusal must leave some explanation on stderr.
        if (!c.ok) {
            EXPECT_FALSE(err.empty()) << c.name;
        }
    }
}

TEST_F(Tls, AServerAndAClientContextLiveSideBySide) {
    // The setup count rises with each live context and falls by one when one is deleted. A client
    // context can still make sessions after a server context is gone.
    int before = NMB_SSL_setupCount();
    auto* server = new NMB_SSL_Context(path("a.crt").c_str(), path("a.key").c_str(), "SSL/TLS_SERVER", nullptr);
    NMB_SSL_Context client(nullptr, nullptr, "SSL/TLS_CLIENT", nullptr);
    ASSERT_TRUE(server->isInitializedOK());
    ASSERT_TRUE(client.isInitializedOK());
    EXPECT_EQ(NMB_SSL_setupCount(), before + 2);
    delete server;
    SSL* s = client.newSession();
    EXPECT_NE(s, nullptr);
    SSL_free(s);
    EXPECT_EQ(NMB_SSL_setupCount(), before + 1);
    NMB_SSL_setId(7);
    EXPECT_EQ(NMB_SSL_getId(), 7u);
    NMB_SSL_resetId();
    EXPECT_EQ(NMB_SSL_getId(), 0u);
}

// The thread support's answers, counted from wherever the other tests
// left it: set up once answers true, again false; a cleanup answers true
// while a user is left, false when none is (the support stays until the
// last user is gone).
TEST_F(Tls, ThreadSupportAnswersFalseWhenSetUpTwiceAndStaysForItsLastUser) {
    // Other tests may leave contexts' setups counted. Cleaning up that many times brings the count
    // to zero, so the steps start from a known state, and the loop after the steps sets them up
    // again.
    const int before = NMB_SSL_setupCount();
    for (int i = 0; i < before; ++i) ASSERT_TRUE(NMB_SSL_MultiThreadCleanup());
    struct Step {
        bool setup;
        bool answer;
        int count;
    };
    // From count 0: cleanup answers false and stays at 0, setup answers true and gives 1, a second
    // setup answers false and gives 2, then two cleanups answer true down to 0 and a third answers
    // false.
    const Step steps[] = {{false, false, 0}, {true, true, 1}, {true, false, 2}, {false, true, 1},
                          {false, true, 0},  {false, false, 0}, {true, true, 1}, {false, true, 0}};
    for (const Step& s : steps) {
        EXPECT_EQ(s.setup ? NMB_SSL_MultiThreadSetup() : NMB_SSL_MultiThreadCleanup(), s.answer);
        EXPECT_EQ(NMB_SSL_setupCount(), s.count);
    }
    for (int i = 0; i < before; ++i) NMB_SSL_MultiThreadSetup();
}

TEST_F(Tls, HandshakeInOneBytePiecesThenEcho) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        Rig rig(true);
        Peer client(false, version);
        rig.start(true);
        ASSERT_EQ(rig.ctx.openReads().size(), 1u);
        // Before any byte arrives, the TLS layer has posted one socket read of its own size.
        EXPECT_EQ(rig.ctx.openReads()[0].size, NMB_SSL_Session::kReadSize);
        client.step();
        // The context hears of the connection only when the handshake ends.
        feed(*rig.chain, rig.ctx, client.toChain.substr(0, 1));
        client.toChain.erase(0, 1);
        // One byte of the ClientHello completes nothing, so no event reaches the context.
        EXPECT_TRUE(rig.ctx.seen.empty());
        rig.pump(client, 1);
        ASSERT_TRUE(SSL_is_init_finished(client.ssl));
        EXPECT_EQ(rig.count(MSG_ACCEPT), 1);
        client.write("ping");
        rig.pump(client, 1);
        EXPECT_EQ(rig.data(), "ping");
        // A write is accepted with 0 and reaches the context as exactly one MSG_WRITE event,
        // whatever the number of records.
        ASSERT_EQ(rig.chain->HandleWrite("pong", 4, nullptr), 0);
        rig.pump(client, 1 << 20);
        EXPECT_EQ(client.readAll(), "pong");
        EXPECT_EQ(rig.count(MSG_WRITE), 1);
    }
}

TEST_F(Tls, ManyRecordsInOneReadReachTheContextInOrder) {
    Rig rig(true);
    Peer client(false, TLS1_3_VERSION);
    rig.start(true);
    rig.pump(client, 1 << 20);
    ASSERT_EQ(rig.count(MSG_ACCEPT), 1);
    std::string want;
    for (int i = 0; i < 12; ++i) {
        // There are twelve records close to the 16384-byte maximum, each of a different size and
        // letter, followed by forty small ones, all queued in toChain.
        std::string rec(16384 - i, static_cast<char>('a' + i));
        client.write(rec);
        want += rec;
    }
    for (int i = 0; i < 40; ++i) client.write("r" + std::to_string(i) + ";"), want += "r" + std::to_string(i) + ";";
    size_t reads = rig.ctx.posted.size();
    // All the records go into a single socket read, so the layer must deliver each of them from
    // one buffer, in order.
    ASSERT_TRUE(feed(*rig.chain, rig.ctx, client.toChain));
    client.toChain.clear();
    rig.pump(client, 1 << 20);
    EXPECT_EQ(rig.data(), want);
    // Everything came from the one socket read; one more waits for more.
    int socketReads = 0;
    for (size_t i = reads; i < rig.ctx.posted.size(); ++i) socketReads += rig.ctx.posted[i].type == MSG_READ;
    EXPECT_EQ(socketReads, 1);
}

TEST_F(Tls, DataInTheFlightOfTheClientFinishedIsDelivered) {
    Rig rig(true);
    Peer client(false, TLS1_3_VERSION);
    rig.start(true);
    client.step();
    feed(*rig.chain, rig.ctx, client.toChain);
    client.toChain.clear();
    // The server's flight is moved by hand, not by pump, so the client's Finished and its first
    // data stay together in toChain and arrive in one read.
    std::string w = completeWrites(*rig.chain, rig.ctx);
    BIO_write(client.in, w.data(), static_cast<int>(w.size()));
    // A TLS 1.3 client finishes on receiving the server's flight and may write at once.
    ASSERT_EQ(SSL_do_handshake(client.ssl), 1);
    client.write("early data");
    ASSERT_EQ(rig.ctx.openReads().size(), 1u);
    feed(*rig.chain, rig.ctx, client.toChain);
    client.toChain.clear();
    rig.pump(client, 1 << 20);
    EXPECT_EQ(rig.count(MSG_ACCEPT), 1);
    EXPECT_EQ(rig.data(), "early data");
}

TEST_F(Tls, FramedThenEncryptedInOneWrite) {
    Rig rig(true, true);
    Peer client(false, TLS1_2_VERSION);
    rig.start(true);
    rig.pump(client, 1 << 20);
    ASSERT_EQ(rig.count(MSG_ACCEPT), 1);
    size_t before = rig.ctx.posted.size();
    ASSERT_EQ(rig.chain->HandleWrite("hello", 5, nullptr), 0);
    // One HandleWrite gives exactly one posted write, holding the frame and its encryption
    // together.
    ASSERT_EQ(rig.ctx.posted.size(), before + 1);
    rig.pump(client, 1 << 20);
    EXPECT_EQ(client.readAll(), std::string("\x01\x05hello", 7));
    // Two frames, each a 0x01 byte, a length and a payload, come out as their payloads joined:
    // "abc" then "de".
    client.write(std::string("\x01\x03" "abc" "\x01\x02" "de", 9));
    rig.pump(client, 1 << 20);
    EXPECT_EQ(rig.data(), "abcde");
}

namespace {
int g_tickets = 0;
int countTicket(SSL*, SSL_SESSION*) {
    ++g_tickets;
    // Returning 0 tells OpenSSL that the callback kept no reference to the session.
    return 0;
}
}  // namespace

// A TLS 1.3 server writes its session tickets when the client's Finished
// arrives. Sent as a write of their own, that small segment holds the
// first response back on a socket with Nagle's algorithm until the client
// acknowledges it (its delayed acknowledgement: about 40 ms). They leave
// with the first response instead, in the same write, and the client gets
// them all. TLS 1.2 sends its ticket inside the handshake.
TEST_F(Tls, Tls13TicketsLeaveInTheWriteOfTheFirstResponse) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        Rig rig(true);
        Peer client(false, version);
        g_tickets = 0;
        // The client cache mode turns on the new-session callback without OpenSSL keeping the
        // sessions.
        SSL_CTX_set_session_cache_mode(client.ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(client.ctx, countTicket);
        auto writes = [&] {
            int n = 0;
            for (const auto& p : rig.ctx.posted) n += p.type == MSG_WRITE;
            return n;
        };
        rig.start(true);
        rig.pump(client, 1 << 20);
        ASSERT_TRUE(SSL_is_init_finished(client.ssl));
        // This processes whatever arrived after the handshake. Under TLS 1.3 no ticket has come
        // yet, so the count stays at 0.
        EXPECT_EQ(client.readAll(), "");
        const int handshake = writes();
        // A TLS 1.3 server's flight is its only write so far.
        if (version == TLS1_3_VERSION) {
            EXPECT_EQ(handshake, 1);
        }
        EXPECT_EQ(g_tickets, version == TLS1_3_VERSION ? 0 : 1);
        client.write("request");
        rig.pump(client, 1 << 20);
        EXPECT_EQ(rig.data(), "request");
        // Reading the request must not make the server send its tickets on their own.
        EXPECT_EQ(writes(), handshake) << "nothing went out ahead of the response";
        ASSERT_EQ(rig.chain->HandleWrite("response", 8, nullptr), 0);
        rig.pump(client, 1 << 20);
        EXPECT_EQ(writes(), handshake + 1);
        EXPECT_EQ(client.readAll(), "response");
        // The two TLS 1.3 tickets arrive with the response, and TLS 1.2's single ticket was
        // counted at the handshake.
        EXPECT_EQ(g_tickets, version == TLS1_3_VERSION ? 2 : 1);
        // Later output goes out as it is written.
        ASSERT_EQ(rig.chain->HandleWrite("more", 4, nullptr), 0);
        rig.pump(client, 1 << 20);
        EXPECT_EQ(client.readAll(), "more");
        EXPECT_EQ(writes(), handshake + 2);
    }
}

TEST_F(Tls, GarbageInsteadOfAHelloFailsTheConnection) {
    Rig rig(true);
    rig.start(true);
    int answer = -1;
    // These bytes form no valid hello. They end in one failed read carrying SSL_ERROR_SSL, and no
    // accept is ever reported.
    ASSERT_TRUE(feed(*rig.chain, rig.ctx, std::string(300, '\x16') + "GET / HTTP/1.1\r\n\r\n", &answer));
    ASSERT_EQ(rig.ctx.seen.size(), 1u);
    EXPECT_EQ(rig.ctx.seen[0].type, MSG_READ);
    EXPECT_EQ(rig.ctx.seen[0].result, SSL_ERROR_SSL);
    EXPECT_EQ(rig.count(MSG_ACCEPT), 0);
}

TEST_F(Tls, ThePeersCloseNotifyReachesTheContextAsTheEndAndIsAnswered) {
    Rig rig(true);
    Peer client(false, TLS1_3_VERSION);
    rig.start(true);
    rig.pump(client, 1 << 20);
    client.write("last");
    // The close_notify follows "last" in the same toChain, so both arrive in order.
    SSL_shutdown(client.ssl);
    client.takeOutput();
    rig.pump(client, 1 << 20);
    EXPECT_EQ(rig.data(), "last");
    // The end of the peer's direction, not an error: the context may still
    // write what it owes.
    EXPECT_EQ(rig.ctx.seen.back().type, MSG_READ);
    EXPECT_EQ(rig.ctx.seen.back().result, 0);
    EXPECT_TRUE(rig.ctx.seen.back().end);
    // layer(0) is the TLS session, since SSL was the first layer added.
    auto* session = static_cast<NMB_SSL_Session*>(rig.chain->layer(0));
    session->close();
    unsigned n = 0;
    // After close(), closingData gives the session's own close_notify, which the client reads as a
    // clean close (SSL_ERROR_ZERO_RETURN) rather than an error.
    const char* bytes = session->closingData(n);
    ASSERT_GT(n, 0u);
    BIO_write(client.in, bytes, static_cast<int>(n));
    char b;
    EXPECT_EQ(SSL_read(client.ssl, &b, 1), 0);
    EXPECT_EQ(SSL_get_error(client.ssl, 0), SSL_ERROR_ZERO_RETURN);
}

TEST_F(Tls, AnotherSessionsErrorOnTheThreadDoesNotFailAHealthyOne) {
    Rig rig(true);
    Peer client(false, TLS1_3_VERSION);
    rig.start(true);
    rig.pump(client, 1 << 20);
    client.write("fine");
    // An error is left on this thread's OpenSSL error queue before the record is read. The session
    // must still deliver "fine" and report success.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    rig.pump(client, 1 << 20);
    EXPECT_EQ(rig.data(), "fine");
    EXPECT_EQ(rig.ctx.seen.back().result, 0);
}

TEST_F(Tls, ClientSessionsVerifyTheServer) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        Rig rig(false);
        Peer server(true, version);
        rig.start(false);
        // Pieces of 7 bytes cut the server's records across many reads on the client side.
        rig.pump(server, 7);
        EXPECT_EQ(rig.count(MSG_CONNECT), 1);
        ASSERT_EQ(rig.chain->HandleWrite("hi", 2, nullptr), 0);
        rig.pump(server, 7);
        EXPECT_EQ(server.readAll(), "hi");
        // The server name went out as SNI.
        const char* sni = SSL_get_servername(server.ssl, TLSEXT_NAMETYPE_host_name);
        EXPECT_STREQ(sni ? sni : "", "localhost");
    }
    // The certificate names localhost, not "elsewhere", so verification fails. No connect is
    // reported, and the last event carries a nonzero result.
    Rig wrong(false, false, "elsewhere");
    Peer server(true, TLS1_3_VERSION);
    wrong.start(false);
    wrong.pump(server, 1 << 20);
    EXPECT_EQ(wrong.count(MSG_CONNECT), 0);
    ASSERT_FALSE(wrong.ctx.seen.empty());
    EXPECT_NE(wrong.ctx.seen.back().result, 0);
}

TEST_F(Tls, AChainWhoseTlsContextIsUnusableCarriesNoClearText) {
    testing::internal::CaptureStderr();
    // TLSV1 is refused, so this context is unusable, yet the chain below still builds both layers.
    NMB_SSL_Context refused(path("a.crt").c_str(), path("a.key").c_str(), "TLSV1", nullptr);
    Handle_t handle;
    RecordingContext ctx;
    Logical_Protocols_Parms parms;
    parms.addSSL(&refused);
    parms.addNimbo();
    QueuedChain chain(&parms, &handle, &ctx);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(chain.layerCount(), 2u);
    nmb_test::complete(chain, 1, MSG_ACCEPT, "");
    ASSERT_EQ(ctx.seen.size(), 1u);
    EXPECT_NE(ctx.seen[0].result, 0);
    // The failed accept reports an error, and a later write is refused with nothing posted, so no
    // clear text reaches the socket.
    EXPECT_NE(chain.HandleWrite("secret", 6, nullptr), 0);
    EXPECT_TRUE(ctx.posted.empty());
}
