#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, sends one request on each,
reads the whole answer and keeps the connections open and idle.

    idle_conns.py HOST PORT PATH N HOLD_SECONDS

Prints "ready answered=A failed=F" once every connection has been answered
(or has failed), holds them idle for HOLD_SECONDS while watching for
connections the server closes, then prints "done open=O closed=C".
Connections are opened in batches so that the listen backlog never
overflows (a dropped SYN would add seconds of retransmission).
"""
import errno
import selectors
import socket
import sys
import time

host, port, path, n, hold = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: keep-alive\r\n\r\n".encode()
BATCH = 500

sel = selectors.DefaultSelector()
answered = []
failed = 0


class Conn:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.buf = b""
        self.sent = False
        err = self.sock.connect_ex((host, port))
        if err not in (0, errno.EINPROGRESS):
            raise OSError(err, "connect")

    def complete(self):
        head, sep, body = self.buf.partition(b"\r\n\r\n")
        if not sep:
            return False
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v.strip())
        return len(body) >= length


def run_batch(count):
    global failed
    pending = 0
    for _ in range(count):
        try:
            c = Conn()
        except OSError:
            failed += 1
            continue
        sel.register(c.sock, selectors.EVENT_WRITE, c)
        pending += 1
    deadline = time.monotonic() + 30
    while pending and time.monotonic() < deadline:
        for key, ev in sel.select(timeout=1):
            c = key.data
            try:
                if not c.sent:
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, "connect")
                    c.sock.send(request)  # tiny: fits the send buffer at once
                    c.sent = True
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                    continue
                data = c.sock.recv(65536)
                if not data:
                    raise OSError("closed before the answer")
                c.buf += data
                if c.complete():
                    ok = c.buf.startswith(b"HTTP/1.1 200")
                    sel.unregister(c.sock)
                    pending -= 1
                    if ok:
                        c.buf = b""
                        answered.append(c)
                    else:
                        failed += 1
                        c.sock.close()
            except OSError:
                sel.unregister(c.sock)
                c.sock.close()
                pending -= 1
                failed += 1
    if pending:  # no answer within the deadline
        for key in list(sel.get_map().values()):
            sel.unregister(key.fileobj)
            key.fileobj.close()
        failed += pending


t0 = time.monotonic()
left = n
while left > 0:
    run_batch(min(BATCH, left))
    left -= BATCH
print(f"ready answered={len(answered)} failed={failed} secs={time.monotonic() - t0:.1f}", flush=True)

# Hold them idle; a readable socket now means the server closed it.
for c in answered:
    sel.register(c.sock, selectors.EVENT_READ, c)
closed = 0
end = time.monotonic() + hold
while time.monotonic() < end:
    for key, _ in sel.select(timeout=max(0.0, min(1.0, end - time.monotonic()))):
        try:
            data = key.fileobj.recv(65536)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            closed += 1
print(f"done open={len(answered) - closed} closed={closed}", flush=True)
