#!/usr/bin/env python3
"""Prints every message published under one type (or every type with
--type all), with the time it arrived.

    python3 subscriber.py --type news
    python3 subscriber.py --type news --subscriber-id reporter-1   # persistent mode

With --subscriber-id (required when the server runs with -p), the server
keeps what is published while this subscriber is away and hands it over on
the next connection. Needs `websockets` (Debian: python3-websockets).
"""
import argparse
import asyncio
import sys
from datetime import datetime
from urllib.parse import quote

import websockets


async def subscribe(server, message_type, subscriber_id):
    url = f"{server.rstrip('/')}/receive/{quote(message_type, safe='')}"
    if subscriber_id:
        url += f"?subscriberId={quote(subscriber_id, safe='')}"
    # Iterating over connect() reconnects with a growing pause after a drop.
    async for socket in websockets.connect(url):
        print(f"subscribed: {url}", file=sys.stderr, flush=True)
        try:
            async for message in socket:
                stamp = datetime.now().strftime("%H:%M:%S.%f")[:-3]
                if isinstance(message, bytes):  # bytes that are not UTF-8
                    message = f"binary {len(message)} bytes: {message.hex(' ')}"
                print(f"{stamp} {message}", flush=True)
        except websockets.ConnectionClosed:
            continue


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
