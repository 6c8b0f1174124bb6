#!/usr/bin/python3
"""The IP-geolocation service for a lab client: one fixed place on loopback, on a port of the kernel's
choice, written to PORT_FILE.   usage: geolocation_service.py PORT_FILE"""
import http.server
import json
import sys

PLACE = {"lat": 48.85, "lon": 2.35, "city": "Paris", "countryCode": "FR"}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps(PLACE).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as out:
    out.write(f"{server.server_port}\n")
server.serve_forever()
