// The main admin's edit page of one sub-admin, reached from its card's edit link: the fields
// filled in from the account, its servers marked; a new quota and L2TP unticked, saved, bring
// the management page back with the success message, the card showing the new quota without
// L2TP, the users' L2TP switched off and the change in the sub-admin log. Screenshots:
// sub_admin_edit-form, desktop and phone.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

pageTest("sub_admin_edit", async (panel) => {
  const shop = panel.createSubAdmin({
    username: "shop-reseller", notes: "Weekly invoice", max_users_limit: 40,
    total_usage_quota_gb: 10, total_data_used_bytes: 3 * 1073741824,
    allowed_servers: JSON.stringify(["main_config_0"]),
  });
  h.addUser(panel, "shop-user", { sub_admin_id: shop.id, enable_l2tp: 1, l2tp_password: "l2tp-secret" });
  const card = `.sub-admin-card[data-sub-admin-id="${shop.id}"]`;
  const quotas = { desktop: "25", phone: "30.5" };

  await panel.eachView(async (page, view) => {
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/sub_admins_management");
    await page.$eval(`${card} .sub-admin-edit`, (a) => a.scrollIntoView({ block: "center", behavior: "instant" }));
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click(`${card} .sub-admin-edit`)]);
    assert.equal(new URL(page.url()).pathname, `/edit_sub_admin/${shop.id}`);
    assert.equal(await page.title(), "Edit sub-admin shop-reseller");
    assert.equal(await page.$eval("#sa-username", (i) => i.value), "shop-reseller");
    assert.equal(await page.$eval("#sa-notes", (t) => t.value), "Weekly invoice");
    assert.equal(await page.$eval("#sa-max-users", (i) => i.value), "40");
    assert.equal(await page.$eval("#sa-active", (c) => c.checked), true);
    assert.equal(await page.$eval("#sa-server-main_config_0", (c) => c.checked), true);
    assert.equal(await h.text(page, "#edit-sub-admin-used"), "3 GB");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#sa-username");
    await panel.screenshot(page, "form");

    await h.fill(page, "#sa-quota", quotas[view.name]);
    const l2tp = await page.$("#sa-allow-l2tp");
    if (await l2tp.evaluate((c) => c.checked)) {
      await l2tp.evaluate((c) => c.scrollIntoView({ block: "center", behavior: "instant" }));
      await l2tp.click();
    }
    await page.$eval("#edit-sub-admin-save", (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click("#edit-sub-admin-save")]);
    assert.equal(new URL(page.url()).pathname, "/sub_admins_management");
    assert.match(await h.text(page, "main .alert-success"), /Sub-admin updated successfully\./);
    assert.equal(await h.text(page, `${card} .sub-admin-traffic`), `3 GB / ${quotas[view.name]} GB`);
    assert.doesNotMatch(await h.text(page, `${card} .sub-admin-protocols`), /L2TP/);
    assert.deepEqual(h.userRow(panel, "shop-user", ["enable_l2tp"]), { enable_l2tp: 0 });
    const logged = panel.sql("SELECT action_type, details FROM sub_admin_logs WHERE sub_admin_username = ? ORDER BY id DESC LIMIT 1",
      ["shop-reseller"]).rows[0];
    assert.equal(logged[0], "ADD_TRAFFIC");
  });
});
