"""zolvex-cli from outside: the usage text and exit codes, the version, the option and
environment checks with their exact texts, and the busy-port refusals."""

import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from kvtest import BUILD, check, finish  # noqa: E402

CLI = os.path.join(BUILD, "cli", "zolvex-cli")
USAGE = ("Usage:\n\tzolvex-cli [command] [options]\nCommands:\n\tdev\tStart a local dev server\n"
         "\tversion\tPrint version\nOptions:\n\t-port\t\tPort to run the Zolvex server on "
         "(default: 8080)\n\t-log-port \tPort to run the Zolvex log server on (default: 8081)\n"
         "\t-quota  \tThe subscription tier for test users. Options are 'payg' or 'pro' "
         "(default: 'payg')\n")


def run(args, env=None):
    e = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVEX_DEV_")}
    e.update(env or {})
    return subprocess.run([CLI] + args, capture_output=True, text=True, env=e, timeout=30)


r = run([])
check(r.returncode == 1 and r.stdout == USAGE, "no sub-command: usage text, status 1")
for word in ("help", "foo"):
    r = run([word])
    check(r.returncode == 0 and r.stdout == USAGE, word + ": usage text, status 0")
r = run(["version"])
check(r.returncode == 0 and r.stdout == "2.40.12\n", "version prints 2.40.12")

r = run(["dev", "-quota", "PRO"])
check(r.returncode == 1 and
      "Unknown quota parameter: PRO, available options are 'pro' or 'payg'" in r.stdout,
      "-quota PRO is refused with status 1")
check("\x1b" not in r.stdout, "no colour escapes when standard output is not a terminal")
r = run(["dev"], {"ZOLVEX_DEV_QUOTA": ""})
check(r.returncode == 1 and "Unknown quota parameter: ," in r.stdout,
      "an empty ZOLVEX_DEV_QUOTA passes the parser and is refused by the quota check")
for value in ("abc", ""):
    r = run(["dev"], {"ZOLVEX_DEV_PORT": value})
    check(r.returncode == 2 and
          ('invalid value "%s" for environment variable ZOLVEX_DEV_PORT: parse error' % value)
          in r.stderr and "[env ZOLVEX_DEV_PORT]" in r.stderr,
          "ZOLVEX_DEV_PORT=%r: the variable named, status 2" % value)
r = run(["dev", "-port", "x1"])
check(r.returncode == 2 and 'invalid value "x1" for flag -port' in r.stderr,
      "a bad -port value: status 2")
r = run(["dev", "-nope"])
check(r.returncode == 2 and "flag provided but not defined: -nope" in r.stderr,
      "an unknown option: status 2")

busy = socket.socket()
busy.bind(("127.0.0.1", 0))
busy.listen()
port = busy.getsockname()[1]
r = run(["dev", "-port", str(port), "-log-port", "0"])
check(r.returncode == 1 and ("address already in use: 127.0.0.1:%d" % port) in r.stdout,
      "a busy port is refused")
r = run(["dev", "-port", "0", "-log-port", str(port)])
check(r.returncode == 1 and ("address already in use: 127.0.0.1:%d" % port) in r.stdout,
      "a busy log port is refused")
r = run(["dev", "-port", "0"], {"ZOLVEX_DEV_LOG_PORT": str(port)})
check(r.returncode == 1 and ("address already in use: 127.0.0.1:%d" % port) in r.stdout,
      "ZOLVEX_DEV_LOG_PORT names the log port")
busy.close()
finish()
