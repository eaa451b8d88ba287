// A loopback stand-in of the Telegram Bot API for the page tests: it answers
// /bot<token>/<method> with {"ok": true, ...} (getMe as @tarvo_bot) and records each call's
// method, token and, for documents, the file name and size.
"use strict";
const http = require("node:http");

async function startFakeBotApi(address) {
  const calls = [];
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const body = Buffer.concat(chunks);
      const match = /^\/bot([^/]*)\/([A-Za-z]+)/.exec(new URL(request.url, "http://x").pathname);
      const call = { token: match ? match[1] : "", method: match ? match[2] : "", size: body.length };
      const name = /filename="([^"]*)"/.exec(body.subarray(0, 4096).toString("latin1"));
      if (name) call.document = name[1];
      calls.push(call);
      const result = call.method === "getMe" ? { id: 1, username: "tarvo_bot" } : { message_id: calls.length };
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ ok: true, result }));
    });
  });
  await new Promise((resolve) => server.listen(0, address, resolve));
  server.unref();
  return {
    base: `http://${address}:${server.address().port}`,
    calls,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

module.exports = { startFakeBotApi };
