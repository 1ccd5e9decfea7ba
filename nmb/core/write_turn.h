// The write turn of a socket handle, for every engine alike (the contract
// is in nmb/core/socket_layer.h).
//
// One send of a socket is on its way at a time, so that its bytes leave in
// the order their writes were posted and every send completes once, with
// its own size. The turn is held by the message id of that send; writes
// posted meanwhile wait behind it, in order. An engine's send (the table's
// socketSend) is therefore asked to start exactly one send and may assume
// that no other of the socket is on its way; a short send it resumes itself
// keeps the turn.
//
// Who moves the turn:
// - Handle_t::Post_Message gives a write the turn when none is held (the
//   send starts at once, in the poster's turn) or queues it.
// - A send that completes (Context_Manager_t::runCompletion, under the
//   context's lock) gives the turn back when no write waits, so that a
//   write the context posts from this completion starts at once; when one
//   waits, the turn is passed after the context's lock is left
//   (passWriteTurn), which starts the next queued send under that lock
//   taken again.
// - A send that fails to start passes the turn at once, in the poster's
//   turn.
// - The handle's close drops the turn and the queue: the queued writes are
//   messages posted on the handle, given back with it.
//
// The bound of what a handle has to write (Handle_t::m_writeBound) is kept
// beside it: past the bound a read posted on the handle waits until half of
// it is written.
#pragma once

#include <cstdint>
#include <list>

#include "nmb/base/cs_lock.h"
#include "nmb/core/nmb_types.h"

namespace nmb {

class WriteTurn {
public:
    // A queued write: its message and the id it was posted under (the
    // message may be given back meanwhile).
    struct Queued {
        Message_t* message;
        uint32_t id;
    };

    // A write posted on the handle: true when it takes the turn (the caller
    // starts its send now), false when it waits behind the send on its way.
    bool take(Message_t* message);
    // The send holding the turn under `id` is over (completed, or given back
    // without completing): true when a queued write waits and the turn is to
    // be passed once the context's lock is left (passWriteTurn); false when
    // the turn was given back, or `id` did not hold it (logged).
    bool finished(uint32_t id);
    // The next queued write after the send holding the turn under `after`,
    // which now holds it; false when none waits (the turn is given back) or
    // `after` does not hold the turn (logged: nothing is passed).
    bool next(uint32_t after, uint32_t handleId, Queued& out);
    // The handle closed: no turn, no queue.
    void reset();

private:
    plain_lock_t m_lock;
    uint32_t m_turn = 0;  // the message id of the send on its way, 0: none
    // A list, not a deque: an empty one holds no block (a deque holds one of
    // 512 bytes from its construction), and most handles never queue.
    std::list<Queued> m_queue;
};

// Passes the turn of the handle from the send whose message id is `after`
// to the next queued write and starts it: run after a send's completion,
// outside the context's lock, which it takes again (nothing is done when
// the handle was closed or reused meanwhile).
void passWriteTurn(Context_Manager_t* manager, uint32_t handleId, uint32_t after);

}  // namespace nmb
