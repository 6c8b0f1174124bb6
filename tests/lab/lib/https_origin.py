#!/usr/bin/python3
"""A local HTTPS origin for the ad-block lab: one page with an ad script and an ad banner.

https_origin.py CERT KEY PORT LOG ADDRESS -- serves on ADDRESS until killed; every request path goes to LOG.
"""
import http.server
import ssl
import sys

PAGE = b"""<!doctype html><html><head><title>lab page</title>
<script src="https://ad.doubleclick.net:%(port)d/ad.js"></script></head>
<body><h1>lab page</h1><div class="ad-banner">buy now</div><p id="content">content</p></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[4], "a") as log:
            log.write(self.headers.get("Host", "") + self.path + "\n")
        if self.path == "/ad.js":
            body, kind = b"document.title = 'ad ran';", "application/javascript"
        else:
            body, kind = PAGE % {b"port": int(sys.argv[3])}, "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server = http.server.ThreadingHTTPServer((sys.argv[5], int(sys.argv[3])), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
