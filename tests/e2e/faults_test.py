#!/usr/bin/env python3
"""Fault injection: the relay in front of a misbehaving upstream.

usage: faults_test.py CASE   (CASES below; HLS_RELAY names the relay binary)

Each case checks what the player gets, that the relay still answers ping,
and that the relay's open descriptors and threads come back to where they
were before the case.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_upstream  # noqa: E402

SKIP = 77
RELAY_BIN = os.environ.get("HLS_RELAY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "hls-relay")
SLACK_FDS = 2
SLACK_THREADS = 1
SETTLE_SECS = 20


def fail(msg):
    print("FAIL:", msg, flush=True)
    sys.exit(1)


def log(msg):
    print("[%s] %s" % (time.strftime("%T"), msg), flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, secs, proc):
    end = time.monotonic() + secs
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class Relay:
    def __init__(self, logdir):
        if not os.access(RELAY_BIN, os.X_OK):
            fail("relay executable not found: %s" % RELAY_BIN)
        self.log = open(os.path.join(logdir, "relay.log"), "ab")
        for _ in range(3):
            self.port = free_port()
            extra = os.environ.get("HLS_RELAY_ARGS", "").split()
            self.proc = subprocess.Popen([RELAY_BIN, "-port", str(self.port)] + extra,
                                         stdout=self.log, stderr=subprocess.STDOUT)
            if wait_port(self.port, 30, self.proc):
                return
            self.stop()
        fail("relay did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def alive(self):
        return self.proc.poll() is None

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def sanitized(self):
        # AddressSanitizer keeps freed memory in quarantine, so RSS says
        # little about buffering under it.
        if "ASAN_OPTIONS" in os.environ:
            return True
        try:
            with open("/proc/%d/maps" % self.proc.pid) as f:
                return "libasan" in f.read()
        except OSError:
            return False

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


class Answer:
    def __init__(self):
        self.status = None      # None: no head within the wait
        self.headers = {}
        self.body_len = 0
        self.complete = False   # body ended as framed (length reached / last chunk)
        self.timed_out = False
        self.error = None


def get(port, target, wait=30.0, on_data=None):
    """One HTTP/1.1 GET with Connection: close, read by hand so a truncated
    answer is seen as such. wait bounds every single read."""
    a = Answer()
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: e2e-faults\r\n"
                   "Connection: close\r\n\r\n" % (target, port)).encode())
        buf = b""
        try:
            while b"\r\n\r\n" not in buf:
                d = s.recv(65536)
                if not d:
                    a.error = "closed before the head"
                    return a
                buf += d
        except socket.timeout:
            a.timed_out = True
            return a
        head, rest = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        a.status = int(lines[0].split(" ")[1])
        for line in lines[1:]:
            k, _, v = line.partition(":")
            a.headers[k.strip().lower()] = v.strip()
        length = a.headers.get("content-length")
        chunked = "chunked" in a.headers.get("transfer-encoding", "").lower()
        data = rest
        try:
            while True:
                if data:
                    a.body_len += len(data)
                    if on_data:
                        on_data(data)
                if length is not None and a.body_len >= int(length):
                    a.complete = True
                    break
                data = s.recv(1 << 20)
                if not data:
                    break
        except socket.timeout:
            a.timed_out = True
        except OSError as e:
            a.error = str(e)
        if chunked:
            # Enough for these tests: a chunked body is complete when the
            # terminating zero chunk arrived (counted in body_len here).
            a.complete = a.body_len >= 5 and not a.timed_out and a.error is None
        return a
    finally:
        s.close()


def ping(relay):
    a = get(relay.port, "/zelvo/proxy/ping", wait=10)
    if a.status != 200:
        fail("relay does not answer ping (status %s, %s)" % (a.status, a.error))


def settle(relay, fds0, threads0):
    end = time.monotonic() + SETTLE_SECS
    while True:
        fds, threads = relay.fds(), relay.threads()
        if fds <= fds0 + SLACK_FDS and threads <= threads0 + SLACK_THREADS:
            log("settled: fds %d (was %d), threads %d (was %d)" % (fds, fds0, threads, threads0))
            return
        if time.monotonic() > end:
            fail("relay did not release resources: fds %d (was %d), threads %d (was %d); fds: %s"
                 % (fds, fds0, threads, threads0, fd_targets(relay)))
        time.sleep(0.5)


def fd_targets(relay):
    out = []
    d = "/proc/%d/fd" % relay.proc.pid
    for n in sorted(os.listdir(d), key=int):
        try:
            out.append(os.readlink(os.path.join(d, n)))
        except OSError:
            pass
    return out


def expect_status(a, want, what):
    if a.status != want:
        fail("%s: player got status %s (%s), want %d" % (what, a.status, a.error or "", want))


# Each case: (relay, upstream, target prefix) -> None; fails by itself.

# The cheap faults run several times: a resource lost per request then shows
# clearly above the slack allowed for the settle check.
REPEAT = 5


def case_reset_mid_body(r, up, base):
    for _ in range(REPEAT - 1):
        get(r.port, base + "/reset_body.ts")
        expect_status(get(r.port, base + "/reset_playlist.m3u8"), 502, "reset mid-playlist")
    a = get(r.port, base + "/reset_body.ts")
    expect_status(a, 200, "reset mid-body")
    if a.complete or a.body_len >= 1000000:
        fail("reset mid-body: the player got a complete body (%d bytes)" % a.body_len)
    if a.timed_out:
        fail("reset mid-body: the relay kept the player's connection open")
    log("reset mid-body: 200 and %d of 1000000 bytes, then the connection closed" % a.body_len)
    a = get(r.port, base + "/reset_playlist.m3u8")
    expect_status(a, 502, "reset mid-playlist")


def case_stall(r, up, base):
    a = get(r.port, base + "/stall_head.ts", wait=3)
    if not a.timed_out or a.status is not None:
        fail("stall before head: want no answer within 3s, got status %s" % a.status)
    ping(r)  # the relay serves others meanwhile
    t1 = time.monotonic()
    a = get(r.port, base + "/stall_body.ts", wait=3)
    expect_status(a, 200, "stall mid-body")
    if a.complete:
        fail("stall mid-body: complete body")
    log("stall mid-body: %d bytes before the player gave up" % a.body_len)
    ping(r)
    # Let the upstream's stall run out before counting resources.
    time.sleep(max(0, fault_upstream.STALL_SECS + 1 - (time.monotonic() - t1)))
    for path, what in up.events:
        log("upstream %s: %s" % (path, what))


def case_close_before_head(r, up, base):
    for _ in range(REPEAT):
        expect_status(get(r.port, base + "/close_head.ts"), 502, "close before head")


def case_bad_status(r, up, base):
    for _ in range(REPEAT):
        expect_status(get(r.port, base + "/bad_status.ts"), 502, "malformed status line")
        expect_status(get(r.port, base + "/garbage_head.ts"), 502, "garbage head")


def case_endless_playlist(r, up, base):
    for _ in range(3):
        t0 = time.monotonic()
        a = get(r.port, base + "/endless.m3u8", wait=60)
        expect_status(a, 502, "endless chunked playlist")
        log("endless playlist: 502 after %.1fs" % (time.monotonic() - t0))


def case_gzip_bomb(r, up, base):
    up.bomb()
    rss0 = r.rss_kib()
    for _ in range(3):
        a = get(r.port, base + "/bomb.m3u8", wait=60)
        expect_status(a, 502, "gzip bomb playlist")
    log("gzip bomb: 502, relay RSS %d -> %d KiB" % (rss0, r.rss_kib()))


def case_big_segment(r, up, base):
    rss0 = r.rss_kib()
    peak = [rss0]
    last = [time.monotonic()]
    block = fault_upstream.pattern_block()
    state = {"off": 0, "bad": False}

    def check(data):
        # The body must be the pattern, byte for byte, at its offset.
        off = state["off"] % len(block)
        mv = memoryview(data)
        i = 0
        while i < len(mv) and not state["bad"]:
            n = min(len(mv) - i, len(block) - off)
            if mv[i:i + n] != block[off:off + n]:
                state["bad"] = True
            i += n
            off = 0
        state["off"] += len(data)
        now = time.monotonic()
        if now - last[0] > 0.2:
            last[0] = now
            peak[0] = max(peak[0], r.rss_kib())

    t0 = time.monotonic()
    a = get(r.port, base + "/big.ts", wait=60, on_data=check)
    dt = time.monotonic() - t0
    expect_status(a, 200, "300 MB segment")
    if a.body_len != fault_upstream.BIG_BYTES or not a.complete:
        fail("300 MB segment: got %d bytes" % a.body_len)
    if state["bad"]:
        fail("300 MB segment: body corrupted")
    grown = peak[0] - rss0
    log("300 MB segment: %d bytes in %.1fs (%.0f MB/s), relay RSS %d KiB, peak +%d KiB"
        % (a.body_len, dt, a.body_len / dt / 1e6, rss0, grown))
    # A streamed body needs buffers, not the body: far less than 64 MiB.
    if grown > 64 * 1024 and not r.sanitized():
        fail("relay RSS grew by %d KiB while streaming: the body is held in memory" % grown)


def case_player_abort(r, up, base):
    # Players leave in the middle of segments (seeks, quality switches): the
    # relay must let go of the upstream too, not drain 300 MB for nobody.
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", r.port), timeout=30)
        s.sendall(("GET %s/big.ts HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (base, r.port)).encode())
        got = 0
        while got < (1 << 20):
            d = s.recv(1 << 16)
            if not d:
                fail("player abort: relay closed after %d bytes" % got)
            got += len(d)
        s.close()
    end = time.monotonic() + 20
    while time.monotonic() < end:
        gone = [w for p, w in up.events if p.endswith("big.ts")]
        if len(gone) == 3:
            break
        time.sleep(0.2)
    log("upstream: %s" % gone)
    if len(gone) < 3 or any(not w.startswith("peer gave up") for w in gone):
        fail("player abort: the relay kept reading the upstream for a player that left: %s" % gone)


CASES = {
    "reset_mid_body": case_reset_mid_body,
    "stall": case_stall,
    "close_before_head": case_close_before_head,
    "bad_status": case_bad_status,
    "endless_playlist": case_endless_playlist,
    "gzip_bomb": case_gzip_bomb,
    "big_segment": case_big_segment,
    "player_abort": case_player_abort,
}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        fail("usage: faults_test.py %s" % "|".join(CASES))
    if not os.path.isdir("/proc/self/fd"):
        print("SKIP: no /proc")
        sys.exit(SKIP)
    name = sys.argv[1]
    work = os.environ.get("E2E_WORK") or tempfile.gettempdir()
    os.makedirs(work, exist_ok=True)
    logdir = tempfile.mkdtemp(prefix="faults.", dir=work)
    up = fault_upstream.Upstream()
    relay = Relay(logdir)
    ok = False
    try:
        base = "/zelvo/proxy/http://127.0.0.1:%d" % up.port
        # Warm up every path the case takes (first connections, lazily made
        # pools and buffers), then take the baseline.
        ping(relay)
        expect_status(get(relay.port, base + "/ok.m3u8"), 200, "warm-up playlist")
        expect_status(get(relay.port, base + "/ok.ts"), 200, "warm-up segment")
        time.sleep(1)
        fds0, threads0 = relay.fds(), relay.threads()
        log("%s: baseline fds %d, threads %d" % (name, fds0, threads0))
        CASES[name](relay, up, base)
        if not relay.alive():
            fail("relay died")
        ping(relay)
        expect_status(get(relay.port, base + "/ok.m3u8"), 200, "playlist after the fault")
        settle(relay, fds0, threads0)
        with open(os.path.join(logdir, "relay.log"), "rb") as f:
            out = f.read()
        for mark in (b"AddressSanitizer", b"LeakSanitizer", b"runtime error:"):
            if mark in out:
                fail("sanitizer report in the relay's output")
        ok = True
    finally:
        relay.stop()
        up.stop.set()
        if not ok:
            with open(os.path.join(logdir, "relay.log"), "rb") as f:
                tail = f.read()[-4000:]
            print("----- relay.log (tail)\n" + tail.decode("utf-8", "replace"), flush=True)
        for f in os.listdir(logdir):
            os.unlink(os.path.join(logdir, f))
        os.rmdir(logdir)
    print("PASS: %s" % name)


if __name__ == "__main__":
    main()
