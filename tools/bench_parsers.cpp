// How the cost of each parser of outside input grows with its input. Every
// parser that reads what a peer, another process or a file hands it is run
// over an input built to stress its shape (many fields, many small frames,
// many pieces, long lines) and over the same shape four times as large: a
// parser that is linear in its input costs about four times as much, one
// that compares each item with every earlier one about sixteen times.
//
//   bench_parsers [--only NAME[,NAME...]] [--measure cpu|instructions]
//                 [--rounds N] [--bound X] [--scale F] [--list]
//   bench_parsers --once NAME UNITS     (one run, for the instruction count)
//
// Two measures of cost:
// - instructions (the default where valgrind runs this program: a 64-bit
//   build without sanitizers): each size runs once under callgrind, which
//   counts the instructions executed inside the measured call only; the
//   count is the same on a loaded machine as on a quiet one. The growth is
//   (I(4n) - I(0)) / (I(n) - I(0)), the fixed cost of an empty input taken
//   out. Bound 5.
// - cpu: the thread's CPU time of the measured call, the least of
//   --rounds runs of each size (order alternated, after a warm-up), so
//   that time spent waiting for a processor does not count and a disturbed
//   run is outweighed by an undisturbed one. Bound 8: halfway, as a ratio,
//   between linear (4) and quadratic (16) growth.
// --only takes names or their beginnings ("framing" for every framing
// shape). The load average is printed with the figures. Exits 0 when every
// growth is within the bound, 1 when one is not or a run did not parse what
// its input holds, 2 for a wrong argument.
//
// The framework's log runs at every level into a writer that drops the
// lines, so that a parser whose log lines grow with what it has gathered
// shows here too.
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "broker/common/balance_answer.h"
#include "broker/config/broker_config.h"
#include "broker/common/context_remote_conn.h"
#include "broker/common/monitor_report.h"
#include "broker/common/service_commands.h"
#include "gateway/config.h"
#include "nmb/base/exec_info.h"
#include "nmb/core/handle.h"
#include "nmb/ipc/ipc_ring.h"
#include "nmb/ipc/ipc_shared_memory.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/protocols/http_message.h"
#include "nmb/protocols/http_upload.h"
#include "nmb/protocols/install.h"
#include "nmb/protocols/logical_protocol.h"
#include "nmb/protocols/lp_http_parser.h"
#include "nmb/protocols/lp_parms.h"
#include "nmb/protocols/lp_websocket.h"
#include "nmb/protocols/nmb_ssl.h"
#include "nmb/core/super_context.h"
#include "nmb/base/util.h"

namespace {

// Printed to stdout for --help, and to the saved stderr after each usage error's own line, which
// then exits with status 2.
const char kUsage[] =
    "usage: bench_parsers [--only NAME[,NAME...]] [--measure cpu|instructions] [--rounds N] [--bound X]\n"
    "                     [--scale F] [--list]\n"
    "       bench_parsers --once NAME UNITS\n"
    "Runs each parser over an input and over four times that input and prints how the cost grows\n"
    "(instructions under callgrind where it runs, else CPU time); exits 1 when a growth passes the\n"
    "bound (5 for instructions, 8 for CPU time).\n";

// The report goes here; the program's own stdout and stderr are sent to
// /dev/null while parsers run (some of them echo what they read).
FILE* g_out = stdout;
// Both g_out and g_err start as the standard streams; main replaces them with duplicates of
// descriptors 1 and 2 taken before those two are pointed at /dev/null, so that the report and
// error messages still reach the terminal.
FILE* g_err = stderr;
// The directory mkdtemp made in main. It holds the TLS certificate and key, the upload site and
// the callgrind output files. It stays empty until main makes it, so an earlier die removes
// nothing.
std::string g_tmp;

// Runs rm -rf through the shell on the single-quoted path. An empty path is skipped, so a removal
// before mkdtemp has run does nothing.
void removeTree(const std::string& dir) {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

// Writes to g_err, not to descriptor 2, because descriptor 2 goes to /dev/null once parsers run.
// It removes the temporary directory first and exits with 1, the same status as a growth beyond
// the bound.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(g_err, "bench_parsers: %s\n", why.c_str());
    std::fflush(g_err);
    removeTree(g_tmp);
    std::exit(1);
}

// A run that did not parse what its input holds, or could not be counted.
struct Failure {
    // Thrown by runOnce and instructions. main catches it once per shape, prints the shape as
    // failed, sets the exit status to 1 and goes on with the next shape.
    std::string why;
};

// ---------------------------------------------------------------------------
// One run of one shape: built (not measured), run (measured), checked.

struct Case {
    // Each Case object is made for one run: its constructor builds the input outside the timed
    // part, run is the only part called through bench_parsers_measured, and check is called after
    // the timer has stopped.
    virtual ~Case() = default;
    // Called once per object by runOnce. State the run leaves behind, such as counts or a parser's
    // fields, is what check then inspects.
    virtual void run() = 0;
    // Empty when the run parsed what its input holds, else what went wrong.
    virtual std::string check() = 0;
};

// Returns an empty string on a match, else a text with both numbers; for example ("fields", 1999,
// 2000) gives "fields: 1999 instead of 2000".
std::string expectCount(const char* what, size_t got, size_t want) {
    if (got == want) return std::string();
    return std::string(what) + ": " + std::to_string(got) + " instead of " + std::to_string(want);
}

// ---- the stand-alone HTTP message parser ----

std::string formBody(size_t fields) {
    // Fields are joined by '&', with no '&' before the first. Three fields give
    // "f0=v0&f1=v1&f2=v2", and zero fields give an empty body.
    std::string body;
    // Every name is distinct because it carries its index, so a parser that looks each new name up
    // among the earlier ones does that work for every field.
    for (size_t i = 0; i < fields; ++i) body += (i ? "&f" : "f") + std::to_string(i) + "=v" + std::to_string(i);
    return body;
}

// Content-Length is the exact body size, so a parser stops at the end of the body. The three
// header lines (Host, Content-Type, Content-Length) are why the form-field shapes expect 3
// headers.
std::string formRequest(const std::string& body) {
    return "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// n header fields of distinct names (short, so that four times as many stay
// within http-parser's header size limit).
std::string headerLines(size_t n) {
    // Two fields give "h0: v\r\nh1: v\r\n", which is 7 bytes for each one-digit name.
    std::string s;
    // A name grows by one byte per extra digit, so 4n fields take a little more than four times
    // the bytes of n fields.
    for (size_t i = 0; i < n; ++i) s += "h" + std::to_string(i) + ": v\r\n";
    return s;
}

// The whole request goes into a single parse call.
struct HttpMessageWhole : Case {
    std::string input;
    // The field and header counts the parser must report for the run to count as having parsed its
    // input.
    size_t wantFields, wantHeaders;
    Http_Message_t m;
    // This stays -1 until run sets it, so check reports a failure if run was never called.
    int code = -1;
    HttpMessageWhole(std::string in, size_t fields, size_t headers)
        : input(std::move(in)), wantFields(fields), wantHeaders(headers) {}
    void run() override {
        // Resets the message's state before the one parse call, which is also part of the measured
        // cost.
        m.parse_init();
        m.parse(input.data(), static_cast<unsigned>(input.size()));
        // Zero means the parse succeeded; any other code is reported by check as it stands.
        code = m.Http_Errno();
    }
    std::string check() override {
        // Counts are compared only after a clean parse, because the fields of a failed parse say
        // nothing.
        if (code != 0) return "parse code " + std::to_string(code);
        // Headers are checked only when the field count matched, so the first mismatch is the one
        // reported.
        std::string e = expectCount("fields", m.Fields().size(), wantFields);
        return e.empty() ? expectCount("headers", m.Headers().size(), wantHeaders) : e;
    }
};

// A form body whose one value comes in 16-byte pieces, each its own parse
// call, as a connection hands over what each read brought.
struct HttpMessagePieces : Case {
    // The request's bytes, cut by run into parse calls of at most 16 bytes each.
    std::string input;
    size_t valueSize;
    Http_Message_t m;
    int code = -1;
    // The value is 64 bytes per unit; 200 units give a 12,800-byte value and 801 parse calls for
    // the body alone.
    explicit HttpMessagePieces(size_t units) : valueSize(64 * units) {
        input = formRequest("v=" + std::string(valueSize, 'x'));
    }
    void run() override {
        m.parse_init();
        // at counts the bytes the parser has taken so far, not the bytes offered to it.
        size_t at = 0;
        while (at < input.size()) {
            // The last piece is whatever is left; with 12 bytes remaining, the call gets 12.
            size_t n = std::min<size_t>(16, input.size() - at);
            unsigned used = m.parse(input.data() + at, static_cast<unsigned>(n));
            code = m.Http_Errno();
            // NMB_HTTP_INCOMPLETE means the parser wants more bytes, so the loop goes on. Any
            // other non-zero code ends the run with that code, which check then reports.
            if (code != NMB_HTTP_INCOMPLETE && code != 0) return;
            at += used;
            // A call that takes nothing would leave at unchanged and the loop would never end, so
            // a call that takes nothing stops the run.
            if (used == 0) return;
        }
    }
    std::string check() override {
        // A missing "v" field counts as 0 value bytes, so check reports it as a short value.
        if (code != 0) return "parse code " + std::to_string(code);
        const Http_Field_t* v = m.Field("v");
        return expectCount("value bytes", v ? v->value.size() : 0, valueSize);
    }
};

// A message with 1,000 fields, then many small ones on the same object, each
// started afresh as the broker's connection does after taking a message.
struct HttpMessageSequence : Case {
    // One message of 1,000 fields followed by units small GET requests, all in one buffer.
    std::string input;
    size_t want;
    // Counts the parse calls that ended without an error and took bytes; each call is taken as one
    // whole message.
    size_t complete = 0;
    Http_Message_t m;
    // The large message plus one per unit; at 0 units the input is the large message alone, which
    // is the baseline that the instruction measure subtracts.
    explicit HttpMessageSequence(size_t units) : want(units + 1) {
        // The 1,000-field message is the same at every size, so its cost is in both measured sizes
        // and the growth shows what the small messages cost after it.
        input = formRequest(formBody(1000));
        for (size_t i = 0; i < units; ++i) input += "GET /a?x=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    }
    void run() override {
        size_t at = 0;
        m.parse_init();
        while (at < input.size()) {
            // Each call is offered everything that is left. The count matches only if each call
            // stops at the end of one message.
            unsigned used = m.parse(input.data() + at, static_cast<unsigned>(input.size() - at));
            // An error or a call that took nothing ends the run early, and check then reports a
            // count that is too low.
            if (m.Http_Errno() != 0 || used == 0) return;
            ++complete;
            at += used;
            // Resets the same object for the next message, as the existing comment above
            // describes.
            m.parse_init();
        }
    }
    std::string check() override { return expectCount("messages", complete, want); }
};

// ---- the HTTP layer's message reader ----

struct HttpParserRun : Case {
    // Fed whole, with each parse call offered the rest of the buffer.
    std::string input;
    // The expected message count, and the headers, fields and body length the last parsed message
    // must hold.
    size_t wantMessages, wantHeaders, wantFields, wantBody;
    size_t messages = 0;
    std::string error;
    // One parser object serves every message in the input; its header, field and body members show
    // only the last message.
    LP_HTTP_PARSER p;
    HttpParserRun(std::string in, size_t msgs, size_t headers, size_t fields, size_t body)
        : input(std::move(in)), wantMessages(msgs), wantHeaders(headers), wantFields(fields), wantBody(body) {
        // Every input given to this case is a request, so the type is set once at construction.
        p.setType(HTTP_REQUEST);
    }
    void run() override {
        size_t at = 0;
        while (at < input.size()) {
            size_t used = p.parse(input.data() + at, input.size() - at);
            // An incomplete message counts as a failure here too, so every input built for this
            // case ends exactly on a message boundary.
            if (p.m_conclusion == LP_HTTP_PARSER::CC_ERROR || p.m_conclusion == LP_HTTP_PARSER::CC_INCOMPLETE) {
                // A null error name is replaced by "error", so check sees a non-empty text and
                // reports a failure.
                error = p.m_errorName ? p.m_errorName : "error";
                return;
            }
            // Each call that ends neither in error nor incomplete counts as one message.
            ++messages;
            at += used;
            // A call that took nothing would loop forever, so it ends the run.
            if (used == 0) return;
        }
    }
    std::string check() override {
        if (!error.empty()) return error;
        std::string e = expectCount("messages", messages, wantMessages);
        // These members show only the last message, which is why the many-requests shape expects 1
        // header and 1 field there.
        if (e.empty()) e = expectCount("headers of the last message", p.m_headers.size(), wantHeaders);
        if (e.empty()) e = expectCount("fields of the last message", p.m_fields.size(), wantFields);
        if (e.empty()) e = expectCount("body bytes of the last message", p.m_body.length(), wantBody);
        return e;
    }
};

// The body is sent as chunked transfer encoding: each chunk is one byte, written "1\r\nx\r\n", and
// a zero-size chunk ends the body.
std::string chunkedRequest(size_t chunks) {
    // The two header lines here are why the chunked shape expects 2 headers, an empty field list
    // and a body of n bytes.
    std::string s = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < chunks; ++i) s += "1\r\nx\r\n";
    return s + "0\r\n\r\n";
}

// ---- chains: a context that counts what reaches it ----

class CountingContext : public Super_Context {
public:
    // Set by ChainRig::start before the accept is delivered, because execMessage calls it for the
    // next read.
    Logical_Protocols* chain = nullptr;
    // True from the moment the chain asks for a read until the feeder completes it. The feeder
    // clears it before it delivers the completion.
    bool readOpen = false;
    // The id and size of the one outstanding read; a second request before the first is completed
    // overwrites both.
    unsigned readId = 0;
    unsigned readSize = 0;
    // Counts only MSG_READ messages that reach this context, that is, what the layers pass up
    // after they strip their framing.
    size_t payloads = 0;
    size_t payloadBytes = 0;
    // Set on a completion with an error or on an empty read. feed and the TLS handshake stop as
    // soon as it is set.
    bool failed = false;
    // The TLS handshake loop hands this text to the client and then clears it.
    std::string written;  // what the chain sent (the handshake's answers)
    // Ids of writes that are not yet completed; completeWrites takes them and completes each one.
    std::vector<unsigned> writes;

    int HandleClose(unsigned, bool) override { return 0; }
    // Ids come from a counter that starts at 100, clear of the id 1 that start uses for the
    // accept. Only the request is recorded; the feeder decides when and with what bytes it
    // completes.
    int HandleExecuteRead(Handle_t*, unsigned* id, unsigned size) override {
        *id = m_next++;
        readOpen = true;
        readId = *id;
        readSize = size;
        return 0;
    }
    // The bytes are copied at once and the write counts as started. It completes only when
    // completeWrites delivers MSG_WRITE for its id.
    int HandleExecuteWrite(Handle_t*, unsigned* id, const char* data, unsigned n) override {
        *id = m_next++;
        written.append(data, n);
        writes.push_back(*id);
        return 0;
    }
    // Receives what the chain passes up. After every message other than a write completion it asks
    // for a new 4096-byte read, so the chain keeps reading after the accept and after each
    // payload.
    Nimbo::Context_Evaluate_e execMessage(Message_t* m) override {
        // A non-zero result or a read of zero bytes (the peer closed) marks the run as failed and
        // ends the context with an error.
        if (m->m_result != 0 || (m->m_type == MSG_READ && m->m_size == 0)) {
            failed = true;
            return Nimbo::CONTEXT_QUIT_WITH_ERROR;
        }
        if (m->m_type == MSG_READ) {
            ++payloads;
            payloadBytes += m->m_size;
        }
        if (m->m_type != MSG_WRITE) chain->HandleRead(4096, nullptr);
        return Nimbo::CONTEXT_CONTINUE;
    }

private:
    // Starts at 100; see HandleExecuteRead.
    unsigned m_next = 100;
};

// A Logical_Protocols whose deferred work is queued instead of scheduled, so the feeder decides
// when it runs: between reads, on the same thread.
class QueuedChain : public Logical_Protocols {
public:
    QueuedChain(Logical_Protocols_Parms* parms, Handle_t* handle, Super_Context* context)
        : Logical_Protocols(parms, handle, context) {}
    // Deferred kinds in the order they were scheduled; drain runs them in that order.
    std::vector<Deferred_e> queued;
    void drain() {
        // The size is read again on every pass, so work that runDeferred queues during the loop
        // runs in the same drain, before the clear.
        for (size_t i = 0; i < queued.size(); ++i) runDeferred(queued[i]);
        queued.clear();
    }

protected:
    // Overrides the chain's scheduling hook so that every deferred step goes into the queue.
    void schedule(Deferred_e kind) override { queued.push_back(kind); }
};

// Builds the completion that the I/O layer would deliver for a request with this id and hands it
// to the chain. A zero length is sent with a null data pointer.
void complete(Logical_Protocols& chain, unsigned id, Message_Type_e type, char* data, unsigned n) {
    Message_t m;
    m.m_id = id;
    m.m_type = type;
    m.m_result = 0;
    m.m_data = n ? data : nullptr;
    m.m_size = n;
    // The handle id is taken from the chain's handle, or 0 when it has none.
    m.m_handleId = chain.handle() ? static_cast<uint32_t>(chain.handle()->m_id) : 0;
    chain.execMessage(&m);
}

// A chain of the given layers over the counting context, accepted.
struct ChainRig {
    // The rig owns the handle, the context and the parameters that the chain points to, so the rig
    // must outlive the chain; members are destroyed in reverse order, the chain first.
    Handle_t handle;
    CountingContext ctx;
    // The layers are added to these parameters by each case before start builds the chain.
    Logical_Protocols_Parms parms;
    std::unique_ptr<QueuedChain> chain;
    // Builds the chain, links it to the context, delivers the accept and runs the deferred work it
    // queued. If no read was asked for by then, it opens one of 4096 bytes so that the feeder has
    // somewhere to put bytes.
    void start() {
        chain.reset(new QueuedChain(&parms, &handle, &ctx));
        // This must come before the accept, because the context's execMessage calls
        // chain->HandleRead.
        ctx.chain = chain.get();
        complete(*chain, 1, MSG_ACCEPT, nullptr, 0);
        chain->drain();
        if (!ctx.readOpen) chain->HandleRead(4096, nullptr);
    }
    // The list is swapped out first, so writes that these completions start land in a new list
    // rather than the one being walked.
    void completeWrites() {
        std::vector<unsigned> w;
        w.swap(ctx.writes);
        for (unsigned id : w) complete(*chain, id, MSG_WRITE, nullptr, 0);
    }
    // Feeds the stream into the open reads: each read takes what it asked
    // for (wholeReads: the whole rest at once), deferred work runs between
    // reads. False when the chain stopped asking.
    bool feed(std::string& stream, bool wholeReads) {
        // at moves by the size of each completed read.
        size_t at = 0;
        while (at < stream.size()) {
            // Deferred work runs first, so a read that the chain asks for from that work is open
            // before the next bytes are handed over.
            chain->drain();
            if (ctx.failed || !ctx.readOpen) return false;
            // With a read size of 4096 and 10,000 bytes, the reads are 4096, 4096 and 1808 bytes.
            // With wholeReads, the first read takes all 10,000.
            size_t n = wholeReads ? stream.size() - at : std::min<size_t>(ctx.readSize, stream.size() - at);
            // Cleared before the completion, so only a new request from the chain sets it again.
            ctx.readOpen = false;
            complete(*chain, ctx.readId, MSG_READ, &stream[at], static_cast<unsigned>(n));
            at += n;
        }
        // The frames left in the layers' buffers, one per read asked.
        for (int guard = 0; guard < 100000000 && !chain->queued.empty(); ++guard) chain->drain();
        return !ctx.failed;
    }
};

// ---- the framing layer ----

std::string frames(size_t n, size_t payload) {
    // Each frame is a byte of 1, the payload length in one byte, then the payload. frames(2, 3) is
    // 10 bytes: 01 03 ppp 01 03 ppp.
    std::string s;
    std::string body(payload, 'p');
    for (size_t i = 0; i < n; ++i) {
        s += '\x01';
        // The length is a single byte, so payload sizes here must stay below 256.
        s += static_cast<char>(payload);
        s += body;
    }
    return s;
}

// A chain built from the parameters the constructor adds. Construction and the accept happen
// outside the measured call; run only feeds the stream.
struct FramingRun : Case {
    ChainRig rig;
    std::string stream;
    bool wholeReads;
    size_t want, wantBytes;
    bool fed = false;
    FramingRun(std::string s, bool whole, size_t n, size_t bytes)
        : stream(std::move(s)), wholeReads(whole), want(n), wantBytes(bytes) {
        // The layer is added with a 16 MiB argument, and the chain is built and accepted at once.
        rig.parms.addNimbo(16 * 1024 * 1024);
        rig.start();
    }
    // fed is false when the chain stopped asking for reads or marked a failure.
    void run() override { fed = rig.feed(stream, wholeReads); }
    std::string check() override {
        // A chain that stopped reading is reported before the counts, because the counts would
        // then be incomplete.
        if (!fed) return "the chain stopped reading";
        std::string e = expectCount("payloads", rig.ctx.payloads, want);
        return e.empty() ? expectCount("payload bytes", rig.ctx.payloadBytes, wantBytes) : e;
    }
};

// ---- TLS (a server session fed what an OpenSSL client wrote) ----

struct TlsFiles {
    // The file paths of the PEM certificate and of its private key.
    std::string cert, key;
};

// Made once per process, on the first call, inside g_tmp; main sets g_tmp before any case is
// built.
const TlsFiles& tlsFiles() {
    // The lambda runs once, when the function-local static is first initialised.
    static TlsFiles files = [] {
        TlsFiles f{g_tmp + "/server.crt", g_tmp + "/server.key"};
        // A new P-256 key and a certificate that it signs itself: issuer equals subject (CN
        // localhost), serial 1, valid from now for 86,400 seconds.
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* x = X509_new();
        if (!key || !x) die("cannot make a key");
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_sign(x, key, EVP_sha256());
        FILE* c = std::fopen(f.cert.c_str(), "w");
        FILE* k = std::fopen(f.key.c_str(), "w");
        // True only if both files opened and both PEM writes reported success; the files are
        // closed either way.
        bool ok = c && k && PEM_write_X509(c, x) == 1 &&
                  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (c) std::fclose(c);
        if (k) std::fclose(k);
        X509_free(x);
        EVP_PKEY_free(key);
        // A failure here ends the program through die, since no TLS case can run without these
        // files.
        if (!ok) die("cannot write the certificate");
        return f;
    }();
    return files;
}

struct TlsRun : Case {
    // The server's TLS context; the chain's SSL layer is given a pointer to it, so it must live as
    // long as the rig.
    std::unique_ptr<NMB_SSL_Context> server;
    ChainRig rig;
    SSL_CTX* clientCtx = nullptr;
    // An OpenSSL client that talks to the chain only through two memory BIOs: in carries what the
    // server wrote, out carries what the client wrote.
    SSL* client = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    std::string stream;
    bool wholeReads;
    size_t want;
    bool fed = false;

    // Empties the client's output BIO in 64 KiB steps and returns all of it.
    std::string takeClientOutput() {
        std::string s;
        char buf[65536];
        int n;
        while ((n = BIO_read(out, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        return s;
    }
    // The handshake and the encryption of every record happen in the constructor, outside the
    // measured call; run only feeds the ready ciphertext to the server chain.
    TlsRun(size_t records, bool whole) : wholeReads(whole), want(records) {
        const TlsFiles& f = tlsFiles();
        server.reset(new NMB_SSL_Context(f.cert.c_str(), f.key.c_str(), "SSL/TLS_SERVER", nullptr));
        if (!server->isInitializedOK()) die("the TLS server context did not start");
        // The SSL layer is added before the 16 MiB layer, so the chain is built with both in that
        // order.
        rig.parms.addSSL(server.get());
        rig.parms.addNimbo(16 * 1024 * 1024);
        rig.start();
        clientCtx = SSL_CTX_new(TLS_client_method());
        client = SSL_new(clientCtx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // When the input BIO is empty, a read on it reports "retry" rather than end of file, so
        // the client's handshake pauses for the server's answer instead of failing.
        BIO_set_mem_eof_return(in, -1);
        // The SSL object now owns both BIOs, and SSL_free in the destructor frees them with it.
        SSL_set_bio(client, in, out);
        SSL_set_connect_state(client);
        // The handshake, not measured: bytes go both ways until none move.
        for (int guard = 0; guard < 1000; ++guard) {
            if (!SSL_is_init_finished(client)) SSL_do_handshake(client);
            std::string toServer = takeClientOutput();
            // The handshake bytes go in as one whole read; a chain that fails or stops reading
            // here ends the program.
            if (!toServer.empty() && !rig.feed(toServer, true)) die("the TLS handshake failed");
            rig.chain->drain();
            // The server's writes must complete before it goes on, and its output is collected in
            // the context's written text.
            rig.completeWrites();
            bool answered = !rig.ctx.written.empty();
            if (answered) {
                BIO_write(in, rig.ctx.written.data(), static_cast<int>(rig.ctx.written.size()));
                rig.ctx.written.clear();
            }
            if (toServer.empty() && !answered && SSL_is_init_finished(client)) break;
        }
        if (!SSL_is_init_finished(client)) die("the TLS handshake did not finish");
        // The session tickets, read by the client.
        char sink[256];
        // Reads what the server sent after the handshake, so that it is taken out of the input BIO
        // before the records are written.
        SSL_read(client, sink, sizeof sink);
        // One record per small frame.
        std::string frame = frames(1, 5);
        for (size_t i = 0; i < records; ++i) SSL_write(client, frame.data(), static_cast<int>(frame.size()));
        // All records, as ciphertext, to be fed by run either in the reads the layer asks for or
        // in one read.
        stream = takeClientOutput();
    }
    // Frees the client and, with it, both BIOs; the client context is freed separately.
    ~TlsRun() override {
        SSL_free(client);
        SSL_CTX_free(clientCtx);
    }
    // At 0 records the stream is empty and there is nothing to feed, which counts as success.
    void run() override { fed = stream.empty() || rig.feed(stream, wholeReads); }
    std::string check() override {
        if (!fed) return "the chain stopped reading";
        // Each record carries one frame, so the context must see one payload per record.
        return expectCount("payloads", rig.ctx.payloads, want);
    }
};

// ---- the WebSocket frame reader ----

struct WebSocketRun : Case {
    std::string stream;
    // Zero means the whole stream goes to the reader in one feed call.
    size_t piece;
    size_t wantEvents;
    // The maximum message size passed to the reader.
    uint64_t max;
    size_t events = 0;
    size_t bytes = 0;
    bool finished = false;
    WebSocketRun(std::string s, size_t p, size_t want, uint64_t maxMessage)
        : stream(std::move(s)), piece(p), wantEvents(want), max(maxMessage) {}
    void run() override {
        // The reader is built inside run, so its setup is part of the measured cost and every run
        // starts with a fresh reader.
        nmb_ws::WebSocket_Reader r(max);
        size_t at = 0;
        while (at < stream.size()) {
            size_t n = piece ? std::min(piece, stream.size() - at) : stream.size() - at;
            r.feed(stream.data() + at, n);
            at += n;
            nmb_ws::WebSocket_Event e;
            // Every event the feed completed is taken out before the next piece, as a connection
            // would do between reads.
            while (r.next(e)) {
                ++events;
                bytes += e.payload.size();
            }
        }
        // A reader that finished (a close or an error) makes check report a failure.
        finished = r.finished();
    }
    std::string check() override {
        // A finished reader fails the run even if the event count happens to match.
        if (finished) return "the reader stopped (a close or an error)";
        return expectCount("events", events, wantEvents);
    }
};

// Masked binary frames (opcode 0x2) of "abcd", each final, with a one-byte ping (opcode 0x9) after
// every eighth frame. 16 frames give 18 events, matching n + n / 8.
std::string smallWsFrames(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        nmb_ws::appendFrame(s, 0x2, true, "abcd", 4, true);
        if (i % 8 == 7) nmb_ws::appendFrame(s, 0x9, true, "p", 1, true);
    }
    return s;
}

// One message in many continuation frames.
std::string fragmentedWsMessage(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) nmb_ws::appendFrame(s, i == 0 ? 0x1 : 0x0, i + 1 == n, "abcdefgh", 8, true);
    return s;
}

// ---- the sliced upload ----

struct UploadRun : Case {
    size_t slices;
    std::string root;
    std::string body;
    std::string error;
    size_t replies = 0;
    // At least one slice, so the 0-unit baseline still runs one upload. Each slice is 16 bytes of
    // 'u'.
    explicit UploadRun(size_t n) : slices(n ? n : 1), body(16, 'u') {
        root = g_tmp + "/site";
        // The same directories are made by every UploadRun in a process, so the result of mkdir is
        // not checked.
        mkdir(root.c_str(), 0755);
        mkdir((root + "/upload").c_str(), 0755);
    }
    void run() override {
        // A fresh uploader per run, so the slices of one run do not meet those of another in
        // memory.
        HTTP_Upload up;
        // The total size and the slice count answer the uploader's header lookups on every slice.
        // With 2000 slices, the size is "32000".
        std::string size = std::to_string(slices * body.size());
        std::string count = std::to_string(slices);
        // The uploader asks for headers by name; names other than these three get a null pointer.
        auto lookup = [&](const char* h) -> const char* {
            if (std::strcmp(h, "file-name") == 0) return "cost.bin";
            if (std::strcmp(h, "file-size") == 0) return size.c_str();
            if (std::strcmp(h, "slices") == 0) return count.c_str();
            return nullptr;
        };
        for (size_t i = 0; i < slices; ++i) {
            HTTP_UploadReply r = up.slice(root, lookup, body.data(), body.size(), "/u");
            // A non-zero error status, or a reply text that contains "status:1", stops the run and
            // keeps that text for check to report.
            if (r.errorStatus != 0 || r.text.find("status:1") != std::string::npos) {
                error = r.text;
                return;
            }
            ++replies;
        }
    }
    std::string check() override { return error.empty() ? expectCount("slices", replies, slices) : error; }
};

// ---- the broker's reply path ----

const char kSmallReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

struct RemoteReplyRun : Case {
    // A remote connection context built with a null pointer. Only its reply reader is used,
    // through absorbForTest.
    std::unique_ptr<Context_RemoteConn_t> ctx{new Context_RemoteConn_t(nullptr)};
    std::string stream;
    size_t piece;
    size_t want;
    size_t taken = 0;
    // Starts as "incomplete", so an empty stream ends with the code check expects.
    int last = NMB_HTTP_INCOMPLETE;
    RemoteReplyRun(std::string s, size_t p, size_t n) : stream(std::move(s)), piece(p), want(n) {
        // The reply size limit is set before any bytes arrive.
        ctx->setMaxReplySize(1024 * 1024);
    }
    void run() override {
        size_t at = 0;
        std::string message;
        while (at < stream.size()) {
            size_t n = piece ? std::min(piece, stream.size() - at) : stream.size() - at;
            // A return of 0 means a whole reply was taken; a call with no new bytes then takes the
            // next reply already buffered, until a call returns something other than 0.
            int code = ctx->absorbForTest(stream.data() + at, static_cast<unsigned>(n), &message);
            at += n;
            while (code == 0) {
                ++taken;
                code = ctx->absorbForTest(nullptr, 0, &message);
            }
            last = code;
            // Incomplete means the reader needs more bytes. Any other code stops the run, and
            // check reports that code.
            if (code != NMB_HTTP_INCOMPLETE) return;
        }
    }
    std::string check() override {
        // The stream must end on a reply boundary, so the last call must report "incomplete".
        if (last != NMB_HTTP_INCOMPLETE) return "reply code " + std::to_string(last);
        return expectCount("replies", taken, want);
    }
};

// n copies of a 40-byte reply with a two-byte body, all in one string.
std::string replies(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kSmallReply;
    return s;
}

// ---- the broker's JSON commands ----

int g_dispatched = 0;
// Keeps only the size of the list from the last call; check requires it to equal the number of
// sessions sent.
int countDispatch(const char*, const std::vector<std::string>& list) {
    g_dispatched = static_cast<int>(list.size());
    return 0;
}

struct BrokerCommandsRun : Case {
    std::string serviceBody, expireBody, monitorBody, wideBody;
    size_t n;
    // -2 until run sets each one, so a result that was never set cannot pass check.
    int serviceResult = -2, expireResult = -2, monitorResult = -2, wideResult = -2;
    explicit BrokerCommandsRun(size_t units) : n(units) {
        // A command whose services list is long; one whose object is wide
        // (the duplicate-member check looks at every name).
        serviceBody = R"({"command":"new_service","machine":[{"id":"m1","port":7000,"broker_port":9000}],"services":[)";
        // The loop runs n + 1 times, so even the 0-unit input carries one service.
        for (size_t i = 0; i <= n; ++i)
            serviceBody += (i ? "," : "") + std::string(R"({"name":"s)") + std::to_string(i) +
                           R"(","port":7001,"n_max_connections":5})";
        serviceBody += "]}";
        expireBody = R"({"command":"session_expire","sessions":[)";
        for (size_t i = 0; i < n; ++i)
            expireBody += (i ? "," : "") + std::string(R"({"ip":"10.0.0.1","port":)") + std::to_string(1 + i % 60000) +
                          R"(,"key":"k)" + std::to_string(i) + "\"}";
        expireBody += "]}";
        // The service the report is about comes last.
        monitorBody = R"({"command":"monitor","machine":[{"id":"srv1","cpu":1,"la_5min":2}],"services":[)";
        // n services on port 6000 come before the one on port 7000 that the report is read for, so
        // the reader passes over n entries before it finds a match.
        for (size_t i = 0; i < n; ++i) monitorBody += R"({"port":6000,"mem_work":1},)";
        monitorBody += R"({"port":7000,"mem_work":2048,"connections":3,"busy_thrs":1}]})";
        wideBody = R"({"command":"echo")";
        // At n = 2 the body is {"command":"echo","m0":0,"m1":1}.
        for (size_t i = 0; i < n; ++i) wideBody += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
        wideBody += "}";
    }
    void run() override {
        stNewDelService rec;
        serviceResult = readNewDelService(serviceBody.data(), serviceBody.size(), &rec);
        // Reset before the expire command, so a count left from an earlier run cannot satisfy
        // check.
        g_dispatched = 0;
        expireResult = readBalanceAnswer(expireBody.data(), expireBody.size(), countDispatch);
        stUsage u;
        MonitorReportMarks marks;
        monitorResult = readMonitorReport(monitorBody.data(), monitorBody.size(), "srv1", 7000, &u, &marks);
        stNewDelService wide;
        wideResult = readNewDelService(wideBody.data(), wideBody.size(), &wide);
    }
    std::string check() override {
        if (serviceResult != 0) return "the service command was refused";
        // At n = 0 the sessions list is empty, so the expire result is not checked.
        if (n && (expireResult != 0 || g_dispatched != static_cast<int>(n))) return "the expire command was refused";
        // The monitor reader must return 1 for machine srv1 on port 7000, the last service in the
        // list.
        if (monitorResult != 1) return "the monitor report was not read";
        if (wideResult != 0) return "the echo command was refused";
        return std::string();
    }
};

// ---- the broker defaults' text functions ----

struct BrokerConfigRun : Case {
    std::list<unsigned int> values;
    std::list<long> times;
    std::string digits;
    std::string line;
    // A zero, 16n more zeros and a 2: at n = 1 that is 18 characters, which the check requires to
    // be read as sort method 2.
    explicit BrokerConfigRun(size_t n) : digits("0" + std::string(n * 16, '0') + "2") {
        for (size_t i = 0; i < n; ++i) {
            values.push_back(static_cast<unsigned>(i));
            times.push_back(static_cast<long>(1700000000 + i));
        }
    }
    void run() override {
        // The row starts with these 6 characters, which is why the expected length starts at 6.
        line = "start:";
        broker_config::formatInfoLine(values, times, line);
        // The sort method is a static setting, so each run overwrites the same value.
        broker_config::config::setSortMethod(digits);
    }
    std::string check() override {
        if (broker_config::config::eSortMethod != 2) return "the sort method text was misread";
        size_t want = 6;
        // Each value adds 9 bytes, its digits (at least 4) and 3 more: 7 adds 16 bytes and 12345
        // adds 17.
        for (unsigned v : values) want += 9 + std::max<size_t>(4, std::to_string(v).size()) + 3;
        return expectCount("sample bytes", line.size(), want);
    }
};

// ---- the gateway's configuration reader ----

struct ConfigRun : Case {
    std::vector<std::string> lines;
    int result = -1;
    Config c;
    explicit ConfigRun(size_t n) {
        // Many lines of unknown keys and comments, known keys set again and
        // again, and one long line (a name longer than its field).
        for (size_t i = 0; i < n; ++i) {
            // Three lines per unit: an unknown key, a comment, and CLIENT_BUFFER_SIZE again,
            // alternating between 8192 and 9216.
            lines.push_back("UNKNOWN_KEY_" + std::to_string(i) + " = " + std::to_string(i));
            lines.push_back("# comment " + std::to_string(i));
            lines.push_back("CLIENT_BUFFER_SIZE " + std::to_string(8192 + (i % 2) * 1024));
        }
        // A name of 8n characters.
        lines.push_back("LOG_NAME " + std::string(n * 8, 'n'));
    }
    void run() override { result = c.initFromLines(lines); }
    std::string check() override {
        // The long name is refused (counted), everything else taken.
        if (c.CLIENT_BUFFER_SIZE == 0) return "the buffer size was not read";
        // Only the n = 0 input has a single line: the LOG_NAME line with an empty name.
        return result == 0 || lines.size() == 1 ? std::string() : "the long name was not refused";
    }
};

// ---- the text functions of the framework ----

struct UtilRun : Case {
    std::string list, binary, blanks, path;
    size_t pieces = 0, dumped = 0, trimmed = 0, compressed = 0;
    bool pathMade = false;
    size_t n;
    explicit UtilRun(size_t units) : n(units) {
        // n items, each followed by a comma; check expects n pieces, so the empty piece after the
        // last comma must not be counted.
        for (size_t i = 0; i < n; ++i) list += "item" + std::to_string(i) + ",";
        // 16n bytes, each the low byte of i * 37, so the dump meets a spread of byte values,
        // printable and not.
        for (size_t i = 0; i < n * 16; ++i) binary += static_cast<char>(i * 37);
        // 16n spaces on each side of one x. trim must leave "x" (1 byte) and compress_spaces must
        // leave " x " (3 bytes), or "x" at n = 0.
        blanks = std::string(n * 16, ' ') + "x" + std::string(n * 16, ' ');
        // n directory parts such as "d0.e/", each holding a dot, then a file name with three dots.
        for (size_t i = 0; i < n; ++i) path += "d" + std::to_string(i) + ".e/";
        path += "file.a.b.c";
    }
    void run() override {
        pieces = nmb_util::split(list, ',', true).size();
        dumped = nmb_util::printMessageToRead(binary.data(), static_cast<unsigned>(binary.size())).size();
        // trim and compress_spaces each get a copy, so the input built outside the measured call
        // is not altered.
        std::string t = blanks;
        trimmed = nmb_util::trim(t).size();
        std::string c = blanks;
        compressed = nmb_util::compress_spaces(c).size();
        // The path makepath returns is released with delete[].
        char* made = nmb_util::makepath(path.c_str(), "x");
        pathMade = made != nullptr;
        delete[] made;
    }
    std::string check() override {
        std::string e = expectCount("pieces", pieces, n);
        // At n > 0 the dump must be at least as long as its input.
        if (e.empty() && n && dumped < binary.size()) e = "the dump is short";
        if (e.empty()) e = expectCount("trimmed", trimmed, 1);
        if (e.empty()) e = expectCount("compressed", compressed, n ? 3 : 1);
        if (e.empty() && !pathMade) e = "no path";
        return e;
    }
};

// ---- a connection's shared-memory ring (records another process wrote) ----

// Plays the sender from the reader's thread: whenever the reader is about
// to receive or to wait, as much of the stream as the ring has room for
// goes in at the writer's counter.
struct RingWriter {
    // A second mapping of the ring's shared memory, control area first, through which the test
    // writes as the other process would.
    IpcSharedMemory* view = nullptr;
    uint32_t cap = 0;
    const std::string* stream = nullptr;
    size_t at = 0;
    // The writer's position runs from 0 to 2 * cap - 1 rather than 0 to cap - 1, so a full ring
    // (cap bytes used) differs from an empty one.
    uint32_t tail = 0;
    ExecutionInfo info;
    void turn() {
        uint32_t head = 0;
        // The reader's head is read from the shared control area on every turn, since the reader
        // moves it as it takes bytes.
        view->read(&info, &head, IpcRing::kHeadAt, sizeof head);
        // Used bytes in the doubled range: with cap 255, head 400 and tail 100, 100 + 510 - 400 =
        // 210 bytes are used and 45 are free.
        uint32_t used = tail >= head ? tail - head : tail + 2 * cap - head;
        // Writes as much of the rest of the stream as the free room allows, possibly part of a
        // record.
        size_t n = std::min<size_t>(cap - used, stream->size() - at);
        if (n == 0) return;
        // The data offset is the position modulo cap, since the position is always below 2 * cap.
        uint32_t off = tail >= cap ? tail - cap : tail;
        // Writes up to the end of the data area, and the rest from its start. With cap 255, offset
        // 250 and 20 bytes, 5 go at 250 and 15 at 0.
        uint32_t first = static_cast<uint32_t>(std::min<size_t>(n, cap - off));
        view->write(&info, stream->data() + at, IpcRing::kControlSize + off, first);
        if (n > first)
            view->write(&info, stream->data() + at + first, IpcRing::kControlSize, static_cast<uint32_t>(n - first));
        at += n;
        // The position moves on modulo 2 * cap: 250 + 20 gives 270, and 500 + 20 gives 10.
        tail = tail + static_cast<uint32_t>(n) >= 2 * cap ? tail + static_cast<uint32_t>(n) - 2 * cap
                                                          : tail + static_cast<uint32_t>(n);
        // The tail is published only after the bytes are in place, so the reader never sees a
        // position whose bytes have not been written.
        view->write(&info, &tail, IpcRing::kTailAt, sizeof tail);
        // Clears the messages the writes left in info, so they do not build up over thousands of
        // turns.
        info.m_messages.clear();
    }
};

// Set only for the duration of RingRun::run; the wait hook does nothing while it is null.
RingWriter* g_ringWriter = nullptr;
// Called by IpcRing through the hook that run installs. It refills only for a ring whose creator()
// is true, so a ring of which that is false never makes the writer write.
void onRingWait(IpcRing* ring) {
    if (g_ringWriter != nullptr && ring->creator()) g_ringWriter->turn();
}

struct RingRun : Case {
    std::string name;
    uint32_t cap;
    std::string stream;
    size_t want, wantBytes;
    size_t records = 0, bytes = 0;
    ExecutionInfo info;
    IpcRing rx;
    IpcSharedMemory view;
    RingWriter writer;
    RingRun(size_t n, size_t recordBytes, uint32_t ringSize) : cap(ringSize), want(n), wantBytes(n * recordBytes) {
        // Each ring name takes the process id and a per-process serial, so successive cases do not
        // open the same shared memory.
        static int serial = 0;
        name = "bp" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        for (size_t i = 0; i < n; ++i) {
            // Each record is a header of type IPC::DATA with its length and index, followed by its
            // bytes, with letters cycling from a to z.
            IpcRing::HEADER h{IPC::DATA, recordBytes, i};
            stream.append(reinterpret_cast<const char*>(&h), sizeof h);
            stream.append(recordBytes, static_cast<char>('a' + i % 26));
        }
        // The receiver creates a ring of cap data bytes, and the view maps the same name with the
        // control area added, the size that the writer's offsets assume.
        if (!rx.open(&info, true, name.c_str(), cap, false, true) ||
            !view.open(&info, false, false, name.c_str(), cap + IpcRing::kControlSize))
            die("cannot make the ring " + name);
        // Clears what opening left in the shared info, so later checks start without it.
        info.m_messages.clear();
        writer.view = &view;
        writer.cap = cap;
        writer.stream = &stream;
    }
    // The receiver is shut down before the view is closed.
    ~RingRun() override {
        rx.shutDown(&info);
        view.close(&info);
    }
    void run() override {
        g_ringWriter = &writer;
        // Records larger than the ring arrive only because the hook refills the ring while the
        // receiver waits for more bytes.
        IpcRing::setWaitHookForTest(&onRingWait);
        while (records < want) {
            writer.turn();
            Message_t m;
            ExecutionInfo ri;
            // A zero timeout; a failure or a zero-size message ends the loop, and check then
            // reports the short count.
            bool ok = rx.receive(&ri, &m, 0);
            size_t got = ok ? m.m_size : 0;
            // The receiver allocates each message's data, so each one is freed before the next
            // receive.
            m.freeDataBuffer();
            if (!ok || got == 0) break;
            ++records;
            bytes += got;
        }
        // The hook and the writer are removed before run returns, so another case's ring is never
        // refilled by this one.
        IpcRing::setWaitHookForTest(nullptr);
        g_ringWriter = nullptr;
    }
    std::string check() override {
        std::string e = expectCount("records", records, want);
        return e.empty() ? expectCount("record bytes", bytes, wantBytes) : e;
    }
};

// ---------------------------------------------------------------------------
// The shapes.

struct Workload {
    // Matched by --only against its beginning, and printed by --list.
    const char* name;
    const char* shape;
    // The n of the smaller measured input is units times --scale, but at least 1; the larger input
    // uses 4n.
    size_t units;  // of the smaller input
    // Builds the case for a unit count; it is called anew for every run, so no state carries over
    // from one run to the next.
    std::function<std::unique_ptr<Case>(size_t)> make;
};

// Wraps a new T as a Case, forwarding the constructor's arguments.
template <typename T, typename... A>
std::unique_ptr<Case> make(A&&... a) {
    return std::unique_ptr<Case>(new T(std::forward<A>(a)...));
}

// Built once, on the first call. Its order is the order in which shapes are listed and run.
const std::vector<Workload>& workloads() {
    static const std::vector<Workload> list = {
        {"http_message.form_fields", "a form body of n fields of distinct names", 2000,
         [](size_t n) { return make<HttpMessageWhole>(formRequest(formBody(n)), n, 3); }},
        {"http_message.headers", "a response of n header fields of distinct names", 1500,
         [](size_t n) {
             // n headers plus Content-Length give n + 1 headers, and the empty body gives no
             // fields.
             return make<HttpMessageWhole>("HTTP/1.1 200 OK\r\n" + headerLines(n) + "Content-Length: 0\r\n\r\n", 0,
                                           n + 1);
         }},
        {"http_message.pieces", "one form value of 64n bytes in 16-byte parse calls", 200,
         [](size_t n) { return make<HttpMessagePieces>(n); }},
        {"http_message.messages", "a message of 1,000 fields, then n small messages", 1000,
         [](size_t n) { return make<HttpMessageSequence>(n); }},
        {"http_parser.headers", "a request of n header fields of distinct names", 1500,
         [](size_t n) {
             // One request of n header fields and an empty body.
             return make<HttpParserRun>("GET / HTTP/1.1\r\n" + headerLines(n) + "\r\n", 1, n, 0, 0);
         }},
        {"http_parser.form_fields", "a form body of n fields of distinct names", 2000,
         [](size_t n) { return make<HttpParserRun>(formRequest(formBody(n)), 1, 3, n, formBody(n).size()); }},
        {"http_parser.messages", "n small requests in one buffer", 4000,
         [](size_t n) {
             std::string s;
             for (size_t i = 0; i < n; ++i) s += "GET /a?x=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
             // At n = 0 the input is empty and nothing is parsed, so 0 headers and 0 fields are
             // expected. Otherwise the last request has one header (Host) and one field (x).
             return make<HttpParserRun>(s, n, n ? 1 : 0, n ? 1 : 0, 0);
         }},
        {"http_parser.chunks", "a chunked body of n one-byte chunks", 8000,
         [](size_t n) { return make<HttpParserRun>(chunkedRequest(n), 1, 2, 0, n); }},
        {"framing.small_frames", "n frames of 3 bytes, in reads of the size the layer asks for", 20000,
         [](size_t n) { return make<FramingRun>(frames(n, 3), false, n, 3 * n); }},
        {"framing.one_read", "n frames of 3 bytes in one read", 4000,
         [](size_t n) { return make<FramingRun>(frames(n, 3), true, n, 3 * n); }},
        {"framing.long_frame", "one frame of 64(n + 1) bytes in 64-byte reads", 4000,
         [](size_t n) {
             // At least 64 bytes, so even the 0-unit baseline carries one frame.
             const size_t len = 64 * (n + 1);
             // A byte of 4, the length in four bytes (most significant first), then the payload.
             std::string s = "\x04" + std::string(1, static_cast<char>(len >> 24)) + static_cast<char>(len >> 16) +
                             static_cast<char>(len >> 8) + static_cast<char>(len) + std::string(len, 'x');
             // Reads of 64 bytes: the stream cut by the feeder, not by the
             // layer's read size.
             struct Small : FramingRun {
                 using FramingRun::FramingRun;
                 // Hands over 64 bytes at each open read, whatever size the layer asked for, so a
                 // long frame arrives in many small reads.
                 void run() override {
                     size_t at = 0;
                     fed = true;
                     while (at < stream.size() && fed) {
                         rig.chain->drain();
                         // A chain that stops asking for reads before the stream ends fails the
                         // run.
                         if (!rig.ctx.readOpen) {
                             fed = false;
                             break;
                         }
                         size_t k = std::min<size_t>(64, stream.size() - at);
                         rig.ctx.readOpen = false;
                         complete(*rig.chain, rig.ctx.readId, MSG_READ, &stream[at], static_cast<unsigned>(k));
                         at += k;
                     }
                     // Runs the deferred work the last read left, so that the payload reaches the
                     // context before check.
                     rig.chain->drain();
                     fed = fed && !rig.ctx.failed;
                 }
             };
             // The whole frame must come out as one payload of len bytes.
             return make<Small>(s, false, 1, len);
         }},
        {"websocket.small_frames", "n masked 4-byte frames and a ping every 8, in one piece", 8000,
         [](size_t n) { return make<WebSocketRun>(smallWsFrames(n), 0, n + n / 8, 1024 * 1024); }},
        {"websocket.fragments", "one message of n 8-byte fragments, in 7-byte pieces", 4000,
         [](size_t n) { return make<WebSocketRun>(fragmentedWsMessage(n), 7, n ? 1 : 0, 64 * 1024 * 1024); }},
        {"upload.slices", "n slices of 16 bytes", 2000, [](size_t n) { return make<UploadRun>(n); }},
        {"remote_reply.replies", "n small replies in one piece", 2000,
         [](size_t n) { return make<RemoteReplyRun>(replies(n), 0, n); }},
        {"remote_reply.pieces", "one reply of n header fields in 16-byte pieces", 1500,
         [](size_t n) {
             // One reply of n header fields and a two-byte body, which the reader takes in 16-byte
             // pieces.
             std::string r = "HTTP/1.1 200 OK\r\n" + headerLines(n) + "Content-Length: 2\r\n\r\n{}";
             return make<RemoteReplyRun>(r, 16, 1);
         }},
        {"broker_commands.lists", "commands with lists of n elements and an object of n members", 500,
         [](size_t n) { return make<BrokerCommandsRun>(n); }},
        {"broker_config.samples", "a statistics row of n samples and a sort text of 16n digits", 4000,
         [](size_t n) { return make<BrokerConfigRun>(n); }},
        {"config.lines", "3n configuration lines and one of 8n characters", 2000,
         [](size_t n) { return make<ConfigRun>(n); }},
        {"util.texts", "texts of n pieces for split, dump, trim, compress and makepath", 4000,
         [](size_t n) { return make<UtilRun>(n); }},
        {"ipc_ring.records", "n records of 8 bytes through a ring of 3840 bytes", 4000,
         [](size_t n) { return make<RingRun>(n, 8, 3840); }},
        {"ipc_ring.long_records", "n records of 1,000 bytes through a ring of 255 bytes", 400,
         [](size_t n) { return make<RingRun>(n, 1000, 255); }},
        {"tls_server.records", "n records of one small frame each, in reads of the size the layer asks for", 2000,
         [](size_t n) { return make<TlsRun>(n, false); }},
        {"tls_server.one_read", "n records of one small frame each, in one read", 2000,
         [](size_t n) { return make<TlsRun>(n, true); }},
    };
    return list;
}

// The measured call: the instruction count takes what runs inside it.
extern "C" __attribute__((noinline)) void bench_parsers_measured(Case* c) {
    // The instruction count covers this call and everything it calls.
    c->run();
    // The empty statement after the call keeps the call from being the last thing this function
    // does, so it stays a call inside the counted function and is not turned into a jump out of
    // it.
    __asm__ __volatile__("" ::: "memory");
}

// CLOCK_THREAD_CPUTIME_ID counts only this thread's CPU time, so time spent waiting for a
// processor does not count.
double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One run of a size; the CPU seconds of the measured call.
double runOnce(const Workload& w, size_t units) {
    // The case is built before the clock is read, so building the input is not counted.
    std::unique_ptr<Case> c = w.make(units);
    double t0 = threadCpuSeconds();
    bench_parsers_measured(c.get());
    double t = threadCpuSeconds() - t0;
    // Checked after the clock is read, so checking is not counted either. A failed check throws,
    // which ends the measurement of this shape.
    std::string why = c->check();
    if (!why.empty()) throw Failure{std::string(w.name) + " at " + std::to_string(units) + " units: " + why};
    return t;
}

// readlink does not add a terminating zero, so one byte is kept free for it. The path is used to
// start this program again under valgrind.
std::string selfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) die("cannot find this program");
    buf[n] = 0;
    return buf;
}

// True when built with AddressSanitizer or ThreadSanitizer, detected through GCC's macros or
// through Clang's __has_feature.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Whether valgrind can count this program's instructions.
bool valgrindUsable() {
    // Only a 64-bit build without sanitizers qualifies; then valgrind must be found and must run.
    if (sizeof(void*) != 8 || sanitized()) return false;
    return std::system("valgrind --version >/dev/null 2>&1") == 0;
}

// The instructions executed inside the measured call of one run under
// callgrind.
uint64_t instructions(const Workload& w, size_t units) {
    // One output file per shape and size, with the child's output in a .log file next to it.
    std::string file = g_tmp + "/callgrind." + w.name + "." + std::to_string(units);
    std::string log = file + ".log";
    // The child is this program with --once, so it builds and checks one case. Only the time
    // inside bench_parsers_measured is counted, and the output is written uncompressed so that its
    // lines can be read directly.
    std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=" + file +
                      " --toggle-collect=bench_parsers_measured --dump-line=no --compress-strings=no "
                      "--compress-pos=no " + selfPath() + " --once " + w.name + " " + std::to_string(units) + " >" +
                      log + " 2>&1";
    int rc = std::system(cmd.c_str());
    FILE* f = std::fopen(file.c_str(), "r");
    // A failing child or a missing output file throws a Failure that carries the child's log.
    if (rc != 0 || !f) {
        std::string text;
        if (FILE* l = std::fopen(log.c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, l)) text += buf;
            std::fclose(l);
        }
        if (f) std::fclose(f);
        throw Failure{std::string("the run of ") + w.name + " at " + std::to_string(units) +
                      " units under callgrind failed:\n" + text};
    }
    char line[4096];
    uint64_t total = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        // A totals line is taken wherever it appears; a summary line only while nothing has been
        // found yet. So with "summary: 123" followed by "totals: 120", the result is 120.
        if (std::strncmp(line, "totals:", 7) == 0 || (!found && std::strncmp(line, "summary:", 8) == 0)) {
            // The number follows the seven- or eight-character label; strtoull skips the spaces
            // before it.
            total = std::strtoull(line + (line[0] == 't' ? 7 : 8), nullptr, 10);
            found = true;
        }
    }
    std::fclose(f);
    if (!found) throw Failure{"no instruction total in " + file};
    return total;
}

void printLoad() {
    double load[3] = {0, 0, 0};
    // The 1-, 5- and 15-minute load averages are printed only when all three could be read.
    if (getloadavg(load, 3) == 3)
        std::fprintf(g_out, "load average %.2f %.2f %.2f, %ld processors\n", load[0], load[1], load[2],
                     sysconf(_SC_NPROCESSORS_ONLN));
}

// Exit status 2, as the file's comment gives for a wrong argument.
void usageError(const std::string& why) {
    std::fprintf(g_err, "bench_parsers: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

// Rejects an empty text, trailing characters, an out-of-range value, a leading '-' (which strtoull
// would otherwise turn into a very large number) and anything above 100,000,000. "-1" and "12x"
// both fail.
bool parseSize(const char* text, size_t& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || *end || text[0] == '-' || v > 100000000ull) return false;
    out = static_cast<size_t>(v);
    return true;
}

// The range test is written as a negation, so NaN, which fails every comparison, is rejected too.
bool parseDouble(const char* text, double& out, double min, double max) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno || *end || !(v >= min && v <= max)) return false;
    out = v;
    return true;
}

// The log writer that drops every line.
void dropLine(const char*, unsigned) {}

}  // namespace

int main(int argc, char** argv) {
    // Installs the protocols before any chain is built.
    nmb::protocols::install();
    std::vector<std::string> only;
    std::string measure;
    size_t rounds = 5;
    // Zero means "not given": the bound is then chosen once the measure is known.
    double bound = 0;
    double scale = 1;
    bool list = false;
    std::string onceName;
    size_t onceUnits = 0;
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves past it; a missing value ends with status 2.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) usageError(a + " needs " + what);
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--only") {
            std::string v = value("a name");
            // Splits at commas and skips empty names, so "a,,b" gives a and b.
            for (size_t from = 0; from <= v.size();) {
                size_t comma = v.find(',', from);
                if (comma == std::string::npos) comma = v.size();
                if (comma > from) only.push_back(v.substr(from, comma - from));
                from = comma + 1;
            }
        } else if (a == "--measure") {
            measure = value("cpu or instructions");
            if (measure != "cpu" && measure != "instructions") usageError("unknown measure " + measure);
        } else if (a == "--rounds") {
            if (!parseSize(value("a count"), rounds) || rounds == 0 || rounds > 1000) usageError("bad round count");
        } else if (a == "--bound") {
            if (!parseDouble(value("a ratio"), bound, 1.0, 1e6)) usageError("bad bound");
        } else if (a == "--scale") {
            if (!parseDouble(value("a factor"), scale, 0.001, 1000)) usageError("bad scale");
        } else if (a == "--list") {
            list = true;
        } else if (a == "--once") {
            once = true;
            onceName = value("a name");
            if (!parseSize(value("a unit count"), onceUnits)) usageError("bad unit count");
        } else {
            usageError("unknown argument " + a);
        }
    }

    if (list) {
        for (const Workload& w : workloads()) std::printf("%-26s %6zu  %s\n", w.name, w.units, w.shape);
        return 0;
    }
    std::vector<const Workload*> chosen;
    for (const Workload& w : workloads()) {
        bool take = only.empty();
        // A name is taken when it begins with any --only text, so "framing" selects all three
        // framing shapes.
        for (const std::string& o : only) take = take || std::strncmp(w.name, o.c_str(), o.size()) == 0;
        if (take) chosen.push_back(&w);
    }
    for (const std::string& o : only) {
        bool known = false;
        for (const Workload& w : workloads()) known = known || std::strncmp(w.name, o.c_str(), o.size()) == 0;
        // Every --only text must match at least one shape, else the program exits with status 2.
        if (!known) usageError("no shape is named " + o);
    }
    // --once ignores --only and takes only the shape whose name matches exactly.
    if (once) {
        chosen.clear();
        for (const Workload& w : workloads())
            if (onceName == w.name) chosen.push_back(&w);
        if (chosen.empty()) usageError("no shape is named " + onceName);
    }

    // The report keeps the real output; what parsers print goes nowhere.
    g_out = fdopen(dup(1), "w");
    g_err = fdopen(dup(2), "w");
    int devnull = open("/dev/null", O_WRONLY);
    if (!g_out || !g_err || devnull < 0) return 1;
    dup2(devnull, 1);
    dup2(devnull, 2);
    nmb_util::setSystemLogPath("/nonexistent/bench_parsers");
    // Every log level is on, and all lines go to the writer that drops them.
    log_nmb::init(127, false, dropLine, 0, 0);
    // mkdtemp replaces the X's in place and creates the directory.
    char dirTemplate[] = "/tmp/bench_parsers_XXXXXX";
    if (!mkdtemp(dirTemplate)) die("cannot make a directory");
    g_tmp = dirTemplate;

    // The path the callgrind child takes: one run and its check, with nothing printed unless the
    // check fails, and exit status 1 on failure.
    if (once) {
        int rc = 0;
        try {
            runOnce(*chosen[0], onceUnits);
        } catch (const Failure& f) {
            std::fprintf(g_err, "bench_parsers: %s\n", f.why.c_str());
            rc = 1;
        }
        removeTree(g_tmp);
        return rc;
    }

    if (measure.empty()) measure = valgrindUsable() ? "instructions" : "cpu";
    // An explicit request for instructions where valgrind cannot run ends with status 1.
    if (measure == "instructions" && !valgrindUsable()) die("valgrind cannot run this program here");
    bool counting = measure == "instructions";
    if (bound == 0) bound = counting ? 5.0 : 8.0;
    // The allocator settings apply only to CPU timing. The callgrind child leaves through the
    // --once path above, before this point.
    if (!counting) {
        // Large blocks from the heap and freed memory kept: otherwise a
        // block above the allocator's threshold comes fresh from the kernel
        // in every run, and its page faults (costly on a virtual machine)
        // would be counted as the parser's time.
        mallopt(M_MMAP_THRESHOLD, sizeof(void*) == 8 ? 32 * 1024 * 1024 : 16 * 1024 * 1024);
        // Freed memory is never handed back to the kernel, so later runs reuse pages that are
        // already mapped.
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
    }
    printLoad();
    std::fprintf(g_out, "cost: %s; growth = cost(4n) / cost(n)%s; bound %.1f\n",
                 counting ? "instructions under callgrind" : "thread CPU time, least of the rounds",
                 counting ? " (the cost at n = 0 taken out of both)" : "", bound);
    std::fprintf(g_out, "%-26s %7s %16s %16s %8s\n", "shape", "n", counting ? "cost(n)" : "cost(n) ms",
                 counting ? "cost(4n)" : "cost(4n) ms", "growth");
    std::fflush(g_out);
    int status = 0;
    for (const Workload* w : chosen) {
        // The value is truncated, then raised to 1: 400 units at scale 0.001 give 0.4, which
        // becomes 1.
        size_t n = static_cast<size_t>(static_cast<double>(w->units) * scale);
        if (n == 0) n = 1;
        double small = 0, large = 0;
        try {
        if (counting) {
            // The 0-unit run's count is taken out of both sizes, so the fixed cost of setting up
            // does not hide the growth.
            double base = static_cast<double>(instructions(*w, 0));
            small = static_cast<double>(instructions(*w, n)) - base;
            large = static_cast<double>(instructions(*w, 4 * n)) - base;
        } else {
            // The warm-up time is discarded, but its check still counts: a failure there ends this
            // shape.
            runOnce(*w, n);  // warm-up
            double bestSmall = 1e30, bestLarge = 1e30;
            for (size_t r = 0; r < rounds; ++r) {
                // Alternating which size runs first in each round, so neither size always runs
                // after the other.
                if (r % 2 == 0) {
                    bestSmall = std::min(bestSmall, runOnce(*w, n));
                    bestLarge = std::min(bestLarge, runOnce(*w, 4 * n));
                } else {
                    bestLarge = std::min(bestLarge, runOnce(*w, 4 * n));
                    bestSmall = std::min(bestSmall, runOnce(*w, n));
                }
            }
            // Both minimums are converted to milliseconds for the report.
            small = bestSmall * 1000;
            large = bestLarge * 1000;
        }
        } catch (const Failure& f) {
            std::fprintf(g_out, "%-26s %7zu  failed: %s\n", w->name, n, f.why.c_str());
            std::fflush(g_out);
            status = 1;
            continue;
        }
        // A cost of zero or less for the smaller size gives a growth of 1e9, above any bound
        // --bound accepts, so the shape fails. With instruction counts of 1,000,000 and 4,300,000,
        // the growth is 4.30, within the bound of 5.
        double growth = small > 0 ? large / small : 1e9;
        bool ok = growth <= bound;
        if (!ok) status = 1;
        if (counting)
            std::fprintf(g_out, "%-26s %7zu %16.0f %16.0f %8.2f%s\n", w->name, n, small, large, growth,
                         ok ? "" : "  beyond the bound");
        else
            std::fprintf(g_out, "%-26s %7zu %16.3f %16.3f %8.2f%s\n", w->name, n, small, large, growth,
                         ok ? "" : "  beyond the bound");
        std::fflush(g_out);
    }
    // The temporary directory is removed on the normal exit too; the status is 1 if any shape
    // failed or went beyond the bound.
    removeTree(g_tmp);
    return status;
}
