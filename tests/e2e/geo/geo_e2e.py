#!/usr/bin/env python3
"""End-to-end checks of the geo commands through tools/kvserver, with redis-cli on 127.0.0.1:
adds and their refusals, distances (also across the antimeridian), hashes and positions, radius
and box searches with their options, and the storing forms.

Starts kvserver on a free port, waits for "ready", and always stops it."""

import os
import sys
import subprocess

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-geo"


def cli(port, *args, raw=False):
    base = ["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD,
            "--raw" if raw else "--no-raw"]
    out = subprocess.run(base + list(args), capture_output=True, timeout=30)
    return (out.stdout + out.stderr).decode(errors="replace").strip()


def expect(port, args, want):
    got = cli(port, *args)
    check(got == want, "%s -> %r (got %r)" % (" ".join(args), want, got))


def numbered(*items):
    return "\n".join('%d) %s' % (i + 1, v) for i, v in enumerate(items))


def near(port, args, want, tolerance):
    got = cli(port, *args, raw=True)
    try:
        ok = abs(float(got) - want) <= tolerance
    except ValueError:
        ok = False
    check(ok, "%s -> about %s (got %r)" % (" ".join(args), want, got))


def check_adds(port):
    expect(port, ["GEOADD", "g", "181", "10", "x"],
           "(error) ERR invalid longitude,latitude pair 181.000000,10.000000")
    expect(port, ["GEOADD", "g", "10", "85.06", "x"],
           "(error) ERR invalid longitude,latitude pair 10.000000,85.060000")
    expect(port, ["GEOADD", "g", "abc", "10", "x"], "(error) ERR value is not a valid float")
    expect(port, ["GEOADD", "g", "180", "85.05112878", "corner"], "(integer) 1")
    expect(port, ["GEOADD", "g", "NX", "XX", "1", "2", "m"],
           "(error) ERR XX and NX options at the same time are not compatible")
    expect(port, ["GEOADD", "g", "CH", "1", "2"], "(error) ERR syntax error")
    expect(port, ["GEOADD", "g", "1", "2", "m", "1", "2", "m"], "(integer) 1")
    expect(port, ["GEOADD", "g", "XX", "1", "2", "new"], "(integer) 0")
    expect(port, ["GEOADD", "missing", "XX", "1", "2", "m"], "(integer) 0")
    expect(port, ["ZCARD", "missing"], "(integer) 0")
    expect(port, ["GEOADD", "g", "CH", "1", "2", "m"], "(integer) 0")
    expect(port, ["GEOADD", "g", "CH", "3", "4", "m"], "(integer) 1")
    expect(port, ["GEOADD", "g", "5", "6", "m"], "(integer) 0")
    cli(port, "SET", "str", "v")
    expect(port, ["GEOADD", "str", "1", "2", "m"],
           "(error) WRONGTYPE Operation against a key holding the wrong kind of value")


def check_points(port):
    cli(port, "GEOADD", "Sicily", "13.361389", "38.115556", "Palermo", "15.087269", "37.502669",
        "Catania")
    expect(port, ["GEODIST", "Sicily", "Palermo", "Catania"], '"166274.1516"')
    expect(port, ["GEODIST", "Sicily", "Palermo", "Catania", "km"], '"166.2742"')
    expect(port, ["GEODIST", "Sicily", "Palermo", "Palermo"], '"0.0000"')
    expect(port, ["GEODIST", "Sicily", "Palermo", "Nowhere"], "(nil)")
    expect(port, ["GEODIST", "Sicily", "Palermo", "Catania", "yd"],
           "(error) ERR unsupported unit provided. please use M, KM, FT, MI")
    expect(port, ["GEODIST", "Sicily", "Palermo", "Catania", "km", "x"], "(error) ERR syntax error")
    cli(port, "GEOADD", "am", "179.9", "0", "east", "-179.9", "0", "west")
    near(port, ["GEODIST", "am", "east", "west", "km"], 22.2, 0.1)
    # Searches across the antimeridian, also from a centre exactly on it.
    cli(port, "GEOADD", "am", "-179.8", "0.01", "far-west")
    for lon in ("180", "-180", "179.95"):
        got = cli(port, "GEOSEARCH", "am", "FROMLONLAT", lon, "0", "BYRADIUS", "30", "km",
                  raw=True).splitlines()
        check(sorted(got) == ["east", "far-west", "west"],
              "GEOSEARCH from longitude %s reaches both sides (got %r)" % (lon, got))
    expect(port, ["GEOHASH", "Sicily", "Palermo", "Catania", "Nowhere"],
           numbered('"sqc8b49rny0"', '"sqdtr74hyu0"', "(nil)"))
    expect(port, ["GEOHASH", "Sicily"],
           "(error) ERR wrong number of arguments for 'geohash' command")
    expect(port, ["GEOPOS", "Sicily"], "(empty array)")
    got = cli(port, "GEOPOS", "Sicily", "Palermo", "Nowhere", raw=False).splitlines()
    check(len(got) == 3 and got[0].startswith('1) 1) "13.36138') and got[2] == "2) (nil)",
          "GEOPOS Palermo and a missing member (got %r)" % got)


def check_searches(port):
    expect(port, ["GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "ASC"],
           numbered('"Catania"', '"Palermo"'))
    expect(port, ["GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "DESC",
                  "WITHDIST"],
           "1) 1) \"Palermo\"\n   2) \"190.4424\"\n2) 1) \"Catania\"\n   2) \"56.4413\"")
    expect(port, ["GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "100", "km"],
           numbered('"Catania"'))
    expect(port, ["GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYBOX", "400", "400", "km",
                  "ASC", "COUNT", "1"], numbered('"Catania"'))
    got = cli(port, "GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYBOX", "400", "400", "km",
              "COUNT", "1", "ANY")
    check(got in ('1) "Catania"', '1) "Palermo"'), "BYBOX COUNT 1 ANY -> one member (%r)" % got)
    expect(port, ["GEOSEARCH", "Sicily", "FROMMEMBER", "Palermo", "BYBOX", "10", "10", "km"],
           numbered('"Palermo"'))
    expect(port, ["GEOSEARCH", "Sicily", "FROMLONLAT", "0", "0", "BYRADIUS", "10", "km"],
           "(empty array)")
    expect(port, ["GEOSEARCH", "Sicily", "FROMMEMBER", "Nowhere", "BYRADIUS", "10", "km"],
           "(error) ERR could not decode requested zset member")
    expect(port, ["GEORADIUS", "Sicily", "15", "37", "200", "km", "WITHDIST", "ASC"],
           "1) 1) \"Catania\"\n   2) \"56.4413\"\n2) 1) \"Palermo\"\n   2) \"190.4424\"")
    expect(port, ["GEORADIUSBYMEMBER", "Sicily", "Palermo", "170", "km", "ASC"],
           numbered('"Palermo"', '"Catania"'))
    got = cli(port, "GEORADIUS", "Sicily", "15", "37", "200", "km", "WITHHASH", "COUNT", "1")
    check(got == '1) 1) "Catania"\n   2) (integer) 3479447370796909',
          "GEORADIUS WITHHASH COUNT 1 (got %r)" % got)
    # Refusals.
    expect(port, ["GEOSEARCH", "Sicily", "BYRADIUS", "10", "km", "ASC", "WITHDIST"],
           "(error) ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for GEOSEARCH")
    expect(port, ["GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "ASC", "WITHDIST"],
           "(error) ERR exactly one of BYRADIUS and BYBOX can be specified for GEOSEARCH")
    expect(port, ["GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "10", "km",
                  "COUNT", "0"], "(error) ERR COUNT must be > 0")
    expect(port, ["GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "10", "km",
                  "COUNT", "abc"], "(error) ERR value is not an integer or out of range")
    expect(port, ["GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "-1", "km"],
           "(error) ERR value is not a valid float")
    expect(port, ["GEORADIUS_RO", "Sicily", "15", "37", "200", "km", "STORE", "d"],
           "(error) ERR syntax error")
    expect(port, ["GEORADIUS", "Sicily", "15", "37", "200", "km", "STORE", "d", "WITHDIST"],
           "(error) ERR STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and "
           "WITHCOORDS options")
    expect(port, ["GEOSEARCHSTORE", "d", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "200",
                  "km", "WITHDIST"],
           "(error) ERR GEOSEARCHSTORE is not compatible with WITHDIST, WITHHASH and WITHCOORDS "
           "options")


def check_stores(port):
    expect(port, ["GEOSEARCHSTORE", "near", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "200",
                  "km", "ASC", "STOREDIST"], "(integer) 2")
    expect(port, ["ZRANGE", "near", "0", "-1", "WITHSCORES"],
           numbered('"Catania"', '"56.441257870158204"', '"Palermo"', '"190.44242984775784"'))
    # Without STOREDIST the destination is itself a geo key.
    expect(port, ["GEOSEARCHSTORE", "copy", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "200",
                  "km"], "(integer) 2")
    expect(port, ["GEODIST", "copy", "Palermo", "Catania", "km"], '"166.2742"')
    expect(port, ["GEOSEARCHSTORE", "copy", "Sicily", "FROMLONLAT", "0", "0", "BYRADIUS", "1",
                  "km"], "(integer) 0")
    expect(port, ["ZCARD", "copy"], "(integer) 0")
    expect(port, ["GEORADIUS", "Sicily", "15", "37", "100", "km", "STORE", "r"], "(integer) 1")
    expect(port, ["ZRANGE", "r", "0", "-1"], numbered('"Catania"'))


def main():
    p = kvtest.start(PASSWORD)
    port = p.port
    try:
        check_adds(port)
        check_points(port)
        check_searches(port)
        check_stores(port)
    finally:
        kvtest.stop(p)
    finish()


if __name__ == "__main__":
    main()
