"""Shared by the development server's end-to-end scripts: starting zolvex-cli dev, reading its
banner, and looking at its ports and embedded servers from outside."""

import os
import signal
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from kvtest import BUILD, free_port  # noqa: E402

CLI = os.path.join(BUILD, "cli", "zolvex-cli")
PASSWORD = "mirel-pondo"


def listening_ports(pid):
    """The TCP ports a process listens on, read from /proc (no ss or lsof needed)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[3] == "0A" and parts[9] in inodes:
                    ports.add(int(parts[1].split(":")[1], 16))
    return ports


def start(args, env_extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVEX_DEV_")}
    env.update(env_extra or {})
    p = subprocess.Popen([CLI, "dev"] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         env=env)
    out = b""
    began = time.time()
    deadline = began + 60
    while b"Console:" not in out or not out.endswith(b"\n") or out.count(b"\n") < 15:
        if time.time() > deadline or p.poll() is not None:
            break
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
    if p.poll() is not None:
        # Read the rest once it has ended: the line saying why (a port taken meanwhile) may
        # still be in the pipe.
        while True:
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
    text = out.decode(errors="replace")
    if "Console:" not in text and "address already in use" not in text.lower():
        # Whatever the checks then find, this says why the server never came up.
        print("the development server gave no banner after %.1f s (%s); it wrote:\n%s" %
              (time.time() - began, "running" if p.poll() is None else "exit status %s" %
               p.returncode, text[-4000:]))
    return p, text


def start_on_free_ports(extra=(), env_extra=None):
    """Starts the development server on two ports free a moment before, as start does, and
    tries two ports more if another process took one of them before the server bound it (the
    server cannot choose its own). Returns the process, its banner, the port and the log port."""
    for _ in range(5):
        port, log_port = free_port(), free_port()
        p, banner = start(["-port", str(port), "-log-port", str(log_port)] + list(extra),
                          env_extra)
        # The port check before the start, or the bind after it, found a port taken.
        if p.poll() is None or "address already in use" not in banner.lower():
            return p, banner, port, log_port
        p.wait()
    return p, banner, port, log_port


def banner_value(text, name):
    m = re.search("^%s=(.*)$" % name, text, re.M)
    return m.group(1) if m else ""


def redis(port, *args):
    r = subprocess.run(["redis-cli", "-p", str(port), "-a", PASSWORD, "--no-auth-warning"] +
                       list(args), capture_output=True, text=True, timeout=20)
    return r.stdout.strip()


def port_open(port):
    s = socket.socket()
    try:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0
    finally:
        s.close()


def stop(p, sig=signal.SIGTERM, timeout=90):
    """Sends the server `sig` and returns its exit status, or None (after a kill) when it has
    not ended within `timeout` seconds."""
    p.send_signal(sig)
    try:
        return p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        return None
