#!/usr/bin/env python3
"""Accepts TCP connections and closes them at once: a relay answering the latency probe, which times
a TCP connect to the relay's WireGuard port.

usage: tcp_acceptor.py LISTEN_IP PORT [LOG]     LOG: one line per connection, the prober's address
"""
import socket
import sys

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], int(sys.argv[2])))
listener.listen(64)
log = open(sys.argv[3] if len(sys.argv) > 3 else "/dev/null", "a", buffering=1)
while True:
    connection, peer = listener.accept()
    connection.close()
    log.write("%s %d\n" % peer)
