// What a connected TCP socket still holds for its peer. A socket is passed
// as a pointer to its descriptor, as in nmb/base/util.h.
#pragma once

namespace nmb_util {

// Bytes written to the socket that its peer has not yet acknowledged (sent
// or still queued): the Linux send queue, exactly. Where the system does not
// tell (Windows), the socket's send buffer, which boundSendBuffer has set.
// -1 when the socket is no longer an established connection (after a reset
// the queue is emptied and says nothing of what the peer received); -2 when
// the socket cannot be asked at all (not a TCP socket).
long long unacknowledgedSendBytes(void* socket);

// Where the count above is the send buffer (Windows), sets that buffer to
// `bytes`, so that what the system holds unseen has a known bound; nothing
// where the count is exact (Linux keeps its own sizing).
void boundSendBuffer(void* socket, int bytes);

}  // namespace nmb_util
