"""An agent stand-in for the transfer benchmarks, plain HTTP on PORT.

A GET of a path with "/filemanager/download" answers SIZE bytes made while
they are sent, one with "/filemanager/read" a file of READ_SIZE bytes of
text, one with "/filemanager/list" a listing of ENTRIES entries (each made
while it is sent); any other GET answers a version. A POST to
"/export-db" answers a dump of DUMP_SIZE bytes, made while it is sent. Every POST body is read (as
chunks or by its length) and dropped, its size printed as "upload body N",
or "migrate body N" for the WordPress migration, which answers the version
and title the migration reads back; other POSTs answer {"data":null}.
"""
import http.server
import os

size = int(os.environ.get("SIZE", "0"))
read_size = int(os.environ.get("READ_SIZE", "0"))
entries = int(os.environ.get("ENTRIES", "0"))
dump_size = int(os.environ.get("DUMP_SIZE", "0"))
block = bytes(range(256)) * 256
text_block = b"abcdefghijklmnopqrstuvwxyz0123456789 .," * 1700


def entry(i):
    return (b'{"name":"f%d","path":"/d/f%d","type":"file","size":1,"permissions":"-rw-r--r--",'
            b'"mode":420,"modified_at":"2026-12-01T10:00:00Z","is_text":true}' % (i, i))


class Agent(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def chunked(self, ctype, pieces):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for p in pieces:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(p), p))
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def do_GET(self):
        if "/filemanager/read" in self.path:
            def pieces():
                yield b'{"data":{"content":"'
                left = read_size
                while left > 0:
                    n = min(left, len(text_block))
                    yield text_block[:n]
                    left -= n
                yield b'"}}'
            self.chunked("application/json", pieces())
            return
        if "/filemanager/list" in self.path:
            def pieces():
                yield b'{"data":['
                for start in range(0, entries, 500):
                    items = [entry(i) for i in range(start, min(entries, start + 500))]
                    yield (b"," if start else b"") + b",".join(items)
                yield b"]}"
            self.chunked("application/json", pieces())
            return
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
        if "/export-db" in self.path:
            def pieces():
                left = dump_size
                while left > 0:
                    n = min(left, len(block))
                    yield block[:n]
                    left -= n
            self.chunked("application/octet-stream", pieces())
            return
        if "/wordpress/migrate" in self.path:
            print("migrate body", got, flush=True)
            self.reply(b'{"data":{"wp_version":"6.5.2","site_title":"Bench"}}')
            return
        print("upload body", got, flush=True)
        self.reply(b'{"data":null}')

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Agent).serve_forever()
