#!/usr/bin/env node
// Prints every message published under one type (or every type with
// --type all), with the time it arrived; reconnects with a growing pause.
//
//   node subscriber.js --type news
//   node subscriber.js --type news --subscriber-id reporter-1   # persistent mode
//
// In live mode it resumes: it asks for the subprotocol quivane.resume.v1,
// keeps the position of the last message it printed and, after a drop,
// reconnects with ?after=<position>, so it gets what it missed while away, or
// a line that says how many messages it missed. With --subscriber-id
// (required when the server runs with -p), the server keeps what is
// published while this subscriber is away and hands it over on the next
// connection.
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

const kResume = "quivane.resume.v1";
// Persistent mode keeps its own queue per id; live mode resumes by position.
const resume = !values["subscriber-id"];
let url = `${values.server.replace(/\/+$/, "")}/receive/${encodeURIComponent(values.type)}`;
if (values["subscriber-id"]) url += `?subscriberId=${encodeURIComponent(values["subscriber-id"])}`;

function Stamp() {
  const now = new Date();
  return `${now.toTimeString().slice(0, 8)}.${String(now.getMilliseconds()).padStart(3, "0")}`;
}

// Bytes that are not UTF-8 arrive as a binary message (or, resuming, in base64).
const Show = (data, isBinary) =>
  console.log(`${Stamp()} ${isBinary ? `binary ${data.length} bytes: ${data.toString("hex")}` : data.toString("utf8")}`);

let position = null;
let delayMs = 500;
function Connect() {
  const target = position === null ? url : `${url}?after=${encodeURIComponent(position)}`;
  const socket = resume ? new WebSocket(target, [kResume]) : new WebSocket(target);
  socket.on("open", () => {
    delayMs = 500;
    console.error(`subscribed: ${target}`);
  });
  socket.on("message", (data, isBinary) => {
    if (!resume) return Show(data, isBinary);
    const envelope = JSON.parse(data.toString("utf8"));
    position = envelope.pos;
    if (envelope.notice === "gap") {
      const count = envelope.missed === null ? "an unknown number of" : envelope.missed;
      console.log(`${Stamp()} [missed ${count} message(s) while away]`);
    } else if ("text" in envelope) {
      Show(Buffer.from(envelope.text, "utf8"), false);
    } else if ("base64" in envelope) {
      Show(Buffer.from(envelope.base64, "base64"), true);
    }
  });
  socket.on("error", (error) => console.error(`${target}: ${error.message}`));
  socket.on("close", () => {
    console.error(`connection closed, retrying in ${delayMs / 1000} s`);
    setTimeout(Connect, delayMs);
    delayMs = Math.min(delayMs * 2, 15000);
  });
}
Connect();
