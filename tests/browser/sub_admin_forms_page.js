// The sub-admin management page's forms as the main admin uses them: the add dialog (every field,
// the wallet fields only for pay-as-you-go, the servers offered by name, a notice while none is
// ticked) creates a sub-admin whose card then shows; a taken name is refused with the reason
// beside it; each card's reset-usage and delete forms ask first, and Cancel sends nothing; the usage report page shows every sub-admin's traffic
// over the chosen days and the days of the ticked ones.
// Screenshots: sub_admin_forms-dialog, -confirm, -done, -report and -report-days, desktop and
// phone.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const cardNames = (page) => page.$$eval("#sub-admin-grid .sub-admin-name", (n) => n.map((e) => e.textContent));
const flashes = (page) => page.$$eval("main > .alert", (a) => a.map((e) => e.textContent.replace(/\s+/g, " ").trim()));

// Submits the open page's form by clicking `selector` and waits for the page it lands on.
async function landing(page, selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click(selector)]);
}

async function openAddDialog(page) {
  await page.click("#open-add-sub-admin");
  await h.shownModal(page, "add-sub-admin-modal");
}

// The card's form `kind` (reset or delete) asks in the confirmation dialog; its title.
async function askFirst(page, name, kind) {
  const button = `.sub-admin-card[data-sub-admin-id="${name}"] .sub-admin-${kind}`;
  await page.$eval(button, (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(button);
  await h.shownModal(page, "sub-admin-confirm-modal");
  return h.text(page, "#sub-admin-confirm-title");
}

pageTest("sub_admin_forms", async (panel) => {
  fs.mkdirSync(panel.sys("/etc/systemd/system"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/systemd/system/tarvocore.service"),
    `[Service]\nEnvironment=PANEL_PORT=${panel.port}\n`);
  panel.sql("INSERT INTO wireguard_instance (name, port, subnet, display_name, is_active) VALUES (?, ?, ?, ?, 1)",
    ["wg2", 51830, "10.9.0.0/24", "Office"]);
  const served = (name) => panel.sql("SELECT id, allocation_mode, wallet_balance, total_usage_quota_gb, " +
    "subscription_port, allowed_servers, allowed_wg_instances, allow_l2tp, total_data_used_bytes, is_active " +
    "FROM sub_admin WHERE username = ?", [name]).rows[0];

  await panel.eachView(async (page, view) => {
    const v = view.name;
    const name = `shop-${v}`;
    const old = panel.createSubAdmin({ username: `old-${v}`, total_data_used_bytes: 5 * 1073741824,
      quota_exceeded: 1, total_usage_quota_gb: 5 });
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/sub_admins_management");
    await panel.expectInViewport(page, "#open-add-sub-admin");

    // The dialog: the quota plan hides the wallet; pay-as-you-go shows it.
    await openAddDialog(page);
    assert.equal(await page.$eval("#sa-add-price", (e) => e.offsetParent === null), true);
    await h.fill(page, "#sa-add-username", name);
    await h.fill(page, "#sa-add-password", "s3cret pass");
    await h.fill(page, "#sa-add-notes", "Opened from the dialog");
    await h.fill(page, "#sa-add-max-users", "۲۵");
    await page.select("#sa-add-mode", "credit");
    assert.equal(await page.$eval("#sa-add-price", (e) => e.offsetParent !== null), true);
    await h.fill(page, "#sa-add-price", "2500");
    await h.fill(page, "#sa-add-wallet", "120000");
    await h.fill(page, "#sa-add-path", `Shop-${v}`);
    await h.fill(page, "#sa-add-sub-port", v === "desktop" ? "2096" : "2196");
    await page.click("#sa-add-l2tp");
    const server = await page.$$eval("#sa-add-servers .form-check", (c) => c.map((e) => e.textContent.trim()));
    assert.ok(server.includes("main server"), `servers offered: ${server}`);
    // No server ticked yet: the notice says so, and goes once one is.
    const notice = () => page.$eval("#sa-add-no-server", (n) => n.offsetParent !== null);
    assert.equal(await notice(), true);
    assert.match(await h.text(page, "#sa-add-no-server"), /users get nothing to connect to/);
    await page.click("#sa-add-servers .form-check-input");
    assert.equal(await notice(), false);
    await page.click("#sa-add-wg-instances input[value=wg2]");
    assert.match(await h.text(page, "#sa-add-wg-instances"), /Office/);
    await panel.expectInViewport(page, "#add-sub-admin-modal .modal-header");
    await panel.screenshot(page, "dialog", { fullPage: false });
    await page.$eval("#sa-add-submit", (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
    await landing(page, "#sa-add-submit");

    assert.deepEqual(await flashes(page), ["Sub-admin created successfully."]);
    assert.ok((await cardNames(page)).includes(name));
    const row = served(name);
    assert.deepEqual(row.slice(1, 9), ["credit", 120000, null, v === "desktop" ? 2096 : 2196,
      '["main_config_0"]', '["wg2"]', 0, 0]);
    const id = row[0];
    const mine = `.sub-admin-card[data-sub-admin-id="${id}"]`;
    assert.equal(await h.text(page, `${mine} .sub-admin-wallet`), "120,000 TOMAN");
    assert.match(await h.text(page, `${mine} .sub-admin-ports`), new RegExp(`Subscription port ${row[4]}`));
    assert.ok(panel.standinCalls().includes(
      `iptables -t nat -A PREROUTING -p tcp --dport ${row[4]} -j REDIRECT --to-port ${panel.port}`));

    // The same name again: refused with the reason beside the name, the dialog left open with
    // what was typed, nothing added.
    panel.allowStatus(page, 400, "/add_sub_admin");
    await openAddDialog(page);
    await h.fill(page, "#sa-add-username", name);
    await h.fill(page, "#sa-add-password", "another");
    await page.click("#sa-add-submit");
    await page.waitForSelector("#sa-add-username.is-invalid");
    assert.equal(await h.text(page, "#sa-add-username-error"), "A sub-admin with this username already exists.");
    assert.equal(await page.$eval("#sa-add-password", (i) => i.value), "another");
    assert.deepEqual(await flashes(page), ["Sub-admin created successfully."]);  // the earlier one
    assert.equal(panel.sql("SELECT COUNT(*) FROM sub_admin WHERE username = ?", [name]).rows[0][0], 1);
    await page.click("#add-sub-admin-modal .btn-close");
    await h.hiddenModal(page, "add-sub-admin-modal");

    // Reset usage asks first; Cancel sends nothing, Reset clears the counter.
    assert.equal(await askFirst(page, old.id, "reset"), "Reset usage");
    await page.click("#sub-admin-confirm-modal .btn-outline-secondary");
    await h.hiddenModal(page, "sub-admin-confirm-modal");
    assert.equal(served(old.username)[8], 5 * 1073741824);
    await askFirst(page, old.id, "reset");
    await landing(page, "#sub-admin-confirm-yes");
    assert.deepEqual(await flashes(page), [`Quota reset for '${old.username}'. 0 users are being re-activated.`]);
    assert.equal(served(old.username)[8], 0);

    // Delete asks with the name and the number of users, then the card is gone.
    assert.equal(await askFirst(page, old.id, "delete"), "Delete sub-admin");
    assert.match(await h.text(page, "#sub-admin-confirm-body"), new RegExp(`Delete ${old.username}\\? Its 0 user\\(s\\) go with it`));
    await panel.expectInViewport(page, "#sub-admin-confirm-modal .modal-content", { whole: true });
    await panel.screenshot(page, "confirm", { fullPage: false });
    await landing(page, "#sub-admin-confirm-yes");
    assert.deepEqual(await flashes(page),
      [`Sub-admin '${old.username}' and all associated data deleted successfully (parallel mode).`]);
    assert.ok(!(await cardNames(page)).includes(old.username));
    assert.equal(served(old.username), undefined);
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "done");

    // The usage report: every sub-admin's traffic, largest first, and the days of the ticked.
    const big = panel.createSubAdmin({ username: `<b>big</b>-${v}` });
    const small = panel.createSubAdmin({ username: `small-${v}` });
    const day = (id, date, down, up) => panel.sql("INSERT INTO sub_admin_daily_usage " +
      "(sub_admin_id, usage_date, download_bytes, upload_bytes) VALUES (?, ?, ?, ?)", [id, date, down, up]);
    day(big.id, "2026-01-01", 2 * 1073741824, 1024);
    day(big.id, "2026-01-03", 1073741824, 512);
    day(small.id, "2026-01-03", 1024, 0);
    day(small.id, "2025-12-01", 1048576, 0);
    await landing(page, "#open-usage-report");
    await page.waitForFunction(() => Number(document.getElementById("usage-report-view").dataset.loads || 0) > 0);
    const reportRows = () => page.$$eval("#usage-report-rows tr", (rows) =>
      rows.map((r) => [...r.cells].slice(1).map((c) => c.textContent)));
    const shown = await reportRows();
    assert.deepEqual(shown.find((r) => r[0] === `<b>big</b>-${v}`), [`<b>big</b>-${v}`, "3 GB", "1.5 KB", "3 GB"]);
    assert.equal(shown[0][3], "3 GB");  // largest first
    assert.ok((await reportRows()).some((r) => r[0] === `small-${v}` && r[1] === "1 MB"));
    assert.equal(await h.text(page, "#usage-report-state"), "");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "report");

    // Only the days from 1 January count; the two ticked sub-admins' days, oldest first.
    await h.fill(page, "#usage-report-start", "01012026");
    await page.click("#usage-report-load");
    await page.waitForFunction(() => Number(document.getElementById("usage-report-view").dataset.loads) > 1);
    assert.ok((await reportRows()).some((r) => r[0] === `small-${v}` && r[1] === "1 KB"));
    assert.equal(await page.$eval("#usage-report-detail", (b) => b.disabled), true);
    for (const name of [`<b>big</b>-${v}`, `small-${v}`]) {
      const box = await page.evaluateHandle((n) => [...document.querySelectorAll("#usage-report-rows input")]
        .find((i) => i.value === n), name);
      await box.evaluate((b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
      await box.click();
    }
    assert.equal(await h.text(page, "#usage-report-chosen"), "2 selected");
    await page.click("#usage-report-detail");
    await page.waitForFunction(() => Number(document.getElementById("usage-report-view").dataset.dailyLoads || 0) > 0);
    assert.deepEqual(await page.$$eval("#usage-daily-rows tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent))),
      [["2026-01-01", "2 GB", "1 KB", "2 GB"], ["2026-01-03", "1 GB", "512 B", "1 GB"]]);
    assert.equal(await h.text(page, "#usage-daily-names"), `<b>big</b>-${v}, small-${v}`);
    assert.equal(await h.text(page, "#usage-daily-download"), "3 GB");
    await page.$eval("#usage-daily-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "report-days");
    await landing(page, "#back-to-sub-admins");
  });
});
