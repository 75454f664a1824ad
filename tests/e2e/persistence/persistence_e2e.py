#!/usr/bin/env python3
"""End-to-end checks of the persistence through tools/kvserver with redis-cli on 127.0.0.1:
keys written under a memory threshold far below their size, restarts with the same data
directory (both stores on disk), expiry of keys on disk, the disk quota, memory eviction with
--max-memory, and a kill -9 in the middle of a write loop.

What the store promises, and what the crash test checks: a write is acknowledged once it is in
the write-behind queue; the persistence loop hands each batch to the store within milliseconds,
and a batch handed to the store survives the end of the process (the store's log is written
through to the operating system at every commit). A command that reads the disk view (DBSIZE)
first lets every write queued before it reach the store: that is a flush point. After kill -9,
every write acknowledged before the last completed flush point is there."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish, resp  # noqa: E402

PASSWORD = "e2e-persistence"
QUOTA_PREFIX = "ERR DB capacity quota exceeded. Threshold: "


def start(*extra):
    return kvtest.start(PASSWORD, *extra)


def base(port):
    return ["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD]


def cli(port, *args):
    r = subprocess.run(base(port) + list(args), capture_output=True, text=True, timeout=60)
    return r.stdout.rstrip("\n")


def cli_lines(port, commands):
    """Runs commands read from stdin (one per line) and returns the raw reply lines."""
    r = subprocess.run(base(port), input="\n".join(commands) + "\n", capture_output=True,
                       text=True, timeout=120)
    return r.stdout.split("\n")[:-1]


def pipe(port, commands):
    """Sends many commands through one redis-cli reading them from stdin; returns once every
    reply has arrived (each command is acknowledged). Arguments must hold no blanks."""
    return cli_lines(port, [" ".join(args) for args in commands])


def value_of(i):
    return ("v%06d-" % i) * 128  # 1 KiB


def read_all(port, n, value=value_of):
    """Reads keys k0..k(n-1) with MGET in chunks; the number whose value is right."""
    good = 0
    chunk = 200
    cmds = []
    for s in range(0, n, chunk):
        cmds.append("MGET " + " ".join("k%d" % i for i in range(s, min(n, s + chunk))))
    lines = cli_lines(port, cmds)
    for i, line in enumerate(lines[:n]):
        if line == value(i):
            good += 1
    return good


def dbsize(port):
    out = cli(port, "DBSIZE")
    try:
        return int(out)
    except ValueError:
        return None


# Keys of every other kind, written before a restart and read back after it.
KINDS = ("hash", "set", "zset", "hll", "stream")


def write_kinds(port):
    cli(port, "HSET", "hash", "f", "1", "g", "2")
    cli(port, "HEXPIRE", "hash", "3600", "FIELDS", "1", "g")
    cli(port, "SADD", "set", "a", "b")
    cli(port, "ZADD", "zset", "1.5", "a", "-2", "b")
    cli(port, "PFADD", "hll", "x", "y", "z")
    cli(port, "XADD", "stream", "1-1", "f", "v")
    cli(port, "XGROUP", "CREATE", "stream", "g", "0")


def check_kinds(port, db_type):
    want = [
        (["HGETALL", "hash"], None),
        (["HTTL", "hash", "FIELDS", "2", "f", "g"], None),
        (["SMEMBERS", "set"], None),
        (["ZRANGE", "zset", "0", "-1", "WITHSCORES"], "b\n-2\na\n1.5"),
        (["PFCOUNT", "hll"], "3"),
        (["XRANGE", "stream", "-", "+"], "1-1\nf\nv"),
        (["XINFO", "GROUPS", "stream"], None),
    ]
    for args, expected in want:
        got = cli(port, *args)
        if args[0] == "HTTL":
            ttl = got.split("\n")
            ok = len(ttl) == 2 and ttl[0] == "-1" and 3500 < int(ttl[1] or 0) <= 3600
        elif args[0] == "HGETALL":  # fields come in no fixed order
            pairs = got.split("\n")
            ok = dict(zip(pairs[0::2], pairs[1::2])) == {"f": "1", "g": "2"} and len(pairs) == 4
        elif args[0] == "SMEMBERS":
            ok = sorted(got.split("\n")) == ["a", "b"]
        elif args[0] == "XINFO":
            ok = got.split("\n")[:2] == ["name", "g"]
        else:
            ok = got == expected
        check(ok, "%s: %s reads back after a restart (got %r)" % (db_type, " ".join(args), got))


def check_restart(db_type):
    d = tempfile.mkdtemp(prefix="zv_e2e_persist_")
    try:
        p = start("--data-dir", d, "--db-type", db_type, "--max-memory", "1048576")
        port = p.port
        n = 10000
        pipe(port, [["SET", "k%d" % i, value_of(i)] for i in range(n)])
        cli(port, "SET", "ttl:long", "x", "EX", "3600")
        cli(port, "RPUSH", "list", "a", "b", "c")
        write_kinds(port)
        good = read_all(port, n)
        check(good == n, "%s: 10,000 keys of 1 KiB under a 1 MiB threshold are all readable (%d)"
              % (db_type, good))
        check(dbsize(port) == n + 2 + len(KINDS), "%s: DBSIZE counts the keys on disk (%s)"
              % (db_type, dbsize(port)))
        cli(port, "SET", "ttl:short", "y", "PX", "6000")
        kvtest.stop(p, must_exit_cleanly=True)

        p = start("--data-dir", d, "--db-type", db_type)
        port = p.port
        short = cli(port, "GET", "ttl:short")
        good = read_all(port, n)
        check(good == n, "%s: after a restart every key is back (%d)" % (db_type, good))
        check(cli(port, "LRANGE", "list", "0", "-1") == "a\nb\nc",
              "%s: a list round-trips through the disk" % db_type)
        check_kinds(port, db_type)
        check(short == "y", "%s: a short TTL has not run out yet" % db_type)
        check(cli(port, "GET", "ttl:long") == "x", "%s: a key with a TTL is back" % db_type)
        pttl = cli(port, "PTTL", "ttl:long")
        check(pttl.isdigit() and 3500000 < int(pttl) <= 3600000,
              "%s: its TTL is back (%s ms)" % (db_type, pttl))
        time.sleep(6.1)
        check(cli(port, "GET", "ttl:short") == "", "%s: the restored TTL still expires the key"
              % db_type)
        kvtest.stop(p)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def check_expiry():
    p = start()
    port = p.port
    try:
        cli(port, "SET", "keep", "1")
        cli(port, "SET", "k", "v", "PX", "50")
        before = dbsize(port)
        time.sleep(0.1)
        check(cli(port, "EXISTS", "k") == "0", "EXISTS of a key past its PX is 0")
        after = dbsize(port)
        check(before == 2 and after == 1, "DBSIZE drops once the key expired (%s -> %s)"
              % (before, after))
    finally:
        kvtest.stop(p)


def check_quota():
    d = tempfile.mkdtemp(prefix="zv_e2e_quota_")
    try:
        for policy, refused in (("", True), ("allKeysRandom", False)):
            sub = os.path.join(d, policy or "none")
            extra = ["--data-dir", sub, "--db-type", "btree", "--disk-threshold", "2000"]
            if policy:
                extra += ["--eviction-policy", policy]
            p = start(*extra)
            port = p.port
            try:
                pipe(port, [["SET", "q%d" % i, "x" * 100] for i in range(100)])
                # The data size is refreshed when the persistence loop falls idle.
                deadline = time.time() + 5
                out = ""
                while time.time() < deadline:
                    out = cli(port, "SET", "one-more", "x")
                    if out.startswith(QUOTA_PREFIX) or not refused:
                        break
                    time.sleep(0.3)
                if refused:
                    check(out.startswith(QUOTA_PREFIX + "2000 bytes, Usage: "),
                          "over a tiny disk threshold without a policy a write fails with the "
                          "quota error (%r)" % out[:90])
                else:
                    check(out == "OK", "with allKeysRandom writes over the threshold succeed (%r)"
                          % out[:90])
            finally:
                kvtest.stop(p)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def check_memory_eviction():
    d = tempfile.mkdtemp(prefix="zv_e2e_mem_")
    threshold = 4 * 1048576
    try:
        p = start("--data-dir", d, "--db-type", "lsm", "--resource-size", "XL",
                  "--max-memory", str(threshold))
        port = p.port
        n = 40000  # 40 MiB of values: ten times the threshold
        replies = pipe(port, [["SET", "k%d" % i, value_of(i)] for i in range(n)])
        refused = [r for r in replies if r != "OK"]
        time.sleep(1)
        info = cli(port, "INFO", "memory")
        used = None
        for line in info.splitlines():
            if line.startswith("used_memory:"):
                used = int(line.split(":", 1)[1])
        check(used is not None and used <= threshold,
              "memory accounting stays under --max-memory (%s)" % used)
        good = read_all(port, n)
        check(good == n, "every key written over --max-memory reads back (%d of %d; %d writes "
              "not answered OK, first %r)" % (good, n, len(refused), refused[:1]))
        kvtest.stop(p)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def check_crash(db_type):
    d = tempfile.mkdtemp(prefix="zv_e2e_crash_")
    try:
        p = start("--data-dir", d, "--db-type", db_type)
        port = p.port
        acked = []  # (time the batch was acknowledged, last index in it, flushed by DBSIZE)
        stop = threading.Event()

        def writer():
            i = 0
            while not stop.is_set():
                pipe(port, [["SET", "c%d" % j, "val%d" % j] for j in range(i, i + 200)])
                i += 200
                flushed = dbsize(port) is not None
                acked.append((time.time(), i - 1, flushed))

        t = threading.Thread(target=writer)
        t.start()
        time.sleep(2.5)
        p.send_signal(signal.SIGKILL)
        p.wait()
        stop.set()
        t.join()
        # DBSIZE reads the disk view: every write before it has been handed to the store.
        points = [last for (_, last, flushed) in acked if flushed]
        what = "the last flush point"
        last = max(points) if points else -1
        check(last >= 199, "%s: the write loop got going before the kill (%d)" % (db_type, last))
        p = start("--data-dir", d, "--db-type", db_type)
        port = p.port
        cmds = []
        for s in range(0, last + 1, 500):
            cmds.append("MGET " + " ".join("c%d" % i for i in range(s, min(last + 1, s + 500))))
        lines = cli_lines(port, cmds)
        good = sum(1 for i, line in enumerate(lines[:last + 1]) if line == "val%d" % i)
        check(good == last + 1, "%s: after kill -9 every write acknowledged before %s is there "
              "(%d of %d)" % (db_type, what, good, last + 1))
        kvtest.stop(p)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def check_counts_and_hot_key(db_type):
    """The disk's key count (DBSIZE) stays exact through overwrites, renames, moves, copies and
    deletes of resident keys, and a key updated many times reads back its last value after a
    restart."""
    d = tempfile.mkdtemp(prefix="zv_e2e_counts_")
    try:
        p = start("--data-dir", d, "--db-type", db_type)
        cmds = []
        for i in range(200):
            cmds.append(["SET", "s%d" % i, "a"])
            cmds.append(["SET", "s%d" % i, "b"])  # an overwrite of a resident string
        for i in range(0, 200, 4):
            cmds.append(["RENAME", "s%d" % i, "r%d" % i])  # to a new name
            cmds.append(["RENAME", "r%d" % i, "s%d" % (i + 1)])  # over a resident string
        cmds += [["SADD", "src", "m1", "m2"], ["SMOVE", "src", "dst", "m1"],
                 ["COPY", "s1", "c1"], ["SET", "c1", "x"], ["HSET", "h", "f", "v"],
                 ["SET", "h", "now-a-string"], ["DEL", "s2", "s3"], ["INCR", "n"], ["INCR", "n"]]
        cmds += [["INCR", "hot"]] * 20000
        # A hot field, a field deleted and set again, and keys MSET many times over.
        for i in range(5000):
            cmds.append(["HSET", "hh", "f", str(i)])
            if i % 1000 == 0:
                cmds += [["HDEL", "hh", "g"], ["HSET", "hh", "g", str(i)]]
            if i % 500 == 0:
                cmds.append(["MSET", "m1", str(i), "m2", str(i), "m1", str(i + 1)])
        pipe(p.port, cmds)
        keys = set(cli(p.port, "--scan").split())
        check(cli(p.port, "DBSIZE") == str(len(keys)),
              "%s: DBSIZE %s is the number of keys (%d)" % (db_type, cli(p.port, "DBSIZE"),
                                                           len(keys)))
        kvtest.stop(p, must_exit_cleanly=True)
        p = start("--data-dir", d, "--db-type", db_type)
        check(cli(p.port, "GET", "hot") == "20000",
              "%s: the hot key reads back its last value after a restart" % db_type)
        hot = cli(p.port, "HGETALL", "hh").split()
        # A hash has no field order: compare the pairs.
        check(dict(zip(hot[::2], hot[1::2])) == {"f": "4999", "g": "4000"},
              "%s: the hot fields read back their last values: %s" % (
                  db_type, cli(p.port, "HGETALL", "hh").split()))
        check(cli(p.port, "MGET", "m1", "m2").split() == ["4501", "4500"],
              "%s: MSET's last pairs after a restart" % db_type)
        check(cli(p.port, "DBSIZE") == str(len(keys)), "%s: DBSIZE after the restart" % db_type)
        kvtest.stop(p)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def check_pipeline_with_blocking_command(db_type):
    """Writes pipelined around a blocking command: the writes before it reach the store while it
    waits (they survive a kill -9 then), it is served by another client's push, every reply
    comes in its place, and every write reads back after a restart."""
    import socket
    d = tempfile.mkdtemp(prefix="zv_e2e_pipeblock_")
    try:
        def send_batch(port):
            s = socket.create_connection(("127.0.0.1", port))
            s.settimeout(10)
            batch = resp("AUTH", PASSWORD)
            batch += b"".join(resp("SET", "pb%d" % i, "v%d" % i) for i in range(50))
            batch += resp("BLPOP", "pbq", "30") + resp("INCR", "pbn") + resp("SET", "pbz", "z")
            s.sendall(batch)
            return s

        def blocked(port):
            return kvtest.wait_for(lambda: "flags=b" in cli(port, "CLIENT", "LIST"),
                                   timeout=10)

        p = start("--data-dir", d, "--db-type", db_type)
        s = send_batch(p.port)
        check(blocked(p.port), "%s: the pipelined BLPOP waits" % db_type)
        time.sleep(0.5)
        p.send_signal(signal.SIGKILL)
        p.wait()
        s.close()
        p = start("--data-dir", d, "--db-type", db_type)
        back = cli_lines(p.port, ["MGET " + " ".join("pb%d" % i for i in range(50))])
        check(back == ["v%d" % i for i in range(50)],
              "%s: the writes before a pipelined BLPOP reach the store while it waits (%d of 50)"
              % (db_type, sum(1 for i, v in enumerate(back) if v == "v%d" % i)))
        s = send_batch(p.port)
        check(blocked(p.port), "%s: the pipelined BLPOP waits again" % db_type)
        check(cli(p.port, "LPUSH", "pbq", "x") == "1", "%s: LPUSH serves the BLPOP" % db_type)
        want = (b"+OK\r\n" * 51 + b"*2\r\n$3\r\npbq\r\n$1\r\nx\r\n:1\r\n+OK\r\n")
        got = b""
        while len(got) < len(want):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        check(got == want, "%s: the pipeline's replies come in their places: %r" % (db_type,
                                                                                  got[-60:]))
        s.close()
        kvtest.stop(p, must_exit_cleanly=True)
        p = start("--data-dir", d, "--db-type", db_type)
        back = cli_lines(p.port, ["MGET " + " ".join("pb%d" % i for i in range(50)),
                                  "GET pbn", "GET pbz"])
        check(back == ["v%d" % i for i in range(50)] + ["1", "z"],
              "%s: the pipeline's writes read back after a restart" % db_type)
        kvtest.stop(p)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    check_expiry()
    for t in ("lsm", "btree"):
        check_restart(t)
        check_crash(t)
        check_counts_and_hot_key(t)
        check_pipeline_with_blocking_command(t)
    check_quota()
    check_memory_eviction()
    finish()


if __name__ == "__main__":
    main()
