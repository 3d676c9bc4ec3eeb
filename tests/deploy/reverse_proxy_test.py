#!/usr/bin/env python3
"""The reverse-proxy recipe of the docs, run: Debian's nginx with the site
file of docs/nginx in front of the real server, both started by the test as
the user that runs it (nginx with its prefix, logs and temporary files in the
output folder). Only the values the file marks "# adapt" are replaced (the
ports, and for TLS the certificate's paths); any other difference fails.
Through the proxy: publishers and subscribers of one type and of every type
(text, binary, 1 MiB, compressed), a subscriber that resumes with the position
of the last message it handled and gets exactly what it missed, the server's
refusal of a request that is no upgrade, clean closes, and /metrics and
/healthz from the metrics listener. With --tls the same over wss:// and
https:// with nginx holding a certificate the test makes, and plain HTTP
redirected to HTTPS.

    python3 reverse_proxy_test.py <quivane binary> <site file> <output folder> [--tls]
                                  [--shown-in <page>]

With --shown-in, the page's nginx code block must be the site file, word for
word, so that what the page shows is what ran.

Exits 77 (skipped) when nginx or the websockets package is missing.
"""
import asyncio
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse

from quivane_process import DEADLINE, free_port, read, start_quivane, wait_for

try:
    import websockets
except ImportError:
    print("SKIPPED: the Python websockets package is not installed (Debian: python3-websockets)")
    sys.exit(77)

NGINX = shutil.which("nginx") or next(
    (p for p in ("/usr/sbin/nginx", "/sbin/nginx") if os.access(p, os.X_OK)), None)
if NGINX is None:
    print("SKIPPED: nginx is not installed (Debian: nginx)")
    sys.exit(77)

MIB = 1 << 20
RESUME = "quivane.resume.v1"


def make_certificates(out):
    """An authority and a certificate for 127.0.0.1 it signs; returns the
    authority, the chain (certificate then authority) and the key."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=out)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Proxy Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-keyout", "site.key", "-out", "site.csr", "-subj", "/CN=localhost")
    with open(os.path.join(out, "site.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "site.ext", "-out", "leaf.pem")
    with open(os.path.join(out, "chain.pem"), "w") as chain:
        chain.write(read(os.path.join(out, "leaf.pem")) + read(os.path.join(out, "ca.pem")))
    return tuple(os.path.join(out, name) for name in ("ca.pem", "chain.pem", "site.key"))


def render_site(site_text, replacements):
    """The site file with each marked value replaced. Every value must be
    found, and only lines marked "# adapt" may change."""
    lines = site_text.splitlines(keepends=True)
    out = []
    for line in lines:
        new = line
        for old, value in replacements.items():
            new = new.replace(old, value)
        if new != line and "# adapt" not in line:
            raise AssertionError(f"the test would change a line not marked '# adapt': {line!r}")
        out.append(new)
    text = "".join(out)
    for old in replacements:
        if old not in site_text:
            raise AssertionError(f"the site file no longer holds {old!r}: update the test's values")
    return text


def main_config(out, site):
    """What Debian's /etc/nginx/nginx.conf gives the site (its http
    settings), with every path in the output folder so that nginx runs
    without root."""
    temp = "\n".join(f"    {kind}_temp_path {out}/temp/{kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""daemon off;
worker_processes 1;
pid {out}/nginx.pid;
error_log {out}/error.log notice;
events {{
    worker_connections 768;
}}
http {{
    sendfile on;
    tcp_nopush on;
    types_hash_max_size 2048;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    gzip on;
    access_log {out}/access.log;
{temp}
    include {site};
}}
"""


def start_nginx(out, site_text, port_names, replacements_for):
    """nginx on free ports, one per name (picked again when one was taken
    meanwhile); returns the process and the ports by name."""
    os.makedirs(os.path.join(out, "temp"), exist_ok=True)
    for attempt in range(5):
        ports = {name: free_port() for name in port_names}
        site = os.path.join(out, "site.conf")
        with open(site, "w") as f:
            f.write(render_site(site_text, replacements_for(ports)))
        conf = os.path.join(out, "nginx.conf")
        with open(conf, "w") as f:
            f.write(main_config(out, site))
        error_log = os.path.join(out, "error.log")
        if os.path.exists(error_log):
            os.rename(error_log, os.path.join(out, f"error-{attempt}.log"))
        nginx = subprocess.Popen([NGINX, "-p", out + "/", "-c", conf, "-e", error_log],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(out, "nginx.stderr"), "ab"))

        def listening():
            for port in ports.values():
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                except OSError:
                    return False
            return True
        try:
            wait_for("nginx listening", listening, nginx)
        except RuntimeError:
            nginx.kill()
            nginx.wait()
            if "Address already in use" in read(error_log):
                continue
            raise RuntimeError("nginx did not start:\n" + read(error_log) +
                               read(os.path.join(out, "nginx.stderr")))
        return nginx, ports
    raise RuntimeError("no free ports for nginx after 5 attempts")


class Proxy:
    """The URLs through nginx."""

    def __init__(self, ports, authority):
        self.tls = authority is not None
        self.port = ports["https"] if self.tls else ports["http"]
        self.context = ssl.create_default_context(cafile=authority) if self.tls else None

    def ws(self, path):
        return f"{'wss' if self.tls else 'ws'}://127.0.0.1:{self.port}{path}"

    def connect(self, path, **options):
        if self.tls:
            options["ssl"] = self.context
        return websockets.connect(self.ws(path), max_size=None, **options)

    def get(self, path, headers=None):
        """(status, headers, body) of a GET through the proxy."""
        if self.tls:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=DEADLINE,
                                               context=self.context)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        try:
            conn.request("GET", path, headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()


async def receive(ws, what):
    try:
        return await asyncio.wait_for(ws.recv(), DEADLINE)
    except asyncio.TimeoutError:
        raise AssertionError(f"{what}: nothing within {DEADLINE} s") from None


async def check_live(proxy, published):
    """Publisher and subscribers of one type and of every type; returns the
    connections left open for the resume check."""
    typed = await proxy.connect("/receive/news")
    everything = await proxy.connect("/receive/")
    publisher = await proxy.connect("/send/news")
    for ws, who in ((typed, "typed"), (everything, "all"), (publisher, "publisher")):
        # The handshake's extension header goes through the proxy both ways.
        if not any(ext.name == "permessage-deflate" for ext in ws.extensions):
            raise AssertionError(f"{who}: compression was not agreed through the proxy")
    messages = ["hello through the proxy", b"\xff\x00\xfe binary", bytes(range(256)) * (MIB // 256)]
    for message in messages:
        await publisher.send(message)
        published.append(message)
    for ws, who in ((typed, "typed"), (everything, "all")):
        for i, expected in enumerate(messages):
            got = await receive(ws, f"{who} subscriber, message {i}")
            if got != expected:
                raise AssertionError(f"{who} subscriber, message {i}: got {len(got)} "
                                     f"{type(got).__name__}, expected {len(expected)}")
    await everything.close()
    return typed, publisher


async def check_resume(proxy, typed, publisher, published):
    """A resuming subscriber leaves after the first messages and comes back
    with the position of the last one it handled: it gets exactly those it
    missed, oldest first, no gap notice, then the live ones."""
    resuming = await proxy.connect("/receive/news", subprotocols=[RESUME])
    if resuming.subprotocol != RESUME:
        raise AssertionError(f"subprotocol through the proxy: {resuming.subprotocol!r}")
    start = json.loads(await receive(resuming, "start notice"))
    if start.get("notice") != "start":
        raise AssertionError(f"first frame: {start}")
    position = start["pos"]
    for i in range(3):
        text = f"before the drop {i}"
        await publisher.send(text)
        published.append(text)
        frame = json.loads(await receive(resuming, f"envelope {i}"))
        if frame.get("text") != text:
            raise AssertionError(f"envelope {i}: {frame}")
        position = frame["pos"]
    await resuming.close()
    missed = [f"while away {i}" for i in range(5)]
    for text in missed:
        await publisher.send(text)
        published.append(text)
    # The plain subscriber seeing them all is the sign that the server has
    # published them before the return.
    for text in [f"before the drop {i}" for i in range(3)] + missed:
        got = await receive(typed, f"plain subscriber, {text}")
        if got != text:
            raise AssertionError(f"plain subscriber: got {got!r}, expected {text!r}")

    back = await proxy.connect("/receive/news?after=" + urllib.parse.quote(position, safe=""),
                               subprotocols=[RESUME])
    frames = [json.loads(await receive(back, f"resumed frame {i}")) for i in range(len(missed))]
    if [f.get("text") for f in frames] != missed:
        raise AssertionError(f"after the return: {frames}, expected {missed}")
    await publisher.send("live again")
    published.append("live again")
    live = json.loads(await receive(back, "live message after the return"))
    if live.get("text") != "live again":
        raise AssertionError(f"after the history: {live}")
    for ws, who in ((back, "resumed"), (typed, "plain"), (publisher, "publisher")):
        await ws.close()
        if ws.close_code != 1000:
            raise AssertionError(f"{who}: the close was answered with {ws.close_code}")


def check_http(proxy, published):
    """The metrics listener through the proxy, and the server's refusal of a
    request that asks for no upgrade."""
    status, _, body = proxy.get("/metrics")
    if status != 200:
        raise AssertionError(f"/metrics: {status} {body[:200]!r}")
    count = re.search(rb"^quivane_messages_published_total (\d+)", body, re.M)
    if not count or int(count.group(1)) != len(published):
        raise AssertionError(f"/metrics counts {count and count.group(1)} published, "
                             f"{len(published)} were")
    status, _, body = proxy.get("/healthz")
    if (status, body) != (200, b"ok\n") and (status, body) != (200, b"ok"):
        raise AssertionError(f"/healthz: {status} {body!r}")
    status, headers, body = proxy.get("/receive/news")
    if status != 400 or b"Websocket connection failed" not in body:
        raise AssertionError(f"a GET without upgrade: {status} {body!r}")
    status, _, _ = proxy.get("/elsewhere")
    if status != 404:
        raise AssertionError(f"an unknown path: {status}")


def check_redirect(ports):
    conn = http.client.HTTPConnection("127.0.0.1", ports["http"], timeout=DEADLINE)
    try:
        conn.request("GET", "/receive/news?after=x")
        response = conn.getresponse()
        location = response.getheader("Location", "")
        if response.status != 301 or not location.startswith("https://") or \
                not location.endswith("/receive/news?after=x"):
            raise AssertionError(f"plain HTTP: {response.status} to {location!r}")
    finally:
        conn.close()


def check_shown(page, site_file, site_text):
    blocks = re.findall(r"^```nginx\n(.*?)^```$", read(page), re.M | re.S)
    if site_text not in blocks:
        raise AssertionError(f"{page} does not show {site_file} as it is "
                             f"({len(blocks)} nginx blocks there)")


def main():
    binary, site_file, out = sys.argv[1:4]
    options = sys.argv[4:]
    tls = "--tls" in options
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    out = os.path.realpath(out)
    os.chmod(out, 0o755)  # nginx's workers run as another user under root
    site_text = read(site_file)
    if "--shown-in" in options:
        check_shown(options[options.index("--shown-in") + 1], site_file, site_text)
    authority = None
    server, quivane_port, metrics_port, server_log = start_quivane(binary, out)
    nginx = None
    try:
        if tls:
            authority, chain, key = make_certificates(out)

        # The values the site file marks "# adapt", and what the test puts
        # in their place.
        def replacements(ports):
            values = {"listen 80;": f"listen 127.0.0.1:{ports['http']};",
                      "127.0.0.1:8080": f"127.0.0.1:{quivane_port}",
                      "127.0.0.1:9100": f"127.0.0.1:{metrics_port}"}
            if tls:
                values.update({
                    "listen 443 ssl;": f"listen 127.0.0.1:{ports['https']} ssl;",
                    "/etc/letsencrypt/live/quivane.example.com/fullchain.pem": chain,
                    "/etc/letsencrypt/live/quivane.example.com/privkey.pem": key})
            return values
        port_names = ("http", "https") if tls else ("http",)
        nginx, ports = start_nginx(out, site_text, port_names, replacements)
        proxy = Proxy(ports, authority)
        published = []

        async def run():
            typed, publisher = await check_live(proxy, published)
            await check_resume(proxy, typed, publisher, published)
        asyncio.run(asyncio.wait_for(run(), 4 * DEADLINE))
        check_http(proxy, published)
        if tls:
            check_redirect(ports)
        # Nothing went wrong on the way: no upstream error, no reset.
        errors = [line for line in read(os.path.join(out, "error.log")).splitlines()
                  if re.search(r"\[(error|crit|alert|emerg)\]", line)]
        if errors:
            raise AssertionError("nginx logged errors:\n" + "\n".join(errors))
        print(f"nginx{' with TLS' if tls else ''} in front of quivane: live, resume, "
              f"/metrics and /healthz passed ({len(published)} messages)")
    except BaseException:
        sys.stderr.write("quivane log:\n" + read(server_log)[-3000:] +
                         "\nnginx error log:\n" + read(os.path.join(out, "error.log"))[-3000:])
        raise
    finally:
        if nginx is not None:
            nginx.send_signal(signal.SIGTERM)
            try:
                nginx.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait()
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
