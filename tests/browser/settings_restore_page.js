// The restore card of the main admin's server settings view against the real tarvocore: a file
// that is no gzip archive is refused with the check's message; a backup this panel made is
// checked (engines, users on this panel) and the replace choice explains itself; on the phone
// the card fits the screen.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { openView } = require("./settings_view_helpers");

const count = (page, key) => page.$eval("#set-restore-card", (c, k) => Number(c.dataset[k] || 0), key);

// Submits the check with `file` chosen; the alert told, or null when the plan is shown instead.
async function checked(page, file) {
  const before = await count(page, "checked");
  await (await page.$("#restore-file")).uploadFile(file);
  await page.$eval("#restore-check", (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click("#restore-check");
  await page.waitForFunction((n) => Number(document.querySelector("#set-restore-card").dataset.checked || 0) > n,
    { timeout: 60000 }, before);
  return page.$eval("#restore-check-reply", (r) => {
    const a = r.querySelector(".alert");
    return a ? { kind: [...a.classList].find((c) => c.startsWith("alert-") && c !== "alert").slice(6), text: a.textContent } : null;
  });
}

// A backup of this panel made through the backup routes from the page: the stored archive.
async function backupArchive(panel, page) {
  const started = await page.evaluate(async () => (await window.Panel.postJson("/api/v1/tools/start_backup")).body);
  assert.equal(started.success, true);
  await page.waitForFunction(async () => {
    const r = await fetch("/api/v1/tools/backup_status");
    const s = await r.json();
    return s.completed && !s.running;
  }, { timeout: 120000, polling: 500 });
  const dir = panel.sys("/root/backups");
  const [name] = fs.readdirSync(dir).filter((n) => n.endsWith(".tar.gz"));
  return path.join(dir, name);
}

pageTest("settings_restore", async (panel) => {
  const unit = panel.sys("/etc/systemd/system/tarvocore.service");
  fs.mkdirSync(path.dirname(unit), { recursive: true });
  fs.writeFileSync(unit, "[Service]\nEnvironment=PANEL_PORT=2053\n", { mode: 0o600 });
  h.addUser(panel, "dana", {});
  const garbage = path.join(panel.sys("/tmp"), "not-a-backup.tar.gz");
  fs.writeFileSync(garbage, "plain text, not gzip\n");
  let archive = null;

  await panel.eachView(async (page, view) => {
    await panel.signInAsAdmin(page);
    await openView(page);
    if (!archive) archive = await backupArchive(panel, page);

    panel.allowStatus(page, 400, "/restore_check");
    const refused = await checked(page, garbage);
    assert.equal(refused.kind, "danger");
    assert.match(refused.text, /^File is corrupted or not a valid backup archive: /);
    assert.equal(await page.$eval("#restore-plan", (p) => p.classList.contains("d-none")), true);

    assert.equal(await checked(page, archive), null);
    assert.equal(await h.text(page, "#restore-backup-engine"), "SQLite");
    assert.equal(await h.text(page, "#restore-live-engine"), "SQLite");
    assert.equal(await h.text(page, "#restore-has-users"), "yes");
    assert.equal(await page.$eval("#restore-mismatch", (m) => m.classList.contains("d-none")), true);
    assert.match(await h.text(page, "#restore-mode-note"), /^Only what this panel does not have yet is added/);
    await page.$eval("#restore-replace", (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
    await page.click("#restore-replace");
    assert.match(await h.text(page, "#restore-mode-note"), /take the backup's values/);
    await panel.expectInViewport(page, "#restore-start", { whole: true });
    await panel.expectNoOverflow(page);
    await page.$eval("#set-restore-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
    await panel.screenshot(page, "checked", { fullPage: view.name === "phone" ? false : true });
  });
});
