// A panel page's live client: joins the admin rooms its session cookie allows (none without a
// cookie), then collects the events of one name ("user_full_update" unless given) until the
// test sends "done", and prints them as one JSON line {"updates": [...]}.
// Usage: node watch.js <base url> [event [seconds]], with the cookie in SCENARIO_COOKIE.
"use strict";
const { io } = require("socket.io-client");

const socket = io(process.argv[2], {
  extraHeaders: { Cookie: process.env.SCENARIO_COOKIE || "" },
  reconnection: false,
  timeout: 10000,
});
const updates = [];

function finish(result) {
  process.stdout.write(JSON.stringify(result) + "\n");
  socket.disconnect();
  setTimeout(() => process.exit(0), 300);
}

socket.on("connect", () => socket.emit("join_admin_room"));
socket.on("connect_error", (error) => finish({ error: String(error) }));
socket.on(process.argv[3] || "user_full_update", (record) => updates.push(record));
socket.on("done", () => finish({ updates }));
// How long to wait for "done": the seconds given, 30 by default.
setTimeout(() => finish({ error: "timed out", updates }), (Number(process.argv[4]) || 30) * 1000).unref();
