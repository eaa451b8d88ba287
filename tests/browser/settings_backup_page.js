// The backups card of the main admin's server settings view against the real tarvocore: on the
// desktop run the daily schedule is saved (a zone the database lacks is refused with its
// message), a backup is made with the page following its steps, its archive is offered once
// (the second download is refused) and it appears among the stored backups, which download by
// name; on the phone the stored backups are cards. Every call carries the CSRF token.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { cardOutcome } = require("./settings_view_helpers");

async function openView(page) {
  await h.navClick(page, "#open-server-settings");
  await page.waitForSelector("#server-settings-view[data-loaded]", { visible: true });
  await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing, #panel-menu.show"));
  await page.waitForFunction(() => document.querySelector("#set-backup-card").dataset.listed &&
    document.querySelector("#set-backup-card").dataset.scheduleRead);
}

// Clicks `button` and waits for the card's counter `key` to move; the alert told in `place`.
const outcomeOf = (page, button, key, place) => cardOutcome(page, "#set-backup-card", button, key, place);

// A GET from the page (its cookies) of `url`: the status and the body's length and first bytes.
const fetched = (page, url) => page.evaluate(async (u) => {
  const r = await fetch(u);
  const bytes = new Uint8Array(await r.arrayBuffer());
  return { status: r.status, type: r.headers.get("content-type"), size: bytes.length, magic: [bytes[0], bytes[1]] };
}, url);

async function setField(page, selector, value) {
  await page.$eval(selector, (e) => { e.value = ""; });
  await page.type(selector, value);
}

pageTest("settings_backup", async (panel) => {
  const unit = panel.sys("/etc/systemd/system/tarvocore.service");
  fs.mkdirSync(path.dirname(unit), { recursive: true });
  fs.writeFileSync(unit, "[Service]\nEnvironment=PANEL_PORT=2053\n", { mode: 0o600 });
  fs.mkdirSync(panel.sys("/etc/ppp"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/ppp/chap-secrets"), '"ali" l2tpd "pw" *\n', { mode: 0o600 });

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    await panel.signInAsAdmin(page);
    const posts = await h.watchPosts(page);
    await openView(page);

    if (!phone) {
      assert.equal(await h.text(page, "#backup-list-empty"), "No stored backups yet.");
      assert.equal(await page.$eval("#backup-schedule-hour", (e) => e.value), "4");
      assert.equal(await page.$eval("#backup-schedule-timezone", (e) => e.value), "Asia/Tehran");

      await setField(page, "#backup-schedule-hour", "3");
      await setField(page, "#backup-schedule-minute", "30");
      await setField(page, "#backup-schedule-timezone", "Mars/Base");
      panel.allowStatus(page, 400, "/api/v1/tools/backup_schedule_settings");
      assert.deepEqual(await outcomeOf(page, "#backup-schedule-save", "scheduled", "#backup-schedule-reply"),
        { kind: "danger", text: "Unknown timezone: Mars/Base" });
      await setField(page, "#backup-schedule-timezone", " Europe/Berlin ");
      assert.deepEqual(await outcomeOf(page, "#backup-schedule-save", "scheduled", "#backup-schedule-reply"),
        { kind: "success", text: "Schedule saved and applied." });
      assert.equal(await page.$eval("#backup-schedule-timezone", (e) => e.value), "Europe/Berlin");
      const stored = JSON.parse(fs.readFileSync(panel.sys("/root/settings.json"), "utf8"));
      assert.deepEqual([stored.auto_backup_hour, stored.auto_backup_minute, stored.auto_backup_timezone],
        [3, 30, "Europe/Berlin"]);

      assert.deepEqual(await outcomeOf(page, "#backup-start", "backups", "#backup-reply"),
        { kind: "success", text: "The backup is ready. Download it now: the link works once." });
      assert.equal(await page.$eval("#backup-progress", (b) => b.getAttribute("aria-valuenow")), "100");
      assert.equal(await h.text(page, "#backup-step"), "Backup ready.");
      await page.waitForFunction(() => document.querySelectorAll("#backup-table tbody tr").length === 1);
      // The table fits its card: nothing of a row, its Download button last, is scrolled away.
      assert.deepEqual(await page.$eval("#backup-table", (t) => {
        const holder = t.parentElement.getBoundingClientRect();
        const button = t.querySelector("tbody a").getBoundingClientRect();
        return { scrolls: t.parentElement.scrollWidth > t.parentElement.clientWidth,
          buttonInside: button.left >= holder.left && button.right <= holder.right + 0.5 };
      }), { scrolls: false, buttonInside: true }, "the stored backups' table at 1366 px");
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "ready");

      const href = await page.$eval("#backup-download", (a) => a.getAttribute("href"));
      assert.match(href, /^\/download_backup_file\/[A-Za-z0-9_-]{32}$/);
      const archive = await fetched(page, href);
      assert.deepEqual([archive.status, archive.type, archive.magic], [200, "application/gzip", [0x1f, 0x8b]]);
      panel.allowStatus(page, 404, "/download_backup_file/");
      assert.equal((await fetched(page, href)).status, 404, "the archive is offered once");

      const name = await h.text(page, "#backup-table tbody tr td");
      assert.match(name, /^backup_\d{8}_\d{6}\.tar\.gz$/);
      const copy = await fetched(page, await page.$eval("#backup-table tbody a", (a) => a.getAttribute("href")));
      assert.deepEqual([copy.status, copy.size], [200, archive.size]);
      assert.equal(fs.statSync(panel.sys(`/root/backups/${name}`)).mode & 0o777, 0o600);
      assert.ok(panel.standinCalls().includes("netfilter-persistent save"));
    } else {
      await page.waitForFunction(() => document.querySelectorAll("#backup-cards .backup-entry").length === 1);
      await page.$eval("#backup-cards", (c) => c.scrollIntoView({ block: "center", behavior: "instant" }));
      await panel.expectInViewport(page, "#backup-cards .backup-entry a");
      assert.equal(await page.$eval("#backup-table", (t) => t.getBoundingClientRect().height), 0,
        "the table is hidden on the phone");
      assert.equal(await page.$eval("#backup-schedule-minute", (e) => e.value), "30");
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "stored");
    }
    assert.deepEqual(posts.untokened(), [], "every call carries the token");
  });
});
