// Headless Chromium over wss:// against the real server started with a
// certificate made by the test: the browser trusts only that certificate's
// key, negotiates compression as it always offers it, and a page publishes
// text, binary and 1 MiB messages that its own subscriber receives intact.
//
//   node wss_test.js <quivane binary> <output folder>
"use strict";
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");
const { MakeCertificates, QuivaneServer } = require("./quivane_server");

const kChromium = process.env.CHROMIUM || "/usr/bin/chromium";

// The base64 SHA-256 of the certificate's public key, as Chromium's
// --ignore-certificate-errors-spki-list takes it: only this key is trusted.
function SpkiHash(certPath) {
  const leaf = fs.readFileSync(certPath, "utf8").split(/(?<=-----END CERTIFICATE-----\n)/)[0];
  const spki = new crypto.X509Certificate(leaf).publicKey.export({ type: "spki", format: "der" });
  return crypto.createHash("sha256").update(spki).digest("base64");
}

async function Main() {
  const [binary, outputDir] = process.argv.slice(2);
  if (!binary || !outputDir) throw new Error("usage: wss_test.js <binary> <output>");
  fs.rmSync(outputDir, { recursive: true, force: true });
  fs.mkdirSync(outputDir, { recursive: true });
  const files = MakeCertificates(outputDir);
  const server = await QuivaneServer.Start(binary, outputDir, {
    args: ["-i", "0", "--tlscert", files.cert, "--tlskey", files.key],
  });
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "quivane-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: kChromium,
    headless: true,
    userDataDir,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           `--ignore-certificate-errors-spki-list=${SpkiHash(files.cert)}`],
  });
  try {
    const page = await browser.newPage();
    const result = await page.evaluate(async (base) => {
      const open = (url) => new Promise((resolve, reject) => {
        const ws = new WebSocket(url);
        ws.binaryType = "arraybuffer";
        ws.onopen = () => resolve(ws);
        ws.onerror = () => reject(new Error(`${url} did not open`));
      });
      const subscriber = await open(`${base}/receive/browser`);
      const publisher = await open(`${base}/send/browser`);
      const big = "x".repeat(1 << 20);
      const binary = new Uint8Array([0xff, 0x00, 0xfe, 0x80]);
      const received = [];
      const all = new Promise((resolve) => {
        subscriber.onmessage = (event) => {
          received.push(typeof event.data === "string"
                            ? event.data : Array.from(new Uint8Array(event.data)));
          if (received.length === 3) resolve();
        };
      });
      publisher.send("hello over wss");
      publisher.send(binary);
      publisher.send(big);
      await all;
      return {
        extensions: [subscriber.extensions, publisher.extensions],
        text: received[0],
        binary: received[1],
        bigLength: received[2].length,
        bigIntact: received[2] === big,
      };
    }, `wss://127.0.0.1:${server.port}`);
    const agreed = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
    assert.deepEqual(result.extensions, [agreed, agreed]);
    assert.equal(result.text, "hello over wss");
    assert.deepEqual(result.binary, [0xff, 0x00, 0xfe, 0x80]);
    assert.equal(result.bigLength, 1 << 20);
    assert.ok(result.bigIntact, "the 1 MiB message arrives intact");
    console.log("chromium over wss: compression agreed; text, binary and 1 MiB messages passed");
  } catch (error) {
    console.error(`server log:\n${server.Log().slice(-4000)}`);
    throw error;
  } finally {
    await browser.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
    await server.Stop();
  }
}

Main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
