// The threads a broker program starts on its connections: the echo
// thread, the balance thread and the rule server's command thread. Each
// ends when its context is freed or taken for another connection (its id
// changed), so that a stopped or reused context is never driven again.
#define NMB_LOG_TAG "SIF"

#include "broker/common/broker_threads.h"

#include <cstdio>
#include <cstring>

#include "broker/common/balance_answer.h"
#include "broker/common/broker_globals.h"
#include "broker/common/service_commands.h"
#include "broker/common/zepra_contexts.h"
#include "nmb/base/log.h"
#include "nmb/base/util.h"

namespace {

// A context stays ours while it is not free and still carries the id read when the thread started;
// taking it for another connection changes the id.
bool stillOurs(Context_ZEPRA_t* ctx, uint32_t id) {
    return ctx->m_status.load() != CTX_FREE && ctx->m_id.load() == id;
}

// Gives log lines and %s an empty text instead of a null pointer.
const char* sidOf(Context_ZEPRA_t* ctx) { return ctx->getSId() != nullptr ? ctx->getSId() : ""; }

// Sleeps ms milliseconds in short steps, returning early once the context
// is no longer ours.
void pause(Context_ZEPRA_t* ctx, uint32_t id, unsigned ms) {
    // The 100 ms steps bound how long a freed or reused context keeps this thread asleep. Example:
    // 250 ms sleeps 100, 100 and then 50, checking the context before each step.
    while (ms > 0 && stillOurs(ctx, id)) {
        unsigned step = ms < 100 ? ms : 100;
        nmb_util::millisleep(static_cast<int>(step));
        ms -= step;
    }
}

}  // namespace

// Each round sends an echo, waits for its reply and then pauses for the interval. With a null
// reader, waitResponse gives 0 once a reply was delivered and -1 when none came or this thread
// never took the request locks.
void sendEchoMessage(Context_ZEPRA_t* ctx) {
    NMB_LOG(LOG_D) << "starting echo thread " << sidOf(ctx);
    uint32_t id = ctx->m_id.load();
    unsigned interval = ctx->getEchoInterval();
    pause(ctx, id, 500);
    while (stillOurs(ctx, id)) {
        std::string msg = echoMessage(false);
        // The send result is not checked; a refused send shows up as the -1 of the waitResponse
        // that follows.
        ctx->sendRequest(msg.data(), static_cast<unsigned>(msg.size()), true);
        int r = ctx->waitResponse(nullptr, nullptr);
        if (r < 0)
            std::fprintf(stderr, "[%s:%04d] %10p (%s|%d) (%lu) error sending echo\n", "SIF", __LINE__,
                         static_cast<void*>(ctx), sidOf(ctx), ctx->getType(),
                         brokerThreadNumber());
        pause(ctx, id, interval);
    }
    NMB_LOG(LOG_D) << "stopping echo thread " << sidOf(ctx);
}

void* threadEchoService(void* arg) {
    if (arg != nullptr) sendEchoMessage(static_cast<Context_ZEPRA_t*>(arg));
    return reinterpret_cast<void*>(-1);
}

// s is read on every round and must outlive the thread. A null dispatcher still lets the echoes
// run, but funcEchoCmdService refuses any list that comes back.
void* threadBalanceService(void* arg) {
    stBalanceService* s = static_cast<stBalanceService*>(arg);
    if (s == nullptr || s->ctx == nullptr) return nullptr;
    Context_ZEPRA_t* ctx = s->ctx;
    NMB_LOG(LOG_D) << "starting echo/command thread " << sidOf(ctx);
    if (s->dispatcher == nullptr) NMB_LOG(LOG_E) << "balance thread without a dispatcher: lists will be refused";
    uint32_t id = ctx->m_id.load();
    unsigned interval = ctx->getEchoInterval();
    while (stillOurs(ctx, id)) {
        std::string msg = echoMessage(true);
        ctx->sendRequest(msg.data(), static_cast<unsigned>(msg.size()), true);
        // The result is ignored: refused answers are logged by the reader or by waitResponse, and
        // the loop goes on.
        ctx->waitResponse(funcEchoCmdService, s);
        pause(ctx, id, interval);
    }
    NMB_LOG(LOG_D) << "stopping echo/command thread" << sidOf(ctx);
    return nullptr;
}

// Each round sends the previous round's answer and then reads the next command. The first round
// has an empty answer, which sendRequest does not write, but it still takes the request locks, so
// waitResponse can read the first command.
void threadFunctionForCommandConnection(Context_ZEPRA_t* ctx) {
    uint32_t id = ctx->m_id.load();
    std::string answer;
    stNewDelService rec;
    while (stillOurs(ctx, id)) {
        // Cleared every round so that fields of the last command do not carry into the next one.
        std::memset(&rec, 0, sizeof rec);
        ctx->sendRequest(answer.data(), static_cast<unsigned>(answer.size()), true);
        int r = ctx->waitResponse(funcReadNewDelService, &rec);
        // Checked again after the wait, so a context freed or reused while the thread waited gets
        // no answer.
        if (!stillOurs(ctx, id)) break;
        bool echo = false;
        answer = carryOutCommand(r, &rec, ctx->isConnected(), &echo);
        // After an echo command, the next round starts one second later.
        if (echo) pause(ctx, id, 1000);
    }
    NMB_LOG(LOG_D) << "stopping command thread " << sidOf(ctx);
}

void* threadReceiveCommand(void* arg) {
    if (arg != nullptr) threadFunctionForCommandConnection(static_cast<Context_ZEPRA_t*>(arg));
    return reinterpret_cast<void*>(-1);
}
