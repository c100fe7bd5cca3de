#!/usr/bin/env python3
"""A scanner's HTTP interface for the request tests.

Serves plain HTTP and, with a certificate and key, HTTPS on 127.0.0.1; with
an authority's certificate as well, a second HTTPS port that requires a
client certificate that authority signed. Prints
"PORTS <plain> <tls> <mutual>" once all listen (0 for a port not served).

  /echo...         200, the request as the server saw it (JSON)
  /status/<code>   that status with a short body
  /delay/<ms>      waits, then answers as /echo (a long poll)
  /big/<bytes>     a body of that many bytes
The echo's "client" is the common name of the client's certificate (null
without one).
Every answer carries a "SecurityPin" header, a secret the client must not
trace.
"""
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

last_sni = {"name": None}


def client_name(connection):
    if not isinstance(connection, ssl.SSLSocket):
        return None
    cert = connection.getpeercert()
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _answer(self, code, body, ctype="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("SecurityPin", "57294618")
        self.end_headers()
        self.wfile.write(body)

    def _echo(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        seen = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "tls": isinstance(self.connection, ssl.SSLSocket),
            "sni": last_sni["name"] if isinstance(self.connection, ssl.SSLSocket) else None,
            "client": client_name(self.connection),
        }
        return json.dumps(seen).encode()

    def _handle(self):
        parts = self.path.split("?")[0].split("/")
        if len(parts) >= 3 and parts[1] == "status":
            self._echo()
            self._answer(int(parts[2]), b'{"error":true}')
        elif len(parts) >= 3 and parts[1] == "delay":
            body = self._echo()
            time.sleep(int(parts[2]) / 1000.0)
            self._answer(200, body)
        elif len(parts) >= 3 and parts[1] == "big":
            self._echo()
            size = int(parts[2])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * 65536
            left = size
            try:
                while left > 0:
                    self.wfile.write(chunk[: min(left, len(chunk))])
                    left -= min(left, len(chunk))
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self._answer(200, self._echo())

    do_GET = _handle
    do_POST = _handle
    do_DELETE = _handle


def serve(server):
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    serve(plain)
    tls_port = 0
    mutual_port = 0
    if len(sys.argv) >= 3:
        def on_sni(sslsock, name, ctx):
            last_sni["name"] = name

        def secure_server(ca):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(sys.argv[1], sys.argv[2])
            if ca:
                context.verify_mode = ssl.CERT_REQUIRED
                context.load_verify_locations(ca)
            context.sni_callback = on_sni
            server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
            server.socket = context.wrap_socket(server.socket, server_side=True)
            serve(server)
            return server.server_address[1]

        tls_port = secure_server(None)
        if len(sys.argv) >= 4:
            mutual_port = secure_server(sys.argv[3])
    print("PORTS %d %d %d" % (plain.server_address[1], tls_port, mutual_port), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
