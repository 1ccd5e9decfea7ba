// The client context manager: hands out the session contexts (QUContext) of
// the desktop client's connections.
//
// It builds CONTEXT_POOL_SIZE contexts in advance and hands those out first,
// lowest index first, as the framework's context pool asks for them; then it
// creates new ones, up to MAX_CONTEXTS in all. The framework's pool reuses
// every context it was given, so the manager is asked again only when all
// of them are busy. The manager owns every context it made (the framework's
// pool only borrows them) and deletes them when it is destroyed.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "gateway/config.h"
#include "gateway/qu_context.h"
#include "gateway/sp_context_manager.h"
#include "nmb/base/cs_lock.h"

class QUApp;

class QUContextManager : public SPContextManager {
public:
    // Contexts a manager creates at most.
    static constexpr int MAX_CONTEXTS = Config::MAX_CONTEXTS;  // 2000

    QUContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool);
    // Stops the manager, then deletes every context it made.
    ~QUContextManager() override;

    // A pre-built context not yet handed out, else a new one while fewer
    // than MAX_CONTEXTS exist; null otherwise (and when the memory is
    // exhausted). The context type is ignored: every context is a QUContext.
    // The context handed out carries this manager, the application and its
    // Buffer pools, and the manager's seams.
    Context_t* allocNewContext(char contextType) override;

    QUApp* app;                       // set by QUApp right after building the manager
    // The seams of every context it hands out.
    gateway::SessionHooks hooks;
    int32_t count;                    // contexts created so far; the next one's index
    std::list<int32_t> freeIndexes;   // pre-built contexts not yet handed out, in order
    std::vector<QUContext*> contexts; // every context, at its index
    CS__Lock_t lock;                  // guards the four fields above
};
