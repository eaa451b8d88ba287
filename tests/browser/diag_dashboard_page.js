// The main admin's diagnostics dashboard served whole by the program: the history of snapshots
// with their health badges (the loop's first one, one taken with Snap, and two stored with
// database trouble), the search, the tabbed snapshot viewer, the interval selector, both live
// logs with a line holding markup shown as text, the error filter, and Clear after a
// confirmation.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const rowIds = (page) => page.$$eval("#rows tr .pill", (pills) => pills.map((p) => p.textContent));

pageTest("diag_dashboard", async (panel) => {
  const stored = (id, at, doc) => panel.sql(
    "INSERT INTO debug_snapshot (id, created_at, source, data) VALUES (?, ?, 'panel', ?)",
    [id, at, JSON.stringify(doc)]);
  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    // The periods of the page's running intervals, for what its live refresh keeps running.
    await page.evaluateOnNewDocument(() => {
      const periods = new Map();
      const set = window.setInterval.bind(window);
      const clear = window.clearInterval.bind(window);
      window.setInterval = (task, period, ...rest) => {
        const id = set(task, period, ...rest);
        periods.set(id, Number(period) || 0);
        return id;
      };
      window.clearInterval = (id) => {
        periods.delete(id);
        clear(id);
      };
      window.runningEvery = (period) => [...periods.values()].filter((p) => p === period).length;
    });
    await panel.signInAsAdmin(page);
    // Recent enough to outlive the pruning of each new snapshot.
    const ago = (s) => new Date(Date.now() - s * 1000).toISOString().replace("T", " ").replace("Z", "000");
    stored(112, ago(120), { db: { pool_status: "NullPool" }, app: { pid: 7, runtime: "12.2.0" },
      postgres: { idle_in_tx: [{ pid: 1 }, { pid: 2 }], active_long_queries: [1, 2, 3, 4, 5] } });
    stored(120, ago(60), { db: {}, postgres: { idle_in_tx: [], active_long_queries: [1, 2, 3, 4, 5] } });
    fs.appendFileSync(panel.sys("/root/panel.log"),
      "2025-01-31 23:59:59 ERROR <b>bold</b> & co\nplain line\n");
    await panel.goto(page, "/admin/diag/ui2");
    assert.equal(await page.title(), "Diagnostics · TarvOPanel");
    // Besides these two, the loop's own snapshot comes with the first request (the desktop's
    // Clear removes it before the phone's turn).
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length >= 2);
    const before = (await rowIds(page)).length;
    assert.equal(await text(page, "#count"), String(before));
    const badges = await page.$$eval("#rows tr", (rows) => rows.map((r) =>
      [r.querySelector(".pill").textContent, r.querySelector(".badge").textContent]));
    assert.deepEqual(badges.filter(([id]) => id === "SNAP\u2011112" || id === "SNAP\u2011120"),
      [["SNAP\u2011120", "⚡ LQ:5"], ["SNAP\u2011112", "⚠ ITX:2"]]);

    // The panel log shows the markup as text, its error line marked and its time stamp set apart.
    await page.waitForFunction(() => [...document.querySelectorAll('[data-log="panel"] .ln')]
      .some((l) => l.textContent.includes("<b>bold</b> & co")));
    const marked = await page.$$eval('[data-log="panel"] .ln.err', (lines) => lines.map((l) =>
      [l.textContent, l.querySelector(".ts") && l.querySelector(".ts").textContent, l.querySelectorAll("b").length]));
    assert.ok(marked.some(([t, ts, bold]) => t === "2025-01-31 23:59:59 ERROR <b>bold</b> & co" &&
      ts === "2025-01-31 23:59:59" && bold === 0));
    // The debug log: the loop's start, or on the phone the desktop's Clear.
    await page.waitForFunction((line) => document.querySelector('[data-log="debug"] .log-body').textContent
      .includes(line), {}, phone ? "System diagnostics and logs were cleared by Admin." : "Diagnostics Background Loop Started");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "view");

    // Snap adds a row; the search keeps the rows whose id or time holds the text.
    await page.click("#btn-snap");
    await page.waitForFunction((n) => document.querySelectorAll("#rows tr").length === n + 1, {}, before);
    assert.equal(await page.$eval("#rows tr .badge", (b) => b.textContent), "ok");
    await page.type("#search", "12");
    const found = await rowIds(page);
    assert.ok(found.includes("SNAP\u2011112") && found.includes("SNAP\u2011120"), found.join());
    assert.equal(await text(page, "#count"), String(found.length));
    await page.click("#btn-refresh");
    await page.waitForFunction((n) => document.querySelectorAll("#rows tr").length === n + 1, {}, before);

    // The viewer and its tabs.
    await page.$$eval("#rows .pill", (pills) => pills.find((p) => p.textContent === "SNAP\u2011112").click());
    await page.waitForSelector("#viewer.open");
    assert.equal(await text(page, "#viewer-title"), "SNAP-112");
    assert.match(await text(page, "#viewer-body"), /Connection poolNullPoolServerPID: 7\nRuntime: 12\.2\.0/);
    await page.click('.tab[data-tab="queries"]');
    assert.match(await text(page, "#viewer-body"), /Idle in TX\[\n  \{\n    "pid": 1/);
    if (!phone) await panel.screenshot(page, "viewer", { fullPage: false });
    await page.click("#viewer-close");
    await page.$$eval("#rows .pill", (pills) => pills.find((p) => p.textContent === "SNAP\u2011120").click());
    await page.waitForSelector("#viewer.open");
    await page.click('.tab[data-tab="queries"]');
    assert.equal(await text(page, "#viewer-body"), "Idle in TX[]Active long[\n  1,\n  2,\n  3,\n  4,\n  5\n]");
    await page.click("#viewer-close");

    // The interval is stored in the interval file.
    await page.select("#interval", "300");
    const file = panel.sys("/root/logs/diag_interval.txt");
    await panel.eventually("the stored interval", () => fs.existsSync(file) && fs.readFileSync(file, "utf8") === "300");

    // The error filter keeps the error lines.
    await page.select('[data-log="panel"] .f-filter', "error");
    await page.waitForFunction(() => [...document.querySelectorAll('[data-log="panel"] .ln')]
      .every((l) => /error|fatal|traceback|exception/i.test(l.textContent)));

    if (!phone) {
      // Live refresh of the debug log every 5 s; Off stops it.
      const reloads = [];
      const count = (request) => { if (request.url().includes("/admin/diag/logs?name=debug")) reloads.push(Date.now()); };
      page.on("request", count);
      const others = await page.evaluate(() => window.runningEvery(5000));
      const chosen = Date.now();
      await page.select('[data-log="debug"] .f-live', "5000");
      await panel.eventually("the reload at once and the one 5 s later", () => reloads.length >= 2,
        panel.limit(120000));
      assert.ok(reloads[0] - chosen < reloads[1] - reloads[0], "one reload at once, the next later");
      assert.ok(reloads[1] - reloads[0] >= 4000, `the next reload after 5 s, not ${reloads[1] - reloads[0]} ms`);
      assert.equal(await page.evaluate(() => window.runningEvery(5000)), others + 1);
      // Off: the page keeps no refresh running.
      await page.select('[data-log="debug"] .f-live', "0");
      await page.waitForFunction((n) => window.runningEvery(5000) === n, {}, others);
      page.off("request", count);

      // Declining the confirmation sends nothing; accepting clears snapshots and logs.
      page.once("dialog", (dialog) => dialog.dismiss());
      await page.click("#btn-clear");
      assert.ok((await rowIds(page)).length > 0);
      page.once("dialog", (dialog) => dialog.accept());
      await page.click("#btn-clear");
      await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 0);
      assert.equal(await text(page, "#count"), "0");
      await page.waitForFunction(() => document.querySelector('[data-log="debug"] .log-body').textContent
        .includes("System diagnostics and logs were cleared by Admin."));
    }
  });
});
