"""What the tests' HTTPS servers share: a quiet threaded HTTPS server whose TLS handshake runs in the
handler's thread, and a request handler that treats a vanished client as the end of the connection."""
import ssl
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOST = (ConnectionError, ssl.SSLError, OSError)


class TlsHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        self.request.do_handshake()
        super().setup()

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except LOST:
            self.close_connection = True


class QuietHttpsServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def https_server(address, handler, cert, key, alpn=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if alpn:
        context.set_alpn_protocols(alpn)
    server = QuietHttpsServer(address, handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server
