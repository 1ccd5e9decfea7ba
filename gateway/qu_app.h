// The gateway's application classes: SPApp adds nothing to prx_app; QUApp
// adds the two Buffer pools and builds the client context manager.
#pragma once

#include "gateway/app.h"
#include "gateway/model/buffer.h"

class QUContextManager;

class SPApp : public prx_app {
public:
    SPApp() = default;
    ~SPApp() override = default;
};

class QUApp : public SPApp {
public:
    // Builds the prx_app part (message and handle pools), then the client
    // pool (BUFFER_POOL_SIZE Buffers of CLIENT_BUFFER_SIZE bytes) and the
    // server pool (BUFFER_POOL_SIZE Buffers of SERVER_BUFFER_SIZE bytes),
    // then the QUContextManager with its pre-built session contexts, which
    // it stores in prx_app::contextManager and tells about itself.
    QUApp();
    // Deletes the context manager (and so its contexts, which give their
    // Buffers back), then the pools, then the prx_app part.
    ~QUApp() override;

    // Client-side Buffers: data read from the desktop client, handshakes,
    // probes, and so the scrap and retention lists of the sessions.
    ProtectedList<Buffer> clientPool;
    // Server-side Buffers: one per session, into which broker messages are
    // read.
    ProtectedList<Buffer> serverPool;
};
