#!/usr/bin/env python3
"""End-to-end checks of ACL users through tools/kvserver with redis-cli on 127.0.0.1: tokens,
logins, key rights, refused rules that change nothing, the ACL file's mode and its reload after
a restart. Starts kvserver on a free port with a data directory, always stops it."""

import os
import re
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-acl-root"


def start(data_dir):
    return kvtest.start(PASSWORD, "--data-dir", data_dir)


stop = kvtest.stop


def cli(port, *args, user=None, password=PASSWORD):
    cmd = ["redis-cli", "-p", str(port), "--no-auth-warning"]
    if user is not None:
        cmd += ["--user", user]
    cmd += ["-a", password]
    out = subprocess.run(cmd + list(args), capture_output=True, timeout=30)
    return (out.stdout + out.stderr).decode(errors="replace").strip()


def first_session(port):
    check(cli(port, "ACL", "SETUSER", "alice", ">plain") ==
          "ERR Error in ACL SETUSER modifier '>plain': The password must be generated with the "
          "ACL GENTOKEN command", "plain password refused")
    token = cli(port, "ACL", "GENTOKEN", "alice")
    check(len(token) > 0 and " " not in token, "GENTOKEN gives a token")
    check(cli(port, "ACL", "SETUSER", "alice", "on", ">" + token, "~cache:*", "+get", "+acl") ==
          "OK", "SETUSER with the token")
    check(cli(port, "ACL", "WHOAMI", user="alice", password=token) == "alice", "AUTH alice, WHOAMI")
    check(cli(port, "GET", "x", user="alice", password=token) ==
          "NOPERM this user has no permissions to access one of the keys used as arguments",
          "key outside ~cache:* refused")
    check(cli(port, "GET", "cache:1", user="alice", password=token) == "",
          "key inside ~cache:* allowed")
    check("WRONGPASS invalid username-password pair or user is disabled" in
          cli(port, "ACL", "WHOAMI", user="alice", password="wrong"), "wrong token refused")
    check(cli(port, "ACL", "DELUSER", "default") == "ERR The 'default' user cannot be removed",
          "default user cannot be removed")

    before = cli(port, "ACL", "LIST")
    check(re.search(r"^user alice on #[0-9a-f]{64} ~cache:\* -@all \+acl \+get$", before, re.M)
          is not None, "ACL LIST describes alice: %r" % before)
    bad = cli(port, "ACL", "SETUSER", "alice", "+set", "nosuchrule")
    check(bad.startswith("ERR Error in ACL SETUSER modifier 'nosuchrule'"), "bad rule refused: %r" % bad)
    check(cli(port, "ACL", "LIST") == before, "a refused SETUSER changes nothing")
    cli(port, "ACL", "SETUSER", "carol", "on", "nosuchrule")
    check("carol" not in cli(port, "ACL", "USERS"), "a refused SETUSER creates no user")
    return token


def main():
    with tempfile.TemporaryDirectory() as data_dir:
        p = start(data_dir)
        port = p.port
        try:
            token = first_session(port)
        finally:
            stop(p)
        files = [f for f in os.listdir(data_dir) if f.startswith("acls")]
        check(len(files) > 0, "ACL files written: %r" % files)
        for f in files:
            mode = stat.S_IMODE(os.stat(os.path.join(data_dir, f)).st_mode)
            check(mode == 0o600, "%s has mode 0600 (%o)" % (f, mode))

        # The same port: a token names the port it was issued for.
        p = start(data_dir)
        port = p.port
        try:
            got = cli(port, "ACL", "WHOAMI", user="alice", password=token)
            check(got == "alice", "alice logs in again after a restart (%r)" % got)
            got = cli(port, "ACL", "LIST")
            check("user alice on" in got, "alice is listed after a restart (%r)" % got)
        finally:
            stop(p)
    finish()


if __name__ == "__main__":
    main()
