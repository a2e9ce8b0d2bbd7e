#!/usr/bin/env python3
"""The browser player cases: each opens the test page (browser/index.html) in
a fresh browser context of one Chromium and checks what the player did.

usage: browser_test.py PLAYER MODE RELAY UPSTREAM PAGE_ORIGIN RESULT_DIR PROFILE NGINX_LOG
  PLAYER  hlsjs | shaka | videojs
  MODE    http1 (plain relay) | h2 (HTTPS relay, HTTP/2 by ALPN)

A case passes when the video played past its mark with no fatal player
error, the awaited cues are in place, every request of the page other than
its own went to the relay over the expected protocol and was answered well,
and the upstream files the case needs were fetched through the relay. After
the cases, the upstream's log must show no request that bypassed the relay.
Exits 1 when a case failed.
"""
import json
import re
import os
import sys
import time
import urllib.parse

import cdp_driver

CASE_SECS = 150     # per case: playback of a few seconds, on a busy machine
HELLO = "Hello from the relay"


def define_case(upstream):
    """A master with variables (EXT-X-DEFINE: NAME, QUERYPARAM, IMPORT):
    everything it and its children name is fetched through the relay."""
    host = urllib.parse.urlsplit(upstream).netloc
    src = "/define/master.m3u8?" + urllib.parse.urlencode({"host": host, "tok": "e2e"})
    return ("define", {"src": src},
            [("fetched", "define/v0.m3u8"), ("fetched", "define/vaudio.m3u8"),
             ("fetched", "master/v0/seg_000.ts?tok=e2e"), ("fetched", "master/v0/seg_001.ts"),
             ("fetched", "master/vaudio/seg_000.ts?tok=e2e"), ("fetched", "master/vaudio/seg_001.ts")])


def cases(player, mode, upstream):
    """(name, query, checks): checks are (kind, argument) pairs."""
    if player == "hlsjs":
        # The master with a subtitle rendition whose segment is SRT, and the
        # SRT itself as a <track>; over HTTP/1.1 the master sits behind a 302.
        master = ("/redirect" if mode == "http1" else "") + "/master/master_subs.m3u8"
        checks = [("track_cues", None), ("text_cues", "en"), ("preflight", None),
                  ("fetched", "master/v0/seg_"), ("fetched", "master/vaudio/seg_")]
        if mode == "http1":
            checks.append(("status", "GET 302"))
        return [("master_subs", {"src": master, "sub": "/subs/subs.srt", "text": "en"}, checks),
                define_case(upstream)]
    if player == "videojs":
        # video.js 8 with its own HLS engine: what plays today must keep
        # playing.
        return [
            ("ts_audio", {"src": "/master/master.m3u8"},
             [("fetched", "master/vaudio/seg_"), ("fetched_re", "master/v[01]/seg_")]),
            ("fmp4_vod", {"src": "/fmp4/index.m3u8"},
             [("fetched", "fmp4/init.mp4"), ("fetched", "fmp4/seg_")]),
            # A live window (no end tag): played from near its live edge
            # for two seconds and a half, the playlist reloaded meanwhile.
            ("live_window", {"src": "/live/index.m3u8", "want": "2.5", "played": "1"},
             [("played", 2.5), ("fetched", "long/seg_019.ts"), ("reloaded", "live/index.m3u8")]),
        ]
    # Shaka Player. Over HTTP/1.1 the extension-less master sits behind a 302,
    # so the HEAD probe meets the redirect too.
    noext = ("/redirect" if mode == "http1" else "") + "/play/master"
    return [
        # MPEG-TS variants with the audio in a rendition of its own.
        ("ts_audio", {"src": "/master/master.m3u8"},
         [("fetched", "master/vaudio/seg_"), ("fetched_re", "master/v[01]/seg_")]),
        # fMP4 whose init segment changes after a discontinuity at 2 s.
        ("fmp4_maps", {"src": "/maps/index.m3u8"},
         [("fetched", "maps/init_a.mp4"), ("fetched", "maps/init_b.mp4"), ("fetched", "maps/b_001.m4s")]),
        # The subtitle rendition's SRT segment arrives as WebVTT cues.
        ("srt_subs", {"src": "/master/master_subs.m3u8", "text": "en"},
         [("text_cues", "en"), ("mime", ("subs/subs.srt", "text/vtt"))]),
        # A master URL without extension: Shaka asks for its type with HEAD.
        ("noext", {"src": noext},
         [("status", "HEAD 200"), ("fetched", "master/v0/index.m3u8")]),
        define_case(upstream),
    ]


def relay_url(relay, upstream_url):
    return relay + "/" + urllib.parse.quote_plus(upstream_url, safe="-_.~")


def check(name, r, net, case_checks, ctx):
    relay, upstream, page_origin, want_proto = ctx
    problems = []
    if not r.get("ok"):
        problems.append("player: %s" % r.get("why"))
    played = [arg for kind, arg in case_checks if kind == "played"]
    if played:
        # A live window starts near its edge: what counts is how long it played.
        if r.get("played", 0) < played[0]:
            problems.append("played %s s, want %s" % (r.get("played"), played[0]))
    elif r.get("currentTime", 0) <= 3:
        problems.append("currentTime %s" % r.get("currentTime"))
    fatal = [e for e in r.get("errors", []) if e.get("fatal")]
    if fatal:
        problems.append("fatal player errors: %s" % fatal)
    # Every request of the page went to its own origin or to the relay.
    urls = [x["url"] for x in net["responses"]] + r.get("resources", [])
    stray = sorted(set(u for u in urls if u.startswith("http")
                       and not u.startswith(page_origin + "/") and not u.startswith(relay + "/")))
    if stray:
        problems.append("requests around the relay: %s" % stray[:5])
    relayed = [x for x in net["responses"] if x["url"].startswith(relay + "/")]
    for x in relayed:
        x["upstream"] = urllib.parse.unquote_plus(x["url"][len(relay) + 1:])
        x["path"] = x["upstream"][len(upstream) + 1:] if x["upstream"].startswith(upstream + "/") else x["upstream"]
    protos = sorted(set(x["protocol"] for x in relayed))
    if protos != [want_proto]:
        problems.append("relay responses travelled on %s, want %s" % (protos, want_proto))
    bad = [x for x in relayed if x["status"] not in (200, 204, 206, 302)]
    if bad:
        problems.append("relay answered %s" % bad[:5])
    # Aborts are the player's own doing (it cancels loads it no longer needs).
    failed = [x for x in net["failures"] if x["error"] != "net::ERR_ABORTED" or x["blocked"] or x["cors"]]
    if failed:
        problems.append("failed loads: %s" % failed[:5])
    kinds = {}
    for x in relayed:
        k = "%s %d" % (x["method"] or x["type"], x["status"])
        kinds[k] = kinds.get(k, 0) + 1
    paths = [x["path"] for x in relayed]
    tracks = r.get("tracks", [])
    for kind, arg in case_checks:
        if kind == "fetched" and not any(p.startswith(arg) for p in paths):
            problems.append("%s never fetched through the relay" % arg)
        elif kind == "fetched_re":
            if not any(re.match(arg, p) for p in paths):
                problems.append("%s never fetched through the relay" % arg)
        elif kind == "reloaded" and sum(p == arg for p in paths) < 2:
            problems.append("%s fetched %d times, want a reload" % (arg, sum(p == arg for p in paths)))
        elif kind == "status" and kinds.get(arg, 0) == 0:
            problems.append("no %s from the relay" % arg)
        elif kind == "preflight" and kinds.get("OPTIONS 204", 0) == 0:
            # Custom request headers make the player's requests preflighted.
            problems.append("no preflight answered by the relay")
        elif kind == "mime":
            mimes = sorted(set(x["mime"] for x in relayed if x["path"] == arg[0]))
            if mimes != [arg[1]]:
                problems.append("%s came as %s, want %s" % (arg[0], mimes, arg[1]))
        elif kind == "track_cues":
            t = [t for t in tracks if t.get("label") == "relay-srt"]
            cues = t[0]["cues"] if t else []
            texts = [c["text"] for c in cues]
            if texts != [HELLO, "Second <i>cue</i> line"] or abs(cues[0]["start"] - 0.5) > 0.01:
                problems.append("<track> cues %s" % cues)
        elif kind == "text_cues":
            cues = [c for t in tracks if t.get("language") == arg and t.get("label") != "relay-srt"
                    for c in t["cues"]]
            # Players place these cues on the media timeline (MPEG-TS time 0
            # is cue time 0), so only their texts and spacing are fixed: the
            # second starts 0.1 s after the first ends and lasts 2.4 s.
            texts = [c["text"] for c in cues]
            if texts[:2] != [HELLO, "Second <i>cue</i> line"] or \
                    abs(cues[1]["start"] - cues[0]["end"] - 0.1) > 0.01 or \
                    abs(cues[1]["end"] - cues[1]["start"] - 2.4) > 0.01:
                problems.append("subtitle rendition cues %s" % cues[:4])
    summary = "played to %.2f s (%.2f s played), %s %s, relay answers %s" % (
        r.get("currentTime", 0), r.get("played", 0), r.get("player"), r.get("version"), kinds)
    return problems, summary


def main():
    player, mode, relay, upstream, page_origin, results, profile, nginx_log = sys.argv[1:9]
    want_proto = "h2" if mode == "h2" else "http/1.1"
    ctx = (relay, upstream, page_origin, want_proto)
    try:
        browser = cdp_driver.Browser(profile, 90)   # a loaded machine starts Chromium slowly
    except (OSError, cdp_driver.CdpError) as e:
        sys.exit("could not drive chromium: %s" % e)
    print("browser: %s" % browser.version, file=sys.stderr)
    failed = []
    for name, q, case_checks in cases(player, mode, upstream):
        q = dict(q, player=player, case=name)
        q["src"] = relay_url(relay, upstream + q["src"])
        if "sub" in q:
            q["sub"] = relay_url(relay, upstream + q["sub"])
        url = page_origin + "/index.html?" + urllib.parse.urlencode(q)
        result = os.path.join(results, name + ".json")
        t0 = time.monotonic()
        try:
            ok, net = browser.run_case(url, result, CASE_SECS)
        except (OSError, cdp_driver.CdpError) as e:
            # The browser is gone or deaf: the cases left cannot run either.
            failed.append(name)
            print("case %s: FAIL: lost the browser: %s" % (name, e), file=sys.stderr)
            break
        secs = time.monotonic() - t0
        with open(os.path.join(results, name + ".network.json"), "w") as f:
            json.dump(net, f, indent=1)
        logf = os.path.join(results, name + ".log")
        if os.path.exists(logf):
            for line in open(logf):
                print("  page %s: %s" % (name, line.rstrip()), file=sys.stderr)
        if not ok:
            problems, summary = ["no report from the page within %d s" % CASE_SECS], ""
        else:
            problems, summary = check(name, json.load(open(result)), net, case_checks, ctx)
        if problems:
            failed.append(name)
            print("case %s: FAIL (%.1f s) %s\n    %s" % (name, secs, summary, "\n    ".join(problems)), file=sys.stderr)
        else:
            print("case %s: ok (%.1f s) %s" % (name, secs, summary), file=sys.stderr)
    # The upstream saw only the relay (which adds X-Forwarded-For).
    direct = [line.strip() for line in open(nginx_log) if "xff=127.0.0.1" not in line]
    if direct:
        failed.append("upstream")
        print("upstream requests not from the relay: %s" % direct[:5], file=sys.stderr)
    if failed:
        sys.exit("failed: %s" % " ".join(failed))


if __name__ == "__main__":
    main()
