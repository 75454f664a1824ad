#!/usr/bin/env python3
"""What a MULTI/EXEC transaction costs tools/kvserver, against the same commands sent plainly.

    bench/kvserver_txn.py [--pairs 2] [--txns 20000] [--conns 4] [--depth 32] BUILD [BUILD...]

Each BUILD's kvserver is started fresh per round (store in memory, as in the development
server; --baseline adds a server run with --bench-without-queue). Every connection sends,
pipelined `--depth` deep, transactions shaped like the development server's publish:
MULTI, XADD, SET (300-byte value), ZADD (150-byte member), ZCARD, ZCARD, XADD, EXEC; mode
"plain" sends the same six commands without MULTI and EXEC. Keys spread over 1,000 messages.
Reported: server CPU (user + system from /proc, the write-behind work after the last reply
included) per transaction, split into the connection threads and the rest, and the rate.
Builds and modes run interleaved, `--pairs` rounds.
"""
import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")
PASSWORD = os.urandom(8).hex()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def resp(*args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


def publish_cmds(i):
    msg = "zolvex:message:%08d" % (i % 1000)
    return [
        resp("XADD", "zolvex:events:%d" % (i % 8), "MAXLEN", "~", "1000", "*", "type", "REQUESTED",
             "id", msg),
        resp("SET", msg, "m" * 300),
        resp("ZADD", "zolvex:partition:0000", str(1000000 + i), "t%08d" % i + "x" * 141),
        resp("ZCARD", "zolvex:partition:0000"),
        resp("ZCARD", "zolvex:overflow:0000"),
        resp("XADD", "zolvex:events:%d" % (i % 8), "MAXLEN", "~", "1000", "*", "type", "CREATED",
             "id", msg),
    ]


def batch(start, depth, mode):
    out = []
    for i in range(start, start + depth):
        cmds = publish_cmds(i)
        if mode == "multi":
            out.append(resp("MULTI"))
            out.extend(cmds)
            out.append(resp("EXEC"))
        else:
            out.extend(cmds)
    return b"".join(out)


class Reader:
    """Counts top-level RESP replies in a stream (arrays counted as one)."""

    def __init__(self, sock):
        self.sock, self.buf, self.pos = sock, b"", 0

    def _line(self):
        while True:
            j = self.buf.find(b"\r\n", self.pos)
            if j >= 0:
                line = self.buf[self.pos:j]
                self.pos = j + 2
                return line
            self._more()

    def _more(self):
        self.buf = self.buf[self.pos:]
        self.pos = 0
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise SystemExit("connection closed")
        self.buf += chunk

    def reply(self):
        line = self._line()
        t = line[:1]
        if t == b"-":
            raise SystemExit("error reply: %r" % line)
        if t == b"$":
            n = int(line[1:])
            if n >= 0:
                while len(self.buf) - self.pos < n + 2:
                    self._more()
                self.pos += n + 2
        elif t == b"*":
            for _ in range(max(0, int(line[1:]))):
                self.reply()


def drive(port, txns, depth, mode, base):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(resp("AUTH", PASSWORD))
    r = Reader(s)
    r.reply()
    per = 8 if mode == "multi" else 6
    batches = [batch(base + k * depth, depth, mode) for k in range(8)]
    for k in range(txns // depth):
        s.sendall(batches[k % len(batches)])
        for _ in range(depth * per):
            r.reply()
    s.close()


def thread_ticks(pid):
    # The connection threads end with their connections, and the process's own figure keeps
    # what ended threads used: the connection threads' share is the whole less the threads
    # that live on (the write-behind loop, the store's own threads, the acceptor).
    rest = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                data = f.read()
        except OSError:
            continue
        name = data[data.index("(") + 1:data.rindex(")")]
        fields = data.rsplit(")", 1)[1].split()
        if (name.startswith("kv-") and name != "kv-conn") or name.startswith("rocksdb"):
            rest += int(fields[11]) + int(fields[12])
    return total_ticks(pid) - rest, rest


def total_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def settle(pid, limit=30.0):
    end = time.time() + limit
    last = total_ticks(pid)
    while time.time() < end:
        time.sleep(0.1)
        now = total_ticks(pid)
        if now - last <= 1:
            return
        last = now


def run_one(server, extra, args, mode):
    port = free_port()
    wrap = args.wrap.split() if args.wrap else []
    p = subprocess.Popen(wrap + [server, "--port", str(port), "--password", PASSWORD] + extra,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if "ready" not in p.stdout.readline():
            raise SystemExit("kvserver did not start")
        # Warm-up: the connections' buffers and the keys exist before the measured run.
        drive(port, args.depth * 8, args.depth, mode, 0)
        settle(p.pid)
        c0, r0 = thread_ticks(p.pid)
        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-g", "-o", args.perf, "-p", str(p.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        t0 = time.time()
        ths = [threading.Thread(target=drive, args=(port, args.txns, args.depth, mode, 100000 * i))
               for i in range(args.conns)]
        for t in ths:
            t.start()
        for t in ths:
            t.join()
        elapsed = time.time() - t0
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        settle(p.pid)
        c1, r1 = thread_ticks(p.pid)
        n = (args.txns // args.depth) * args.depth * args.conns
        us = 1e6 / TICK / n
        return (c1 - c0) * us, (r1 - r0) * us, n / elapsed
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--pairs", type=int, default=2)
    ap.add_argument("--txns", type=int, default=20000, help="transactions per connection")
    ap.add_argument("--conns", type=int, default=4)
    ap.add_argument("--depth", type=int, default=32)
    ap.add_argument("--modes", default="multi,plain")
    ap.add_argument("--baseline", action="store_true")
    ap.add_argument("--wrap", help="a command the server runs under (e.g. valgrind)")
    ap.add_argument("--perf", help="perf record -g the server's measured run into this file")
    args = ap.parse_args()
    runs = []
    for b in args.builds:
        runs.append((b, os.path.join(b, "tools/kvserver/kvserver"), []))
        if args.baseline:
            runs.append((b + " (no queue)", os.path.join(b, "tools/kvserver/kvserver"),
                         ["--bench-without-queue"]))
    results = {}
    with open("/proc/loadavg") as f:
        print("kvserver_txn: load %s" % " ".join(f.read().split()[:3]), flush=True)
    for _ in range(args.pairs):
        for mode in args.modes.split(","):
            for name, server, extra in runs:
                results.setdefault((mode, name), []).append(run_one(server, extra, args, mode))
    with open("/proc/loadavg") as f:
        print("load after %s" % " ".join(f.read().split()[:3]))
    print("%-6s %-40s %10s %10s %10s  (per transaction, us; rate txn/s)" %
          ("mode", "build", "conn-thr", "other", "rate"))
    for (mode, name), rs in results.items():
        med = [statistics.median(x[i] for x in rs) for i in range(3)]
        each = " ".join("%.2f" % x[0] for x in rs)
        print("%-6s %-40s %10.2f %10.2f %10.0f  conn each: %s" % (mode, name, med[0], med[1],
                                                                   med[2], each))


if __name__ == "__main__":
    sys.exit(main())
