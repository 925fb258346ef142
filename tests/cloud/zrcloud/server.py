"""The double's HTTPS server: TLS on 127.0.0.1 with the test certificate,
one thread per connection (the TLS handshake runs on that thread, so a silent
client holds up nobody), the request API under /dev/ and the test control
under /control/. The failure knobs are applied here, between the answer the
request API worked out and the bytes that go out.

Knob modes (value / code as given to /control/knob):
  err         200, plain "err=<value>" (+ "&errCode=<code>" when code is set)
  err_enc     200, the same list enciphered
  answer      200, <value> (a key=value text) enciphered
  http        status <code> (500 when 0), body <value>
  bad_body    200, a body that does not decipher (<value> when given)
  empty       200, empty body
  raw         200, <value> exactly
  leading_ws  the real answer with blanks and line breaks before it
  delay       the real answer after <value> ms
  stall       nothing at all for <value> s (30), then the connection closes
  stall_body  headers and half the body, then nothing for <value> s
  cut_body    headers announcing more than is sent, half the body, close
"""
import http.server
import socket
import socketserver
import ssl
import threading
from urllib.parse import urlsplit

from . import control, textcipher


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context, double):
        self.context = context
        self.double = double
        super().__init__(address, handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.settimeout(30)
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # a client that goes away mid-request is no error of the double


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZorvaneCloudDouble/1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        double = self.server.double
        parts = urlsplit(self.path)
        if parts.path.startswith("/control/"):
            status, body = control.handle(double, parts.path[len("/control/"):], parts.query)
            return self.send(status, body.encode("utf-8"))
        answer, entry = double.api.handle(parts.path, parts.query)
        knob = double.state.take_knob(entry.get("name", ""))
        status, body, behaviour = answer.status, self.answer_body(answer, double), None
        if knob is not None:
            entry["knob"] = knob.mode
            if knob.answer is not None:
                status, body = 200, textcipher.encrypt_text(double.state.key, knob.answer).encode("ascii")
            status, body, behaviour = self.apply_knob(knob, status, body, double)
        entry["status"] = status
        entry["answer"] = answer.text()
        double.state.record(entry)
        if behaviour == "stall":
            double.stop.wait(float(knob.value or 30))
            return self.close_now()
        if behaviour == "delay":
            double.stop.wait(float(knob.value or 1000) / 1000.0)
        if behaviour in ("cut_body", "stall_body"):
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body) + 1000))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[: max(1, len(body) // 2)])
            self.wfile.flush()
            if behaviour == "stall_body":
                double.stop.wait(float(knob.value or 30))
            return self.close_now()
        self.send(status, body)

    def answer_body(self, answer, double):
        if answer.plain is not None:
            return answer.plain.encode("utf-8")
        return textcipher.encrypt_text(double.state.key, answer.text()).encode("ascii")

    def apply_knob(self, knob, status, body, double):
        mode, value, code = knob.mode, knob.value, knob.code
        if mode == "err":
            return 200, ("err=%s%s" % (value, "&errCode=%d" % code if code else "")).encode("utf-8"), None
        if mode == "err_enc":
            plain = "err=%s%s" % (value, "&errCode=%d" % code if code else "")
            return 200, textcipher.encrypt_text(double.state.key, plain).encode("ascii"), None
        if mode == "answer":
            return 200, textcipher.encrypt_text(double.state.key, value).encode("ascii"), None
        if mode == "http":
            return code or 500, (value or "failure").encode("utf-8"), None
        if mode == "bad_body":
            return 200, (value or "this is not an enciphered answer").encode("utf-8"), None
        if mode == "empty":
            return 200, b"", None
        if mode == "raw":
            return 200, value.encode("utf-8"), None
        if mode == "leading_ws":
            return status, b" \r\n \n" + body, None
        if mode in ("stall", "delay", "cut_body", "stall_body"):
            return status, body, mode
        return status, body, None

    def send(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def close_now(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def start_https(double, cert_file, key_file, port=0, host="127.0.0.1"):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_file, key_file)
    server = _Server((host, port), _Handler, context, double)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    thread.start()
    return server
