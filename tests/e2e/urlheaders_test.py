#!/usr/bin/env python3
"""Checks of urlheaders_test.sh (see there); started with the servers running.

usage:
  urlheaders_test.py browser RELAY_BIN ORIGIN ORIGIN_LOG REFERER AGENT KEYFILE PLAIN SIGNED PAGE RESULTS PROFILE
  urlheaders_test.py iptv    RELAY_BIN ORIGIN ORIGIN_LOG ORIGIN_ROOT RELAY TMP
  urlheaders_test.py docs    RELAY_BIN ORIGIN ORIGIN_LOG KEYFILE PLAIN SIGNED

PLAIN is a relay started with -upstream.urlHeaders, SIGNED one started with
-signKeyFile KEYFILE (base URLs with the route prefix, no final "/").
"""
import base64
import http.client
import json
import os
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(HERE, "..", "..", "docs", "signing.md")


def fail(msg):
    sys.exit("FAIL: " + msg)


def log(msg):
    print(msg, file=sys.stderr)


def fetch(url, headers=None):
    """Status, headers and body of one GET (redirects not followed)."""
    u = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    try:
        c.request("GET", url[len("%s://%s" % (u.scheme, u.netloc)):], headers=headers or {})
        r = c.getresponse()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
    finally:
        c.close()


def b64(text):
    return base64.urlsafe_b64encode(text.encode()).rstrip(b"=").decode()


def relay_path(relay, url):
    return relay + "/" + urllib.parse.quote(url, safe="")


def url_command(relay_bin, *args):
    r = subprocess.run([relay_bin, "url"] + list(args), capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        fail("hls-relay url %s: %s" % (" ".join(args[:4]), r.stderr))
    return r.stdout.strip()


def uris(body):
    out = []
    for line in body.decode().splitlines():
        if not line:
            continue
        if not line.startswith("#"):
            out.append(line)
            continue
        at = line.find('URI="')
        if at >= 0:
            out.append(line[at + 5:line.index('"', at + 5)])
    return out


def walk(start, relay, mark):
    """Follows every URI of every playlist from start through the relay: each
    must be a relay URL holding mark and be answered 200 (302: followed).
    Returns the number of answers."""
    queue, done, n = [start], set(), 0
    while queue:
        url = queue.pop()
        if url in done:
            continue
        done.add(url)
        status, head, body = fetch(url, {"User-Agent": "a-player-of-its-own", "Referer": "https://elsewhere/"})
        n += 1
        if status == 302:
            queue.append(head["location"])
            continue
        if status != 200:
            fail("%s answered %d: %r" % (url, status, body[:120]))
        if not body.startswith(b"#EXTM3U"):
            continue
        for uri in uris(body):
            if not uri.startswith(relay + "/") or mark not in uri:
                fail("a URI of %s is not a relay URL carrying the fields: %s" % (url, uri))
            queue.append(uri)
    return n


def origin_lines(log_file, since=0):
    with open(log_file) as f:
        lines = f.read().splitlines()
    return [l.split(" ") for l in lines[since:]]


def check_origin(log_file, since, prefix, needed):
    """Every request the origin saw under prefix since line `since` came
    from the relay and was answered 200; each of needed was among them."""
    seen = [l for l in origin_lines(log_file, since) if l[1].startswith(prefix)]
    bad = [" ".join(l) for l in seen if l[2] != "200" or l[3] == "xff="]
    if bad:
        fail("origin requests refused or not through the relay: %s" % bad[:5])
    for n in needed:
        if not any(l[1].startswith(prefix + n) for l in seen):
            fail("%s%s never fetched (origin saw %s)" % (prefix, n, [l[1] for l in seen][:10]))
    return len(seen)


def refusals(rows):
    for what, url, want in rows:
        status, head, body = fetch(url)
        if status != want or head.get("access-control-allow-origin") != "*":
            fail("%s: want %d with CORS, got %d (%r)" % (what, want, status, body[:120]))
        if b"never-shown" in body:
            fail("%s: the answer shows a field value: %r" % (what, body[:200]))
    log("refusals: %d rows answered as expected" % len(rows))


def g_browser(relay_bin, origin, origin_log, referer, agent, keyfile, plain, signed, page, results, profile):
    sys.path.insert(0, HERE)
    import cdp_driver
    stream = origin + "/aes/index.m3u8"
    fields = ["Referer: " + referer, "User-Agent: " + agent]
    made = {
        "plain": (plain, url_command(relay_bin, "-base", plain + "/", stream, *fields)),
        "signed": (signed, url_command(relay_bin, "-base", signed + "/", "-signKeyFile", keyfile, "-ttl", "3600",
                                       stream, *fields)),
    }
    # Without the fields the origin refuses the relay as it would the player.
    status, _, _ = fetch(relay_path(plain, stream))
    if status != 403:
        fail("the guarded stream without fields: want the origin's 403, got %d" % status)

    try:
        browser = cdp_driver.Browser(profile, 90)
    except (OSError, cdp_driver.CdpError) as e:
        fail("could not drive chromium: %s" % e)
    for name, (relay, src) in made.items():
        since = len(origin_lines(origin_log))
        q = {"player": "hlsjs", "case": name, "src": src}
        result = os.path.join(results, name + ".json")
        ok, net = browser.run_case(page + "/index.html?" + urllib.parse.urlencode(q), result, 150)
        if not ok:
            fail("%s: no report from the page" % name)
        r = json.load(open(result))
        problems = []
        if not r.get("ok") or r.get("currentTime", 0) <= 3:
            problems.append("did not play: %s at %s s, errors %s" % (r.get("why"), r.get("currentTime"),
                                                                    r.get("errors", [])[:3]))
        urls = [x["url"] for x in net["responses"]] + r.get("resources", [])
        stray = sorted(set(u for u in urls if u.startswith("http") and not u.startswith(page + "/")
                           and not u.startswith(relay + "/")))
        if stray:
            problems.append("requests around the relay: %s" % stray[:5])
        relayed = [x for x in net["responses"] if x["url"].startswith(relay + "/")]
        bad = [(x["status"], x["url"][:100]) for x in relayed if x["status"] not in (200, 204, 206)]
        if bad:
            problems.append("relay answered %s" % bad[:5])
        if problems:
            fail("%s: %s" % (name, "; ".join(problems)))
        n = check_origin(origin_log, since, "/aes/", ["index.m3u8", "enc.key", "seg_"])
        log("browser %s: played to %.2f s, %d relay answers, origin served %d guarded requests" % (
            name, r["currentTime"], len(relayed), n))

    # Altered field sets are refused before anything reaches the origin.
    since = len(origin_lines(origin_log))
    signed_src = made["signed"][1]
    enc = signed_src.split("/h=", 1)[1].split("/", 1)[0]
    other = b64("Referer: %s\nUser-Agent: Forged/1.0" % referer)
    refusals((
        ("signed, fields altered", signed_src.replace("/h=" + enc + "/", "/h=" + other + "/"), 403),
        ("signed, fields dropped", signed_src.replace("/h=" + enc + "/", "/"), 403),
        ("signed, fields of another URL", url_command(
            relay_bin, "-base", signed + "/", "-signKeyFile", keyfile, origin + "/aes/other.m3u8", *fields)
         .replace("other.m3u8", "index.m3u8"), 403),
        ("plain, a field the list does not name",
         plain + "/h=" + b64("Cookie: never-shown") + "/" + urllib.parse.quote(stream, safe=""), 400),
        ("plain, a field never settable",
         plain + "/h=" + b64("Host: never-shown.example") + "/" + urllib.parse.quote(stream, safe=""), 400),
        ("plain, CR in a value",
         plain + "/h=" + b64("Referer: a\rX-Evil: never-shown") + "/" + urllib.parse.quote(stream, safe=""), 400),
        ("plain, too large",
         plain + "/h=" + b64("Referer: " + "x" * 5000) + "/" + urllib.parse.quote(stream, safe=""), 414),
    ))
    if origin_lines(origin_log, since):
        fail("a refused URL reached the origin: %s" % origin_lines(origin_log, since)[:3])


def ffmpeg_frames(url, out, extra=()):
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-rw_timeout", "30000000"]
    cmd += list(extra) + ["-i", url, "-map", "0", "-f", "framemd5", out]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    if r.returncode != 0:
        fail("ffmpeg could not read %s: %s" % (url[:120], r.stderr[-600:]))
    with open(out) as f:
        frames = [l for l in f if not l.startswith("#")]
    if not frames:
        fail("ffmpeg read no frames from %s" % url[:120])
    return frames


def g_iptv(relay_bin, origin, origin_log, root, relay, tmp):
    channels = [
        ("vlc", "/master/master.m3u8", "http://vlc.example/page", "VLC-Channel/1.0 (X11)"),
        ("kodi", "/fmp4/index.m3u8", "http://kodi.example/", "Kodi Channel/2.0"),
        ("pipe", "/aes/index.m3u8", "http://pipe.example/p?x=1", "Pipe Channel/3.0"),
    ]
    q = urllib.parse.quote
    listing = (
        "#EXTM3U x-tvg-url=\"http://epg.example/guide.xml\"\n"
        "#EXTINF:-1 tvg-id=\"vlc\" group-title=\"Test\",VLC channel\n"
        "#EXTVLCOPT:http-user-agent=\"VLC-Channel/1.0 (X11)\"\n"
        "#EXTVLCOPT:http-referrer=http://vlc.example/page\n"
        "#EXTVLCOPT:network-caching=1000\n"
        "%s/master/master.m3u8\n"
        "#EXTINF:-1 tvg-id=\"kodi\",Kodi channel\n"
        "#KODIPROP:inputstream=inputstream.adaptive\n"
        "#KODIPROP:inputstream.adaptive.manifest_type=hls\n"
        "#KODIPROP:inputstream.adaptive.manifest_headers=Referer=%s\n"
        "#KODIPROP:inputstream.adaptive.stream_headers=User-Agent=%s&Referer=%s\n"
        "%s/fmp4/index.m3u8\n"
        "#EXTINF:-1 tvg-id=\"pipe\",Pipe channel\n"
        "%s/aes/index.m3u8|User-Agent=Pipe Channel/3.0&Referer=%s\n"
    ) % (origin, q("http://kodi.example/", safe=""), q("Kodi Channel/2.0", safe=""), q("http://kodi.example/", safe=""),
         origin, origin, q("http://pipe.example/p?x=1", safe=""))
    with open(os.path.join(root, "list.m3u"), "w") as f:
        f.write(listing)
    # The origin guards every channel.
    for _, path, _, _ in channels:
        status, _, _ = fetch(origin + path)
        if status != 403:
            fail("origin serves %s without headers (%d)" % (path, status))

    status, head, body = fetch(relay_path(relay, origin + "/list.m3u"))
    if status != 200:
        fail("the channel list through the relay: %d" % status)
    text = body.decode()
    for gone in ("#EXTVLCOPT:http-", "adaptive.stream_headers", "adaptive.manifest_headers", "|"):
        if gone in text:
            fail("the rewritten list still holds %r:\n%s" % (gone, text))
    for kept in ("#EXTVLCOPT:network-caching=1000", "#KODIPROP:inputstream=inputstream.adaptive",
                 "#KODIPROP:inputstream.adaptive.manifest_type=hls", '#EXTINF:-1 tvg-id="kodi",Kodi channel',
                 '#EXTM3U x-tvg-url="http://epg.example/guide.xml"'):
        if kept not in text.splitlines():
            fail("the rewritten list lost %r:\n%s" % (kept, text))
    urls = [l for l in text.splitlines() if l and not l.startswith("#")]
    if len(urls) != len(channels) or not all(u.startswith(relay + "/h=") for u in urls):
        fail("channel URLs are not relay URLs with fields:\n%s" % text)

    for (name, path, referer, agent), url in zip(channels, urls):
        since = len(origin_lines(origin_log))
        relayed = ffmpeg_frames(url, os.path.join(tmp, name + ".relayed.md5"))
        n = check_origin(origin_log, since, path.rsplit("/", 1)[0] + "/", [path.rsplit("/", 1)[1]])
        direct = ffmpeg_frames(origin + path, os.path.join(tmp, name + ".direct.md5"),
                               ("-user_agent", agent, "-referer", referer))
        if relayed != direct:
            fail("%s: frames through the relay differ from the direct read" % name)
        log("iptv %s: %d frames, identical through the relay (%d guarded requests)" % (name, len(direct), n))


def docs_block(lang, after):
    with open(DOCS) as f:
        text = f.read()
    at = text.index(after)
    start = text.index("```%s\n" % lang, at) + len(lang) + 4
    return text[start:text.index("```", start)]


def g_docs(relay_bin, origin, origin_log, keyfile, plain, signed):
    stream = origin + "/master/master.m3u8"
    fields = {"Referer": "https://www.example.com/", "User-Agent": "Mozilla/5.0"}
    key = open(keyfile).read().strip().encode()
    made = []
    args = [stream] + ["%s: %s" % kv for kv in fields.items()]
    made.append(("url command", plain, url_command(relay_bin, "-base", plain + "/", *args)))
    made.append(("url command, signed", signed,
                 url_command(relay_bin, "-base", signed + "/", "-signKeyFile", keyfile, "-ttl", "600", *args)))
    made.append(("url command, signed, no expiry", signed,
                 url_command(relay_bin, "-base", signed + "/", "-signKeyFile", keyfile, *args)))
    script = docs_block("sh", "## Upstream header fields")
    for old, new in (("relay.key", keyfile), ("'https://cdn.example.com/live/master.m3u8'", "'%s'" % stream),
                     ("https://relay.example.com/zelvo/proxy", signed)):
        if old not in script:
            fail("docs/signing.md: the shell example no longer holds %r" % old)
        script = script.replace(old, new)
    r = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        fail("docs shell example failed: %s" % r.stderr)
    made.append(("shell example", signed, r.stdout.strip()))
    ns = {}
    exec(docs_block("python", "## Upstream header fields"), ns)  # noqa: S102 - the project's own documentation
    made.append(("Python example", plain, ns["relay_url_with_headers"](plain + "/", stream, fields)))
    made.append(("Python example, signed", signed, ns["relay_url_with_headers"](signed + "/", stream, fields, key)))
    for what, relay, url in made:
        since = len(origin_lines(origin_log))
        if "/h=" not in url:
            fail("%s: no fields in %s" % (what, url))
        mark = "/h=" + url.split("/h=", 1)[1].split("/", 1)[0] + "/"
        n = walk(url, relay, mark)
        check_origin(origin_log, since, "/master/", ["master.m3u8", "v0/index.m3u8", "vaudio/seg_"])
        log("docs: %s opened the stream (%d answers)" % (what, n))


def main():
    group, args = sys.argv[1], sys.argv[2:]
    {"browser": g_browser, "iptv": g_iptv, "docs": g_docs}[group](*args)


if __name__ == "__main__":
    main()
