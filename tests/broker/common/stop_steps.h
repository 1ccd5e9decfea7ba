// A remote connection context whose stop and connection-thread attempt a
// test plays step by step, in an order their threads can take.
#pragma once

#include "broker/common/context_remote_conn.h"

template <class Base>
class StopSteps : public Base {
public:
    using Base::Base;
    // Stop's first step alone; the stop count it leaves.
    unsigned beginStop() {
        CS__Guard_t g(this->m_stateLock);
        this->m_stopping = true;
        return ++this->m_stops;
    }
    unsigned stopsBegun() {
        CS__Guard_t g(this->m_stateLock);
        return this->m_stops;
    }
    // The connection thread's attempt with host, port and stop count as it
    // read them.
    int attemptAsThread(const char* host, unsigned short port, unsigned stops) {
        return this->connectTo(host, port, false, stops);
    }
    bool attemptPending() {
        CS__Guard_t g(this->m_stateLock);
        return this->m_connecting || this->m_handleId != 0;
    }
};
