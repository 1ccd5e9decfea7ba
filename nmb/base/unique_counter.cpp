// nmb_util::UniqueCounter: the same on every platform, under its lock (an
// SRW lock on Windows, which the guard holds exclusively). getNext answers
// the value before it advances; the count wraps at 2^32.
#include <cstdint>

#include "nmb/base/cs_lock.h"

namespace nmb_util {

int32_t UniqueCounter::getNext() {
    CS__Guard_t g(m_lock);
    int32_t v = m_value;
    m_value = static_cast<int32_t>(static_cast<uint32_t>(m_value) + 1u);
    return v;
}

int32_t UniqueCounter::getCurrent() { return getNext(); }

}  // namespace nmb_util
