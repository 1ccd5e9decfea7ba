// Listeners and accept loops of the Windows build (nmb/windows/ only; see
// win_listener.cpp).
#pragma once

#include "nmb/base/platform.h"
#include "nmb/core/nmb_types.h"

namespace nmb {
namespace win {

// AcceptEx calls a loop keeps outstanding, and its pause after a failed pass.
constexpr int kAcceptsInFlight = 8;
constexpr DWORD kAcceptPauseMs = 1000;

// Serves a listener handle whose socket is bound: its I/O object, listen,
// the accept loop. 0 or an error number; on failure the handle is closed
// (and the failure logged when logFailures).
int startListening(Context_Manager_t* manager, Handle_t* listener, char contextType,
                   int (*listenFn)(sock_t, int), bool logFailures);
bool socketOpenAndListen(Context_Manager_t* manager, int port, int& error, char contextType,
                         Logical_Protocols_Parms* parms);
void stopListeners(Context_Manager_t* manager);

// Test hooks.
int listenerCountForTest(Context_Manager_t* manager);
int acceptsPostedForTest(Context_Manager_t* manager);
void setAcceptPauseForTest(DWORD ms);
// The port of the manager's (last) listener, 0 when none.
unsigned short listenerPortForTest(Context_Manager_t* manager);

}  // namespace win
}  // namespace nmb
