// The database card of the main admin's server settings view against the real tarvocore: the
// move to PostgreSQL runs the real `tarvocore migrate` child (stand-ins for the package and
// service tools and for sudo; no PostgreSQL server answers) and its output is shown as it comes,
// ending in the failure it reports; the clean-up check finds a user's dead node, the clean-up
// removes it, and the column repair has nothing to add. On the phone the card fits the screen.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest, limit } = require("./harness");
const h = require("./user_list_helpers");
const { openView } = require("./settings_view_helpers");

// No PostgreSQL server for the child to reach.
process.env.PGPORT = "1";

const count = (page, key) => page.$eval("#set-database-card", (c, k) => Number(c.dataset[k] || 0), key);

async function clicked(panel, page, button, key, confirmed) {
  const before = await count(page, key);
  await page.$eval(button, (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(button);
  if (confirmed) await h.confirmAction(panel, page);
  await page.waitForFunction((k, n) => Number(document.querySelector("#set-database-card").dataset[k] || 0) > n,
    { timeout: limit(120000) }, key, before);
}

const alertOf = (page, selector) => page.$eval(selector, (r) => {
  const a = r.querySelector(".alert");
  return a ? { kind: [...a.classList].find((c) => c.startsWith("alert-") && c !== "alert").slice(6), text: a.textContent } : null;
});

pageTest("settings_database", async (panel) => {
  const unit = panel.sys("/etc/systemd/system/tarvocore.service");
  fs.mkdirSync(path.dirname(unit), { recursive: true });
  fs.writeFileSync(unit, "[Service]\nEnvironment=PANEL_PORT=2053\n", { mode: 0o600 });
  // sudo would reach the machine's own PostgreSQL: the stand-in refuses.
  fs.writeFileSync(panel.sys("/bin/sudo"), "#!/bin/sh\nexit 1\n", { mode: 0o755 });
  // None of the PostgreSQL packages is installed on this server, so the move installs them.
  fs.writeFileSync(panel.sys("/bin/dpkg-query"), "#!/bin/sh\nexit 1\n", { mode: 0o755 });
  let moved = false;

  await panel.eachView(async (page, view) => {
    h.addUser(panel, `dana_${view.name}`, { allowed_nodes: "5" });
    await panel.signInAsAdmin(page);
    await openView(page);

    if (!moved) {
      moved = true;
      await clicked(panel, page, "#db-migrate-start", "moves", true);
      const failed = await alertOf(page, "#db-migrate-reply");
      assert.equal(failed.kind, "danger");
      assert.equal(failed.text, "The move failed: Migration process exited with code 1");
      const shown = await h.text(page, "#db-migrate-log");
      for (const line of ["Starting internal migration process...", "--- 🚀 Starting Database Migration Mode ---",
        "[MIGRATION] Safety Backup saved to dataold/ directory.", "[MIGRATION] PostgreSQL ready."]) {
        assert.ok(shown.includes(line), `${line} in ${shown}`);
      }
      assert.match(shown, /❌ Migration Fatal Error: /);
      assert.equal(await page.$eval("#db-migrate-start", (b) => b.disabled), false);
      const tools = panel.standinCalls();
      assert.ok(tools.includes("apt-get install -yq postgresql postgresql-contrib libpq-dev"), tools.join("\n"));
      assert.ok(tools.includes("systemctl restart postgresql"));
      // The settings still choose SQLite.
      assert.doesNotMatch(fs.readFileSync(panel.sys("/root/settings.json"), "utf8"), /"postgres"/);
      await page.$eval("#set-database-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
      await panel.screenshot(page, "move-failed", { fullPage: false });
    }

    await clicked(panel, page, "#db-cleanup-check", "cleanups", false);
    assert.equal(await h.text(page, "#db-cleanup-mode"), "Simulation: 1 item found");
    const lines = await page.$$eval("#db-cleanup-lines li", (items) => items.map((i) => i.textContent));
    assert.equal(lines.length, 7);
    assert.equal(lines[3], "⚠️ User Permissions: Found 1 users with invalid node access.");
    assert.equal(h.userRow(panel, `dana_${view.name}`, ["allowed_nodes"]).allowed_nodes, "5");

    await clicked(panel, page, "#db-cleanup-commit", "cleanups", true);
    assert.equal(await h.text(page, "#db-cleanup-mode"), "Real Execution: 1 item found");
    assert.equal(h.userRow(panel, `dana_${view.name}`, ["allowed_nodes"]).allowed_nodes, "");

    await clicked(panel, page, "#db-fix-columns", "repairs", false);
    assert.deepEqual(await alertOf(page, "#db-cleanup-reply"),
      { kind: "success", text: "Database is already OK! No changes needed." });
    await panel.expectNoOverflow(page);
    await page.$eval("#db-cleanup-check", (c) => c.scrollIntoView({ block: "center", behavior: "instant" }));
    await panel.screenshot(page, "cleaned", { fullPage: false });
  });
});
