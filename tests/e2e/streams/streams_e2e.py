#!/usr/bin/env python3
"""End-to-end checks of the stream and consumer-group commands through tools/kvserver, with
redis-cli on 127.0.0.1: ids and their errors, long ranges past the recent-entry cache,
approximate trimming, consumer groups with a blocked XREADGROUP, pending entries, claims and
the pending-list limit.

Starts kvserver on a free port and always stops it. A blocked client is started only after a
check that its connection is open, and given a moment to send its command."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-streams"


def base(port, raw=False):
    return ["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD] + (
        ["--raw"] if raw else ["--no-raw"])


def cli(port, *args, stdin=None, raw=False):
    out = subprocess.run(base(port, raw) + list(args), input=stdin, capture_output=True,
                         timeout=60)
    return (out.stdout + out.stderr).decode(errors="replace").strip()


def expect(port, args, want):
    got = cli(port, *args)
    check(got == want, "%s -> %r (got %r)" % (" ".join(args), want, got))


def pipe(port, commands):
    """Sends many commands on one connection; returns the raw reply lines."""
    data = "".join(" ".join(c) + "\n" for c in commands).encode()
    return cli(port, stdin=data, raw=True).splitlines()


def add_entries(port, key, n, first_ms=1):
    lines = pipe(port, [["XADD", key, "%d-0" % (first_ms + i), "f", "v%d" % i] for i in range(n)])
    check(len(lines) == n and lines[-1] == "%d-0" % (first_ms + n - 1),
          "%d XADDs to %s answer their ids" % (n, key))


def range_ids(port, *args):
    """Ids of an XRANGE/XREVRANGE whose entries are all [id, [f, v]] (raw: 3 lines each)."""
    lines = cli(port, *args, raw=True).splitlines()
    return lines[0::3]


def client_ids(port):
    """The ids of the connected clients (a client that just left may still be listed)."""
    return {w[3:] for line in cli(port, "CLIENT", "LIST").splitlines()
            for w in line.split() if w.startswith("id=")}


def start_blocked(port, args):
    before = client_ids(port)
    p = subprocess.Popen(base(port) + list(args), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    deadline = time.time() + 10
    # A new id, not a larger count: the client of the step before may leave meanwhile.
    while len(client_ids(port) - before) < 2 and time.time() < deadline:
        time.sleep(0.02)
    check(len(client_ids(port) - before) >= 2, "%s has connected" % " ".join(args))
    time.sleep(0.3)
    return p


def reply_of(p, timeout=10):
    try:
        out, _ = p.communicate(timeout=timeout)
        return out.strip()
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return "<no reply within %ss>" % timeout


# ---- the checks ----

def check_ids(port):
    expect(port, ["XADD", "s", "5-0", "f", "v"], '"5-0"')
    expect(port, ["XADD", "s", "5-0", "f", "v"],
           "(error) ERR The ID specified in XADD is equal or smaller than the target stream "
           "top item")
    expect(port, ["XADD", "s", "5-*", "g", "w"], '"5-1"')
    expect(port, ["XADD", "s", "*", "f"],
           "(error) ERR wrong number of arguments for 'xadd' command")
    # Odd-length entries are refused the same way, so every stored entry is field/value pairs.
    expect(port, ["XADD", "s", "*", "f", "v", "g"],
           "(error) ERR wrong number of arguments for 'xadd' command")
    expect(port, ["XADD", "s", "x-1", "f", "v"],
           '(error) ERR invalid time part of stream id : parsing "x": invalid syntax')
    expect(port, ["XADD", "nomk", "NOMKSTREAM", "*", "f", "v"], "(nil)")
    expect(port, ["XINFO", "STREAM", "nomk"],
           "(error) ERR The XINFO subcommand requires the key to exist")
    expect(port, ["XLEN", "s"], "(integer) 2")
    expect(port, ["XRANGE", "s", "(5-0", "+"], '1) 1) "5-1"\n   2) 1) "g"\n      2) "w"')
    expect(port, ["XREVRANGE", "s", "+", "-", "COUNT", "1"],
           '1) 1) "5-1"\n   2) 1) "g"\n      2) "w"')
    expect(port, ["XRANGE", "s", "-", "+", "LIMIT", "5"], "(error) ERR syntax error")
    cli(port, "SET", "str", "x")
    expect(port, ["XLEN", "str"],
           "(error) WRONGTYPE Operation against a key holding the wrong kind of value")


def check_long_ranges(port):
    add_entries(port, "long", 1500)
    ids = range_ids(port, "XRANGE", "long", "-", "+")
    check(len(ids) == 1000 and ids[0] == "1-0" and ids[-1] == "1000-0",
          "XRANGE long - + answers the first 1000 entries (got %d, %s..%s)"
          % (len(ids), ids[:1], ids[-1:]))
    ids = range_ids(port, "XRANGE", "long", "-", "+", "COUNT", "0")
    check(len(ids) == 1500 and ids == ["%d-0" % i for i in range(1, 1501)],
          "XRANGE long - + COUNT 0 answers all 1500 entries in order (got %d)" % len(ids))
    ids = range_ids(port, "XREVRANGE", "long", "+", "-", "COUNT", "0")
    check(len(ids) == 1500 and ids[0] == "1500-0" and ids[-1] == "1-0",
          "XREVRANGE long + - COUNT 0 answers all 1500 entries newest first")
    ids = range_ids(port, "XRANGE", "long", "10", "(13-0")
    check(ids == ["10-0", "11-0", "12-0"], "XRANGE long 10 (13-0 -> 10-0..12-0 (got %r)" % ids)
    ids = range_ids(port, "XRANGE", "long", "(10", "12")
    check(ids == ["11-0", "12-0"], "XRANGE long (10 12 -> 11-0, 12-0 (got %r)" % ids)
    got = cli(port, "XRANGE", "long", "7", "7", raw=True)
    check(got == "7-0\nf\nv6", "XRANGE long 7 7: the oldest entries past the cache (got %r)" % got)
    expect(port, ["XLEN", "long"], "(integer) 1500")


def check_trimming(port):
    add_entries(port, "t111", 111)
    expect(port, ["XTRIM", "t111", "MAXLEN", "~", "10"], "(integer) 101")
    expect(port, ["XLEN", "t111"], "(integer) 10")
    add_entries(port, "t110", 110)
    expect(port, ["XTRIM", "t110", "MAXLEN", "~", "10"], "(integer) 0")
    expect(port, ["XLEN", "t110"], "(integer) 110")
    expect(port, ["XTRIM", "t110", "MAXLEN", "5", "LIMIT", "2"],
           "(error) ERR syntax error, LIMIT cannot be used without the special ~ option")
    expect(port, ["XTRIM", "t110", "MAXLEN", "-1"], "(error) ERR syntax error")
    expect(port, ["XTRIM", "t110", "MINID", "100"], "(integer) 99")
    ids = range_ids(port, "XRANGE", "t110", "-", "+", "COUNT", "1")
    check(ids == ["100-0"], "after MINID 100 the stream starts at 100-0 (got %r)" % ids)
    expect(port, ["XDEL", "t110", "100-0", "100-0", "9-9"], "(integer) 1")
    expect(port, ["XDELEX", "t110", "IDS", "2", "101-0", "9-9"], "1) (integer) 1\n2) (integer) -1")
    expect(port, ["XDELEX", "t110", "IDS", "0", "1-0"],
           "(error) ERR Number of fields must be a positive integer")
    expect(port, ["XLEN", "t110"], "(integer) 9")
    got = cli(port, "XADD", "t110", "MAXLEN", "3", "200-0", "f", "v")
    check(got == '"200-0"', "XADD with MAXLEN 3 answers the new id (got %r)" % got)
    expect(port, ["XLEN", "t110"], "(integer) 3")


def check_groups(port):
    expect(port, ["XGROUP", "CREATE", "q", "g", "$", "MKSTREAM"], "OK")
    expect(port, ["XGROUP", "CREATE", "q", "g", "$", "MKSTREAM"],
           "(error) BUSYGROUP Consumer Group name already exists")
    expect(port, ["XREADGROUP", "GROUP", "g", "c", "STREAMS", "q", ">"], "(nil)")

    waiter = start_blocked(port, ["XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "q",
                                  ">"])
    expect(port, ["XADD", "q", "1-0", "job", "one"], '"1-0"')
    got = reply_of(waiter)
    check(got == '1) 1) "q"\n   2) 1) 1) "1-0"\n         2) 1) "job"\n            2) "one"',
          "a client blocked in XREADGROUP BLOCK 0 receives the next XADD (got %r)" % got)

    # Two waiters: one append serves only the first.
    w1 = start_blocked(port, ["XREADGROUP", "GROUP", "g", "c1", "BLOCK", "0", "STREAMS", "q",
                              ">"])
    w2 = start_blocked(port, ["XREADGROUP", "GROUP", "g", "c2", "BLOCK", "3000", "STREAMS", "q",
                              ">"])
    cli(port, "XADD", "q", "2-0", "job", "two")
    check('"2-0"' in reply_of(w1), "the first waiter gets entry 2-0")
    check(reply_of(w2) == "(nil)", "the second waiter times out with nil")

    cli(port, "XADD", "q", "3-0", "job", "three")
    cli(port, "XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "q", ">")
    expect(port, ["XPENDING", "q", "g"],
           '1) (integer) 3\n2) "1-0"\n3) "3-0"\n4) 1) 1) "c"\n      2) "2"\n   2) 1) "c1"\n'
           '      2) "1"')
    got = cli(port, "XPENDING", "q", "g", "-", "+", "10", raw=True).splitlines()
    check(len(got) == 12 and got[0::4] == ["1-0", "2-0", "3-0"] and got[1::4] == ["c", "c1", "c"]
          and got[3::4] == ["1", "1", "1"],
          "XPENDING q g - + 10 lists id, consumer, idle, deliveries (got %r)" % got)
    got = cli(port, "XPENDING", "q", "g", "IDLE", "60000", "-", "+", "10")
    check(got == "(empty array)", "XPENDING with IDLE 60000 lists nothing yet (got %r)" % got)
    got = cli(port, "XPENDING", "q", "g", "-", "+", "10", "c1", raw=True).splitlines()
    check(got[:2] == ["2-0", "c1"] and len(got) == 4, "XPENDING for consumer c1 (got %r)" % got)
    got = cli(port, "XPENDING", "q", "g", "(1-0", "(3-0", "10", raw=True).splitlines()
    check(got[:2] == ["2-0", "c1"] and len(got) == 4, "XPENDING with exclusive bounds (got %r)"
          % got)
    expect(port, ["XPENDING", "q", "g", "IDLE"],
           "(error) ERR wrong number of arguments for 'xpending' command")

    # History re-read raises the delivery count.
    got = cli(port, "XREADGROUP", "GROUP", "g", "c", "STREAMS", "q", "0", raw=True)
    check(got.splitlines()[:2] == ["q", "1-0"], "XREADGROUP with id 0 re-reads c's pending")
    got = cli(port, "XPENDING", "q", "g", "-", "+", "1", raw=True).splitlines()
    check(got[3:4] == ["2"], "the re-read entry was delivered twice (got %r)" % got)

    expect(port, ["XACK", "q", "g", "1-0", "1-0", "9-0"], "(integer) 1")
    expect(port, ["XACK", "q", "g", "1-0"], "(integer) 0")

    # Claims: min-idle-time 0 claims at once; a large one claims nothing.
    expect(port, ["XCLAIM", "q", "g", "c9", "3600000", "2-0"], "(empty array)")
    expect(port, ["XCLAIM", "q", "g", "c9", "0", "2-0"],
           '1) 1) "2-0"\n   2) 1) "job"\n      2) "two"')
    expect(port, ["XCLAIM", "q", "g", "c9", "0", "2-0", "JUSTID"], '1) "2-0"')
    expect(port, ["XCLAIM", "q", "g", "c9", "0", "2-0", "IDLE", "100"],
           "(error) IDLE,TIME,RETRYCOUNT,FORCE,LASTID options are not implemented")

    # XAUTOCLAIM pages through the pending entries with its cursor.
    for i in range(4, 9):
        cli(port, "XADD", "q", "%d-0" % i, "job", str(i))
    cli(port, "XREADGROUP", "GROUP", "g", "c", "STREAMS", "q", ">")
    got = cli(port, "XAUTOCLAIM", "q", "g", "z", "0", "-", "COUNT", "2", "JUSTID")
    check(got == '1) "4-0"\n2) 1) "2-0"\n   2) "3-0"\n3) (empty array)',
          "XAUTOCLAIM COUNT 2 claims two and answers the next cursor (got %r)" % got)
    got = cli(port, "XAUTOCLAIM", "q", "g", "a", "0", "4-0", "COUNT", "10", "JUSTID")
    check(got.splitlines()[0] == '1) "0-0"' and len(got.splitlines()) == 7,
          "the last page claims the rest and answers the cursor 0-0 (got %r)" % got)
    # An entry deleted while pending is dropped by the claim and reported.
    expect(port, ["XDEL", "q", "8-0"], "(integer) 1")
    got = cli(port, "XAUTOCLAIM", "q", "g", "y", "0", "8-0")
    check(got == '1) "0-0"\n2) (empty array)\n3) 1) "8-0"',
          "XAUTOCLAIM reports a deleted pending entry (got %r)" % got)

    got = cli(port, "XINFO", "STREAM", "q", "FULL", raw=True).splitlines()
    check(got[:12] == ["length", "7", "radix-tree-keys", "0", "radix-tree-nodes", "0",
                       "last-generated-id", "8-0", "max-deleted-entry-id", "8-0",
                       "entries-added", "8"],
          "XINFO STREAM q FULL: the stream's figures (got %r)" % got[:12])
    check("entries" in got and "groups" in got and "pel-count" in got and "seen-time" in got,
          "XINFO STREAM q FULL lists entries, groups, PEL and consumers")
    got = cli(port, "XINFO", "GROUPS", "q", raw=True).splitlines()
    check(got == ["name", "g", "consumers", "2", "pending", "6", "last-delivered-id", "8-0",
                  "entries-read", "8", "lag", "0"],
          "XINFO GROUPS q (got %r)" % got)
    expect(port, ["XGROUP", "SETID", "q", "g", "$"], "OK")
    got = cli(port, "XINFO", "GROUPS", "q", raw=True).splitlines()
    # Raw output shows a nil as an empty line (the last one stripped with the reply's end).
    check(got[8:] == ["entries-read", "", "lag"],
          "after SETID entries-read and lag are nil (got %r)" % got[8:])
    got = cli(port, "XINFO", "CONSUMERS", "q", "g", raw=True).splitlines()
    check(got[0::6] == ["name"] * 2 and got[1::6] == ["a", "z"] and got[3::6] == ["4", "2"],
          "XINFO CONSUMERS lists consumers by name (got %r)" % got)
    expect(port, ["XGROUP", "DELCONSUMER", "q", "g", "z"], "(integer) 2")
    expect(port, ["XGROUP", "DESTROY", "q", "g"], "(integer) 1")
    expect(port, ["XREADGROUP", "GROUP", "g", "c", "STREAMS", "q", ">"],
           '(error) NOGROUP No such consumer group "g"')
    expect(port, ["XREADGROUP", "GROUP", "g", "c", "STREAMS", "nokey", ">"],
           '(error) NOGROUP No such key "nokey"')


def check_ackdel(port):
    """XACKDEL under each reference strategy, with a second group that lags behind."""
    add_entries(port, "ad", 4)
    cli(port, "XGROUP", "CREATE", "ad", "g1", "0")
    cli(port, "XGROUP", "CREATE", "ad", "g2", "0")
    cli(port, "XREADGROUP", "GROUP", "g1", "c", "COUNT", "4", "STREAMS", "ad", ">")
    cli(port, "XREADGROUP", "GROUP", "g2", "c", "COUNT", "2", "STREAMS", "ad", ">")
    expect(port, ["XACKDEL", "ad", "g1", "IDS", "2", "1-0", "9-0"],
           "1) (integer) 1\n2) (integer) -1")
    check(range_ids(port, "XRANGE", "ad", "-", "+") == ["2-0", "3-0", "4-0"],
          "XACKDEL KEEPREF deletes the acknowledged entry")
    got = cli(port, "XPENDING", "ad", "g2", raw=True).splitlines()
    check(got[:3] == ["2", "1-0", "2-0"], "KEEPREF leaves other groups' pending entries (%r)" % got)
    expect(port, ["XACKDEL", "ad", "g1", "ACKED", "IDS", "1", "3-0"], "1) (integer) 2")
    expect(port, ["XLEN", "ad"], "(integer) 3")
    expect(port, ["XACKDEL", "ad", "g1", "DELREF", "IDS", "1", "2-0"], "1) (integer) 1")
    got = cli(port, "XPENDING", "ad", "g2", raw=True).splitlines()
    check(got[:3] == ["1", "1-0", "1-0"], "DELREF drops the other groups' references (%r)" % got)
    check(range_ids(port, "XRANGE", "ad", "-", "+") == ["3-0", "4-0"],
          "XACKDEL ACKED kept 3-0, DELREF deleted 2-0")
    expect(port, ["XACKDEL", "ad", "g1", "IDS", "0", "3-0"],
           "(error) ERR Number of fields must be a positive integer")


def check_pel_limit(port):
    add_entries(port, "p", 1000)
    cli(port, "XGROUP", "CREATE", "p", "g", "0")
    got = cli(port, "XREADGROUP", "GROUP", "g", "c", "COUNT", "999", "STREAMS", "p", ">",
              raw=True).splitlines()
    check(len(got) == 1 + 999 * 3, "999 entries delivered under the pending-list limit")
    expect(port, ["XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "p", ">"],
           '(error) ERR XReadGroup is cancelled. Pending Entries List limit per consumer is '
           'about to be reached. Limit: 1000, Current PEL size: 999, Requested Read: 1, '
           'Key: "p", Group: "g", Consumer: "c". See '
           'https://nelvora.com/docs/redis/troubleshooting/stream_pel_limit for details')
    got = cli(port, "XINFO", "GROUPS", "p", raw=True).splitlines()
    check(got[6:8] == ["last-delivered-id", "999-0"],
          "the refused read did not move the group (got %r)" % got[6:8])


def check_xread(port):
    cli(port, "XADD", "r", "1-0", "a", "1")
    expect(port, ["XREAD", "STREAMS", "r", "$"], "(nil)")
    expect(port, ["XREAD", "STREAMS", "r", "r", "0", "0"],
           "(error) ERR Repeating same keys in XREAD is not allowed")
    expect(port, ["XREAD", "STREAMS", "a", "b", "0"],
           "(error) ERR Unbalanced XREAD list of streams: for each stream key an ID or '$' must "
           "be specified")
    expect(port, ["XREAD", "STREAMS", "nothere", "r", "0", "0"],
           '1) 1) "r"\n   2) 1) 1) "1-0"\n         2) 1) "a"\n            2) "1"')
    waiter = start_blocked(port, ["XREAD", "BLOCK", "0", "STREAMS", "r", "$"])
    cli(port, "XADD", "r", "2-0", "b", "2")
    check('"2-0"' in reply_of(waiter), "XREAD BLOCK 0 on $ receives the next XADD")
    t0 = time.monotonic()
    expect(port, ["XREAD", "BLOCK", "200", "STREAMS", "r", "$"], "(nil)")
    check(time.monotonic() - t0 >= 0.2, "XREAD BLOCK 200 times out after 200 ms")


def check_restart():
    """Entries, groups and pending entries are read back from --data-dir after a restart."""
    data_dir = tempfile.mkdtemp(prefix="zv-streams-")
    try:
        p = kvtest.start(PASSWORD, "--data-dir", data_dir)
        port = p.port
        try:
            add_entries(port, "keep", 1500)
            cli(port, "XGROUP", "CREATE", "keep", "g", "0")
            cli(port, "XREADGROUP", "GROUP", "g", "c", "COUNT", "3", "STREAMS", "keep", ">")
            expect(port, ["XDEL", "keep", "2-0"], "(integer) 1")
        finally:
            kvtest.stop(p, must_exit_cleanly=True)
        p = kvtest.start(PASSWORD, "--data-dir", data_dir)
        port = p.port
        try:
            expect(port, ["XLEN", "keep"], "(integer) 1499")
            ids = range_ids(port, "XRANGE", "keep", "-", "+", "COUNT", "0")
            want = ["1-0"] + ["%d-0" % i for i in range(3, 1501)]
            check(ids == want, "after a restart XRANGE keep - + COUNT 0 answers all 1499 entries "
                  "(got %d)" % len(ids))
            ids = range_ids(port, "XRANGE", "keep", "-", "+")
            check(len(ids) == 1000 and ids[-1] == "1001-0",
                  "after a restart XRANGE keep - + answers the first 1000 (got %d)" % len(ids))
            got = cli(port, "XPENDING", "keep", "g", raw=True).splitlines()
            check(got[:3] == ["3", "1-0", "3-0"], "pending entries survive the restart (got %r)"
                  % got)
            got = cli(port, "XREADGROUP", "GROUP", "g", "c", "STREAMS", "keep", "0")
            check(got == '1) 1) "keep"\n   2) 1) 1) "1-0"\n         2) 1) "f"\n'
                  '            2) "v0"\n      2) 1) "2-0"\n         2) (nil)\n      3) 1) "3-0"\n'
                  '         2) 1) "f"\n            2) "v2"',
                  "the pending entry deleted by XDEL reads back without fields (got %r)" % got)
            expect(port, ["XADD", "keep", "1500-0", "f", "v"],
                   "(error) ERR The ID specified in XADD is equal or smaller than the target "
                   "stream top item")
        finally:
            kvtest.stop(p)
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def main():
    p = kvtest.start(PASSWORD)
    port = p.port
    try:
        check_ids(port)
        check_long_ranges(port)
        check_trimming(port)
        check_groups(port)
        check_ackdel(port)
        check_pel_limit(port)
        check_xread(port)
    finally:
        kvtest.stop(p)
    check_restart()
    finish()


if __name__ == "__main__":
    main()
