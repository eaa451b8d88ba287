// What every page test shares: the real tarvocore program on a free loopback port under a fresh
// TARVO_ROOT (SQLite, the main admin of the installation settings, recording stand-ins first on
// PATH for the tools that would change the host), the system's Chromium driven headless through
// puppeteer-core, and the checks a person makes of a page.
//
// A page script (tests/browser/<name>_page.js, one ctest test each):
//   const { pageTest } = require("./harness");
//   pageTest("login", async (panel) => {
//     const seller = panel.createSubAdmin({ username: "seller1" });  // { id, username, password }
//     await panel.eachView(async (page, view) => {   // desktop, then phone, each with fresh cookies
//       await panel.signInAsAdmin(page);              // or panel.signIn(page, seller.username, ...)
//       await panel.expectNoOverflow(page);
//       await panel.expectInViewport(page, "nav.navbar");
//       await panel.screenshot(page);                 // screenshots/login-<desktop|phone>.png
//     });                                            // fails on console errors and failed requests
//   });
// Also: panel.url(path), panel.goto(page, path), panel.open(view) for a single page,
// panel.submitLogin(page, username, password) on a login page that is open,
// panel.allowStatus(page, status, urlPart) for an answer the test expects (a refusal),
// panel.expectNoErrors(page), panel.sql(statement, params), panel.copyDatabase(file),
// panel.sys(systemPath), panel.press(page, selector) for a control a refresh may draw anew,
// panel.eventually(what, check) for what the program does outside the page,
// panel.pickDate(page, selector, "YYYY-MM-DD") for a date field, panel.standinCalls(), panel.admin ({ username, password }), panel.limit(ms) for a time-out of
// a test's own (stretched by the machine's load as the harness's own are),
// panel.expectAccessible(page, what) for axe-core's check of what is shown (a page, an open
// dialog): it fails on every serious or critical finding. panel.screenshot runs it too, so every
// page and dialog a test looks at is checked in both views.
// page.click(selector) on a page of panel.open waits until the control has come to rest, and
// makes again a click that landed elsewhere because the control moved under it.
"use strict";
const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");
const AXE_SOURCE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const { SqlLink } = require("./sql_link");

const PROGRAM = process.env.TARVOCORE;
const CHROMIUM = process.env.TARVO_CHROMIUM || "/usr/bin/chromium";
const SCREENSHOTS = process.env.TARVO_SCREENSHOTS || path.join(os.tmpdir(), "tarvo-screenshots");
// How much slower than an idle machine this one is: TARVO_TEST_SLOWNESS when CI sets it, else the
// load on the cores this process may use (the load average over them, at least 1, at most 4).
function slowness() {
  const set = Number(process.env.TARVO_TEST_SLOWNESS);
  if (set > 0) return set;
  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  const load = os.loadavg()[0] * (cores / os.cpus().length);
  return Math.min(4, Math.max(1, load / cores));
}
const STARTING_SLOWNESS = slowness();
// Every time-out of the page tests: `ms` on an idle machine, stretched by the machine's load as
// it was when the test started or is now, whichever is higher (a compile may start meanwhile).
const limit = (ms) => Math.round(ms * Math.max(STARTING_SLOWNESS, slowness()));
// Start-up under the sanitizers takes a while on a busy machine.
const START_LIMIT_MS = 90000;
const STOP_LIMIT_MS = 30000;
// One step's wait for what the page says (on a machine where every core is busy).
const STEP_LIMIT_MS = 60000;
// What the program does outside the page after an answer (a restart, a file) on a busy machine.
const EVENTUAL_LIMIT_MS = 60000;
// The tools that would change the host (as the C++ fixtures' stand-ins).
const HOST_TOOLS = ["systemctl", "iptables", "ip", "wg-quick", "sshpass", "ufw", "sysctl",
  "netfilter-persistent", "apt-get"];
// The variables the program reads come from the test only.
const PROGRAM_VARS = ["PANEL_PORT", "PANEL_BIND_ADDRESS", "TARVO_ROOT", "ADMIN_USERNAME",
  "ADMIN_PASSWORD", "TARVO_INSTALL_FILE", "PANEL_LOG_PATH", "DIAG_KEEP_DAYS", "PANEL_HELD_SWEEP_SECONDS"];

const VIEWS = [
  { name: "desktop", viewport: { width: 1366, height: 900, deviceScaleFactor: 1 } },
  {
    name: "phone",
    viewport: { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
    userAgent: "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) " +
      "Chrome/124.0.0.0 Mobile Safari/537.36",
  },
];

// Copies an SQLite file through SQLite's online backup: the rows that are still in its
// write-ahead log are in the copy, and pages the running program writes meanwhile never tear it.
const COPY_SCRIPT = `
import sqlite3, sys
source = sqlite3.connect(sys.argv[1], timeout=30)
copy = sqlite3.connect(sys.argv[2])
source.backup(copy)
copy.close()
source.close()
`;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Local now in the program's time zone, in the stored date-time form "YYYY-MM-DD HH:MM:SS.ffffff".
function storedNow() {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat("en-GB", {
      timeZone: "Asia/Tehran", hourCycle: "h23", year: "numeric", month: "2-digit",
      day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit",
    }).formatToParts(new Date()).map((p) => [p.type, p.value]));
  return `${parts.year}-${parts.month}-${parts.day} ${parts.hour}:${parts.minute}:${parts.second}.000000`;
}

// A password hash in the stored "pbkdf2:sha256:<iterations>$salt$hex" form.
function passwordHash(password) {
  const salt = crypto.randomBytes(8).toString("hex");
  const iterations = 1000;
  const hex = crypto.pbkdf2Sync(password, salt, iterations, 32, "sha256").toString("hex");
  return `pbkdf2:sha256:${iterations}$${salt}$${hex}`;
}

function tail(file, lines = 40) {
  try {
    return fs.readFileSync(file, "utf8").split("\n").slice(-lines).join("\n");
  } catch {
    return "";
  }
}

// In the page, once a frame: true when the element that `selector` finds has kept its box for
// three frames with its middle on it or on one of its labels, or for thirty when something else
// covers its middle (the click then lands as a person's would); false while there is no such
// element. An element outside the window is brought to its middle first. A selector that is not
// CSS is left to the click itself.
function restingPlace(selector) {
  let element;
  try {
    element = document.querySelector(selector);
  } catch (error) {
    return true;
  }
  if (!element) return false;
  const box = element.getBoundingClientRect();
  if (box.width === 0 && box.height === 0) return true;
  if (box.bottom < 0 || box.top > innerHeight || box.right < 0 || box.left > innerWidth) {
    element.scrollIntoView({ block: "center", behavior: "instant" });
    return false;
  }
  const key = [box.left, box.top, box.width, box.height].join(",");
  const probe = window.__restingPlace || (window.__restingPlace = {});
  if (probe.element !== element || probe.key !== key) {
    Object.assign(probe, { element, key, frames: 0 });
    return false;
  }
  probe.frames += 1;
  const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  const shown = hit && (element.contains(hit) ||
    Array.from(element.labels || []).some((label) => label.contains(hit)));
  return probe.frames >= (shown ? 3 : 30);
}

// In the page, before a click on `selector`: the next click of the mouse is let through when it
// lands on that element (or its label, or the element the selector finds by then); one that
// lands elsewhere because the element moved after its place was taken is held back before the
// page sees it, and window.__clickGuard.missed says so.
function guardClick(selector) {
  const element = document.querySelector(selector);
  if (!element) return;
  const place = (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.width, b.height].join(","); };
  const on = (e, target) => e && (e.contains(target) ||
    Array.from(e.labels || []).some((label) => label.contains(target)));
  const before = place(element);
  const guard = { missed: false };
  const check = (event) => {
    if (!event.isTrusted) return;
    guard.stop();
    const target = event.target;
    if (on(element, target) || on(document.querySelector(selector), target)) return;
    if (element.isConnected && place(element) === before) return;
    guard.missed = true;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  guard.stop = () => window.removeEventListener("click", check, true);
  window.addEventListener("click", check, true);
  window.__clickGuard = guard;
}

class Panel {
  constructor(name, options = {}) {
    this.name = name;
    this.options = options;
    this.views = VIEWS;
    this.pages = new WeakMap(); // page -> { view, errors, allowed }
  }

  // ---- The program and the browser ----

  async start() {
    assert.ok(PROGRAM, "TARVOCORE names no program");
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "tarvo-browser-"));
    for (const dir of ["root", "etc", "tmp", "home", "bin"]) fs.mkdirSync(this.sys(`/${dir}`));
    fs.chmodSync(this.sys("/root"), 0o700);
    this.calls = path.join(this.root, "standin-calls.log");
    for (const tool of HOST_TOOLS) {
      fs.writeFileSync(path.join(this.root, "bin", tool),
        `#!/bin/sh\nprintf '%s\\n' "${tool} $*" >> '${this.calls}'\nexit 0\n`, { mode: 0o755 });
    }
    const install = JSON.parse(fs.readFileSync(path.join(path.dirname(PROGRAM), "install.json")));
    this.admin = { username: "admin", password: install.admin_password };

    this.port = await freePort();
    this.base = `http://127.0.0.1:${this.port}`;
    const env = { ...process.env };
    for (const name of PROGRAM_VARS) delete env[name];
    // The users a page test sets up held by their time or data but still on stay so while the
    // pages are looked at: the sweep that takes such users off the servers waits a day.
    Object.assign(env, {
      PANEL_PORT: String(this.port), PANEL_BIND_ADDRESS: "127.0.0.1", TARVO_ROOT: this.root,
      PATH: `${path.join(this.root, "bin")}:${process.env.PATH}`, PANEL_HELD_SWEEP_SECONDS: "86400",
    });
    // The program's installation settings with every outside address on loopback (a port where
    // nothing listens), so that the start-up's downloads and probes never leave the machine; a
    // test's own on top: pageTest(name, body, { install: async (panel) => ({ key: value }) }).
    const file = path.join(this.root, "install.json");
    const nowhere = "http://127.0.0.1:9";
    const own = this.options.install ? await this.options.install(this) : {};
    fs.writeFileSync(file, JSON.stringify({ ...install,
      server_ip_probe_address: "127.0.0.1",
      geosite_mirror_url_template: `${nowhere}/geosite-{slug}.srs`,
      connectivity_check_url: `${nowhere}/generate_204`, ...own }));
    env.TARVO_INSTALL_FILE = file;
    this.outPath = path.join(this.root, "program.out");
    this.errPath = path.join(this.root, "program.err");
    const out = fs.openSync(this.outPath, "w");
    const err = fs.openSync(this.errPath, "w");
    // It runs in its root's /root, where it writes panel.log, as under its unit.
    this.program = spawn(PROGRAM, [], { cwd: this.sys("/root"), env, stdio: ["ignore", out, err] });
    fs.closeSync(out);
    fs.closeSync(err);
    this.exited = new Promise((resolve) => this.program.on("exit", (code, signal) => {
      this.program.ended = { code, signal };
      resolve();
    }));
    process.on("exit", () => this.program && !this.program.ended && this.program.kill("SIGKILL"));
    await this.waitServing();

    this.browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      pipe: true,
      userDataDir: path.join(this.root, "chromium-profile"),
      env: { ...process.env, HOME: this.sys("/home"), XDG_CONFIG_HOME: this.sys("/home/.config"),
        XDG_CACHE_HOME: this.sys("/home/.cache") },
      // Nothing but the panel on loopback: no proxy, and no host name resolves.
      args: [
        ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []),
        "--no-proxy-server",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--disable-dev-shm-usage",
      ],
    });
  }

  async waitServing() {
    const deadline = Date.now() + limit(START_LIMIT_MS);
    while (Date.now() < deadline) {
      if (this.program.ended) break;
      try {
        const reply = await fetch(this.url("/api/v1/status"), { signal: AbortSignal.timeout(limit(5000)) });
        if (reply.status === 200) return;
      } catch {
        // not listening yet
      }
      await sleep(200);
    }
    throw new Error(`the program does not answer on ${this.base}`);
  }

  // Closes the browser and stops the program: SIGTERM, then SIGKILL when it does not end in
  // time. The problems found (a sanitizer report, no clean stop), or [].
  async stop() {
    const problems = [];
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.program && !this.program.ended) {
      this.program.kill("SIGTERM");
      let timer;
      const stopped = await Promise.race([this.exited.then(() => true),
        new Promise((resolve) => { timer = setTimeout(resolve, limit(STOP_LIMIT_MS), false); })]);
      clearTimeout(timer);
      if (!stopped) {
        problems.push("the program did not stop on SIGTERM");
        this.program.kill("SIGKILL");
        await this.exited;
      }
    }
    if (this.sqlLink) this.sqlLink.close();
    this.sqlLink = null;
    const err = this.errPath ? fs.readFileSync(this.errPath, "utf8") : "";
    if (/Sanitizer|runtime error:/.test(err)) problems.push("the program met a sanitizer report");
    return problems;
  }

  logs() {
    let err = tail(this.errPath);
    // A sanitizer report is shown whole, from its first line: its stacks are what tells the fault.
    const full = this.errPath && fs.existsSync(this.errPath) ? fs.readFileSync(this.errPath, "utf8") : "";
    const report = full.search(/==\d+==ERROR: |runtime error:/);
    if (report >= 0) err = full.slice(report).split("\n").slice(0, 200).join("\n");
    // The panel's own log (what its workers and jobs did) goes before the root is removed.
    const own = this.root ? tail(this.sys("/root/panel.log"), 60) : "";
    return `program stdout (tail):\n${tail(this.outPath)}\nprogram stderr:\n${err}\n` +
      `panel log (tail):\n${own}`;
  }

  cleanUp() {
    if (this.root) fs.rmSync(this.root, { recursive: true, force: true });
  }

  // The calls of the host tools' stand-ins so far, one "tool arg arg..." line each.
  standinCalls() {
    return fs.existsSync(this.calls) ? fs.readFileSync(this.calls, "utf8").split("\n").filter(Boolean) : [];
  }

  // A time-out of `ms` on an idle machine, as long as this machine's load needs.
  limit(ms) {
    return limit(ms);
  }

  // ---- Places ----

  // The real location of a system path under the test's TARVO_ROOT.
  sys(systemPath) {
    return path.join(this.root, systemPath);
  }

  url(pathAndQuery = "/") {
    return this.base + pathAndQuery;
  }

  // ---- Pages ----

  // A fresh browser context (its own cookies) with one page in the given view, watched for
  // console errors, page errors and failed requests.
  async open(view = VIEWS[0]) {
    const context = await this.browser.createBrowserContext();
    const page = await context.newPage();
    // The page a person looks at is in front: the pages' refreshes skip a page that is hidden.
    await page.bringToFront();
    page.setDefaultTimeout(limit(STEP_LIMIT_MS));
    await page.setViewport(view.viewport);
    if (view.userAgent) await page.setUserAgent(view.userAgent);
    // A person who asked for less motion: the dialogs, menus and notices appear and go without
    // their slides and fades (which the pages' styles leave out then), so that a test spends its
    // time on what it checks, not on a third of a second of animation at every dialog.
    await page.emulateMediaFeatures([{ name: "prefers-reduced-motion", value: "reduce" }]);
    // A person clicks a control where it has come to rest: a section or list drawn late moves
    // what lies below it, and a click at a position found a moment before would land on what
    // took the control's place. So a click waits until the control has kept its place for a few
    // frames with its middle showing it (or its label), then clicks as before.
    // A click that still lands elsewhere, because the control moved between the moment its
    // place was taken and the press, is held back and made again.
    const click = page.click.bind(page);
    page.click = async (selector, options) => {
      for (let attempt = 1; ; attempt += 1) {
        await page.waitForFunction(restingPlace, { polling: "raf" }, selector);
        await page.evaluate(guardClick, selector).catch(() => {});
        try {
          await click(selector, options);
        } catch (e) {
          // The list drew itself anew between finding the control and pressing it: a person
          // clicks the control that stands there now.
          if (!/detached from document/.test(String(e && e.message)) || attempt === 5) throw e;
          await page.evaluate(() => {
            const guard = window.__clickGuard;
            window.__clickGuard = null;
            if (guard) guard.stop();
          }).catch(() => {});
          console.log(`${selector} was drawn anew under the click; clicked again`);
          continue;
        }
        const missed = await page.evaluate(() => {
          const guard = window.__clickGuard;
          window.__clickGuard = null;
          if (guard) guard.stop();
          return Boolean(guard && guard.missed);
        }).catch(() => false);
        if (!missed || attempt === 5) return;
        console.log(`${selector} moved under the click; clicked again`);
      }
    };
    const watch = { view, errors: [], allowed: [] };
    this.pages.set(page, watch);
    page.on("console", (message) => {
      if (message.type() !== "error") return;
      const url = message.location().url || "";
      const status = /status of (\d{3})/.exec(message.text());
      watch.errors.push({ text: `console: ${message.text()} ${url}`, url,
        status: status ? Number(status[1]) : null });
    });
    page.on("pageerror", (error) => watch.errors.push({ text: `page error: ${error.message}` }));
    page.on("requestfailed", (request) => {
      const failure = request.failure();
      // A navigation cancels what the page still loads; that is no fault.
      if (failure && failure.errorText === "net::ERR_ABORTED") return;
      watch.errors.push({ text: `request failed: ${request.method()} ${request.url()} ` +
        (failure ? failure.errorText : ""), url: request.url() });
    });
    page.on("response", (response) => {
      if (response.status() < 400) return;
      watch.errors.push({ text: `${response.status()} ${response.request().method()} ${response.url()}`,
        url: response.url(), status: response.status() });
    });
    return page;
  }

  // Runs `body(page, view)` once per view (desktop 1366x900, phone 390x844 with mobile
  // emulation), each on a fresh page; then fails on the errors the page met.
  async eachView(body) {
    for (const view of VIEWS) {
      const page = await this.open(view);
      try {
        await body(page, view);
        this.expectNoErrors(page);
      } finally {
        await page.browserContext().close();
      }
    }
  }

  // Answers with `status` from URLs containing `urlPart` are expected by the test: neither the
  // answer nor the console line the browser writes for it counts as an error.
  allowStatus(page, status, urlPart) {
    this.pages.get(page).allowed.push({ status, urlPart });
  }

  expectNoErrors(page) {
    const { errors, allowed, view } = this.pages.get(page);
    const left = errors.filter((e) => !allowed.some((a) => e.status === a.status &&
      (e.url || "").includes(a.urlPart)));
    // The lines themselves in the message: not every Node version adds the comparison to it.
    assert.deepEqual(left.map((e) => e.text), [],
      `errors on the ${view.name} page:\n${left.map((e) => `  ${e.text}`).join("\n")}`);
  }

  // Goes to a panel path; the navigation's response.
  goto(page, pathAndQuery) {
    return page.goto(this.url(pathAndQuery), { waitUntil: "load" });
  }

  // Signs in through the login page's form; the response of the page it lands on.
  async signIn(page, username, password) {
    await this.goto(page, "/login");
    return this.submitLogin(page, username, password);
  }

  // Fills in and sends the login form of the page that is open (its fields are empty); the
  // response of the page it lands on.
  async submitLogin(page, username, password) {
    await page.type("#username", username);
    await page.type("#password", password);
    const [landed] = await Promise.all([
      page.waitForNavigation({ waitUntil: "load" }),
      page.click("form button[type=submit]"),
    ]);
    return landed;
  }

  signInAsAdmin(page) {
    return this.signIn(page, this.admin.username, this.admin.password);
  }

  // Clicks the element that `selector` finds at this moment, brought to the middle of the
  // window, in one step inside the page: for a control in or below a list that the page's own
  // refresh draws anew, where a click at a position found a moment earlier may miss it.
  press(page, selector) {
    return page.$eval(selector, (e) => {
      e.scrollIntoView({ block: "center", behavior: "instant" });
      e.click();
    });
  }

  // Picks the day "YYYY-MM-DD" in the date field `selector` as a person does, typing its parts
  // in the order the field shows them (the browser's language); "" empties the field. Returns
  // once the field holds it.
  async pickDate(page, selector, day) {
    await page.$eval(selector, (e) => {
      e.scrollIntoView({ block: "center", behavior: "instant" });
      e.blur();
      e.focus();
    });
    if (day) {
      const order = await page.evaluate(() => new Intl.DateTimeFormat(navigator.language)
        .formatToParts(new Date(2001, 1, 3)).map((p) => p.type).filter((t) => t !== "literal"));
      const [year, month, date] = day.split("-");
      const parts = { year, month, day: date };
      for (const part of order) await page.keyboard.type(parts[part]);
    } else {
      await page.keyboard.press("Backspace");
    }
    await page.waitForFunction((s, v) => document.querySelector(s).value === v, {}, selector, day);
  }

  // Waits until `check()` (a look at what the program did outside the page: a file, a stand-in's
  // call, a row) holds, looking again every 100 ms; fails naming `what` after `limitMs`.
  async eventually(what, check, limitMs = limit(EVENTUAL_LIMIT_MS)) {
    const until = Date.now() + limitMs;
    for (;;) {
      if (await check()) return;
      assert.ok(Date.now() < until, `${what} did not happen within ${limitMs / 1000} s`);
      await sleep(100);
    }
  }

  // ---- The database ----

  // Runs one SQL statement on the panel's SQLite database with bound parameters (`?`); its
  // rows as arrays, and the last inserted row id.
  sql(statement, params = []) {
    if (!this.sqlLink) this.sqlLink = new SqlLink(this.root, () => limit(STEP_LIMIT_MS));
    return this.sqlLink.run(this.sys("/root/instance/users.db"), statement, params);
  }

  // A whole, consistent copy of the panel's SQLite database at `file` while the program runs
  // (an archive of the live file itself can miss the rows still in the write-ahead log, or take
  // pages of two states when the program checkpoints during the read).
  copyDatabase(file) {
    execFileSync("python3", ["-c", COPY_SCRIPT, this.sys("/root/instance/users.db"), file],
      { timeout: limit(STEP_LIMIT_MS) });
  }

  // Adds a sub-admin row (active, no limits, every protocol allowed, unless `columns` say
  // otherwise); its id, username and password, for signIn.
  createSubAdmin({ username = "reseller1", password = "reseller pass", ...columns } = {}) {
    const row = {
      username, password_hash: passwordHash(password), is_active: 1, total_data_used_bytes: 0,
      quota_exceeded: 0, created_at: storedNow(), allocation_mode: "standard", price_per_gb: 0,
      wallet_balance: 0, currency_unit: "TOMAN", allow_openvpn: 1, allow_l2tp: 1, allow_cisco: 1,
      allow_wg1: 1, allow_singbox: 1, calendar_system: "gregorian", ...columns,
    };
    const names = Object.keys(row);
    for (const name of names) assert.match(name, /^[a-z_0-9]+$/, "a column name");
    const { lastrowid } = this.sql(
      `INSERT INTO sub_admin (${names.join(", ")}) VALUES (${names.map(() => "?").join(", ")})`,
      Object.values(row));
    return { id: lastrowid, username, password };
  }

  // ---- What a person sees ----

  // Nothing is wider than the window: the page never scrolls sideways. The window is the
  // layout viewport (on a phone, innerWidth grows with content that is too wide: the browser
  // zooms out).
  async expectNoOverflow(page) {
    const found = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const wide = [...document.body.querySelectorAll("*")]
        .filter((e) => e.getBoundingClientRect().right > width + 0.5)
        .slice(0, 5)
        .map((e) => `${e.tagName.toLowerCase()}${e.id ? "#" + e.id : ""}` +
          `${e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : ""}`);
      return { scrollWidth: document.scrollingElement.scrollWidth, width, wide };
    });
    const { view } = this.pages.get(page);
    assert.ok(found.scrollWidth <= found.width,
      `the ${view.name} page is ${found.scrollWidth} px wide in a ${found.width} px window; ` +
      `wider than the window: ${found.wide.join(", ")}`);
  }

  // No text a person can see reads as a script's leftover: a bare "null", "undefined", "NaN" or
  // "[object Object]", in the page or in any dialog that is open.
  async expectNoStrayText(page, label = "") {
    const found = await page.evaluate(() => {
      const stray = /(^|[^\w-])(null|undefined|NaN|\[object Object\])([^\w-]|$)/;
      const out = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent.trim();
        if (!text || !stray.test(text)) continue;
        const owner = node.parentElement;
        if (!owner || owner.closest("script, style, template, code, pre, textarea")) continue;
        const style = getComputedStyle(owner);
        if (style.display === "none" || style.visibility === "hidden") continue;
        if (!owner.getClientRects().length) continue;
        out.push(`${owner.tagName.toLowerCase()}${owner.id ? "#" + owner.id : ""}: ${text.slice(0, 80)}`);
      }
      for (const field of document.querySelectorAll("input:not([type=hidden]), textarea")) {
        if (field.getClientRects().length && /^(null|undefined|NaN|\[object Object\])$/.test(field.value)) {
          out.push(`${field.tagName.toLowerCase()}${field.id ? "#" + field.id : ""} value: ${field.value}`);
        }
      }
      return out;
    });
    const { view } = this.pages.get(page);
    assert.deepEqual(found, [], `stray text on the ${view.name} page${label ? " (" + label + ")" : ""}`);
  }

  // The element is shown, fully inside the window's width, and its top is on the current
  // screen; with { whole: true } all of it is on the screen.
  async expectInViewport(page, selector, { whole = false } = {}) {
    const box = await page.$eval(selector, (e) => {
      const r = e.getBoundingClientRect();
      const window = document.documentElement;
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width,
        height: r.height, innerWidth: window.clientWidth, innerHeight: window.clientHeight };
    });
    const { view } = this.pages.get(page);
    const where = `${selector} on the ${view.name} page at ${JSON.stringify(box)}`;
    assert.ok(box.width > 0 && box.height > 0, `${where} is not shown`);
    assert.ok(box.left >= 0 && box.right <= box.innerWidth + 0.5, `${where} is cut off sideways`);
    assert.ok(box.top >= 0 && box.top < box.innerHeight, `${where} starts off the screen`);
    if (whole) assert.ok(box.bottom <= box.innerHeight + 0.5, `${where} ends off the screen`);
  }

  // axe-core's rules of the WCAG levels A and AA and its best practices, run on the document as
  // it is shown now (an open dialog included): fails listing each serious or critical finding
  // with its rule, the elements it concerns and what is wrong with them. `what` names the
  // state in the message.
  async expectAccessible(page, what = "") {
    const { view } = this.pages.get(page);
    // A list that is being drawn again is dimmed (style.css: the busy list, its cards, the
    // topology), and a fade blends its colours: the check reads the page once that has passed,
    // as a person reads it. A busy part that is not dimmed (a step in progress) is read as it is.
    await page.waitForFunction(() => {
      const dimmed = (e) => Number(getComputedStyle(e).opacity) < 1;
      const busy = [...document.querySelectorAll('[aria-busy="true"]')].some((e) => dimmed(e) ||
        [...e.querySelectorAll(".card, #wg-instance-cards, #routing-topology-content")].some(dimmed));
      return !busy && document.getAnimations().every((a) => a.playState !== "running" ||
        a.effect?.getComputedTiming().iterations === Infinity);
    });
    if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
    const found = await page.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ["violations"], preload: false });
      return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id} (${v.impact}): ${v.help}\n` + v.nodes.slice(0, 8).map((n) =>
          `    ${n.target.join(" ")}: ${(n.failureSummary || "").replace(/\s+/g, " ").slice(0, 300)}`)
          .join("\n"));
    });
    assert.deepEqual(found, [], `accessibility faults on the ${view.name} page` +
      `${what ? " (" + what + ")" : ""}:\n  ${found.join("\n  ")}`);
  }

  // Saves the whole page as screenshots/<test>[-<label>]-<desktop|phone>.png, after axe-core's
  // check of what it shows (expectAccessible); with { fullPage: false } only the screen (a
  // dialog that fills it, as on a phone).
  async screenshot(page, label = "", { fullPage = true } = {}) {
    const { view } = this.pages.get(page);
    await this.expectAccessible(page, label);
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    const file = path.join(SCREENSHOTS, `${this.name}${label ? "-" + label : ""}-${view.name}.png`);
    await page.screenshot({ path: file, fullPage });
    return file;
  }
}

// Runs one page test: starts the program and the browser, runs `body(panel)`, stops both, and
// ends the process with status 1 on any failure (with the program's output).
function pageTest(name, body, options = {}) {
  (async () => {
    const panel = new Panel(name, options);
    let failure = null;
    try {
      await panel.start();
      await body(panel);
    } catch (error) {
      failure = error;
    }
    const problems = await panel.stop().catch((error) => [String(error)]);
    if (failure || problems.length) {
      if (failure) console.error(failure.stack || String(failure));
      for (const problem of problems) console.error(problem);
      console.error(panel.logs());
      process.exitCode = 1;
    } else {
      console.log(`${name}: passed`);
    }
    panel.cleanUp();
  })();
}

module.exports = { pageTest, Panel, VIEWS, limit };
