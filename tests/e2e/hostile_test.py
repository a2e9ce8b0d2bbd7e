#!/usr/bin/env python3
"""Hostile traffic: what a stranger on the internet can send the relay.

usage: hostile_test.py GROUP   (GROUPS below; HLS_RELAY names the relay binary)

Every row sends one kind of abuse over raw sockets on loopback and checks
the answer; after each row the relay must still answer ping, and its open
descriptors and resident memory must come back near where they were before
the row within a few seconds.
"""
import base64
import hashlib
import hmac
import http.client
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_upstream  # noqa: E402
from faults_test import Relay, fail, get, log, ping, SKIP  # noqa: E402

SETTLE_SECS = 10
SLACK_FDS = 2
SLACK_RSS_KIB = 16 << 10


# ---- raw HTTP/1.1 ----------------------------------------------------------

def raw(port, data, wait=10.0):
    """Sends bytes as they are and returns everything the relay answers
    until it closes the connection (or the wait passes)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    out = b""
    try:
        s.sendall(data)
        end = time.monotonic() + wait
        while time.monotonic() < end:
            try:
                d = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not d:
                return out, True
            out += d
        return out, False
    finally:
        s.close()


def statuses(answer):
    """Status codes of every response head in a raw answer."""
    codes = []
    for part in answer.split(b"HTTP/1.1 ")[1:]:
        try:
            codes.append(int(part[:3]))
        except ValueError:
            pass
    return codes


def expect_refused(port, request, want, what):
    answer, closed = raw(port, request)
    got = statuses(answer)
    if got != [want] or not closed:
        fail("%s: want one %d and the connection closed, got %s (closed: %s): %r"
             % (what, want, got, closed, answer[:300]))


def smuggling_rows(relay, base):
    # A second request hides in the first one's body; the relay must never
    # answer it (one answer, then the connection ends).
    hidden = "GET /zelvo/proxy/ping HTTP/1.1\r\nHost: x\r\n\r\n"
    body = "0\r\n\r\n" + hidden
    target = base + "/ok.ts"

    def post(te_and_cl):
        return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (target, te_and_cl)).encode()

    for te, want in (("gzip", 501), ("identity", 501), ("xchunked", 501), ("chunked, gzip", 400)):
        expect_refused(relay.port, post("Transfer-Encoding: %s\r\n" % te) + body.encode(), want,
                       "Transfer-Encoding: %s" % te)
    expect_refused(relay.port, post("Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" % len(body))
                   + body.encode(), 400, "Content-Length with Transfer-Encoding")
    expect_refused(relay.port, post("Content-Length: 5\r\nContent-Length: 6\r\n") + b"hello!", 400,
                   "two different Content-Length values")
    expect_refused(relay.port, post("Content-Length: 5, 6\r\n") + b"hello!", 400, "a Content-Length list")
    for host in (b"a b", b"a/b", b"a\x01b"):
        expect_refused(relay.port, b"GET /zelvo/proxy/ping HTTP/1.1\r\nHost: " + host + b"\r\n\r\n", 400,
                       "Host %r" % host)
    expect_refused(relay.port, b"GET /zelvo/proxy/ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
                   "two Host headers")
    expect_refused(relay.port, b"GET /zelvo/proxy/ping HTTP/1.1\r\n\r\n", 400, "no Host")


# ---- players that leave before the upstream answers ------------------------

def released_quickly(up, what):
    # The upstream notes how long each connection it held lasted. Once its
    # own stall limit has passed every one has ended: the relay must have let
    # go of those of players that left at once, not at a time-out.
    time.sleep(fault_upstream.STALL_SECS + 1)
    with up.lock:
        notes = [w for p, w in up.events if p.endswith("stall_head.ts")]
    slow = [w for w in notes if not (w.startswith("peer") and float(w.split()[-1][:-1]) < 3.0)]
    log("%s: %d upstream connections, all let go early: %s" % (what, len(notes), not slow))
    if slow:
        fail("%s: upstream connections held after the player left: %s" % (what, slow[:5]))


def aborted_header_waits(relay, up, base):
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
        s.sendall(("GET %s/stall_head.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % base).encode())
        time.sleep(0.05)
        s.close()
    released_quickly(up, "aborted header waits")


# ---- HTTP/2 rapid reset ----------------------------------------------------

def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def hpack_literal(name, value):
    # Literal header field without indexing, new name, no Huffman coding.
    def s(b):
        assert len(b) < 127
        return bytes([len(b)]) + b
    return b"\x00" + s(name) + s(value)


def rapid_reset(relay, base):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw_sock = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
    s = ctx.wrap_socket(raw_sock, server_hostname="localhost")
    if s.selected_alpn_protocol() != "h2":
        fail("rapid reset: the relay did not select h2")
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0))
    path = (base + "/stall_head.ts").encode()
    block = (hpack_literal(b":method", b"GET") + hpack_literal(b":scheme", b"https")
             + hpack_literal(b":authority", b"127.0.0.1") + hpack_literal(b":path", path))
    goaway = None
    received = b""
    stream = 1
    end = time.monotonic() + 10
    s.settimeout(0.001)
    while goaway is None and time.monotonic() < end and stream < 20000:
        batch = b""
        for _ in range(50):
            batch += h2_frame(1, 0x5, stream, block) + h2_frame(3, 0, stream, struct.pack(">I", 8))
            stream += 2
        try:
            s.sendall(batch)
        except (OSError, ssl.SSLError):
            break
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    break
                received += d
        except (socket.timeout, ssl.SSLWantReadError, OSError):
            pass
        goaway = find_goaway(received)
    s.settimeout(5)
    try:
        while goaway is None:
            d = s.recv(65536)
            if not d:
                break
            received += d
            goaway = find_goaway(received)
    except (OSError, ssl.SSLError):
        pass
    s.close()
    if goaway != 0xB:
        fail("rapid reset: want GOAWAY ENHANCE_YOUR_CALM, got %r after %d streams" % (goaway, stream // 2))
    log("rapid reset: GOAWAY after %d streams" % (stream // 2))


def find_goaway(buf):
    i = 0
    while i + 9 <= len(buf):
        n = int.from_bytes(buf[i:i + 3], "big")
        kind = buf[i + 3]
        if i + 9 + n > len(buf):
            return None
        if kind == 7 and n >= 8:
            return int.from_bytes(buf[i + 13:i + 17], "big")
        i += 9 + n
    return None


# ---- relay loops -----------------------------------------------------------

def nested_loops(relay, base):
    own = ["http://127.0.0.1:%d" % relay.port, "http://localhost:%d" % relay.port,
           "http://[::1]:%d" % relay.port, "http://127.1:%d" % relay.port,
           "http://0x7f.0.0.1:%d" % relay.port, "http://[::ffff:127.0.0.1]:%d" % relay.port]
    for spelling in own:
        target = "/zelvo/proxy/" + spelling + "/zelvo/proxy/" + "http://127.0.0.1:9/x.ts"
        a = get(relay.port, target, wait=10)
        if a.status not in (404, 508):
            fail("loop through %s: want 508 (or 404), got %s" % (spelling, a.status))
    # One request nesting the relay in itself many times over.
    inner = base + "/ok.ts"
    for i in range(300):
        inner = "/zelvo/proxy/" + own[i % 2] + inner
    a = get(relay.port, inner, wait=20)
    if a.status not in (404, 508):
        fail("nested loop: want 508 (or 404), got %s" % a.status)


def relay_path(upstream_url):
    # The relay URL of an upstream URL as the relay writes it.
    return "/zelvo/proxy/" + urllib.parse.quote(upstream_url, safe="")


def follow(relay, answer, what):
    # The path of a relay Location, for the player's next request.
    loc = answer.headers.get("location", "")
    own = "http://127.0.0.1:%d/" % relay.port
    if answer.status != 302 or not loc.startswith(own):
        fail("%s: want a 302 to a relay URL, got %s %r" % (what, answer.status, loc))
    return loc[len(own) - 1:]


def redirect_loops(relay, up):
    # An upstream redirecting back to the relay under another spelling: the
    # relay passes the redirect on as a relay URL, and following it ends.
    to = "http://[::1]:%d/zelvo/proxy/http://127.0.0.1:9/x.ts" % relay.port
    a = get(relay.port, relay_path("http://127.0.0.1:%d/redirect.ts?to=%s"
                                   % (up.port, urllib.parse.quote(to, safe=""))), wait=10)
    a = get(relay.port, follow(relay, a, "redirect to the relay"), wait=10)
    if a.status not in (404, 508):
        fail("redirect to the relay: want 508 (or 404), got %s" % a.status)


# ---- private addresses and signed URLs ---------------------------------------

def deny_private(relay, up):
    for target, what in (("http://localhost:%d/ok.ts" % up.port, "a name that resolves to 127.0.0.1"),
                         ("http://127.0.0.1:%d/ok.ts" % up.port, "a loopback literal"),
                         ("http://127.1:%d/ok.ts" % up.port, "a short loopback literal"),
                         ("http://[::ffff:127.0.0.1]:%d/ok.ts" % up.port, "an IPv4-mapped loopback"),
                         ("http://[::1]:%d/ok.ts" % up.port, "the IPv6 loopback"),
                         ("http://0.0.0.0:%d/ok.ts" % up.port, "the unspecified address"),
                         ("http://10.0.0.1/ok.ts", "a private literal"),
                         ("http://[fd00::1]/ok.ts", "a unique-local literal"),
                         ("http://169.254.169.254/latest/meta-data/", "the cloud metadata address")):
        a = get(relay.port, "/zelvo/proxy/" + target, wait=15)
        if a.status not in (403, 502):
            fail("deny private, %s: want 403, got %s" % (what, a.status))


def allow_list(relay, up):
    # Relayed with -upstream.allow localhost: the upstream by that name is
    # served, by its address it is not, and neither is a redirect to it.
    a = get(relay.port, "/zelvo/proxy/http://localhost:%d/ok.ts" % up.port, wait=10)
    if a.status != 200:
        fail("allow list, a listed host: want 200, got %s" % a.status)
    a = get(relay.port, "/zelvo/proxy/http://127.0.0.1:%d/ok.ts" % up.port, wait=10)
    if a.status != 403:
        fail("allow list, a host not listed: want 403, got %s" % a.status)
    to = "http://127.0.0.1:%d/ok.ts" % up.port
    a = get(relay.port, relay_path("http://localhost:%d/redirect.ts?to=%s"
                                   % (up.port, urllib.parse.quote(to, safe=""))), wait=10)
    a = get(relay.port, follow(relay, a, "redirect to a host not listed"), wait=10)
    if a.status != 403:
        fail("allow list, a redirect to a host not listed: want 403, got %s" % a.status)


SIGN_KEY = None  # the key of the group "signed" and its file, written by make_sign_key
SIGN_KEY_FILE = None
DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "signing.md")


def make_sign_key(logdir):
    global SIGN_KEY, SIGN_KEY_FILE
    SIGN_KEY = os.urandom(24).hex()
    path = SIGN_KEY_FILE = os.path.join(logdir, "relay.key")
    with open(path, "w") as f:
        f.write(SIGN_KEY + "\n")
    return ["-signKeyFile", path]


def signed_path(url, exp=None, key=None, signed_url=None):
    """The relay path for url, signed over signed_url (default: url)."""
    msg = (signed_url or url) + ("" if exp is None else "\n%d" % exp)
    mac = hmac.new((key or SIGN_KEY).encode(), msg.encode(), hashlib.sha256).digest()
    sig = base64.urlsafe_b64encode(mac).rstrip(b"=").decode()
    seg = "s=" + sig + ("" if exp is None else ",e=%d" % exp)
    return "/zelvo/proxy/%s/%s" % (seg, urllib.parse.quote(url, safe=""))


def fetch(port, target):
    """Status, CORS origin header and body of one GET (any framing)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        c.request("GET", target)
        r = c.getresponse()
        return r.status, r.getheader("Access-Control-Allow-Origin"), r.read()
    finally:
        c.close()


def playlist_children(relay, body, what):
    """Every URI of a rewritten playlist must be a signed relay URL that
    passes the check: the upstream's own answer comes back, never 403."""
    uris = [l for l in body.decode().splitlines() if l and not l.startswith("#")]
    if not uris:
        fail("%s: no URI in the playlist %r" % (what, body[:200]))
    own = "http://127.0.0.1:%d/zelvo/proxy/s=" % relay.port
    for uri in uris:
        if not uri.startswith(own):
            fail("%s: URI not signed: %s" % (what, uri))
        status, _, _ = fetch(relay.port, uri[len("http://127.0.0.1:%d" % relay.port):])
        if status == 403:
            fail("%s: the relay refuses its own URL %s" % (what, uri))


def docs_block(lang):
    with open(DOCS) as f:
        text = f.read()
    start = text.index("```%s\n" % lang) + len(lang) + 4
    return text[start:text.index("```", start)]


def replaced(text, pairs):
    for old, new in pairs:
        if old not in text:
            fail("docs/signing.md: the example no longer holds %r" % old)
        text = text.replace(old, new)
    return text


def signed_rows(relay, up, keyfile):
    seg = "http://127.0.0.1:%d/ok.ts" % up.port
    pl = "http://127.0.0.1:%d/ok.m3u8" % up.port
    now = int(time.time())
    moved = signed_path(seg, now + 60).replace(",e=%d/" % (now + 60), ",e=%d/" % (now + 6000))
    rows = (
        ("unsigned", "/zelvo/proxy/" + seg, 403),
        ("unsigned, escaped", "/zelvo/proxy/" + urllib.parse.quote(seg, safe=""), 403),
        ("forged: another key", signed_path(seg, key="k" * 48), 403),
        ("forged: another URL's signature", signed_path(seg, signed_url=pl), 403),
        ("forged: expiry moved on", moved, 403),
        ("expired", signed_path(seg, now - 5), 403),
        ("valid", signed_path(seg, now + 60), 200),
        ("valid, no expiry", signed_path(seg), 200),
        ("ping", "/zelvo/proxy/ping", 200),
    )
    for what, target, want in rows:
        status, cors, _ = fetch(relay.port, target)
        if status != want or cors != "*":
            fail("signed, %s: want %d with CORS, got %s (CORS %r)" % (what, want, status, cors))
    log("signed: %d rows answered as expected" % len(rows))
    status, _, body = fetch(relay.port, signed_path(pl, now + 60))
    if status != 200:
        fail("signed playlist: want 200, got %s" % status)
    playlist_children(relay, body, "signed playlist")

    # The examples of docs/signing.md make URLs the relay accepts.
    made = {}
    if shutil.which("jq") and shutil.which("openssl"):
        script = replaced(docs_block("sh"), (("relay.key", keyfile),
                                              ("'https://cdn.example.com/live/master.m3u8'", "'%s'" % pl),
                                              ("https://relay.example.com", "http://127.0.0.1:%d" % relay.port)))
        r = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            fail("docs shell example failed: %s" % r.stderr)
        made["shell"] = r.stdout.strip()
    else:
        log("signed: shell example not run (no jq or openssl)")
    ns = {}
    exec(docs_block("python"), ns)  # noqa: S102 - the project's own documentation
    made["python"] = ns["relay_url"]("http://127.0.0.1:%d/zelvo/proxy/" % relay.port, SIGN_KEY.encode(), pl)
    for lang, url in made.items():
        prefix = "http://127.0.0.1:%d" % relay.port
        if not url.startswith(prefix + "/zelvo/proxy/s="):
            fail("docs %s example: unexpected URL %r" % (lang, url))
        status, _, body = fetch(relay.port, url[len(prefix):])
        if status != 200 or not body.startswith(b"#EXTM3U"):
            fail("docs %s example: want the playlist, got %s" % (lang, status))
        playlist_children(relay, body, "docs %s example" % lang)
        log("signed: the %s example of docs/signing.md made a URL the relay accepts" % lang)


# ---- what one client can hold of the server (slots, resets, descriptors) ----

def peak(relay, what):
    log("%s: at peak fds %d, RSS %d KiB" % (what, relay.fds(), relay.rss_kib()))


def tls_context(alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    return ctx


def tls_get(port, target, wait=10):
    """Status of one GET over TLS and HTTP/1.1 (None when none came)."""
    c = http.client.HTTPSConnection("127.0.0.1", port, timeout=wait, context=tls_context(["http/1.1"]))
    try:
        c.request("GET", target)
        r = c.getresponse()
        r.read()
        return r.status
    except (OSError, http.client.HTTPException):
        return None
    finally:
        c.close()


def status_of(relay, target, tls):
    if tls:
        return tls_get(relay.port, target)
    return get(relay.port, target, wait=10).status


def slot_back(relay, base, what, tls=False):
    # The slot comes back once the relay ends the hostile exchange: another
    # player is served again.
    for _ in range(300):
        if status_of(relay, base + "/ok.ts", tls) == 200:
            log("%s: the slot came back" % what)
            return
        time.sleep(0.1)
    fail("%s: the exchange slot never came back" % what)


def upstream_let_go(up, name, what):
    # The upstream notes how each held connection ended: the relay let go of
    # it ("peer ..."), or the upstream's own stall limit ended it ("held").
    for _ in range(200):
        with up.lock:
            notes = [w for p, w in up.events if p.endswith(name)]
        if notes:
            if not notes[0].startswith("peer"):
                fail("%s: the relay held the upstream: %s" % (what, notes[0]))
            return
        time.sleep(0.1)
    fail("%s: no note from the upstream" % what)


def player_never_reads(relay, up, base):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", relay.port))
    try:
        s.sendall(("GET %s/big.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % base).encode())
        # The answer's head shows the exchange holds the slot (with
        # -limit.exchanges 1, the only one); the body is never read.
        s.settimeout(10)
        if not s.recv(64).startswith(b"HTTP/1.1 200"):
            fail("player that never reads: no answer head")
        peak(relay, "player that never reads")
        slot_back(relay, base, "player that never reads")
        upstream_let_go(up, "big.ts", "player that never reads")
    finally:
        s.close()


def trickled_post(relay, up, base):
    s = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
    stop = threading.Event()

    def trickle():
        # One byte every 0.3 s: each wait is short, the rate far below the minimum.
        for _ in range(999):
            if stop.wait(0.3):
                return
            try:
                s.sendall(b"x")
            except OSError:
                return
    try:
        s.sendall(("POST %s/stall_head.ts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"
                   % base).encode())
        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        peak(relay, "trickled request body")
        # Without a minimum rate the relay would pass the trickle on until
        # the upstream's own stall limit ends the connection.
        upstream_let_go(up, "stall_head.ts", "trickled request body")
        slot_back(relay, base, "trickled request body")
    finally:
        stop.set()
        s.close()


def h2_connect(relay, settings=b""):
    raw_sock = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
    s = tls_context(["h2"]).wrap_socket(raw_sock, server_hostname="localhost")
    if s.selected_alpn_protocol() != "h2":
        fail("the relay did not select h2")
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, settings))
    return s


def h2_request(path, method=b"GET"):
    return (hpack_literal(b":method", method) + hpack_literal(b":scheme", b"https")
            + hpack_literal(b":authority", b"127.0.0.1") + hpack_literal(b":path", path.encode()))


def h2_frames(buf):
    """(type, flags, stream, payload) of every whole frame in buf."""
    out, i = [], 0
    while i + 9 <= len(buf):
        n = int.from_bytes(buf[i:i + 3], "big")
        if i + 9 + n > len(buf):
            break
        out.append((buf[i + 3], buf[i + 4], int.from_bytes(buf[i + 5:i + 9], "big") & 0x7fffffff,
                    buf[i + 9:i + 9 + n]))
        i += 9 + n
    return out


def h2_read_until(s, done, wait=30):
    """Reads until done(frames) holds or the connection ends; the frames."""
    s.settimeout(wait)
    buf = b""
    try:
        while not done(h2_frames(buf)):
            d = s.recv(65536)
            if not d:
                break
            buf += d
    except (OSError, ssl.SSLError):
        pass
    return h2_frames(buf)


def send_until_closed(s, data):
    # The relay may end the connection before it has read everything.
    try:
        s.sendall(data)
    except OSError:
        pass


def h2_goaway(frames):
    for kind, _, _, payload in frames:
        if kind == 7 and len(payload) >= 8:
            return int.from_bytes(payload[4:8], "big")
    return None


def h2_zero_window(relay, up, base):
    # SETTINGS_INITIAL_WINDOW_SIZE 0: the relay can send no DATA on the stream.
    s = h2_connect(relay, struct.pack(">HI", 4, 0))
    try:
        s.sendall(h2_frame(1, 0x5, 1, h2_request(base + "/big.ts")))
        # HEADERS are not flow-controlled: the answer's head shows the
        # exchange holds the slot; then nothing more can be sent.
        def reset(fs):
            return any(k == 3 and st == 1 for k, _, st, _ in fs)
        frames = h2_read_until(s, lambda fs: reset(fs) or any(k == 1 and st == 1 for k, _, st, _ in fs))
        peak(relay, "h2 zero window")
        if not reset(frames):
            frames = h2_read_until(s, reset)
        if not any(k == 3 and st == 1 for k, _, st, _ in frames):
            fail("h2 zero window: the stream was never reset")
        slot_back(relay, base, "h2 zero window", tls=True)
        upstream_let_go(up, "big.ts", "h2 zero window")
    finally:
        s.close()


def h2_server_resets(relay, base):
    # A WINDOW_UPDATE that overflows each new stream's window: the relay
    # resets the stream itself (FLOW_CONTROL_ERROR), which counts as a reset.
    s = h2_connect(relay)
    try:
        batch = b""
        for i in range(500):
            sid = 1 + 2 * i
            batch += (h2_frame(1, 0x5, sid, h2_request(base + "/stall_head.ts"))
                      + h2_frame(8, 0, sid, struct.pack(">I", 0x7fffffff)))
        send_until_closed(s, batch)
        frames = h2_read_until(s, lambda fs: h2_goaway(fs) is not None)
        resets = sum(1 for k, _, _, _ in frames if k == 3)
        if h2_goaway(frames) != 0xB:
            fail("h2 resets by the relay: want GOAWAY ENHANCE_YOUR_CALM, got %r after %d resets"
                 % (h2_goaway(frames), resets))
        log("h2 resets by the relay: GOAWAY after %d resets" % resets)
        peak(relay, "h2 resets by the relay")
    finally:
        s.close()


def h2_empty_frames(relay, base):
    s = h2_connect(relay)
    try:
        s.sendall(h2_frame(1, 0x4, 1, h2_request(base + "/stall_head.ts", b"POST")))
        send_until_closed(s, h2_frame(0, 0, 1) * 20000)
        frames = h2_read_until(s, lambda fs: h2_goaway(fs) is not None)
        if h2_goaway(frames) != 0xB:
            fail("h2 empty DATA flood: want GOAWAY ENHANCE_YOUR_CALM, got %r" % h2_goaway(frames))
        peak(relay, "h2 empty DATA flood")
    finally:
        s.close()


def tls_silent_connections(relay):
    # Connections that never send a ClientHello cost no TLS state.
    rss0 = relay.rss_kib()
    n = 400
    socks = [socket.create_connection(("127.0.0.1", relay.port), timeout=10) for _ in range(n)]
    try:
        for _ in range(100):
            if relay.fds() >= n:
                break
            time.sleep(0.05)
        rss = relay.rss_kib()
        per = (rss - rss0) * 1024 // n
        log("silent TLS connections: %d open, fds %d, RSS %d -> %d KiB (%d bytes each)"
            % (n, relay.fds(), rss0, rss, per))
        if not relay.sanitized() and per > 24 * 1024:
            fail("silent TLS connections cost %d bytes each" % per)
    finally:
        for c in socks:
            c.close()


def descriptor_limit(relay, base):
    import resource
    if relay.sanitized():
        # The sanitizers' own checks need descriptors (/proc/self/maps) and
        # report false faults without them.
        log("descriptor limit: not run under a sanitizer")
        return
    soft, hard = resource.prlimit(relay.proc.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(relay.proc.pid, resource.RLIMIT_NOFILE, (relay.fds() + 16, hard))
    idle = []
    try:
        for _ in range(40):
            idle.append(socket.create_connection(("127.0.0.1", relay.port), timeout=10))
        peak(relay, "descriptor limit")
        a = get(relay.port, "/zelvo/proxy/ping", wait=10)
        if a.status != 503:
            fail("at the descriptor limit: want 503, got %s (%s)" % (a.status, a.error))
        log("at the descriptor limit: ping answered 503")
    finally:
        for c in idle:
            c.close()
    # The relay sees the idle connections close on its own time; until then
    # it still answers 503, or resets a connection whose request came in
    # after it looked.
    for _ in range(200):
        try:
            if get(relay.port, "/zelvo/proxy/ping", wait=10).status == 200:
                break
        except OSError:
            pass
        time.sleep(0.1)
    resource.prlimit(relay.proc.pid, resource.RLIMIT_NOFILE, (soft, hard))


def malformed_chunk_sizes(relay, base):
    for size in ("10000000000000000", "-1", "0x10", "ffffffffffffffff"):
        req = ("POST %s/ok.ts HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n%s\r\nhello\r\n"
               "0\r\n\r\n" % (base, size)).encode()
        expect_refused(relay.port, req, 400, "chunk size %s" % size)
    answer, _ = raw(relay.port, ("get %s/ok.ts HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                                 % base).encode())
    if statuses(answer) != [405] or b"\r\nAccess-Control-Allow-Origin: *\r\n" not in answer:
        fail("lower-case method: want 405 with CORS, got %r" % answer[:300])
# ---- playlists held in memory ------------------------------------------------

PLAYLIST_MEMORY_MIB = 128  # the relay's default -limit.playlistMemory
# What the relay may take beyond the budget at its peak: a text being moved
# to a larger buffer exists twice for a moment, plus decompression buffers.
PLAYLIST_SLACK_MIB = 96


def peak_rss_kib(relay):
    with open("/proc/%d/status" % relay.proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reset_peak_rss(relay):
    # "5" makes the kernel start the process's peak resident size afresh.
    try:
        with open("/proc/%d/clear_refs" % relay.proc.pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def playlist_memory(relay, base, path, players):
    # Players at once ask for a small gzip'ed playlist that takes far more
    # memory once inflated or decoded: each is refused, and together they
    # never hold much more than the process-wide budget for playlists.
    rss0, fds0 = relay.rss_kib(), relay.fds()
    fresh = reset_peak_rss(relay)
    answers = [None] * players
    peak_fds = [fds0]
    done = threading.Event()

    def watch_fds():
        while not done.is_set():
            try:
                peak_fds[0] = max(peak_fds[0], relay.fds())
            except OSError:
                return
            time.sleep(0.01)

    def player(i):
        answers[i] = get(relay.port, base + path, wait=60)

    watcher = threading.Thread(target=watch_fds)
    watcher.start()
    threads = [threading.Thread(target=player, args=(i,)) for i in range(players)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    watcher.join()
    peak = peak_rss_kib(relay)
    codes = sorted(a.status for a in answers)
    log("playlist memory, %s: %d players, answers %s; fds %d -> peak %d; RSS %d KiB -> peak %d KiB%s"
        % (path, players, sorted(set(codes)), fds0, peak_fds[0], rss0, peak, "" if fresh else " (peak since start)"))
    if codes != [502] * players:
        fail("playlist memory, %s: want 502 for every player, got %s" % (path, codes))
    a = get(relay.port, base + "/ok.m3u8", wait=10)
    if a.status != 200:
        fail("playlist memory: an ordinary playlist afterwards got %s" % a.status)
    bound = rss0 + (PLAYLIST_MEMORY_MIB + PLAYLIST_SLACK_MIB) * 1024
    if not relay.sanitized() and peak > bound:
        fail("playlist memory, %s: peak RSS %d KiB, over %d KiB (baseline + budget + slack)" % (path, peak, bound))


# ---- relay URLs: the scheme players are told, redirects -----------------------

def forwarded_proto(relay, base):
    own = "127.0.0.1:%d/zelvo/proxy/" % relay.port
    for value, scheme in (("https", "https"), ("HTTPS , http", "https"), ("http", "http"),
                          ("https://evil.test/#", "http"), ("javascript", "http"), ("a b", "http")):
        req = ("GET %s/ok.m3u8 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Forwarded-Proto: %s\r\n"
               "Connection: close\r\n\r\n" % (base, relay.port, value)).encode()
        answer, _ = raw(relay.port, req)
        uris = [l for l in answer.split(b"\r\n\r\n", 1)[-1].decode("latin-1").splitlines()
                if l and not l.startswith("#")]
        if statuses(answer)[:1] != [200] or not uris:
            fail("X-Forwarded-Proto %r: want a rewritten playlist, got %r" % (value, answer[:300]))
        bad = [u for u in uris if not u.startswith(scheme + "://" + own)]
        if bad:
            fail("X-Forwarded-Proto %r: want relay URLs under %s://, got %s" % (value, scheme, bad))
    log("X-Forwarded-Proto: only http or https reach relay URLs")


def redirect_statuses(relay, up):
    # Every redirect an origin sends leads the player back through the relay,
    # where it keeps the CORS headers.
    to = "http://127.0.0.1:%d/ok.ts" % up.port
    for status in (301, 302, 303, 307, 308):
        a = get(relay.port, relay_path("http://127.0.0.1:%d/redirect.ts?status=%d&to=%s"
                                       % (up.port, status, urllib.parse.quote(to, safe=""))), wait=10)
        loc = a.headers.get("location", "")
        if a.status != status or loc != "http://127.0.0.1:%d%s" % (relay.port, relay_path(to)):
            fail("redirect %d: want a Location through the relay, got %s %r" % (status, a.status, loc))
        a = get(relay.port, relay_path(to), wait=10)
        if a.status != 200 or a.headers.get("access-control-allow-origin") != "*":
            fail("redirect %d: following it gave %s" % (status, a.status))
    log("redirects 301, 302, 303, 307, 308: all through the relay")


# ---- subtitles with a cue too long to be one ----------------------------------

CUE_ERROR = b"subtitle block longer than 65536 bytes"


def long_cue_plain(relay, base):
    req = ("GET %s/long_cue.srt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
           % (base, relay.port)).encode()
    answer, closed = raw(relay.port, req)
    head, _, body = answer.partition(b"\r\n\r\n")
    if statuses(answer) != [200] or b"transfer-encoding: chunked" not in head.lower() or not closed:
        fail("long cue: want a chunked 200 and the connection closed, got %r" % answer[:300])
    if body.endswith(b"\r\n0\r\n\r\n"):
        fail("long cue: the cut answer ends with a last chunk, as if it were whole: %r" % body[-200:])
    if b"00:01.000 --> 00:02.000\nfirst" not in body or b"last" in body:
        fail("long cue: want the cue before the long one and nothing after it, got %r" % body[:300])
    log("long cue, HTTP/1.1: %d bytes, no last chunk" % len(body))


def long_cue_curl(relay, base):
    # curl tells a cut answer from a whole one: over HTTP/1.1 by the missing
    # last chunk (18), over HTTP/2 by the stream reset (92).
    if not shutil.which("curl"):
        fail("long cue: curl is needed")
    url = "https://127.0.0.1:%d%s/long_cue.srt" % (relay.port, base)
    for proto, want in (("--http1.1", 18), ("--http2", 92)):
        r = subprocess.run(["curl", "-sk", proto, "--max-time", "20", "-o", "/dev/null", "-w", "%{http_version}",
                            url], capture_output=True, text=True, timeout=30)
        version = r.stdout.strip()
        if r.returncode != want or version not in ("1.1", "2"):
            fail("long cue, curl %s: want exit %d (a cut answer), got %d over HTTP/%s: %s"
                 % (proto, want, r.returncode, version, r.stderr.strip()))
        log("long cue, HTTP/%s: cut (curl exit %d)" % (version, r.returncode))


def logged(relay, mark, what):
    # The relay's log is written by a thread of its own: wait for the line.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        with open(relay.log.name, "rb") as f:
            if mark in f.read():
                return
        time.sleep(0.1)
    fail("%s: %r not logged" % (what, mark))


GROUPS = {}


def group(name, args=(), tls=False, setup=None):
    """setup(logdir), when given, returns more relay arguments."""
    def wrap(f):
        GROUPS[name] = (f, list(args), tls, setup)
        return f
    return wrap


@group("smuggling")
def g_smuggling(relay, up, base):
    smuggling_rows(relay, base)


@group("aborted_waits")
def g_aborted(relay, up, base):
    aborted_header_waits(relay, up, base)


@group("rapid_reset", tls=True)
def g_rapid_reset(relay, up, base):
    with up.lock:
        up.events.clear()
    rapid_reset(relay, base)
    released_quickly(up, "rapid reset")


@group("loops")
def g_loops(relay, up, base):
    nested_loops(relay, base)
    redirect_loops(relay, up)


@group("deny_private", args=["-upstream.denyPrivate"])
def g_deny_private(relay, up, base):
    deny_private(relay, up)


@group("allow_list", args=["-upstream.allow", "localhost"])
def g_allow_list(relay, up, base):
    allow_list(relay, up)


@group("signed", setup=make_sign_key)
def g_signed(relay, up, base):
    signed_rows(relay, up, SIGN_KEY_FILE)


@group("send_timeout", args=["-limit.exchanges", "1", "-player.sendTimeout", "1"])
def g_send_timeout(relay, up, base):
    player_never_reads(relay, up, base)


# The same with the body moved by splice(2) inside the kernel.
@group("send_timeout_splice", args=["-limit.exchanges", "1", "-player.sendTimeout", "1", "-splice"])
def g_send_timeout_splice(relay, up, base):
    player_never_reads(relay, up, base)


@group("body_rate", args=["-limit.exchanges", "1", "-player.bodyTimeout", "1"])
def g_body_rate(relay, up, base):
    trickled_post(relay, up, base)


@group("h2_limits", tls=True, args=["-limit.exchanges", "1", "-player.sendTimeout", "1", "-h2.maxResets", "20",
                                     "-h2.maxEmptyFrames", "100"])
def g_h2_limits(relay, up, base):
    h2_zero_window(relay, up, base)
    h2_server_resets(relay, base)
    h2_empty_frames(relay, base)


@group("tls_silent", tls=True)
def g_tls_silent(relay, up, base):
    tls_silent_connections(relay)


@group("descriptor_limit")
def g_descriptor_limit(relay, up, base):
    descriptor_limit(relay, base)


@group("protocol_faults")
def g_protocol_faults(relay, up, base):
    malformed_chunk_sizes(relay, base)
@group("playlist_memory")
def g_playlist_memory(relay, up, base):
    # 320 KB inflating to 128 MiB of comments; 20 KB inflating to 10 MB of
    # 1.5 million lines (a few players only: without the budget each one
    # takes about 300 MB).
    playlist_memory(relay, base, "/bomb.m3u8", 20)
    playlist_memory(relay, base, "/many_lines.m3u8", 6)


@group("relay_urls")
def g_relay_urls(relay, up, base):
    forwarded_proto(relay, base)
    redirect_statuses(relay, up)


@group("long_cue")
def g_long_cue(relay, up, base):
    long_cue_plain(relay, base)
    logged(relay, CUE_ERROR, "long cue")


@group("long_cue_tls", tls=True)
def g_long_cue_tls(relay, up, base):
    long_cue_curl(relay, base)
    logged(relay, CUE_ERROR, "long cue")


def make_cert(logdir):
    cert, key = os.path.join(logdir, "cert.pem"), os.path.join(logdir, "key.pem")
    r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=localhost", "-keyout", key, "-out", cert], capture_output=True)
    if r.returncode != 0:
        print("SKIP: openssl cannot make a certificate", flush=True)
        sys.exit(SKIP)
    return ["-certFile", cert, "-keyFile", key]


def settle(relay, fds0, rss0):
    end = time.monotonic() + SETTLE_SECS
    while True:
        fds, rss = relay.fds(), relay.rss_kib()
        rss_ok = relay.sanitized() or rss <= rss0 + SLACK_RSS_KIB
        if fds <= fds0 + SLACK_FDS and rss_ok:
            log("settled: fds %d (was %d), RSS %d KiB (was %d)" % (fds, fds0, rss, rss0))
            return
        if time.monotonic() > end:
            fail("relay did not come back: fds %d (was %d), RSS %d KiB (was %d)" % (fds, fds0, rss, rss0))
        time.sleep(0.25)


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in GROUPS:
        fail("usage: hostile_test.py %s" % "|".join(GROUPS))
    if not os.path.isdir("/proc/self/fd"):
        print("SKIP: no /proc")
        sys.exit(SKIP)
    name = sys.argv[1]
    f, args, tls, setup = GROUPS[name]
    work = os.environ.get("E2E_WORK") or tempfile.gettempdir()
    os.makedirs(work, exist_ok=True)
    logdir = tempfile.mkdtemp(prefix="hostile.", dir=work)
    if tls:
        args = args + make_cert(logdir)
    if setup:
        args = args + setup(logdir)
    os.environ["HLS_RELAY_ARGS"] = " ".join(args + os.environ.get("HLS_RELAY_ARGS", "").split())
    up = fault_upstream.Upstream()
    relay = Relay(logdir)
    ok = False
    try:
        base = "/zelvo/proxy/http://127.0.0.1:%d" % up.port
        if not tls:
            ping(relay)
        time.sleep(0.5)
        fds0, rss0 = relay.fds(), relay.rss_kib()
        log("%s: baseline fds %d, RSS %d KiB" % (name, fds0, rss0))
        f(relay, up, base)
        if not relay.alive():
            fail("relay died")
        if not tls:
            ping(relay)
        settle(relay, fds0, rss0)
        with open(os.path.join(logdir, "relay.log"), "rb") as lf:
            out = lf.read()
        for mark in (b"AddressSanitizer", b"LeakSanitizer", b"runtime error:"):
            if mark in out:
                fail("sanitizer report in the relay's output")
        ok = True
    finally:
        relay.stop()
        up.stop.set()
        if not ok:
            with open(os.path.join(logdir, "relay.log"), "rb") as lf:
                tail = lf.read()[-4000:]
            print("----- relay.log (tail)\n" + tail.decode("utf-8", "replace"), flush=True)
        for fn in os.listdir(logdir):
            os.unlink(os.path.join(logdir, fn))
        os.rmdir(logdir)
    print("PASS: %s" % name)


if __name__ == "__main__":
    main()
