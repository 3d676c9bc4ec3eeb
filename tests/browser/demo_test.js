// Drives examples/browser/index.html in headless Chromium against the real
// server: a message published by a test client shows up in the page, a
// message typed into the page reaches a test subscriber, and the page finds
// the server again after it restarts, saying that it cannot know what it
// missed; then the same with its subscriber over an event stream
// (EventSource). Leaves a screenshot in the output folder.
//
//   node demo_test.js <quivane binary> <index.html> <output folder>
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { pathToFileURL } = require("node:url");
const puppeteer = require("puppeteer-core");
const WebSocket = require("ws");
const { QuivaneServer, WaitFor } = require("./quivane_server");

const kChromium = process.env.CHROMIUM || "/usr/bin/chromium";
const kType = "demo";

// A WebSocket client of the test's that keeps what it receives.
async function Connect(url) {
  const socket = new WebSocket(url);
  socket.received = [];
  socket.on("message", (data, isBinary) => socket.received.push(isBinary ? data : data.toString()));
  await new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  return socket;
}

async function Publish(port, text) {
  const publisher = await Connect(`ws://127.0.0.1:${port}/send/${kType}`);
  publisher.send(text);
  publisher.close(1000);
  await new Promise((resolve) => publisher.once("close", resolve));
}

const State = (page, id) => page.$eval(id, (element) => element.dataset.state);

async function WaitForStates(page, state) {
  await WaitFor(`both page sockets ${state}`, async () =>
    (await State(page, "#subscriberState")) === state && (await State(page, "#publisherState")) === state);
}

async function WaitForPageMessage(page, text) {
  await page.waitForFunction(
      (wanted) => [...document.querySelectorAll("#messages .body")].some((e) => e.textContent === wanted),
      { timeout: 30000 }, text);
}

async function Main() {
  const [binary, pagePath, outputDir] = process.argv.slice(2);
  if (!binary || !pagePath || !outputDir) throw new Error("usage: demo_test.js <binary> <page> <output>");
  fs.rmSync(outputDir, { recursive: true, force: true });
  fs.mkdirSync(outputDir, { recursive: true });
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "quivane-chromium-"));

  let server = await QuivaneServer.Start(binary, outputDir, { args: ["-i", "0"] });
  const browser = await puppeteer.launch({
    executablePath: kChromium,
    headless: true,
    userDataDir,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await browser.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    await page.setViewport({ width: 960, height: 540 });
    // Opened from disk, as a user would; a page without an origin of its
    // own may not open sockets to loopback.
    await page.goto(pathToFileURL(pagePath).href);
    assert.equal(await page.$eval("#server", (e) => e.value), "ws://localhost:8080");

    const serverUrl = `ws://127.0.0.1:${server.port}`;
    await page.$eval("#server", (e) => { e.value = ""; });
    await page.type("#server", serverUrl);
    await page.$eval("#type", (e) => { e.value = ""; });
    await page.type("#type", kType);
    await page.click("#connect");
    await WaitForStates(page, "open");

    // A subscriber of the test's, known to be registered once the first
    // message reaches it.
    const subscriber = await Connect(`${serverUrl}/receive/${kType}`);
    await Publish(server.port, "hello from the test");
    await WaitForPageMessage(page, "hello from the test");
    await WaitFor("the test subscriber's first message", () => subscriber.received.length >= 1);
    assert.deepEqual(subscriber.received, ["hello from the test"]);
    const shownTime = await page.$eval("#messages li time", (e) => e.textContent);
    assert.match(shownTime, /^\d{2}:\d{2}:\d{2}\.\d{3}$/);

    // Typed into the page and sent with Enter.
    await page.type("#message", "hello from the page");
    await page.keyboard.press("Enter");
    await WaitFor("the page's message at the test subscriber",
                  () => subscriber.received.includes("hello from the page"));
    await WaitForPageMessage(page, "hello from the page");
    assert.equal(await page.$eval("#message", (e) => e.value), "", "the input is cleared after sending");

    await Publish(server.port, "{\"temperature\": 21.5, \"unit\": \"C\"}");
    await WaitForPageMessage(page, "{\"temperature\": 21.5, \"unit\": \"C\"}");
    await page.screenshot({ path: path.join(outputDir, "browser-demo.png") });
    subscriber.close();

    // Bytes that are not UTF-8 arrive as a binary frame (a text frame of them
    // would make the browser drop the socket); the page shows them as
    // hexadecimal, and its socket stays open.
    await Publish(server.port, Buffer.from([0xff, 0x00, 0x7f]));
    await page.waitForFunction(
      () => document.querySelector("#messages li:last-child .body")?.textContent === "binary 3 bytes: ff 00 7f",
      { timeout: 30000 });
    await Publish(server.port, "text after the binary");
    await WaitForPageMessage(page, "text after the binary");

    // The server goes away: the page says so and keeps trying, then finds
    // the new one on the same port without a click.
    await server.Stop();
    await WaitForStates(page, "waiting");
    assert.match(await page.$eval("#subscriberState", (e) => e.textContent), /retrying in/);
    server = await QuivaneServer.Start(binary, path.join(outputDir, "restarted"),
                                       { port: server.port, args: ["-i", "0"] });
    await WaitForStates(page, "open");
    await WaitFor("a message after the restart", async () => {
      // The page's subscriber may register a moment after its socket opens.
      await Publish(server.port, "after the restart");
      return page.$$eval("#messages .body", (all) => all.some((e) => e.textContent === "after the restart"));
    });
    // The page came back with its last position, which the new server does
    // not know: it says an unknown number of messages were missed.
    assert.deepEqual(await page.$$eval("#messages .notice", (all) => all.map((e) => e.textContent)),
                     ["missed an unknown number of messages (the server restarted?)"]);

    await page.click("#disconnect");
    await WaitFor("both page sockets closed", async () =>
      (await State(page, "#subscriberState")) === "closed" && (await State(page, "#publisherState")) === "closed");

    // The same over an event stream: EventSource from a page opened from
    // disk, and after a restart it comes back by itself with Last-Event-ID,
    // which the new server does not know: the gap notice says so.
    await page.click("#useEvents");
    await page.click("#connect");
    await WaitForStates(page, "open");
    await WaitFor("a message over the event stream", async () => {
      await Publish(server.port, "over an event stream");
      return page.$$eval("#messages .body", (all) => all.some((e) => e.textContent === "over an event stream"));
    });
    await Publish(server.port, Buffer.from([0xfe, 0x01]));
    await page.waitForFunction(
      () => document.querySelector("#messages li:last-child .body")?.textContent === "binary 2 bytes: fe 01",
      { timeout: 30000 });
    await server.Stop();
    await WaitFor("the event stream waiting", async () => (await State(page, "#subscriberState")) === "waiting");
    server = await QuivaneServer.Start(binary, path.join(outputDir, "restarted-again"),
                                       { port: server.port, args: ["-i", "0"] });
    await WaitForStates(page, "open");
    await WaitFor("a message after the second restart", async () => {
      await Publish(server.port, "after the second restart");
      return page.$$eval("#messages .body", (all) => all.some((e) => e.textContent === "after the second restart"));
    });
    assert.deepEqual(await page.$$eval("#messages .notice", (all) => all.map((e) => e.textContent)),
                     ["missed an unknown number of messages (the server restarted?)",
                      "missed an unknown number of messages (the server restarted?)"]);
    await page.click("#disconnect");
    await WaitFor("both closed again", async () =>
      (await State(page, "#subscriberState")) === "closed" && (await State(page, "#publisherState")) === "closed");
    assert.deepEqual(pageErrors, []);
  } finally {
    await browser.close();
    await server.Stop();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  console.log(`screenshot: ${path.join(outputDir, "browser-demo.png")}`);
}

Main().catch((error) => {
  console.error(error);
  process.exit(1);
});
