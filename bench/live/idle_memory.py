#!/usr/bin/env python3
"""Idle memory per subscriber, plain and TLS, with and without compression:
opens N idle subscribers with Python `websockets` and reads the server's RSS
before and after.

    python3 bench/live/idle_memory.py <quivane binary> <cert folder> [N]

The cert folder holds ca.pem, server.pem (chain) and server.key, such as the
one tests/interop/python_interop_test.py --tls leaves in its output folder.
"""
import asyncio
import os
import re
import ssl
import subprocess
import sys

import websockets


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


async def measure(binary, certs, count, tls, compression):
    log = os.path.join(certs, f"idle_memory_{int(tls)}{int(compression)}.log")
    if os.path.exists(log):
        os.remove(log)
    args = [binary, "run", "-d", "-l", log, "-s", "0"]
    if tls:
        args += ["--tlscert", os.path.join(certs, "server.pem"),
                 "--tlskey", os.path.join(certs, "server.key")]
    server = subprocess.Popen(args, env={**os.environ, "HOME": certs})
    try:
        while True:
            await asyncio.sleep(0.05)
            if os.path.exists(log):
                with open(log) as text:
                    listening = re.search(r"Listening on 0\.0\.0\.0:(\d+)", text.read())
                if listening:
                    break
        context = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem")) if tls else None
        url = f"{'wss' if tls else 'ws'}://127.0.0.1:{listening.group(1)}/receive/idle"
        before = rss_kib(server.pid)
        connections = [await websockets.connect(url, ssl=context,
                                                compression="deflate" if compression else None)
                       for _ in range(count)]
        await asyncio.sleep(1)
        after = rss_kib(server.pid)
        for connection in connections:
            await connection.close()
        print(f"{'wss' if tls else 'ws'}, compression {'on' if compression else 'off'}: "
              f"{(after - before) * 1024 / count:.0f} bytes per idle subscriber ({count})")
    finally:
        server.terminate()
        server.wait()


async def main():
    binary, certs = sys.argv[1], os.path.abspath(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    for tls in (False, True):
        for compression in (False, True):
            await measure(binary, certs, count, tls, compression)


if __name__ == "__main__":
    asyncio.run(main())
