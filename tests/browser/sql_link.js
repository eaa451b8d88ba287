// The page tests' way into the program's SQLite database: one python3 of the test's own answers
// its statements one after the other, each with bound parameters on a connection of its own
// (a restore may put another file in the database's place), through two named pipes. A python3
// started for each statement cost a tenth of a second or more on a busy machine, and a test runs
// dozens of them. The calls are synchronous, as the tests' seeding and checks expect.
"use strict";
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const SERVER = `
import json, sqlite3, sys
requests = open(sys.argv[1], "r", encoding="utf-8")
replies = open(sys.argv[2], "w", encoding="utf-8")
while True:
    line = requests.readline()
    if not line:
        break
    try:
        job = json.loads(line)
        con = sqlite3.connect(job["db"], timeout=30)
        try:
            cur = con.execute(job["sql"], job["params"])
            rows = cur.fetchall()
            con.commit()
            reply = json.dumps({"rows": rows, "lastrowid": cur.lastrowid})
        finally:
            con.close()
    except Exception as error:
        reply = json.dumps({"error": f"{type(error).__name__}: {error}"})
    replies.write(reply + "\\n")
    replies.flush()
`;

// A synchronous pause of `ms` (the tests' SQL calls block their thread, as a child process run
// to its end did).
const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

class SqlLink {
  // `folder`: where the pipes are made; `limitMs()`: the longest wait for one statement.
  constructor(folder, limitMs) {
    this.limitMs = limitMs;
    const requests = path.join(folder, "sql-requests");
    const replies = path.join(folder, "sql-replies");
    execFileSync("mkfifo", ["-m", "600", requests, replies]);
    // Read and write on both ends here: neither open waits for the server, and it finds a
    // writer and a reader at once. Non-blocking, so that a server that is gone fails the wait in
    // time instead of holding it.
    const mode = fs.constants.O_RDWR | fs.constants.O_NONBLOCK;
    this.requests = fs.openSync(requests, mode);
    this.replies = fs.openSync(replies, mode);
    this.errors = "";
    this.server = spawn("python3", ["-c", SERVER, requests, replies], { stdio: ["ignore", "ignore", "pipe"] });
    this.server.stderr.on("data", (chunk) => { this.errors += chunk; });
    // Nothing of it keeps the test's process from ending.
    this.server.unref();
    this.server.stderr.unref();
    this.pending = Buffer.alloc(0);
  }

  // Whether the server still runs (its exit is not seen while a call blocks the event loop).
  alive() {
    try {
      const stat = fs.readFileSync(`/proc/${this.server.pid}/stat`, "utf8");
      return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
    } catch {
      return false;
    }
  }

  fail(what) {
    throw new Error(`the SQL helper ${what}${this.errors ? `: ${this.errors.trim()}` : ""}`);
  }

  // One statement with its parameters on the database file `db`: { rows, lastrowid }.
  run(db, statement, params) {
    const waitMs = this.limitMs();
    const deadline = Date.now() + waitMs;
    let request = Buffer.from(`${JSON.stringify({ db, sql: statement, params })}\n`);
    while (request.length) {
      try {
        request = request.subarray(fs.writeSync(this.requests, request));
      } catch (error) {
        if (error.code !== "EAGAIN") throw error;
        if (!this.alive()) this.fail("has ended");
        if (Date.now() > deadline) this.fail(`took no statement within ${waitMs / 1000} s`);
        pause(1);
      }
    }
    const chunk = Buffer.alloc(65536);
    for (;;) {
      const end = this.pending.indexOf(0x0a);
      if (end >= 0) {
        const reply = JSON.parse(this.pending.toString("utf8", 0, end));
        this.pending = this.pending.subarray(end + 1);
        if (reply.error) throw new Error(`${statement}: ${reply.error}`);
        return reply;
      }
      try {
        const n = fs.readSync(this.replies, chunk);
        this.pending = Buffer.concat([this.pending, chunk.subarray(0, n)]);
      } catch (error) {
        if (error.code !== "EAGAIN") throw error;
        if (!this.alive()) this.fail("has ended");
        if (Date.now() > deadline) this.fail(`did not answer within ${waitMs / 1000} s`);
        pause(1);
      }
    }
  }

  close() {
    this.server.kill("SIGKILL");
    fs.closeSync(this.requests);
    fs.closeSync(this.replies);
  }
}

module.exports = { SqlLink };
