// Commands of the rule server in elastic balancing: "new_service",
// "del_service" and "echo" read into a stNewDelService record, the add and
// remove functions a broker program registers, the answers, and the
// "service" command.
//
// Invariants:
// - The readers never write beyond their destinations: an "id" or "name"
//   that does not fit in its field (or a "machine_id" in the caller's
//   buffer) makes the command invalid; nothing is shortened.
// - A port is 1..65535 or missing; 70000 is never taken as 4464.
// - carryOutCommand calls the add or remove function only for a command
//   the reader accepted (result 0); a rejected "new_service" or
//   "del_service" is answered with status 0 and no call.
// - Answers are framed with the real length of their body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Http_Message_t;

struct stNewDelService {
    uint8_t newService;
    uint8_t delService;
    uint8_t echoCommand;
    char machineId[129];
    uint16_t machinePort;
    char serviceName[128];
    uint16_t servicePort;
    char* extraText;
    int32_t echoCount;
    uint16_t brokerPort;
    int16_t nMaxConnections;
    int16_t nMaxSessions;
    int16_t nSessions;
};

// Functions of the broker program; null until it registers them.
extern int (*siFuncAddNewServer)(stNewDelService*);
extern int (*siFuncDelServer)(stNewDelService*);

// Reads one command body into rec (cleared first): 0 for a valid
// "new_service" or "del_service" and for an "echo", -1 otherwise. After a
// -1 the record holds the fields read so far.
int readNewDelService(const char* body, size_t length, stNewDelService* rec);

// Reader for waitResponse: the body of the parsed message (complete and
// not empty) through readNewDelService; arg is the stNewDelService*.
int funcReadNewDelService(const char* buffer, unsigned length, Http_Message_t* msg, void* arg);

// Call the registered function; -1 when none is registered.
int addNewServer(stNewDelService* rec);
int delServer(stNewDelService* rec);

// What the command thread does with one command: the answer to send
// (framed), after calling the add or remove function when the reader
// accepted the command. An echo, or anything that is not an add or remove,
// is answered with the echo when connected and with nothing otherwise.
// *wasEcho tells the caller to pause before the next wait.
std::string carryOutCommand(int readerResult, stNewDelService* rec, bool connected, bool* wasEcho);

// The framed answers.
std::string serviceAnswer(const char* command, int status);
std::string echoAnswer(int count);

// Reads a "service" command: "command" = "service", "machine_id" (copied
// into machineId when it fits in size bytes) and "service_port" (a number
// or a decimal text), in any order. Returns the port, or -1.
int readServiceCommand(const char* body, size_t length, char* machineId, size_t size);

// The caller's buffer for funcReadService.
struct stServiceMachineId {
    char* text;
    size_t size;
};
// Reader for waitResponse over readServiceCommand; arg is a
// stServiceMachineId*.
int funcReadService(const char* buffer, unsigned length, Http_Message_t* msg, void* arg);
