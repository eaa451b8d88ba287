// The sing-box executable card of the main admin's server settings view, against an update
// server on loopback (plain http to 127.0.237.3, as the outside-download rule allows there) and
// stand-in executables: on the desktop run the check finds an update, only then "Update now" is
// offered, and the update's steps are told while it runs until "Update complete." (the new
// executable in place, the old one kept as .bak, the service restarted); on the phone run the
// check finds everything in step, then a new build that lacks the statistics API is offered and
// refused by the candidate test, the installed executable untouched and the button left for
// another try. Both calls carry the CSRF token.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const crypto = require("node:crypto");
const { pageTest, limit } = require("./harness");
const h = require("./user_list_helpers");

const ADDRESS = "127.0.237.3";
const RESTART = "systemctl restart tarvo-singbox";

// A stand-in sing-box: "version" names its build and tags, "check" accepts every configuration.
function standin(build, tags) {
  return `#!/bin/sh\ncase "$1" in\n  version) printf 'sing-box version ${build}\\n\\nTags: ${tags}\\n'; exit 0 ;;\n` +
    "  check) exit 0 ;;\nesac\nexit 0\n";
}
const OLD = standin("1.10.0", "with_gvisor,with_v2ray_api");
const NEW = standin("1.12.0", "with_gvisor,with_quic,with_v2ray_api");
const UNTAGGED = standin("1.12.1", "with_gvisor");
const STATS = "#!/bin/sh\nexit 0\n";
const sha = (text) => crypto.createHash("sha256").update(text).digest("hex");

// The update server: the manifest names `served.binary`; while `served.held` is set, the
// executable's download waits for it, so that the page shows the step under way until the test
// has seen it.
const served = { binary: NEW, held: null };
const server = http.createServer((request, response) => {
  const url = `http://${ADDRESS}:${server.address().port}`;
  if (request.url === "/singbox/manifest.json") {
    response.setHeader("Content-Type", "application/json");
    response.end(JSON.stringify({
      binary: { url: `${url}/files/sing-box`, sha256: sha(served.binary).toUpperCase() },
      stats_client: { url: `${url}/files/stats`, sha256: sha(STATS) },
    }));
  } else if (request.url === "/files/sing-box") {
    Promise.resolve(served.held).then(() => response.end(served.binary));
  } else {
    response.statusCode = 404;
    response.end("not found");
  }
});

async function openView(page) {
  await h.navClick(page, "#open-server-settings");
  await page.waitForSelector("#server-settings-view[data-loaded]", { visible: true });
  await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing, #panel-menu.show"));
}

// Clicks `button` of the card and gives the outcome it tells { kind, text }.
async function outcomeOf(page, button, during = null) {
  const before = await page.$eval("#set-singbox-card", (c) => Number(c.dataset.replied || 0));
  await page.$eval(button, (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(button);
  if (during) await during();
  await page.waitForFunction((n) => Number(document.querySelector("#set-singbox-card").dataset.replied || 0) > n,
    { timeout: limit(60000) }, before);
  return page.$eval("#singbox-sync-reply .alert", (a) => ({
    kind: [...a.classList].find((c) => c.startsWith("alert-") && c !== "alert").slice(6),
    text: a.textContent }));
}

const offered = (page) => page.$eval("#singbox-sync-apply", (b) => !b.classList.contains("d-none"));

pageTest("singbox_update", async (panel) => {
  // The settings read needs the panel's unit.
  const unit = panel.sys("/etc/systemd/system/tarvocore.service");
  fs.mkdirSync(path.dirname(unit), { recursive: true });
  fs.writeFileSync(unit, "[Service]\nEnvironment=PANEL_PORT=2053\n", { mode: 0o600 });
  const binary = panel.sys("/usr/local/bin/tarvo-singbox");
  fs.mkdirSync(path.dirname(binary), { recursive: true });
  fs.writeFileSync(binary, OLD, { mode: 0o755 });
  fs.writeFileSync(panel.sys("/usr/local/bin/tarvo-singbox-stats"), STATS, { mode: 0o755 });
  fs.mkdirSync(panel.sys("/etc/tarvo-singbox"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/tarvo-singbox/config.json"), "{}");

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    await panel.signInAsAdmin(page);
    const posts = await h.watchPosts(page);
    const { sent } = posts;
    await openView(page);
    assert.equal(await offered(page), false, "no update is offered before a check");

    if (!phone) {
      assert.deepEqual(await outcomeOf(page, "#singbox-sync-check"),
        { kind: "warning", text: "An update is available." });
      assert.equal(await offered(page), true);
      assert.equal(fs.readFileSync(binary, "utf8"), OLD, "the check changes nothing");
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "available");

      let step = "";
      let release;
      served.held = new Promise((resolve) => { release = resolve; });
      const outcome = await outcomeOf(page, "#singbox-sync-apply", async () => {
        try {
          await page.waitForFunction(() => document.querySelector("#set-singbox-card").dataset.step ===
            "Downloading sing-box binary...");
          step = await h.text(page, "#singbox-sync-reply .alert");
          assert.equal(await page.$eval("#singbox-sync-check", (b) => b.disabled), true);
          await panel.screenshot(page, "progress");
        } finally {
          served.held = null;
          release();
        }
      });
      assert.equal(step, "Downloading sing-box binary...");
      assert.deepEqual(outcome, { kind: "success", text: "Update complete." });
      assert.equal(await offered(page), false);
      assert.equal(fs.readFileSync(binary, "utf8"), NEW);
      assert.equal(fs.statSync(binary).mode & 0o777, 0o755);
      assert.equal(fs.readFileSync(`${binary}.bak`, "utf8"), OLD);
      assert.deepEqual(panel.standinCalls().filter((l) => l === RESTART), [RESTART]);
    } else {
      assert.deepEqual(await outcomeOf(page, "#singbox-sync-check"),
        { kind: "success", text: "sing-box is already fully up to date." });
      assert.equal(await offered(page), false);

      served.binary = UNTAGGED;
      assert.deepEqual(await outcomeOf(page, "#singbox-sync-check"),
        { kind: "warning", text: "An update is available." });
      assert.deepEqual(await outcomeOf(page, "#singbox-sync-apply"),
        { kind: "danger", text: "Downloaded binary failed validation; kept the current version." });
      assert.equal(await offered(page), true, "the update stays offered for another try");
      assert.equal(fs.readFileSync(binary, "utf8"), NEW);
      assert.deepEqual(panel.standinCalls().filter((l) => l === RESTART), [RESTART]);
      await panel.expectInViewport(page, "#singbox-sync-apply");
    }
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "done");
    assert.ok(sent.length >= 2);
    assert.deepEqual(posts.untokened(), [], "every call carries the token");
  });
  server.close();
}, {
  install: () => new Promise((resolve) => {
    server.listen(0, ADDRESS, () => {
      server.unref();
      resolve({ update_server_url: `http://${ADDRESS}:${server.address().port}` });
    });
  }),
});
