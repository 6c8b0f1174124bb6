#!/usr/bin/env python3
"""The lab's DNS server: answers every A query with one fixed address (TTL 5), anything else with an
empty NOERROR answer. Queries with a single question only; others are ignored.

usage: dns_responder.py LISTEN_IP ANSWER_IP
"""
import socket
import struct
import sys


def question_end(message):
    offset = 12
    while offset < len(message):
        length = message[offset]
        if length == 0:
            return offset + 5  # zero byte, QTYPE, QCLASS
        if length >= 0xC0:
            return None
        offset += 1 + length
    return None


def answer(query, address):
    if len(query) < 12 or query[2] & 0x80 or struct.unpack("!H", query[4:6])[0] != 1:
        return None
    end = question_end(query)
    if end is None or end > len(query):
        return None
    qtype = struct.unpack("!H", query[end - 4:end - 2])[0]
    header = query[0:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if qtype == 1 else 0, 0, 0)
    reply = header + query[12:end]
    if qtype == 1:
        reply += struct.pack("!HHHIH", 0xC00C, 1, 1, 5, 4) + socket.inet_aton(address)
    return reply


def main():
    listen_ip, answer_ip = sys.argv[1], sys.argv[2]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((listen_ip, 53))
    while True:
        query, sender = server.recvfrom(4096)
        reply = answer(query, answer_ip)
        if reply is not None:
            server.sendto(reply, sender)


if __name__ == "__main__":
    main()
