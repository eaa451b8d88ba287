// The restore card of the main admin's server settings view against the real tarvocore: an
// archive without the panel's database, or whose database file cannot be read, is refused by the
// check and nothing can be started; a checked archive damaged before the start ends in a failed
// run that the card tells; then an
// archive of the panel's database holding a sub-admin with a user is uploaded and checked (its
// engine and this panel's told), then restored while the page follows the worker's steps; the
// rows come back and the card lists what each table gained (a table on the desktop). On the
// phone the same archive is restored again: nothing is added, and the counters are cards.
"use strict";
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { cardOutcome, openView } = require("./settings_view_helpers");

// Clicks `button` and waits for the card's counter `key` to move; the alert told in `place`.
const outcomeOf = (page, button, key, place) => cardOutcome(page, "#set-restore-card", button, key, place);

const rowsOf = (page) => page.$$eval("#restore-table tbody tr",
  (rows) => Object.fromEntries(rows.map((r) => {
    const cells = [...r.cells].map((c) => c.textContent);
    return [cells[0], cells.slice(1)];
  })));

pageTest("settings_restore", async (panel) => {
  const unit = panel.sys("/etc/systemd/system/tarvocore.service");
  fs.mkdirSync(path.dirname(unit), { recursive: true });
  fs.writeFileSync(unit, "[Service]\nEnvironment=PANEL_PORT=2053\n", { mode: 0o600 });
  // The backup: the panel's database while it holds a sub-admin and a user, archived as a backup
  // holds it (from a consistent copy: the program writes its file meanwhile); then both rows are
  // gone again.
  const seller = panel.createSubAdmin({ username: "restored-seller" });
  panel.sql(`INSERT INTO "user" (username, sub_admin_id, enable_openvpn, enable_l2tp, enable_cisco,
    enable_wg1, enable_singbox) VALUES ('restored-user', ?, 1, 0, 0, 0, 0)`, [seller.id]);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "tarvo-restore-upload-"));
  const archive = path.join(work, "panel_backup.tar.gz");
  fs.mkdirSync(path.join(work, "root/instance"), { recursive: true });
  panel.copyDatabase(path.join(work, "root/instance/users.db"));
  execFileSync("tar", ["-czf", archive, "-C", work, "root/instance/users.db"]);
  panel.sql(`DELETE FROM "user" WHERE username = 'restored-user'`);
  panel.sql("DELETE FROM sub_admin WHERE id = ?", [seller.id]);
  // An archive without the panel's database, which the check refuses.
  const empty = path.join(work, "no_database.tar.gz");
  fs.mkdirSync(path.join(work, "root/notes"), { recursive: true });
  fs.writeFileSync(path.join(work, "root/notes/readme.txt"), "no database here\n");
  execFileSync("tar", ["-czf", empty, "-C", work, "root/notes/readme.txt"]);
  // An archive whose database file is no database, whose restore ends failed.
  const unreadable = path.join(work, "unreadable_database.tar.gz");
  fs.mkdirSync(path.join(work, "broken/root/instance"), { recursive: true });
  fs.writeFileSync(path.join(work, "broken/root/instance/users.db"), "no database here\n".repeat(64));
  execFileSync("tar", ["-czf", unreadable, "-C", path.join(work, "broken"), "root/instance/users.db"]);

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    await panel.signInAsAdmin(page);
    await openView(page);
    if (!phone) {
      // The check refuses what holds no database, and offers no start.
      panel.allowStatus(page, 400, "/restore_check");
      await (await page.$("#restore-file")).uploadFile(empty);
      assert.deepEqual(await outcomeOf(page, "#restore-check", "checked", "#restore-check-reply"),
        { kind: "danger", text: "File is corrupted or not a valid backup archive: it does not " +
          "contain the panel database." });
      assert.equal(await page.$eval("#restore-confirm", (c) => c.classList.contains("d-none")), true);
      // What the restore would refuse, the check refuses first, in plain words.
      await (await page.$("#restore-file")).uploadFile(unreadable);
      assert.deepEqual(await outcomeOf(page, "#restore-check", "checked", "#restore-check-reply"),
        { kind: "danger", text: "File is corrupted or not a valid backup archive: the backup's " +
          "database root/instance/users.db does not open as a SQLite database (file is not a " +
          "database)." });
      assert.equal(await page.$eval("#restore-confirm", (c) => c.classList.contains("d-none")), true);
      // A failed run is told as failed once it has ended, with its reason: the checked upload
      // is emptied on the disk before the start.
      await (await page.$("#restore-file")).uploadFile(archive);
      assert.deepEqual(await outcomeOf(page, "#restore-check", "checked", "#restore-check-reply"),
        { kind: "success", text: "The archive can be restored." });
      const uploads = panel.sys("/root/.tarvo_work");
      for (const folder of fs.readdirSync(uploads).filter((f) => f.startsWith("restore-"))) {
        fs.writeFileSync(path.join(uploads, folder, "panel_backup.tar.gz"), "");
      }
      const failed = outcomeOf(page, "#restore-start", "restored", "#restore-reply");
      assert.equal(await h.confirmAction(panel, page), "Start the restore");
      assert.deepEqual(await failed, { kind: "danger", text: "The restore failed: " +
        "Tar Extraction Failed: the archive is cut short" });
    }
    const input = await page.$("#restore-file");
    await input.uploadFile(archive);
    assert.deepEqual(await outcomeOf(page, "#restore-check", "checked", "#restore-check-reply"),
      { kind: "success", text: "The archive can be restored." });
    assert.equal(await h.text(page, "#restore-backup-engine"), "SQLite");
    assert.equal(await h.text(page, "#restore-live-engine"), "SQLite");
    assert.equal(await h.text(page, "#restore-has-users"), phone ? "yes" : "no");

    // The start is confirmed first.
    const outcome = outcomeOf(page, "#restore-start", "restored", "#restore-reply");
    assert.equal(await h.confirmAction(panel, page), "Start the restore");
    assert.deepEqual(await outcome,
      { kind: "success", text: "The backup is restored. The panel restarts in a moment." });
    assert.equal(await page.$eval("#restore-progress", (b) => b.getAttribute("aria-valuenow")), "100");
    const users = panel.sql(`SELECT u.username, s.username FROM "user" u JOIN sub_admin s ON
      s.id = u.sub_admin_id`).rows;
    assert.deepEqual(users, [["restored-user", "restored-seller"]]);
    // The file is whole: its indexes (which count(*) reads) hold what its tables hold.
    assert.deepEqual(panel.sql("PRAGMA integrity_check").rows, [["ok"]]);
    await page.$eval("#restore-summary", (s) => s.scrollIntoView({ block: "start", behavior: "instant" }));
    if (!phone) {
      assert.match(await h.text(page, "#restore-mode"), /^Merge mode: insert\./);
      const rows = await rowsOf(page);
      assert.deepEqual(rows.sub_admin, ["1", "0", "0"]);
      assert.deepEqual(rows.user, ["1", "0", "0"]);
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "restored");
    } else {
      assert.match(await h.text(page, "#restore-mode"), /^Merge mode: merge\./);
      const cards = await page.$$eval("#restore-cards .restore-entry", (c) => c.map((e) => e.textContent));
      assert.ok(cards.some((t) => t.startsWith("user") && t.includes("added 0") && t.includes("skipped 1")), cards.join("|"));
      assert.equal(await page.$eval("#restore-table", (t) => t.getBoundingClientRect().height), 0,
        "the table is hidden on the phone");
      await panel.expectNoOverflow(page);
      await page.$eval("#set-restore-title", (s) => s.scrollIntoView({ block: "start", behavior: "instant" }));
      await panel.screenshot(page, "again", { fullPage: false });
    }
  });
  fs.rmSync(work, { recursive: true, force: true });
});
