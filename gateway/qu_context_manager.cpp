// Keeps a store of QUContext objects for the framework. The constructor pre-builds up to
// CONTEXT_POOL_SIZE of them, allocNewContext hands out pre-built ones by index and then creates
// new ones up to MAX_CONTEXTS, and the destructor deletes them all. The contexts vector,
// freeIndexes and count change only under lock. Wiring a context to the manager, app, hooks and
// pools happens after the lock is released.
#define NMB_LOG_TAG "APP"

#include "gateway/qu_context_manager.h"

#include <memory>
#include <new>

#include "gateway/config.h"
#include "gateway/qu_app.h"
#include "gateway/qu_context.h"
#include "nmb/core/context_pool.h"
#include "nmb/base/log.h"

QUContextManager::QUContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool)
    : SPContextManager(messagePool, handlePool), app(nullptr), count(0), lock(true) {
    // A zero or negative pool size pre-builds nothing, so every context is created on demand.
    const int wanted = cfg.CONTEXT_POOL_SIZE > 0 ? cfg.CONTEXT_POOL_SIZE : 0;
    {
        CS__Guard_t g(lock);
        // With 2500 wanted and a cap of 2000, all 2500 are pre-built if memory allows, and
        // allocNewContext then never creates more.
        contexts.reserve(wanted > MAX_CONTEXTS ? wanted : MAX_CONTEXTS);
        for (int i = 0; i < wanted; ++i) {
            std::unique_ptr<QUContext> c;
            try {
                c.reset(new QUContext());
                contexts.push_back(c.get());
                // Indexes are pushed in ascending order, so each one is also the context's
                // position in contexts.
                freeIndexes.push_back(i);
            } catch (const std::bad_alloc&) {
                // The memory ran out: the rest is created on demand.
                if (!contexts.empty() && contexts.back() == c.get())
                    contexts.pop_back();
                NMB_LOG(LOG_E) << "out of memory after pre-building " << i << " contexts";
                break;
            }
            // Ownership passes to contexts only after both push_back calls succeed; on bad_alloc
            // the unique_ptr still owns the context and deletes it.
            c.release();
        }
        count = static_cast<int32_t>(contexts.size());
    }
    for (QUContext* c : contexts)
        c->m_manager = this;
}

QUContextManager::~QUContextManager() {
    Context_Manager_t::stop();
    // The framework's pool holds the contexts handed out; they are deleted
    // here, once, and not by the pool.
    if (m_contextPool) {
        CS__Guard_t g(m_contextPool->m_lock);
        // Empties the pool's list under the pool's own lock, so it keeps no pointer to the
        // contexts deleted below.
        m_contextPool->m_contexts.clear();
    }
    std::vector<QUContext*> doomed;
    {
        CS__Guard_t g(lock);
        doomed.swap(contexts);
        freeIndexes.clear();
    }
    // Outside the manager's lock: a context's destructor takes its own lock.
    for (QUContext* c : doomed)
        delete c;
}

Context_t* QUContextManager::allocNewContext(char) {
    QUContext* c = nullptr;
    {
        CS__Guard_t g(lock);
        if (!freeIndexes.empty()) {
            // The list was filled in ascending order, so the lowest unused pre-built index comes
            // out first.
            int32_t i = freeIndexes.front();
            freeIndexes.pop_front();
            // An index outside count or the vector is still removed from the list, and the call
            // returns null.
            if (i >= 0 && i < count && static_cast<size_t>(i) < contexts.size())
                c = contexts[static_cast<size_t>(i)];
        } else if (count < MAX_CONTEXTS) {
            try {
                std::unique_ptr<QUContext> fresh(new QUContext());
                contexts.push_back(fresh.get());
                c = fresh.release();
                ++count;
            } catch (const std::bad_alloc&) {
                NMB_LOG(LOG_E) << "out of memory when creating context " << count;
                c = nullptr;
            }
        }
    }
    if (c) {
        c->m_manager = this;
        c->app = app;
        c->setSessionHooks(&hooks);
        if (app)
            c->setBufferPools(&app->clientPool, &app->serverPool);
    }
    return c;
}
