"""The outage scenarios of bench/db_faults.sh, against one running server.

usage: db_faults.py API_URL PGROOT TOKEN ADMIN_TOKEN CUSTOMER_TOKEN

Three phases, each bounded in time and in connections:
  stop    16 load threads of GET /api/v1/auth/me; the cluster is stopped for
          STOP_S seconds and started again; answers counted by status during
          the stop and in the AFTER_S seconds after it.
  freeze  the same load; every process of the cluster gets SIGSTOP for
          each of FREEZE_S seconds (a list: "25,45"), then SIGCONT; the
          longest request of each. A freeze longer than the wait for a
          reply's bound (statement bound and grace) shows that bound.
  stalled 30 clients ask for the administrator's monitor list (a whole list)
          and read nothing; meanwhile sequential requests of a customer's
          database list and of /auth/me, their latency (also measured with
          no stalled readers first).
Loopback only; every thread ends with its phase.
"""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

api, pgroot, token, admin_token, customer_token = sys.argv[1:6]
u = urllib.parse.urlparse(api)
host, port = u.hostname, u.port
STOP_S = float(os.environ.get("STOP_S", "10"))
AFTER_S = float(os.environ.get("AFTER_S", "5"))
FREEZE_S = [float(x) for x in os.environ.get("FREEZE_S", "25,45").split(",")]
PHASES = os.environ.get("PHASES", "stop,freeze,stalled").split(",")
THREADS = int(os.environ.get("LOAD_THREADS", "16"))
STALLED = int(os.environ.get("STALLED", "30"))
TIMEOUT = 90


def request(conn, path, tok):
    conn.request("GET", path, headers={"Authorization": "Bearer " + tok})
    r = conn.getresponse()
    body = r.read()
    return r.status, body


class Load:
    """THREADS keep-alive clients of one route, each answer noted with its time."""

    def __init__(self, path, tok):
        self.path, self.tok = path, tok
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.answers = []  # (start, end, status, body head)
        self.threads = [threading.Thread(target=self.run) for _ in range(THREADS)]

    def run(self):
        conn = None
        while not self.stop.is_set():
            if conn is None:
                conn = http.client.HTTPConnection(host, port, timeout=TIMEOUT)
            t0 = time.monotonic()
            try:
                status, body = request(conn, self.path, self.tok)
            except Exception as e:  # a cut connection counts as such
                status, body = "error:" + type(e).__name__, b""
                conn.close()
                conn = None
            t1 = time.monotonic()
            with self.lock:
                self.answers.append((t0, t1, status, body[:120]))
        if conn:
            conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *a):
        self.stop.set()
        for t in self.threads:
            t.join()


def by_status(answers, lo, hi):
    out = {}
    for t0, t1, status, body in answers:
        if lo <= t0 < hi:
            key = str(status)
            if status not in (200,) and body:
                try:
                    key += " " + json.loads(body).get("error", "")
                except Exception:
                    pass
            out[key] = out.get(key, 0) + 1
    return dict(sorted(out.items()))


def cluster(cmd):
    subprocess.run(["bash", "scripts/pg-cluster.sh", cmd, pgroot], check=True,
                   stdout=subprocess.DEVNULL)


def cluster_pids():
    with open(os.path.join(pgroot, "data", "postmaster.pid")) as f:
        pm = int(f.readline())
    pids = [pm]
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/status") as f:
                    for line in f:
                        if line.startswith("PPid:"):
                            if int(line.split()[1]) == pm:
                                pids.append(int(d))
                            break
            except OSError:
                pass
    return pids


def signal_cluster(sig):
    for p in cluster_pids():
        try:
            os.kill(p, sig)
        except ProcessLookupError:
            pass


def phase_stop():
    with Load("/api/v1/auth/me", token) as load:
        time.sleep(2)
        t_stop = time.monotonic()
        cluster("stop")
        time.sleep(STOP_S)
        cluster("start")
        t_start = time.monotonic()
        time.sleep(AFTER_S)
    return {"during_stop": by_status(load.answers, t_stop, t_start),
            "after_start": by_status(load.answers, t_start, t_start + AFTER_S)}


def phase_freeze(freeze_s):
    with Load("/api/v1/auth/me", token) as load:
        time.sleep(2)
        t_freeze = time.monotonic()
        signal_cluster(signal.SIGSTOP)
        try:
            time.sleep(freeze_s)
        finally:
            signal_cluster(signal.SIGCONT)
        time.sleep(5)
    during = [a for a in load.answers if a[0] >= t_freeze - 1]
    longest = max((a[1] - a[0] for a in during), default=0)
    return {"longest_request_s": round(longest, 2),
            "answers_from_freeze": by_status(load.answers, t_freeze, t_freeze + freeze_s + 5)}


def latency(path, tok, n=10):
    out = []
    for _ in range(n):
        conn = http.client.HTTPConnection(host, port, timeout=TIMEOUT)
        t0 = time.monotonic()
        try:
            status, _ = request(conn, path, tok)
        except Exception as e:
            status = "error:" + type(e).__name__
        out.append((round(time.monotonic() - t0, 3), status))
        conn.close()
    return {"max_s": max(t for t, _ in out), "median_s": sorted(t for t, _ in out)[len(out) // 2],
            "statuses": sorted(set(str(s) for _, s in out))}


def phase_stalled():
    quiet = {"databases": latency("/api/v1/databases", customer_token),
             "auth_me": latency("/api/v1/auth/me", token)}
    socks = []
    for _ in range(STALLED):
        s = socket.create_connection((host, port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(("GET /api/v1/admin/uptime/monitors HTTP/1.1\r\nHost: x\r\n"
                   "Authorization: Bearer " + admin_token + "\r\n\r\n").encode())
        socks.append(s)
    time.sleep(3)
    # Few: without a bound each of them waits for the stalled answers.
    stalled = {"databases": latency("/api/v1/databases", customer_token, 3),
               "auth_me": latency("/api/v1/auth/me", token, 3)}
    for s in socks:
        s.close()
    return {"without_stalled_readers": quiet, "beside_%d_stalled_readers" % STALLED: stalled}


result = {}
if "stop" in PHASES:
    result["stop"] = phase_stop()
if "freeze" in PHASES:
    for f in FREEZE_S:
        result["freeze_%gs" % f] = phase_freeze(f)
if "stalled" in PHASES:
    result["stalled"] = phase_stalled()
print(json.dumps(result, indent=1))
