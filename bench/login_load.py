#!/usr/bin/env python3
"""Right-password logins from one client address over kept-alive
connections, for a bounded time. Prints one line of JSON: the answers by
status (and error text), the logins per second, and, when --after names a
file holding a wall-clock time, the same counted only for the requests that
started after it.

usage: login_load.py BASE ADDRESS CONNECTIONS SECONDS PASSWORD EMAIL... [--after FILE]
"""
import http.client
import json
import sys
import threading
import time
import urllib.parse

args = sys.argv[1:]
after_file = None
if "--after" in args:
    i = args.index("--after")
    after_file = args[i + 1]
    del args[i:i + 2]
base, address, connections, seconds, password, *emails = args
connections, seconds = int(connections), float(seconds)
url = urllib.parse.urlparse(base)
records = []
lock = threading.Lock()
deadline = time.time() + seconds


def worker(n):
    body = json.dumps({"email": emails[n % len(emails)], "password": password})
    headers = {"Content-Type": "application/json", "X-Forwarded-For": address}
    conn = None
    mine = []
    while time.time() < deadline:
        started = time.time()
        try:
            if conn is None:
                conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
            conn.request("POST", "/api/v1/auth/login", body, headers)
            r = conn.getresponse()
            text = r.read()
            status = r.status
            try:
                error = json.loads(text).get("error")
            except ValueError:
                error = None
        except (OSError, http.client.HTTPException):
            conn = None
            status, error = 0, "connection"
            time.sleep(0.05)
        mine.append((started, status, error))
    with lock:
        records.extend(mine)


threads = [threading.Thread(target=worker, args=(n,)) for n in range(connections)]
begin = time.time()
for t in threads:
    t.start()
for t in threads:
    t.join()
took = time.time() - begin


def summary(rows, span):
    answers = {}
    for _, status, error in rows:
        key = str(status) if status == 200 else f"{status} {error}"
        answers[key] = answers.get(key, 0) + 1
    ok = sum(1 for _, s, _ in rows if s == 200)
    return {"requests": len(rows), "answers": answers, "refused": len(rows) - ok,
            "logins_per_s": round(ok / span, 1) if span > 0 else 0}


out = {"connections": connections, "seconds": round(took, 1), "all": summary(records, took)}
if after_file:
    with open(after_file) as f:
        t0 = float(f.read().strip())
    late = [r for r in records if r[0] >= t0]
    out["after_restart"] = summary(late, begin + took - t0)
print(json.dumps(out))
