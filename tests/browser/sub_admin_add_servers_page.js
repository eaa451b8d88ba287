// The add-sub-admin dialog lists the servers to hand out from the online nodes only, and says how
// many nodes it leaves out while they are offline, rather than leaving them silently missing.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const addNode = (panel, name, status) => panel.sql("INSERT INTO node (name, ip_address, ssh_password, " +
  "openvpn_port, protocol, status, show_main_config, display_order, communication_method) VALUES " +
  "(?, '127.0.231.1', 'x', '1300', 'tcp', ?, 1, 0, 'wireguard')", [name, status]).lastrowid;

pageTest("sub_admin_add_servers", async (panel) => {
  addNode(panel, "Frankfurt", "online");
  addNode(panel, "Tabriz", "offline");

  await panel.eachView(async (page, view) => {
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/sub_admins_management");
    await page.click("#open-add-sub-admin");
    await h.shownModal(page, "add-sub-admin-modal");
    const servers = await page.$$eval("#sa-add-servers label", (l) => l.map((e) => e.textContent.trim()));
    assert.ok(servers.includes("Node: Frankfurt - Direct"), servers.join(", "));
    assert.ok(!servers.some((s) => s.includes("Tabriz")), "the offline node is not offered");
    assert.equal(await h.text(page, "#sa-add-offline-nodes"),
      "1 node is left out while it is offline; it can be chosen once it is back.");
    await page.$eval("#sa-add-offline-nodes", (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
    await panel.expectInViewport(page, "#sa-add-offline-nodes", { whole: true });
    await panel.expectNoStrayText(page, "add dialog");
    await panel.screenshot(page, "dialog", { fullPage: false });
  });
});
