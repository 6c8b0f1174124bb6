#!/usr/bin/env python3
"""Accepts TCP connections and closes them at once: a relay answering the latency probe, which times
a TCP connect to the relay's WireGuard port.

usage: tcp_acceptor.py LISTEN_IP PORT
"""
import socket
import sys

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], int(sys.argv[2])))
listener.listen(64)
while True:
    connection, _ = listener.accept()
    connection.close()
