#!/usr/bin/env python3
"""hls.js plays a 30 s stream through the balancer while one of the relays
behind it is killed (SIGKILL) once playback is under way.

usage: balancer_browser.py MODE LB UPSTREAM PAGE_ORIGIN RESULT_DIR PROFILE RELAY_PIDS STATS
  MODE        haproxy | nginx
  LB          the balancer's relay base URL (http://127.0.0.1:PORT/zelvo/proxy)
  RELAY_PIDS  the relays' process ids, comma separated; the second is killed
  STATS       HAProxy's stats socket ("-" for nginx)

Passes when the video plays on to several seconds past the kill with no
fatal hls.js error (the player buffers only 4 s ahead, so it keeps fetching
segments through the balancer after the kill), and, behind HAProxy, when
HAProxy marks the killed relay DOWN.
"""
import json
import os
import signal
import socket
import sys
import time
import urllib.parse

import cdp_driver

CASE_SECS = 150     # on a busy machine; an idle one needs about 20
KILL_AT = 2.0       # playback seconds before the kill
AFTER_KILL = 6.0    # playback seconds the video must go on after it
WANT = 18           # the page reports once playback passed this


def haproxy_status(sock_path, server):
    """The status column of `show stat` for SERVER of backend relays."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    s.connect(sock_path)
    s.sendall(b"show stat\n")
    data = b""
    while True:
        d = s.recv(65536)
        if not d:
            break
        data += d
    s.close()
    lines = data.decode().splitlines()
    head = lines[0].lstrip("# ").split(",")
    for line in lines[1:]:
        row = dict(zip(head, line.split(",")))
        if row.get("pxname") == "relays" and row.get("svname") == server:
            return row.get("status", "")
    return "?"


def main():
    mode, lb, upstream, page_origin, results, profile, pids, stats = sys.argv[1:9]
    pids = [int(p) for p in pids.split(",")]
    victim = pids[1]          # relay2 in the balancer's list
    try:
        browser = cdp_driver.Browser(profile, 90)
    except (OSError, cdp_driver.CdpError) as e:
        sys.exit("could not drive chromium: %s" % e)
    print("browser: %s" % browser.version, file=sys.stderr)

    killed = {}

    def tick(b, sess):
        if killed:
            return
        try:   # the page may still be loading (no video yet, or no context)
            t = b.evaluate(sess, "(document.getElementById('v') || {}).currentTime")
        except cdp_driver.CdpError:
            return
        if t is not None and t >= KILL_AT:
            os.kill(victim, signal.SIGKILL)
            killed.update(at=t, wall=time.monotonic())
            print("killed relay %d at playback %.2f s" % (victim, t), file=sys.stderr)

    src = lb + "/" + urllib.parse.quote(upstream + "/long/index.m3u8", safe="")
    q = {"player": "hlsjs", "case": "failover", "src": src, "want": WANT, "buffer": 4}
    url = page_origin + "/index.html?" + urllib.parse.urlencode(q)
    result = os.path.join(results, "failover.json")
    t0 = time.monotonic()
    ok, net = browser.run_case(url, result, CASE_SECS, tick=tick)
    secs = time.monotonic() - t0
    logf = os.path.join(results, "failover.log")
    if os.path.exists(logf):
        for line in open(logf):
            print("  page: %s" % line.rstrip(), file=sys.stderr)

    problems = []
    if not killed:
        problems.append("playback never reached %.1f s: no relay was killed" % KILL_AT)
    if not ok:
        problems.append("no report from the page within %d s" % CASE_SECS)
        r = {}
    else:
        r = json.load(open(result))
        if not r.get("ok"):
            problems.append("player: %s" % r.get("why"))
    t = r.get("currentTime", 0)
    if killed and t < killed["at"] + AFTER_KILL:
        problems.append("played to %.2f s, only %.2f s past the kill" % (t, t - killed["at"]))
    fatal = [e for e in r.get("errors", []) if e.get("fatal")]
    if fatal:
        problems.append("fatal hls.js errors: %s" % fatal)
    segs = [x for x in net["responses"] if x["url"].startswith(lb + "/") and "seg_" in x["url"]]
    bad = [x for x in net["responses"] if x["status"] >= 400]
    print("played to %.2f s in %.1f s; %d segment answers; answers >= 400: %s; non-fatal errors: %s" % (
        t, secs, len(segs), [(x["status"], x["url"][-50:]) for x in bad][:5],
        [e.get("details") for e in r.get("errors", [])]), file=sys.stderr)

    if mode == "haproxy" and killed:
        # HAProxy's checks (every 300 ms here, 2 misses) take the relay out.
        end, status = time.monotonic() + 60, "?"
        while time.monotonic() < end:
            status = haproxy_status(stats, "relay2")
            if status.startswith("DOWN"):
                break
            time.sleep(0.3)
        others = [haproxy_status(stats, s) for s in ("relay1", "relay3")]
        print("HAProxy: relay2 %s, relay1/relay3 %s" % (status, others), file=sys.stderr)
        if not status.startswith("DOWN"):
            problems.append("HAProxy shows the killed relay as %s, not DOWN" % status)
        if any(not s.startswith("UP") for s in others):
            problems.append("HAProxy shows the live relays as %s" % others)
    if problems:
        sys.exit("FAIL:\n    " + "\n    ".join(problems))


if __name__ == "__main__":
    main()
