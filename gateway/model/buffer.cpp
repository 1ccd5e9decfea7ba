/*
 * Makes Buffers: create builds one, and alloc gives it zeroed storage of at least MIN_SIZE bytes
 * with the header at the front.
 */
#include "gateway/model/buffer.h"

#include "gateway/model/tunnel_header.h"

#include <cstring>

static_assert(Buffer::MIN_SIZE == static_cast<unsigned>(tunnel::HANDSHAKE_MESSAGE_SIZE),
              "a Buffer holds at least a handshake message");

bool Buffer::alloc(unsigned size) {
    if (size < MIN_SIZE)
        size = MIN_SIZE;
    char* p = new (std::nothrow) char[size]();  // the body starts zeroed
    if (!p)
        return false;
    // The old storage is freed only after the new allocation has succeeded, so a failed alloc
    // leaves data and capacity as they were.
    delete[] data;
    data = p;
    capacity = size;
    tunnel::initHeader(reinterpret_cast<uint8_t*>(data));
    return true;
}

Buffer* Buffer::create(unsigned size) {
    Buffer* b = new (std::nothrow) Buffer;
    if (!b)
        return nullptr;
    if (!b->alloc(size)) {
        delete b;
        return nullptr;
    }
    return b;
}
