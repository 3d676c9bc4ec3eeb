#!/usr/bin/env python3
"""GET /events/{type} and /events/ against the real server, read by a parser
that follows the HTML standard's event-stream rules: every message an event
whose id is the position its publish was answered with, text as data lines,
other bytes as base64; Last-Event-ID and ?after= resume exactly, with a gap
event where the history no longer holds what was missed; a comment line on
an idle stream; refusals; persistent mode; TLS on the same port.

    python3 http_events_test.py <quivane binary> <output folder>
"""
import base64
import json
import os
import shutil
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from quivane_http import Redis, Server, SseReader, make_authority  # noqa: E402

BINARY, OUT = None, None


def publish(port, path, body, scheme="http", context=None):
    request = urllib.request.Request(f"{scheme}://127.0.0.1:{port}{path}", data=body,
                                     method="POST")
    with urllib.request.urlopen(request, timeout=20, context=context) as answer:
        return json.loads(answer.read())["pos"]


class LiveMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(BINARY, OUT, "live", "-i", "0", "--historymessages", "4")
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def stream(self, path, **headers):
        reader = SseReader(self.port, path, headers)
        self.assertEqual(reader.status, 200)
        self.assertEqual(reader.headers["content-type"], "text/event-stream")
        return reader

    def test_each_message_is_an_event_with_its_position(self):
        typed = self.stream("/events/ev")
        every = self.stream("/events/")
        start = typed.event()
        self.assertEqual((start["event"], json.loads(start["data"])["notice"]), ("start", "start"))
        self.assertEqual(start["id"], json.loads(start["data"])["pos"])
        every.event()
        cases = [  # (body, event name, data as the reader sees it)
            (b"one line", "message", "one line"),
            (b"two\nlines\n", "message", "two\nlines\n"),
            (b"", "message", ""),
            (b"\xff\x00\x01", "binary", "/wAB"),
            (b"carriage\rreturn", "binary", base64.b64encode(b"carriage\rreturn").decode()),
            ("καλημέρα".encode(), "message", "καλημέρα"),
        ]
        for body, name, data in cases:
            position = publish(self.port, "/publish/ev", body)
            event = typed.event()
            self.assertEqual((event["id"], event["event"], event["data"]), (position, name, data))
            envelope = json.loads(every.event()["data"])
            self.assertEqual(envelope["type"], "ev")
            self.assertEqual(envelope["pos"].split(":")[1], position.split(":")[1])
            if "base64" in envelope:
                self.assertEqual(base64.b64decode(envelope["base64"]), body)
            else:
                self.assertEqual(envelope["text"].encode(), body)
        typed.close()
        every.close()

    def test_a_burst_past_the_outbox_stays_live_without_a_gap(self):
        # One batch is one turn of the dispatcher: hundreds of events handed
        # over at once, more than the outbox holds. A stream whose socket has
        # room writes them as they come, as a WebSocket subscriber does,
        # instead of falling behind to a history that keeps only 4.
        reader = self.stream("/events/burst")
        reader.event()  # the start notice
        count = 300
        batch = json.dumps([{"text": f"m{i}"} for i in range(count)]).encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/publish/burst", data=batch, method="POST",
            headers={"Content-Type": "application/vnd.quivane.batch+json"})
        with urllib.request.urlopen(request, timeout=20) as answer:
            self.assertEqual(answer.status, 200)
        for i in range(count):
            event = reader.event()
            self.assertEqual((event["event"], event["data"]), ("message", f"m{i}"))
        reader.close()

    def test_last_event_id_and_after_resume_exactly_with_gaps_told(self):
        first = self.stream("/events/resume")
        first.event()
        positions = [publish(self.port, "/publish/resume", f"m{i}".encode()) for i in range(3)]
        self.assertEqual([first.event()["id"] for _ in range(3)], positions)
        first.close()
        # Back after the first message: the two after it, then live.
        for headers, query in (({"Last-Event-ID": positions[0]}, ""),
                               ({}, f"?after={positions[0]}")):
            again = self.stream("/events/resume" + query, **headers)
            self.assertEqual([again.event()["data"] for _ in range(2)], ["m1", "m2"])
            again.close()
        # The history keeps 4 per type: 6 more lose 4 of the 8 after m0.
        later = [publish(self.port, "/publish/resume", f"n{i}".encode()) for i in range(6)]
        back = self.stream("/events/resume", **{"Last-Event-ID": positions[0]})
        gap = back.event()
        notice = json.loads(gap["data"])
        self.assertEqual((gap["event"], notice["notice"], notice["missed"]), ("gap", "gap", 4))
        self.assertEqual(gap["id"], notice["pos"])
        self.assertEqual([back.event()["data"] for _ in range(4)], ["n2", "n3", "n4", "n5"])
        live = publish(self.port, "/publish/resume", b"live")
        self.assertEqual(back.event()["id"], live)
        back.close()
        # A position from before a restart: a gap of unknown size, then all held.
        other = self.stream("/events/resume", **{"Last-Event-ID": "0123456789abcdef:5:5"})
        gap = other.event()
        self.assertEqual((gap["event"], json.loads(gap["data"])["missed"]), ("gap", None))
        self.assertEqual(other.event()["id"], later[3])
        other.close()

    def test_refusals(self):
        cases = [  # (method, path, headers, status, text)
            ("POST", "/events/x", {}, 405, "405 method not allowed: subscribe with GET\n"),
            ("GET", "/events/x", {"Accept": "application/json"}, 406,
             "406 not acceptable: this route answers text/event-stream\n"),
            ("GET", "/events/x", {"Last-Event-ID": "garbage"}, 400,
             "The 'after' query param is not a position\n"),
            ("GET", "/events/x?after=garbage", {}, 400,
             "The 'after' query param is not a position\n"),
        ]
        for method, path, headers, status, text in cases:
            with self.subTest(path=path, headers=headers):
                request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}",
                                                 headers=headers, method=method,
                                                 data=b"" if method == "POST" else None)
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(request, timeout=10)
                self.assertEqual((refused.exception.code, refused.exception.read().decode()),
                                 (status, text))

    def test_an_idle_stream_gets_a_comment_line(self):
        idle = self.stream("/events/idle")
        idle.event()
        # Nothing is published to it: what comes is the 15 s comment, not
        # a burst of them.
        started = time.monotonic()
        idle.sock.settimeout(30)
        while not (line := idle._line()).startswith(":"):
            self.assertEqual(line, "")
        self.assertGreater(time.monotonic() - started, 5)
        idle.close()


class DocumentedExample(unittest.TestCase):
    def test_the_protocol_pages_stream_byte_for_byte(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "protocol.md"),
                  encoding="utf-8") as page:
            text = page.read()
        section = text[text.index("## Event streams"):]
        example = section[section.index("```\n") + 4:]
        example = example[:example.index("```")].replace("⏎\n", "\n").encode()
        server = Server(BINARY, OUT, "example", "-i", "0", "--historymessages", "1")
        try:
            def raw(reader, size):
                while len(reader.buffer) < size:
                    reader.buffer += reader.sock.recv(65536)
                data, reader.buffer = reader.buffer[:size], reader.buffer[size:]
                return data
            first = SseReader(server.port, "/events/news")
            publish(server.port, "/publish/news", b'say "hi"\n')
            last = publish(server.port, "/publish/news", b"\xff\x00\x01")
            epoch = last.split(":")[0].encode()
            expected = example.replace(b"3f9a1c07d2e4b856", epoch)
            cut = expected.index(b"id: " + epoch + b":16:16")
            self.assertEqual(raw(first, cut), expected[:cut])
            first.close()
            for i in range(14):
                publish(server.port, "/publish/news", f"lost {i}".encode())
            publish(server.port, "/publish/news", b"a\rb")
            second = SseReader(server.port, "/events/news", {"Last-Event-ID": last})
            self.assertEqual(raw(second, len(expected) - cut), expected[cut:])
            second.close()
        finally:
            server.stop()


def ordinal(position):
    """The per-type number of a position of one process."""
    return int(position.split(":")[2])


class SlowSubscriber(unittest.TestCase):
    def test_a_stream_that_does_not_read_catches_up_with_the_gaps_told(self):
        server = Server(BINARY, OUT, "slow", "-i", "0", "--historymessages", "50")
        try:
            reader = SseReader(server.port, "/events/slow")
            start = reader.event()
            # About 24 MiB while the stream is not read: far past its outbox
            # and every socket buffer between.
            payload = "x" * 16384
            batch = json.dumps([{"text": payload}] * 100).encode()
            last = None
            for _ in range(15):
                request = urllib.request.Request(
                    f"http://127.0.0.1:{server.port}/publish/slow", data=batch, method="POST",
                    headers={"Content-Type": "application/vnd.quivane.batch+json"})
                with urllib.request.urlopen(request, timeout=60) as answer:
                    last = json.loads(answer.read())["positions"][-1]
            # Read now, as EventSource does: back with the last id after a cut
            # (a stream that takes nothing for writeTimeLimit is cut).
            previous, gaps, reconnects = ordinal(start["id"]), 0, 0
            last_id = start["id"]
            while previous < ordinal(last):
                event = reader.event()
                if event is None:
                    reconnects += 1
                    self.assertLess(reconnects, 20)
                    reader = SseReader(server.port, "/events/slow", {"Last-Event-ID": last_id})
                    continue
                last_id = event["id"]
                if event["event"] == "gap":
                    missed = json.loads(event["data"])["missed"]
                    gaps += 1
                    self.assertGreater(missed, 0)
                    previous += missed
                    continue
                # Nothing twice, nothing lost without a gap before it.
                self.assertEqual(event["event"], "message")
                self.assertEqual(ordinal(event["id"]), previous + 1, event["id"])
                self.assertEqual(event["data"], payload)
                previous += 1
            self.assertGreater(gaps, 0)
            self.assertEqual(last_id, last)
            reader.close()
        finally:
            server.stop()


@unittest.skipUnless(shutil.which("redis-server"), "redis-server is not installed")
class Cluster(unittest.TestCase):
    def test_a_subscriber_whose_server_dies_resumes_on_another_exactly(self):
        redis = Redis(OUT, "redis")
        first = Server(BINARY, OUT, "cluster-a", "-i", "0", "--redis", redis.url)
        second = Server(BINARY, OUT, "cluster-b", "-i", "0", "--redis", redis.url)
        try:
            reader = SseReader(first.port, "/events/moved")
            self.assertEqual(reader.event()["event"], "start")
            for i in range(10):
                publish(second.port, "/publish/moved", f"m{i}".encode())
            handled = [reader.event() for _ in range(5)]
            self.assertEqual([e["data"] for e in handled], [f"m{i}" for i in range(5)])
            first.stop()  # SIGKILL, under the subscriber
            reader.close()
            for i in range(10, 15):
                publish(second.port, "/publish/moved", f"m{i}".encode())
            # What EventSource does after the drop, at the other server.
            again = SseReader(second.port, "/events/moved", {"Last-Event-ID": handled[-1]["id"]})
            self.assertEqual(again.status, 200)
            rest = [again.event() for _ in range(10)]
            self.assertEqual([(e["event"], e["data"]) for e in rest],
                             [("message", f"m{i}") for i in range(5, 15)])
            publish(second.port, "/publish/moved", b"live")
            self.assertEqual(again.event()["data"], "live")
            again.close()
        finally:
            first.stop()
            second.stop()
            redis.stop()


class PersistentMode(unittest.TestCase):
    def test_an_id_gets_its_messages_as_events_without_ids(self):
        server = Server(BINARY, OUT, "persistent", "-p", "-i", "0")
        try:
            refused = SseReader(server.port, "/events/kept")
            self.assertEqual(refused.status, 400)
            reader = SseReader(server.port, "/events/kept?subscriberId=reader")
            self.assertEqual(reader.status, 200)
            # The id is subscribed by its delivery, a moment after the answer.
            while True:
                publish(server.port, "/publish/kept", b"probe")
                if reader.readable(0.2):
                    break
            self.assertNotIn("id", reader.event())
            publish(server.port, "/publish/kept", b"kept\nfor you")
            while (event := reader.event())["data"] == "probe":
                pass
            self.assertEqual((event["data"], "id" in event), ("kept\nfor you", False))
            reader.close()
        finally:
            server.stop()


class Tls(unittest.TestCase):
    def test_events_over_https(self):
        out = os.path.join(OUT, "tls")
        os.makedirs(out, exist_ok=True)
        authority, cert, key = make_authority(out)
        server = Server(BINARY, OUT, "tls", "-i", "0", "--tlscert", cert, "--tlskey", key)
        try:
            context = __import__("ssl").create_default_context(cafile=authority)
            reader = SseReader(server.port, "/events/secure", tls=context)
            self.assertEqual(reader.status, 200)
            reader.event()
            position = publish(server.port, "/publish/secure", b"over tls", "https", context)
            self.assertEqual(reader.event()["id"], position)
            reader.close()
        finally:
            server.stop()


if __name__ == "__main__":
    BINARY, OUT = sys.argv[1], sys.argv[2]
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    unittest.main(argv=[sys.argv[0], "-v"])
