#!/usr/bin/env python3
"""Publish-to-delivery through the whole development server: starts zolvex-cli dev, publishes
N messages over keep-alive connections to a receiver on 127.0.0.1 that answers at once, and
reports deliveries per second and the latency from the publish request to the delivery.

  python3 bench/dev_road.py [--messages 10000] [--connections 32] [--build build] [--idle 50]

With --idle N it first publishes N messages one at a time, each after the previous one was
delivered and a pause of 300 ms, and reports the latency of an idle server.

The client and the receiver are asyncio in one python process; above a few thousand requests
per second that process, not the server, can be the limit: the script prints its own CPU time
so the reader can tell."""

import argparse
import asyncio
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_dev(build, port, log_port):
    cli = os.path.join(build, "cli", "zolvex-cli")
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVEX_DEV_")}
    p = subprocess.Popen([cli, "dev", "-port", str(port), "-log-port", str(log_port)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    out = b""
    deadline = time.time() + 60
    while b"ZOLVEX_TOKEN=" not in out or b"Console:" not in out:
        if time.time() > deadline or p.poll() is not None:
            sys.exit("zolvex-cli dev did not start: %r" % out)
        out += os.read(p.stdout.fileno(), 65536)
    token = re.search(rb"^ZOLVEX_TOKEN=(.*)$", out, re.M).group(1).decode()
    return p, token


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    n = 0
    mid = b""
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        k = k.strip().lower()
        if k == b"content-length":
            n = int(v)
        elif k == b"nelvora-message-id":
            mid = v.strip()
    if n:
        await reader.readexactly(n)
    return mid


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--build", default=os.environ.get("ZV_BUILD_DIR", "build"))
    ap.add_argument("--idle", type=int, default=0)
    args = ap.parse_args()

    delivered = {}
    done = asyncio.Event()
    arrived = asyncio.Event()

    connections = [0]
    # Deliveries to wait for: the idle ones and every message the publishers got a 201 for.
    expected = [args.messages + args.idle]

    async def serve(reader, writer):
        connections[0] += 1
        try:
            while True:
                mid = await read_request(reader)
                delivered.setdefault(mid.decode(), time.perf_counter())
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                arrived.set()
                if len(delivered) >= expected[0]:
                    done.set()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        except asyncio.CancelledError:
            pass  # the run is over: the server's delivery connections are left open

    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
    target = "http://127.0.0.1:%d/in" % server.sockets[0].getsockname()[1]
    port, log_port = free_port(), free_port()
    p, token = start_dev(args.build, port, log_port)
    sent = {}
    try:
        request = ("POST /v2/publish/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Authorization: Bearer %s\r\nContent-Length: 5\r\n\r\nhello" %
                   (target, token)).encode()
        # Every message is published: the first connections take one more when the count does
        # not divide evenly.
        per = [args.messages // args.connections + (i < args.messages % args.connections)
               for i in range(args.connections)]
        failures = 0

        if args.idle:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            idle_lat = []
            for _ in range(args.idle):
                await asyncio.sleep(0.3)
                arrived.clear()
                t = time.perf_counter()
                writer.write(request)
                head = await reader.readuntil(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
                body = await reader.readexactly(length)
                mid = re.search(rb'"messageId":"([^"]+)"', body).group(1).decode()
                while mid not in delivered:
                    await asyncio.wait_for(arrived.wait(), 30)
                    arrived.clear()
                idle_lat.append((delivered[mid] - t) * 1000)
            writer.close()
            idle_lat.sort()
            print("idle latency publish->delivery ms (%d one at a time): p50 %.2f p90 %.2f max %.2f" %
                  (len(idle_lat), idle_lat[len(idle_lat) // 2], idle_lat[len(idle_lat) * 9 // 10],
                   idle_lat[-1]))

        async def publisher(n):
            nonlocal failures
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            for _ in range(n):
                t = time.perf_counter()
                writer.write(request)
                head = await reader.readuntil(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
                body = await reader.readexactly(length)
                m = re.search(rb'"messageId":"([^"]+)"', body)
                if not head.startswith(b"HTTP/1.1 201") or not m:
                    failures += 1
                    continue
                sent[m.group(1).decode()] = t
            writer.close()

        cpu0 = time.process_time()
        t0 = time.perf_counter()
        await asyncio.gather(*(publisher(n) for n in per if n))
        t_pub = time.perf_counter() - t0
        total = args.messages - failures
        expected[0] = total + args.idle
        if len(delivered) >= expected[0]:
            done.set()
        try:
            await asyncio.wait_for(done.wait(), 120)
        except asyncio.TimeoutError:
            pass
        t_all = max(delivered.values(), default=t0) - t0
        lat = sorted((delivered[m] - t) * 1000 for m, t in sent.items() if m in delivered)
        cpu = time.process_time() - cpu0
        print("messages %d (failed publishes %d), delivered %d" % (total, failures, len(lat)))
        print("publish rate %.0f/s; delivery rate %.0f/s (first publish to last delivery)" %
              (total / t_pub, len(lat) / t_all if t_all else 0))
        if lat:
            print("latency publish->delivery ms: p50 %.2f p90 %.2f p99 %.2f max %.2f" %
                  (lat[len(lat) // 2], lat[len(lat) * 9 // 10], lat[len(lat) * 99 // 100], lat[-1]))
        print("this script's CPU: %.1f s of %.1f s wall; server RSS %d MB; "
              "delivery connections %d" % (cpu, t_all, rss_mb(p.pid), connections[0]))
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=60)
        server.close()


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    asyncio.run(main())
