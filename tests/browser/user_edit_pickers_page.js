// The edit dialog of a reseller's user keeps ticked what the user holds beyond today's offer
// (outside the sub-admin's permissions, or gone), each saying why it is not offered; what is
// offered is named by its display name. Its nodes are named as the other pages name them: an
// offline node by its name.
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
  const frankfurt = h.addNode(panel, "Frankfurt edge", "online");
  const berlin = h.addNode(panel, "Berlin", "online");
  const paris = h.addNode(panel, "Paris", "offline");
  const shop = panel.createSubAdmin({ username: "shop", allowed_wg_instances: JSON.stringify(["wg2"]),
    allowed_servers: JSON.stringify([`node_config_${frankfurt}`, `node_config_${paris}`]) });
  h.addUser(panel, "held-user", { sub_admin_id: shop.id,
    allowed_wg_instances: JSON.stringify(["wg2", "wg3", "wg9"]),
    allowed_nodes: [frankfurt, berlin, paris, 999].join(",") });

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
    // The nodes by the names the other pages give them, each not offered saying why.
    const nodes = await page.$$eval("#edit-pick-nodes .form-check", (checks) =>
      checks.map((c) => ({ text: c.textContent.trim(), checked: c.querySelector("input").checked })));
    assert.deepEqual(nodes, [
      { text: "Frankfurt edge (127.0.231.1)", checked: true },
      { text: "Berlin (not allowed for this account; kept until unticked)", checked: true },
      { text: "Paris (offline)", checked: true },
      { text: "Node 999 (removed; kept until unticked)", checked: true },
    ]);
    await panel.expectNoStrayText(page, "edit dialog");
    await page.$eval("#edit-pick-nodes", (e) => e.scrollIntoView({ block: "start", behavior: "instant" }));
    await panel.screenshot(page, "pickers", { fullPage: false });
  });
});
