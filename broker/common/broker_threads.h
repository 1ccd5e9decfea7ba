// Threads a broker program starts on its connections (each through
// createThread): the echo thread and the balance thread (Context_ZEPRA_t
// of a request connection), and the rule server's command thread
// (Context_ZEPRA_t of type 3).
//
// Invariants:
// - Each thread ends once its context is freed or taken for another
//   connection (its id changed); it never touches a reused context again.
// - The command thread calls the add or remove function only for a command
//   its reader accepted, and answers every add or remove command.
// - Echo counts are shared by all threads and never repeat.
#pragma once

class Context_ZEPRA_t;

// Argument: the Context_ZEPRA_t. The first echo leaves half a second after
// the start, then one per echo interval.
void* threadEchoService(void* arg);
void sendEchoMessage(Context_ZEPRA_t* ctx);
// Argument: a stBalanceService (balance_answer.h) that outlives the thread.
// The first echo leaves at once.
void* threadBalanceService(void* arg);
// Argument: the Context_ZEPRA_t of type 3.
void* threadReceiveCommand(void* arg);
void threadFunctionForCommandConnection(Context_ZEPRA_t* ctx);
