// The user's subscription page says why there is nothing to use: a reseller's user whose only
// server is set up but offline is told it is unreachable right now (not that none is set up),
// and a switched-off user gets the box an over-limit user gets, with what to do and whom to ask.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { setAdminContact, shown, opened } = require("./subpage_view_helpers");

pageTest("user_subpage_reasons", async (panel) => {
  setAdminContact(panel, "@panel_help");
  const nodeId = panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, " +
    "status, show_main_config, display_order, communication_method) VALUES ('Frankfurt', " +
    "'127.0.231.1', 'x', '1300', 'tcp', 'offline', 1, 0, 'wireguard')").lastrowid;
  const seller = panel.createSubAdmin({ username: "node_seller", allowed_servers: `["node_config_${nodeId}"]` });
  const users = {
    stranded: { enable_openvpn: 1, enable_wg1: 1, sub_admin_id: seller.id, allowed_nodes: String(nodeId) },
    switched_off: { enable_openvpn: 1, disable_reason: "manual", disabled_until: "2031-01-01 00:00:00.000000" },
  };
  const paths = {};
  for (const [name, columns] of Object.entries(users)) {
    h.addUser(panel, name, { token_salt: `salt-${name}`, expiry_date: "2031-01-01 00:00:00.000000", ...columns });
    paths[name] = `/sub/${h.subscriptionToken(panel, name, `salt-${name}`)}/${name}`;
  }

  await panel.eachView(async (page) => {
    await opened(panel, page, paths.stranded, "offline server");
    assert.equal(await page.$("#sp-no-servers"), null, "not told that no server is set up");
    const notice = await page.$eval("#sp-servers-offline", (e) => e.innerText.replace(/\s+/g, " ").trim());
    assert.equal(notice, "Your server is unreachable right now It is set up for your account but cannot be " +
      "reached at the moment; try again a little later. If it stays away, ask whoever gave you this " +
      "subscription, or open a support ticket below.");
    await panel.screenshot(page, "offline");

    await opened(panel, page, paths.switched_off, "switched off");
    assert.equal(await h.text(page, '[data-sp="state"]'), "Disabled");
    assert.equal(await shown(page, '[data-sp="state-help"]'), true);
    assert.equal(await page.$eval('[data-sp="state-help"]', (e) => e.innerText.replace(/\s+/g, " ").trim()),
      "Your account has been switched off. To use it again, contact support: @panel_help");
    await panel.screenshot(page, "disabled");
  });
});
