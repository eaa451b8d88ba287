// The user list's bulk delete, for the main admin and a sub-admin: each kind confirmed in the
// dialog, its reply shown as a notice, and the list loaded again without the deleted rows, which
// are gone from the database; users of other owners and users still valid stay.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const GB = 1073741824;
const PAST = "2020-01-01 00:00:00.000000";

// Picks a kind of the bulk delete menu and confirms; the dialog's title.
async function bulkDelete(panel, page, label) {
  await page.click("#bulk-actions-button");
  await page.waitForSelector("#bulk-delete .dropdown-menu.show", { visible: true });
  const [choice] = await page.$$("xpath/.//button[contains(@class, 'bulk-delete-choice')]" +
    `[normalize-space()='${label}']`);
  assert.ok(choice, label);
  await choice.click();
  return h.confirmAction(panel, page);
}

pageTest("user_bulk_delete", async (panel) => {
  const seller = panel.createSubAdmin({ username: "seller-bd" });
  await panel.eachView(async (page, view) => {
    const v = view.name;
    const n = (name) => `${name}-${v}`;
    h.addUser(panel, n("off"), { disabled_until: PAST, disable_reason: "MANUAL" });
    h.addUser(panel, n("old"), { expiry_date: PAST });
    h.addUser(panel, n("full"), { data_limit: 1, download_bytes: GB });
    h.addUser(panel, n("fine"), { data_limit: 10, download_bytes: GB });
    h.addUser(panel, n("theirs-off"), { sub_admin_id: seller.id, disabled_until: PAST });
    h.addUser(panel, n("theirs-old"), { sub_admin_id: seller.id, expiry_date: PAST });

    await panel.signInAsAdmin(page);
    await page.waitForSelector(h.entry(view, n("off")));
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "list");

    await h.clearNotices(page);
    await page.click("#bulk-actions-button");
    await page.waitForSelector("#bulk-delete .dropdown-menu.show", { visible: true });
    await panel.expectInViewport(page, "#bulk-delete .dropdown-menu", { whole: true });
    await panel.screenshot(page, "menu");
    await page.click("#bulk-actions-button");
    assert.equal(await bulkDelete(panel, page, "Delete disabled users"), "Delete every disabled user?");
    assert.deepEqual(await h.lastNotice(page), { kind: "success",
      message: "Process started. 1 users are being deleted in background." });
    await page.waitForFunction((s) => !document.querySelector(s), {}, h.entry(view, n("off")));
    assert.equal(h.userRow(panel, n("off"), ["id"]), null);

    await h.clearNotices(page);
    assert.equal(await bulkDelete(panel, page, "Delete expired or used-up users"),
      "Delete every expired user?");
    assert.deepEqual(await h.lastNotice(page), { kind: "success",
      message: "Process started. 2 users are being deleted in background." });
    await page.waitForFunction((s) => !document.querySelector(s), {}, h.entry(view, n("full")));
    const left = await h.listed(page, view);
    assert.ok(left.includes(n("fine")), left.join(" "));
    assert.ok(!left.includes(n("old")), left.join(" "));
    assert.equal(h.userRow(panel, n("theirs-off"), ["id"]) !== null, true);

    // Nothing more to delete: the reply says so.
    await h.clearNotices(page);
    await bulkDelete(panel, page, "Delete disabled users");
    assert.deepEqual(await h.lastNotice(page), { kind: "success",
      message: "No users found matching criteria." });
    await panel.screenshot(page, "after");

    // The sub-admin's own list: only its users go.
    await panel.goto(page, "/logout");
    await panel.signIn(page, seller.username, seller.password);
    await page.waitForSelector(h.entry(view, n("theirs-old")));
    await h.clearNotices(page);
    await bulkDelete(panel, page, "Delete expired or used-up users");
    assert.deepEqual(await h.lastNotice(page), { kind: "success",
      message: "Process started. 1 users are being deleted in background." });
    await page.waitForFunction((s) => !document.querySelector(s), {}, h.entry(view, n("theirs-old")));
    assert.ok((await h.listed(page, view)).includes(n("theirs-off")));
    assert.equal(h.userRow(panel, n("fine"), ["id"]) !== null, true);
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "seller");
  });
});
