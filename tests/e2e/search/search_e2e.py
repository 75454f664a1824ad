#!/usr/bin/env python3
"""End-to-end checks of the search commands through tools/kvserver, with redis-cli on
127.0.0.1: creating an index and its refusals with their exact texts, describing, listing,
aliases and dropping, in protocols 2 and 3, and counts that follow hash writes, deletions,
renames and expiry.

Starts kvserver on a port it chooses, waits for "ready", and always stops it."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-search"
CREATE = ["SEARCH.CREATE", "users", "ON", "HASH", "PREFIX", "1", "user:", "SCHEMA",
          "name", "TEXT", "age", "U64", "FAST", "city", "KEYWORD"]


def cli(port, *args, proto=2, user=None, password=PASSWORD):
    base = ["redis-cli", "-p", str(port), "--no-auth-warning", "--no-raw"]
    base += ["--user", user] if user else []
    base += ["-a", password]
    if proto == 3:
        base.append("-3")
    out = subprocess.run(base + list(args), capture_output=True, timeout=30)
    return out.stdout.decode().rstrip("\n")


def main():
    p = kvtest.start(PASSWORD)
    try:
        port = p.port
        cli(port, "HSET", "user:1", "name", "Alice Smith", "age", "31", "city", "Paris")
        cli(port, "HSET", "user:2", "name", "Bob", "age", "25", "city", "Rome")

        check(cli(port, *CREATE) == "(integer) 1", "create answers 1")
        check(cli(port, *CREATE) == "(error) ERR Index users already exists",
              "a second create is refused")
        check(cli(port, *(CREATE[:7] + ["EXISTSOK"] + CREATE[7:])) == "(integer) 0",
              "EXISTSOK with the same definition answers 0")
        check(cli(port, "SEARCH.CREATE", "users", "ON", "HASH", "PREFIX", "1", "u:",
                  "EXISTSOK", "SCHEMA", "name", "TEXT") ==
              "(error) ERR Index users already exists with a different configuration",
              "EXISTSOK with another definition")
        cli(port, "SET", "name", "x")
        check(cli(port, "SEARCH.CREATE", "name", "ON", "HASH", "PREFIX", "1", "a:", "SCHEMA",
                  "n", "TEXT") == "(error) BUSYKEY Target key name already exists",
              "create over another kind of key")
        check(cli(port, "SEARCH.CREATE", "name", "ON", "HASH", "PREFIX", "1", "a:",
                  "EXISTSOK", "SCHEMA", "n", "TEXT") ==
              "(error) WRONGTYPE Operation against a key holding the wrong kind of value",
              "EXISTSOK over another kind of key")
        check(cli(port, "SEARCH.CREATE", "k", "ON", "HASH", "PREFIX", "1", "a:", "LANGUAGE",
                  "Klingon", "SCHEMA", "n", "TEXT") == "(error) ERR Unsupported langauge Klingon",
              "unknown language keeps the client's letter case")

        refusals = [
            (["SEARCH.CREATE"], "(error) ERR wrong number of arguments for 'search.create' command"),
            (["SEARCH.CREATE", "x", "ON", "HASH", "PREFIX", "2", "a:", "a:b", "SCHEMA", "n",
              "TEXT"], "(error) ERR found duplicate index prefixes"),
            (["SEARCH.CREATE", "x", "ON", "HASH", "PREFIX", "1", "", "SCHEMA", "n", "TEXT"],
             "(error) ERR found duplicate index prefixes"),
            (["SEARCH.CREATE", "x", "ON", "HASH", "PREFIX", "1", "a:", "SCHEMA", "n", "TEXT",
              "n", "TEXT"], "(error) ERR found duplicate schema fields"),
            (["SEARCH.CREATE", "x", "ON", "HASH", "PREFIX", "1", "a:", "SCHEMA", "n", "U64",
              "FAST", "FAST"], "(error) ERR syntax error"),
            (["SEARCH.CREATE", "x", "ON", "STREAM", "s", "PREFIX", "1", "a:", "SCHEMA", "n",
              "TEXT"], "(error) ERR syntax error"),
            (["SEARCH.CREATE", "x", "ON", "HASH", "SCHEMA", "n", "TEXT"],
             "(error) ERR syntax error"),
            (["SEARCH.CREATE", "x", "ON", "HASH", "PREFIX", "z", "a:", "SCHEMA", "n", "TEXT"],
             "(error) ERR value is not an integer or out of range"),
            (["SEARCH.CREATE", "x", "ON", "HASH", "PREFIX", "1", "a:", "SCHEMA", "n", "VECTOR"],
             "(error) ERR syntax error"),
        ]
        for args, want in refusals:
            got = cli(port, *args)
            check(got == want, "%s -> %s (got %s)" % (" ".join(args), want, got))
        check(cli(port, "EXISTS", "x") == "(integer) 0", "refused creates leave no key")

        desc = cli(port, "SEARCH.DESCRIBE", "users").split("\n")
        check(len([l for l in desc if not l.startswith("   ")]) == 14, "describe has 14 items")
        check(desc[7].endswith(" english") and desc[0].endswith(" name"),
              "describe names and language")
        check(any(l.endswith(" FAST") for l in desc), "describe lists FAST")
        check(cli(port, "SEARCH.DESCRIBE", "nope") == "(nil)", "describe of a missing index")
        check(cli(port, "TYPE", "users") == "search", "the index key is of type search")

        check(cli(port, "SEARCH.ALIASADD", "people", "users") == "(integer) 1", "alias added")
        check(cli(port, "SEARCH.ALIASADD", "people", "users") == "(integer) 2", "alias replaced")
        check(cli(port, "SEARCH.LISTALIASES") == '1) 1) people\n   2) users', "aliases listed")
        check(cli(port, "SEARCH.DESCRIBE", "people").split("\n")[1].endswith("users"),
              "describe resolves an alias")
        check(cli(port, "SEARCH.LISTINDEXES", proto=3) == '1) 1# name => users\n   2# type => HASH',
              "indexes listed as maps in RESP3")
        check(cli(port, "SEARCH.LISTINDEXES", "OFFSET", "5") == "(empty array)",
              "offset past the end")

        for i in range(9):
            cli(port, "SEARCH.CREATE", "i%d" % i, "ON", "JSON", "PREFIX", "1", "j%d:" % i,
                "SCHEMA", "n", "TEXT")
        check(cli(port, "SEARCH.CREATE", "over", "ON", "HASH", "PREFIX", "1", "o:", "SCHEMA",
                  "n", "TEXT") == "(error) ERR Exceeded max index count of 10",
              "the eleventh index is refused")
        check(cli(port, "SEARCH.LISTINDEXES", "MATCH", "i*", "LIMIT", "2") ==
              '1) 1) name\n   2) i0\n   3) type\n   4) JSON\n2) 1) name\n   2) i1\n   3) type\n'
              '   4) JSON', "listing with a pattern and a limit")

        for i in range(9):
            cli(port, "SEARCH.DROP", "i%d" % i)
        check(cli(port, "SEARCH.DROP", "people") == "(integer) 0", "drop of an alias drops nothing")
        check(cli(port, "SEARCH.DROP", "users") == "(integer) 1", "drop answers 1")
        check(cli(port, "SEARCH.DROP", "users") == "(integer) 0", "a second drop answers 0")
        check(cli(port, "EXISTS", "users") == "(integer) 0", "the index key is gone")
        check(cli(port, "SEARCH.DROP", "name") ==
              "(error) WRONGTYPE Operation against a key holding the wrong kind of value",
              "drop of another kind of key")
        check(cli(port, "SEARCH.ALIASDEL", "people") == "(integer) 1", "alias removed")
        check(cli(port, "SEARCH.ALIASDEL", "people") == "(integer) 0", "alias already gone")
        check(cli(port, *CREATE) == "(integer) 1", "an index can be made again after a drop")

        # Documents follow hash writes, deletions and renames.
        check(cli(port, "SEARCH.COUNT", "users", '{"name":"alice"}') == "(integer) 1",
              "the initial scan indexed the existing hashes")
        cli(port, "HSET", "user:3", "name", "Carol", "age", "40", "city", "Paris")
        check(cli(port, "SEARCH.COUNT", "users", '{"city":"Paris"}') == "(integer) 2",
              "a new hash is counted")
        check(cli(port, "SEARCH.COUNT", "users", "city:Paris", "QUERYSTRING") == "(integer) 2",
              "the library's own query syntax")
        cli(port, "HSET", "user:1", "city", "Rome")
        check(cli(port, "SEARCH.COUNT", "users", '{"city":"Paris"}') == "(integer) 1",
              "an overwritten field moves the document")
        cli(port, "DEL", "user:3")
        check(cli(port, "SEARCH.COUNT", "users", '{"city":"Paris"}') == "(integer) 0",
              "a deleted hash leaves the index")
        cli(port, "RENAME", "user:2", "other:2")
        check(cli(port, "SEARCH.COUNT", "users", '{"city":"Rome"}') == "(integer) 1",
              "a hash renamed out of the prefix leaves the index")
        cli(port, "RENAME", "other:2", "user:2")
        check(cli(port, "SEARCH.COUNT", "users", '{"city":"Rome"}') == "(integer) 2",
              "a hash renamed into the prefix joins the index")
        cli(port, "HSET", "user:4", "name", "Dan", "city", "Oslo")
        cli(port, "PEXPIRE", "user:4", "50")
        check(kvtest.wait_for(lambda: cli(port, "SEARCH.COUNT", "users", '{"city":"Oslo"}') ==
                              "(integer) 0"), "an expired hash leaves the index")
        cli(port, "SEARCH.ALIASADD", "people", "users")
        check(cli(port, "SEARCH.COUNT", "people", '{"city":"Rome"}') == "(integer) 2",
              "count through an alias")
        check(cli(port, "SEARCH.COUNT", "users", "x", "BAD") == "(error) ERR syntax error",
              "count with a stray option")
        check(cli(port, "SEARCH.COUNT", "users", "x", "QUERYSTRING", "x").startswith(
            "(error) ERR wrong number of arguments"), "count with four arguments")
        check(cli(port, "SEARCH.WAITINDEXING", "people") == "(integer) 1",
              "waitindexing commits through an alias")
        check(cli(port, "SEARCH.WAITINDEXING", "nope") == "(integer) 0",
              "waitindexing of a missing index")
        check(cli(port, "SEARCH.COUNT", "nope", "{}") == "(integer) -1",
              "count of a missing index")
        cli(port, "SEARCH.CREATE", "later", "ON", "HASH", "PREFIX", "1", "user:",
            "SKIPINITIALSCAN", "SCHEMA", "city", "KEYWORD")
        check(cli(port, "SEARCH.COUNT", "later", '{"city":"Rome"}') == "(integer) 0",
              "SKIPINITIALSCAN leaves existing hashes out")

        # Aliases need write access to the alias and the index.
        token = cli(port, "--raw", "ACL", "GENTOKEN", "lim")
        cli(port, "ACL", "SETUSER", "lim", "on", ">" + token, "+@all", "~own:*")
        check(cli(port, "SEARCH.ALIASADD", "own:a", "users", user="lim", password=token) ==
              "(error) NOPERM this user has no permissions to access one of the keys used as "
              "arguments", "alias of an index the user cannot write is refused")
        check(cli(port, "SEARCH.ALIASADD", "own:a", "own:idx", user="lim", password=token) ==
              "(integer) 1", "alias within the user's keys")
    finally:
        p.kill()
        p.wait()
    restart()
    finish()


def restart():
    """An index and its documents survive a restart on the same data directory."""
    import shutil
    import tempfile
    import time
    data = tempfile.mkdtemp(prefix="search-e2e-")
    try:
        p = kvtest.start(PASSWORD, "--data-dir", data)
        try:
            cli(p.port, "HSET", "user:1", "name", "Alice")
            cli(p.port, *CREATE)
            for i in range(2, 6):
                cli(p.port, "HSET", "user:%d" % i, "name", "Alice")
            check(cli(p.port, "SEARCH.WAITINDEXING", "users") == "(integer) 1", "committed")
            time.sleep(1)
        finally:
            p.terminate()
            p.wait()
        p = kvtest.start(PASSWORD, "--data-dir", data)
        try:
            check(cli(p.port, "TYPE", "users") == "search", "the index key is back")
            check(cli(p.port, "SEARCH.COUNT", "users", '{"name":"alice"}') == "(integer) 5",
                  "documents survive a restart")
            cli(p.port, "HSET", "user:9", "name", "Alice")
            check(cli(p.port, "SEARCH.COUNT", "users", '{"name":"alice"}') == "(integer) 6",
                  "writes after a restart reach the index")
            check(cli(p.port, "SEARCH.DROP", "users") == "(integer) 1", "drop after a restart")
        finally:
            p.terminate()
            p.wait()
    finally:
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
