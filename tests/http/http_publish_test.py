#!/usr/bin/env python3
"""POST /publish/{type} against the real server, through Python's urllib,
http.client, raw sockets and curl: the answer's position is the one a
resuming subscriber sees, keep-alive and pipelined requests are answered in
order, every refusal publishes nothing, an Idempotency-Key publishes once,
the backend secret admits without the authentication service, persistent
mode answers "stored", and TLS serves the route on the same port.

    python3 http_publish_test.py <quivane binary> <output folder>
"""
import concurrent.futures
import http.client
import itertools
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from quivane_http import Redis, Server, WsSubscriber, make_authority, read_head  # noqa: E402

BINARY, OUT = None, None
LIMIT = 3_000_000  # --maxmessagesize of the live server


def publish(port, path, body, headers=None, scheme="http", context=None):
    """(status, headers, body) of one publish through urllib."""
    request = urllib.request.Request(f"{scheme}://127.0.0.1:{port}{path}", data=body,
                                     headers=headers or {}, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=20, context=context) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def seq_of(position):
    """The message number of a position of one process."""
    return int(position.split(":")[1])


class LiveMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(BINARY, OUT, "live", "-i", "0", "--maxmessagesize", str(LIMIT))
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def post(self, path, body, headers=None):
        return publish(self.port, path, body, headers)

    def last_seq(self):
        status, _, body = self.post("/publish/count", b"x")
        self.assertEqual(status, 200)
        return seq_of(json.loads(body)["pos"])

    def test_answer_names_the_position_a_resuming_subscriber_sees(self):
        typed = WsSubscriber(self.port, "/receive/pos", resume=True)
        every = WsSubscriber(self.port, "/receive/", resume=True)
        self.assertEqual(typed.envelope()["notice"], "start")
        self.assertEqual(every.envelope()["notice"], "start")
        cases = [  # (content type, body, what an envelope carries)
            ("text/plain; charset=utf-8", "say \"hi\"\n".encode(), ("text", "say \"hi\"\n")),
            ("application/octet-stream", b"\xff\x00\x01", ("base64", "/wAB")),
            (None, b"", ("text", "")),
            ("application/json", b'{"a":1}', ("text", '{"a":1}')),
        ]
        for content_type, body, (field, value) in cases:
            headers = {"Content-Type": content_type} if content_type else {}
            status, answer_headers, answer = self.post("/publish/pos", body, headers)
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer_headers["Content-Type"], "application/json")
            answer = json.loads(answer)
            self.assertEqual(answer["reached"], "taken")
            envelope = typed.envelope()
            self.assertEqual(envelope["pos"], answer["pos"])
            self.assertEqual(envelope[field], value)
            # The subscriber of every type sees the same message number.
            self.assertEqual(seq_of(every.envelope()["pos"]), seq_of(answer["pos"]))
        typed.close()
        every.close()

    def test_the_documented_batch_publishes_in_order(self):
        subscriber = WsSubscriber(self.port, "/receive/batch", resume=True)
        subscriber.envelope()
        # The protocol page's example, byte for byte.
        body = b'[{"text":"say \\"hi\\""},{"base64":"/wAB"}]'
        status, _, answer = self.post("/publish/batch", body,
                                      {"Content-Type": "application/vnd.quivane.batch+json"})
        self.assertEqual(status, 200, answer)
        positions = json.loads(answer)["positions"]
        first, second = subscriber.envelope(), subscriber.envelope()
        self.assertEqual((first["pos"], first["text"]), (positions[0], 'say "hi"'))
        self.assertEqual((second["pos"], second["base64"]), (positions[1], "/wAB"))
        subscriber.close()

    def test_the_examples_publish_once_per_message(self):
        subscriber = WsSubscriber(self.port, "/receive/examples", resume=True)
        subscriber.envelope()
        examples = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
        server = f"http://127.0.0.1:{self.port}"
        commands = [[sys.executable, os.path.join(examples, "python", "http_publisher.py")]]
        if shutil.which("node"):
            commands.append(["node", os.path.join(examples, "node", "http_publisher.js")])
        for command in commands:
            run = subprocess.run(command + ["--server", server, "--type", "examples", "--key",
                                            os.path.basename(command[1]), "one", "two"],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            lines = run.stdout.splitlines()
            # Each message sent twice with its key: two equal answers.
            self.assertEqual(len(lines), 4, run.stdout)
            self.assertEqual(lines[0], lines[1])
            self.assertEqual(lines[2], lines[3])
            self.assertEqual([subscriber.envelope()["text"] for _ in range(2)], ["one", "two"])
        subscriber.close()

    def test_keep_alive_and_pipelined_requests_are_answered_in_order(self):
        # http.client keeps one connection for all its requests.
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        seqs = []
        for i in range(3):
            connection.request("POST", "/publish/keep", body=f"m{i}".encode())
            answer = connection.getresponse()
            self.assertEqual(answer.status, 200)
            seqs.append(seq_of(json.loads(answer.read())["pos"]))
            if i == 0:
                first_socket = connection.sock
        self.assertIs(connection.sock, first_socket)
        self.assertEqual(seqs, [seqs[0], seqs[0] + 1, seqs[0] + 2])
        connection.close()
        # Pipelined: every request in one write, a 404 among them; the
        # answers come in the requests' order.
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        request = lambda path, body: (f"POST {path} HTTP/1.1\r\nHost: x\r\n"
                                      f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
        sock.sendall(request("/publish/pipe", "a") + request("/nowhere", "") +
                     request("/publish/pipe", "b") + request("/publish/pipe", "c"))
        answers = [(status, body) for status, _, body in read_answers(sock, 4)]
        sock.close()
        self.assertEqual([status for status, _ in answers], [200, 404, 200, 200])
        pipelined = [seq_of(json.loads(body)["pos"]) for status, body in answers if status == 200]
        self.assertEqual(pipelined, [pipelined[0], pipelined[0] + 1, pipelined[0] + 2])

    def test_a_pipeline_in_one_write_is_answered_as_its_requests_one_by_one(self):
        # Requests that arrive together are served together: each must still
        # get its own answer, in order, as if it had come alone.
        def request(body, headers="", method="POST"):
            return (f"{method} /publish/batched HTTP/1.1\r\nHost: x\r\n{headers}"
                    f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
        chunked = (b"POST /publish/batched HTTP/1.1\r\nHost: x\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n1\r\nc\r\n0\r\n\r\n")
        key = "Idempotency-Key: twice\r\n"
        cases = [  # (request, status, what its answer says)
            (request("a"), 200, "published"),
            (request("b", key), 200, "published"),
            (request("", method="GET"), 405, "405 method not allowed"),
            (request("b again", key), 200, "replayed"),
            (request("x", "Idempotency-Key: a b\r\n"), 400, "the Idempotency-Key header"),
            (chunked, 200, "published"),
            (request("d", "Connection: close\r\n"), 200, "published"),
        ]
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        # After the one that closes the connection: never answered, never
        # published.
        sock.sendall(b"".join(case[0] for case in cases) + request("after the close"))
        answers = read_answers(sock, len(cases))
        self.assertEqual(sock.recv(65536), b"")  # closed after the last answer
        sock.close()
        self.assertEqual([status for status, _, _ in answers], [case[1] for case in cases])
        seqs = []
        for (_, _, says), (status, headers, body) in zip(cases, answers):
            if says == "published":
                self.assertNotIn("idempotent-replayed", headers)
                seqs.append(seq_of(json.loads(body)["pos"]))
            elif says == "replayed":
                self.assertEqual(headers["idempotent-replayed"], "true")
                self.assertEqual(seq_of(json.loads(body)["pos"]), seqs[1])
            else:
                self.assertTrue(body.decode().startswith(says), body)
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + 4)))
        status, _, body = publish(self.port, "/publish/batched", b"next")
        self.assertEqual(status, 200)
        self.assertEqual(seq_of(json.loads(body)["pos"]), seqs[-1] + 1)

    def test_a_body_whose_end_two_readers_could_see_apart_is_refused(self):
        # A proxy in front may end such a body elsewhere than we would, and
        # what we took for the next request would be one it never saw.
        head = b"POST /publish/framing HTTP/1.1\r\nHost: x\r\n"
        chunked = b"\r\n1\r\nc\r\n0\r\n\r\n"
        cases = [  # (name, the fields that say where the body ends)
            ("a length and chunked", b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n"),
            ("chunked and a length", b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n"),
            ("two lengths", b"Content-Length: 1\r\nContent-Length: 2\r\n"),
            ("chunked not last", b"Transfer-Encoding: chunked, gzip\r\n"),
            ("a coding before chunked", b"Transfer-Encoding: gzip, chunked\r\n"),
            ("chunked twice", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
        ]
        good = head + b"Content-Length: 1\r\n\r\nx"
        before = self.last_seq()
        for name, fields in cases:
            for behind in (False, True):  # alone, or pipelined behind a good one
                with self.subTest(name, behind=behind):
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                    sock.sendall((good if behind else b"") + head + fields + chunked + good)
                    answers = read_answers(sock, 2 if behind else 1)
                    self.assertEqual([status for status, _, _ in answers],
                                     [200, 400] if behind else [400])
                    self.assertEqual(sock.recv(65536), b"")  # and nothing after it
                    sock.close()
        self.assertEqual(self.last_seq(), before + len(cases) + 1)

    def test_refusals_publish_nothing(self):
        batch = {"Content-Type": "application/vnd.quivane.batch+json"}
        cases = [  # (name, headers, body, status, start of the text)
            ("not a JSON array", batch, b'{"text":"a"}', 400, "the batch is not a JSON array"),
            ("an empty batch", batch, b"[]", 400, "a batch holds 1 to 1000 messages, not 0"),
            ("two members", batch, b'[{"text":"a","base64":"YQ=="}]', 400, "message 0 of the batch"),
            ("a number", batch, b'[{"text":"a"},{"text":1}]', 400,
             "message 1 of the batch is not a string"),
            ("bad base64", batch, b'[{"base64":"YQ="}]', 400, "message 0 of the batch is not base64"),
            ("broken JSON", batch, b'[{"text":"a"', 400, "the batch is not a JSON array"),
            ("text that is not UTF-8", {"Content-Type": "text/plain"}, b"\xff", 400,
             "the body is not UTF-8"),
            ("another charset", {"Content-Type": "text/plain; charset=latin1"}, b"a", 400,
             "a text message must be UTF-8, not charset latin1"),
            ("a key with a blank", {"Idempotency-Key": "a b"}, b"a", 400,
             "the Idempotency-Key header must be 1 to 255"),
        ]
        before = self.last_seq()
        for name, headers, body, status, text in cases:
            with self.subTest(name):
                got, answer_headers, answer = self.post("/publish/refused", body, headers)
                self.assertEqual(got, status, answer)
                self.assertEqual(answer_headers["Content-Type"], "text/plain; charset=utf-8")
                self.assertTrue(answer.decode().startswith(text), answer)
        # Over the limit: from the Content-Length (the body is not read), and
        # as a chunked body crosses it.
        got, _, answer = self.post("/publish/refused", b"x" * (LIMIT + 1))
        self.assertEqual((got, answer.decode()),
                         (413, f"message of {LIMIT + 1} bytes exceeds the limit of {LIMIT} bytes\n"))
        chunks = iter([b"x" * (LIMIT // 2)] * 3)
        got, _, answer = self.post("/publish/refused", chunks,
                                   {"Transfer-Encoding": "chunked"})
        self.assertEqual((got, answer.decode()), (413, f"message exceeds the limit of {LIMIT} bytes\n"))
        got, headers, answer = publish_get(self.port, "/publish/refused")
        self.assertEqual((got, headers["Allow"]), (405, "POST"))
        self.assertEqual(self.last_seq(), before + 1)

    def test_an_idempotency_key_publishes_once(self):
        subscriber = WsSubscriber(self.port, "/receive/idem", resume=True)
        self.assertEqual(subscriber.envelope()["notice"], "start")
        key = {"Idempotency-Key": "order-1234"}
        first = self.post("/publish/idem", b"once", key)
        again = self.post("/publish/idem", b"once", key)
        self.assertEqual(first[0], 200)
        self.assertEqual(again[2], first[2])
        self.assertNotIn("Idempotent-Replayed", first[1])
        self.assertEqual(again[1]["Idempotent-Replayed"], "true")
        # Many at once with a new key: one is published, all get its answer.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(
                lambda _: self.post("/publish/idem", b"racing", {"Idempotency-Key": "race"})[2],
                range(8)))
        self.assertEqual(len(set(answers)), 1, answers)
        # The same key under another type is another request.
        other = self.post("/publish/idem-other", b"once", key)
        self.assertNotEqual(json.loads(other[2])["pos"], json.loads(first[2])["pos"])
        self.post("/publish/idem", b"after", {})
        texts = [subscriber.envelope()["text"] for _ in range(3)]
        self.assertEqual(texts, ["once", "racing", "after"])
        subscriber.close()

    def test_curl_keeps_the_connection_and_sends_large_bodies(self):
        url = f"http://127.0.0.1:{self.port}/publish/curl"
        large = os.path.join(self.server.dir, "large.bin")
        with open(large, "wb") as out:
            out.write(os.urandom(2 * 1024 * 1024))  # curl asks "Expect: 100-continue"
        too_large = os.path.join(self.server.dir, "too-large.bin")
        with open(too_large, "wb") as out:
            out.write(b"z" * (LIMIT + 1))
        run = subprocess.run(
            ["curl", "-sS", "-v", "-H", "Content-Type: application/octet-stream",
             "--data-binary", f"@{large}", url, "--next", "--data-binary", "two", url,
             "--next", "--data-binary", f"@{too_large}", "-o", "/dev/null",
             "-w", "%{http_code}", url],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        answers = run.stdout.split("}")
        self.assertIn('"reached":"taken"', answers[0])
        self.assertIn("Re-using existing connection", run.stderr)
        self.assertTrue(run.stdout.endswith("413"), run.stdout)


def read_head_from(sock, rest):
    """read_head for a socket whose first bytes were read already."""
    class Joined:
        def __init__(self):
            self.first = rest

        def recv(self, n):
            if self.first:
                data, self.first = self.first, b""
                return data
            return sock.recv(n)
    return read_head(Joined())


def read_answers(sock, count):
    """`count` answers read from `sock`: (status, headers, body) each."""
    answers, rest = [], b""
    while len(answers) < count:
        status, headers, rest = read_head_from(sock, rest)
        length = int(headers["content-length"])
        while len(rest) < length:
            rest += sock.recv(65536)
        answers.append((status, headers, rest[:length]))
        rest = rest[length:]
    return answers


def publish_get(port, path):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}")
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


class Admission(unittest.TestCase):
    """An authentication service that cannot be reached refuses every
    request, except those with the backend secret."""

    @classmethod
    def setUpClass(cls):
        secret = os.path.join(OUT, "secret.txt")
        with open(secret, "w") as out:
            out.write("s3cret-of-the-backends\n")
        cls.server = Server(BINARY, OUT, "admission", "-i", "0", "--secretfile", secret,
                            "-a", "http://127.0.0.1:9/auth")
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_the_secret_admits_without_the_service(self):
        cases = [  # (Authorization, status)
            ("Bearer s3cret-of-the-backends", 200),
            ("bearer   s3cret-of-the-backends", 200),
            ("Bearer s3cret-of-the-backend", 401),
            ("Bearer s3cret-of-the-backends-and-more", 401),
            (None, 401),
        ]
        for authorization, status in cases:
            with self.subTest(authorization):
                headers = {"Authorization": authorization} if authorization else {}
                got, _, body = publish(self.port, "/publish/admitted", b"m", headers)
                self.assertEqual(got, status, body)
        # The secret never reaches the log.
        self.assertNotIn("s3cret", self.server.log())


class Rates(unittest.TestCase):
    """A connection past its publish rates is told when to come back, and
    what it sent then is not published; another connection is not held."""

    def test_past_either_rate_a_connection_gets_429_and_publishes_nothing(self):
        server = Server(BINARY, OUT, "rates", "-i", "0", "--publishrate", "1",
                        "--publishbyterate", "10000")
        try:
            subscriber = WsSubscriber(server.port, "/receive/rated", resume=True)
            self.assertEqual(subscriber.envelope()["notice"], "start")
            batch = json.dumps([{"text": f"b{i}"} for i in range(30)]).encode()
            cases = [  # (name, what goes past the rate, the rate named in the refusal)
                ("messages", (batch, {"Content-Type": "application/vnd.quivane.batch+json"}),
                 "1 messages a second"),
                ("bytes", (b"y" * 300_000, {}), "10000 bytes a second"),
            ]
            published = []
            for name, (body, headers), rate in cases:
                with self.subTest(name):
                    # Either debt is about 29 s: the refusals below come well
                    # within it, however busy the machine.
                    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
                    connection.request("POST", "/publish/rated", body=body, headers=headers)
                    answer = connection.getresponse()
                    self.assertEqual(answer.status, 200)
                    answer.read()
                    for attempt in range(2):  # the connection stays usable
                        connection.request("POST", "/publish/rated", body=f"refused {name}")
                        answer = connection.getresponse()
                        text = answer.read().decode()
                        self.assertEqual(answer.status, 429, text)
                        self.assertEqual(answer.headers["Content-Type"], "text/plain; charset=utf-8")
                        self.assertTrue(text.startswith(f"over the publish rate of {rate}"), text)
                        self.assertGreaterEqual(int(answer.headers["Retry-After"]), 1)
                        self.assertLessEqual(int(answer.headers["Retry-After"]), 30)
                    connection.close()
                    published += json.loads(body) if headers else [{"text": body.decode()}]
            # A new connection has rates of its own.
            status, _, _ = publish(server.port, "/publish/rated", b"marker")
            self.assertEqual(status, 200)
            received = [subscriber.envelope()["text"] for _ in range(len(published) + 1)]
            self.assertEqual(received, [m["text"] for m in published] + ["marker"])
            subscriber.close()
        finally:
            server.stop()


def publish_until(port, path, status, stem, seconds=90):
    """Publishes `stem` i (each on a new connection) until one is answered
    with `status`, a moment apart after a 503; returns the texts answered
    200, in order."""
    taken = []
    deadline = time.monotonic() + seconds
    for i in itertools.count():
        text = f"{stem} {i}"
        got, headers, body = publish(port, path, text.encode())
        if got == 200:
            taken.append(text)
        else:
            assert got == 503, (got, body)
            assert headers["Retry-After"] == "1", headers
        if got == status:
            return taken, body.decode()
        assert time.monotonic() < deadline, f"no {status} after {i + 1} publishes"
        if got == 503:
            time.sleep(0.02)


def texts_until(subscriber, last):
    """What a resuming subscriber receives up to `last`, notices left out."""
    texts = []
    while not texts or texts[-1] != last:
        envelope = subscriber.envelope()
        if "notice" not in envelope:
            texts.append(envelope["text"])
    return texts


class StoreOrRedisAway(unittest.TestCase):
    """While the cluster's Redis is away, or the store's disk is full, a
    publish is refused with 503 and Retry-After instead of being held, and
    publishes nothing; what was answered 200 arrives once it is back."""

    @unittest.skipUnless(shutil.which("redis-server"), "redis-server is not installed")
    def test_a_stopped_redis_gets_503_until_it_is_back(self):
        redis = Redis(OUT, "away-redis")
        server = Server(BINARY, OUT, "away-cluster", "-i", "0", "--redis", redis.url)
        try:
            subscriber = WsSubscriber(server.port, "/receive/away", resume=True)
            self.assertEqual(subscriber.envelope()["notice"], "start")
            taken, _ = publish_until(server.port, "/publish/away", 200, "before")
            redis.stop()
            down, refusal = publish_until(server.port, "/publish/away", 503, "down")
            self.assertEqual(refusal, "Redis cannot be reached now\n")
            keyed = publish(server.port, "/publish/away", b"keyed", {"Idempotency-Key": "k"})
            self.assertEqual((keyed[0], keyed[2]), (503, b"Redis cannot be reached now\n"))
            redis.start()
            back, _ = publish_until(server.port, "/publish/away", 200, "back")
            expected = taken + down + back
            self.assertEqual(texts_until(subscriber, expected[-1]), expected)
            subscriber.close()
        finally:
            server.stop()
            redis.stop()

    @unittest.skipUnless(shutil.which("redis-server"), "redis-server is not installed")
    def test_a_resent_copy_in_a_stream_made_anew_is_delivered_once(self):
        # A batch in flight when Redis went away is sent again when it is
        # back; a Redis that came back without its data then holds only the
        # copy of what subscribers already have. A resuming subscriber that
        # catches up through the new stream must not get it twice.
        redis = Redis(OUT, "copy-redis")
        server = Server(BINARY, OUT, "copy-cluster", "-i", "0", "--redis", redis.url)
        try:
            subscriber = WsSubscriber(server.port, "/receive/copy", resume=True)
            self.assertEqual(subscriber.envelope()["notice"], "start")
            entry = lambda text, number: redis.command(
                "XADD", "quivane:stream", "*", "type", "copy", "payload", text,
                "origin", f"elsewhere:{number}")
            entry("first", 1)
            self.assertEqual(texts_until(subscriber, "first"), ["first"])
            # Redis as after a restart without its data: no stream, no epoch,
            # every connection gone.
            redis.command("DEL", "quivane:stream", "quivane:epoch")
            redis.command("CLIENT", "KILL", "TYPE", "normal")
            deadline = time.monotonic() + 30
            while "was emptied or re-created" not in server.log():
                self.assertLess(time.monotonic(), deadline, "the new stream was not noticed")
                time.sleep(0.02)
            entry("first", 1)  # the copy a resend leaves
            entry("second", 2)
            self.assertEqual(texts_until(subscriber, "second"), ["second"])
            subscriber.close()
        finally:
            server.stop()
            redis.stop()

    @unittest.skipUnless(shutil.which("redis-server"), "redis-server is not installed")
    def test_a_redis_that_refuses_writes_gets_503_in_persistent_mode(self):
        # Stored messages live in Redis: while it refuses writes a publish is
        # told to come back (the one that found out may wait for its answer,
        # which then says only "taken"), and once it takes them again the
        # answers say "stored".
        redis = Redis(OUT, "refusing-redis")
        server = Server(BINARY, OUT, "refusing-cluster", "-p", "-i", "0", "--redis", redis.url)
        try:
            status, _, body = publish(server.port, "/publish/refused", b"first")
            self.assertEqual((status, json.loads(body)["reached"]), (200, "stored"))
            self.assertEqual(redis.command("CONFIG", "SET", "min-replicas-to-write", "1"), b"OK")
            down, refusal = publish_until(server.port, "/publish/refused", 503, "down")
            self.assertEqual(refusal, "the store cannot take messages now\n")
            self.assertLessEqual(len(down), 1)
            self.assertEqual(redis.command("CONFIG", "SET", "min-replicas-to-write", "0"), b"OK")
            publish_until(server.port, "/publish/refused", 200, "back")
            status, _, body = publish(server.port, "/publish/refused", b"last")
            self.assertEqual((status, json.loads(body)["reached"]), (200, "stored"))
        finally:
            server.stop()
            redis.stop()

    @unittest.skipUnless(shutil.which("redis-server"), "redis-server is not installed")
    def test_a_cluster_answer_gives_the_position_every_server_gives(self):
        # Once the message is back from Redis the answer says so, with the
        # position resuming subscribers of the whole cluster see; a single
        # answer and a batch's alike.
        redis = Redis(OUT, "where-redis")
        servers = [Server(BINARY, OUT, f"where-cluster-{i}", "-i", "0", "--redis", redis.url)
                   for i in range(2)]
        try:
            subscribers = [WsSubscriber(server.port, "/receive/where", resume=True)
                           for server in servers]
            for subscriber in subscribers:
                self.assertEqual(subscriber.envelope()["notice"], "start")
            status, _, body = publish(servers[0].port, "/publish/where", b"one")
            self.assertEqual(status, 200, body)
            answer = json.loads(body)
            self.assertEqual(answer["reached"], "redis")
            status, _, body = publish(
                servers[0].port, "/publish/where", b'[{"text":"two"},{"text":"three"}]',
                {"Content-Type": "application/vnd.quivane.batch+json"})
            self.assertEqual(status, 200, body)
            batch = json.loads(body)
            self.assertEqual(batch["reached"], "redis")
            for subscriber in subscribers:
                seen = [subscriber.envelope() for _ in range(3)]
                self.assertEqual([envelope["text"] for envelope in seen], ["one", "two", "three"])
                self.assertEqual([envelope["pos"] for envelope in seen],
                                 [answer["pos"]] + batch["positions"])
                subscriber.close()
        finally:
            for server in servers:
                server.stop()
            redis.stop()

    @unittest.skipUnless(shutil.which("redis-server"), "redis-server is not installed")
    def test_a_key_on_two_servers_of_a_cluster_publishes_once(self):
        redis = Redis(OUT, "keys-redis")
        servers = [Server(BINARY, OUT, f"keys-cluster-{i}", "-i", "0", "--redis", redis.url)
                   for i in range(2)]
        try:
            subscribers = [WsSubscriber(server.port, "/receive/keyed", resume=True)
                           for server in servers]
            for subscriber in subscribers:
                self.assertEqual(subscriber.envelope()["notice"], "start")
            ports = [server.port for server in servers]
            first = publish(ports[0], "/publish/keyed", b"once", {"Idempotency-Key": "k-1"})
            again = publish(ports[1], "/publish/keyed", b"once", {"Idempotency-Key": "k-1"})
            self.assertEqual(first[0], 200, first[2])
            self.assertEqual((again[0], again[2]), (200, first[2]))
            self.assertEqual(again[1]["Idempotent-Replayed"], "true")
            # Many at once on both servers with a new key: one publishes,
            # every answer is its.
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                answers = list(pool.map(
                    lambda i: publish(ports[i % 2], "/publish/keyed", f"racing {i}".encode(),
                                      {"Idempotency-Key": "k-2"}), range(8)))
            self.assertEqual({status for status, _, _ in answers}, {200})
            self.assertEqual(len({body for _, _, body in answers}), 1, answers)
            publish(ports[0], "/publish/keyed", b"after", {})
            for subscriber in subscribers:
                texts = texts_until(subscriber, "after")
                self.assertEqual(len(texts), 3, texts)
                self.assertEqual(texts[0], "once")
                self.assertTrue(texts[1].startswith("racing "), texts)
            for subscriber in subscribers:
                subscriber.close()
        finally:
            for server in servers:
                server.stop()
            redis.stop()

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
    def test_a_full_disk_gets_503_until_it_has_room(self):
        home = os.path.join(OUT, "away-store", "home")
        os.makedirs(home, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", home], check=True)
        server = None
        try:
            server = Server(BINARY, OUT, "away-store", "-p", "-i", "0")
            subscriber = WsSubscriber(server.port, "/receive/away?subscriberId=reader")
            subscriber.sock.settimeout(0.2)
            while True:  # the id's subscription is on disk once a probe arrives
                publish(server.port, "/publish/away", b"probe")
                try:
                    subscriber.receive()
                    break
                except TimeoutError:
                    continue
            subscriber.sock.settimeout(30)
            ballast = os.path.join(home, "ballast")
            with open(ballast, "wb") as out:
                try:
                    while True:
                        out.write(b"x" * 65536)
                        out.flush()
                except OSError:
                    pass
            # Those taken before the store failed are answered "stored", or
            # "taken" after the answer's time limit; then 503.
            taken, refusal = publish_until(server.port, "/publish/away", 503, "full")
            self.assertEqual(refusal, "the store cannot take messages now\n")
            os.unlink(ballast)
            deadline = time.monotonic() + 60
            while "store: writes succeed again" not in server.log():
                self.assertLess(time.monotonic(), deadline, server.log())
                time.sleep(0.05)
            back, _ = publish_until(server.port, "/publish/away", 200, "back")
            expected = taken + back
            received = []
            while not received or received[-1] != expected[-1]:
                opcode, payload = subscriber.receive()
                if payload != b"probe":
                    received.append(payload.decode())
            self.assertEqual(received, expected)
            subscriber.close()
        finally:
            if server:
                server.stop()
            subprocess.run(["umount", "-l", home])


class PersistentMode(unittest.TestCase):
    def test_the_answer_says_stored_and_the_id_receives_it(self):
        server = Server(BINARY, OUT, "persistent", "-p", "-i", "0")
        try:
            subscriber = WsSubscriber(server.port, "/receive/stored?subscriberId=reader")
            # The id is subscribed by its delivery, a moment after the
            # upgrade: probes until one arrives, then the message.
            subscriber.sock.settimeout(0.2)
            while True:
                publish(server.port, "/publish/stored", b"probe")
                try:
                    subscriber.receive()
                    break
                except TimeoutError:
                    continue
            subscriber.sock.settimeout(20)
            status, _, body = publish(server.port, "/publish/stored", b"kept")
            self.assertEqual((status, json.loads(body)), (200, {"pos": None, "reached": "stored"}))
            while (received := subscriber.receive()) == (1, b"probe"):
                pass
            self.assertEqual(received, (1, b"kept"))
            subscriber.close()
        finally:
            server.stop()


class Tls(unittest.TestCase):
    def test_the_same_port_serves_https_publishes(self):
        out = os.path.join(OUT, "tls")
        os.makedirs(out, exist_ok=True)
        authority, cert, key = make_authority(out)
        server = Server(BINARY, OUT, "tls", "-i", "0", "--tlscert", cert, "--tlskey", key)
        try:
            context = ssl.create_default_context(cafile=authority)
            subscriber = WsSubscriber(server.port, "/receive/secure", resume=True, tls=context)
            subscriber.envelope()
            status, _, body = publish(server.port, "/publish/secure", b"over tls",
                                      scheme="https", context=context)
            self.assertEqual(status, 200)
            self.assertEqual(subscriber.envelope()["pos"], json.loads(body)["pos"])
            subscriber.close()
        finally:
            server.stop()


if __name__ == "__main__":
    BINARY, OUT = sys.argv[1], sys.argv[2]
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    unittest.main(argv=[sys.argv[0], "-v"])
