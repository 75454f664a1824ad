"""What the end-to-end scripts share: the kvserver they start, a check that records failures,
and starting and stopping the server. Imported by the scripts below this directory."""

import os
import signal
import socket
import subprocess
import sys

BUILD = os.environ.get("ZV_BUILD_DIR", "build")
KVSERVER = os.path.join(BUILD, "tools", "kvserver", "kvserver")

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def finish():
    """Exits with the outcome of every check so far."""
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


def free_port():
    """A port free a moment ago. Another process may take it before the caller binds it: only
    for programs that cannot choose their own port and report it; kvserver goes through start."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(password, *extra, stderr=subprocess.DEVNULL):
    """Starts kvserver on a port it chooses itself on 127.0.0.1 (--port 0, so no other process
    can take the port between its choice and the bind), reads the "port N" line it prints, and
    waits for its "ready" line. The port is p.port; a restarted server gets a new one. Its
    stderr goes to `stderr` (a file for stopped() to read)."""
    p = subprocess.Popen([KVSERVER, "--port", "0", "--password", password] + list(extra),
                         stdout=subprocess.PIPE, stderr=stderr, text=True)
    line = p.stdout.readline().strip()
    if line.startswith("port "):
        p.port = int(line.split()[1])
        line = p.stdout.readline().strip()
    if line != "ready" or not getattr(p, "port", 0):
        p.kill()
        raise SystemExit("kvserver did not start: %r" % line)
    return p


def wait_for(cond, timeout=10.0, interval=0.02):
    """Polls cond() until it is true or the time-out passes; answers its last value."""
    import time
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() >= end:
            return v
        time.sleep(interval)


def stop(p, must_exit_cleanly=False):
    """Stops kvserver with SIGTERM (killing it after 15 s); optionally checks that it exited
    with status 0."""
    p.terminate()
    try:
        rc = p.wait(timeout=15)
        if must_exit_cleanly:
            check(rc == 0, "kvserver stops cleanly on SIGTERM (rc %d)" % rc)
    except subprocess.TimeoutExpired:
        p.kill()
        if must_exit_cleanly:
            check(False, "kvserver stops on SIGTERM")


CRASH_TEXT = ("panic", "Segmentation", "AddressSanitizer", "ThreadSanitizer", "terminate called",
              "Aborted", "core dumped", "runtime error")


def stopped(p, errpath, what, sig=signal.SIGTERM):
    """Stops kvserver with SIGTERM (or `sig`) and checks that it exited with status 0 within 30 s
    and wrote no crash text to its stderr (the file at errpath); prints the report of one that
    did."""
    p.send_signal(sig)
    try:
        rc = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        rc = None
    check(rc == 0, "%s: kvserver exits with status 0 (rc %r)" % (what, rc))
    with open(errpath, errors="replace") as f:
        err = f.read()
    found = [t for t in CRASH_TEXT if t in err]
    check(not found, "%s: no crash text on stderr %s" % (what, found or ""))
    if found:
        # From the first crash text on: a sanitizer report starts with what it found and where.
        start = min(err.find(t) for t in found)
        print(err[max(0, start - 200):start + 6000])


def resp(*args):
    """A command as a client sends it: an array of bulk strings (bytes as they are, anything
    else as its text in UTF-8)."""
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def text(s):
    b = s.encode()
    return varint(len(b)) + b


def info_file(notify_flags):
    """The server's info file (CRC-32C framed) with the given keyspace-notification flags, for
    a data directory prepared before kvserver starts."""
    body = text("ServerInfo") + varint(3)
    for name, kind in (("Uid", 1), ("Timestamp", 2), ("NotifyFlags", 3)):
        body += text(name) + bytes([kind])
    body += varint(2) + varint(notify_flags)  # field 2: NotifyFlags
    return crc32c(body).to_bytes(4, "big") + body
