#!/usr/bin/env python3
"""End-to-end checks of waiting commands through tools/kvserver on 127.0.0.1, with redis-cli
and plain sockets: blocking pops and XREAD whose time-out is beyond the clock's range still
wait and are served by a write, WAIT and WAITAOF without limit from clients that leave give
their connection back (the server runs with --max-clients 3), SIGTERM stops a server whose
clients are all waiting, and an EXPIRE beyond the clock's range keeps an expiry."""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish, resp  # noqa: E402

PASSWORD = "e2e-waits"
MAX_CLIENTS = 3


def connect(port):
    """A socket that has authenticated. A client that just closed its connection (the checks'
    own redis-cli calls) may still count against --max-clients for a moment: such a refusal is
    tried again for up to 5 s."""
    deadline = time.monotonic() + 5
    while True:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(resp("AUTH", PASSWORD))
        got = s.recv(100)
        if got == b"+OK\r\n":
            return s
        s.close()
        if not got.startswith(b"-ERR max concurrent connections") or time.monotonic() > deadline:
            raise SystemExit("AUTH answered %r" % got)
        time.sleep(0.05)


def cli(port, *args, timeout=30):
    out = subprocess.run(["redis-cli", "-p", str(port), "-a", PASSWORD, "--no-auth-warning"] +
                         [str(a) for a in args], capture_output=True, timeout=timeout)
    return out.stdout.decode(errors="replace").strip()


def connected_clients(port):
    for line in cli(port, "INFO", "clients").splitlines():
        if line.startswith("connected_clients:"):
            return int(line.split(":")[1])
    return -1


def huge_timeout_checks(port):
    cases = [
        (["BLPOP", "l1", "1e400"], ["LPUSH", "l1", "a"], "l1\na"),
        (["BRPOP", "l2", "9223372037"], ["LPUSH", "l2", "b"], "l2\nb"),
        (["BZPOPMIN", "z1", "1e300"], ["ZADD", "z1", "1", "m"], "z1\nm\n1"),
        (["XREAD", "BLOCK", "9223372036854775807", "STREAMS", "x1", "$"],
         ["XADD", "x1", "1-1", "f", "v"], "x1\n1-1\nf\nv"),
    ]
    for wait, write, served in cases:
        p = subprocess.Popen(["redis-cli", "-p", str(port), "-a", PASSWORD, "--no-auth-warning"] +
                             wait, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(1.0)
        still = p.poll() is None
        check(still, "%s with a time-out beyond the clock is still waiting after 1 s" %
              " ".join(wait))
        cli(port, *write)
        try:
            out = p.communicate(timeout=10)[0].decode().strip()
        except subprocess.TimeoutExpired:
            p.kill()
            out = p.communicate()[0].decode().strip()
        check(still and out == served, "%s is served by %s (got %r)" % (wait[0], write[0], out))


def leaving_waiter_checks(port):
    # Each client asks for a wait without limit and leaves; with the waits kept, the third
    # one would fill --max-clients for ever.
    for i in range(2 * MAX_CLIENTS):
        s = connect(port)
        s.sendall(resp("WAIT", "1", "0") if i % 2 == 0 else resp("WAITAOF", "0", "1", "0"))
        time.sleep(0.05)
        s.close()
        gone = kvtest.wait_for(lambda: connected_clients(port) == 1, timeout=5)
        if not gone:
            break
    check(gone, "WAIT and WAITAOF without limit end when their clients leave (%d connected)" %
          connected_clients(port))
    check(cli(port, "PING") == "PONG", "a new client is admitted after the leaving waiters")


def stop_with_waiters_checks(server):
    port = server.port
    waiters = []
    for cmd in (("WAIT", "1", "0"), ("BLPOP", "nokey", "0"),
                ("XREAD", "BLOCK", "0", "STREAMS", "nostream", "$")):
        s = connect(port)
        s.sendall(resp(*cmd))
        waiters.append(s)
    time.sleep(0.3)
    server.terminate()
    try:
        rc = server.wait(timeout=10)
        check(rc == 0, "kvserver with waiting clients stops on SIGTERM (rc %d)" % rc)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
        check(False, "kvserver with waiting clients stops on SIGTERM within 10 s")
    for s in waiters:
        s.close()


def expiry_checks(port):
    check(cli(port, "SET", "k", "v") == "OK", "SET k")
    check(cli(port, "EXPIRE", "k", "8000000000") == "1", "EXPIRE k 8000000000 answers 1")
    ttl = cli(port, "TTL", "k")
    furthest = 4294967295 * 50 // 1000
    check(ttl.lstrip("-").isdigit() and furthest - 5 <= int(ttl) <= furthest + 1,
          "the expiry is clamped to the furthest one kept, not removed (TTL %s)" % ttl)


def main():
    server = kvtest.start(PASSWORD, "--max-clients", str(MAX_CLIENTS))
    try:
        huge_timeout_checks(server.port)
        expiry_checks(server.port)
        leaving_waiter_checks(server.port)
        stop_with_waiters_checks(server)
    finally:
        if server.poll() is None:
            kvtest.stop(server)
    finish()


if __name__ == "__main__":
    main()
