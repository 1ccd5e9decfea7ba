// Message buffers and the lock-guarded pools that hand them out.
//
// A Buffer's first 114 bytes hold the message header (a copy of the header
// template when the Buffer is made); the body follows. Buffers are taken
// from a pool with request and given back with giveBack; a pool never frees
// a Buffer while it lives. A pool keeps the list nodes of the elements it
// handed out and reuses them when they come back, so that a request and its
// giveBack allocate nothing once the pool has been as full as it gets.
#pragma once

#include "nmb/base/cs_lock.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <new>

struct Buffer {
    char* data = nullptr;       // header, then body
    uint32_t capacity = 0;      // bytes of data, header included
    uint32_t bodySize = 0;      // body bytes after the header (set by the user)
    uint32_t runningTotal = 0;  // running total written into the header (set by the user)

    // Smallest Buffer made: a whole handshake message (header and body).
    static constexpr unsigned MIN_SIZE = 185;

    Buffer() = default;
    ~Buffer() { delete[] data; }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Allocates size bytes (at least MIN_SIZE) and copies the header
    // template into the first 114. False, with nothing allocated, when the
    // memory is exhausted.
    bool alloc(unsigned size);

    // A new Buffer made by alloc, or null when the memory is exhausted.
    static Buffer* create(unsigned size);
};

// A pool of pointers to T under a recursive lock. T provides
// `static T* create(unsigned elementSize)`, which gives null when it cannot.
template <class T>
class ProtectedList {
public:
    // An empty pool that then makes count elements of elementSize bytes and
    // appends them in order.
    ProtectedList(unsigned count, unsigned elementSize) : lock(true), elementSize(elementSize) {
        CS__Guard_t g(lock);
        for (unsigned i = 0; i < count; ++i) {
            T* t = T::create(elementSize);
            if (!t || !append(t))
                break;  // memory exhausted: the pool fills on demand
        }
    }

    // Frees the elements the pool holds (not those handed out).
    ~ProtectedList() {
        for (T* t : items)
            delete t;
    }

    ProtectedList(const ProtectedList&) = delete;
    ProtectedList& operator=(const ProtectedList&) = delete;

    // The oldest free element, or a new one when none is free. Null only
    // when the memory is exhausted.
    T* request() {
        CS__Guard_t g(lock);
        if (items.empty())
            return T::create(elementSize);
        T* t = items.front();
        spare.splice(spare.end(), items, items.begin());
        return t;
    }

    // Appends the element at the end of the free list. Null is ignored.
    void giveBack(T* t) {
        if (!t)
            return;
        CS__Guard_t g(lock);
        if (!append(t))
            delete t;  // no room for the list node: the element is let go
    }

    // Free elements at this moment.
    size_t freeCount() {
        CS__Guard_t g(lock);
        return items.size();
    }

    uint32_t getElementSize() const { return elementSize; }

private:
    bool append(T* t) {
        if (!spare.empty()) {
            spare.front() = t;
            items.splice(items.end(), spare, spare.begin());
            return true;
        }
        try {
            items.push_back(t);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    std::list<T*> items;  // free elements, oldest given back first
    std::list<T*> spare;  // nodes of the elements handed out, for their return
    CS__Lock_t lock;      // guards items
    uint32_t elementSize;
};
