// A panel page's live client for the add-user progress: joins the admin rooms its session
// cookie allows (none without one), then collects the "bulk_progress" events until the test
// sends "done", and prints them as one JSON line. Usage: node bulk_progress.js <base url>, with
// the cookie in SCENARIO_COOKIE.
"use strict";
const { io } = require("socket.io-client");

const socket = io(process.argv[2], {
  extraHeaders: { Cookie: process.env.SCENARIO_COOKIE || "" },
  reconnection: false,
  timeout: 10000,
});
const events = [];

function finish(result) {
  process.stdout.write(JSON.stringify(result) + "\n");
  socket.disconnect();
  setTimeout(() => process.exit(0), 300);
}

socket.on("connect", () => socket.emit("join_admin_room"));
socket.on("connect_error", (error) => finish({ error: String(error) }));
socket.on("bulk_progress", (data) => events.push(data));
socket.on("done", () => finish({ events }));
setTimeout(() => finish({ error: "timed out", events }), 60000).unref();
