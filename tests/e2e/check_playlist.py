#!/usr/bin/env python3
"""Checks a playlist as the relay served it against the upstream original.

usage: check_playlist.py [--order] RELAY_BASE UPSTREAM_URL ORIGINAL_FILE RELAYED_FILE

Every URI of the relayed playlist (URI lines and URI="..." attributes) must be
a relay URL, RELAY_BASE + "/" + the escaped absolute upstream URL, and the
decoded set of them must equal the set of the original's URIs resolved against
UPSTREAM_URL. With --order, the sequence of init maps (EXT-X-MAP) and
segments must also be the original's, each map written where it changes.
Exits 1 with a readable message otherwise.
"""
import sys
import urllib.parse


def uris(text):
    out = []
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        if not line.startswith("#"):
            out.append(line)
            continue
        rest = line
        while True:
            i = rest.find('URI="')
            if i < 0:
                break
            j = rest.find('"', i + 5)
            if j < 0:
                break
            out.append(rest[i + 5:j])
            rest = rest[j + 1:]
    return out


def maps_and_segments(text, resolve):
    """[("map"|"seg", url)...] in playlist order; a map repeated unchanged
    counts once."""
    out, cur = [], None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("#EXT-X-MAP:"):
            i = line.find('URI="')
            u = resolve(line[i + 5:line.find('"', i + 5)])
            if u != cur:
                out.append(("map", u))
                cur = u
        elif line and not line.startswith("#"):
            out.append(("seg", resolve(line)))
    return out


def main():
    args = sys.argv[1:]
    order = args[:1] == ["--order"]
    if order:
        args = args[1:]
    base, upstream, orig_file, relayed_file = args[:4]
    orig = open(orig_file, encoding="utf-8").read()
    relayed = open(relayed_file, encoding="utf-8").read()
    if not relayed.startswith("#EXTM3U"):
        sys.exit(f"relayed playlist does not start with #EXTM3U:\n{relayed[:300]}")
    # Compared as sets: the playlist encoder may repeat a key tag.
    want = sorted(set(urllib.parse.urljoin(upstream, u) for u in uris(orig)))
    got = []
    prefix = base.rstrip("/") + "/"
    for u in uris(relayed):
        if not u.startswith(prefix):
            sys.exit(f"URI not pointing through the relay: {u!r}\n--- relayed:\n{relayed}")
        rest = u[len(prefix):]
        if "/" in rest or "?" in rest:
            sys.exit(f"upstream URL not escaped as one component: {u!r}")
        got.append(urllib.parse.unquote_plus(rest))
    got = sorted(set(got))
    if got != want:
        sys.exit(f"relayed URIs differ from the original's\n want {want}\n got  {got}")
    if order:
        want_seq = maps_and_segments(orig, lambda u: urllib.parse.urljoin(upstream, u))
        got_seq = maps_and_segments(relayed, lambda u: urllib.parse.unquote_plus(u[len(prefix):]))
        if got_seq != want_seq:
            sys.exit(f"maps and segments out of order\n want {want_seq}\n got  {got_seq}\n--- relayed:\n{relayed}")
    print(f"ok: {len(got)} URIs rewritten through the relay")


if __name__ == "__main__":
    main()
