#!/usr/bin/env python3
"""An upstream that stalls mid-body: every request gets a 200 declaring
1,000,000 bytes, 1,000 of them are sent, then nothing more ever; the
connection stays open until this process ends.

    stall_upstream.py PORT
"""
import socket
import sys

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(1024)
held = []
while True:
    c, _ = srv.accept()
    try:
        c.recv(65536)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 1000)
    except OSError:
        pass
    held.append(c)
