// WinSock, started once for the process by whatever first needs it (the
// engine's first socket, or a host's call through startSocketAPI).
#pragma once

namespace nmb {
namespace win {

// 0, or WSAStartup's error (answered again until a start succeeds).
int startWinsock();
// Gives the start back; a later need starts it again.
void stopWinsock();

}  // namespace win
}  // namespace nmb
