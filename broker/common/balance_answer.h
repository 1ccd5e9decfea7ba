// The answers a balance connection reads after each echo: a plain echo, a
// list of sessions to expire or a list of servers whose quarantine ends;
// and the echo message the echo and balance threads send.
//
// Invariants:
// - The order of the members is strict: "command" first (a string), the
//   list right after it, and in each element "ip", "port" and (for
//   sessions) "key" as its first members, in that order.
// - The dispatcher is called once per valid answer with the whole list,
//   never for a partly valid one, and never when it is null.
// - The parsed tree is freed on every path.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>
#include <vector>

class Http_Message_t;
class Context_ZEPRA_t;

// The broker program's dispatcher: the command name and its list of texts
// ("ip:port:key" for sessions, "ip:port" for servers). Its result is not
// used.
typedef int (*BalanceDispatcher_t)(const char* command, const std::vector<std::string>& list);

// The balance thread's argument, also handed to its reader.
struct stBalanceService {
    Context_ZEPRA_t* ctx;
    BalanceDispatcher_t dispatcher;
};

// Reads one answer body; 0 for an echo or a dispatched list, -1 otherwise.
int readBalanceAnswer(const char* body, size_t length, BalanceDispatcher_t dispatcher);

// Reader for waitResponse over readBalanceAnswer; arg is the
// stBalanceService* of the thread.
int funcEchoCmdService(const char* buffer, unsigned length, Http_Message_t* msg, void* arg);

// The "session_expire" list: member is the one right after "command".
int processSessionExpireJsonCmd(cJSON* member, void* arg);

// The echo message with the next echo count: framed as a response for the
// echo thread, as a GET request for the balance thread.
std::string echoMessage(bool balance);
