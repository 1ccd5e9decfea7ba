// Contexts and a manager for tests of the framework core: a context that
// records what it is given and answers what the test asks.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/core/message.h"

namespace nmb_test {

// Records every message it is given under m_seenMutex, with aborted operations in a separate list.
// It answers with onMessage when one is set, and otherwise with answer.
class TestContext : public Context_t {
public:
    struct Seen {
        Message_Type_e type;
        int result;
        unsigned size;
        unsigned handleId;
        std::string data;
    };

    explicit TestContext(Context_Manager_t* manager, char type = 0) : Context_t(manager), m_type(type) {}

    Nimbo::Context_Evaluate_e execMessage(Message_t* m) override {
        {
            std::lock_guard<std::mutex> g(m_seenMutex);
            // Data is copied only for an MSG_READ that has a buffer, m_size bytes of it. The lock
            // is released before onMessage runs, so the callback can call seen() on the same
            // non-recursive mutex.
            Seen s{m->m_type, m->m_result, m->m_size, m->m_handleId,
                   m->m_data && m->m_type == MSG_READ ? std::string(m->m_data, m->m_size) : std::string()};
            m_seen.push_back(s);
        }
        if (onMessage) return onMessage(this, m);
        return answer;
    }
    // Operations aborted by the close of their handle, kept apart.
    Nimbo::Context_Evaluate_e execAborted(Message_t* m) override {
        std::lock_guard<std::mutex> g(m_seenMutex);
        m_aborted.push_back(Seen{m->m_type, m->m_result, m->m_size, m->m_handleId, std::string()});
        return Nimbo::CONTEXT_CONTINUE;
    }
    std::vector<Seen> aborted() {
        std::lock_guard<std::mutex> g(m_seenMutex);
        return m_aborted;
    }
    char type() override { return m_type; }
    void Init(bool reused) override {
        // Counts Init calls and keeps the flag of the last one.
        ++inits;
        lastInitReused = reused;
    }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(m_seenMutex);
        return m_seen;
    }

    Nimbo::Context_Evaluate_e answer = Nimbo::CONTEXT_CONTINUE;
    std::function<Nimbo::Context_Evaluate_e(TestContext*, Message_t*)> onMessage;
    int inits = 0;
    bool lastInitReused = false;

private:
    char m_type;
    std::mutex m_seenMutex;
    std::vector<Seen> m_seen;
    std::vector<Seen> m_aborted;
};

// Returns null from allocNewContext while refuse is set, so tests can make context creation fail;
// allocations counts only contexts actually made.
class TestManager : public Context_Manager_t {
public:
    TestManager(Message_Pool_t* messages, Handle_Pool_t* handles) : Context_Manager_t(messages, handles) {}
    // Stops the manager while this object's overrides are still in place.
    ~TestManager() override { stop(); }

    Context_t* allocNewContext(char contextType) override {
        if (refuse) return nullptr;
        ++allocations;
        return new TestContext(this, contextType);
    }

    bool refuse = false;
    int allocations = 0;
};

// Message pool, handle pool and a started manager.
struct CoreSet {
    Message_Pool_t messages;
    Handle_Pool_t handles;
    // Declared after the pools, so it is built after them and destroyed before them.
    TestManager manager{&messages, &handles};
    CoreSet() { manager.start(); }
};

}  // namespace nmb_test
