#!/usr/bin/env python3
"""Publishes each message given (or each line of standard input) with one HTTP
request, and prints the server's answer: the message's position and how far it
got ("taken", "stored", "replica").

    python3 http_publisher.py --type news "hello" "world"
    python3 http_publisher.py --type orders --key order-8812 "paid"
    tail -f app.log | python3 http_publisher.py --type logs

Python's standard library only. With --key the request carries an
Idempotency-Key and is sent twice, as a retry after a lost answer would be:
both answers are the same, and the message is published once. With --secret
FILE it presents the server's --secretfile secret.
"""
import argparse
import json
import sys
import urllib.error
import urllib.request
from urllib.parse import quote


def publish(server, message_type, message, key=None, secret=None):
    headers = {"Content-Type": "text/plain; charset=utf-8"}
    if key:
        headers["Idempotency-Key"] = key
    if secret:
        headers["Authorization"] = f"Bearer {secret}"
    request = urllib.request.Request(
        f"{server.rstrip('/')}/publish/{quote(message_type, safe='')}",
        data=message.encode("utf-8"), headers=headers, method="POST")
    # One connection per request here; a backend that publishes often keeps
    # one open (http.client.HTTPConnection) and sends them all over it.
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read())
    except urllib.error.HTTPError as error:
        # Refusals are plain text: "message of ... bytes exceeds the limit ..."
        raise SystemExit(f"refused with {error.code}: {error.read().decode().strip()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default="http://localhost:8080")
    parser.add_argument("--type", default="demo")
    parser.add_argument("--key", help="an Idempotency-Key (the request is sent twice)")
    parser.add_argument("--secret", help="a file holding the backends' shared secret")
    parser.add_argument("messages", nargs="*", help="messages to publish; none: read stdin lines")
    args = parser.parse_args()
    secret = None
    if args.secret:
        with open(args.secret) as file:
            secret = file.readline().rstrip("\r\n")
    messages = args.messages or (line.rstrip("\n") for line in sys.stdin)
    for i, message in enumerate(messages):
        key = f"{args.key}-{i}" if args.key else None
        for _ in range(2 if key else 1):
            answer = publish(args.server, args.type, message, key, secret)
            print(f"{message!r}: position {answer['pos']}, {answer['reached']}", flush=True)


if __name__ == "__main__":
    main()
