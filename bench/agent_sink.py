"""An agent stand-in for the transfer benchmarks, plain HTTP on PORT.

A GET of a path with "/filemanager/download" answers SIZE bytes made while
they are sent; any other GET answers a version. Every POST body is read (as
chunks or by its length) and dropped, its size printed as "upload body N",
or "migrate body N" for the WordPress migration, which answers the version
and title the migration reads back; other POSTs answer {"data":null}.
"""
import http.server
import os

size = int(os.environ.get("SIZE", "0"))
block = bytes(range(256)) * 256


class Agent(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if "/filemanager/download" in self.path:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.send_header("Content-Disposition", 'attachment; filename="big.bin"')
            self.end_headers()
            left = size
            while left > 0:
                n = min(left, len(block))
                self.wfile.write(block[:n])
                left -= n
            return
        self.reply(b'{"data":{"version":"bench"}}')

    def read_body(self):
        got = 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                n = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return got
                while n > 0:
                    piece = self.rfile.read(min(n, 1 << 16))
                    got += len(piece)
                    n -= len(piece)
                self.rfile.readline()
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 16))
            if not piece:
                break
            got += len(piece)
            left -= len(piece)
        return got

    def do_POST(self):
        got = self.read_body()
        if "/wordpress/migrate" in self.path:
            print("migrate body", got, flush=True)
            self.reply(b'{"data":{"wp_version":"6.5.2","site_title":"Bench"}}')
            return
        print("upload body", got, flush=True)
        self.reply(b'{"data":null}')

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Agent).serve_forever()
