#!/usr/bin/env python3
"""Publishes each line of standard input (or the messages given as arguments)
under one type.

    python3 publisher.py --type news "hello" "world"
    tail -f app.log | python3 publisher.py --type logs

Needs the `websockets` library (Debian: python3-websockets).
"""
import argparse
import asyncio
import sys
from urllib.parse import quote

import websockets


async def publish(server, message_type, messages):
    # The server never sends a publisher anything; the socket only carries
    # our messages out.
    url = f"{server.rstrip('/')}/send/{quote(message_type, safe='')}"
    async with websockets.connect(url) as socket:
        for message in messages:
            await socket.send(message)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default="ws://localhost:8080")
    parser.add_argument("--type", default="demo")
    parser.add_argument("messages", nargs="*", help="messages to publish; none: read stdin lines")
    args = parser.parse_args()
    messages = args.messages or (line.rstrip("\n") for line in sys.stdin)
    asyncio.run(publish(args.server, args.type, messages))


if __name__ == "__main__":
    main()
