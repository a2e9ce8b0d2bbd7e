#!/usr/bin/env python3
"""A small misbehaving upstream for the relay's fault tests.

Each path names a behaviour (see BEHAVIOURS). Every answer closes its
connection afterwards, so the relay pools nothing from this server and its
open descriptors can be compared before and after a test.

Run alone: fault_upstream.py PORT  (serves until killed)
"""
import socket
import sys
import threading
import time
import urllib.parse
import zlib

STALL_SECS = 8           # longer than the test's player waits
BIG_BYTES = 300 << 20    # the big segment, made on the fly
PLAYLIST = b"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg_001.ts\n#EXT-X-ENDLIST\n"
M3U8 = b"application/vnd.apple.mpegurl"


def pattern_block():
    # 64 KiB of a repeating byte pattern; the big body is this block repeated.
    return bytes(range(256)) * 256


def bomb_body():
    # A valid playlist start and then 128 MiB of comment lines, gzip'ed to
    # about 320 KB: decompressed it is twice the relay's playlist cap.
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    out = [z.compress(b"#EXTM3U\n")]
    line = b"#EXT-X-COMMENT-PADDING\n" * 2800  # ~64 KiB
    for _ in range(2048):
        out.append(z.compress(line))
    out.append(z.flush())
    return b"".join(out)


def many_lines_body():
    # 10 MB of the shortest segments there are, gzip'ed to about 20 KB: well
    # within the relay's playlist cap as text, but each line decodes to a
    # record of its own.
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    out = [z.compress(b"#EXTM3U\n#EXT-X-TARGETDURATION:1\n")]
    block = b"#EXTINF:1,\nx\n" * 10000
    for _ in range(77):
        out.append(z.compress(block))
    out.append(z.flush())
    return b"".join(out)


class Upstream:
    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.events = []          # (path, what) notes for the tests
        self.lock = threading.Lock()
        self._bomb = None
        self._many_lines = None
        self.stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def note(self, path, what):
        with self.lock:
            self.events.append((path, what))

    def bomb(self):
        with self.lock:
            if self._bomb is None:
                self._bomb = bomb_body()
            return self._bomb

    def many_lines(self):
        with self.lock:
            if self._many_lines is None:
                self._many_lines = many_lines_body()
            return self._many_lines

    def _accept(self):
        while not self.stop.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            c.settimeout(60)
            head = b""
            while b"\r\n\r\n" not in head:
                d = c.recv(4096)
                if not d:
                    return
                head += d
                if len(head) > 65536:
                    return
            path = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
            name = path.split("?", 1)[0].rsplit("/", 1)[-1]
            fn = BEHAVIOURS.get(name)
            if fn is None:
                c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            else:
                fn(self, c, path)
        except OSError as e:
            self.note("?", f"error {e}")
        finally:
            try:
                c.close()
            except OSError:
                pass


def head(c, ctype, extra=""):
    c.sendall(("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nConnection: close\r\n%s\r\n"
               % (ctype, extra)).encode())


def reset(c):
    # SO_LINGER with a zero time-out makes close() send a RST.
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    c.close()


def ok_playlist(u, c, path):
    head(c, M3U8.decode(), "Content-Length: %d\r\n" % len(PLAYLIST))
    c.sendall(PLAYLIST)


def ok_segment(u, c, path):
    body = pattern_block()
    head(c, "video/mp2t", "Content-Length: %d\r\n" % len(body))
    c.sendall(body)


def reset_body(u, c, path):
    head(c, "video/mp2t", "Content-Length: 1000000\r\n")
    c.sendall(pattern_block() * 2)
    time.sleep(0.3)
    reset(c)


def reset_playlist(u, c, path):
    head(c, M3U8.decode(), "Content-Length: 1000000\r\n")
    c.sendall(PLAYLIST[:-14])
    time.sleep(0.3)
    reset(c)


def wait_peer(u, c, path, secs):
    # Holds the connection for secs, noting whether the relay gives it up.
    c.settimeout(0.2)
    t0 = time.monotonic()
    while time.monotonic() - t0 < secs:
        try:
            if c.recv(4096) == b"":
                u.note(path, "peer closed after %.1fs" % (time.monotonic() - t0))
                return
        except socket.timeout:
            pass
        except OSError:
            u.note(path, "peer reset after %.1fs" % (time.monotonic() - t0))
            return
    u.note(path, "held %ds" % secs)


def stall_head(u, c, path):
    wait_peer(u, c, path, STALL_SECS)


def stall_body(u, c, path):
    head(c, "video/mp2t", "Content-Length: 1000000\r\n")
    c.sendall(pattern_block())
    wait_peer(u, c, path, STALL_SECS)


def close_head(u, c, path):
    c.close()


def bad_status(u, c, path):
    c.sendall(b"HTTP/1.1 2x0 Maybe\r\nContent-Length: 2\r\n\r\nhi")


def garbage_head(u, c, path):
    c.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http at all\r\n\r\n")


def endless_playlist(u, c, path):
    head(c, M3U8.decode(), "Transfer-Encoding: chunked\r\n")
    first = b"#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
    c.sendall(b"%x\r\n%s\r\n" % (len(first), first))
    chunk = b"#EXTINF:1.0,\nseg_001.ts\n" * 2700
    frame = b"%x\r\n%s\r\n" % (len(chunk), chunk)
    sent = 0
    try:
        while sent < (4 << 30):   # bounded: 4 GiB, far past the relay's cap
            c.sendall(frame)
            sent += len(chunk)
    except OSError:
        u.note(path, "peer gave up after %d MiB" % (sent >> 20))
        return
    u.note(path, "sent everything")


def gzip_bomb(u, c, path):
    body = u.bomb()
    head(c, M3U8.decode(), "Content-Encoding: gzip\r\nContent-Length: %d\r\n" % len(body))
    try:
        c.sendall(body)
    except OSError:
        u.note(path, "peer gave up")


def many_lines(u, c, path):
    body = u.many_lines()
    head(c, M3U8.decode(), "Content-Encoding: gzip\r\nContent-Length: %d\r\n" % len(body))
    try:
        c.sendall(body)
    except OSError:
        u.note(path, "peer gave up")


def redirect(u, c, path):
    # "redirect.ts?to=<escaped URL>[&status=301]": 302 (or the status given)
    # to that URL, as origins moving content to another host answer.
    query = urllib.parse.parse_qs(path.split("?", 1)[1] if "?" in path else "")
    to = query.get("to", ["/ok.ts"])[0]
    status = int(query.get("status", ["302"])[0])
    c.sendall(("HTTP/1.1 %d Moved\r\nLocation: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
               % (status, to)).encode())


LONG_CUE_FIRST = b"1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n"


def long_cue(u, c, path):
    # An SRT file with one cue line of 70,000 bytes between two ordinary cues.
    body = (LONG_CUE_FIRST + b"2\n00:00:03,000 --> 00:00:04,000\n" + b"x" * 70000 + b"\n\n"
            + b"3\n00:00:05,000 --> 00:00:06,000\nlast\n\n")
    head(c, "application/x-subrip", "Content-Length: %d\r\n" % len(body))
    try:
        c.sendall(body)
    except OSError:
        u.note(path, "peer gave up")


def big_segment(u, c, path):
    block = pattern_block()
    head(c, "video/mp2t", "Content-Length: %d\r\n" % BIG_BYTES)
    left = BIG_BYTES
    try:
        while left > 0:
            n = min(left, len(block))
            c.sendall(block[:n])
            left -= n
    except OSError:
        u.note(path, "peer gave up after %d MiB" % ((BIG_BYTES - left) >> 20))
        return
    u.note(path, "sent everything")


BEHAVIOURS = {
    "ok.m3u8": ok_playlist,
    "ok.ts": ok_segment,
    "reset_body.ts": reset_body,
    "reset_playlist.m3u8": reset_playlist,
    "stall_head.ts": stall_head,
    "stall_body.ts": stall_body,
    "close_head.ts": close_head,
    "bad_status.ts": bad_status,
    "garbage_head.ts": garbage_head,
    "endless.m3u8": endless_playlist,
    "bomb.m3u8": gzip_bomb,
    "many_lines.m3u8": many_lines,
    "big.ts": big_segment,
    "redirect.ts": redirect,
    "long_cue.srt": long_cue,
}

if __name__ == "__main__":
    up = Upstream(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    print(up.port, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
