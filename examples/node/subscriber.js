#!/usr/bin/env node
// Prints every message published under one type (or every type with
// --type all), with the time it arrived; reconnects with a growing pause.
//
//   node subscriber.js --type news
//   node subscriber.js --type news --subscriber-id reporter-1   # persistent mode
//
// With --subscriber-id (required when the server runs with -p), the server
// keeps what is published while this subscriber is away and hands it over on
// the next connection.
"use strict";
const { parseArgs } = require("node:util");
const WebSocket = require("ws");

const { values } = parseArgs({
  options: {
    server: { type: "string", default: "ws://localhost:8080" },
    type: { type: "string", default: "demo" },
    "subscriber-id": { type: "string", default: "" },
  },
});

let url = `${values.server.replace(/\/+$/, "")}/receive/${encodeURIComponent(values.type)}`;
if (values["subscriber-id"]) url += `?subscriberId=${encodeURIComponent(values["subscriber-id"])}`;

let delayMs = 500;
function Connect() {
  const socket = new WebSocket(url);
  socket.on("open", () => {
    delayMs = 500;
    console.error(`subscribed: ${url}`);
  });
  socket.on("message", (data, isBinary) => {
    const now = new Date();
    const stamp = `${now.toTimeString().slice(0, 8)}.${String(now.getMilliseconds()).padStart(3, "0")}`;
    // Bytes that are not UTF-8 arrive as a binary message.
    const text = isBinary ? `binary ${data.length} bytes: ${data.toString("hex")}` : data.toString("utf8");
    console.log(`${stamp} ${text}`);
  });
  socket.on("error", (error) => console.error(`${url}: ${error.message}`));
  socket.on("close", () => {
    console.error(`connection closed, retrying in ${delayMs / 1000} s`);
    setTimeout(Connect, delayMs);
    delayMs = Math.min(delayMs * 2, 15000);
  });
}
Connect();
