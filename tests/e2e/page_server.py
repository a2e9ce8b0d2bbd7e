#!/usr/bin/env python3
"""Serves the player page (its own loopback origin) and takes its reports.

usage: page_server.py PORT ROOT RESULT_DIR
GET serves files from ROOT; POST /result/NAME writes the body to
RESULT_DIR/NAME.json (first report wins); POST /log/NAME appends the body to
RESULT_DIR/NAME.log.
"""
import http.server
import os
import re
import sys

port, root, results = int(sys.argv[1]), sys.argv[2], sys.argv[3]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n)
        m = re.fullmatch(r"/(result|log)/([A-Za-z0-9_-]+)", self.path)
        if m and m.group(1) == "result":
            out = os.path.join(results, m.group(2) + ".json")
            if not os.path.exists(out):
                with open(out + ".tmp", "wb") as f:
                    f.write(body)
                os.replace(out + ".tmp", out)
        elif m:
            with open(os.path.join(results, m.group(2) + ".log"), "ab") as f:
                f.write(body + b"\n")
        self.send_response(204 if m else 404)
        self.end_headers()

    def log_message(self, fmt, *args):
        sys.stderr.write("page: " + (fmt % args) + "\n")


http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
