#!/usr/bin/env python3
"""End-to-end checks of the stop of tools/kvserver on 127.0.0.1: SIGTERM while redis-benchmark
loads it (pipelined writes and reads, and EVALSHA of a small script) with an idle client and a
subscriber connected, and SIGTERM after such a load has ended. Each stop must end the process
with status 0 within the time-out, close every connection, and write no crash or panic text.

With a data directory (both stores), SIGTERM (SIGHUP on the B+tree store) while pipelining
clients write: the stop is a flush point, so every write whose reply a client has read is there
after a restart."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish, resp, stopped  # noqa: E402

PASSWORD = "e2e-stop"


def cli(port, *args):
    r = subprocess.run(["redis-cli", "-p", str(port), "-a", PASSWORD, "--no-auth-warning"] +
                       [str(a) for a in args], capture_output=True, text=True, timeout=30)
    return r.stdout.strip()


def bench(port, requests, *args):
    return subprocess.Popen(["redis-benchmark", "-p", str(port), "-a", PASSWORD, "-q", "-r",
                             "100000", "-n", str(requests)] + list(args),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def loads(port, requests):
    sha = cli(port, "SCRIPT", "LOAD", "return redis.call('INCR', KEYS[1])")
    return [bench(port, requests, "-c", "50", "-P", "16", "-t", "set,get,incr,lpush"),
            bench(port, requests, "-c", "20", "-P", "8", "evalsha", sha, "1", "k:__rand_int__")]


def authed(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"*2\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n" % (len(PASSWORD), PASSWORD.encode()))
    check(s.recv(100) == b"+OK\r\n", "a client authenticates")
    return s


def closed(s):
    """True when the server closed the socket (EOF or reset) within the socket's time-out."""
    try:
        while True:
            if not s.recv(65536):
                return True
    except (ConnectionResetError, socket.timeout):
        return False


class Replies:
    """Reads the simple, error, integer and bulk replies of a pipeline from a socket; EOFError
    once the server has closed it."""

    def __init__(self, s):
        self.s = s
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError()
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def next(self):
        line = self.line()
        if line[:1] != b"$" or line == b"$-1":
            return line.decode()
        n = int(line[1:])
        while len(self.buf) < n + 2:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError()
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return "$" + data.decode()


def value(j):
    """A value of 16 KiB that starts with its index: the store takes longer to write such values
    than clients take to send them, so that the stop finds updates queued."""
    return ("%d:" % j).ljust(16384, "v")


def head(j):
    """What GETRANGE 0 11 reads of value(j)."""
    return "$" + value(j)[:12]


def acked_writer(port, w, sha, acked, counts):
    """Pipelines SET, INCR, MSET and EVALSHA (a script's SET) in batches of 32 until the server
    closes the connection; notes every write whose reply says it was done: (kind, index, reply)."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        r = Replies(s)
        s.sendall(resp("AUTH", PASSWORD))
        if r.next() != "+OK":
            return
        i = 0
        while True:
            batch = []
            for j in range(i, i + 32):
                kind = j % 4
                if kind == 0:
                    batch.append(resp("SET", "s:%d:%d" % (w, j), value(j)))
                elif kind == 1:
                    batch.append(resp("INCR", "n:%d" % w))
                elif kind == 2:
                    batch.append(resp("MSET", "m:%d:%d:a" % (w, j), value(j), "m:%d:%d:b" % (w, j),
                                      value(j)))
                else:
                    batch.append(resp("EVALSHA", sha, 1, "e:%d:%d" % (w, j), value(j)))
            s.sendall(b"".join(batch))
            counts[w] = i + 32
            for j in range(i, i + 32):
                reply = r.next()
                if reply == "+OK" or (j % 4 == 1 and reply.startswith(":")):
                    acked.append((j % 4, j, reply))
            i += 32
    except (OSError, EOFError):
        pass


def check_acknowledged_writes_survive(db_type, sig):
    tmp = tempfile.mkdtemp(prefix="kvstopdisk")
    d = os.path.join(tmp, "data")
    try:
        errpath = os.path.join(tmp, "stop.err")
        with open(errpath, "w") as errfile:
            p = kvtest.start(PASSWORD, "--data-dir", d, "--db-type", db_type, stderr=errfile)
        sha = cli(p.port, "SCRIPT", "LOAD", "return redis.call('SET', KEYS[1], ARGV[1])")
        writers = 8
        acked = [[] for _ in range(writers)]
        counts = [0] * writers
        ts = [threading.Thread(target=acked_writer, args=(p.port, w, sha, acked[w], counts))
              for w in range(writers)]
        for t in ts:
            t.start()
        # At least half a second of writes, and until every writer has had two batches answered
        # (a slow machine may take longer).
        time.sleep(0.5)
        deadline = time.time() + 20
        while any(len(a) < 64 for a in acked) and time.time() < deadline:
            time.sleep(0.05)
        check(all(t.is_alive() for t in ts), "%s: every writer still writes at SIGTERM" % db_type)
        stopped(p, errpath, "%s: stop under pipelined writes (%s)" % (db_type, sig.name), sig)
        for t in ts:
            t.join(timeout=30)
        total = sum(len(a) for a in acked)
        check(all(len(a) >= 64 for a in acked),
              "%s: every writer had writes acknowledged (%d in all)" % (db_type, total))

        with open(errpath, "w") as errfile:
            p = kvtest.start(PASSWORD, "--data-dir", d, "--db-type", db_type, stderr=errfile)
        s = socket.create_connection(("127.0.0.1", p.port), timeout=20)
        r = Replies(s)
        s.sendall(resp("AUTH", PASSWORD))
        r.next()
        missing = []
        for w in range(writers):
            reads = []  # (what was acknowledged, the reply that shows it on disk)
            top = 0
            for kind, j, reply in acked[w]:
                if kind == 0:
                    reads.append((resp("GETRANGE", "s:%d:%d" % (w, j), 0, 11), head(j),
                                  "SET s:%d:%d" % (w, j)))
                elif kind == 1:
                    top = max(top, int(reply[1:]))
                elif kind == 2:
                    for half in "ab":
                        key = "m:%d:%d:%s" % (w, j, half)
                        reads.append((resp("GETRANGE", key, 0, 11), head(j), "MSET " + key))
                else:
                    reads.append((resp("GETRANGE", "e:%d:%d" % (w, j), 0, 11), head(j),
                                  "EVALSHA e:%d:%d" % (w, j)))
            for at in range(0, len(reads), 256):
                part = reads[at:at + 256]
                s.sendall(b"".join(q for q, _, _ in part))
                missing += [what for _, want, what in part if r.next() != want]
            s.sendall(resp("GET", "n:%d" % w))
            n = r.next()
            n = 0 if n == "$-1" else int(n[1:])
            # INCRs sent but not answered may have been done too: at least the last answer.
            if not top <= n <= counts[w] // 4:
                missing.append("INCR n:%d: %d after %d acknowledged" % (w, n, top))
        s.close()
        check(not missing, "%s: after a restart every acknowledged write is there (%d of %d "
              "missing: %s)" % (db_type, len(missing), total, missing[:5]))
        stopped(p, errpath, "%s: stop after the restart" % db_type)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    if not shutil.which("redis-benchmark"):
        print("redis-benchmark not installed: skipped")
        return
    tmp = tempfile.mkdtemp(prefix="kvstop")
    try:
        # SIGTERM while the load runs, with an idle client and a subscriber connected.
        errpath = os.path.join(tmp, "under-load.err")
        with open(errpath, "w") as errfile:
            p = kvtest.start(PASSWORD, stderr=errfile)
        idle = authed(p.port)
        sub = authed(p.port)
        sub.sendall(b"*2\r\n$9\r\nSUBSCRIBE\r\n$2\r\nch\r\n")
        check(b"subscribe" in sub.recv(100), "a client subscribes")
        load = loads(p.port, 10000000)
        time.sleep(1.0)
        check(all(b.poll() is None for b in load), "the load still runs at SIGTERM")
        stopped(p, errpath, "stop under load")
        check(closed(idle) and closed(sub), "the idle client and the subscriber are disconnected")
        for b in load:
            b.kill()
            b.wait()

        # SIGTERM after the load has ended.
        errpath = os.path.join(tmp, "after-load.err")
        with open(errpath, "w") as errfile:
            p = kvtest.start(PASSWORD, stderr=errfile)
        load = loads(p.port, 20000)
        for b in load:
            b.wait(timeout=60)
        check(cli(p.port, "PING") == "PONG", "the server answers after the load")
        stopped(p, errpath, "stop after the load")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    # A hang-up of its terminal stops the server as cleanly as SIGTERM does.
    for db_type, sig in (("lsm", signal.SIGTERM), ("btree", signal.SIGHUP)):
        check_acknowledged_writes_survive(db_type, sig)


main()
finish()
