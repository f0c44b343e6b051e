#!/usr/bin/env python3
"""Holds idle connections and open WebSocket streams on a REST listener, as
another process would, for rest_wrk.sh's HOLD run.

  rest_hold.py PORT IDLE STREAM_PATH TOKENS_FILE STREAMS_PER_TOKEN

IDLE connections are opened from 127.0.2.x (250 per address, under the
server's cap per address) and send nothing; each token in TOKENS_FILE (one a
line) opens STREAMS_PER_TOKEN streams on STREAM_PATH?token=... Prints
"holding I idle, S streams" once they are open, then holds them until killed
(an idle connection the server cuts is opened again).
"""
import base64
import os
import resource
import select
import signal
import socket
import sys

port, idle, path, tokens_file, per_token = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []


def open_idle(i):
    s = socket.socket()
    s.bind(("127.0.2.%d" % (1 + i // 250), 0))
    s.connect(("127.0.0.1", int(port)))
    return s


idlers = [open_idle(i) for i in range(idle)]

streams = 0
for token in open(tokens_file).read().split():
    for _ in range(per_token):
        s = socket.socket()
        s.bind(("127.0.3.%d" % (1 + streams // 250), 0))
        s.connect(("127.0.0.1", int(port)))
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET %s?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                   % (path, token, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            sys.exit("stream refused: %r" % head[:80])
        held.append(s)
        streams += 1

print("holding %d idle, %d streams" % (idle, streams), flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
# The server cuts a silent connection at its header deadline: each one cut is
# opened again at once, so the count stays.
poller = select.poll()
by_fd = {}
for i, s in enumerate(idlers):
    poller.register(s, select.POLLIN)
    by_fd[s.fileno()] = i
while True:
    for fd, _ in poller.poll(1000):
        i = by_fd.pop(fd)
        poller.unregister(fd)
        idlers[i].close()
        idlers[i] = open_idle(i)
        poller.register(idlers[i], select.POLLIN)
        by_fd[idlers[i].fileno()] = i
