#!/usr/bin/env python3
"""End-to-end checks of the JSON document commands through tools/kvserver with redis-cli on
127.0.0.1: replies in RESP2 and RESP3, errors that change nothing, JSON.MSET applying all of its
triples or none, DUMP/RESTORE and COPY of documents, and documents surviving a --data-dir
restart. Starts kvserver on a port it picks, waits for "ready", always stops it."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-json"


def cli(port, *args, resp3=False):
    cmd = ["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD]
    if resp3:
        cmd += ["-3", "--no-raw"]
    out = subprocess.run(cmd + list(args), capture_output=True, timeout=30)
    return (out.stdout + out.stderr).decode(errors="replace").strip()


def expect(port, args, want, resp3=False):
    got = cli(port, *args, resp3=resp3)
    check(got == want, "%s%s -> %r (got %r)" % ("(RESP3) " if resp3 else "", " ".join(args),
                                               want, got))


def run(port):
    # The basic round: set, read, append, increment, delete, types.
    expect(port, ["JSON.SET", "d", "$", '{"a":[1,"x",2.5],"b":{}}'], "OK")
    expect(port, ["JSON.GET", "d", "$.a"], '[[1,"x",2.5]]')
    expect(port, ["JSON.ARRAPPEND", "d", "$.a", "3"], "4")
    expect(port, ["JSON.NUMINCRBY", "d", "$.a[0]", "1"], "[2]")
    expect(port, ["JSON.NUMINCRBY", "d", "$.a[0]", "1"], "1) (integer) 3", resp3=True)
    expect(port, ["JSON.DEL", "d", "$.a[1]"], "1")
    expect(port, ["JSON.TYPE", "d", "$.b"], "object")
    expect(port, ["JSON.TYPE", "d"], "1) \"object\"", resp3=True)
    expect(port, ["JSON.GET", "d"], '{"a":[3,2.5,3],"b":{}}')

    # Errors, and that they change nothing.
    expect(port, ["JSON.SET", "d", "$.x.y", "1"], "can not follow further as 'x' does not exist")
    expect(port, ["JSON.GET", "d", "a"],
           "the legacy path syntax is not supported. JSONPath must start with $")
    expect(port, ["JSON.SET", "nokey", "$.a", "1"], "ERR new objects must be created at the root")
    expect(port, ["EXISTS", "nokey"], "0")
    expect(port, ["JSON.SET", "d", "$.a", "{bad"],
           cli(port, "JSON.SET", "d", "$.a", "{bad"))  # an error reply, stable
    check(cli(port, "JSON.SET", "d", "$.a", "{bad") != "OK", "bad JSON is refused")
    expect(port, ["JSON.SET", "d", "$", "1", "NX", "XX"],
           "ERR XX and NX options at the same time are not compatible")
    expect(port, ["JSON.SET", "d", "$", "1", "NX"], "")
    expect(port, ["JSON.ARRINSERT", "d", "$.a", "x", "1"],
           "ERR value is not an integer or out of range")
    expect(port, ["JSON.OBJKEYS", "d"], "ERR old path is not supported")
    expect(port, ["JSON.GET", "d", "INDENT"], "ERR syntax error")
    expect(port, ["JSON.GET", "d", "INDENT", "  "],
           'ERR Only INDENT "\\t" NEWLINE "\\n" SPACE " " combination is supported')
    expect(port, ["JSON.DEBUG", "FOO"], "ERR unknown subcommand - try `JSON.DEBUG HELP`")
    expect(port, ["JSON.MSET", "a", "$", "1", "b"],
           "ERR wrong number of arguments for 'json.mset' command")
    expect(port, ["JSON.GET", "d"], '{"a":[3,2.5,3],"b":{}}')

    # WRONGTYPE both ways.
    expect(port, ["SET", "s", "v"], "OK")
    expect(port, ["JSON.GET", "s"], "WRONGTYPE Operation against a key holding the wrong kind of value")
    expect(port, ["JSON.SET", "s", "$", "1"],
           "WRONGTYPE Operation against a key holding the wrong kind of value")
    expect(port, ["GET", "d"], "WRONGTYPE Operation against a key holding the wrong kind of value")
    expect(port, ["TYPE", "d"], "json")
    expect(port, ["JSON.MGET", "d", "s", "$.b"],
           "WRONGTYPE Operation against a key holding the wrong kind of value")

    # Number text and escapes.
    expect(port, ["JSON.SET", "f", "$", "[2.0,1000000.5,0.00001]"], "OK")
    expect(port, ["JSON.GET", "f"], "[2,1.0000005e+06,1e-05]")
    expect(port, ["JSON.SET", "m", "$", '{"a":[1,2]}'], "OK")
    expect(port, ["JSON.DEBUG", "MEMORY", "m"], "81")
    expect(port, ["JSON.DEBUG", "MEMORY", "missing"], "0")
    expect(port, ["JSON.SET", "h", "$", '"<b>"'], "OK")
    expect(port, ["JSON.GET", "h"], '"<b>"')
    expect(port, ["JSON.GET", "h", "INDENT", "\t", "NEWLINE", "\n", "SPACE", " "],
           '"\\u003cb\\u003e"')
    expect(port, ["JSON.GET", "m", "INDENT", "\t", "NEWLINE", "\n", "SPACE", " "],
           '{\n\t"a": [\n\t\t1,\n\t\t2\n\t]\n}')

    # Reading commands.
    expect(port, ["JSON.SET", "o", "$", '{"s":"abc","n":1,"t":true,"arr":[1,2,3]}'], "OK")
    expect(port, ["JSON.STRLEN", "o", "$.s"], "3")
    expect(port, ["JSON.STRLEN", "missing"], "ERR no such key")
    expect(port, ["JSON.OBJLEN", "o"], "4")
    expect(port, ["JSON.ARRLEN", "o", "$.arr"], "3")
    expect(port, ["JSON.ARRLEN", "o", "$.s"], "")
    expect(port, ["JSON.ARRINDEX", "o", "$.arr", "3"], "2")
    expect(port, ["JSON.TOGGLE", "o", "$.t"], "0")
    expect(port, ["JSON.STRAPPEND", "o", "$.s", '"d"'], "4")
    expect(port, ["JSON.ARRPOP", "o", "$.arr"], "3")
    expect(port, ["JSON.ARRTRIM", "o", "$.arr", "1", "1"], "1")
    expect(port, ["JSON.MGET", "o", "missing", "$.arr"], "[[2]]")
    expect(port, ["JSON.RESP", "o", "$.arr"], "[\n2")
    expect(port, ["JSON.GET", "missing"], "")
    expect(port, ["JSON.DEL", "missing"], "0")
    expect(port, ["JSON.FORGET", "o", "$.n"], "1")
    expect(port, ["JSON.CLEAR", "o", "$.arr"], "1")
    expect(port, ["JSON.MERGE", "o", "$", '{"s":null,"z":1}'], "OK")
    expect(port, ["JSON.GET", "o", "$.z"], "[1]")
    expect(port, ["JSON.GET", "o", "$.s"], "[]")
    expect(port, ["JSON.DEBUG", "HELP"],
           '"MEMORY <key> [path] - reports memory usage"\n"HELP                - this message"')

    # JSON.MSET checks every triple before writing any.
    expect(port, ["JSON.MSET", "m1", "$", "1", "m2", "$", "{bad"],
           cli(port, "JSON.MSET", "m1", "$", "1", "m2", "$", "{bad"))
    expect(port, ["EXISTS", "m1"], "0")
    expect(port, ["JSON.MSET", "k", "$", "{}", "k", "$.a", "1"],
           "ERR new objects must be created at the root")
    expect(port, ["EXISTS", "k"], "0")
    expect(port, ["JSON.MSET", "m1", "$", "1", "m2", "$", '{"x":2}', "m2", "$.y", "3"],
           "ERR new objects must be created at the root")
    expect(port, ["JSON.MSET", "m1", "$", "1", "m2", "$", '{"x":2}'], "OK")
    expect(port, ["JSON.MGET", "m1", "m2", "$"], '[1]\n[{"x":2}]')

    # DUMP/RESTORE and COPY keep the document.
    dump = subprocess.run(["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD,
                           "--no-raw", "DUMP", "m"], capture_output=True, timeout=30)
    check(dump.returncode == 0 and dump.stdout.strip() not in (b"", b"(nil)"), "DUMP of a document")
    expect(port, ["COPY", "m", "mc"], "1")
    expect(port, ["JSON.GET", "mc"], '{"a":[1,2]}')
    expect(port, ["JSON.SET", "mc", "$.a[0]", "9"], "OK")
    expect(port, ["JSON.GET", "m"], '{"a":[1,2]}')
    check(restore_copy(port, "m", "mr") == "OK", "RESTORE of a dumped document")
    expect(port, ["JSON.GET", "mr"], '{"a":[1,2]}')
    expect(port, ["TYPE", "mr"], "json")


def restore_copy(port, src, dst):
    """DUMP of src fed back through redis-cli -x into RESTORE dst 0; the RESTORE reply."""
    raw = subprocess.run(["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD,
                          "DUMP", src], capture_output=True, timeout=30).stdout
    if raw.endswith(b"\n"):
        raw = raw[:-1]
    return subprocess.run(["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD, "-x",
                           "RESTORE", dst, "0"], input=raw, capture_output=True,
                          timeout=30).stdout.decode(errors="replace").strip()


def run_arrays(port):
    expect(port, ["ARSET", "a", "5", "x", "y", "z"], "3")
    expect(port, ["ARSET", "a", "5", "x", "y", "z"], "0")
    expect(port, ["ARGETRANGE", "a", "7", "5"], "z\ny\nx")
    expect(port, ["ARGETRANGE", "a", "0", "1000000"], "ERR range exceeds maximum of 1000000 items")
    expect(port, ["ARGET", "a", "18446744073709551615"], "ERR invalid array index")
    expect(port, ["ARGET", "a", "18446744073709551614"], "")
    expect(port, ["ARSET", "a", "18446744073709551614", "p", "q"], "ERR invalid array index")
    expect(port, ["ARINSERT", "q", "a"], "0")
    expect(port, ["ARINSERT", "q", "b", "c"], "2")
    expect(port, ["ARNEXT", "q"], "3")
    expect(port, ["ARLASTITEMS", "q", "2"], "b\nc")
    expect(port, ["ARLASTITEMS", "q", "2", "REV"], "c\nb")
    expect(port, ["ARRING", "r", "3", "a", "b", "c", "d"], "0")
    expect(port, ["ARRING", "r", "0", "a"], "ERR index out of range")
    expect(port, ["ARSET", "n", "0", "1", "2.5", "x"], "3")
    expect(port, ["AROP", "n", "0", "10", "SUM"], "3.5")
    expect(port, ["AROP", "n", "0", "10", "USED"], "3")
    expect(port, ["AROP", "n", "0", "10", "MATCH", "x"], "1")
    expect(port, ["AROP", "n", "0", "10", "MATCH"],
           "ERR wrong number of arguments for 'arop' command")
    expect(port, ["AROP", "n", "0", "10", "AVG"], "ERR syntax error")
    expect(port, ["AROP", "n", "-", "+", "SUM"], "ERR invalid array index")
    expect(port, ["ARSET", "n2", "0", "7", "3.9"], "2")
    expect(port, ["AROP", "n2", "0", "10", "AND"], "3")
    expect(port, ["ARSET", "nan", "0", "1", "NaN", "0"], "3")
    expect(port, ["AROP", "nan", "0", "10", "MAX"], "0")
    expect(port, ["ARGREP", "a", "-", "+", "RE", "(a)\\1"], "ERR backreferences are not supported")
    expect(port, ["ARGREP", "a", "-", "+", "RE", ""], "ERR regular expression is empty")
    expect(port, ["ARGREP", "a", "-", "+", "LIMIT", "5"], "ERR syntax error")
    expect(port, ["ARGREP", "a", "-", "+", "EXACT", "Y", "NOCASE"], "6")
    expect(port, ["ARGREP", "a", "+", "-", "MATCH", "", "WITHVALUES"], "7\nz\n6\ny\n5\nx")
    expect(port, ["ARGREP", "a", "-", "+", "GLOB", "[xz]", "MATCH", "z", "AND"], "7")
    expect(port, ["ARSCAN", "a", "0", "100", "LIMIT", "0"], "ERR index out of range")
    expect(port, ["ARSCAN", "a", "0", "100", "LIMIT"], "ERR syntax error")
    expect(port, ["ARSCAN", "a", "10", "0", "LIMIT", "2"], "7\nz\n6\ny")
    expect(port, ["ARSET", "b", "9223372036854775808", "v"], "1")
    expect(port, ["ARLEN", "b"], "9223372036854775809")
    expect(port, ["ARLEN", "missing"], "0")
    expect(port, ["ARLEN", "s"], "WRONGTYPE Operation against a key holding the wrong kind of value")
    expect(port, ["ARSET", "d", "0", "x"],
           "WRONGTYPE Operation against a key holding the wrong kind of value")
    expect(port, ["JSON.GET", "a"], "WRONGTYPE Operation against a key holding the wrong kind of value")
    expect(port, ["TYPE", "a"], "array")
    expect(port, ["ARSEEK", "missing", "3"], "0")
    expect(port, ["EXISTS", "missing"], "0")
    expect(port, ["ARSEEK", "q", "10"], "1")
    expect(port, ["ARINSERT", "q", "v", "w"], "11")
    expect(port, ["ARINFO", "missing"], "ERR no such key")
    check(cli(port, "ARINFO", "q").split("\n")[:2] == ["len", "12"], "ARINFO len from memory")
    check(len(cli(port, "ARINFO", "q", "FULL").split("\n")) == 24, "ARINFO FULL has 12 entries")
    expect(port, ["ARDEL", "r", "0", "1", "2", "2"], "3")
    expect(port, ["EXISTS", "r"], "0")
    expect(port, ["ARDELRANGE", "n", "10", "1"], "2")
    expect(port, ["ARCOUNT", "n"], "1")
    # DUMP/RESTORE and COPY keep the indexes, their values and the cursor.
    check(restore_copy(port, "q", "qr") == "OK", "RESTORE of a dumped array")
    expect(port, ["ARGETRANGE", "qr", "0", "2"], "a\nb\nc")
    expect(port, ["ARNEXT", "qr"], "12")
    expect(port, ["COPY", "q", "qc"], "1")
    expect(port, ["ARINSERT", "qc", "z"], "12")
    expect(port, ["ARNEXT", "q"], "12")


def run_restart():
    data_dir = tempfile.mkdtemp(prefix="zv-json-e2e-")
    try:
        p = kvtest.start(PASSWORD, "--data-dir", data_dir)
        try:
            expect(p.port, ["JSON.SET", "p", "$", '{"a":[1,2,{"b":"<x>"}],"f":2.5,"w":3.0}'],
                   "OK")
            expect(p.port, ["JSON.ARRINSERT", "p", "$.a", "0", '"first"'], "4")
            expect(p.port, ["JSON.DEL", "p", "$.a[2]"], "1")
            expect(p.port, ["JSON.SET", "gone", "$", "1"], "OK")
            expect(p.port, ["JSON.DEL", "gone"], "1")
            expect(p.port, ["EXPIRE", "p", "1000"], "1")
            expect(p.port, ["ARINSERT", "arr", "a", "b", "c"], "2")
            expect(p.port, ["ARSET", "arr", "9000000", "far"], "1")
            expect(p.port, ["ARDEL", "arr", "1"], "1")
            expect(p.port, ["ARRING", "ring", "2", "x", "y", "z"], "0")
            expect(p.port, ["EXPIRE", "ring", "1000"], "1")
            expect(p.port, ["ARRING", "ring", "1", "w"], "0")
            cost = cli(p.port, "JSON.DEBUG", "MEMORY", "p")
        finally:
            kvtest.stop(p)
        p = kvtest.start(PASSWORD, "--data-dir", data_dir)
        try:
            expect(p.port, ["JSON.GET", "p"], '{"a":["first",1,{"b":"<x>"}],"f":2.5,"w":3}')
            expect(p.port, ["JSON.TYPE", "p", "$.w"], "integer")
            expect(p.port, ["JSON.DEBUG", "MEMORY", "p"], cost)
            expect(p.port, ["EXISTS", "gone"], "0")
            check(int(cli(p.port, "TTL", "p")) > 900, "the expiry survives the restart")
            expect(p.port, ["ARGETRANGE", "arr", "0", "2"], "a\n\nc")
            expect(p.port, ["ARGET", "arr", "9000000"], "far")
            expect(p.port, ["ARLEN", "arr"], "9000001")
            expect(p.port, ["ARNEXT", "arr"], "3")
            expect(p.port, ["ARGETRANGE", "ring", "0", "1"], "w")
            expect(p.port, ["ARCOUNT", "ring"], "1")
            check(int(cli(p.port, "TTL", "ring")) > 900, "a ring's rework keeps its expiry")
        finally:
            kvtest.stop(p)
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def main():
    p = kvtest.start(PASSWORD)
    try:
        run(p.port)
        run_arrays(p.port)
    finally:
        kvtest.stop(p)
    run_restart()
    finish()


if __name__ == "__main__":
    main()
