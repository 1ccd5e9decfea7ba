// Grow-only pool of the contexts of one manager; a free context of the asked
// type is reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "nmb/base/cs_lock.h"
#include "nmb/base/id_index.h"
#include "nmb/core/nmb_types.h"

class Context_Pool_t {
public:
    explicit Context_Pool_t(Context_Manager_t* manager);
    virtual ~Context_Pool_t();
    Context_Pool_t(const Context_Pool_t&) = delete;
    Context_Pool_t& operator=(const Context_Pool_t&) = delete;

    // A free context of the type, or a new one from the manager, taken for
    // the id and the handle; null when none can be had.
    Context_t* getContext(unsigned id, Message_Pool_t* messagePool, Handle_t* handle,
                          char contextType);
    Context_t* findContext(unsigned id);
    // The same without the pool lock when the index answers surely (see
    // Handle_Pool_t::findHandleNoLock).
    Context_t* findContextNoLock(unsigned id);
    // The context with the id when it is not free; no status change.
    Context_t* findContextToRun(unsigned id);
    Context_t* findRunningContext(unsigned id);
    bool closeAll(unsigned tryNumber);
    void stop();
    bool start();
    void info(std::string& out);
    unsigned size();
    static unsigned long ulong(unsigned v) { return v; }

    std::vector<Context_t*> m_contexts;
    CS__Lock_t m_lock;
    Context_Manager_t* m_manager;
    // Set when a context of the pool was given an id outside the pool.
    std::atomic<bool> m_foreignIds{false};

private:
    // The context with the id (lowest index), null when none. Under m_lock.
    Context_t* lookup(unsigned id);
    // Rebuilds the index when the array was changed from outside.
    void syncIndex();

    // Every context's slot under the id it was last taken with (a closed
    // context's id is 0, so its entry is stale until the context is taken
    // again; lookups check the context's id). Changed under m_lock, read
    // without it.
    nmb::SharedIdIndex<Context_t> m_index;
};
