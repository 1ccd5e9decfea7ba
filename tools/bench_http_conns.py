#!/usr/bin/env python3
"""Memory per connection of an HTTP server (used by tools/bench_http.sh).

    bench_http_conns.py PORT PIDS COUNT SMALL LARGE [tls]

Opens COUNT keep-alive connections to 127.0.0.1:PORT, each fetching SMALL
whole (then idle), and prints the server's resident memory growth per
connection in KiB ("idle N"); then every connection asks for LARGE and reads
nothing, so that every response stays in the middle of its body, and the
growth is printed again ("downloading N"). PIDS is a comma-separated list
of the server's processes (their VmRSS is summed). With "tls" the
connections speak TLS (the server's certificate is not checked)."""
import socket
import ssl
import sys
import time


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def read_response(sock, data=b""):
    """Reads one response whole (data: its first bytes, already read)."""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the headers")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed in the body")
        body += chunk


USAGE = "usage: bench_http_conns.py PORT PIDS COUNT SMALL LARGE [tls]"


def command_line(usage, valid):
    """The command line, checked: --help or -h prints the usage and exits 0;
    arguments that valid(args) refuses get the usage on standard error and
    status 2. Returns the arguments."""
    args = sys.argv[1:]
    if args and args[0] in ("-h", "--help"):
        print(usage)
        sys.exit(0)
    if not valid(args):
        print(usage, file=sys.stderr)
        sys.exit(2)
    return args


def arguments():
    """The command line of this script, checked as command_line says."""
    def valid(args):
        pids = [p for p in args[1].split(",") if p] if len(args) > 1 else []
        return not (len(args) not in (5, 6) or (len(args) == 6 and args[5] != "tls") or not args[0].isdigit()
                    or not args[2].isdigit() or not pids or not all(p.isdigit() for p in pids))
    return command_line(USAGE, valid)


def main():
    port, pids, count, small, large = arguments()[0:5]
    tls = len(sys.argv) > 6 and sys.argv[6] == "tls"
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    wrap = (lambda s: context.wrap_socket(s, server_hostname="localhost")) if tls else (lambda s: s)
    port, count = int(port), int(count)
    pids = [p for p in pids.split(",") if p]
    request = lambda path: f"GET /{path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    # A warm-up connection: what the first request allocates once is not
    # counted per connection.
    with wrap(socket.create_connection(("127.0.0.1", port))) as s:
        s.sendall(request(small))
        read_response(s)
    time.sleep(0.3)
    base = rss_kib(pids)
    socks = []
    for _ in range(count):
        s = socket.socket()
        # Small receive buffers: a downloading connection soon stops the
        # server in the middle of its response.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s = wrap(s)
        s.sendall(request(small))
        read_response(s)
        socks.append(s)
    time.sleep(0.5)
    idle = rss_kib(pids)
    for s in socks:
        s.sendall(request(large))
    time.sleep(2.0)
    busy = rss_kib(pids)
    print(f"idle {(idle - base) / count:.1f}")
    print(f"downloading {(busy - base) / count:.1f}")
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
