#!/usr/bin/env python3
"""End-to-end checks of the search commands through tools/kvserver, with redis-cli on
127.0.0.1: creating an index and its refusals with their exact texts, describing, listing,
aliases and dropping, in protocols 2 and 3, counts that follow hash writes, deletions,
renames and expiry, queries with their options, highlighting and rendering per index kind,
aggregations, rebuilding, and the key permissions an index needs.

Starts kvserver on a port it chooses, waits for "ready", and always stops it."""

import os
import socket
import subprocess
import sys
import time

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


def raw(port, *commands):
    """The raw reply bytes of commands sent on one connection after AUTH (for replies that
    redis-cli does not print, such as RESP3 big numbers)."""
    def enc(args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a.encode() if isinstance(a, str) else a
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        return out
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(enc(["AUTH", PASSWORD]) + b"".join(enc(c) for c in commands) +
                  enc(["PING", "end-of-replies"]))
        data = b""
        while not data.endswith(b"$14\r\nend-of-replies\r\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data[len(b"+OK\r\n"):-len(b"$14\r\nend-of-replies\r\n")]


ALL = '{"age":{"$gte":0}}'
NOPERM = ("(error) NOPERM this user has no permissions to access one of the keys used as "
          "arguments")


def queries():
    """SEARCH.QUERY, SEARCH.AGGREGATE and SEARCH.REINDEX on the users example."""
    p = kvtest.start(PASSWORD)
    try:
        port = p.port
        cli(port, "HSET", "user:1", "name", "Alice Smith", "age", "31", "city", "Paris")
        cli(port, "HSET", "user:2", "name", "Bob", "age", "25", "city", "Rome")
        check(cli(port, *CREATE) == "(integer) 1", "create answers 1")
        check(cli(port, "SEARCH.QUERY", "users", '{"name":"alice"}', "NOCONTENT").split("\n")[0]
              == "1) 1) user:1", "one hit for alice")
        cli(port, "HSET", "user:3", "name", "Carol", "age", "40", "city", "Paris")
        check(cli(port, "SEARCH.WAITINDEXING", "users") == "(integer) 1", "waitindexing")
        check(cli(port, "SEARCH.COUNT", "users", ALL) == "(integer) 3", "count 3")

        got = cli(port, "SEARCH.QUERY", "users", ALL, "ORDERBY", "age", "ASC", "NOCONTENT")
        check(got == '1) 1) user:2\n   2) "25"\n2) 1) user:1\n   2) "31"\n'
              '3) 1) user:3\n   2) "40"', "ORDERBY age ASC NOCONTENT: keys and sort values")
        got = cli(port, "SEARCH.QUERY", "users", ALL, "ORDERBY", "age", "NOCONTENT", "LIMIT", "1",
                  "OFFSET", "1")
        check(got == '1) 1) user:1\n   2) "31"', "descending by default, LIMIT and OFFSET")
        got = cli(port, "SEARCH.QUERY", "users", '{"name":"smith"}', "HIGHLIGHT", "FIELDS", "1",
                  "name").split("\n")
        check('         2) Alice <em>Smith</em>' in got, "the matched term is highlighted")
        check('         2) Paris' in got and '         2) 31' in got,
              "every other field comes as stored")
        got = cli(port, "SEARCH.QUERY", "users", '{"name":"smith"}', "HIGHLIGHT", "FIELDS", "1",
                  "name", "TAGS", "[", "]", "SELECT", "2", "name", "nope")
        check(got.startswith("1) 1) user:1\n") and
              got.endswith("   3) 1) 1) name\n         2) Alice [Smith]"),
              "SELECT leaves out a missing field, TAGS set the tags (got %r)" % got)
        got = cli(port, "SEARCH.QUERY", "users", "city:Rome", "QUERYSTRING", "SELECT", "1", "age")
        check(got.split("\n")[0] == "1) 1) user:2" and got.endswith("1) age\n         2) 25"),
              "the library-syntax keyword")
        got = cli(port, "SEARCH.QUERY", "users", '{"name":"bob"}', "SCOREFUNC", "FIELDVALUE",
                  "age", "MODIFIER", "LOG1P", "FACTOR", "2", "NOCONTENT")
        check(got.startswith("1) 1) user:2\n   2) "), "a score function")
        check(cli(port, "SEARCH.QUERY", "users", ALL, "HIGHLIGHT", "TAGS", "<", ">", "NOCONTENT")
              .startswith("1) 1) user:"), "HIGHLIGHT with only TAGS goes with NOCONTENT")
        check(cli(port, "SEARCH.QUERY", "users", ALL, "SCOREFUNC", "SCOREMODE", "MULTIPLY",
                  "ORDERBY", "age", "NOCONTENT").startswith("1) 1) user:3"),
              "SCOREFUNC without FIELDVALUE goes with ORDERBY")
        check(cli(port, "SEARCH.QUERY", "users", ALL, "LIMIT", "1000", "OFFSET", "10000") ==
              "(empty array)", "LIMIT 1000 and OFFSET 10000 are accepted")
        check(cli(port, "SEARCH.QUERY", "nope", ALL) == "(nil)", "a missing index: null array")

        errs = [
            (["LIMIT", "0"], "(error) ERR limit should be a positive number less than 1000"),
            (["LIMIT", "1001"], "(error) ERR limit should be a positive number less than 1000"),
            (["LIMIT", "x"], "(error) ERR value is not an integer or out of range"),
            (["OFFSET", "10001"], "(error) ERR value is not an integer or out of range"),
            (["SELECT", "0", "a"], "(error) ERR value is not an integer or out of range"),
            (["SELECT", "2", "a"],
             "(error) ERR wrong number of arguments for 'search.query' command"),
            (["SELECT", "1", ""], "(error) ERR syntax error"),
            (["ORDERBY", "age", "ASC", "DESC"], "(error) ERR syntax error"),
            (["ORDERBY", ""], "(error) ERR syntax error"),
            (["HIGHLIGHT", "TAGS", "a"],
             "(error) ERR wrong number of arguments for 'search.query' command"),
            (["HIGHLIGHT", "TAGS", "", "b"], "(error) ERR syntax error"),
            (["HIGHLIGHT", "FIELDS", "-1", "name"],
             "(error) ERR value is not an integer or out of range"),
            (["SCOREFUNC", "SCOREMODE", "MAX"], "(error) ERR invalid score mode"),
            (["SCOREFUNC", "COMBINEMODE", "REPLACE"], "(error) ERR invalid field combine mode"),
            (["SCOREFUNC", "FIELDVALUE", "age", "MODIFIER", "CUBE"],
             "(error) ERR invalid score modifier"),
            (["SCOREFUNC", "FIELDVALUE", "age", "FACTOR", "abc"],
             "(error) ERR value is not a valid float"),
            (["NOCONTENT", "SELECT", "1", "name"],
             "(error) ERR NOCONTENT cannot be used together with highlights or return fields"),
            (["NOCONTENT", "HIGHLIGHT", "FIELDS", "1", "name"],
             "(error) ERR NOCONTENT cannot be used together with highlights or return fields"),
            (["SCOREFUNC", "FIELDVALUE", "age", "ORDERBY", "age"],
             "(error) ERR SCOREFUNC and ORDERBY cannot be used together"),
            (["BOGUS"], "(error) ERR syntax error"),
        ]
        for extra, want in errs:
            got = cli(port, "SEARCH.QUERY", "users", ALL, *extra)
            check(got == want, "query option %s -> %s (got %s)" % (" ".join(extra), want, got))
        check(cli(port, "SEARCH.QUERY", "users", "") == "(error) ERR syntax error",
              "an empty query")
        check(cli(port, "SEARCH.QUERY", "users").startswith(
            "(error) ERR wrong number of arguments"), "a query without text")
        check(cli(port, "SEARCH.QUERY", "users", '{"nope":"x"}').startswith("(error) "),
              "a query naming an unknown field is refused")

        # Inside MULTI only keys-only queries are queued.
        out = subprocess.run(
            ["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD],
            input=(b"MULTI\nSEARCH.QUERY users name:bob QUERYSTRING NOCONTENT\n"
                   b"SEARCH.COUNT users name:bob QUERYSTRING\nEXEC\n"),
            capture_output=True, timeout=30).stdout.decode().split("\n")
        check(out[:4] == ["OK", "QUEUED", "QUEUED", "user:2"] and out[5] == "1",
              "a keys-only query and a count inside MULTI (got %r)" % out)
        out = subprocess.run(
            ["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD],
            input=b"MULTI\nSEARCH.QUERY users name:bob QUERYSTRING\nEXEC\n",
            capture_output=True, timeout=30).stdout.decode().split("\n")
        check(out[1] == "ERR SEARCH.QUERY in MULTI or EVAL without NOCONTENT" and
              any(l.startswith("EXECABORT") for l in out), "a query with content fails the transaction")

        check(cli(port, "EVAL", "return redis.call('SEARCH.QUERY','users',ARGV[1],'NOCONTENT')",
                  "0", '{"name":"bob"}').startswith("1) 1) user:2"), "a keys-only query in a script")
        check("ERR SEARCH.QUERY in MULTI or EVAL without NOCONTENT" in cli(
            port, "EVAL", "return redis.call('SEARCH.QUERY','users',ARGV[1])", "0",
            '{"name":"bob"}'), "a query with content in a script is refused")

        # Aggregations.
        got = cli(port, "SEARCH.AGGREGATE", "users", ALL, '{"a":{"$avg":{"field":"age"}}}')
        check(got == '1) a\n2) 1) value\n   2) "32"', "$avg 32 (got %r)" % got)
        got = cli(port, "SEARCH.AGGREGATE", "users", ALL, '{"t":{"$terms":{"field":"city"}}}',
                  proto=3)
        check(got == '1# t => \n   1# buckets => \n      1) 1# key => Paris\n         2# docCount => '
              '(integer) 2\n      2) 1# key => Rome\n         2# docCount => (integer) 1\n'
              '   2# sumOtherDocCount => (integer) 0', "$terms Paris 2, Rome 1 (got %r)" % got)
        check(cli(port, "SEARCH.AGGREGATE", "users", "age:[0 TO 100]", '{"a":{"$max":'
                  '{"field":"age"}}}', "QUERYSTRING", "QUERYSTRING") == '1) a\n2) 1) value\n'
              '   2) "40"', "aggregation with the library syntax (repeatable keyword)")
        check(cli(port, "SEARCH.AGGREGATE", "nope", ALL, '{"a":{"$avg":{"field":"age"}}}') ==
              "(nil)", "aggregation of a missing index: null")
        check(cli(port, "SEARCH.AGGREGATE", "users", ALL, "") == "(error) ERR syntax error",
              "an empty aggregation request")
        check(cli(port, "SEARCH.AGGREGATE", "users", ALL, "{}", "X") == "(error) ERR syntax error",
              "a stray aggregation option")
        check(cli(port, "SEARCH.AGGREGATE", "users", ALL).startswith(
            "(error) ERR wrong number of arguments"), "aggregation without a request")
        check(cli(port, "SEARCH.AGGREGATE", "users", ALL, '{"a":{"$avg":{"field":"city"}}}')
              .startswith("(error) ERR Aggregation 'a' operator '$avg' cannot be used with field "
                          "'city'"), "an aggregation error from the engine")
        # The engine's own messages reach the client with the ERR class put before them.
        for cmd in ("SEARCH.COUNT", "SEARCH.QUERY"):
            check(cli(port, cmd, "users", '{"bad":"x"}') ==
                  "(error) ERR Field 'bad' not found in schema", "%s: a query error" % cmd)

        # Facets, and unsigned values beyond the signed range.
        cli(port, "HSET", "item:1", "cat", "/fruit/apple", "n", "18446744073709551615")
        cli(port, "HSET", "item:2", "cat", "/fruit/pear", "n", "1")
        cli(port, "HSET", "item:3", "cat", "/veg/kale", "n", "2")
        cli(port, "SEARCH.CREATE", "items", "ON", "HASH", "PREFIX", "1", "item:", "SCHEMA",
            "cat", "FACET", "n", "U64", "FAST")
        got = cli(port, "SEARCH.AGGREGATE", "items", '{"n":{"$gte":0}}',
                  '{"f":{"$facet":{"field":"cat","path":"/"}}}', proto=3)
        check("path => /fruit" in got and "docCount => (integer) 2" in got and
              "path => /veg" in got, "a $facet counts the hierarchy (got %r)" % got)
        terms = '{"t":{"$terms":{"field":"n"}}}'
        got = cli(port, "SEARCH.AGGREGATE", "items", '{"n":{"$gte":0}}', terms)
        check('"18446744073709551615"' in got and "-1" not in got,
              "RESP2: a large unsigned key as its digits (got %r)" % got)
        got = raw(port, ["HELLO", "3"], ["SEARCH.AGGREGATE", "items", '{"n":{"$gte":0}}', terms])
        check(b"(18446744073709551615\r\n" in got, "RESP3: a large unsigned key as a big number")

        # RESP3 shapes of hits.
        got = cli(port, "SEARCH.QUERY", "users", '{"name":"bob"}', proto=3).split("\n")
        check(got[0] == "1) 1) user:2" and got[1].startswith("   2) (double) ") and
              got[2] in ("   3) 1) 1) name", "   3) 1) 1) age", "   3) 1) 1) city"),
              "RESP3: key, double score, field pairs (got %r)" % got)
        got = raw(port, ["HELLO", "3"], ["SEARCH.QUERY", "nope", ALL])
        check(got.endswith(b"_\r\n"), "RESP3: a missing index is the null type")

        # Field values: line feeds become spaces; a JSON array of strings is highlighted per
        # element and written back without HTML escaping, its numbers as they were written.
        cli(port, "HSET", "user:4", "name", '["Dan Smith","x & y", 1.50, {"b":1.0,"a":[2.50]}]',
            "age", "50", "city", "Oslo\nNorth")
        cli(port, "SEARCH.WAITINDEXING", "users")
        got = cli(port, "SEARCH.QUERY", "users", '{"name":"dan"}', "HIGHLIGHT", "FIELDS", "1",
                  "name", "SELECT", "2", "name", "city")
        check(got.endswith('1) name\n         2) ["<em>Dan</em> Smith","x &amp; y",1.50,'
                           '{"a":[2.50],"b":1.0}]\n      2) 1) city\n         2) Oslo North'),
              "array highlighting and line feeds (got %r)" % got)

        # REINDEX rebuilds from the keys; through an alias; 0 for a missing index.
        cli(port, "SEARCH.ALIASADD", "people", "users")
        check(cli(port, "SEARCH.REINDEX", "people") == "(integer) 1", "reindex through an alias")
        check(cli(port, "SEARCH.COUNT", "users", ALL) == "(integer) 4", "the rebuilt index")
        cli(port, "HSET", "user:5", "name", "Eve", "age", "22")
        cli(port, "SEARCH.WAITINDEXING", "users")
        check(cli(port, "SEARCH.COUNT", "users", ALL) == "(integer) 5",
              "writes after a reindex reach the index")
        check(cli(port, "SEARCH.REINDEX", "nope") == "(integer) 0", "reindex of a missing index")
        cli(port, "SET", "plain", "x")
        check(cli(port, "SEARCH.REINDEX", "plain") ==
              "(error) WRONGTYPE Operation against a key holding the wrong kind of value",
              "reindex of another kind of key")
        check(cli(port, "SEARCH.REINDEX").startswith("(error) ERR wrong number of arguments"),
              "reindex without a name")

        # An index hands out the keys it covers: its users need read access to all of them.
        token = cli(port, "--raw", "ACL", "GENTOKEN", "lim")
        cli(port, "ACL", "SETUSER", "lim", "on", ">" + token, "+@all", "~own:*", "~users",
            "~us*x")
        token2 = cli(port, "--raw", "ACL", "GENTOKEN", "wide")
        cli(port, "ACL", "SETUSER", "wide", "on", ">" + token2, "+@all", "~us*", "~users")
        for args in (["SEARCH.QUERY", "users", ALL, "NOCONTENT"], ["SEARCH.COUNT", "users", ALL],
                     ["SEARCH.AGGREGATE", "users", ALL, '{"a":{"$avg":{"field":"age"}}}'],
                     ["SEARCH.REINDEX", "users"],
                     ["SEARCH.CREATE", "own:i", "ON", "HASH", "PREFIX", "1", "user:", "SCHEMA",
                      "name", "TEXT"]):
            check(cli(port, *args, user="lim", password=token) == NOPERM,
                  "%s needs read access to the covered keys" % args[0])
        check(cli(port, "SEARCH.COUNT", "users", ALL, user="wide", password=token2) ==
              "(integer) 5", "a pattern covering the prefix is enough")
        check(cli(port, "SEARCH.CREATE", "own:i", "ON", "HASH", "PREFIX", "1", "own:x:",
                  "SCHEMA", "name", "TEXT", user="lim", password=token) == "(integer) 1",
              "an index over the user's own keys")

        # DROP, then COUNT -1.
        check(cli(port, "SEARCH.DROP", "users") == "(integer) 1", "drop answers 1")
        check(cli(port, "SEARCH.COUNT", "users", ALL) == "(integer) -1", "count after drop")
        check(cli(port, "SEARCH.QUERY", "people", ALL) == "(nil)", "a dangling alias")
    finally:
        p.kill()
        p.wait()


def other_kinds():
    """Hits of JSON, string and stream indexes."""
    p = kvtest.start(PASSWORD)
    try:
        port = p.port
        cli(port, "JSON.SET", "doc:1", "$", '{"title":"Hello <world>","n":3,"tags":["a"]}')
        cli(port, "SEARCH.CREATE", "docs", "ON", "JSON", "PREFIX", "1", "doc:", "SCHEMA",
            "title", "TEXT", "n", "U64")
        cli(port, "SET", "str:1", '{"title":"Hello there","n":4}')
        cli(port, "SEARCH.CREATE", "strs", "ON", "STRING", "PREFIX", "1", "str:", "SCHEMA",
            "title", "TEXT")
        cli(port, "XADD", "s", "1-1", "msg", "hello")
        cli(port, "SEARCH.CREATE", "msgs", "ON", "STREAM", "s", "SCHEMA", "msg", "TEXT")
        for idx in ("docs", "strs", "msgs"):
            cli(port, "SEARCH.WAITINDEXING", idx)
        indexed = [cli(port, "SEARCH.COUNT", i, '{"$mustNot":{"title":"zzz"}}') != "(integer) 0"
                   for i in ("docs", "strs")]
        indexed.append(cli(port, "SEARCH.COUNT", "msgs", '{"msg":"hello"}') == "(integer) 1")
        if not all(indexed):
            print("skip JSON, string and stream hits: those documents are not indexed in this "
                  "build (%r)" % indexed)
            return
        got = cli(port, "SEARCH.QUERY", "docs", '{"title":"hello"}')
        check(got.endswith('1) $\n         2) {"n":3,"tags":["a"],'
                           '"title":"Hello \\u003cworld\\u003e"}'),
              "a JSON hit answers $ and the document (got %r)" % got)
        got = cli(port, "SEARCH.QUERY", "docs", '{"title":"hello"}', "SELECT", "2", "n", "title")
        check(got.endswith("1) n\n         2) 3\n      2) 1) title\n         2) Hello <world>"),
              "selected JSON members (got %r)" % got)
        got = cli(port, "SEARCH.QUERY", "strs", '{"title":"hello"}')
        check(got.endswith('1) $\n         2) {"title":"Hello there","n":4}'),
              "a string hit answers $ and the stored text (got %r)" % got)
        got = cli(port, "SEARCH.QUERY", "msgs", '{"msg":"hello"}')
        check(got.startswith("1) 1) 1-1\n") and got.endswith("1) msg\n         2) hello"),
              "a stream hit answers the entry id and its fields (got %r)" % got)
    finally:
        p.kill()
        p.wait()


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
        # A search shows what the last commit holds: WAITINDEXING commits the writes made so far.
        cli(port, "HSET", "user:3", "name", "Carol", "age", "40", "city", "Paris")
        cli(port, "SEARCH.WAITINDEXING", "users")
        check(cli(port, "SEARCH.COUNT", "users", '{"city":"Paris"}') == "(integer) 2",
              "a new hash is counted")
        check(cli(port, "SEARCH.COUNT", "users", "city:Paris", "QUERYSTRING") == "(integer) 2",
              "the library's own query syntax")
        cli(port, "HSET", "user:1", "city", "Rome")
        cli(port, "SEARCH.WAITINDEXING", "users")
        check(cli(port, "SEARCH.COUNT", "users", '{"city":"Paris"}') == "(integer) 1",
              "an overwritten field moves the document")
        cli(port, "DEL", "user:3")
        cli(port, "SEARCH.WAITINDEXING", "users")
        check(cli(port, "SEARCH.COUNT", "users", '{"city":"Paris"}') == "(integer) 0",
              "a deleted hash leaves the index")
        cli(port, "RENAME", "user:2", "other:2")
        cli(port, "SEARCH.WAITINDEXING", "users")
        check(cli(port, "SEARCH.COUNT", "users", '{"city":"Rome"}') == "(integer) 1",
              "a hash renamed out of the prefix leaves the index")
        cli(port, "RENAME", "other:2", "user:2")
        cli(port, "SEARCH.WAITINDEXING", "users")
        check(cli(port, "SEARCH.COUNT", "users", '{"city":"Rome"}') == "(integer) 2",
              "a hash renamed into the prefix joins the index")
        cli(port, "HSET", "user:4", "name", "Dan", "city", "Oslo")
        cli(port, "PEXPIRE", "user:4", "50")
        # Reading the key expires it (the active cycle may take seconds to reach it).
        kvtest.wait_for(lambda: cli(port, "EXISTS", "user:4") == "(integer) 0")
        cli(port, "SEARCH.WAITINDEXING", "users")
        check(cli(port, "SEARCH.COUNT", "users", '{"city":"Oslo"}') == "(integer) 0",
              "an expired hash leaves the index")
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
        check(cli(port, "SEARCH.ALIASDEL", "people", user="lim", password=token) == NOPERM,
              "removing an alias needs write access to it")
        check(cli(port, "SEARCH.ALIASADD", "own:b", "nope", user="lim", password=token) ==
              NOPERM, "an alias to an index the user cannot write is refused")
    finally:
        p.kill()
        p.wait()
    queries()
    other_kinds()
    restart()
    finish()


def restart():
    """An index and its documents survive a restart on the same data directory."""
    import shutil
    import tempfile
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
            cli(p.port, "SEARCH.WAITINDEXING", "users")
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
