#!/usr/bin/env python3
"""N concurrent downloads of one URL path, each read at a limited rate.

    downloads.py HOST PORT PATH N RATE_BYTES_PER_SEC SECONDS

Every connection sends one GET and reads its answer at RATE bytes/s at most
(0: as fast as possible, restarting the download when it completes) for
SECONDS, then all connections are closed, mid-body or not. A slow reader
keeps the server's socket buffers full, so a server without back-pressure
has to hold the rest of the body in memory.

Prints "started=N complete=C bytes=B failed=F status=<first status line>".
"""
import selectors
import socket
import sys
import time

host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
n, rate, secs = int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
TICK = 0.05

sel = selectors.DefaultSelector()
total = 0
complete = 0
failed = 0
first_status = ""


class Conn:
    def __init__(self):
        self.sock = socket.create_connection((host, port))
        # A small receive window makes a slow reader visible to the server.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.sock.setblocking(False)
        self.start()

    def start(self):
        self.sock.send(request)
        self.head = b""
        self.left = None  # body bytes still expected
        self.budget = 0.0


def on_data(c, data):
    """Accounts for received bytes; True once the answer is complete."""
    global total, first_status
    total += len(data)
    if c.left is None:
        c.head += data
        h, sep, rest = c.head.partition(b"\r\n\r\n")
        if not sep:
            return False
        if not first_status:
            first_status = h.split(b"\r\n", 1)[0].decode(errors="replace")
        c.left = 0
        for line in h.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                c.left = int(v.strip())
        c.left -= len(rest)
    else:
        c.left -= len(data)
    return c.left <= 0


conns = []
for _ in range(n):
    try:
        c = Conn()
    except OSError:
        failed += 1
        continue
    conns.append(c)
    sel.register(c.sock, selectors.EVENT_READ, c)

end = time.monotonic() + secs
last = time.monotonic()
while time.monotonic() < end and sel.get_map():
    now = time.monotonic()
    if rate > 0:
        for c in conns:
            c.budget = min(c.budget + rate * (now - last), rate)  # at most one second of burst
    last = now
    for key, _ in sel.select(timeout=TICK):
        c = key.data
        want = 262144 if rate <= 0 else int(c.budget)
        if want <= 0:
            continue
        try:
            data = c.sock.recv(min(want, 262144))
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if not data:
            sel.unregister(c.sock)
            c.sock.close()
            failed += 1
            continue
        c.budget -= len(data)
        if on_data(c, data):
            complete += 1
            c.start()
    if rate > 0:
        time.sleep(TICK)  # let the budgets refill; the selector would spin

for c in conns:
    try:
        c.sock.close()
    except OSError:
        pass
print(f"started={len(conns)} complete={complete} bytes={total} failed={failed} status={first_status!r}", flush=True)
