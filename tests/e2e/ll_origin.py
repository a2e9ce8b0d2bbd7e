#!/usr/bin/env python3
"""A low-latency HLS origin of our own: fMP4 parts of 0.5 s published as
time passes, 2 s segments made of four parts, blocking playlist reloads.

usage: ll_origin.py PORT PARTS_DIR LOG
PARTS_DIR holds init.mp4 and part_0.m4s ... (ffmpeg's 0.5 s fragments).
The stream starts 6 s before the origin does, so a player can join at once.
Part k is published once it is complete, at start + 0.5 * (k + 1).

  /live/index.m3u8[?_HLS_msn=M[&_HLS_part=P]]  held until segment M (or its
                                               part P) is published
  /live/init.mp4, /live/part_K.m4s             a part not yet published is
                                               held until it is (preload hints)
  /live/seg_S.m4s                              the four parts of segment S
Each segment carries EXT-X-PROGRAM-DATE-TIME: the wall time its first frame
was "captured", so a player's playing date tells its latency. Every request
is logged with its X-Forwarded-For (how relayed requests are told apart).
"""
import datetime
import http.server
import os
import re
import sys
import threading
import time
import urllib.parse

PART = 0.5
PARTS_PER_SEG = 4
WINDOW = 5          # complete segments listed
HOLD_MAX = 6.0      # three target durations

port, parts_dir, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
start = time.time() - 6.0
total_parts = len([f for f in os.listdir(parts_dir) if re.fullmatch(r"part_\d+\.m4s", f)])
log_lock = threading.Lock()


def published(now=None):
    """Parts published so far."""
    n = int(((now or time.time()) - start) / PART)
    return max(0, min(n, total_parts))


def wait_until(pred):
    end = time.time() + HOLD_MAX
    while not pred():
        left = end - time.time()
        if left <= 0:
            return False
        time.sleep(min(0.02, left))
    return True


def pdt(seg):
    t = datetime.datetime.fromtimestamp(start + seg * PART * PARTS_PER_SEG, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def playlist():
    p = published()
    segs = p // PARTS_PER_SEG
    first = max(0, segs - WINDOW)
    out = ["#EXTM3U", "#EXT-X-VERSION:9", "#EXT-X-TARGETDURATION:2",
           "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.5",
           "#EXT-X-PART-INF:PART-TARGET=0.5", "#EXT-X-MEDIA-SEQUENCE:%d" % first,
           '#EXT-X-MAP:URI="init.mp4"']
    for s in range(first, segs + 1):
        parts = range(s * PARTS_PER_SEG, min(p, (s + 1) * PARTS_PER_SEG))
        if s == segs and not parts:
            break
        out.append("#EXT-X-PROGRAM-DATE-TIME:" + pdt(s))
        if s >= segs - 2:
            for k in parts:
                out.append('#EXT-X-PART:DURATION=0.5,URI="part_%d.m4s",INDEPENDENT=YES' % k)
        if s < segs:
            out += ["#EXTINF:2.000,", "seg_%d.m4s" % s]
    if p < total_parts:
        out.append('#EXT-X-PRELOAD-HINT:TYPE=PART,URI="part_%d.m4s"' % p)
    return ("\n".join(out) + "\n").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_OPTIONS(self):
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "*")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        with log_lock, open(log_path, "a") as f:
            f.write("%s xff=%s\n" % (self.path, self.headers.get("X-Forwarded-For", "-")))
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        path = u.path
        if path == "/live/index.m3u8":
            if "_HLS_msn" in q:
                msn = int(q["_HLS_msn"][0])
                part = int(q["_HLS_part"][0]) if "_HLS_part" in q else None
                need = msn * PARTS_PER_SEG + part + 1 if part is not None else (msn + 1) * PARTS_PER_SEG
                wait_until(lambda: published() >= min(need, total_parts))
            return self.send(200, playlist(), "application/vnd.apple.mpegurl")
        m = re.fullmatch(r"/live/(init\.mp4|part_(\d+)\.m4s|seg_(\d+)\.m4s)", path)
        if not m:
            return self.send(404, b"not found", "text/plain")
        if m.group(2) is not None:
            k = int(m.group(2))
            if k >= total_parts or not wait_until(lambda: published() > k):
                return self.send(404, b"not found", "text/plain")
            files = ["part_%d.m4s" % k]
        elif m.group(3) is not None:
            s = int(m.group(3))
            last = (s + 1) * PARTS_PER_SEG
            if last > total_parts or not wait_until(lambda: published() >= last):
                return self.send(404, b"not found", "text/plain")
            files = ["part_%d.m4s" % k for k in range(s * PARTS_PER_SEG, last)]
        else:
            files = ["init.mp4"]
        body = b"".join(open(os.path.join(parts_dir, f), "rb").read() for f in files)
        self.send(200, body, "video/mp4")


http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
