// The maintenance card of the main admin's server settings view against the real tarvocore and
// an update and installer server on loopback (plain http to 127.1.14.7, as the outside-download
// rule allows there): on the desktop run the check offers release 4.0.4, the update (confirmed
// in the dialog) is followed with its log until it is installed (/root/app.bin holds the release
// with mode 0755, the flag is set, the unit restarted 3 s later), and the cluster migration
// (confirmed) runs to its end with its log, the L2TP installer fetched with its pinned digest
// and the credential files rewritten; on the phone run the card shows both finished runs again
// and a check whose answer is the running version tells it is up to date. Every call carries the
// CSRF token.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const crypto = require("node:crypto");
const { pageTest, limit } = require("./harness");
const h = require("./user_list_helpers");
const settings = require("./settings_view_helpers");

const ADDRESS = "127.1.14.7";
const RELEASE = "#!/bin/sh\n# tarvocore 4.0.4\n" + "x".repeat(40000);
const INSTALLER = "#!/bin/bash\nexit 0\n";
const RESTART = "systemctl restart tarvocore.service";
const sha = (text) => crypto.createHash("sha256").update(text).digest("hex");

// The update server: the newest release is `served.version`; while `served.held` is set, its
// download waits for it, so that the page shows the run under way until the test has seen it.
const served = { version: "4.0.4", corrupt: false, held: null };
const server = http.createServer((request, response) => {
  const base = `http://${ADDRESS}:${server.address().port}`;
  if (request.url === "/panel/latest.json") {
    response.setHeader("Content-Type", "application/json");
    response.end(JSON.stringify({ latest_version: served.version, update_url: `${base}/files/app.bin`, sha256: sha(RELEASE) }));
  } else if (request.url === "/files/app.bin") {
    const release = served.corrupt ? `${RELEASE} damaged` : RELEASE;
    Promise.resolve(served.held).then(() => response.end(release));
  } else if (request.url.startsWith("/scripts/install_")) {
    response.end(INSTALLER);
  } else {
    response.statusCode = 404;
    response.end("not found");
  }
});

async function openView(page) {
  await settings.openView(page);
  await page.waitForFunction(() => document.querySelector("#set-maintenance-card").dataset.resumed);
}

const count = (page, key) => page.$eval("#set-maintenance-card", (c, k) => Number(c.dataset[k] || 0), key);

// Clicks `button`, confirms in the dialog when `confirmed`, waits for the card's counter `key`
// to move; the alert told in `place`.
async function outcomeOf(page, button, key, place, confirmed = false, during = null) {
  const before = await count(page, key);
  await page.$eval(button, (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(button);
  if (confirmed) {
    await h.shownModal(page, "confirm-modal");
    await page.click("#confirm-yes");
    await page.waitForSelector("#confirm-modal", { hidden: true });
  }
  if (during) await during();
  await page.waitForFunction((k, n) => Number(document.querySelector("#set-maintenance-card").dataset[k] || 0) > n,
    { timeout: limit(120000) }, key, before);
  return page.$eval(`${place} .alert`, (a) => ({
    kind: [...a.classList].find((c) => c.startsWith("alert-") && c !== "alert").slice(6),
    text: a.textContent }));
}

// Waits until both progress bars have slid to their full width.
const barsFilled = (page) => page.waitForFunction(() => ["#maint-update-progress", "#maint-migration-progress"]
  .every((s) => { const bar = document.querySelector(s); return bar.firstElementChild.getBoundingClientRect().width >= bar.getBoundingClientRect().width - 1; }));

const offered = (page) => page.$eval("#maint-update-start", (b) => !b.classList.contains("d-none"));

pageTest("settings_maintenance", async (panel) => {
  const unit = panel.sys("/etc/systemd/system/tarvocore.service");
  fs.mkdirSync(path.dirname(unit), { recursive: true });
  fs.writeFileSync(unit, "[Service]\nEnvironment=PANEL_PORT=2053\n", { mode: 0o600 });
  fs.mkdirSync(panel.sys("/etc/ppp"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/ppp/chap-secrets"), '"stale" l2tpd "pw" *\n', { mode: 0o600 });
  const app = panel.sys("/root/app.bin");

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    await panel.signInAsAdmin(page);
    const posts = await h.watchPosts(page);
    await openView(page);

    if (!phone) {
      assert.equal(await offered(page), false, "no update is offered before a check");
      assert.deepEqual(await outcomeOf(page, "#maint-update-check", "checked", "#maint-update-reply"),
        { kind: "warning", text: "Version 4.0.4 is available; this panel runs 4.0.3.1." });
      assert.equal(await offered(page), true);
      assert.equal(fs.existsSync(app), false, "the check changes nothing");

      // A run that fails (the download does not match its digest) leaves the running program.
      served.corrupt = true;
      const failed = await outcomeOf(page, "#maint-update-start", "updated", "#maint-update-reply", true);
      served.corrupt = false;
      assert.equal(failed.kind, "danger");
      assert.match(failed.text, /^The update failed: .+\. The running version stays\.$/);
      assert.equal(fs.existsSync(app), false);
      assert.equal(await offered(page), true, "the update is offered again");

      // The next run is followed from its own start: the failure before it is not told again.
      let release;
      served.held = new Promise((resolve) => { release = resolve; });
      const outcome = await outcomeOf(page, "#maint-update-start", "updated", "#maint-update-reply", true, async () => {
        try {
          await page.waitForFunction(() => {
            const log = document.querySelector("#maint-update-log").textContent;
            return log.startsWith("Update process started.\nDownloading new version...") && !log.includes("ERROR");
          });
          assert.equal(await page.$eval("#maint-update-check", (b) => b.disabled), true);
          await page.$eval("#set-maintenance-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
          await panel.screenshot(page, "updating", { fullPage: false });
        } finally {
          served.held = null;
          release();
        }
      });
      assert.deepEqual(outcome, { kind: "success",
        text: "The update is installed. The panel restarts in a few seconds; reload the page then." });
      assert.equal(await page.$eval("#maint-update-progress", (b) => b.getAttribute("aria-valuenow")), "100");
      const log = await page.$eval("#maint-update-log", (p) => p.textContent.split("\n"));
      assert.deepEqual(log, ["Update process started.", "Downloading new version...", "Download complete.",
        "Backing up current application file...", "Current application file not found, skipping backup.",
        "Replacing application file...", "Application file replaced successfully.",
        "Restarting panel service... The panel will reload shortly.", "Update flag set. Initiating restart."]);
      assert.equal(fs.readFileSync(app, "utf8"), RELEASE);
      assert.equal(fs.statSync(app).mode & 0o777, 0o755);
      assert.equal(fs.readFileSync(panel.sys("/tmp/update_successful.flag"), "utf8"), "success");
      assert.deepEqual(fs.readdirSync(panel.sys("/root")).filter((n) => n.startsWith(".app-update-")), [],
        "no download is left behind");
      await panel.eventually("the restart", () => panel.standinCalls().includes(RESTART));
      assert.deepEqual(panel.standinCalls().filter((l) => l === RESTART), [RESTART]);

      const migrated = await outcomeOf(page, "#maint-migration-start", "migrated", "#maint-migration-reply", true);
      assert.deepEqual(migrated, { kind: "success",
        text: "The cluster migration has finished. The log tells each node's outcome." });
      assert.equal(await h.text(page, "#maint-migration-step"), "✅ Migration Completed Successfully!");
      const steps = await page.$eval("#maint-migration-log", (p) => p.textContent);
      assert.match(steps, /🚀 Starting Optimized Migration \(Turbo Mode\)\.\.\./);
      assert.match(steps, /\] Phase 4: Syncing 0 Nodes Sequentially\.\.\./);
      assert.match(steps, /\] No online nodes to sync\./);
      assert.equal(fs.readFileSync(panel.sys("/etc/ppp/chap-secrets"), "utf8"),
        "# L2TP Secrets Generated by Panel\n# client\tserver\tsecret\tIP addresses\n");
      await panel.expectNoOverflow(page);
      await barsFilled(page);
      await page.$eval("#set-maintenance-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
      await panel.screenshot(page, "done", { fullPage: false });
    } else {
      // The finished runs are shown again when the view opens.
      assert.equal(await h.text(page, "#maint-migration-step"), "✅ Migration Completed Successfully!");
      assert.match(await page.$eval("#maint-update-log", (p) => p.textContent), /Update flag set\. Initiating restart\.$/);
      assert.equal(await h.text(page, "#maint-migration-reply .alert"),
        "The cluster migration has finished. The log tells each node's outcome.");
      served.version = "4.0.3.1";
      assert.deepEqual(await outcomeOf(page, "#maint-update-check", "checked", "#maint-update-reply"),
        { kind: "success", text: "The panel is up to date (version 4.0.3.1)." });
      assert.equal(await offered(page), false);
      await panel.expectInViewport(page, "#maint-update-check");
      await panel.expectNoOverflow(page);
      await barsFilled(page);
      await page.$eval("#set-maintenance-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
      await panel.screenshot(page, "checked", { fullPage: false });
    }
    assert.deepEqual(posts.untokened(), [], "every call carries the token");
  });
  server.close();
}, {
  install: () => new Promise((resolve) => {
    server.listen(0, ADDRESS, () => {
      server.unref();
      const base = `http://${ADDRESS}:${server.address().port}`;
      resolve({ update_server_url: base, installer_scripts_base_url: `${base}/scripts`,
        installer_sha256: { "install_cisco.sh": sha(INSTALLER), "install_l2tp.sh": sha(INSTALLER),
          "install_wireguard.sh": sha(INSTALLER) } });
    });
  }),
});
