"""Hostile clients against zorvik-api on loopback, bounded in count and time.

  slow-bodies URL PID N SECONDS EMAIL PASSWORD
      N connections send POST /api/v1/auth/login with Content-Length 200000
      and 1,536 body bytes a second each (above the body floor) for SECONDS;
      meanwhile a normal login runs once a second on a connection of its
      own. Prints the logins' latencies, the server's threads and RSS.
  slow-uploads URL PID N SECONDS EMAIL PASSWORD TOKEN SITE
      N connections send POST /api/v1/filemanager/sites/SITE/upload with
      the bearer TOKEN, a multipart form of 10,000,000 declared bytes and
      1,536 body bytes a second each for SECONDS, from one client address
      per 64 connections; meanwhile the normal login as above.
  idle URL PID N
      N connections each get /health once and stay open, idle; then a new
      client's GET /health is timed (10 s at most). Prints its latency and
      status, or "timeout".
  silent URL PID N
      N connections are opened and send nothing; after 3 s a new client's
      GET /health is timed (10 s at most), then again 1 s later.
"""
import asyncio
import json
import os
import statistics
import sys
import time
from urllib.parse import urlparse


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


async def request(host, port, raw, timeout=30.0):
    """One request on a new connection; (status, seconds) or (None, seconds)."""
    began = time.monotonic()
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
        w.write(raw)
        await w.drain()
        line = await asyncio.wait_for(r.readline(), timeout)
        w.close()
        status = int(line.split()[1]) if line else None
    except (asyncio.TimeoutError, OSError, ValueError, IndexError):
        status = None
    return status, time.monotonic() - began


def login_raw(host, email, password, n):
    body = json.dumps({"email": email, "password": password}).encode()
    # A client address of its own each, as the login benchmark does: the
    # login rate limit is not what is measured.
    return (f"POST /api/v1/auth/login HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
            f"X-Forwarded-For: 172.20.{n // 256 % 256}.{n % 256}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


async def slow_bodies(url, pid, n, seconds, email, password, token=None, site=None):
    u = urlparse(url)
    host, port = u.hostname, u.port
    writers = []
    for i in range(n):
        if token:
            head = (f"POST /api/v1/filemanager/sites/{site}/upload?path=/ HTTP/1.1\r\nHost: {host}\r\n"
                    f"Authorization: Bearer {token}\r\nX-Forwarded-For: 172.21.0.{i // 64 % 256}\r\n"
                    "Content-Type: multipart/form-data; boundary=bench\r\n"
                    "Content-Length: 10000000\r\n\r\n--bench\r\nContent-Disposition: form-data; "
                    "name=\"files\"; filename=\"big.bin\"\r\n\r\n").encode()
        else:
            head = (f"POST /api/v1/auth/login HTTP/1.1\r\nHost: {host}\r\n"
                    "Content-Type: application/json\r\nContent-Length: 200000\r\n\r\n").encode()
        try:
            _, w = await asyncio.open_connection(host, port)
        except OSError as e:
            print(f"connect failed after {len(writers)}: {e}")
            break
        w.write(head)
        writers.append(w)
    print(f"slow clients connected: {len(writers)}")
    stop = time.monotonic() + seconds

    async def trickle():
        piece = b" " * 1536
        while time.monotonic() < stop:
            for w in writers:
                if not w.is_closing():
                    w.write(piece)
            await asyncio.sleep(1.0)

    task = asyncio.create_task(trickle())
    latencies, statuses = [], []
    threads = rss = 0
    await asyncio.sleep(2.0)
    while time.monotonic() < stop - 1:
        status, took = await request(host, port, login_raw(host, email, password, len(latencies) + 1),
                                     timeout=max(1.0, stop - time.monotonic()))
        statuses.append(status)
        latencies.append(took)
        threads = max(threads, proc_status(pid, "Threads"))
        rss = max(rss, proc_status(pid, "VmRSS"))
        await asyncio.sleep(1.0)
    await task
    open_left = sum(1 for w in writers if not w.is_closing())
    for w in writers:
        w.close()
    ms = sorted(x * 1000 for x in latencies)
    print(f"normal logins: {len(ms)}, statuses {sorted(set(map(str, statuses)))}, "
          f"latency ms median {statistics.median(ms):.1f} max {ms[-1]:.1f}" if ms else
          "normal logins: none")
    print(f"server threads (max) {threads}, RSS (max) {rss // 1024} MB, slow clients still open {open_left}")


async def idle(url, pid, n):
    u = urlparse(url)
    host, port = u.hostname, u.port
    raw = f"GET /health HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    conns = []

    async def one():
        r, w = await asyncio.open_connection(host, port)
        w.write(raw)
        await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 5)
        conns.append((r, w))

    pending = 0
    gate = asyncio.Semaphore(256)

    async def bounded():
        nonlocal pending
        async with gate:
            try:
                await asyncio.wait_for(one(), 2)
            except (asyncio.TimeoutError, OSError, asyncio.IncompleteReadError):
                pending += 1

    await asyncio.gather(*(bounded() for _ in range(n)))
    print(f"idle connections opened: {len(conns)} of {n} ({pending} unanswered within 2 s)")
    await asyncio.sleep(1.0)
    print(f"server RSS {proc_status(pid, 'VmRSS') // 1024} MB, "
          f"descriptors {len(os.listdir(f'/proc/{pid}/fd'))}")
    status, took = await request(host, port, f"GET /health HTTP/1.1\r\nHost: {host}\r\n"
                                 "Connection: close\r\n\r\n".encode(), timeout=10.0)
    print(f"new client's /health: {'timeout' if status is None else status} in {took * 1000:.1f} ms")
    for _, w in conns:
        w.close()


async def silent(url, pid, n):
    u = urlparse(url)
    host, port = u.hostname, u.port
    conns = []
    gate = asyncio.Semaphore(256)

    async def one():
        async with gate:
            try:
                conns.append(await asyncio.wait_for(asyncio.open_connection(host, port), 2))
            except (asyncio.TimeoutError, OSError):
                pass

    await asyncio.gather(*(one() for _ in range(n)))
    print(f"silent connections opened: {len(conns)} of {n}")
    await asyncio.sleep(3.0)
    raw = f"GET /health HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    for attempt in (1, 2):
        status, took = await request(host, port, raw, timeout=10.0)
        print(f"new client's /health ({attempt}): {'timeout' if status is None else status} "
              f"in {took * 1000:.1f} ms")
        await asyncio.sleep(1.0)
    print(f"server RSS {proc_status(pid, 'VmRSS') // 1024} MB")
    for _, w in conns:
        w.close()


def main():
    mode = sys.argv[1]
    if mode == "slow-bodies":
        asyncio.run(slow_bodies(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]),
                                sys.argv[6], sys.argv[7]))
    elif mode == "slow-uploads":
        asyncio.run(slow_bodies(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]),
                                sys.argv[6], sys.argv[7], sys.argv[8], sys.argv[9]))
    elif mode == "silent":
        asyncio.run(silent(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    elif mode == "idle":
        asyncio.run(idle(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    else:
        sys.exit("usage: see the module's text")


if __name__ == "__main__":
    main()
