#!/usr/bin/env python3
"""End-to-end checks of the stop of tools/kvserver on 127.0.0.1: SIGTERM while redis-benchmark
loads it (pipelined writes and reads, and EVALSHA of a small script) with an idle client and a
subscriber connected, and SIGTERM after such a load has ended. Each stop must end the process
with status 0 within the time-out, close every connection, and write no crash or panic text."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-stop"
CRASH_TEXT = ("panic", "Segmentation", "AddressSanitizer", "ThreadSanitizer", "terminate called",
              "Aborted", "core dumped", "runtime error")


def start(errfile):
    """kvserver on a port it chooses itself, with its stderr going to errfile."""
    p = subprocess.Popen([kvtest.KVSERVER, "--port", "0", "--password", PASSWORD],
                         stdout=subprocess.PIPE, stderr=errfile, text=True)
    line = p.stdout.readline().strip()
    if line.startswith("port "):
        p.port = int(line.split()[1])
        line = p.stdout.readline().strip()
    if line != "ready" or not getattr(p, "port", 0):
        p.kill()
        raise SystemExit("kvserver did not start: %r" % line)
    return p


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


def stopped(p, errpath, what):
    p.send_signal(15)
    try:
        rc = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        rc = None
    check(rc == 0, "%s: kvserver exits with status 0 (rc %r)" % (what, rc))
    with open(errpath, errors="replace") as f:
        err = f.read()
    found = [t for t in CRASH_TEXT if t in err]
    check(not found, "%s: no crash text on stderr %s" % (what, found or ""))
    if found:
        # From the first crash text on: a sanitizer report starts with what it found and where.
        start = min(err.find(t) for t in found)
        print(err[max(0, start - 200):start + 6000])


def main():
    if not shutil.which("redis-benchmark"):
        print("redis-benchmark not installed: skipped")
        return
    tmp = tempfile.mkdtemp(prefix="kvstop")
    try:
        # SIGTERM while the load runs, with an idle client and a subscriber connected.
        errpath = os.path.join(tmp, "under-load.err")
        with open(errpath, "w") as errfile:
            p = start(errfile)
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
            p = start(errfile)
        load = loads(p.port, 20000)
        for b in load:
            b.wait(timeout=60)
        check(cli(p.port, "PING") == "PONG", "the server answers after the load")
        stopped(p, errpath, "stop after the load")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


main()
finish()
