#!/usr/bin/env python3
"""Prints every message published under one type (or every type with
--type all), with the time it arrived.

    python3 subscriber.py --type news
    python3 subscriber.py --type news --subscriber-id reporter-1   # persistent mode

In live mode it resumes: it asks for the subprotocol quivane.resume.v1, keeps
the position of the last message it printed and, after a drop, reconnects
with ?after=<position>, so it gets what it missed while away, or a line that
says how many messages it missed. With --subscriber-id (required when the
server runs with -p), the server keeps what is published while this
subscriber is away and hands it over on the next connection. Needs
`websockets` (Debian: python3-websockets).
"""
import argparse
import asyncio
import base64
import json
import sys
from datetime import datetime
from urllib.parse import quote

import websockets

RESUME = "quivane.resume.v1"


def stamp():
    return datetime.now().strftime("%H:%M:%S.%f")[:-3]


def show(message):
    if isinstance(message, bytes):  # bytes that are not UTF-8
        message = f"binary {len(message)} bytes: {message.hex(' ')}"
    print(f"{stamp()} {message}", flush=True)


async def subscribe(server, message_type, subscriber_id):
    url = f"{server.rstrip('/')}/receive/{quote(message_type, safe='')}"
    resume = not subscriber_id  # persistent mode keeps its own queue per id
    if subscriber_id:
        url += f"?subscriberId={quote(subscriber_id, safe='')}"
    position = None
    delay = 0.5
    while True:
        target = url if position is None else f"{url}?after={quote(position, safe='')}"
        try:
            async with websockets.connect(
                    target, subprotocols=[RESUME] if resume else None,
                    max_size=None) as socket:
                delay = 0.5
                print(f"subscribed: {target}", file=sys.stderr, flush=True)
                async for frame in socket:
                    if not resume:
                        show(frame)
                        continue
                    envelope = json.loads(frame)
                    position = envelope["pos"]
                    if envelope.get("notice") == "gap":
                        missed = envelope["missed"]
                        count = "an unknown number of" if missed is None else missed
                        print(f"{stamp()} [missed {count} message(s) while away]", flush=True)
                    elif "text" in envelope:
                        show(envelope["text"])
                    elif "base64" in envelope:
                        show(base64.b64decode(envelope["base64"]))
        except (OSError, websockets.WebSocketException) as error:
            print(f"connection lost ({error}), retrying in {delay} s", file=sys.stderr, flush=True)
        await asyncio.sleep(delay)
        delay = min(delay * 2, 15)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default="ws://localhost:8080")
    parser.add_argument("--type", default="demo")
    parser.add_argument("--subscriber-id", default="", help="persistent-mode subscriber id")
    args = parser.parse_args()
    try:
        asyncio.run(subscribe(args.server, args.type, args.subscriber_id))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
