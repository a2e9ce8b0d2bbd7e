#!/usr/bin/env python3
"""An origin that serves files only to requests with the right headers, the
way CDNs guard streams with Referer and User-Agent checks.

usage: header_origin.py PORT ROOT RULES LOG
  RULES  JSON list of [path prefix, {header: value}]: a request whose path
         starts with the prefix (the first that matches) is answered 403
         unless every header has exactly that value; paths no rule names
         are served to anyone.
  LOG    one line per request: "METHOD PATH STATUS xff=X-Forwarded-For"

Files come from ROOT as Python's standard file server serves them (HTTP/1.1
with keep-alive, whole files, types by extension).
"""
import http.server
import json
import sys

port, root, rules_file, log_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
with open(rules_file) as f:
    RULES = json.load(f)
LOG = open(log_file, "a", buffering=1)

http.server.SimpleHTTPRequestHandler.extensions_map.update({
    ".m3u8": "application/vnd.apple.mpegurl", ".m3u": "audio/x-mpegurl", ".ts": "video/mp2t",
    ".m4s": "video/iso.segment", ".mp4": "video/mp4", ".key": "application/octet-stream",
})


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def allowed(self):
        path = self.path.split("?", 1)[0]
        for prefix, need in RULES:
            if path.startswith(prefix):
                return all(self.headers.get(k) == v for k, v in need.items())
        return True

    def send_head(self):
        if not self.allowed():
            body = b"these headers do not open this stream\n"
            self.send_response(403)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            return None
        return super().send_head()

    def log_request(self, code="-", size="-"):
        LOG.write("%s %s %s xff=%s\n" % (self.command, self.path, code, self.headers.get("X-Forwarded-For", "")))

    def log_message(self, fmt, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
