// The restore card after a start that found the record of a restore the panel's end cut (as a
// kill leaves it; the real kill is the C++ restore_cut_it's): the card says when the restore
// began, the step it was cut at and what became of the live data, with the safety snapshot, in
// plain words; on both views.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { openView } = require("./settings_view_helpers");

const SNAPSHOT = "/root/backups/pre_restore_safety_20270103_012200.tar.gz";

pageTest("settings_restore_cut", async (panel) => {
  await panel.eachView(async (page) => {
    await panel.signInAsAdmin(page);
    await openView(page);
    await page.waitForFunction(() => Number(document.querySelector("#set-restore-card").dataset.cutTold || 0) > 0);
    await page.$eval("#set-restore-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
    assert.equal(await h.text(page, "#restore-cut h3"), "The last restore did not end");
    assert.equal(await h.text(page, "#restore-cut-text"),
      "The last restore, started at 2027-01-03 01:21:58, was cut by the panel's end at the step " +
      "\"Restoring database records (adding what is missing)...\". The backup's files had been " +
      "written over the live ones, and its rows were being merged into the database in one " +
      "transaction: unless that had just been committed, the cut undid it, so the files are the " +
      `backup's and the database is as it was. The safety snapshot of the data as they were before it is ${SNAPSHOT}, ` +
      "in the stored backups: restore it to go back.");
    await panel.expectInViewport(page, "#restore-cut");
    await panel.expectNoStrayText(page);
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "", { fullPage: false });
  });
}, {
  // What a restore cut while it merged the database leaves behind, in place before the start.
  install: async (panel) => {
    fs.mkdirSync(panel.sys("/root/instance"), { recursive: true, mode: 0o700 });
    fs.writeFileSync(panel.sys("/root/instance/restore_under_way.json"), JSON.stringify({
      started_at: "2027-01-03 01:21:58", step: "Restoring database records (adding what is missing)...",
      progress: 45, live_data: "database", snapshot: SNAPSHOT }), { mode: 0o600 });
    return {};
  },
});
