// The main admin's edit page of one sub-admin, reached from its card's edit link: the fields
// filled in from the account, its servers marked, one no longer offered named with the reason
// (never by its key); a notice while no server is ticked, following the boxes; a new quota and L2TP unticked, saved, bring
// the management page back with the success message, the card showing the new quota without
// L2TP, the users' L2TP switched off and the change in the sub-admin log. Screenshots:
// sub_admin_edit-form, desktop and phone.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const noticeShown = (page) => page.$eval("#sa-no-server", (n) => n.offsetParent !== null);

// Each labelled field of `root` by its name: its label's words (a select's also its options').
const fieldLabels = (page, root) => page.$$eval(`${root} [name][id]`, (fields) => Object.fromEntries(fields
  .map((f) => [f.name, document.querySelector(`label[for="${f.id}"]`)]).filter(([, l]) => l)
  .map(([name, l]) => {
    const field = document.getElementById(l.htmlFor);
    const options = field.tagName === "SELECT" ? [...field.options].map((o) => o.textContent.trim()) : [];
    return [name, [l.textContent.replace(/\s+/g, " ").trim(), ...options].join(" | ")];
  })));

async function tick(page, selector) {
  await page.$eval(selector, (c) => c.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(selector);
}

pageTest("sub_admin_edit", async (panel) => {
  const offline = panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, " +
    "status, show_main_config, display_order, communication_method) VALUES (?, ?, 'x', '1194', 'udp', " +
    "'offline', 1, 0, 'wireguard')", ["Tehran box", "127.0.206.1"]).lastrowid;
  panel.sql("INSERT INTO wireguard_instance (name, port, subnet, display_name, is_active) VALUES (?, ?, ?, ?, 0)",
    ["wg5", 51835, "10.5.0.0/24", "Night shift"]);
  const shop = panel.createSubAdmin({
    username: "shop-reseller", notes: "Weekly invoice", max_users_limit: 40,
    total_usage_quota_gb: 10, total_data_used_bytes: 3 * 1073741824,
    allowed_servers: JSON.stringify(["main_config_0", `node_config_${offline}`]),
    allowed_wg_instances: JSON.stringify(["wg5"]),
  });
  h.addUser(panel, "shop-user", { sub_admin_id: shop.id, enable_l2tp: 1, l2tp_password: "l2tp-secret" });
  const card = `.sub-admin-card[data-sub-admin-id="${shop.id}"]`;
  const quotas = { desktop: "25", phone: "30.5" };

  await panel.eachView(async (page, view) => {
    panel.sql("UPDATE sub_admin SET allowed_servers = ? WHERE id = ?",
      [JSON.stringify(["main_config_0", `node_config_${offline}`]), shop.id]);
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/sub_admins_management");
    // The add dialog's labels, which the edit page's same fields carry too.
    await page.click("#open-add-sub-admin");
    await h.shownModal(page, "add-sub-admin-modal");
    const added = await fieldLabels(page, "#add-sub-admin-form");
    await page.click("#add-sub-admin-modal .btn-close");
    await h.hiddenModal(page, "add-sub-admin-modal");
    await page.$eval(`${card} .sub-admin-edit`, (a) => a.scrollIntoView({ block: "center", behavior: "instant" }));
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click(`${card} .sub-admin-edit`)]);
    assert.equal(new URL(page.url()).pathname, `/edit_sub_admin/${shop.id}`);
    assert.equal(await page.title(), "Edit sub-admin shop-reseller · TarvOPanel");
    // One field, one label ("New password" says what an empty one keeps).
    const edited = await fieldLabels(page, "#edit-sub-admin-form");
    const shared = Object.keys(added).filter((name) => name in edited && name !== "password");
    assert.ok(shared.length >= 10, shared.join(", "));
    assert.deepEqual(Object.fromEntries(shared.map((n) => [n, edited[n]])),
      Object.fromEntries(shared.map((n) => [n, added[n]])));
    assert.equal(await page.$eval("#sa-username", (i) => i.value), "shop-reseller");
    assert.equal(await page.$eval("#sa-notes", (t) => t.value), "Weekly invoice");
    assert.equal(await page.$eval("#sa-max-users", (i) => i.value), "40");
    assert.equal(await page.$eval("#sa-active", (c) => c.checked), true);
    assert.equal(await page.$eval("#sa-server-main_config_0", (c) => c.checked), true);
    assert.equal(await h.text(page, "#edit-sub-admin-used"), "3 GB");
    // What is held but not offered now: its name and why, ticked so that a save keeps it.
    const held = `#sa-server-node_config_${offline}`;
    assert.equal(await page.$eval(held, (c) => c.checked), true);
    assert.equal(await page.$eval(held, (c) => c.closest(".form-check").textContent.trim()),
      "Node: Tehran box - DirectIts users are not offered this server now: the node Tehran box is offline.");
    assert.equal(await page.$eval("#sa-wg-wg5", (c) => c.closest(".form-check").textContent.trim()),
      "Night shift (wg5)This WireGuard instance is switched off now.");
    assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /node_config_|not offered now/);
    // The notice follows the boxes: none ticked, it shows; one ticked again, it goes.
    assert.equal(await noticeShown(page), false);
    await tick(page, "#sa-server-main_config_0");
    assert.equal(await noticeShown(page), false);
    await tick(page, held);
    assert.equal(await noticeShown(page), true);
    assert.match(await h.text(page, "#sa-no-server"), /^No server ticked: once saved, this sub-admin's users get nothing to connect to\./);
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "no-server");
    await tick(page, "#sa-server-main_config_0");
    assert.equal(await noticeShown(page), false);
    await page.evaluate(() => window.scrollTo(0, 0));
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
    assert.deepEqual(panel.sql("SELECT allowed_servers, allowed_wg_instances FROM sub_admin WHERE id = ?",
      [shop.id]).rows[0], ['["main_config_0"]', '["wg5"]']);
    const logged = panel.sql("SELECT action_type, details FROM sub_admin_logs WHERE sub_admin_username = ? ORDER BY id DESC LIMIT 1",
      ["shop-reseller"]).rows[0];
    assert.equal(logged[0], "ADD_TRAFFIC");
  });
});
