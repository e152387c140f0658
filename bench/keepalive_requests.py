"""Sends N GET requests of TARGET (default /api/v1/auth/me) with the header
given, one after another on one kept-alive connection, and fails on any
answer but 200.
usage: keepalive_requests.py PORT N HEADER [TARGET]"""
import socket
import sys

port, n, header = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
target = sys.argv[4] if len(sys.argv) > 4 else "/api/v1/auth/me"
s = socket.create_connection(("127.0.0.1", port))
request = f"GET {target} HTTP/1.1\r\nHost: bench\r\n{header}\r\n\r\n".encode()
buf = b""
for _ in range(n):
    s.sendall(request)
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    if lines[0].split(b" ")[1] != b"200":
        sys.exit(f"answer {lines[0].decode()}")
    length = next(int(l.split(b":")[1]) for l in lines if l.lower().startswith(b"content-length:"))
    while len(buf) < length:
        buf += s.recv(65536)
    buf = buf[length:]
