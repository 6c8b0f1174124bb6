#!/usr/bin/env python3
"""The lab's stand-in for the two services the page probes: the connectivity check (GET /generate_204)
and the HTTP speed probe (GET /bytes/N, POST /post), over HTTPS with a lab certificate or plain HTTP. Every request
is one line in the log file, so a test can wait for the page's probes."""
import argparse
import http.server
import os
import re
import ssl
import sys

MAX_BYTES = 10 * 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self, status, body=b"", content_type="application/octet-stream"):
        self.send_response(status)
        # The page's origin is the window's own scheme.
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", "no-store")
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def do_GET(self):
        if self.path == "/generate_204":
            return self._answer(204)
        match = re.fullmatch(r"/bytes/(\d{1,9})", self.path)
        if match and int(match.group(1)) <= MAX_BYTES:
            return self._answer(200, os.urandom(int(match.group(1))))
        self._answer(404, b"not found", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if self.path != "/post" or length > MAX_BYTES:
            return self._answer(404, b"not found", "text/plain")
        self.rfile.read(length)
        self._answer(200, b'{"received":%d}' % length, "application/json")

    def do_OPTIONS(self):
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "GET, POST")
        self.send_header("Access-Control-Allow-Headers", "*")
        self.end_headers()

    def log_message(self, format, *args):
        self.server.log.write("%s %s\n" % (self.client_address[0], format % args))
        self.server.log.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", help="serve HTTPS with this certificate; plain HTTP without one")
    parser.add_argument("--key")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer((args.address, args.port), Handler)
    server.log = open(args.log, "a", buffering=1)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("probe service listening", flush=True, file=sys.stderr)
    server.serve_forever()


if __name__ == "__main__":
    main()
