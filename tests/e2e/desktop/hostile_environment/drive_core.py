"""Starts pellora-core on a channel as pkexec would (no window), asks for the update check, then
closes the channel and expects the orderly shutdown's exit status 0."""
import json
import socket
import subprocess
import sys

ours, theirs = socket.socketpair()
core = subprocess.Popen([sys.argv[1]], stdin=theirs, stdout=theirs)
theirs.close()
ours.settimeout(30)
reader = ours.makefile("rb")
ready = json.loads(reader.readline())
assert ready == {"ready": True}, ready
ours.sendall(b'{"id":1,"command":"check_for_updates","args":{}}\n')
while True:
    line = json.loads(reader.readline())
    if line.get("id") == 1:
        print("answer", json.dumps(line), flush=True)
        break
# The file object holds the socket open; the core must see the end of the channel now.
reader.close()
ours.close()
sys.exit(core.wait(timeout=30))
