#!/usr/bin/env python3
"""Serves the player page (its own loopback origin) and takes its report.

usage: page_server.py PORT ROOT RESULT_FILE
GET serves files from ROOT; POST /result writes the body to RESULT_FILE
(first report wins); POST /log appends the body to RESULT_FILE.log.
"""
import http.server
import os
import sys

port, root, result = int(sys.argv[1]), sys.argv[2], sys.argv[3]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n)
        if self.path == "/result" and not os.path.exists(result):
            tmp = result + ".tmp"
            with open(tmp, "wb") as f:
                f.write(body)
            os.replace(tmp, result)
        elif self.path == "/log":
            with open(result + ".log", "ab") as f:
                f.write(body + b"\n")
        self.send_response(204)
        self.end_headers()

    def log_message(self, fmt, *args):
        sys.stderr.write("page: " + (fmt % args) + "\n")


http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
