#!/usr/bin/env python3
"""hls.js cases on modern streams through a lossless relay (lowlatency_test.sh).

usage: lowlatency_browser.py latency|interstitials RELAY PAGE_ORIGIN RESULTS PROFILE TMP [UPSTREAM NGINX_LOG]

latency: for each of "direct" and "relay", a fresh ll_origin.py is started and
the page plays its live playlist in low-latency mode, then samples its
latency (wall clock minus the playing date). Passes when both played with
blocking reloads and parts, every request of the relay case went through
the relay, and the relay's median latency is within 0.5 s of the direct one.

interstitials: the page plays the primary VOD through the relay until both
the pre-roll and the mid-roll assets have started and the primary played on;
every request must have gone through the relay.
"""
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.parse

import cdp_driver

CASE_SECS = 150
MARGIN = 0.5
HERE = os.path.dirname(os.path.abspath(__file__))


def relay_url(relay, upstream_url):
    return relay + "/" + urllib.parse.quote_plus(upstream_url, safe="-_.~")


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, proc):
    import socket
    for _ in range(200):
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def run(browser, page, results, name, query):
    url = page + "/live.html?" + urllib.parse.urlencode(dict(query, case=name))
    result = os.path.join(results, name + ".json")
    ok, net = browser.run_case(url, result, CASE_SECS)
    logf = os.path.join(results, name + ".log")
    if os.path.exists(logf):
        for line in list(open(logf))[-15:]:
            print("  page %s: %s" % (name, line.rstrip()), file=sys.stderr)
    if not ok:
        return None, net, ["no report from the page within %d s" % CASE_SECS]
    r = json.load(open(result))
    problems = []
    if not r.get("ok"):
        problems.append("player: %s" % r.get("why"))
    fatal = [e for e in r.get("errors", []) if e.get("fatal")]
    if fatal:
        problems.append("fatal player errors: %s" % fatal)
    return r, net, problems


def stray(net, r, page, relay):
    urls = [x["url"] for x in net["responses"]] + r.get("resources", [])
    return sorted(set(u for u in urls if u.startswith("http")
                      and not u.startswith(page + "/") and not u.startswith(relay + "/")))


def relayed(net, relay):
    out = []
    for x in net["responses"]:
        if x["url"].startswith(relay + "/"):
            rest = x["url"][len(relay) + 1:]
            path, _, query = rest.partition("?")
            out.append((urllib.parse.unquote_plus(path), query, x["status"]))
    return out


def latency(browser, relay, page, results, tmp):
    parts = os.path.join(tmp, "parts")
    medians, failed = {}, []
    for name in ("direct", "relay"):
        port = free_port()
        log = os.path.join(tmp, "origin-%s.log" % name)
        origin = subprocess.Popen([sys.executable, os.path.join(HERE, "ll_origin.py"), str(port), parts, log],
                                  stderr=open(os.path.join(tmp, "origin.log"), "a"))
        try:
            if not wait_port(port, origin):
                return ["the origin did not start"]
            live = "http://127.0.0.1:%d/live/index.m3u8" % port
            src = live if name == "direct" else relay_url(relay, live)
            r, net, problems = run(browser, page, results, name, {"src": src, "want": "4", "latency": "12"})
        finally:
            origin.terminate()
            origin.wait()
        lines = open(log).read().split("\n") if os.path.exists(log) else []
        if not any("_HLS_msn=" in l for l in lines):
            problems.append("no blocking playlist reload reached the origin")
        if not any("/live/part_" in l for l in lines):
            problems.append("no part was fetched from the origin")
        if name == "relay" and r is not None:
            s = stray(net, r, page, relay)
            if s:
                problems.append("requests around the relay: %s" % s[:5])
            bad = [x for x in relayed(net, relay) if x[2] not in (200, 204)]
            if bad:
                problems.append("relay answered %s" % bad[:5])
            direct = [l for l in lines if l and "xff=-" in l]
            if direct:
                problems.append("origin requests not from the relay: %s" % direct[:5])
        if r is not None and r.get("latencies"):
            medians[name] = statistics.median(r["latencies"])
            print("case %s: latency median %.2f s (samples %s; hls.js latency %s)" % (
                name, medians[name], ["%.2f" % x for x in r["latencies"]], r.get("hlsLatency")), file=sys.stderr)
        elif not problems:
            problems.append("no latency samples")
        if problems:
            failed.append(name)
            print("case %s: FAIL\n    %s" % (name, "\n    ".join(problems)), file=sys.stderr)
    if not failed and medians["relay"] > medians["direct"] + MARGIN:
        failed.append("latency")
        print("relay latency %.2f s is more than %.1f s above direct %.2f s" % (
            medians["relay"], MARGIN, medians["direct"]), file=sys.stderr)
    return failed


def interstitials(browser, relay, page, results, upstream, nginx_log):
    src = relay_url(relay, upstream + "/show/primary.m3u8")
    r, net, problems = run(browser, page, results, "interstitials",
                           {"src": src, "want": "3", "assets": "pre,mid"})
    if r is not None:
        s = stray(net, r, page, relay)
        if s:
            problems.append("requests around the relay: %s" % s[:5])
        paths = [p for p, _, _ in relayed(net, relay)]
        for want in ("/ads/pre/index.m3u8", "/ads/pre/seg_", "/ads/mid.json", "/ads/mid/index.m3u8", "/ads/mid/seg_",
                     "/show/seg_"):
            if not any(want in p for p in paths):
                problems.append("%s never fetched through the relay" % want)
        print("case interstitials: assets started %s, played to %.2f s" % (r.get("started"), r.get("currentTime", 0)),
              file=sys.stderr)
    direct = [l.strip() for l in open(nginx_log) if "xff=127.0.0.1" not in l]
    if direct:
        problems.append("upstream requests not from the relay: %s" % direct[:5])
    if problems:
        print("case interstitials: FAIL\n    %s" % "\n    ".join(problems), file=sys.stderr)
        return ["interstitials"]
    return []


def main():
    what, relay, page, results, profile, tmp = sys.argv[1:7]
    upstream, nginx_log = (sys.argv[7:9] + ["", ""])[:2]
    try:
        browser = cdp_driver.Browser(profile, 90)
    except (OSError, cdp_driver.CdpError) as e:
        sys.exit("could not drive chromium: %s" % e)
    print("browser: %s" % browser.version, file=sys.stderr)
    if what == "latency":
        failed = latency(browser, relay, page, results, tmp)
    else:
        failed = interstitials(browser, relay, page, results, upstream, nginx_log)
    if failed:
        sys.exit("failed: %s" % " ".join(failed))


if __name__ == "__main__":
    main()
