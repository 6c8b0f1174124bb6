#!/usr/bin/env python3
"""The window's end of the channel, for the lab: starts pellora-core on a socket pair, signs in and
connects, then ends the core one way and checks that it ran its orderly shutdown in time and left
routes and DNS as they were.

usage: core_channel.py CORE LOG ENDING EMAIL PASSWORD
  ENDING  unread-sigterm  the window stops reading while requests pile up; then SIGTERM
          overlong-line   a request line of 4 MiB + 1 bytes
exit 0 pass, 1 failed (the reason on stderr)
"""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

MAX_LINE = 4 * 1024 * 1024
# disconnect (5 s) and shut_down_connection (5 s) bound the shutdown; the rest is room.
SHUTDOWN_BOUND = 20


def fail(text):
    print(f"core-channel: FAILED: {text}", file=sys.stderr)
    sys.exit(1)


def system_state():
    routes = subprocess.run(["ip", "route", "show"], capture_output=True, text=True, check=True).stdout
    with open("/etc/resolv.conf") as resolv:
        return routes, resolv.read()


class Window:
    def __init__(self, core, log):
        self.sock, theirs = socket.socketpair()
        self.log = log
        with open(log, "wb") as out:
            self.core = subprocess.Popen([core], stdin=theirs, stdout=out, stderr=out, close_fds=True)
        theirs.close()
        self.buffer = b""
        self.next_id = 1

    def line(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                fail("the core did not answer in time")
            chunk = self.sock.recv(65536)
            if not chunk:
                fail(f"the channel ended; the core's log:\n{self.log_text()}")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def request(self, command, args=None, seconds=60):
        request_id, self.next_id = self.next_id, self.next_id + 1
        self.sock.sendall(json.dumps({"id": request_id, "command": command, "args": args or {}}).encode() + b"\n")
        deadline = time.monotonic() + seconds
        while True:
            message = self.line(deadline)
            if message.get("id") == request_id:
                if not message["ok"]:
                    fail(f"{command}: {message['error']}")
                return message["value"]

    def log_text(self):
        with open(self.log, errors="replace") as log:
            return log.read()[-4000:]

    def wait_for_exit(self, why):
        started = time.monotonic()
        try:
            status = self.core.wait(SHUTDOWN_BOUND)
        except subprocess.TimeoutExpired:
            self.core.kill()
            self.core.wait()
            fail(f"the core was still running {SHUTDOWN_BOUND} s after {why}; its log:\n{self.log_text()}")
        if status != 0:
            fail(f"the core ended with {status} after {why}; its log:\n{self.log_text()}")
        if "Shutting down" not in self.log_text():
            fail(f"no orderly shutdown after {why}; its log:\n{self.log_text()}")
        print(f"core-channel: ok   the core ended with 0 {time.monotonic() - started:.1f} s after {why}")


def fill_until_unread(window):
    """Requests without reading a single answer, until the core stops taking them."""
    window.sock.setblocking(False)
    request = json.dumps({"id": 0, "command": "get_connection_status", "args": {}}).encode() + b"\n"
    sent = 0
    pending = b""
    stalled_since = None
    while stalled_since is None or time.monotonic() - stalled_since < 2:
        try:
            pending = pending or request
            pending = pending[window.sock.send(pending):]
            sent += 1
            stalled_since = None
        except BlockingIOError:
            stalled_since = stalled_since or time.monotonic()
            time.sleep(0.05)
        if sent > 200000:
            fail("the core took 200,000 requests without its answers being read")
    print(f"core-channel: ok   the core stopped taking requests after about {sent}, none of their answers read")


def send_overlong(window):
    def flood():
        try:
            window.sock.sendall(b"x" * (MAX_LINE + 1) + b"\n")
        except OSError:
            pass  # the core stopped reading: that is the point
    sender = threading.Thread(target=flood, daemon=True)
    sender.start()
    return sender


def main():
    core, log, ending, email, password = sys.argv[1:6]
    before = system_state()
    window = Window(core, log)
    if window.line(time.monotonic() + 30) != {"ready": True}:
        fail("the core's first line is not its ready line")
    window.request("login", {"email": email, "password": password})
    window.request("fetch_servers")
    window.request("connect")
    if "pellora0" not in system_state()[0]:
        fail("no route through pellora0 while connected")
    print("core-channel: ok   connected, routes through pellora0")

    if ending == "unread-sigterm":
        fill_until_unread(window)
        window.core.send_signal(signal.SIGTERM)
        window.wait_for_exit("SIGTERM with the window not reading")
    elif ending == "overlong-line":
        send_overlong(window)
        window.wait_for_exit("a request line of 4 MiB + 1 bytes")
    else:
        fail(f"unknown ending {ending}")

    after = system_state()
    if after[0] != before[0]:
        fail(f"routes not restored:\n{after[0]}\nwere:\n{before[0]}")
    if after[1] != before[1]:
        fail(f"resolv.conf not restored:\n{after[1]}\nwas:\n{before[1]}")
    print("core-channel: ok   routes and resolv.conf as before")


if __name__ == "__main__":
    main()
