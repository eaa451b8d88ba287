// Bulk extension and renewal on the user list, for the main admin and a sub-admin: the dialog
// adds days and gigabytes to the viewer's own users and the list shows the new limits; the renew
// dialog of a disabled, expired user brings its row back to Active with its new expiry and its
// traffic at zero.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const GB = 1073741824;
const DAY_MS = 86400000;

// "YYYY-MM-DD" of a moment in the program's time zone, from the parts (a locale's own pattern
// differs between ICU versions: "en-CA" is "12/30/2026" in some).
function tehranDate(ms) {
  const p = Object.fromEntries(new Intl.DateTimeFormat("en-CA", { timeZone: "Asia/Tehran",
    year: "numeric", month: "2-digit", day: "2-digit" }).formatToParts(new Date(ms))
    .map((x) => [x.type, x.value]));
  return `${p.year}-${p.month}-${p.day}`;
}
// The stored form of local now plus `days`.
function storedAt(days) {
  return `${tehranDate(Date.now() + days * DAY_MS)} 10:00:00.000000`;
}

async function bulkEdit(page, days, gigabytes) {
  await h.bulkAction(page, "#bulk-edit-button");
  await h.shownModal(page, "bulk-edit-modal");
  await h.fill(page, "#bulk-edit-days", days);
  await h.fill(page, "#bulk-edit-data", gigabytes);
}

async function submitBulkEdit(page) {
  await h.clearNotices(page);
  await page.click("#bulk-edit-submit");
  await h.hiddenModal(page, "bulk-edit-modal");
  return h.lastNotice(page);
}

pageTest("user_bulk_renew", async (panel) => {
  const seller = panel.createSubAdmin({ username: "seller-br" });
  await panel.eachView(async (page, view) => {
    const v = view.name;
    const [kept, lapsed, shops] = ["kept", "lapsed", "shops"].map((n) => `${n}-${v}`);
    h.addUser(panel, kept, { data_limit: 10, expiry_date: storedAt(5) });
    h.addUser(panel, lapsed, { data_limit: 500, data_limit_unit: "MB", expiry_date: storedAt(-20),
      disable_reason: "EXPIRED", disabled_until: storedAt(3650), download_bytes: 2 * GB });
    h.addUser(panel, shops, { sub_admin_id: seller.id, data_limit: 1, expiry_date: storedAt(5) });
    await panel.signInAsAdmin(page);
    await page.waitForSelector("#user-list[data-online-loaded]");

    // Extend all: the main admin's own users, the sub-admin's stay.
    const own = panel.sql('SELECT COUNT(*) FROM "user" WHERE sub_admin_id IS NULL').rows[0][0];
    await bulkEdit(page, "10", "2.5");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#bulk-edit-submit", { whole: true });
    await panel.screenshot(page, "bulk-edit", { fullPage: false });
    assert.deepEqual(await submitBulkEdit(page), { kind: "success", message:
      `${own} user(s) have been updated successfully. Page will reload to show changes.` });
    await page.waitForFunction((s) => document.querySelector(s).textContent.includes("12.5 GB"),
      {}, h.entry(view, kept));
    assert.match(await h.text(page, h.entry(view, lapsed)), /2\.99 GB/);
    assert.deepEqual(h.userRow(panel, kept, ["data_limit", "expiry_date"]),
      { data_limit: 12.5, expiry_date: `${tehranDate(Date.now() + 15 * DAY_MS)} 23:59:59.000000` });
    assert.deepEqual(h.userRow(panel, shops, ["data_limit"]), { data_limit: 1 });

    // Nothing to add: the refusal in the dialog.
    panel.allowStatus(page, 400, "/bulk_edit_users");
    await bulkEdit(page, "", "");
    await page.click("#bulk-edit-submit");
    await page.waitForSelector("#bulk-edit-result.alert-danger", { visible: true });
    assert.equal(await h.text(page, "#bulk-edit-result"), "No changes specified.");
    await page.click("#bulk-edit-modal .modal-footer [data-bs-dismiss=modal]");
    await h.hiddenModal(page, "bulk-edit-modal");

    // Renew the expired, disabled user for two months with its traffic reset.
    assert.equal(await h.text(page, `${h.entry(view, lapsed)} .user-status`), "Expired");
    await h.clearNotices(page);
    await h.rowMenu(page, view, lapsed, "Renew");
    await h.shownModal(page, "renew-modal");
    assert.equal(await h.text(page, "#renew-title"), `Renew ${lapsed}`);
    await h.fill(page, "#renew-months", "2");
    await page.click("#renew-reset-traffic");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#renew-submit", { whole: true });
    await panel.screenshot(page, "renew", { fullPage: false });
    await page.click("#renew-submit");
    await h.hiddenModal(page, "renew-modal");
    assert.deepEqual(await h.lastNotice(page), { kind: "success",
      message: `User '${lapsed}' renewed for 2 month(s).` });
    const renewedOn = tehranDate(Date.now() + 60 * DAY_MS);
    assert.equal(await h.text(page, `${h.entry(view, lapsed)} .user-status`), "Active");
    assert.equal(await h.text(page, `${h.entry(view, lapsed)} .user-expiry`), renewedOn);
    assert.equal(await h.text(page, `${h.entry(view, lapsed)} .user-traffic-used`), "0 GB");
    assert.equal(await page.$eval(`${h.entry(view, lapsed)} .user-toggle`, (e) => e.checked), true);
    const stored = h.userRow(panel, lapsed, ["disable_reason", "download_bytes", "expiry_date"]);
    assert.deepEqual(stored, { disable_reason: null, download_bytes: 0,
      expiry_date: stored.expiry_date });
    assert.ok(stored.expiry_date.startsWith(`${renewedOn} 23:59:59`), stored.expiry_date);
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "after");

    // The sub-admin extends and renews its own user only.
    const sellerPage = await panel.open(view);
    try {
      await panel.signIn(sellerPage, seller.username, seller.password);
      await sellerPage.waitForSelector(h.entry(view, shops));
      await bulkEdit(sellerPage, "", "1");
      const mine = panel.sql('SELECT COUNT(*) FROM "user" WHERE sub_admin_id = ?', [seller.id]).rows[0][0];
      assert.deepEqual(await submitBulkEdit(sellerPage), { kind: "success", message:
        `${mine} user(s) have been updated successfully. Page will reload to show changes.` });
      await sellerPage.waitForFunction((s) => /\/ 2(\.0+)? GB/.test(document.querySelector(s).textContent),
        {}, h.entry(view, shops));
      assert.deepEqual(h.userRow(panel, kept, ["data_limit"]), { data_limit: 12.5 });
      await h.rowMenu(sellerPage, view, shops, "Renew");
      await h.shownModal(sellerPage, "renew-modal");
      await h.clearNotices(sellerPage);
      await sellerPage.click("#renew-submit");
      await h.hiddenModal(sellerPage, "renew-modal");
      assert.deepEqual(await h.lastNotice(sellerPage), { kind: "success",
        message: `User '${shops}' renewed for 1 month(s).` });
      await panel.screenshot(sellerPage, "seller-after");
      panel.expectNoErrors(sellerPage);
    } finally {
      await sellerPage.browserContext().close();
    }
  });
});
