#!/usr/bin/env python3
"""End-to-end checks of RESTORE against payloads that carry a valid checksum but a value this
server must not build, through tools/kvserver with redis-cli on 127.0.0.1: a sorted set whose
score was patched to NaN (which once corrupted the skip list and ended the server), the short
score-text form of the same, duplicate members, an emptied stream's own DUMP (restored as an
empty stream), and a hash whose every field expired (gone for readers at once, also after a
restart).

Starts kvserver on a port it chooses, with a data directory for the restart, and always stops
it."""

import os
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
import keyspace_e2e as ks  # noqa: E402
from kvtest import check, finish  # noqa: E402

BAD = "ERR Bad data format"


def start(data_dir):
    server = kvtest.start(ks.PASSWORD, "--data-dir", data_dir)
    ks.PORT = server.port
    return server


def alive():
    return ks.cli("PING") == "PONG"


def reseal(p):
    """The payload with its trailer recomputed over the (changed) body."""
    return ks.payload(p[:-10], version=int.from_bytes(p[-10:-8], "little"))


def check_nan_scores():
    members = ["m%03d" % i for i in range(40)]
    args = []
    for i, m in enumerate(members):
        args += ["%g" % (i + 0.5), m]
    ks.cli("ZADD", "src", *args)
    p = ks.dump("src")
    check(p[:1] == b"\x05", "DUMP of a sorted set is type 5")
    # The 8-byte score of m005 follows its member; patch it to a quiet NaN.
    at = p.index(b"\x04m005") + 5
    check(struct.unpack("<d", p[at:at + 8])[0] == 5.5, "m005's score found in the payload")
    nan = reseal(p[:at] + (0x7ff8000000000000).to_bytes(8, "little") + p[at + 8:])
    check(ks.restore_opts("k", nan, 0) == BAD, "RESTORE of a NaN score answers %r" % BAD)
    check(ks.cli("EXISTS", "k") == "0", "the refused RESTORE creates no key")
    ks.cli("ZADD", "k", "1", "keep")
    check(ks.restore_opts("k", nan, 0, "REPLACE") == BAD, "RESTORE REPLACE of it is refused too")
    check(ks.cli("ZRANGE", "k", "0", "-1") == "keep", "and the key it would replace is intact")

    # The short score-text form: type 3, one member, score byte 253 (NaN): 19 bytes in all.
    short = ks.payload(b"\x03\x01" + ks.plain(b"m0005") + b"\xfd")
    check(len(short) == 19, "the type-3 payload is 19 bytes")
    check(ks.restore_opts("k3", short, 0) == BAD, "a type-3 score byte 253 answers %r" % BAD)
    text = ks.payload(b"\x03\x01" + ks.plain(b"a") + ks.plain(b"nan"))
    check(ks.restore_opts("k3", text, 0) == BAD, "a type-3 score text nan answers %r" % BAD)
    dup = ks.payload(b"\x05\x02" + ks.plain(b"a") + struct.pack("<d", 1) + ks.plain(b"a") +
                     struct.pack("<d", 2))
    check(ks.restore_opts("k3", dup, 0) == BAD, "a member named twice answers %r" % BAD)
    check(ks.cli("EXISTS", "k3") == "0", "none of them creates the key")

    # What used to abort or hang the server on the corrupted set.
    check(ks.restore_opts("ok", p, 0) == "OK", "the unpatched payload restores")
    check(ks.cli("ZCARD", "ok") == "40", "with its 40 members")
    check(ks.cli("ZREMRANGEBYSCORE", "ok", "-inf", "+inf") == "40", "ZREMRANGEBYSCORE empties it")
    ks.restore_opts("ok", p, 0, "REPLACE")
    check(ks.cli("ZPOPMIN", "ok", "50").count("\n") == 79, "ZPOPMIN 50 answers 40 pairs")
    check(ks.cli("EXISTS", "ok") == "0", "and removes the key")
    check(alive(), "the server still answers")


def check_empty_stream():
    ks.cli("XADD", "s", "1-1", "a", "1")
    ks.cli("XGROUP", "CREATE", "s", "g", "0")
    ks.cli("XDEL", "s", "1-1")
    ks.cli("XGROUP", "DESTROY", "s", "g")
    p = ks.dump("s")
    check(ks.restore_opts("s2", p, 0) == "OK", "RESTORE of an emptied stream's DUMP answers OK")
    check(ks.cli("TYPE", "s2") == "stream", "and creates a stream")
    check(ks.cli("XLEN", "s2") == "0", "with no entries")
    check(ks.cli("XADD", "s2", "*", "b", "2") != "", "that takes new entries")
    check(ks.cli("XLEN", "s2") == "1", "XLEN 1 after XADD")


def check_expired_hash_fields():
    ks.cli("HSET", "h", "f", "v", "g", "w")
    ks.cli("HPEXPIRE", "h", "100", "FIELDS", "2", "f", "g")
    ks.cli("HSET", "h2", "f", "v")
    ks.cli("HPEXPIRE", "h2", "100", "FIELDS", "1", "f")
    time.sleep(0.3)
    check(ks.cli("EXISTS", "h") == "0", "a hash whose every field expired: EXISTS 0")
    check(ks.cli("TYPE", "h") == "none", "TYPE none")
    check(ks.cli("HLEN", "h") == "0", "HLEN 0")
    check(ks.cli("HSET", "h", "n", "1") == "1", "HSET makes it a new hash")
    check(ks.cli("HGETALL", "h") == "n\n1", "holding only the new field")


def main():
    data_dir = tempfile.mkdtemp(prefix="zv-restore-e2e-")
    server = None
    try:
        server = start(data_dir)
        check_nan_scores()
        check_empty_stream()
        check_expired_hash_fields()
        ks.cli("HSET", "h3", "f", "v")
        ks.cli("HPEXPIRE", "h3", "1500", "FIELDS", "1", "f")
        kvtest.stop(server)
        time.sleep(1.6)
        server = start(data_dir)
        check(ks.cli("EXISTS", "h3") == "0", "after a restart, a hash whose fields expired: EXISTS 0")
        check(ks.cli("TYPE", "h3") == "none", "after a restart: TYPE none")
        check(ks.cli("TYPE", "s2") == "stream", "the restored stream is there after a restart")
        check(alive(), "the server still answers")
    finally:
        if server:
            kvtest.stop(server)
        shutil.rmtree(data_dir, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
