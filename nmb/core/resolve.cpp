// Name resolution for outgoing connects (see nmb/core/resolve.h).
#define NMB_LOG_TAG "SKT"
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "nmb/core/context_manager.h"
#include "nmb/core/handle.h"
#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/core/resolve.h"

namespace nmb {
namespace resolve {

namespace {

std::atomic<ResolveFn> g_resolve{nullptr};

// One connect waiting for its name. Only ids are kept: the message and the
// handle may be closed and reused while the name is looked up; they are
// found again, and checked, under the context's lock.
struct Job {
    enum State { QUEUED, RESOLVING, DELIVERING };
    Context_Manager_t* manager = nullptr;
    unsigned messageId = 0;
    unsigned handleId = 0;
    std::string host;
    std::string service;
    struct addrinfo hints;
    ContinueFn next = nullptr;
    State state = QUEUED;
    bool cancelled = false;
    // The answer, for the finishing step.
    int code = 0;
    struct addrinfo* list = nullptr;
};

// The finishing step of the connect message's completion once its name is
// resolved: the message must still be the connect of the handle the name
// was asked for.
Finish_e finishResolved(Message_t* m, Handle_t* h, Context_t*, void* arg, int& result, unsigned& size) {
    Job& job = *static_cast<Job*>(arg);
    result = 0;
    size = 0;
    if (h->m_id != job.handleId || m->m_type != MSG_CONNECT || h->m_state != HANDLE_CONNECTING)
        return FINISH_RELEASE;
    if (job.code == 0 && !m->setRollbackPosted()) {
        result = 100038;
        return FINISH_COMPLETE;
    }
    result = job.next(m, h, job.code, job.list);
    return result == 0 ? FINISH_REARMED : FINISH_COMPLETE;
}

class Resolver {
public:
    // Never destroyed: its threads may still run while the process ends.
    static Resolver& get() {
        static Resolver* r = new Resolver();
        return *r;
    }

    int submit(Message_t* m, const char* host, const char* service, const struct addrinfo* hints,
               ContinueFn next) {
        std::unique_lock<std::mutex> l(m_mutex);
        try {
            m_jobs.emplace_back();
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        Job& job = m_jobs.back();
        try {
            job.host = host;
            job.service = service;
        } catch (const std::bad_alloc&) {
            m_jobs.pop_back();
            return ENOMEM;
        }
        job.manager = m->m_manager;
        job.messageId = m->m_id.load();
        job.handleId = m->m_handleId.load();
        std::memset(&job.hints, 0, sizeof job.hints);
        job.hints.ai_family = hints->ai_family;
        job.hints.ai_socktype = hints->ai_socktype;
        job.hints.ai_protocol = hints->ai_protocol;
        job.hints.ai_flags = hints->ai_flags;
        job.next = next;
        ++m_queued;
        if (m_idle < m_queued && m_threads < kResolverThreads) {
            try {
                std::thread(&Resolver::run, this).detach();
                ++m_threads;
            } catch (const std::system_error&) {
                // The threads there are take it in turn; with none, the
                // connect cannot go on.
            } catch (const std::bad_alloc&) {
            }
            if (m_threads == 0) {
                --m_queued;
                m_jobs.pop_back();
                return EAGAIN;
            }
        }
        m_work.notify_one();
        return 0;
    }

    void forget(Context_Manager_t* manager, bool wait) {
        std::unique_lock<std::mutex> l(m_mutex);
        for (auto it = m_jobs.begin(); it != m_jobs.end();) {
            if (it->manager != manager) {
                ++it;
            } else if (it->state == Job::QUEUED) {
                --m_queued;
                it = m_jobs.erase(it);
            } else {
                it->cancelled = true;
                ++it;
            }
        }
        if (!wait) return;
        m_done.wait(l, [&] {
            for (const Job& j : m_jobs)
                if (j.manager == manager && j.state == Job::DELIVERING) return false;
            return true;
        });
    }

    unsigned pending() {
        std::lock_guard<std::mutex> l(m_mutex);
        return static_cast<unsigned>(m_jobs.size());
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(m_mutex);
        for (;;) {
            ++m_idle;
            m_work.wait(l, [&] { return m_queued != 0; });
            --m_idle;
            auto it = m_jobs.begin();
            while (it->state != Job::QUEUED) ++it;
            --m_queued;
            it->state = Job::RESOLVING;
            Job& job = *it;
            l.unlock();
            job.code = resolve(job.host.c_str(), job.service.c_str(), &job.hints, &job.list);
            l.lock();
            if (!job.cancelled) {
                job.state = Job::DELIVERING;
                l.unlock();
                deliver(job);
                l.lock();
            }
            if (job.list) freeaddrinfo(job.list);
            m_jobs.erase(it);
            m_done.notify_all();
        }
    }

    // Takes the answer to the connect message as its completion. A message
    // released meanwhile (its handle closed, its manager stopped) is not
    // found, and the answer is dropped.
    static void deliver(Job& job) {
        Message_t* m = job.manager->findMessageHandled(job.messageId);
        if (!m) return;
        Context_Manager_t::runCompletion(m, finishResolved, &job);
    }

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    std::list<Job> m_jobs;  // queued and under way, in order of arrival
    unsigned m_queued = 0;
    unsigned m_threads = 0;
    unsigned m_idle = 0;
};

}  // namespace

void setResolveForTest(ResolveFn fn) { g_resolve.store(fn); }

int resolve(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    ResolveFn fn = g_resolve.load();
    return fn ? fn(host, service, hints, result) : getaddrinfo(host, service, hints, result);
}

int resolveLater(Message_t* message, const char* host, const char* service, const struct addrinfo* hints,
                 ContinueFn next) {
    if (!message || !message->m_manager || !host || !service || !hints || !next) return EINVAL;
    return Resolver::get().submit(message, host, service, hints, next);
}

void forgetManager(Context_Manager_t* manager, bool wait) { Resolver::get().forget(manager, wait); }

unsigned pendingForTest() { return Resolver::get().pending(); }

}  // namespace resolve
}  // namespace nmb
