#!/usr/bin/env python3
"""End-to-end checks of the string commands through tools/kvserver with redis-cli on 127.0.0.1.
Starts kvserver on a free port, waits for "ready", always stops it."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-strings"


def start(*extra):
    return kvtest.start(PASSWORD, *extra)


stop = kvtest.stop


def cli(port, *args, stdin=None):
    cmd = ["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD]
    if stdin is not None:
        cmd.append("-x")
    out = subprocess.run(cmd + list(args), input=stdin, capture_output=True, timeout=30)
    return (out.stdout + out.stderr).decode(errors="replace").strip()


def expect(port, args, want):
    got = cli(port, *args)
    check(got == want, "%s -> %r (got %r)" % (" ".join(args), want, got))


def run(port):
    # Option errors, in the catalogue's words.
    expect(port, ["SET", "k", "v", "EX", "0"], "ERR invalid expire time")
    expect(port, ["SET", "k", "v", "KEEPTTL", "EX", "10"], "ERR syntax error")
    expect(port, ["SET", "k", "v", "NX", "XX"],
           "ERR XX and NX options at the same time are not compatible")
    expect(port, ["SET", "k"], "ERR wrong number of arguments for 'set' command")
    expect(port, ["EXISTS", "k"], "0")

    # Counters.
    expect(port, ["SET", "c", "007"], "OK")
    expect(port, ["INCR", "c"], "8")
    expect(port, ["SET", "c", "9223372036854775807"], "OK")
    expect(port, ["INCR", "c"], "ERR increment or decrement would overflow")
    expect(port, ["INCRBYFLOAT", "f", "0.1"], "0.10000000000000001")
    expect(port, ["SET", "g", "0x1p4"], "OK")
    expect(port, ["INCRBYFLOAT", "g", "1"], "17")
    expect(port, ["INCRBYFLOAT", "g", "1_000"], "1017")
    expect(port, ["INCRBYFLOAT", "g", "0x10"], "ERR value is not a valid float")

    # Ranges, conditional delete and digests.
    expect(port, ["SET", "s", "Hello"], "OK")
    expect(port, ["GETRANGE", "s", "-3", "-1"], "llo")
    expect(port, ["SETRANGE", "s", "10", "ab"], "12")
    expect(port, ["STRLEN", "s"], "12")
    digest = cli(port, "DIGEST", "s")
    check(len(digest) == 16, "DIGEST gives 16 hexadecimal digits: %r" % digest)
    expect(port, ["DELEX", "s", "IFDNE", digest], "0")
    expect(port, ["DELEX", "s", "IFDEQ", digest], "1")
    expect(port, ["GET", "s"], "")
    expect(port, ["MSET", "a", "1", "b", "2"], "OK")
    expect(port, ["MGET", "a", "nope", "b"], "1\n\n2")
    expect(port, ["MSETEX", "2", "a", "3", "z", "4", "NX"], "0")
    expect(port, ["GETSET", "a", "5"], "1")
    expect(port, ["GETDEL", "a"], "5")

    # A value grown past 1 MiB by APPEND. A reply larger than the client's request limit is
    # refused on the way out, naming the limit and the reply's size; under a larger limit the
    # whole value comes back.
    chunk = "x" * (512 * 1024)
    subprocess.run(["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD, "-x",
                    "APPEND", "big"], input=chunk.encode(), capture_output=True, timeout=30)
    subprocess.run(["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD, "-x",
                    "APPEND", "big"], input=chunk.encode(), capture_output=True, timeout=30)
    size = 2 * len(chunk) + 1
    expect(port, ["APPEND", "big", "y"], str(size))
    expect(port, ["STRLEN", "big"], str(size))
    got = cli(port, "GET", "big")
    reply = len("$%d\r\n" % size) + size + 2
    if got.startswith("ERR"):
        check(got.startswith("ERR max request size exceeded. Limit: ") and
              ("bytes, Actual: %d bytes" % reply) in got,
              "GET past the request limit: max-request-size error with limit and size (%r)" %
              got[:160])
    else:
        check(len(got) == size and got.endswith("xy"), "GET returns the whole grown value")

    # Expiry: gone after its time for GET and EXISTS.
    expect(port, ["SET", "t", "v", "PX", "50"], "OK")
    time.sleep(0.1)
    expect(port, ["GET", "t"], "")
    expect(port, ["EXISTS", "t"], "0")
    expect(port, ["SET", "t", "v", "EX", "100"], "OK")
    ttl = cli(port, "PTTL", "t")
    check(ttl.isdigit() and 99000 < int(ttl) <= 100000, "EX 100 gives a PTTL near 100 s: %r" % ttl)
    expect(port, ["GETEX", "t", "PERSIST"], "v")
    expect(port, ["TTL", "t"], "-1")

    # Transactions queue the closures and report store errors in EXEC's reply.
    got = subprocess.run(["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD],
                         input=b"MULTI\nSET m 1\nINCR m\nINCRBYFLOAT m x\nEXEC\n",
                         capture_output=True, timeout=30).stdout.decode()
    check("QUEUED" in got and "ERR value is not a valid float" in got,
          "MULTI refuses a bad float at queue time: %r" % got)
    expect(port, ["GET", "m"], "")


def run_reply_size_cap():
    # With the development server's 1 MiB request limit, a value grown past it by APPENDs of
    # allowed size is refused on reading, with the limit and the reply's size.
    p = start("--max-request-size", "1048576")
    port = p.port
    try:
        chunk = b"x" * 300000
        for i in range(4):
            got = cli(port, "APPEND", "big", stdin=chunk)
            check(got == str(300000 * (i + 1)), "APPEND of 300000 bytes -> %d (got %r)"
                  % (300000 * (i + 1), got[:80]))
        got = cli(port, "GET", "big")
        check(got.startswith("ERR max request size exceeded. Limit: 1048576 bytes, Actual: "),
              "GET of a 1.2 MB value under a 1 MiB limit: the max request size error (got %r)"
              % got[:200])
        actual = got.split("Actual: ")[1].split(" ")[0] if "Actual: " in got else "0"
        check(actual.isdigit() and int(actual) > 1200000,
              "the error gives the reply's actual size (%r)" % actual)
        expect(port, ["STRLEN", "big"], "1200000")
    finally:
        stop(p)


def main():
    p = start()
    port = p.port
    try:
        run(port)
    finally:
        stop(p)
    run_reply_size_cap()
    finish()


if __name__ == "__main__":
    main()
