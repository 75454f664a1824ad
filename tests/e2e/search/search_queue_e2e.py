#!/usr/bin/env python3
"""End-to-end checks of how search indexes follow bursts of writes through tools/kvserver on
127.0.0.1: 5,000 hashes written in one pipelined burst count 5000 after SEARCH.WAITINDEXING and
again after a restart on the same --data-dir; 3,000 writes faster than the index applies them
all arrive (the disk queue takes over from the memory queue); after kill -9 in the middle of a
burst every write the disk store held before it is kept and the count equals the covered keys
the restart kept, on the LSM and on the B+tree store; an
index created over keys that are only on disk, or just after another connection's write, finds
them; string, JSON and stream indexes follow their writes.

Starts kvserver on ports it chooses, waits for "ready", and always stops it."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-search-queue"


def encode(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        b = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(b), b)
    return out


class Conn:
    """A RESP2 connection that pipelines: send many commands, then read their replies."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""
        self.call("AUTH", PASSWORD)

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind in (b"+", b"-"):
            return rest.decode()
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.s.recv(65536)
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data.decode()
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.read() for _ in range(n)]
        raise ValueError(line)

    def call(self, *args):
        self.s.sendall(encode(*args))
        return self.read()

    def pipeline(self, commands):
        self.s.sendall(b"".join(encode(*c) for c in commands))
        return [self.read() for _ in commands]


def hsets(prefix, n, start=0):
    return [("HSET", "%s%d" % (prefix, i), "name", "alice", "n", i) for i in range(start, start + n)]


def count(c, index, query='{"name":"alice"}'):
    return c.call("SEARCH.COUNT", index, query)


def create(c, index, *rest):
    return c.call("SEARCH.CREATE", index, *rest)


HASH_INDEX = ("ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "name", "TEXT", "n", "U64", "FAST")


def bursts_and_restart(data_dir):
    p = kvtest.start(PASSWORD, "--data-dir", data_dir)
    try:
        c = Conn(p.port)
        check(create(c, "docs", *HASH_INDEX) == 1, "index created")
        replies = c.pipeline(hsets("doc:", 5000))
        check(all(r == 2 for r in replies), "5,000 hashes written in one burst")
        check(c.call("SEARCH.WAITINDEXING", "docs") == 1, "waitindexing after the burst")
        check(count(c, "docs") == 5000, "the burst counts 5000")
        check(count(c, "docs", '{"n":{"$gte":4990}}') == 10, "numbers of the burst are indexed")

        # Writes faster than the index applies them: the memory queue fills and the disk queue
        # takes over; every change still arrives, in order (the last value of each key wins).
        burst = []
        for i in range(3000):
            burst.append(("HSET", "doc:%d" % (i % 1000), "name", "bob" if i >= 2000 else "carol"))
        c.pipeline(burst)
        check(c.call("SEARCH.WAITINDEXING", "docs") == 1, "waitindexing after 3,000 fast writes")
        check(count(c, "docs", '{"name":"bob"}') == 1000, "the last write of each key wins")
        check(count(c, "docs", '{"name":"carol"}') == 0, "earlier writes are replaced")
        check(count(c, "docs") == 4000, "the other keys keep their documents")
        c.pipeline([("HSET", "doc:%d" % i, "name", "alice") for i in range(1000)])
        c.pipeline([("DEL", "doc:%d" % i) for i in range(4000, 4100)])
        check(c.call("SEARCH.WAITINDEXING", "docs") == 1, "waitindexing after deletions")
        check(count(c, "docs") == 4900, "deletions reach the index")
    finally:
        kvtest.stop(p)

    p = kvtest.start(PASSWORD, "--data-dir", data_dir)
    try:
        c = Conn(p.port)
        check(count(c, "docs") == 4900, "the count survives a restart")
        c.call("HSET", "doc:9999", "name", "alice")
        check(c.call("SEARCH.WAITINDEXING", "docs") == 1, "waitindexing after the restart")
        check(count(c, "docs") == 4901, "a write after the restart reaches the index")
    finally:
        kvtest.stop(p)


def kill_mid_burst(data_dir, db_type):
    p = kvtest.start(PASSWORD, "--data-dir", data_dir, "--db-type", db_type)
    try:
        c = Conn(p.port)
        check(create(c, "docs", *HASH_INDEX) == 1, "index created before the burst")
        c.pipeline(hsets("doc:", 2000))
        check(c.call("SEARCH.WAITINDEXING", "docs") == 1, "a first part committed")
        # The index commit says nothing of the keys' own updates: the persistence loop writes
        # them behind the replies, and on a busy machine (a sync that waits for the disk) it
        # may not have written one of them yet. WAITAOF returns once the disk store holds
        # every update queued so far, the index's commit included: from then on a kill -9
        # must not lose them.
        check(c.call("WAITAOF", 1, 0, 30000) == [1, 0], "the first part is in the disk store")
        # The rest is sent and the server killed while it works through it.
        c.s.sendall(b"".join(encode(*cmd) for cmd in hsets("doc:", 40000, 2000)))
        time.sleep(0.1)
    finally:
        p.kill()
        p.wait()

    p = kvtest.start(PASSWORD, "--data-dir", data_dir, "--db-type", db_type)
    try:
        c = Conn(p.port)
        kept, cursor = 0, "0"
        while True:
            cursor, keys = c.call("SCAN", cursor, "MATCH", "doc:*", "COUNT", 1000)
            kept += len(keys)
            if cursor == "0":
                break
        check(2000 <= kept, "the committed part is kept (%d of 42000 keys, %s)" % (kept, db_type))
        check(c.call("SEARCH.WAITINDEXING", "docs") == 1, "waitindexing after the crash")
        n = count(c, "docs")
        # Each HSET reaches the disk store whole, with its index item, or not at all.
        check(n == kept, "the count equals the covered keys kept (%d, %d, %s)" % (n, kept, db_type))
    finally:
        kvtest.stop(p)


def writes_during_a_fill(data_dir):
    p = kvtest.start(PASSWORD, "--data-dir", data_dir)
    try:
        c = Conn(p.port)
        for i in range(0, 30000, 10000):
            c.pipeline(hsets("doc:", 10000, i))
        created = {}

        def create_index():
            created["reply"] = create(Conn(p.port), "docs", *HASH_INDEX)

        t = threading.Thread(target=create_index)
        t.start()
        time.sleep(0.02)
        # Neither a search nor a write during the fill waits for ever, and the write is
        # applied after the fill.
        other = Conn(p.port)
        n = count(other, "docs")
        check(n in (-1, 0, 30000), "a count while the index fills answers (%r)" % n)
        other.call("HSET", "doc:during", "name", "alice")
        t.join(60)
        check(created.get("reply") == 1, "the fill ends")
        check(other.call("SEARCH.WAITINDEXING", "docs") == 1, "waitindexing after the fill")
        check(count(other, "docs") == 30001, "a write made during the fill is applied after it")
    finally:
        kvtest.stop(p)


def scans_and_kinds(data_dir):
    p = kvtest.start(PASSWORD, "--data-dir", data_dir)
    try:
        c = Conn(p.port)
        c.pipeline(hsets("old:", 300))
    finally:
        kvtest.stop(p)

    p = kvtest.start(PASSWORD, "--data-dir", data_dir)
    try:
        c = Conn(p.port)
        check(create(c, "old", "ON", "HASH", "PREFIX", "1", "old:", "SCHEMA", "name", "TEXT") == 1,
              "index over keys only on disk")
        check(count(c, "old") == 300, "the creation scan reads the keys from disk")
        check(count(c, "old2") == -1, "(no second index yet)")
        check(create(c, "old2", "ON", "HASH", "PREFIX", "1", "old:", "SCHEMA", "name", "TEXT",
                     "n", "U64") == 1, "a second index over the same keys")
        both = '{"$and":[{"name":"alice"},{"n":{"$gte":0}}]}'
        check(count(c, "old2", both) == 300, "each key read from disk is one whole document")

        # Another connection's acknowledged write just before the creation is found.
        other = Conn(p.port)
        found = 0
        for i in range(20):
            other.call("HSET", "race%d:k" % i, "name", "alice")
            create(c, "race%d" % i, "ON", "HASH", "PREFIX", "1", "race%d:" % i, "SCHEMA",
                   "name", "TEXT")
            found += count(c, "race%d" % i)
            c.call("SEARCH.DROP", "race%d" % i)
        check(found == 20, "creation just after another connection's write indexes it (%d)" % found)

        c.call("SET", "s:0", '{"name":"alice","info":{"age":7}}')
        c.call("JSON.SET", "j:0", "$", '{"name":"alice","tags":["z"]}')
        check(create(c, "strs", "ON", "STRING", "PREFIX", "1", "s:", "SCHEMA", "name", "TEXT",
                     "age", "I64", "FROM", "info.age") == 1, "string index")
        c.call("SET", "s:1", '{"name":"alice","info":{"age":30}}')
        c.call("SET", "s:2", "not json")
        c.call("SET", "s:3", '{"name":"alice"}')
        check(c.call("SEARCH.WAITINDEXING", "strs") == 1, "waitindexing on the string index")
        check(count(c, "strs") == 3, "JSON-object strings are indexed, other texts are not")
        check(count(c, "strs", '{"age":7}') == 1, "the creation scan reads strings")
        check(count(c, "strs", '{"age":30}') == 1, "a dotted source reads a nested member")
        c.call("SET", "s:3", "plain now")
        c.call("SEARCH.WAITINDEXING", "strs")
        check(count(c, "strs") == 2, "a string that stops holding an object leaves the index")

        check(create(c, "js", "ON", "JSON", "PREFIX", "1", "j:", "SCHEMA", "name", "TEXT",
                     "tags", "KEYWORD") == 1, "JSON index")
        c.call("JSON.SET", "j:1", "$", '{"name":"alice","tags":["a","b"]}')
        c.call("JSON.SET", "j:2", "$", '{"name":"bob"}')
        c.call("SEARCH.WAITINDEXING", "js")
        check(count(c, "js") == 2, "JSON documents are indexed")
        check(count(c, "js", '{"tags":"b"}') == 1, "array elements are indexed one by one")
        check(count(c, "js", '{"tags":"z"}') == 1, "the creation scan reads JSON documents")
        c.call("JSON.SET", "j:2", "$.name", '"alice"')
        c.call("SEARCH.WAITINDEXING", "js")
        check(count(c, "js") == 3, "a JSON change reaches the index")
        c.call("JSON.DEL", "j:1", "$")
        c.call("SEARCH.WAITINDEXING", "js")
        check(count(c, "js") == 2, "deleting a JSON document removes it")

        c.call("XADD", "st", "1-1", "msg", "hello")
        check(create(c, "sidx", "ON", "STREAM", "st", "SCHEMA", "msg", "TEXT") == 1,
              "stream index over an existing stream")
        check(count(c, "sidx", '{"msg":"hello"}') == 1, "the creation scan reads stream entries")
        c.call("XADD", "st", "2-1", "msg", "hello", "msg", "world")
        c.call("SEARCH.WAITINDEXING", "sidx")
        check(count(c, "sidx", '{"msg":"world"}') == 1, "new entries are indexed (last pair wins)")
        c.call("DEL", "st")
        c.call("SEARCH.WAITINDEXING", "sidx")
        check(count(c, "sidx", '{"msg":"hello"}') == 0, "deleting the stream empties its index")
    finally:
        kvtest.stop(p)


def main():
    steps = (bursts_and_restart, lambda d: kill_mid_burst(d, "lsm"),
             lambda d: kill_mid_burst(d, "btree"), writes_during_a_fill, scans_and_kinds)
    for step in steps:
        d = tempfile.mkdtemp(prefix="zv-search-queue-")
        try:
            step(d)
        finally:
            shutil.rmtree(d, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
