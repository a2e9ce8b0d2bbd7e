#!/usr/bin/env python3
"""Players of the same streams, all at once, through the nginx balancer with
its segment cache: each reads a master or media playlist, every playlist it
names and every segment (init sections too), as a VOD player would.

usage: cache_players.py LB UPSTREAM N ORIGIN_LOG LB_LOG PATH...
  LB          the balancer's relay base URL (http://127.0.0.1:PORT/zelvo/proxy)
  UPSTREAM    the origin's base URL; PATH... the playlists on it
  ORIGIN_LOG  the origin's access log ("GET <path> HTTP/1.1 <status> ...")

Passes when every player got every file, every URI in the relayed playlists
points back at the balancer, the origin served each segment once and each
playlist once a player (never from the cache).
"""
import collections
import re
import sys
import threading
import urllib.parse
import urllib.request

SEGMENT = re.compile(r"\.(ts|m4s|mp4|m4a|aac)$")


def main():
    lb, upstream, n, origin_log, lb_log = sys.argv[1:6]
    paths = sys.argv[6:]
    n = int(n)
    start = threading.Barrier(n)
    got = [collections.Counter() for _ in range(n)]
    problems = []

    def fetch(url):
        with urllib.request.urlopen(url, timeout=60) as r:
            return r.read(), r.headers.get("X-Cache-Status", "")

    def upstream_path(relay_url):
        if not relay_url.startswith(lb + "/"):
            problems.append("URI not through the balancer: %s" % relay_url)
            return None
        u = urllib.parse.unquote(relay_url[len(lb) + 1:])
        return u[len(upstream):]

    def play(i):
        start.wait(60)
        todo = [lb + "/" + urllib.parse.quote(upstream + p, safe="") for p in paths]
        while todo:
            url = todo.pop(0)
            path = upstream_path(url)
            if path is None:
                continue
            try:
                body, cache = fetch(url)
            except OSError as e:
                problems.append("player %d: %s: %s" % (i, path, e))
                continue
            got[i][path] += 1
            if path.endswith(".m3u8"):
                if cache != "BYPASS":
                    problems.append("playlist %s went by the cache (X-Cache-Status %r)" % (path, cache))
                for line in body.decode().splitlines():
                    for uri in re.findall(r'URI="([^"]*)"', line) if line.startswith("#") else [line.strip()]:
                        if uri:
                            todo.append(uri)
            elif cache not in ("HIT", "MISS", "EXPIRED", "UPDATING", "STALE", "REVALIDATED"):
                problems.append("segment %s not through the cache (X-Cache-Status %r)" % (path, cache))

    threads = [threading.Thread(target=play, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    files = set(got[0])
    segments = sorted(p for p in files if SEGMENT.search(p))
    playlists = sorted(p for p in files if p.endswith(".m3u8"))
    if any(set(g) != files for g in got):
        problems.append("players got different files")
    if len(segments) < 10 or not any(p.endswith(".m4s") for p in segments) or \
            not any(p.endswith(".mp4") for p in segments):
        problems.append("too few segments, or no fMP4 ones: %s" % segments)

    origin = collections.Counter()
    for line in open(origin_log):
        m = re.match(r"GET (\S+) HTTP/\S+ 200 ", line)
        if m:
            origin[m.group(1)] += 1
    once = [p for p in segments if origin[p] == 1]
    wrong = {p: origin[p] for p in segments if origin[p] != 1}
    if wrong:
        problems.append("segments the origin served other than once: %s" % wrong)
    wrong = {p: origin[p] for p in playlists if origin[p] < n}
    if wrong:
        problems.append("playlists the origin served fewer than %d times (cached?): %s" % (n, wrong))
    hits = sum(1 for line in open(lb_log) if " cache=HIT " in line)
    print("%d players, %d playlists, %d segments: origin served %d segments once; %d cache hits at the balancer"
          % (n, len(playlists), len(segments), len(once), hits), file=sys.stderr)
    if problems:
        sys.exit("FAIL:\n    " + "\n    ".join(problems[:20]))


if __name__ == "__main__":
    main()
