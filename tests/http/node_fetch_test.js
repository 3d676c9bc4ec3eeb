// Node's built-in fetch against the real server: text, binary and batch
// publishes answered with consecutive positions over kept-alive
// connections (the metrics count the connections accepted), an
// Idempotency-Key answered twice alike with nothing published the second
// time.
//
//     node node_fetch_test.js <quivane binary> <output folder>
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const { QuivaneServer } = require("../browser/quivane_server.js");

const seqOf = (position) => Number(position.split(":")[1]);

async function main() {
  const [binary, outDir] = process.argv.slice(2);
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  // A port free a moment ago, for the metrics listener.
  const metricsPort = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
  const server = await QuivaneServer.Start(binary, outDir, {
    args: ["-i", "0", "--metricsaddr", `127.0.0.1:${metricsPort}`],
  });
  try {
    const base = `http://127.0.0.1:${server.port}`;
    const post = async (type, body, headers = {}) => {
      const answer = await fetch(`${base}/publish/${type}`, { method: "POST", body, headers });
      return { status: answer.status, headers: answer.headers, body: await answer.json() };
    };

    const text = await post("fetch", "hello from fetch", { "Content-Type": "text/plain" });
    assert.equal(text.status, 200);
    assert.equal(text.body.reached, "taken");
    const binaryAnswer = await post("fetch", new Uint8Array([0xff, 0x00, 0x01]),
                                    { "Content-Type": "application/octet-stream" });
    assert.equal(seqOf(binaryAnswer.body.pos), seqOf(text.body.pos) + 1);
    const batch = await post("fetch", JSON.stringify([{ text: "one" }, { base64: "/wAB" }]),
                             { "Content-Type": "application/vnd.quivane.batch+json" });
    assert.deepEqual(batch.body.positions.map(seqOf),
                     [seqOf(text.body.pos) + 2, seqOf(text.body.pos) + 3]);

    const key = { "Idempotency-Key": "fetch-retry-1" };
    const first = await post("fetch", "once", key);
    const again = await post("fetch", "once", key);
    assert.deepEqual(again.body, first.body);
    assert.equal(again.headers.get("idempotent-replayed"), "true");
    const next = await post("fetch", "next");
    assert.equal(seqOf(next.body.pos), seqOf(first.body.pos) + 1, "the retry published nothing");

    for (let i = 0; i < 20; ++i) assert.equal((await post("fetch", `m${i}`)).status, 200);
    const metrics = await (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text();
    const accepted = /quivane_connections_accepted_total (\d+)/.exec(metrics);
    // (fetch may open a second connection when a request follows an answer
    // before its connection is back in fetch's pool.)
    assert.ok(Number(accepted[1]) <= 3, `26 publishes took ${accepted[1]} connections`);
    console.log("node fetch: publishes, a batch, an idempotent retry and keep-alive passed");
  } catch (error) {
    process.stderr.write(`server log:\n${server.Log()}\n`);
    throw error;
  } finally {
    await server.Stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
