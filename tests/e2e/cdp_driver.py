#!/usr/bin/env python3
"""Drives Chromium over the DevTools protocol (standard library only).

usage: cdp_driver.py PROFILE_DIR URL RESULT_FILE TIMEOUT_SECS NETWORK_OUT

Waits for the browser started with --remote-debugging-port=0 and
--user-data-dir=PROFILE_DIR, attaches to its first page, enables network
events, opens URL and records every response (URL, status, protocol, method)
until the page has written RESULT_FILE (through its server) or the time is up.
The list goes to NETWORK_OUT as JSON. Exits 1 when the browser cannot be
reached, 2 on time-out.
"""
import base64
import json
import os
import socket
import struct
import sys
import time
import urllib.request


class WebSocket:
    def __init__(self, url, timeout=10):
        assert url.startswith("ws://")
        hostport, _, path = url[5:].partition("/")
        host, _, port = hostport.partition(":")
        self.s = socket.create_connection((host, int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n" % (path, hostport, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            d = self.s.recv(4096)
            if not d:
                raise OSError("websocket handshake: connection closed")
            head += d
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise OSError("websocket handshake refused: %r" % head[:200])
        self.buf = head.split(b"\r\n\r\n", 1)[1]

    def send(self, obj):
        data = json.dumps(obj).encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            hdr = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            hdr = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            hdr = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        self.s.sendall(hdr + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _read(self, n):
        while len(self.buf) < n:
            d = self.s.recv(1 << 16)
            if not d:
                raise OSError("websocket closed")
            self.buf += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        """One message (text), or None on a read time-out."""
        msg = b""
        try:
            while True:
                b0, b1 = self._read(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self._read(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._read(8))[0]
                if b1 & 0x80:
                    mask = self._read(4)
                    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._read(n)))
                else:
                    payload = self._read(n)
                op = b0 & 0x0F
                if op == 8:
                    raise OSError("websocket closed by the browser")
                if op in (9, 10):      # ping / pong: ignore
                    continue
                msg += payload
                if b0 & 0x80:
                    return json.loads(msg)
        except socket.timeout:
            return None


def main():
    profile, url, result, timeout, out = sys.argv[1:6]
    end = time.monotonic() + float(timeout)
    port_file = os.path.join(profile, "DevToolsActivePort")
    while not os.path.exists(port_file) or not open(port_file).read().strip():
        if time.monotonic() > end:
            print("cdp: the browser never opened its debugging port", file=sys.stderr)
            sys.exit(1)
        time.sleep(0.1)
    port = int(open(port_file).read().split()[0])
    pages = []
    while not pages:
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=10) as r:
            pages = [t for t in json.load(r) if t.get("type") == "page"]
        if not pages:
            if time.monotonic() > end:
                sys.exit(1)
            time.sleep(0.2)
    ws = WebSocket(pages[0]["webSocketDebuggerUrl"])
    ws.s.settimeout(0.5)
    ws.send({"id": 1, "method": "Network.enable"})
    ws.send({"id": 2, "method": "Page.navigate", "params": {"url": url}})
    requests, responses, failures = {}, [], []
    done_at = None
    while True:
        now = time.monotonic()
        if done_at is None and os.path.exists(result):
            done_at = now + 0.5       # a little longer for the last events
        if (done_at and now > done_at) or now > end:
            break
        m = ws.recv()
        if not m:
            continue
        meth, p = m.get("method"), m.get("params", {})
        if meth == "Network.requestWillBeSent":
            red = p.get("redirectResponse")
            if red:   # the answer that redirected the previous hop
                responses.append({"url": red["url"], "status": red["status"],
                                  "protocol": red.get("protocol", ""),
                                  "method": requests.get(p["requestId"], ("", ""))[0], "type": p.get("type", "")})
            requests[p["requestId"]] = (p["request"]["method"], p["request"]["url"])
        elif meth == "Network.responseReceived":
            r = p["response"]
            responses.append({"url": r["url"], "status": r["status"], "protocol": r.get("protocol", ""),
                              "method": requests.get(p["requestId"], ("", ""))[0], "type": p.get("type", "")})
        elif meth == "Network.loadingFailed":
            failures.append({"url": requests.get(p["requestId"], ("", ""))[1],
                             "error": p.get("errorText"), "blocked": p.get("blockedReason"),
                             "cors": p.get("corsErrorStatus")})
    with open(out, "w") as f:
        json.dump({"responses": responses, "failures": failures}, f, indent=1)
    sys.exit(0 if done_at else 2)


if __name__ == "__main__":
    main()
