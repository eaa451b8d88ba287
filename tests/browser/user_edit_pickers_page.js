// The edit dialog of a reseller's user keeps ticked what the user holds beyond today's offer
// (outside the sub-admin's permissions, or gone), each saying why it is not offered; what is
// offered is named by its display name.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

pageTest("user_edit_pickers", async (panel) => {
  const add = (name, port, display, active) => panel.sql("INSERT INTO wireguard_instance " +
    "(name, port, subnet, display_name, is_active) VALUES (?, ?, ?, ?, ?)",
    [name, port, `10.${port - 51800}.0.0/24`, display, active]);
  add("wg2", 51802, "Day shift", 1);
  add("wg3", 51803, "Night shift", 1);
  const shop = panel.createSubAdmin({ username: "shop", allowed_wg_instances: JSON.stringify(["wg2"]) });
  h.addUser(panel, "held-user", { sub_admin_id: shop.id,
    allowed_wg_instances: JSON.stringify(["wg2", "wg3", "wg9"]) });

  const gone = "(not available now: outside the permissions, switched off or removed; kept until unticked)";
  await panel.eachView(async (page, view) => {
    await panel.signIn(page, shop.username, shop.password);
    await h.openEdit(page, view, "held-user");
    const labels = await page.$$eval("#edit-pick-wg-instances .form-check", (checks) =>
      checks.map((c) => ({ text: c.textContent.trim(), checked: c.querySelector("input").checked })));
    assert.deepEqual(labels, [
      { text: "Day shift", checked: true },
      { text: `wg3 ${gone}`, checked: true },
      { text: `wg9 ${gone}`, checked: true },
    ]);
    await panel.expectNoStrayText(page, "edit dialog");
    await panel.screenshot(page, "instances", { fullPage: false });
  });
});
