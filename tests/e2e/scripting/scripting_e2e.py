#!/usr/bin/env python3
"""End-to-end checks of server-side scripting through tools/kvserver with redis-cli on
127.0.0.1: EVAL/EVALSHA and SCRIPT, the sandbox, result conversions (RESP2 and RESP3), the
script time limit and SCRIPT KILL while other clients are served, FUNCTION and FCALL with
DUMP/RESTORE, and the bit, cmsgpack, struct and cjson modules.

The server runs with a 1.5 s script time limit so that the time-out checks stay short."""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish, resp  # noqa: E402

PASSWORD = "e2e-scripting"
TIMEOUT_MS = 1500
NOSCRIPT = "(error) NOSCRIPT No matching script. Please use EVAL."
READONLY_SCRIPT = "READONLY Write commands are not allowed from read-only scripts"
LEAK = "PRINTED-BY-A-SCRIPT"


def base(port, resp3=False):
    args = ["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD, "--no-raw"]
    return args + (["-3"] if resp3 else [])


def cli(port, *args, stdin=None, resp3=False, raw=False):
    cmd = base(port, resp3)
    if raw:
        cmd = [a for a in cmd if a != "--no-raw"] + ["--raw"]
    out = subprocess.run(cmd + list(args), input=stdin, capture_output=True, timeout=30)
    return (out.stdout + out.stderr).decode(errors="replace").strip()


def expect(port, args, want, resp3=False):
    got = cli(port, *args, resp3=resp3)
    check(got == want, "%s -> %r (got %r)" % (" ".join(args)[:70], want, got))


def expect_in(port, args, part):
    got = cli(port, *args)
    check(part in got, "%s -> contains %r (got %r)" % (" ".join(args)[:70], part, got[:160]))


def check_eval_and_script(port):
    expect(port, ["EVAL", "return 1", "0"], "(integer) 1")
    expect(port, ["EVALSHA", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "0"], "(integer) 1")
    expect(port, ["EVALSHA", "E0E1F9FABFC9D4800C877A703B823AC0578FF8DB", "0"], NOSCRIPT)
    expect(port, ["EVAL", "return 1", "2", "a"], "(error) ERR invalid or negative count")
    expect(port, ["EVAL", "return 1", "x"], "(error) ERR value is not an integer or out of range")
    expect(port, ["EVAL", "return KEYS[1]..ARGV[1]", "+1", "k", "v"], '"kv"')
    expect(port, ["EVAL", "return 1"],
           "(error) ERR wrong number of arguments for 'eval' command")
    expect(port, ["EVAL", "return redis.call('set', KEYS[1], ARGV[1])", "1", "sk", "sv"], "OK")
    expect(port, ["GET", "sk"], '"sv"')
    expect(port, ["EVAL", "return redis.call('eval', 'return 1', 0)", "0"],
           "(error) ERR Error running script: @user_script:1: ERR 'EVAL' command is not allowed "
           "from scripts stack traceback: \t[G]: in function 'call' \t@user_script:1: in main "
           "chunk \t[G]: ?")
    expect_in(port, ["EVAL", "return redis.pcall('get')", "0"],
              "ERR wrong number of arguments for 'get' command")
    expect_in(port, ["EVAL", "return 1 +", "0"], "ERR Error running script: ")

    sha = cli(port, "--raw", "SCRIPT", "LOAD", "return 'loaded'")
    check(len(sha) == 40 and sha == sha.lower(), "SCRIPT LOAD answers a lower-case SHA-1 (%r)"
          % sha)
    expect(port, ["EVALSHA", sha, "0"], '"loaded"')
    expect(port, ["SCRIPT", "EXISTS", sha, "0" * 40], "1) (integer) 1\n2) (integer) 0")
    expect(port, ["SCRIPT", "FLUSH", "ASYNC"], "OK")
    expect(port, ["SCRIPT", "EXISTS", sha, "0" * 40], "1) (integer) 0\n2) (integer) 0")
    expect(port, ["EVALSHA", sha, "0"], NOSCRIPT)
    expect(port, ["SCRIPT", "FLUSH", "LATER"], "(error) ERR syntax error")
    expect(port, ["SCRIPT", "FOO"], "(error) ERR unknown command: SCRIPT FOO")
    expect(port, ["SCRIPT", "KILL"], "(error) NOTBUSY No scripts in execution right now")

    # Inside MULTI the script is queued without compiling; its error shows in EXEC's reply.
    got = cli(port, stdin=b"MULTI\nEVAL \"return 2\" 0\nEVAL \"return +\" 0\nEXEC\n")
    check(got.startswith("OK\nQUEUED\nQUEUED\n1) (integer) 2\n2) (error) ERR Error running "
                         "script"), "EVAL in MULTI is queued and runs at EXEC (got %r)" % got)


def check_sandbox(port):
    expect_in(port, ["EVAL", "x = 1", "0"], "Attempt to modify a readonly table")
    expect_in(port, ["EVAL", "return loadstring('return 1')", "0"],
              'Function "loadstring" is not supported')
    expect_in(port, ["EVAL", "return y", "0"],
              "Script attempted to access nonexistent global variable 'y'")
    expect_in(port, ["EVAL", "return dofile('/etc/passwd')", "0"],
              'Function "dofile" is not supported')
    expect_in(port, ["EVAL", "return loadfile('/etc/passwd')", "0"],
              'Function "loadfile" is not supported')
    expect_in(port, ["EVAL", "return require('os')", "0"], 'Function "require" is not supported')
    expect_in(port, ["EVAL", "return io.open('/etc/passwd')", "0"],
              "Script attempted to access nonexistent global variable 'io'")
    expect(port, ["EVAL", "return tostring(os.execute) .. tostring(os.getenv)", "0"], '"nilnil"')
    expect(port, ["EVAL", "return type(os.clock())", "0"], '"number"')
    expect_in(port, ["EVAL", "string.rep = nil", "0"], "Attempt to modify a readonly table")
    expect_in(port, ["EVAL", "getmetatable('').__index.upper = nil", "0"],
              "Attempt to modify a readonly table")
    expect(port, ["EVAL", "return getmetatable('x') .. getmetatable(1)", "0"],
           '"readonlyreadonly"')
    expect(port, ["EVAL", "return ('abc'):upper()", "0"], '"ABC"')
    expect_in(port, ["EVAL", "KEYS[1] = 'x'", "1", "k"], "Attempt to modify a readonly table")
    expect_in(port, ["EVAL", "redis.call = nil", "0"], "Attempt to modify a readonly table")
    # print must not reach the server's standard output (checked when the server stops).
    expect(port, ["EVAL", "print('%s') return 1" % LEAK, "0"], "(integer) 1")
    expect(port, ["EVAL", "local t = {} t.a = 1 return t.a", "0"], "(integer) 1")


def check_interpreter_faults(port):
    """Scripts that once brought the interpreter down end with an error; the server serves on."""
    expect_in(port, ["EVAL", "return string.find('a', string.rep('(', 100000))", "0"],
              "ERR Error running script: @user_script:1: captures nested too deeply")
    expect_in(port, ["EVAL", "local function f() local ok, e = coroutine.resume("
                     "coroutine.create(f)) if not ok then error(e, 0) end end f()", "0"],
              "ERR Error running script: @user_script:1: too many nested coroutine resumes")
    expect_in(port, ["EVAL", "return debug.setlocal(1, -3, 5)", "0"],
              'Function "setlocal" is not supported')
    expect(port, ["PING"], "PONG")


def check_conversions(port):
    expect(port, ["EVAL", "return {1,2,nil,4}", "0"], "1) (integer) 1\n2) (integer) 2")
    expect(port, ["EVAL", "return 3.99", "0"], "(integer) 3")
    expect(port, ["EVAL", "return {err='boom'}", "0"], "(error) boom")
    expect(port, ["EVAL", "return {ok='fine'}", "0"], "fine")
    expect(port, ["EVAL", "return true", "0"], "(integer) 1")
    expect(port, ["EVAL", "return false", "0"], "(nil)")
    expect(port, ["EVAL", "return redis.call('get', 'nokey')", "0"], "(nil)")
    expect(port, ["EVAL", "return {1, {2, {ok='x'}}}", "0"],
           "1) (integer) 1\n2) 1) (integer) 2\n   2) x")
    expect(port, ["EVAL", "local t = {} t[1] = t return t", "0"],
           "(error) ERR Error running script: reply nested more than 1000 levels deep")
    expect(port, ["EVAL", "redis.setresp(3) return {map={a=1}}", "0"], '1# "a" => (integer) 1',
           resp3=True)
    expect(port, ["EVAL", "redis.setresp(3) return {double=1.5}", "0"], "(double) 1.5",
           resp3=True)
    expect(port, ["EVAL", "redis.setresp(3) return {true, false}", "0"], "1) (true)\n2) (false)",
           resp3=True)
    expect(port, ["EVAL", "redis.setresp(3) return redis.call('get', 'nokey') == nil", "0"],
           "(true)", resp3=True)
    expect(port, ["EVAL", "redis.setresp(3) return {set={a=true}}", "0"], '1~ "a"', resp3=True)
    expect(port, ["EVAL", "return redis.setresp(4)", "0"],
           "(error) ERR Error running script: @user_script:1: RESP version must be 2 or 3. "
           "stack traceback: \t[G]: in function 'setresp' \t@user_script:1: in main chunk \t[G]: ?")
    expect(port, ["EVAL", "#!lua flags=no-writes\nreturn redis.call('set', 'ro', '1')", "0"],
           "(error) ERR Error running script: @user_script:1: " + READONLY_SCRIPT +
           " stack traceback: \t[G]: in function 'call' \t@user_script:1: in main chunk \t[G]: ?")
    expect(port, ["EVAL", "#!lua\nreturn redis.call('set', 'rw', '1')", "0"], "OK")
    expect(port, ["EVAL", "#!lua flags=allow-key-locking\nreturn redis.call('get', 'other')",
                  "1", "mine"],
           "(error) ERR Error running script: @user_script:1: ERR Dynamic keys are not allowed "
           "in Lua scripts when 'allow-key-locking' flag is set. Key was: other stack traceback: "
           "\t[G]: in function 'call' \t@user_script:1: in main chunk \t[G]: ?")
    expect(port, ["EVAL", "#!lua flags=allow-key-locking\nreturn redis.call('incr', KEYS[1])",
                  "1", "{t}a"], "(integer) 1")
    expect(port, ["EVAL_RO", "return redis.call('set', KEYS[1], 'x')", "1", "rw"],
           "(error) ERR Error running script: @user_script:1: " + READONLY_SCRIPT +
           " stack traceback: \t[G]: in function 'call' \t@user_script:1: in main chunk \t[G]: ?")


def timed(port, args):
    t0 = time.monotonic()
    out = cli(port, *args)
    return out, time.monotonic() - t0


def check_limits(port):
    result = {}

    def loop():
        result["reply"], result["took"] = timed(port, ["EVAL", "while true do end", "0"])

    t = threading.Thread(target=loop)
    t.start()
    time.sleep(0.3)
    pong, took = timed(port, ["PING"])
    check(pong == "PONG" and took < 1.0,
          "PING is answered while a script loops (%r in %.2f s)" % (pong, took))
    t.join()
    check(result["reply"] == "(error) ERR Error running script: execution timed out",
          "an endless loop ends with the time-out error (got %r)" % result["reply"])
    check(TIMEOUT_MS / 1000.0 - 0.2 <= result["took"] < TIMEOUT_MS / 1000.0 + 3,
          "the loop ends after the time limit (%.2f s)" % result["took"])

    t = threading.Thread(target=loop)
    t.start()
    time.sleep(0.3)
    expect(port, ["SCRIPT", "KILL"], "OK")
    t.join()
    check(result["reply"] == "(error) ERR Error running script: Script killed by user with "
          "SCRIPT KILL", "SCRIPT KILL ends the running script (got %r)" % result["reply"])
    check(result["took"] < TIMEOUT_MS / 1000.0, "the killed script ends before its time limit "
          "(%.2f s)" % result["took"])
    expect_in(port, ["EVAL", "local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000000) end", "0"],
              "ERR Error running script: ")


LIB = ("#!lua name=mylib\n"
       "redis.register_function('myfunc', function(keys, args) "
       "return redis.call('incr', keys[1]) end)\n"
       "redis.register_function{function_name='myro', callback=function(keys) "
       "return redis.call('set', keys[1], 'x') end, flags={'no-writes'}, "
       "description='read only'}\n")
LOOP_LIB = ("#!lua name=looplib\n"
            "redis.register_function('spin', function() while true do end end)\n")


def check_functions(port):
    expect(port, ["FUNCTION", "FLUSH"], "OK")
    expect(port, ["FUNCTION", "LOAD", LIB], '"mylib"')
    expect(port, ["FUNCTION", "LOAD", LIB], "(error) ERR Library 'mylib' already exists")
    expect(port, ["FUNCTION", "LOAD", "REPLACE", LIB], '"mylib"')
    expect(port, ["FUNCTION", "LOAD", "NOPE", LIB], "(error) ERR Unknown option given: 'NOPE'")
    expect(port, ["FUNCTION", "LOAD", "#!lua name=empty\nlocal a = 1"],
           "(error) ERR No functions registered")
    expect(port, ["FUNCTION", "LOAD", "#!lua\nlocal a = 1"],
           "(error) ERR shebang must contain engine and library name")
    expect(port, ["FCALL", "myfunc", "1", "fk"], "(integer) 1")
    expect(port, ["FCALL", "MYFUNC", "1", "fk"], "(integer) 2")
    expect(port, ["FCALL", "nofunc", "0"], "(error) ERR Function not found")
    expect_in(port, ["FCALL", "myro", "1", "fk"], READONLY_SCRIPT)
    expect_in(port, ["FCALL_RO", "myfunc", "1", "fk"], READONLY_SCRIPT)
    expect(port, ["FUNCTION", "LIST", "LIBRARYNAME", "my*"],
           '1) 1) "library_name"\n   2) "mylib"\n   3) "engine"\n   4) "LUA"\n'
           '   5) "functions"\n   6) 1) 1) "name"\n         2) "myfunc"\n'
           '         3) "description"\n         4) (nil)\n         5) "flags"\n'
           '         6) (empty array)\n      2) 1) "name"\n         2) "myro"\n'
           '         3) "description"\n         4) "read only"\n         5) "flags"\n'
           '         6) 1) "no-writes"')
    expect(port, ["FUNCTION", "STATS"],
           '1) "running_script"\n2) (nil)\n3) "engines"\n4) 1) "LUA"\n   2) 1) "libraries_count"\n'
           '      2) (integer) 1\n      3) "functions_count"\n      4) (integer) 2')

    dump = subprocess.run(base(port)[:-1] + ["--raw", "FUNCTION", "DUMP"], capture_output=True,
                          timeout=30).stdout[:-1]
    check(dump[:1] == b"\xf5" and dump[-10:-8] == b"\x0e\x00",
          "FUNCTION DUMP gives opcode 245 ... version 14 (got %r)" % dump[:4])
    expect(port, ["FUNCTION", "FLUSH", "SYNC"], "OK")
    expect(port, ["FCALL", "myfunc", "1", "fk"], "(error) ERR Function not found")
    restore = base(port) + ["-x", "FUNCTION", "RESTORE"]
    out = subprocess.run(restore, input=dump, capture_output=True, timeout=30)
    check(out.stdout.decode().strip() == "OK", "FUNCTION RESTORE of the dump -> OK (got %r)"
          % out.stdout)
    stats = cli(port, "FUNCTION", "STATS")
    check("libraries_count\"\n      2) (integer) 0" in stats,
          "restored libraries load on their first FCALL (STATS %r)" % stats)
    out = subprocess.run(restore, input=dump, capture_output=True, timeout=30)
    check(out.stdout.decode().strip() == "(error) ERR Library 'mylib' already exists",
          "FUNCTION RESTORE again -> already exists (got %r)" % out.stdout)
    bad = dump[:-1] + bytes([dump[-1] ^ 1])
    out = subprocess.run(restore, input=bad, capture_output=True, timeout=30)
    check(out.stdout.decode().strip() == "(error) ERR DUMP payload version or checksum are wrong",
          "FUNCTION RESTORE of a changed payload is refused (got %r)" % out.stdout)
    expect(port, ["FCALL", "myfunc", "1", "fk"], "(integer) 3")
    stats = cli(port, "FUNCTION", "STATS")
    check("libraries_count\"\n      2) (integer) 1" in stats,
          "the first FCALL loaded the restored library (STATS %r)" % stats)
    big = "#!lua name=big%d\n-- " + "x" * 600000 + "\nredis.register_function('big%d', " \
          "function() return 1 end)"
    for i in (1, 2):
        got = cli(port, "-x", "FUNCTION", "LOAD", stdin=(big % (i, i)).encode())
        check(got == '"big%d"' % i, "FUNCTION LOAD of a 600 kB library (got %r)" % got[:80])
    expect(port, ["FUNCTION", "DUMP"], "(error) exceeded write buffer limit")
    expect(port, ["FUNCTION", "DELETE", "big1"], "OK")
    expect(port, ["FUNCTION", "DELETE", "big2"], "OK")

    # Libraries live in a reserved key that FLUSHALL keeps.
    cli(port, "SET", "plain", "1")
    expect(port, ["FLUSHALL"], "OK")
    expect(port, ["GET", "plain"], "(nil)")
    expect(port, ["DBSIZE"], "(integer) 0")
    expect(port, ["FCALL", "myfunc", "1", "fk"], "(integer) 1")
    expect(port, ["FUNCTION", "LIST", "LIBRARYNAME", "nomatch*"], "(empty array)")

    expect(port, ["FUNCTION", "LOAD", LOOP_LIB], '"looplib"')
    result = {}

    def spin():
        result["reply"] = cli(port, "FCALL", "spin", "0")

    t = threading.Thread(target=spin)
    t.start()
    # A loaded machine may start the function late: ask until it is running.
    deadline = time.time() + 10
    got = None
    while time.time() < deadline:
        time.sleep(0.2)
        got = cli(port, "FUNCTION", "KILL")
        if got != "(error) NOTBUSY No scripts in execution right now":
            break
    check(got == "OK", "FUNCTION KILL -> 'OK' (got %r)" % got)
    t.join()
    check(result["reply"] == "(error) ERR Error running script: Script killed by user with "
          "FUNCTION KILL", "FUNCTION KILL ends the running function (got %r)" % result["reply"])
    expect(port, ["FUNCTION", "KILL"], "(error) NOTBUSY No scripts in execution right now")
    expect(port, ["FUNCTION", "DELETE", "looplib"], "OK")
    expect(port, ["FUNCTION", "DELETE", "looplib"], "(error) ERR Library not found")


def check_modules(port):
    expect(port, ["EVAL", "return bit.tohex(-1, 4)", "0"], '"ffff"')
    expect(port, ["EVAL", "return bit.band(0xFFFFFFFF, 0xFF) .. ' ' .. bit.tobit(2^31)", "0"],
           '"255 -2147483648"')
    expect(port, ["EVAL", "return {string.byte(cmsgpack.pack(200), 1, -1)}", "0"],
           "1) (integer) 204\n2) (integer) 200")
    expect(port, ["EVAL", "return cmsgpack.unpack(cmsgpack.pack({1, 2, 'x'}))[3]", "0"], '"x"')
    expect(port, ["EVAL", "return {string.byte(struct.pack('>i2', 1), 1, -1)}", "0"],
           "1) (integer) 0\n2) (integer) 1")
    expect(port, ["EVAL", "return {struct.unpack('<I2', '\\255\\255')}", "0"],
           "1) (integer) 65535\n2) (integer) 3")
    expect(port, ["EVAL", "return cjson.encode({b={1, 2.5, 'x<y'}, a=true, c=1e21})", "0"],
           '"{\\"a\\":true,\\"b\\":[1,2.5,\\"x\\\\u003cy\\"],\\"c\\":1e+21}"')
    expect(port, ["EVAL", "local t = cjson.decode('{\"a\":[1,null,3],\"s\":\"\\\\u00e9\"}') "
                  "return {t.a[1], t.a[2], #t.a, t.s}", "0"],
           '1) (integer) 1\n2) (integer) 3\n3) (integer) 2\n4) "\\xc3\\xa9"')
    expect(port, ["EVAL", "local v, e = cjson.encode({1, 2, [4] = 4}) return e", "0"],
           '"cannot encode sparse array"')
    expect(port, ["EVAL", "local v, e = cjson.decode(string.rep('[', 5000)) return e ~= nil",
                  "0"], "(integer) 1")


def peak_rss_mib(p):
    with open("/proc/%d/status" % p.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    return -1


DOUBLING = "local s = 'x' for i = 1, 29 do s = s .. s end return #s"
BUILDS = [
    DOUBLING,
    "local s = string.rep('x', 2^24) local t = {} for i = 1, 64 do t[i] = s end "
    "return #table.concat(t)",
    "local s = string.rep('x', 2^24) local t = {} for i = 1, 64 do t[i] = s end "
    "return #string.format(string.rep('%s', 64), unpack(t))",
    "local s = string.rep('x', 2^24) local t = {} for i = 1, 64 do t[i] = s end "
    "return #cjson.encode(t)",
    "local s = '[' .. string.rep('1,', 2^24) .. '1]' return #cjson.decode(s)",
]


SANITIZED = bool(os.environ.get("ZV_SANITIZE"))


def check_long_builds():
    """One long string operation in a short loop is stopped near the limits: by the memory
    limit before the result is made, and by the time limit (the default one of a kvserver
    started without --lua-timeout-ms) while it is built."""
    limit_mib = 512
    p = kvtest.start(PASSWORD, "--lua-timeout-ms", "5000",
                     "--lua-max-memory", str(limit_mib << 20))
    try:
        got = cli(p.port, "EVAL", DOUBLING, "0")
        check("memory limit exceeded" in got, "doubling a string 29 times meets the memory "
              "limit (got %r)" % got[:120])
        rss = peak_rss_mib(p)
        # A sanitizer's shadow memory multiplies the resident size: only plain builds are held
        # to the figure.
        if not SANITIZED:
            check(rss < limit_mib * 1.5, "the server's peak RSS stays near the %d MiB script "
                  "limit (%d MiB)" % (limit_mib, rss))
    finally:
        kvtest.stop(p)
    p = kvtest.start(PASSWORD)
    try:
        for code in BUILDS + ["while true do end"]:
            t0 = time.monotonic()
            got = cli(p.port, "EVAL", code, "0")
            took = time.monotonic() - t0
            check(got == "(error) ERR Error running script: execution timed out" and took < 5,
                  "the default time limit stops %r (got %r after %.2f s)" % (code[-30:],
                                                                             got[:80], took))
        rss = peak_rss_mib(p)
        if not SANITIZED:
            check(rss < 1024, "builds stopped by the time limit keep the peak RSS low (%d MiB)"
                  % rss)
    finally:
        kvtest.stop(p)


def send_pipeline(port, batch):
    """Sends AUTH, `batch` and PING on one new connection and returns every reply byte up to
    the PING's (or what came before the server closed the connection)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(resp("AUTH", PASSWORD) + batch + resp("PING"))
        data = b""
        while not data.endswith(b"+PONG\r\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    return data


def check_refused_scripts_answer_once(port):
    """A script that the server refuses before it runs (here: a declared key that is the
    server's own) answers exactly one error, and the connection's later replies stay in step,
    pipelined or not, with and without the key-locking flag."""
    plain = cli(port, "--raw", "SCRIPT", "LOAD", "return redis.call('INCR', KEYS[1])")
    locking = cli(port, "--raw", "SCRIPT", "LOAD",
                  "#!lua flags=allow-key-locking\nreturn redis.call('INCR', KEYS[1])")
    reserved = b"\x00N\x00L\x00V\x00#\x00x"
    batch = b""
    for sha in (plain, locking) * 40:
        batch += resp("EVALSHA", sha, 1, reserved) + resp("EVALSHA", sha, 1, "refused:n")
    data = send_pipeline(port, batch)
    lines = data.split(b"\r\n")[:-1]
    want = [b"+OK"]
    for i in range(80):
        want += [b"-NOPERM this user has no permissions to access one of the keys used as "
                 b"arguments", b":%d" % (i + 1)]
    want.append(b"+PONG")
    first = next((i for i, (a, b) in enumerate(zip(lines, want)) if a != b), None)
    check(lines == want, "refused scripts answer one error each, in step (%d replies, first "
          "difference at %r)" % (len(lines), first))


def check_pipelined_scripts_without_keys(port):
    """Scripts that declare no key and touch none, pipelined on one connection, each answer
    their own reply, and the server serves on."""
    data = send_pipeline(port, b"".join(resp("EVAL", "return %d" % i, 0) for i in range(20)))
    want = b"+OK\r\n" + b"".join(b":%d\r\n" % i for i in range(20)) + b"+PONG\r\n"
    check(data == want, "pipelined scripts without keys answer in turn (got %r)" % data[:200])
    expect(port, ["PING"], "PONG")


def check_pipelined_scripts_see_their_own_keys(port):
    """Pipelined scripts run together in one state (under the global lock with any keys, under
    their keys' locks with the same keys), each one seeing exactly its own KEYS and ARGV, as
    many as it was given and read-only, whatever the one before it had."""
    body = ("local n, m = 0, 0 for _ in pairs(KEYS) do n = n + 1 end "
            "for _ in pairs(ARGV) do m = m + 1 end "
            "local w = pcall(function() KEYS[1] = 'x' end) or pcall(table.insert, ARGV, 'y') "
            "return table.concat(KEYS, ',') .. '|' .. table.concat(ARGV, ',') .. '|' .. n .. m "
            ".. tostring(w)")
    glob = cli(port, "--raw", "SCRIPT", "LOAD", "redis.call('INCR', 'pipe:n') " + body)
    keyed = cli(port, "--raw", "SCRIPT", "LOAD", "#!lua flags=allow-key-locking\n" + body)
    batch, want = b"", b"+OK\r\n"
    for i in range(70):
        if i < 40:
            sha, keys = glob, ["g%d:%d" % (i, j) for j in range(i % 4)]
        else:
            sha, keys = keyed, ["{k}a", "{k}b"]
        args = ["a%d:%d" % (i, j) for j in range(i % 3)]
        batch += resp("EVALSHA", sha, len(keys), *(keys + args))
        text = ("%s|%s|%d%dfalse" % (",".join(keys), ",".join(args), len(keys), len(args))).encode()
        want += b"$%d\r\n%s\r\n" % (len(text), text)
    want += b"+PONG\r\n"
    data = send_pipeline(port, batch)
    check(data == want, "pipelined scripts each see their own keys and arguments (got %r)"
          % data[:300])


def main():
    check_long_builds()
    p = kvtest.start(PASSWORD, "--lua-timeout-ms", str(TIMEOUT_MS))
    port = p.port
    leaked = ""
    try:
        check_eval_and_script(port)
        check_refused_scripts_answer_once(port)
        check_pipelined_scripts_without_keys(port)
        check_pipelined_scripts_see_their_own_keys(port)
        check_sandbox(port)
        check_interpreter_faults(port)
        check_conversions(port)
        check_limits(port)
        check_functions(port)
        check_modules(port)
    finally:
        kvtest.stop(p)
        leaked = p.stdout.read() if p.stdout else ""
    check(LEAK not in leaked, "a script's print does not reach the server's standard output")
    finish()


if __name__ == "__main__":
    main()
