// A panel page's live client: joins the admin rooms its session cookie allows, then collects
// the "user_full_update" events until the test sends "done", and prints them as one JSON line.
// Usage: node watch.js <base url>, with the cookie in SCENARIO_COOKIE.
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
socket.on("user_full_update", (record) => updates.push(record));
socket.on("done", () => finish({ updates }));
setTimeout(() => finish({ error: "timed out", updates }), 30000).unref();
