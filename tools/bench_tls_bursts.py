#!/usr/bin/env python3
"""Resident memory of TLS servers after bursts of concurrent connections.

    bench_tls_bursts.py [LP_ECHO] [BURSTS] [CONNECTIONS]
                        (defaults build/x64/lp_echo, 13, 200)

Starts four servers on 127.0.0.1, each with the same self-signed
certificate: `lp_echo server --chain tls` (an echo server) beside a Python
TLS echo server, and `lp_echo http` with TLS beside nginx with TLS (when
nginx is installed). Each server then takes BURSTS bursts of CONNECTIONS
concurrent connections: every connection does its handshake (TLS 1.3) and
one exchange (16 bytes echoed, or a request for a 1 KiB file), all wait
until the whole burst is up, then all close. The servers' resident memory
(all their processes) is printed before the first burst, after each burst
and, as a table, before and after; the load average is printed with it.
Servers are measured one after the other, the order alternating between
the two of a pair. Not a test: the figures depend on the allocator and on
the machine."""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_http_conns import command_line, read_response, rss_kib  # noqa: E402

PY_ECHO = r"""
import socket, ssl, sys, threading
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(('127.0.0.1', 0))
ls.listen(1024)
print('port', ls.getsockname()[1], flush=True)
def serve(c):
    try:
        with ctx.wrap_socket(c, server_side=True) as s:
            while True:
                d = s.recv(65536)
                if not d: break
                s.sendall(d)
    except OSError:
        pass
while True:
    c, _ = ls.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def children(pid):
    try:
        out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    except OSError:
        return []
    return [int(p) for p in out.split()]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_printing_port(args):
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line.startswith("port "):
        proc.kill()
        raise RuntimeError(f"{args[0]} did not start: {line!r}")
    return proc, int(line.split()[1])


def wait_for_port(port, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def exchange(s, http):
    if http:
        s.sendall(b"GET /small.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
        read_response(s)
    else:
        s.sendall(b"0123456789abcdef")
        got = b""
        while len(got) < 16:
            d = s.recv(65536)
            if not d:
                raise RuntimeError("closed before the echo")
            got += d


def burst(port, count, http, context):
    up = threading.Barrier(count + 1)
    done = threading.Event()
    failures = []

    def one():
        s = None
        try:
            s = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60),
                                    server_hostname="localhost")
            exchange(s, http)
        except Exception as e:  # reported below, the burst goes on
            failures.append(repr(e))
        try:
            up.wait(120)
        except threading.BrokenBarrierError:
            pass
        done.wait(120)
        if s:
            s.close()

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    try:
        up.wait(120)
    except threading.BrokenBarrierError:
        pass
    done.set()
    for t in threads:
        t.join()
    return failures


def measure(name, port, pids_of, bursts, count, http, context):
    # A warm-up connection: what the first connection allocates once is not
    # counted.
    burst(port, 1, http, context)
    time.sleep(0.5)
    before = rss_kib(pids_of())
    after = before
    line = f"  {name:<16} {before / 1024:7.1f}"
    for _ in range(bursts):
        failures = burst(port, count, http, context)
        if failures:
            print(f"  {name}: {len(failures)} connections failed, first: {failures[0]}", file=sys.stderr)
        time.sleep(0.5)
        after = rss_kib(pids_of())
        line += f" {after / 1024:6.1f}"
    print(line + " MB", flush=True)
    return before, after


USAGE = "usage: bench_tls_bursts.py [LP_ECHO] [BURSTS] [CONNECTIONS]"


def arguments():
    """The command line, checked as bench_http_conns.command_line says."""
    args = command_line(USAGE, lambda a: len(a) <= 3 and not (a and a[0].startswith("-"))
                        and all(x.isdigit() for x in a[1:]))
    return (args[0] if args else "build/x64/lp_echo", int(args[1]) if len(args) > 1 else 13,
            int(args[2]) if len(args) > 2 else 200)


def main():
    lp_echo, bursts, count = arguments()
    work = tempfile.mkdtemp()
    procs = []
    try:
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        www = os.path.join(work, "www")
        os.mkdir(www)
        with open(os.path.join(www, "small.bin"), "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(work, 0o755)
        os.chmod(www, 0o755)
        os.chmod(os.path.join(www, "small.bin"), 0o644)
        os.chmod(key, 0o644)

        servers = {}
        p, port = start_printing_port([lp_echo, "server", "--chain", "tls", "--cert", cert, "--key", key])
        procs.append(p)
        servers["lp_echo tls"] = (port, lambda p=p: [p.pid], False)
        p, port = start_printing_port([sys.executable, "-c", PY_ECHO, cert, key])
        procs.append(p)
        servers["python tls echo"] = (port, lambda p=p: [p.pid], False)
        p, port = start_printing_port([lp_echo, "http", "--root", www, "--cert", cert, "--key", key])
        procs.append(p)
        servers["lp_echo https"] = (port, lambda p=p: [p.pid], True)
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if nginx:
            port = free_port()
            os.makedirs(os.path.join(work, "nginx", "logs"))
            os.makedirs(os.path.join(work, "nginx", "tmp"))
            tmp = os.path.join(work, "nginx", "tmp")
            conf = os.path.join(work, "nginx", "nginx.conf")
            with open(conf, "w") as f:
                f.write(f"""worker_processes 2;
daemon off;
pid {work}/nginx/nginx.pid;
error_log {work}/nginx/logs/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  server {{
    listen 127.0.0.1:{port} ssl;
    root {www};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
  }}
}}
""")
            p = subprocess.Popen([nginx, "-p", os.path.join(work, "nginx"), "-c", conf],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(p)
            if wait_for_port(port):
                servers["nginx https"] = (port, lambda p=p: [p.pid] + children(p.pid), True)

        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        print(f"TLS bursts: {bursts} bursts of {count} concurrent connections; resident memory (MB) "
              f"before, then after each burst")
        print(f"load average at the start: {' '.join(open('/proc/loadavg').read().split()[:3])}")
        results = {}
        pairs = [("lp_echo tls", "python tls echo"), ("lp_echo https", "nginx https")]
        for i, pair in enumerate(pairs):
            order = pair if i % 2 == 0 else pair[::-1]
            for name in order:
                if name in servers:
                    port, pids_of, http = servers[name]
                    results[name] = measure(name, port, pids_of, bursts, count, http, context)
        print(f"load average at the end: {' '.join(open('/proc/loadavg').read().split()[:3])}")
        print()
        print(f"{'server':<18} {'before MB':>10} {'after MB':>10} {'growth MB':>10}")
        for name, (before, after) in results.items():
            print(f"{name:<18} {before / 1024:10.1f} {after / 1024:10.1f} {(after - before) / 1024:10.1f}")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
