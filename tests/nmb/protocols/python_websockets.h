// Python's websockets library as the peer of WebSocket tests (only the
// system's /usr/bin/python3 has it). The client connects to the port given
// as its argument, expects every message echoed (a "data:...;base64," text
// decoded), pings three times waiting for each pong, and prints "ok" and the
// close code it got; the server prints "port N", echoes two messages, pings
// three times waiting for each pong, sends "pinged", and prints "closed" and
// the close code once the client closed. Both ping every half second too.
#pragma once

#include <cstdlib>

namespace ws_python {

inline bool available() { return std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0; }

inline const char* const kClient = R"PY(
import asyncio, sys, websockets
async def main():
    uri = "ws://127.0.0.1:%s/echo" % sys.argv[1]
    async with websockets.connect(uri, origin="http://localhost", ping_interval=0.5, ping_timeout=20,
                                  max_size=None) as ws:
        sent = ["hello", bytes(range(256)) * 300, "x" * 70000, "data:text/plain;base64,SGVsbG8="]
        want = ["hello", bytes(range(256)) * 300, "x" * 70000, "Hello"]
        for m, w in zip(sent, want):
            await ws.send(m)
            assert await ws.recv() == w
        async def parts():
            for p in ["frag", "ment", "ed"]:
                yield p
        await ws.send(parts())
        assert await ws.recv() == "fragmented"
        for i in range(3):
            await asyncio.wait_for(await ws.ping(b"probe %d" % i), 20)
        await asyncio.sleep(1.5)
        await ws.send("after pings")
        assert await ws.recv() == "after pings"
        await ws.close()
        print("ok", ws.close_code, flush=True)
asyncio.run(main())
)PY";

inline const char* const kServer = R"PY(
import asyncio, sys, websockets
async def handler(ws):
    try:
        for i in range(2):
            await ws.send(await ws.recv())
        for i in range(3):
            await asyncio.wait_for(await ws.ping(b"probe %d" % i), 20)
        await ws.send("pinged")
        await ws.wait_closed()
    finally:
        print("closed", ws.close_code, flush=True)
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=0.5, ping_timeout=20, max_size=None) as s:
        print("port", s.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(120)
asyncio.run(main())
)PY";

}  // namespace ws_python
