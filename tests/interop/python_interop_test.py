#!/usr/bin/env python3
"""Python `websockets` against the real server: a publisher and two
subscribers (one of the type, one of "all") exchange text and binary
messages, small and of 1 MiB; text that is not UTF-8 must arrive as a binary
message with the same bytes, and bytes that are UTF-8 as text. Pings are
answered on both kinds of connection, and every close is a clean one.
Compression is agreed as the client offers it by default, so every message
goes compressed both ways.
With --tls the same runs over wss:// with an authority and a certificate
made by the test (the openssl command), and a client that does not trust
the authority is refused.

    python3 python_interop_test.py <quivane binary> <output folder> [--tls]

Exits 77 (skipped) when the websockets package is missing.
"""
import asyncio
import os
import random
import re
import shutil
import ssl
import subprocess
import sys
import time

try:
    import websockets
except ImportError:
    print("SKIPPED: the Python websockets package is not installed (Debian: python3-websockets)")
    sys.exit(77)

MIB = 1 << 20


# Logged once the server listens; with port 0 the port the system chose.
LISTENING = re.compile(r"Listening on 0\.0\.0\.0:(\d+)\n")
START_LINES = ("Starting server at", "Listening on")


def make_certificates(out_dir):
    """An authority and a server certificate for 127.0.0.1 it signs; the
    server's file holds the chain. Returns (authority, cert, key) paths."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=out_dir)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
            "-subj", "/CN=Interop Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(out_dir, "server.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-extfile", "server.ext", "-out", "leaf.pem")
    path = lambda name: os.path.join(out_dir, name)
    with open(path("server.pem"), "w") as chain:
        for part in ("leaf.pem", "ca.pem"):
            with open(path(part)) as pem:
                chain.write(pem.read())
    return path("ca.pem"), path("server.pem"), path("server.key")


def start_server(binary, out_dir, extra_args=()):
    home = os.path.join(out_dir, "home")
    os.makedirs(home, exist_ok=True)
    log_path = os.path.join(out_dir, "server.log")
    output = open(os.path.join(out_dir, "server.output"), "ab")
    server = subprocess.Popen(
        [binary, "run", "-d", "-l", log_path, "-s", "0", "-i", "0", *extra_args],
        env={**os.environ, "HOME": home}, stdout=output, stderr=output)
    deadline = time.monotonic() + 30
    while True:
        if os.path.exists(log_path):
            with open(log_path, encoding="utf-8", errors="replace") as log:
                listening = LISTENING.search(log.read())
            if listening:
                return server, int(listening.group(1)), log_path
        if server.poll() is not None:
            raise RuntimeError(f"the server ended early with status {server.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError("the server did not start listening")
        time.sleep(0.025)


def messages():
    """(name, what is sent, what must arrive): str is a text message, bytes
    a binary one."""
    rng = random.Random(16)
    big_binary = b"\xff" + bytes(rng.getrandbits(8) for _ in range(MIB - 1))
    big_text = ("κόσμε, " * (MIB // 12 + 1)).encode()[:MIB].decode("utf-8", "ignore")
    return [
        ("small text", "hello from python", "hello from python"),
        ("small text, multi-byte", "καλημέρα ☀", "καλημέρα ☀"),
        ("empty text", "", ""),
        ("small binary, not UTF-8", b"\xff\x00\xfe\x80", b"\xff\x00\xfe\x80"),
        ("binary that is UTF-8 arrives as text", b"plain bytes", "plain bytes"),
        ("1 MiB of text", big_text, big_text),
        ("1 MiB of binary", big_binary, big_binary),
    ]


async def check_ping(ws, who):
    waiter = await ws.ping(b"are you there " + who.encode())
    await asyncio.wait_for(waiter, 10)


async def run(port, tls):
    base = f"{'wss' if tls else 'ws'}://127.0.0.1:{port}"
    options = {"max_size": None}
    if tls:
        options["ssl"] = tls
        # Without the authority the certificate is not trusted.
        try:
            await websockets.connect(f"{base}/receive/interop", ssl=ssl.create_default_context())
            raise AssertionError("a client that does not trust the authority connected")
        except ssl.SSLCertVerificationError:
            pass
    # A subscriber is registered once its handshake is done.
    typed = await websockets.connect(f"{base}/receive/interop", **options)
    everything = await websockets.connect(f"{base}/receive/", **options)
    publisher = await websockets.connect(f"{base}/send/interop", **options)
    for ws, who in ((typed, "typed"), (everything, "all"), (publisher, "publisher")):
        await check_ping(ws, who)
        # Compression is agreed as the client offers it by default.
        if not any(ext.name == "permessage-deflate" for ext in ws.extensions):
            raise AssertionError(f"{who}: compression was not agreed")

    cases = messages()
    for name, sent, _ in cases:
        await publisher.send(sent)
    for subscriber, who in ((typed, "typed"), (everything, "all")):
        for name, _, expected in cases:
            got = await asyncio.wait_for(subscriber.recv(), 30)
            if type(got) is not type(expected) or got != expected:
                raise AssertionError(
                    f"{who} subscriber, {name}: got a {type(got).__name__} of {len(got)}, "
                    f"expected a {type(expected).__name__} of {len(expected)}")
    # Pings are still answered after the traffic.
    for ws, who in ((typed, "typed"), (everything, "all"), (publisher, "publisher")):
        await check_ping(ws, who)
    for ws, who in ((publisher, "publisher"), (typed, "typed"), (everything, "all")):
        await ws.close(1000, "done")
        if ws.close_code != 1000:
            raise AssertionError(f"{who}: the server answered the close with {ws.close_code}")
    print(f"python websockets {websockets.__version__}{' over TLS' if tls else ''}: "
          f"{len(cases)} messages to 2 subscribers, pings and clean closes passed")


def main():
    binary, out_dir = sys.argv[1], sys.argv[2]
    use_tls = "--tls" in sys.argv[3:]
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    tls, extra_args = None, ()
    if use_tls:
        authority, cert, key = make_certificates(out_dir)
        tls = ssl.create_default_context(cafile=authority)
        extra_args = ("--tlscert", cert, "--tlskey", key)
    server, port, log_path = start_server(binary, out_dir, extra_args)
    try:
        asyncio.run(asyncio.wait_for(run(port, tls), 120))
        # Clean closes and whole messages leave nothing in the log but the
        # start-up lines.
        with open(log_path, encoding="utf-8", errors="replace") as log:
            lines = [line for line in log if not line.startswith(START_LINES, 20)]
        if lines:
            raise AssertionError("unexpected log lines:\n" + "".join(lines))
    except BaseException:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            sys.stderr.write("server log:\n" + log.read()[-4000:])
        raise
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
