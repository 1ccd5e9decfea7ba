// The size of a session's next read in one direction of the relay.
#pragma once

#include <algorithm>
#include <cstdint>

namespace gateway {

// A read asks for `small` bytes (one message's worth) until a read comes
// back full, that is until the peer has more waiting than was asked for:
// then for `batch`, until a read comes back short again. A session that
// goes quiet thus waits with a small read posted, and only reads that find
// data waiting take a batch's buffer. lastFilled: the previous read in this
// direction brought all it asked for (false for none yet, an error or the
// end).
inline uint32_t relayReadSize(bool lastFilled, uint32_t small, uint32_t batch) {
    return lastFilled ? std::max(small, batch) : small;
}

}  // namespace gateway
