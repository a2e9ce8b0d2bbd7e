#!/usr/bin/env python3
"""Turns the balancer configs of deploy/ into ones a test can run: the
public listener on a loopback port, the relays on their loopback ports,
files under the test's folder, quicker health checks. Everything else stays
as written, so the tests run the recipe itself. A line this script expects
but does not find fails it (the template changed under it).

usage: balancer_conf.py haproxy TEMPLATE OUT PORT TLS_PORT CERT KEY STATS_SOCKET RELAY_PORT...
       balancer_conf.py nginx   TEMPLATE OUT PORT TLS_PORT CERT KEY CACHE_DIR    RELAY_PORT...
PORT takes the plain listener, TLS_PORT the TLS one (its commented lines in
the template, with the certificate CERT and its key KEY).
"""
import re
import sys


def sub(pattern, repl, text, what, count=1):
    out, n = re.subn(pattern, repl, text, count=count, flags=re.M)
    if n == 0:
        sys.exit("balancer_conf: %s not found in the template" % what)
    return out


def servers(text, pattern, make):
    """Replaces the template's server lines with one line per relay port, in
    place of the first, with the first one's options."""
    lines = text.split("\n")
    at = [i for i, line in enumerate(lines) if re.match(pattern, line)]
    if not at:
        sys.exit("balancer_conf: no server lines in the template")
    first = re.match(pattern, lines[at[0]])
    new = [make(first, n, port) for n, port in enumerate(ports, 1)]
    keep = [line for i, line in enumerate(lines) if i not in at[1:]]
    i = keep.index(lines[at[0]])
    return "\n".join(keep[:i] + new + keep[i + 1:])


kind, template, out, port, tls_port, cert, key, path = sys.argv[1:9]
ports = sys.argv[9:]
text = open(template).read()

if kind == "haproxy":
    text = sub(r"^(\s*)log /dev/log.*$", r"\1log stderr format raw local0", text, "global log line")  # to the test log
    # Within a test machine's descriptor limit.
    text = sub(r"^(\s*maxconn )\d+", r"\g<1>1000", text, "global maxconn")
    text = sub(r"^(\s*stats socket )\S+", r"\g<1>" + path, text, "stats socket")
    text = sub(r"^(\s*bind ):80\b", r"\g<1>127.0.0.1:" + port, text, "bind :80")
    # HAProxy reads the certificate and its key from one file.
    pem = out + ".pem"
    with open(pem, "w") as f:
        f.write(open(cert).read() + open(key).read())
    text = sub(r"^(\s*)#bind :443 ssl crt \S+", r"\g<1>bind 127.0.0.1:%s ssl crt %s" % (tls_port, pem),
               text, "#bind :443 ssl")
    # Checks every 300 ms: a dead relay (refusing connections) is marked down
    # within a second; a live one on a busy machine still has 5 s to answer.
    text = sub(r"^(\s*default-server .*\binter )\S+", r"\g<1>300ms", text, "default-server inter")
    text = sub(r"^(\s*timeout server .*)$", r"\1\n    timeout check 5s", text, "timeout server")
    text = servers(text, r"^(\s*server )(\S+) \S+(.*)$",
                   lambda m, n, p: "%srelay%d 127.0.0.1:%s%s" % (m.group(1), n, p, m.group(3)))
elif kind == "nginx":
    text = sub(r"^(proxy_cache_path )\S+", r"\g<1>" + path, text, "proxy_cache_path")
    text = sub(r"^(\s*listen )80\b", r"\g<1>127.0.0.1:" + port, text, "listen 80")
    text = sub(r"^(\s*)#listen 443\b", r"\g<1>listen 127.0.0.1:" + tls_port, text, "#listen 443")
    text = sub(r"^(\s*)#ssl_certificate (\s*)\S+;", r"\g<1>ssl_certificate \g<2>%s;" % cert, text,
               "#ssl_certificate")
    text = sub(r"^(\s*)#ssl_certificate_key \S+;", r"\g<1>ssl_certificate_key %s;" % key, text,
               "#ssl_certificate_key")
    # Players waiting for a segment another one is fetching: on a busy test
    # machine that fetch may take longer than on a server.
    text = sub(r"^(\s*proxy_cache_lock_timeout )\S+;", r"\g<1>60s;", text, "proxy_cache_lock_timeout")
    text = sub(r"^(\s*proxy_cache_lock_age )\S+;", r"\g<1>60s;", text, "proxy_cache_lock_age")
    text = servers(text, r"^(\s*server )\S+:\d+(.*)$",
                   lambda m, n, p: "%s127.0.0.1:%s%s" % (m.group(1), p, m.group(2)))
else:
    sys.exit("balancer_conf: unknown kind " + kind)

with open(out, "w") as f:
    f.write(text)
