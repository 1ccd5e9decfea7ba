// broker_sim: the broker server simulator as a program. Prints "port N"
// once it listens and runs until SIGINT or SIGTERM.
#include "tools/sim/broker_sim.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The same help text is printed after any argument error.
const char* kUsage =
    "usage: broker_sim [options]\n"
    "  --port N                 listen port; 0 (default) takes any and prints it as \"port N\"\n"
    "  --bind ADDR              listen address (default 127.0.0.1)\n"
    "  --mode MODE              echo (default), sink, source or raw\n"
    "  --source-bytes N         data bytes each session gets in source mode\n"
    "  --max-body N             largest body sent (default 1934)\n"
    "  --max-gateway-body N     largest gateway data body without a violation (default 398)\n"
    "  --first-session-id N     first session id (default 10000001)\n"
    "  --keep-received N        received bytes kept per session (default 0)\n"
    "  --close-after-received N close the link after N more data bytes received\n"
    "  --count-cut-message      the message cut by --close-after-received counts up to the cut\n"
    "  --close-after-sent N     close the link after N more data bytes sent\n"
    "  --stall                  read and answer nothing\n"
    "  --refuse                 accept and close at once\n"
    "  --handshake-delay-ms N   wait before each handshake reply\n"
    "  --bad-sequence N, --bad-total N, --bad-body-size N, --bad-digits N,\n"
    "  --bad-type N, --bad-session-id N\n"
    "                           spoil the next N messages sent\n"
    "  --bad-initial-reply      the first '|' carries a wrong marker\n"
    "  --bad-recover-reply WHAT the first 'z' is wrong: marker, connection-id, uuid or too-big\n"
    "  --bad-recover-reply-total R  that wrong 'z' (marker, connection-id, uuid) carries R\n"
    "  --close-on-recover N     close the link after each of the next N '}', unanswered\n"
    "  --cut-recover-reply N    send half of each of the next N 'z', then close the link\n"
    "  --slow-recover-reply N   the next N 'z' wait --slow-recover-reply-ms first\n"
    "  --slow-recover-reply-ms N\n"
    "  --quiet                  no event lines on standard error\n";

// Parses text as an unsigned decimal no larger than max into *value. It fails on null or empty
// text, on trailing characters, on a leading minus that strtoull would otherwise wrap, and on
// overflow, which strtoull reports through errno. For example, "70000" with max 65535 fails and
// "65535" passes.
bool number(const char* text, uint64_t max, uint64_t* value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) return false;
    *value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    broker_sim::Options o;
    // Received bytes are not kept unless --keep-received asks for them.
    o.keepReceivedBytes = 0;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Holds the option's value, or null when the option is the last argument, in which case
        // num reports a missing number.
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t v = 0;
        // Parses the current option's value within max, consumes it by advancing i, and exits with
        // status 2 when the value is bad or missing.
        auto num = [&](uint64_t max) {
            if (!number(next, max, &v)) {
                std::fprintf(stderr, "broker_sim: %s needs a number up to %llu\n%s", a.c_str(),
                             static_cast<unsigned long long>(max), kUsage);
                std::exit(2);
            }
            ++i;
            return v;
        };
        broker_sim::Faults& f = o.faults;
        // The string options --bind, --mode and --bad-recover-reply consume their value only when
        // it is present. --mode and --bad-recover-reply also need it to parse; otherwise they fall
        // through to the final branch as a bad argument.
        if (a == "--port") o.port = static_cast<uint16_t>(num(65535));
        else if (a == "--bind" && next) o.bindAddress = argv[++i];
        else if (a == "--mode" && next && broker_sim::parseMode(next, &o.mode)) ++i;
        else if (a == "--source-bytes") o.sourceBytes = num(UINT64_MAX);
        else if (a == "--max-body") o.maxBodySize = static_cast<uint32_t>(num(999999));
        else if (a == "--max-gateway-body") o.maxGatewayBodySize = static_cast<uint32_t>(num(999999));
        else if (a == "--first-session-id") o.firstSessionId = static_cast<uint32_t>(num(99999999));
        else if (a == "--keep-received") o.keepReceivedBytes = static_cast<size_t>(num(SIZE_MAX));
        else if (a == "--close-after-received") f.closeAfterReceived = static_cast<int64_t>(num(INT64_MAX));
        else if (a == "--count-cut-message") f.countCutMessage = true;
        else if (a == "--close-after-sent") f.closeAfterSent = static_cast<int64_t>(num(INT64_MAX));
        else if (a == "--stall") f.stall = true;
        else if (a == "--refuse") f.refuse = true;
        else if (a == "--handshake-delay-ms") f.handshakeDelayMs = static_cast<int>(num(3600000));
        else if (a == "--bad-sequence") f.badSequence = static_cast<uint32_t>(num(UINT32_MAX));
        else if (a == "--bad-total") f.badTotal = static_cast<uint32_t>(num(UINT32_MAX));
        else if (a == "--bad-body-size") f.badBodySize = static_cast<uint32_t>(num(UINT32_MAX));
        else if (a == "--bad-digits") f.badDigits = static_cast<uint32_t>(num(UINT32_MAX));
        else if (a == "--bad-type") f.badType = static_cast<uint32_t>(num(UINT32_MAX));
        else if (a == "--bad-session-id") f.badSessionId = static_cast<uint32_t>(num(UINT32_MAX));
        else if (a == "--bad-initial-reply") f.badInitialReply = true;
        else if (a == "--bad-recover-reply" && next && broker_sim::parseBadReply(next, &f.badRecoverReply)) ++i;
        else if (a == "--bad-recover-reply-total") f.badRecoverReplyTotal = static_cast<int64_t>(num(UINT32_MAX));
        else if (a == "--close-on-recover") f.closeOnRecoverHandshake = static_cast<uint32_t>(num(UINT32_MAX));
        else if (a == "--cut-recover-reply") f.cutRecoverReply = static_cast<uint32_t>(num(UINT32_MAX));
        else if (a == "--slow-recover-reply") f.slowRecoverReplies = static_cast<uint32_t>(num(UINT32_MAX));
        else if (a == "--slow-recover-reply-ms") f.slowRecoverReplyMs = static_cast<int>(num(3600000));
        else if (a == "--quiet") quiet = true;
        else {
            // Unknown options, and string options whose value is missing or rejected, end here
            // with status 2.
            std::fprintf(stderr, "broker_sim: bad argument %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // Without --quiet, each simulator event line goes to standard error with a "broker_sim:"
    // prefix.
    if (!quiet) o.log = [](const std::string& line) { std::fprintf(stderr, "broker_sim: %s\n", line.c_str()); };

    // The signals are taken by sigwait below; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask must be in place before sim.start, because only threads created afterwards take it.
    // A thread without it could receive the signal, and the default action would end the process
    // before the summary is printed.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    broker_sim::BrokerSim sim(o);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "broker_sim: %s\n", error.c_str());
        return 1;
    }
    // The "port N" line is flushed at once, because a parent reading through a pipe would
    // otherwise wait for a full buffer. With --port 0 this line is the only way to learn the port.
    std::printf("port %u\n", static_cast<unsigned>(sim.port()));
    std::fflush(stdout);

    int sig = 0;
    // sigwait returns non-zero only on error, so the loop retries until one of the two signals is
    // taken and its number is stored in sig.
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    sim.stop();

    // The summary line names the signal and the simulator's totals and is printed to standard
    // error even with --quiet.
    const broker_sim::Counters c = sim.counters();
    std::fprintf(stderr,
                 "broker_sim: %s; connections %llu, sessions %llu, recoveries %llu, probes %llu, "
                 "violations %llu, raw bytes %llu\n",
                 strsignal(sig), static_cast<unsigned long long>(c.connectionsAccepted),
                 static_cast<unsigned long long>(c.sessionsCreated), static_cast<unsigned long long>(c.recoveries),
                 static_cast<unsigned long long>(c.probesAnswered), static_cast<unsigned long long>(c.violations),
                 static_cast<unsigned long long>(c.rawBytesEchoed));
    // Exits 0 after a stop by signal; status 1 is used for start failures and 2 for bad arguments.
    return 0;
}
