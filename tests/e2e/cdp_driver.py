#!/usr/bin/env python3
"""Drives Chromium over the DevTools protocol (standard library only).

Browser(PROFILE_DIR, SECS) attaches to the browser started with
--remote-debugging-port=0 and --user-data-dir=PROFILE_DIR. run_case(URL,
RESULT_FILE, SECS) opens URL in a browser context of its own (fresh cookies,
cache and connections, so one case cannot leave anything to the next),
records every response (URL, status, protocol, method, MIME type) and failed
load until the page has written RESULT_FILE (through its server) or the time
is up, then closes the context. Every wait is on an event, bounded by a
deadline.
"""
import base64
import json
import os
import socket
import struct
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


class CdpError(Exception):
    pass


class Recorder:
    """The network events of one page."""

    def __init__(self):
        self.requests, self.responses, self.failures = {}, [], []

    def _response(self, rid, r, type_):
        self.responses.append({"url": r["url"], "status": r["status"], "protocol": r.get("protocol", ""),
                               "mime": r.get("mimeType", ""), "type": type_,
                               "method": self.requests.get(rid, ("", ""))[0]})

    def event(self, meth, p):
        if meth == "Network.requestWillBeSent":
            red = p.get("redirectResponse")
            if red:   # the answer that redirected the previous hop
                self._response(p["requestId"], red, p.get("type", ""))
            self.requests[p["requestId"]] = (p["request"]["method"], p["request"]["url"])
        elif meth == "Network.responseReceived":
            self._response(p["requestId"], p["response"], p.get("type", ""))
        elif meth == "Network.loadingFailed":
            self.failures.append({"url": self.requests.get(p["requestId"], ("", ""))[1],
                                  "error": p.get("errorText"), "blocked": p.get("blockedReason"),
                                  "cors": p.get("corsErrorStatus")})

    def network(self):
        return {"responses": self.responses, "failures": self.failures}


class Browser:
    def __init__(self, profile, timeout):
        end = time.monotonic() + timeout
        port_file = os.path.join(profile, "DevToolsActivePort")
        lines = []
        while len(lines) < 2:
            if time.monotonic() > end:
                raise CdpError("the browser never opened its debugging port")
            if os.path.exists(port_file):
                lines = open(port_file).read().split()
            time.sleep(0.1)
        self.ws = WebSocket("ws://127.0.0.1:%s%s" % (lines[0], lines[1]), timeout=timeout)
        self.ws.s.settimeout(0.5)
        self.last_id = 0
        self.sessions = {}
        # The browser answers its version: it is ready for commands.
        self.version = self.call("Browser.getVersion", timeout=timeout).get("product", "")

    def _dispatch(self, m):
        rec = self.sessions.get(m.get("sessionId"))
        if rec and "method" in m:
            rec.event(m["method"], m.get("params", {}))

    def call(self, method, params=None, session=None, timeout=60):
        self.last_id += 1
        mid = self.last_id
        msg = {"id": mid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self.ws.send(msg)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = self.ws.recv()
            if m is None:
                continue
            if m.get("id") == mid:
                if "error" in m:
                    raise CdpError("%s: %s" % (method, m["error"]))
                return m.get("result", {})
            self._dispatch(m)
        raise CdpError("%s: no answer within %d s" % (method, timeout))

    def run_case(self, url, result, timeout):
        """Returns (the page reported in time, its network events)."""
        end = time.monotonic() + timeout
        ctx = self.call("Target.createBrowserContext", {"disposeOnDetach": True})["browserContextId"]
        try:
            target = self.call("Target.createTarget", {"url": "about:blank", "browserContextId": ctx})["targetId"]
            sess = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            rec = self.sessions[sess] = Recorder()
            self.call("Network.enable", session=sess)
            self.call("Page.navigate", {"url": url}, session=sess)
            done_at = None
            while True:
                now = time.monotonic()
                if done_at is None and os.path.exists(result):
                    done_at = now + 0.5       # a little longer for the last events
                if (done_at and now > done_at) or now > end:
                    break
                m = self.ws.recv()
                if m:
                    self._dispatch(m)
            self.sessions.pop(sess, None)
            return done_at is not None, rec.network()
        finally:
            self.call("Target.disposeBrowserContext", {"browserContextId": ctx})
