"""An agent stand-in whose database create answers a huge body, plain HTTP on PORT.

POST /api/v1/databases answers SIZE bytes of JSON text, made while they are
sent (never held), with the status last set by PUT /bench/status/<code>
(500 at start). Any other call answers {"data":null}. How much of the
body the client took before it went is printed as "sent N of M".
"""
import http.server
import os

size = int(os.environ.get("SIZE", str(1 << 30)))
block = b"z" * (1 << 20)
state = {"status": 500}


class Agent(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def drain(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        if n:
            self.rfile.read(n)

    def small(self, code=200, body=b'{"data":null}'):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        self.drain()
        if self.path.startswith("/bench/status/"):
            state["status"] = int(self.path.rsplit("/", 1)[1])
        self.small()

    def do_GET(self):
        self.small()

    def do_DELETE(self):
        self.drain()
        self.small()

    def do_POST(self):
        self.drain()
        if self.path != "/api/v1/databases":
            self.small()
            return
        head, tail = b'{"error": "', b'"}'
        self.send_response(state["status"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(head) + size + len(tail)))
        self.end_headers()
        sent = 0
        try:
            self.wfile.write(head)
            while sent < size:
                n = min(size - sent, len(block))
                self.wfile.write(block[:n])
                sent += n
            self.wfile.write(tail)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        print("sent %d of %d" % (sent, size), flush=True)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Agent).serve_forever()
