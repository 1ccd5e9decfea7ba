// Name resolution for outgoing connects.
//
// A connect to a host name must not wait for the name service while it
// holds its context's lock (other events of the context would wait on it,
// and with them the engine's workers that carry them). The socket layer
// therefore hands names to a small, fixed set of resolver threads and
// returns at once; when a name is resolved, the connect goes on as the
// completion of its posted connect message: under the context's lock, like
// any other completion, either starting the connect on the addresses found
// or completing the message with the resolver's error. A dotted address
// needs no lookup and is connected at once.
#pragma once

struct addrinfo;
class Context_Manager_t;
class Handle_t;
class Message_t;

namespace nmb {
namespace resolve {

// The resolving function: getaddrinfo's arguments and result. Whatever it
// answers in `result` is freed with freeaddrinfo.
using ResolveFn = int (*)(const char* host, const char* service, const struct addrinfo* hints,
                          struct addrinfo** result);

// Test hook: the function that resolves names (null: getaddrinfo).
void setResolveForTest(ResolveFn fn);

// Resolves through the installed function.
int resolve(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result);

// The platform's step once a name is resolved, run under the context's lock
// as the finishing step of the connect message's completion. `code` is the
// resolver's answer (0: `list` holds the addresses). Answers 0 when the
// connect is started (the message stays posted and its completion comes
// from the engine) or the error the message completes with.
using ContinueFn = int (*)(Message_t* message, Handle_t* handle, int code, const struct addrinfo* list);

// How many resolver threads there are at most: a slow name service holds
// these and nothing else.
constexpr unsigned kResolverThreads = 4;

// Queues the resolution of `host` for the posted connect message. 0 when
// queued, else an error number (nothing queued).
int resolveLater(Message_t* message, const char* host, const char* service, const struct addrinfo* hints,
                 ContinueFn next);

// The manager stops or goes away: its queued resolutions are dropped and
// those under way deliver nothing. With `wait`, also waits for a delivery
// already running (never call it so from inside one of its contexts).
void forgetManager(Context_Manager_t* manager, bool wait);

// Resolutions queued or under way (tests).
unsigned pendingForTest();

}  // namespace resolve
}  // namespace nmb
