"""zolvex-cli dev survives SIGPIPE: a write to a peer that has gone (by our code, hiredis,
OpenSSL or libcurl) must fail with EPIPE and leave the server running. The signal is sent with
kill -PIPE; the server still answers HTTP afterwards and stops cleanly on SIGTERM."""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "dev"))
from kvtest import check, finish  # noqa: E402
from dev_e2e_common import banner_value, start_on_free_ports  # noqa: E402


def http_status(port):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        "http://127.0.0.1:%d/v2/messages/x" % port],
                       capture_output=True, text=True, timeout=30)
    return r.stdout


p, banner, port, log_port = start_on_free_ports()
try:
    started = banner_value(banner, "ZOLVEX_URL") == "http://127.0.0.1:%d" % port
    check(started, "the development server started" + ("" if started else " (%r)" % banner))
    before = http_status(port)
    check(before == "401", "it answers HTTP before the signal (%s)" % before)
    for _ in range(3):
        subprocess.run(["kill", "-PIPE", str(p.pid)], check=True)
    time.sleep(0.5)
    check(p.poll() is None, "SIGPIPE does not end it (exit status %r)" % p.poll())
    after = http_status(port)
    check(after == "401", "it still answers HTTP after the signal (%s)" % after)
finally:
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            rc = p.wait(timeout=30)
            check(rc == 0, "it stops cleanly on SIGTERM afterwards (rc %d)" % rc)
        except subprocess.TimeoutExpired:
            p.kill()
            check(False, "it stops on SIGTERM afterwards")
finish()
