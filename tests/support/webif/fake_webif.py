#!/usr/bin/env python3
"""A scanner's small web interface for the event channel tests.

usage: fake_webif.py [cert.pem key.pem]

Serves the scanner's API on 127.0.0.1 over plain HTTP and, with a
certificate and key, over HTTPS, plus a control port for the test. Prints
"PORTS <plain> <tls> <control>" once all listen (0 for a port not served).

The scanner's API (every answer also carries "Status: <code>", the header
that carries the status inside USB frames):
  GET    /api/config/settings       the settings JSON
  GET    /api/scanner/status        the status JSON
  POST   /api/scanner/event         registration (a SetOcpButtons body):
                                    {"Registered":{"PCID":..,"EventSeqNum":"<n>"}}
  DELETE /api/scanner/event?PCID=x  withdrawal: 200, or 404 when x is not
                                    registered
  GET    /api/scanner/event?PCID=x&EventSeqNum=n&Timeout=s&LP
                                    the long poll: held until the test pushes
                                    an event (200 with the event JSON) or
                                    until the hold time ends (408)

The control port (plain HTTP, JSON bodies):
  POST /push      {"Event": "3", ...}: an event for the next (or the waiting)
                  long poll; the scanner adds "EventSeqNum"
  POST /script    {"method": "GET", "path": "/api/config/settings",
                   "status": 429, "count": 1, "body": "...", "delay_ms": 0,
                   "length": 12}:
                  the next <count> requests that match (method "*" or
                  empty: any; path: a prefix of the path) get that answer
                  ("length": a Content-Length other than the body's, the
                  connection closed after it)
  POST /settings  the JSON text the settings GET answers
  POST /status    the JSON text the status GET answers
  POST /hold      {"max_ms": 2000}: the longest a long poll is held
  GET  /requests  every request received so far, in order: [{"method",
                  "path", "headers": [[name, value]...], "body", "tls",
                  "front"}]
  GET  /requests/lines  the same, one line each (see request_line)
  POST /clear     forgets the requests received
  POST /relay     the body is a whole HTTP request text from another front
                  end (the USB relay); the answer's body is the whole reply
                  text (status line, headers, empty line, body)
  GET  /waiting   {"polls": <long polls being held>}

The scanner itself (WebInterface) knows nothing of sockets: a front end
hands it (method, path, headers, body) and gets (status, headers, body).
"""
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

REASONS = {200: "OK", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
           408: "Request Timeout", 420: "Enhance Your Calm", 429: "Too Many Requests",
           500: "Internal Server Error"}

DEFAULT_SETTINGS = {
    "SystemStatus": {
        "USB_HOST_CONNECTED": "1", "ETH0_CARRIER_DETECTED": "1",
        "ETH0_IP_ADDRESS": "127.0.0.1", "WIFI_IP_ADDRESS": "",
        "ETH0_NETMASK": "255.0.0.0", "WIFI_NETMASK": "",
        "ETH0_MAC_ADDRESS": "02:00:00:00:00:01", "WIFI_MAC_ADDRESS": "",
        "WIFI_SIGNAL_STRENGTH": "0", "WIFI_LINK_QUALITY": "0", "WIFI_BITRATE": "",
        "WIFI_ESSID": "", "LOW_POWER_MODE": "0", "FLATBED_CONNECTED": "0",
        "SW_UPDATE_STATUS": "idle", "WIFI_MODE": "off", "ETH0_IP_MODE": "dhcp",
        "WIFI_STA_IP_MODE": "", "UserMode": "SINGLE", "HCC_ENABLE_SSL": "0",
        "Vid": "0x1234", "Pid": "0x5678", "Mfg": "FakeMaker", "Mdl": "FakeScanner",
        "DisplayName": "Fake Scanner", "HostName": "fakescanner", "SerialNum": "SN0001",
        "PlatformVersion": "1.0", "OCPGraphicFormat": "png", "OCPGraphicWidth": "64",
        "OCPGraphicHeight": "64",
    }
}


class WebInterface:
    """The scanner's behaviour, shared by every front end."""

    def __init__(self):
        self.lock = threading.Condition()
        self.requests = []
        self.scripts = []
        self.events = []
        self.registered = set()
        self.seq = 0
        self.polls = 0
        self.max_hold_ms = 60000
        self.settings = json.dumps(DEFAULT_SETTINGS)
        self.status = json.dumps(DEFAULT_SETTINGS)

    # -- the test's side
    def push(self, event):
        with self.lock:
            self.events.append(event)
            self.lock.notify_all()

    def script(self, entry):
        with self.lock:
            entry.setdefault("count", 1)
            self.scripts.append(entry)

    def _scripted(self, method, path):
        for entry in self.scripts:
            want = entry.get("method") or "*"
            if want != "*" and want != method:
                continue
            if not path.startswith(entry.get("path", "")):
                continue
            entry["count"] -= 1
            if entry["count"] <= 0:
                self.scripts.remove(entry)
            return entry
        return None

    # -- the scanner's side
    def handle(self, method, target, headers, body, tls=False, front="tcp"):
        """Answers one request: (status, [(name, value)], body bytes)."""
        url = urlsplit(target)
        path = url.path
        query = parse_qs(url.query, keep_blank_values=True)
        pcid = (query.get("PCID") or [""])[0]
        with self.lock:
            self.requests.append({"method": method, "path": target, "headers": headers,
                                  "body": body.decode("utf-8", "replace"), "tls": tls,
                                  "front": front})
            self.lock.notify_all()
            entry = self._scripted(method, path)
        if entry is not None:
            if entry.get("delay_ms"):
                time.sleep(entry["delay_ms"] / 1000.0)
            text = entry.get("body")
            if text is None:
                text = json.dumps({"error": entry["status"]})
            status, headers, data = self._json(entry["status"], text)
            if entry.get("length") is not None:
                # A hostile answer: its Content-Length is not its body's.
                headers.append(("Content-Length", str(entry["length"])))
                headers.append(("Connection", "close"))
            return status, headers, data
        if method == "GET" and path == "/api/config/settings":
            return self._json(200, self.settings)
        if method == "GET" and path == "/api/scanner/status":
            return self._json(200, self.status)
        if path == "/api/scanner/event":
            if method == "POST":
                return self._register(body)
            if method == "DELETE":
                with self.lock:
                    known = pcid in self.registered
                    self.registered.discard(pcid)
                return self._json(200 if known else 404, json.dumps({"Deleted": pcid}))
            if method == "GET":
                return self._long_poll(query)
        return self._json(404, json.dumps({"error": "not found"}))

    def _register(self, body):
        try:
            posted = json.loads(body.decode("utf-8", "replace") or "{}")
        except ValueError:
            return self._json(500, json.dumps({"error": "bad json"}))
        pcid = str(posted.get("PCID", ""))
        with self.lock:
            self.registered.add(pcid)
            seq = self.seq
        return self._json(200, json.dumps({"Registered": {"PCID": pcid, "EventSeqNum": str(seq)}}))

    def _long_poll(self, query):
        try:
            hold_ms = int((query.get("Timeout") or ["30"])[0]) * 1000
        except ValueError:
            hold_ms = 30000
        with self.lock:
            hold_ms = min(hold_ms, self.max_hold_ms)
            deadline = time.monotonic() + hold_ms / 1000.0
            self.polls += 1
            self.lock.notify_all()
            try:
                while not self.events:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return self._json(408, json.dumps({"EventSeqNum": "skip"}))
                    self.lock.wait(left)
                event = dict(self.events.pop(0))
                self.seq += 1
                event.setdefault("EventSeqNum", str(self.seq))
            finally:
                self.polls -= 1
        return self._json(200, json.dumps(event))

    @staticmethod
    def _json(status, text):
        data = text.encode() if isinstance(text, str) else text
        return status, [("Content-Type", "application/json"), ("Status", str(status))], data

    @staticmethod
    def reply_text(status, headers, data):
        lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
        lines += ["%s: %s" % (k, v) for k, v in headers]
        if not any(k.lower() == "content-length" for k, _ in headers):
            lines.append("Content-Length: %d" % len(data))
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + data


def request_line(request):
    """One request as a line of tab-separated fields, each but the flags in
    hex: method, path, tls (0/1), front, headers ("name: value" lines), body."""
    head = "".join("%s: %s\n" % (k, v) for k, v in request["headers"])
    return "\t".join([request["method"].encode().hex(), request["path"].encode().hex(),
                      "1" if request["tls"] else "0", request["front"].encode().hex(),
                      head.encode().hex(), request["body"].encode().hex()]) + "\n"


def parse_request(raw):
    """(method, target, headers, body) of a whole HTTP request text."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    method = parts[0] if parts else ""
    target = parts[1] if len(parts) > 1 else "/"
    if "://" in target:
        target = "/" + target.split("://", 1)[1].partition("/")[2]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name.strip(), value.strip()])
    for name, value in headers:
        if name.lower() == "content-length":
            body = body[: int(value or "0")]
    return method, target, headers, body


SCANNER = WebInterface()


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes: without this the body
    # waits for the client's delayed acknowledgement, as no scanner makes it.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        status, headers, data = SCANNER.handle(
            self.command, self.path, [[k, v] for k, v in self.headers.items()], body,
            tls=isinstance(self.connection, ssl.SSLSocket))
        try:
            self.send_response(status, REASONS.get(status))
            for name, value in headers:
                self.send_header(name, value)
            if not any(k.lower() == "content-length" for k, _ in headers):
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = _handle
    do_POST = _handle
    do_DELETE = _handle


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def _answer(self, data, ctype="application/json"):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/requests":
            with SCANNER.lock:
                text = json.dumps(SCANNER.requests)
            self._answer(text.encode())
        elif self.path == "/requests/lines":
            with SCANNER.lock:
                text = "".join(request_line(r) for r in SCANNER.requests)
            self._answer(text.encode(), "text/plain")
        elif self.path == "/waiting":
            with SCANNER.lock:
                text = json.dumps({"polls": SCANNER.polls})
            self._answer(text.encode())
        else:
            self._answer(b"{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        if self.path == "/push":
            SCANNER.push(json.loads(body or b"{}"))
        elif self.path == "/script":
            SCANNER.script(json.loads(body))
        elif self.path == "/settings":
            SCANNER.settings = body.decode()
        elif self.path == "/status":
            SCANNER.status = body.decode()
        elif self.path == "/hold":
            SCANNER.max_hold_ms = int(json.loads(body).get("max_ms", 60000))
        elif self.path == "/clear":
            with SCANNER.lock:
                SCANNER.requests = []
        elif self.path == "/relay":
            method, target, headers, req_body = parse_request(body)
            status, rheaders, data = SCANNER.handle(method, target, headers, req_body, front="usb")
            self._answer(WebInterface.reply_text(status, rheaders, data), "application/octet-stream")
            return
        self._answer(b"{}")


class TlsServer(ThreadingHTTPServer):
    """The handshake runs on the request's own thread, so that a client that
    never finishes it holds up no one else."""

    context = None

    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


def serve(server):
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    plain = serve(ThreadingHTTPServer(("127.0.0.1", 0), ApiHandler))
    tls = 0
    if len(sys.argv) >= 3:
        server = TlsServer(("127.0.0.1", 0), ApiHandler)
        server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.context.load_cert_chain(sys.argv[1], sys.argv[2])
        tls = serve(server)
    control = serve(ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler))
    print("PORTS %d %d %d" % (plain, tls, control), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
