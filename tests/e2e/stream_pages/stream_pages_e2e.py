#!/usr/bin/env python3
"""End-to-end checks that a large stream range comes back whole or as an error, never cut short,
through tools/kvserver with redis-cli on 127.0.0.1.

A range of a few megabytes is read from a server with a 1 MiB reply limit (where it must be the
size error) and from one with the default limit (where every entry asked for must come back),
with the stream held in memory and on disk."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-stream-pages"
ENTRIES = 12000
VALUE = "v" * 290
SMALL_LIMIT = 1048576


def cli(port, *args, stdin=None):
    r = subprocess.run(["redis-cli", "-p", str(port), "-a", PASSWORD, "--no-auth-warning"] +
                       list(args), input=stdin, capture_output=True, text=True, timeout=60)
    return r.stdout


def resp(*args):
    out = "*%d\r\n" % len(args)
    for a in args:
        out += "$%d\r\n%s\r\n" % (len(a.encode()), a)
    return out


def load(port):
    """Writes the entries in one pipelined burst; XLEN says whether every one went in."""
    cmds = resp("AUTH", PASSWORD) + "".join(
        resp("XADD", "s", "%d-0" % (i + 1), "n", str(i), "v", VALUE) for i in range(ENTRIES))
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall((cmds + resp("PING")).encode())
        got = b""
        while not got.endswith(b"+PONG\r\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return cli(port, "XLEN", "s").strip()


def ids(out):
    return [line for line in out.splitlines() if line.endswith("-0")]


def run(label, *extra):
    for limit in (SMALL_LIMIT, None):
        args = list(extra) + (["--max-request-size", str(limit)] if limit else [])
        p = kvtest.start(PASSWORD, *args)
        try:
            check(load(p.port) == str(ENTRIES), "%s: %d entries written" % (label, ENTRIES))
            for cmd, first, args in (("XRANGE", "1-0", ["s", "-", "+"]),
                                     ("XREVRANGE", "%d-0" % ENTRIES, ["s", "+", "-"]),
                                     ("XREAD", "1-0", ["STREAMS", "s", "0"])):
                def read(count):
                    n = ["COUNT", str(count)]
                    out = cli(p.port, cmd, *(n + args if cmd == "XREAD" else args + n))
                    return ids(out), out
                got, out = read(8000)
                what = "%s, limit %s: %s COUNT 8000 (~2.6 MB)" % (label, limit or "default", cmd)
                if limit:
                    check(len(got) == 0 and "ERR" in out, what + " is the size error, not a "
                          "short page (got %d entries)" % len(got))
                else:
                    check(len(got) == 8000 and got[0] == first,
                          what + " holds 8000 entries (got %d)" % len(got))
                # A range that fits the small limit comes back whole.
                got, _ = read(2000)
                check(len(got) == 2000, "%s, limit %s: %s COUNT 2000 holds 2000 entries (got %d)"
                      % (label, limit or "default", cmd, len(got)))
        finally:
            kvtest.stop(p)


def main():
    run("in memory")
    d = tempfile.mkdtemp(prefix="zv-stream-pages-")
    try:
        run("on disk", "--data-dir", d)
    finally:
        shutil.rmtree(d, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
