#!/usr/bin/env python3
"""HTTPS test server with scripted answers, and a loopback CONNECT proxy in front of it.

Usage: https_server.py CERT KEY
Prints "READY <https port> <proxy port>" once both listen on 127.0.0.1 (ports chosen by the system), then
serves until killed. The proxy only tunnels to the HTTPS server's port, whatever host the client names.

Answers by path, for any method. Every answer also carries one Retry-After header per "retry-after" query
value, in order (percent-decoded as Latin-1, so %80 gives the byte 0x80).
  /ok                    200 with a short JSON body
  /status/N              status N with a body
  /redirect              301 to /ok, with a body
  /bytes?n=N             200, Content-Length N, N bytes
  /announce?n=N          200 announcing Content-Length N, then nothing until the client leaves
  /chunked?n=N[&hang]    200, N bytes in chunks without a length; with hang the body never ends
  /slow                  no answer until the client leaves
  /invalid-utf8          200 with bytes that are not UTF-8
  /echo...               200 with JSON: method, target, version, alpn, headers (in order), body (its
                         first 4096 bytes, as Latin-1), body_length, via_proxy (whether the connection
                         came through the proxy)
Anything else gives 404.
"""

import json
import select
import socket
import sys
import threading
from socketserver import StreamRequestHandler, ThreadingTCPServer
from urllib.parse import parse_qs, urlsplit

# No __pycache__ beside the sources: a test run, often as root, leaves the clone as it found it.
sys.dont_write_bytecode = True
from tls_test_server import LOST, TlsHandler, https_server

PIECE = 16384
ECHOED_BODY = 4096

https_port = 0
proxied_ports = set()
proxied_lock = threading.Lock()


class Handler(TlsHandler):
    def do_GET(self):
        self.answer()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def answer(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True, encoding="latin-1")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.retry_after = query.get("retry-after", [])
        n = int(query.get("n", ["0"])[0])
        path = url.path
        if path == "/ok":
            self.reply(200, b'{"ok":true}')
        elif path.startswith("/status/"):
            self.reply(int(path[len("/status/"):]), "refusé".encode())
        elif path == "/redirect":
            self.reply(301, b"moved", [("Location", f"https://api.openai.com:{https_port}/ok")])
        elif path == "/bytes":
            self.reply(200, b"a" * n)
        elif path == "/announce":
            self.head(200, [("Content-Length", str(n))])
            self.wait_for_client()
        elif path == "/chunked":
            self.chunked(n, "hang" in query)
        elif path == "/slow":
            self.wait_for_client()
        elif path == "/invalid-utf8":
            self.reply(200, b"ok \xff \xe2\x82 fin")
        elif path.startswith("/echo"):
            with proxied_lock:
                via_proxy = self.client_address[1] in proxied_ports
            echo = {
                "method": self.command,
                "target": self.path,
                "version": self.request_version,
                "alpn": self.connection.selected_alpn_protocol(),
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body[:ECHOED_BODY].decode("latin-1"),
                "body_length": len(body),
                "via_proxy": via_proxy,
            }
            self.reply(200, json.dumps(echo).encode(), [("Content-Type", "application/json")])
        else:
            self.reply(404, b"not found")

    def head(self, status, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        for value in self.retry_after:
            self.send_header("Retry-After", value)
        self.end_headers()

    def reply(self, status, body, headers=()):
        self.head(status, [("Content-Length", str(len(body))), *headers])
        self.wfile.write(body)

    def chunked(self, n, hang):
        self.head(200, [("Transfer-Encoding", "chunked")])
        sent = 0
        while sent < n:
            size = min(PIECE, n - sent)
            self.wfile.write(b"%x\r\n" % size + b"b" * size + b"\r\n")
            self.wfile.flush()
            sent += size
        if hang:
            self.wait_for_client()
        else:
            self.wfile.write(b"0\r\n\r\n")

    def wait_for_client(self):
        self.wfile.flush()
        self.close_connection = True
        try:
            while self.rfile.read(PIECE):
                pass
        except LOST:
            pass


class ProxyHandler(StreamRequestHandler):
    rbufsize = 0  # nothing of the tunnelled stream may stay behind in a buffer

    def handle(self):
        request = self.rfile.readline(65536).decode("latin-1").split()
        while self.rfile.readline(65536) not in (b"\r\n", b"\n", b""):
            pass
        if len(request) < 2 or request[0] != "CONNECT" or request[1].rpartition(":")[2] != str(https_port):
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", https_port))
        with proxied_lock:
            proxied_ports.add(upstream.getsockname()[1])
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        relay(self.connection, upstream)


def relay(a, b):
    try:
        while True:
            readable, _, _ = select.select([a, b], [], [])
            for source in readable:
                data = source.recv(65536)
                if not data:
                    return
                (b if source is a else a).sendall(data)
    except LOST:
        pass
    finally:
        b.close()


class QuietProxy(ThreadingTCPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    global https_port
    cert, key = sys.argv[1:3]
    # Offers h2 too, so that the client's choice of HTTP/1.1 shows in the echo.
    https = https_server(("127.0.0.1", 0), Handler, cert, key, alpn=["h2", "http/1.1"])
    https_port = https.server_address[1]
    proxy = QuietProxy(("127.0.0.1", 0), ProxyHandler)

    threading.Thread(target=https.serve_forever, daemon=True).start()
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    print(f"READY {https_port} {proxy.server_address[1]}", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
