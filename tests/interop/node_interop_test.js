// Node's `ws` against the real server: a publisher and two subscribers (one
// of the type, one of "all") exchange text and binary messages, small and of
// 1 MiB; text that is not UTF-8 must arrive as a binary message with the
// same bytes, and bytes that are UTF-8 as text. Pings are answered on both
// kinds of connection, and every close is a clean one. Compression is agreed
// as the client offers it by default (ws compresses messages of 1 KiB and
// more). With --tls the same
// runs over wss:// with an authority and a certificate made by the test (the
// openssl command), and a client that does not trust the authority is
// refused.
//
//   node node_interop_test.js <quivane binary> <output folder> [--tls]
//
// Exits 77 (skipped) when the ws package is missing.
"use strict";
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");

let WebSocket;
try {
  WebSocket = require("ws");
} catch {
  console.log("SKIPPED: the node package ws is not installed");
  process.exit(77);
}
const { MakeCertificates, QuivaneServer } = require("../browser/quivane_server");

const MiB = 1 << 20;

// [name, what is sent, what must arrive]: a string is a text message, a
// Buffer a binary one.
function Messages() {
  const bigBinary = crypto.randomBytes(MiB);
  bigBinary[0] = 0xff;  // never valid UTF-8
  const bigText = "κόσμε, ".repeat(MiB / 12);
  return [
    ["small text", "hello from node", "hello from node"],
    ["small text, multi-byte", "καλημέρα ☀", "καλημέρα ☀"],
    ["empty text", "", ""],
    ["small binary, not UTF-8", Buffer.from([0xff, 0x00, 0xfe, 0x80]), Buffer.from([0xff, 0x00, 0xfe, 0x80])],
    ["binary that is UTF-8 arrives as text", Buffer.from("plain bytes"), "plain bytes"],
    ["1 MiB of text", bigText, bigText],
    ["1 MiB of binary", bigBinary, bigBinary],
  ];
}

// Opens a WebSocket whose Next() gives the next message, or fails when the
// connection ends first (as ws ends it on a text frame that is not UTF-8)
// or nothing comes for 30 seconds.
function Open(url, options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, options);
    const received = [];
    const waiters = [];
    let ended = null;
    ws.on("message", (data, isBinary) => {
      received.push(isBinary ? Buffer.from(data) : data.toString("utf8"));
      while (waiters.length > 0 && received.length > 0) waiters.shift().resolve(received.shift());
    });
    ws.on("close", (code, reason) => {
      ended = new Error(`the connection ended with ${code} ${reason}`);
      while (waiters.length > 0) waiters.shift().reject(ended);
    });
    ws.Next = () => new Promise((resolveNext, rejectNext) => {
      if (received.length > 0) return resolveNext(received.shift());
      if (ended) return rejectNext(ended);
      const timer = setTimeout(() => rejectNext(new Error("no message within 30 s")), 30000);
      waiters.push({
        resolve: (message) => { clearTimeout(timer); resolveNext(message); },
        reject: (error) => { clearTimeout(timer); rejectNext(error); },
      });
    });
    ws.once("open", () => resolve(ws));
    ws.once("error", reject);
  });
}

function Ping(ws, who) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(`are you there ${who}`);
    const timer = setTimeout(() => reject(new Error(`${who}: no pong`)), 10000);
    ws.once("pong", (payload) => {
      clearTimeout(timer);
      assert.deepEqual(payload, data, `${who}: the pong carries the ping's data`);
      resolve();
    });
    ws.ping(data);
  });
}

function Close(ws, who) {
  return new Promise((resolve) => {
    ws.once("close", (code) => {
      assert.equal(code, 1000, `${who}: the server answered the close with ${code}`);
      resolve();
    });
    ws.close(1000, "done");
  });
}

async function Main() {
  const [binary, outputDir, ...flags] = process.argv.slice(2);
  const tls = flags.includes("--tls");
  fs.rmSync(outputDir, { recursive: true, force: true });
  fs.mkdirSync(outputDir, { recursive: true });
  const args = ["-i", "0"];
  const options = {};
  if (tls) {
    const files = MakeCertificates(outputDir);
    args.push("--tlscert", files.cert, "--tlskey", files.key);
    options.ca = fs.readFileSync(files.authority);
  }
  const server = await QuivaneServer.Start(binary, outputDir, { args });
  const base = `${tls ? "wss" : "ws"}://127.0.0.1:${server.port}`;
  try {
    if (tls) {
      // Without the authority the certificate is not trusted.
      await assert.rejects(Open(`${base}/receive/interop`), /self[- ]signed certificate/);
    }
    // A subscriber is registered once its handshake is done.
    const typed = await Open(`${base}/receive/interop`, options);
    const everything = await Open(`${base}/receive/`, options);
    const publisher = await Open(`${base}/send/interop`, options);
    const all = [[typed, "typed"], [everything, "all"], [publisher, "publisher"]];
    for (const [ws, who] of all) {
      await Ping(ws, who);
      // Compression is agreed as the client offers it by default.
      assert.match(String(ws.extensions), /permessage-deflate/, `${who}: compression agreed`);
    }

    const cases = Messages();
    for (const [, sent] of cases) publisher.send(sent);
    for (const [subscriber, who] of [[typed, "typed"], [everything, "all"]]) {
      for (const [name, , expected] of cases) {
        const got = await subscriber.Next();
        assert.equal(typeof got, typeof expected, `${who} subscriber, ${name}: the kind of message`);
        assert.ok(Buffer.isBuffer(expected) ? expected.equals(got) : got === expected,
                  `${who} subscriber, ${name}: the bytes`);
      }
    }
    for (const [ws, who] of all) await Ping(ws, who);
    for (const [ws, who] of [[publisher, "publisher"], [typed, "typed"], [everything, "all"]]) {
      await Close(ws, who);
    }
    // Clean closes and whole messages leave nothing in the log but the
    // start-up lines.
    const startLines = ["Starting server at", "Listening on"];
    const unexpected = server.Log().split("\n").filter(
        (line) => line && !startLines.some((start) => line.startsWith(start, 20)));
    assert.deepEqual(unexpected, [], "unexpected log lines");
    console.log(`node ws${tls ? " over TLS" : ""}: ${cases.length} messages to 2 subscribers, pings and clean closes passed`);
  } catch (error) {
    console.error(`server log:\n${server.Log().slice(-4000)}`);
    throw error;
  } finally {
    await server.Stop();
  }
}

Main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
