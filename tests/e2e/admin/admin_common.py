"""Starting tools/servicenode (a service node run as hosted, with its admin API) and talking to
its admin API with the standard library's HTTP client. Shared by the admin end-to-end test and
the admin benchmark."""

import base64
import http.client
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from kvtest import BUILD, free_port  # noqa: E402

SERVICENODE = os.path.join(BUILD, "tools", "servicenode", "servicenode")
# A password with ":" in it: only the first ":" of the credentials splits name and password.
PASSWORD = "adm:n-pass"


class Node:
    def __init__(self):
        # The ports are free a moment before servicenode binds them; another process (an
        # outgoing connection given one of them) may take one meanwhile: then try new ones.
        for attempt in range(5):
            try:
                out = self._start()
                break
            except RuntimeError as e:
                if attempt == 4 or "Address already in use" not in str(e):
                    raise
                self.proc.wait()
        self.admin = re.search(rb"ADMIN_ADDR=(\S+)", out).group(1).decode()
        self.public = re.search(rb"PUBLIC_ADDR=(\S+)", out).group(1).decode()
        m = re.search(r"^ZOLVEX_TOKEN=(\S+)$", self.stderr(), re.M)
        self.token = m.group(1) if m else ""

    def _start(self):
        self.port, self.log_port, self.admin_port = free_port(), free_port(), free_port()
        self.err = tempfile.TemporaryFile()
        env = dict(os.environ, ZOLVEX_ADMIN_PASSWORD=PASSWORD)
        self.proc = subprocess.Popen(
            [SERVICENODE, "--port", str(self.port), "--log-port", str(self.log_port),
             "--admin-port", str(self.admin_port)],
            stdout=subprocess.PIPE, stderr=self.err, env=env)
        out = b""
        deadline = time.time() + 60
        while b"ADMIN_ADDR=" not in out or not out.endswith(b"\n"):
            if time.time() > deadline or self.proc.poll() is not None:
                self.proc.kill()
                raise RuntimeError("servicenode did not start: %r" % self.stderr())
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError("servicenode ended: %r" % self.stderr())
            out += chunk
        return out

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def basic(user="admin", password=PASSWORD, scheme="Basic"):
    return scheme + " " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower(), "")

    @property
    def text(self):
        return self.body.decode(errors="replace")


def request(addr, method, path, body=None, headers=None, auth=True, conn=None):
    h = {}
    if auth:
        h["Authorization"] = basic()
    h.update(headers or {})
    if isinstance(body, str):
        body = body.encode()
    own = conn is None
    if own:
        host, port = addr.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=120)
    conn.request(method, path, body=body, headers=h)
    r = conn.getresponse()
    data = r.read()
    reply = Reply(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
    if own:
        conn.close()
    return reply
