// A protocol chain without an engine: a context that records what reaches
// it and what it posts, and a chain whose deferred work waits in a queue
// until the test runs it. Reads are completed by the test.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "nmb/core/handle.h"
#include "nmb/core/message.h"
#include "nmb/protocols/logical_protocol.h"
#include "nmb/core/super_context.h"

namespace nmb_test {

class RecordingContext : public Super_Context {
public:
    struct Seen {
        Message_Type_e type;
        int result;
        std::string data;
        bool end;
    };
    struct Posted {
        unsigned id;
        Message_Type_e type;
        unsigned size;
        std::string data;
        bool done;
    };

    int HandleClose(unsigned, bool) override { return 0; }
    int HandleExecuteRead(Handle_t*, unsigned* id, unsigned size) override {
        *id = m_next++;
        posted.push_back(Posted{*id, MSG_READ, size, std::string(), false});
        return readResult;
    }
    int HandleExecuteWrite(Handle_t*, unsigned* id, const char* data, unsigned n) override {
        *id = m_next++;
        posted.push_back(Posted{*id, MSG_WRITE, n, std::string(data, n), false});
        return writeResult;
    }
    Nimbo::Context_Evaluate_e execMessage(Message_t* m) override {
        seen.push_back(Seen{m->m_type, m->m_result,
                            m->m_data && m->m_type == MSG_READ ? std::string(m->m_data, m->m_size) : std::string(),
                            m->m_end});
        if (onMessage) return onMessage(m);
        return Nimbo::CONTEXT_CONTINUE;
    }

    // The posted reads not yet completed, oldest first.
    std::vector<Posted> openReads() const {
        std::vector<Posted> out;
        for (const Posted& p : posted)
            if (p.type == MSG_READ && !p.done) out.push_back(p);
        return out;
    }
    int readResult = 0;
    int writeResult = 0;
    std::vector<Seen> seen;
    std::vector<Posted> posted;
    std::function<Nimbo::Context_Evaluate_e(Message_t*)> onMessage;

private:
    unsigned m_next = 100;
};

class QueuedChain : public Logical_Protocols {
public:
    QueuedChain(Logical_Protocols_Parms* parms, Handle_t* handle, Super_Context* context)
        : Logical_Protocols(parms, handle, context) {}
    std::deque<Deferred_e> queued;
    // Runs deferred work until none is left; the answers in order.
    std::vector<int> drain() {
        std::vector<int> answers;
        while (!queued.empty()) {
            Deferred_e k = queued.front();
            queued.pop_front();
            answers.push_back(runDeferred(k));
        }
        return answers;
    }

protected:
    void schedule(Deferred_e kind) override { queued.push_back(kind); }
};

// Completes a message of the type on the chain.
inline int complete(Logical_Protocols& chain, unsigned id, Message_Type_e type, const std::string& data,
                    int result = 0) {
    Message_t m;
    std::string copy = data;
    m.m_id = id;
    m.m_type = type;
    m.m_result = result;
    m.m_data = copy.empty() ? nullptr : &copy[0];
    m.m_size = static_cast<uint32_t>(copy.size());
    m.m_handleId = chain.handle() ? static_cast<uint32_t>(chain.handle()->m_id) : 0;
    return chain.execMessage(&m);
}

// Completes the oldest open read with the bytes (an empty string: the
// peer's close); false when no read is open.
inline bool feed(Logical_Protocols& chain, RecordingContext& ctx, const std::string& data, int* answer = nullptr) {
    for (RecordingContext::Posted& p : ctx.posted) {
        if (p.type != MSG_READ || p.done) continue;
        p.done = true;
        int a = complete(chain, p.id, MSG_READ, data);
        if (answer) *answer = a;
        return true;
    }
    return false;
}

// Completes every open write; the bytes they carried, in order.
inline std::string completeWrites(Logical_Protocols& chain, RecordingContext& ctx) {
    std::string out;
    for (size_t i = 0; i < ctx.posted.size(); ++i) {
        if (ctx.posted[i].type != MSG_WRITE || ctx.posted[i].done) continue;
        ctx.posted[i].done = true;
        out += ctx.posted[i].data;
        complete(chain, ctx.posted[i].id, MSG_WRITE, ctx.posted[i].data);
    }
    return out;
}

}  // namespace nmb_test
