#!/usr/bin/env python3
"""End-to-end checks of the server commands through tools/kvserver, with redis-cli and
redis-benchmark on 127.0.0.1: DBSIZE, FLUSHDB and FLUSHALL (also inside MULTI), TIME, COMMAND,
CLUSTER, INFO and its sections, CONFIG GET and SET (keyspace notifications reaching a
subscriber), redis-benchmark reading the server's CONFIG, and the server's own options."""

import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-server"
PORT = 0  # set once the server has chosen it
BASE = []


def cli(*args, stdin=None):
    out = subprocess.run(BASE + [str(a) for a in args], input=stdin, capture_output=True,
                         timeout=30).stdout
    return out.decode(errors="replace").rstrip("\n")


def lines(*args):
    out = cli(*args)
    return out.split("\n") if out else []


def session(text):
    """Several commands through one connection (one a line)."""
    return subprocess.run(BASE, input=text.encode(), capture_output=True,
                          timeout=30).stdout.decode().rstrip("\n").split("\n")


def main():
    global PORT
    option_checks()
    server = kvtest.start(PASSWORD)
    PORT = server.port
    BASE[:] = ["redis-cli", "-p", str(PORT), "-a", PASSWORD, "--no-auth-warning"]
    try:
        size_and_flush_checks()
        small_command_checks()
        info_checks()
        config_checks()
        benchmark_checks()
    finally:
        kvtest.stop(server, must_exit_cleanly=True)
    finish()


def option_checks():
    def run(*args):
        return subprocess.run([kvtest.KVSERVER] + list(args), capture_output=True, text=True,
                              timeout=30)
    r = run("--help")
    check(r.returncode == 0 and all(o in r.stdout for o in ("--db-type", "--max-memory",
                                                            "--eviction-policy",
                                                            "--disk-threshold")),
          "--help lists every option")
    for args, why in [(["--port", "abc"], '--port must be a whole number from 0 to 65535, not "abc"'),
                      (["--port", "70000"], "--port must be a whole number"),
                      (["--port", "0", "--max-clients", "-3"], "--max-clients must be"),
                      (["--port", "0", "--parallelism", "4x"], "--parallelism must be"),
                      (["--port", "0", "--disk-threshold", "1e9"], "--disk-threshold must be"),
                      (["--port", "0", "--bogus"], "unknown option --bogus")]:
        r = run("--password", "pw", *args)
        check(r.returncode == 2 and why in r.stderr and "usage:" in r.stderr,
              "%s is refused with its reason (rc %d, %r)" % (" ".join(args), r.returncode,
                                                              r.stderr[:200]))


def size_and_flush_checks():
    check(cli("dbsize") == "0", "DBSIZE of an empty server is 0")
    check(session("set a 1\ndbsize\n") == ["OK", "1"], "DBSIZE right after a SET counts the key")
    check(cli("dbsize", "x") == "ERR wrong number of arguments for 'dbsize' command",
          "DBSIZE x is the wrong-arity error naming dbsize")
    for args in (("flushdb", "async"), ("flushdb", "SYNC"), ("flushall",)):
        cli("set", "a", "1")
        check(cli(*args) == "OK" and cli("dbsize") == "0", "%s empties the keyspace" % " ".join(args))
    for args in (("flushdb", "lazy"), ("flushdb", "async", "sync")):
        check(cli(*args) == "ERR syntax error", "%s is a syntax error" % " ".join(args))
    cli("set", "a", "1")
    out = session("multi\nflushdb\ndbsize\nexec\ndbsize\n")
    check(out == ["OK", "QUEUED", "QUEUED", "OK", "0", "0"],
          "FLUSHDB inside MULTI is queued and runs at EXEC (got %r)" % out)
    cli("set", "s1", "1")
    out = session("multi\nscan 0\nexec\n")
    check(out[:2] == ["OK", "QUEUED"] and "s1" in out, "SCAN inside MULTI gives its page at EXEC")
    cli("flushall")


def small_command_checks():
    t = lines("time")
    check(len(t) == 2 and t[0].isdigit() and t[1].isdigit() and int(t[1]) < 1000000 and
          abs(int(t[0]) - time.time()) < 5, "TIME answers seconds and microseconds")
    check(cli("time", "x") == "ERR wrong number of arguments for 'time' command", "TIME x")
    check(cli("command") == "", "COMMAND answers an empty array")
    check(cli("command", "count") == "ERR wrong number of arguments for 'command' command",
          "COMMAND COUNT is the wrong-arity error naming command")
    for args in (("cluster", "info"), ("cluster",)):
        check(cli(*args) == "ERR This instance has cluster support disabled",
              "%s answers cluster support disabled" % " ".join(args))


def info_checks():
    for k in ("a", "b", "c"):
        cli("set", k, "v")
    info = cli("info", "keyspace")
    check(info.replace("\r", "").strip() == "# Keyspace\ndb0:keys=3,expires=0,avg_ttl=0",
          "INFO keyspace after three SETs shows db0:keys=3,expires=0,avg_ttl=0 (got %r)" % info)
    full = cli("info").replace("\r", "").split("\n")
    check(full[0] == "# Server" and full[1].startswith("nelvora_version:"),
          "INFO starts with the Server section and the version")
    titles = [l for l in full if l.startswith("# ")]
    check(titles == ["# Server", "# Clients", "# Memory", "# Persistence", "# Stats", "# Cluster",
                     "# Keyspace"], "INFO writes the seven sections in order (got %r)" % titles)
    for field in ("redis_version:8.4.0", "redis_mode:standalone", "cluster_enabled:0"):
        check(field in full, "INFO holds %s" % field)
    check(cli("info", "SERVER") == cli("info", "server"), "INFO section names ignore case")
    check(cli("info", "foo") == "", "INFO foo answers an empty text")
    both = cli("info", "server", "clients")
    check("# Server" in both and "# Clients" in both and "# Memory" not in both,
          "INFO server clients gives both sections")
    check(cli("info", *(["x"] * 101)) == "ERR wrong number of arguments for 'info' command",
          "INFO with 101 arguments is the wrong-arity error")
    cluster = cli("info", "cluster").replace("\r", "").strip().split("\n")
    check(cluster == ["# Cluster", "cluster_enabled:0"], "the Cluster section holds only cluster_enabled:0")
    cli("flushall")


def read_lines(proc, q):
    for line in proc.stdout:
        q.put(line.rstrip("\n"))


def wait_for(q, want, timeout=5.0):
    end = time.time() + timeout
    got = []
    while time.time() < end:
        try:
            got.append(q.get(timeout=0.1))
        except queue.Empty:
            continue
        if all(w in got for w in want):
            return True
    return False


def config_checks():
    out = lines("config", "get", "*")
    check(out[:2] == ["notify-keyspace-events", ""], "CONFIG GET * holds notify-keyspace-events, empty")
    check(cli("config", "get", "NOTIFY-KEYSPACE-EVENTS") == "", "CONFIG GET patterns are case-sensitive")
    check(cli("config", "set", "maxmemory", "100") ==
          "ERR Unknown option or number of arguments for CONFIG SET - 'maxmemory'",
          "CONFIG SET of an unknown option answers its text")
    check(cli("config", "set", "notify-keyspace-events", "Q") ==
          "ERR CONFIG SET failed (possibly related to argument 'notify-keyspace-events') - "
          "invalid event class character. Use 'Ag$lshzxeKEtmdna'", "CONFIG SET with a bad letter")
    check(cli("config", "set", "notify-keyspace-events") ==
          "ERR wrong number of arguments for 'config|set' command", "CONFIG SET without a value")
    check(cli("config", "set", "notify-keyspace-events", "KEA", "x") == "ERR syntax error",
          "CONFIG SET with an odd number of arguments")
    check(cli("config", "resetstat") == 'ERR Command is not available: "CONFIG RESETSTAT"',
          "CONFIG RESETSTAT is not available")
    check(cli("config", "help") == "ERR syntax error" and cli("config") == "ERR syntax error",
          "CONFIG HELP and CONFIG alone are syntax errors")

    sub = subprocess.Popen(BASE + ["psubscribe", "__key*__:*"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    q = queue.Queue()
    threading.Thread(target=read_lines, args=(sub, q), daemon=True).start()
    try:
        check(wait_for(q, ["psubscribe"]), "the subscriber is subscribed")
        cli("set", "quiet", "v")
        check(not wait_for(q, ["__keyspace@0__:quiet"], timeout=0.5),
              "with notifications off a SET publishes nothing")
        check(cli("config", "set", "notify-keyspace-events", "KEA") == "OK",
              "CONFIG SET notify-keyspace-events KEA answers OK")
        letters = cli("config", "get", "notify-keyspace-events").split("\n")[-1]
        check(set("KEg$lshzxe") <= set(letters), "CONFIG GET answers the enabled classes (%r)" % letters)
        cli("set", "loud", "v")
        check(wait_for(q, ["__keyspace@0__:loud", "set", "__keyevent@0__:set"]),
              "after KEA a subscriber receives the keyspace and keyevent notifications")
        cli("del", "loud")
        check(wait_for(q, ["__keyevent@0__:del"]), "DEL publishes the del event")
    finally:
        sub.kill()
        sub.wait()
    check(cli("config", "set", "NOTIFY-KEYSPACE-EVENTS", "") == "OK", "the option name ignores case")
    cli("flushall")


def benchmark_checks():
    out = subprocess.run(["redis-benchmark", "-p", str(PORT), "-a", PASSWORD, "-n", "2000", "-c",
                          "4", "-t", "set,get", "-q"], capture_output=True, timeout=60)
    text = (out.stdout + out.stderr).decode(errors="replace")
    check(out.returncode == 0 and "SET:" in text and "GET:" in text, "redis-benchmark runs")
    check("Could not fetch server CONFIG" not in text,
          "redis-benchmark fetches the server CONFIG without a warning")


if __name__ == "__main__":
    main()
