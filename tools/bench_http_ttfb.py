#!/usr/bin/env python3
"""Time to first byte of a small HTTPS response on new connections (used by
tools/bench_http.sh).

    bench_http_ttfb.py PORT COUNT PATH

Opens COUNT connections to 127.0.0.1:PORT one after the other, each with
TCP_NODELAY, a TLS handshake (the library's default versions: TLS 1.3 with
servers that offer it; the certificate is not checked) and one request for
PATH; the time from the request's send to the first byte of the response is
measured, and the whole response read before the connection closes. Prints
"median N" and "p75 N" in milliseconds."""
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_http_conns import command_line, read_response  # noqa: E402


USAGE = "usage: bench_http_ttfb.py PORT COUNT PATH"


def arguments():
    """The command line, checked as bench_http_conns.command_line says."""
    args = command_line(USAGE, lambda a: len(a) == 3 and a[0].isdigit() and a[1].isdigit()
                        and not a[2].startswith("-"))
    return int(args[0]), int(args[1]), args[2]


def main():
    port, count, path = arguments()
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    request = f"GET /{path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    times = []
    for _ in range(count):
        raw = socket.create_connection(("127.0.0.1", port))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with context.wrap_socket(raw, server_hostname="localhost") as s:
            start = time.perf_counter()
            s.sendall(request)
            data = s.recv(65536)
            times.append((time.perf_counter() - start) * 1000.0)
            if not data:
                raise RuntimeError("connection closed before the response")
            read_response(s, data)
    times.sort()
    print(f"median {times[len(times) // 2]:.3f}")
    print(f"p75 {times[(len(times) * 3) // 4]:.3f}")


if __name__ == "__main__":
    main()
