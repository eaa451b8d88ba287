// The main admin's server settings view when the panel runs without its unit (a trial run in
// the foreground): no failure told, every card filled with what was read, the panel-port card
// alone saying that its port is the missing unit's and which port the panel listens on now,
// its change control off, the daily backup told as it runs; a user name change refused with
// the route's sentence, nothing written and no restart; a unit that cannot be read told in one
// plain sentence.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { openView, replyOf } = require("./settings_view_helpers");

const UNIT = "/etc/systemd/system/tarvocore.service";
const REFUSED = "The panel does not run as tarvocore.service; install it with ./scripts/install to change this here.";

const valueOf = (page, selector) => page.$eval(selector, (e) => e.value);

pageTest("server_settings_trial", async (panel) => {
  assert.equal(fs.existsSync(panel.sys(UNIT)), false);
  await panel.eachView(async (page) => {
    await panel.signInAsAdmin(page);
    await openView(page);
    await page.waitForFunction(() => document.getElementById("set-backup-card").dataset.scheduleRead === "1");

    assert.equal(await page.$$eval("#server-settings-reply .alert", (a) => a.length), 0, "no failure is told");
    const shown = await page.$eval("#server-settings-view", (v) => v.innerText);
    assert.doesNotMatch(shown, /\bnull\b|\bundefined\b|NaN|\[Errno|answers at ;/);

    // The panel-port card: the listening port, why it cannot be changed here, no restart note.
    const port = String(panel.port);
    assert.deepEqual(await page.$eval("#set-panel-port", (e) => [e.value, e.disabled]), [port, true]);
    assert.equal(await page.$eval("#set-panel-port-save", (e) => e.disabled), true);
    assert.equal(await h.text(page, "#set-panel-port-no-unit"),
      "The panel port is set in the panel's unit tarvocore.service, which is missing on this server: " +
      `the panel listens on port ${port} now. ${REFUSED}`);
    assert.equal(await page.$eval("#set-panel-port-restart", (e) => e.offsetParent === null), true);
    // No other card speaks of the unit.
    assert.equal((shown.match(/tarvocore\.service/g) || []).length, 2);

    // Every value shown was read; the hints are no values.
    for (const selector of ["#set-server-ip", "#set-openvpn-port", "#set-psk", "#set-cisco-port",
      "#set-wg1-port", "#set-wg1-dns", "#set-wg1-keepalive", "#set-wg1-allowed-ips"]) {
      assert.notEqual(await valueOf(page, selector), "", `${selector} holds what was read`);
    }
    assert.equal(await valueOf(page, "#set-openvpn-port"), "1194");
    assert.equal(await valueOf(page, "#set-cisco-port"), "4443");
    const hints = await page.$$eval("#server-settings-view input[placeholder]", (inputs) => inputs.map((i) => i.placeholder));
    for (const example of ["203.0.113.10", "443", "1194", "4443", "51821"]) {
      assert.ok(!hints.includes(example), `${example} is no hint`);
    }

    // The daily backup as it runs by default.
    assert.equal(await h.text(page, "#backup-schedule-summary"),
      "On: a backup is made every day at 04:00 (Asia/Tehran).");
    assert.equal(await page.$eval("#backup-schedule-enabled", (e) => e.checked && !e.disabled), true);

    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "view");
    await page.$eval("#set-address-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
    await panel.screenshot(page, "port", { fullPage: false });

    // A credential change is refused with the route's sentence; the page is kept.
    await h.fill(page, "#set-username", "owner");
    assert.deepEqual(await replyOf(page, "#set-username-form"), { kind: "danger", text: REFUSED });
    assert.equal(new URL(page.url()).hash, "#server-settings");

    // A unit that is there but cannot be read: one plain sentence, no text of the system; the
    // cards that read on their own are still filled.
    fs.mkdirSync(panel.sys(UNIT), { recursive: true });
    panel.allowStatus(page, 400, "/get_server_settings");
    const loaded = await page.$eval("#server-settings-view", (v) => Number(v.dataset.loaded));
    await page.click("#server-settings-refresh");
    await page.waitForFunction((n) => Number(document.getElementById("server-settings-view").dataset.loaded) > n, {}, loaded);
    assert.equal(await h.text(page, "#server-settings-reply"),
      "The settings could not be read: the panel's unit tarvocore.service cannot be read or names no port.");
    assert.equal(await h.text(page, "#backup-schedule-summary"),
      "On: a backup is made every day at 04:00 (Asia/Tehran).");
    assert.doesNotMatch(await page.$eval("#server-settings-view", (v) => v.innerText), /Errno|cannot open|Is a directory/);
    fs.rmdirSync(panel.sys(UNIT));
  });
  assert.equal(fs.existsSync(panel.sys(UNIT)), false);
  assert.deepEqual(panel.standinCalls().filter((l) => l.includes("tarvocore")), [], "no restart");
});
