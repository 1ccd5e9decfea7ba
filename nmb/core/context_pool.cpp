/*
 * Keeps the contexts of one manager in a growing array and gives a free context of the asked type
 * to a new id before asking the manager for a new one. It also finds contexts by id. Lookups read
 * a shared id index first, which readers without the pool lock also use, and fall back to a scan
 * of the array when the index has no sure answer. getContext keeps each context's index slot in
 * step with the array. stop retries closeAll until every context is free, and the destructor stops
 * the pool before deleting anything.
 */
#include "nmb/core/context_pool.h"

#include <cstdio>

#include "nmb/core/context.h"
#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/base/nmb_errors.h"
#include "nmb/base/pool_sleep.h"

Context_Pool_t::Context_Pool_t(Context_Manager_t* manager) : m_lock(true), m_manager(manager) {
    m_lock.setSpin(nmb::kPoolLockSpin);
}

Context_Pool_t::~Context_Pool_t() {
    stop();
    // The contexts are deleted outside the pool lock: a context's destructor
    // takes the context's lock, and a context's lock comes before the pool's.
    std::vector<Context_t*> contexts;
    {
        CS__Guard_t g(m_lock);
        contexts.swap(m_contexts);
    }
    for (Context_t* c : contexts) delete c;
}

// Equal sizes are taken to mean the index is current. Otherwise every context is re-entered under
// its current id, in array order, so index slot i stays context i.
void Context_Pool_t::syncIndex() {
    if (m_index.size() == m_contexts.size()) return;
    m_index.clear();
    for (Context_t* c : m_contexts) m_index.append(c, c->m_id);
}

Context_t* Context_Pool_t::lookup(unsigned id) {
    syncIndex();
    Context_t* c = nullptr;
    // A miss in the index is trusted only while no id came from outside the pool; once
    // m_foreignIds is set, a null answer falls through to the scan below.
    if (m_index.find(id, [id](Context_t* x) { return x->m_id.load() == id; }, c) && (c || !m_foreignIds.load()))
        return c;
    for (Context_t* x : m_contexts)
        if (x->m_id == id) return x;
    return nullptr;
}

Context_t* Context_Pool_t::getContext(unsigned id, Message_Pool_t* messagePool, Handle_t* handle,
                                      char contextType) {
    {
        CS__Guard_t g(m_lock);
        for (size_t i = 0; i < m_contexts.size(); ++i) {
            Context_t* c = m_contexts[i];
            if (c->type() != contextType) continue;
            // take refuses a context that another connection still holds, so the loop goes on to
            // the next one of the type.
            if (!c->take(id, messagePool, handle)) continue;
            syncIndex();
            m_index.move(i, id);
            if (handle) handle->m_ctxId = id;
            // A reused context is initialised with true while the pool lock is still held; a new
            // one, below, gets false outside it.
            c->CallInit(true);
            return c;
        }
    }

    Context_t* c = m_manager ? m_manager->allocNewContext(contextType) : nullptr;
    if (!c) return nullptr;
    // A context that is still taken cannot serve a second connection.
    if (!c->take(id, messagePool, handle)) return nullptr;
    if (handle) handle->m_ctxId = id;
    c->CallInit(false);
    CS__Guard_t g(m_lock);
    syncIndex();
    // The manager may return a context that is already in the array. The loop keeps the last slot
    // holding it, and a slot equal to the size means not found. E.g. with 3 contexts and c at slot
    // 1, slot is 1, so the index entry is moved rather than pushed.
    size_t slot = m_contexts.size();
    for (size_t i = 0; i < m_contexts.size(); ++i)
        if (m_contexts[i] == c) slot = i;
    if (slot == m_contexts.size()) {
        m_contexts.push_back(c);
        m_index.append(c, id);
    } else {
        m_index.move(slot, id);
    }
    return c;
}

Context_t* Context_Pool_t::findContext(unsigned id) {
    if (id == 0) return nullptr;
    CS__Guard_t g(m_lock);
    return lookup(id);
}

Context_t* Context_Pool_t::findContextNoLock(unsigned id) {
    if (id == 0) return nullptr;
    Context_t* c = nullptr;
    if (m_index.find(id, [id](Context_t* x) { return x->m_id.load() == id; }, c) && (c || !m_foreignIds.load()))
        return c;
    CS__Guard_t g(m_lock);
    return lookup(id);
}

Context_t* Context_Pool_t::findContextToRun(unsigned id) {
    if (id == 0) return nullptr;
    CS__Guard_t g(m_lock);
    Context_t* c = lookup(id);
    return c && c->m_status != CTX_FREE ? c : nullptr;
}

Context_t* Context_Pool_t::findRunningContext(unsigned id) { return findContextToRun(id); }

bool Context_Pool_t::closeAll(unsigned tryNumber) {
    CS__Guard_t g(m_lock);
    size_t total = m_contexts.size();
    size_t running = 0;
    size_t number = 0;
    for (Context_t* c : m_contexts) {
        ++number;
        // tryLock keeps the pool lock from waiting on a running context; such a context counts as
        // still running and is retried on the next try.
        if (!c->m_lock.tryLock()) {
            ++running;
            if (tryNumber > 0)
                OS_PrintErrorF(0, __FILE__, __LINE__,
                               "### %zu/%zu try: %zu/%zu Executando ctx: %10p status: %d running: %zu",
                               number, total, static_cast<size_t>(tryNumber), size_t{600},
                               static_cast<void*>(c), static_cast<int>(c->m_status.load()), running);
            continue;
        }
        Context_Status_e st = c->m_status;
        if (st != CTX_FREE) {
            // A context closed here still counts, so a call that closed anything returns false and
            // the next try confirms it free. E.g. with one idle, one free and one locked context,
            // running is 2.
            ++running;
            if (st == CTX_CLOSING || st == CTX_IDLE || st == CTX_STALED) {
                c->Close();
            } else if (tryNumber > 0) {
                OS_PrintErrorF(0, __FILE__, __LINE__, "%zu/%zu try: %zu/%zu RUNNING ctx: %10p status: %d",
                               number, total, static_cast<size_t>(tryNumber), size_t{600},
                               static_cast<void*>(c), static_cast<int>(st));
            }
        }
        c->m_lock.unlock();
    }
    return running == 0;
}

void Context_Pool_t::stop() {
    // closeAll is retried with a try number until it reports no running context. If the retries
    // end first, the error is logged, and each context still not free is listed below.
    if (!nmb::closeWithRetries([this](unsigned i) { return closeAll(i); }))
        OS_PrintErrorF(0, __FILE__, __LINE__, "### Nao conseguiu fechar todos Contextos (tentativas: %zu)",
                       size_t{601});
    CS__Guard_t g(m_lock);
    for (Context_t* c : m_contexts)
        if (c->m_status != CTX_FREE)
            OS_PrintErrorF(0, __FILE__, __LINE__, "### Contexto %10p ficou com status: %d",
                           static_cast<void*>(c), static_cast<int>(c->m_status.load()));
}

bool Context_Pool_t::start() {
    if (size() != 0) stop();
    return true;
}

void Context_Pool_t::info(std::string& out) {
    unsigned long counts[5] = {};
    unsigned long total;
    {
        CS__Guard_t g(m_lock);
        total = m_contexts.size();
        for (Context_t* c : m_contexts) {
            int st = c->m_status.load();
            // Status values index counts directly. A value outside 0 to 4 is left out of the
            // per-status lines but is still counted in Total.
            if (st >= 0 && st < 5) ++counts[st];
        }
    }
    char buf[256];
    std::snprintf(buf, sizeof(buf),
                  "\n*** Context Pool Info ***\nFree    = %lu\nClosing = %lu\nIdle    = %lu\nStaled  = %lu\n"
                  "Running = %lu\nTotal   = %lu\n",
                  counts[CTX_FREE], counts[CTX_CLOSING], counts[CTX_IDLE], counts[CTX_STALED],
                  counts[CTX_RUNNING], total);
    out += buf;
}

unsigned Context_Pool_t::size() {
    CS__Guard_t g(m_lock);
    return static_cast<unsigned>(m_contexts.size());
}
