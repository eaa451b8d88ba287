// Failures said in plain words, on a main server without sing-box and with a node that does not
// answer over SSH: the router's forced apply, a new load balancer and a tunnel's reachability test
// say what failed and what to do, and a node's server.conf editor says that the node did not
// answer; no path, errno, command line or exit status reaches the page. Screenshots:
// plain_failures-router and plain_failures-node-conf, desktop and phone.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest, limit } = require("./harness");
const h = require("./user_list_helpers");
const { closeModal } = require("./list_view_helpers");
const { menu } = require("./node_view_helpers");

const NOT_INSTALLED = "sing-box is not installed on this server, so the configuration cannot be " +
  "checked or applied. Install sing-box on the main server, then try again.";
const NODE_ADDRESS = "127.0.232.210";
const RELAY_HOST = "127.1.5.9";
const PUBLIC_PORT = 40901;
// The system's insides that a page must not show.
const INSIDES = /Errno|No such file|\/usr\/local|sshpass|StrictHostKeyChecking|UserKnownHostsFile| -o |exit status/;

// The message the router page shows for what `action` does (the newest comes first), once it is
// there, red.
async function routerMessage(page, action) {
  const count = () => page.$$eval("#routing-messages .alert", (alerts) => alerts.length);
  const before = await count();
  await action();
  await page.waitForFunction((n) => document.querySelectorAll("#routing-messages .alert").length > n,
    { timeout: limit(60000) }, before);
  assert.equal(await page.$eval("#routing-messages .alert", (a) => a.classList.contains("alert-danger")), true);
  return h.text(page, "#routing-messages .alert .routing-message-text");
}

pageTest("plain_failures", async (panel) => {
  // The node's SSH: the connection itself fails, as ssh says it.
  fs.writeFileSync(panel.sys("/bin/sshpass"),
    `#!/bin/sh\necho 'ssh: connect to host ${NODE_ADDRESS} port 22: Connection refused' >&2\nexit 255\n`,
    { mode: 0o755 });
  const node = panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, " +
    "show_main_config, display_order, communication_method) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
  ["Far edge", NODE_ADDRESS, "node root pass", "1300", "tcp", "online", 1, 0, "direct_tcp"]).lastrowid;

  for (const tag of ["de-frankfurt-1", "nl-amsterdam-2"]) {
    panel.sql("INSERT INTO routing_node (tag, type, config_json, server, port, is_active) VALUES (?, 'vless', ?, ?, 443, 1)",
      [tag, JSON.stringify({ type: "vless", tag, server: "127.1.1.20", server_port: 443 }), "127.1.1.20"]);
  }
  const inbound = panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, security, is_active, is_default) " +
    "VALUES ('vless-main', 'vless', 8443, 'none', 1, 0)").lastrowid;
  const relay = panel.sql("INSERT INTO routing_relay (name, host, ssh_port, ssh_user, ssh_password_enc, status) " +
    "VALUES ('edge-relay', ?, 22, 'root', '', 'active')", [RELAY_HOST]).lastrowid;
  panel.sql("INSERT INTO routing_relay_tunnel (relay_id, public_port, singbox_inbound_id, status) VALUES (?, ?, ?, 'active')",
    [relay, PUBLIC_PORT, inbound]);

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/routing_management");
    await page.waitForFunction(() => Number(document.getElementById("routing-topology").dataset.loads || 0) >= 1);

    // "Apply now": sing-box is not there to check the configuration.
    assert.equal(await routerMessage(page, () => page.click("#routing-apply")), NOT_INSTALLED);
    assert.equal(await page.$eval("#routing-apply", (b) => b.disabled), false);

    // A new load balancer: refused for the same reason, in the same words, and not kept.
    const name = `lb-${view.name}`;
    await page.type("#routing-group-name", name);
    for (const tag of ["de-frankfurt-1", "nl-amsterdam-2"]) {
      const box = `#routing-group-members input[value="${tag}"]`;
      await page.$eval(box, (b) => b.scrollIntoView({ block: "center" }));
      if (!(await page.$eval(box, (b) => b.checked))) await page.click(box);
    }
    assert.equal(await routerMessage(page, () => page.click("#routing-group-submit")),
      `Load balancer rejected by sing-box: ${NOT_INSTALLED}`);
    assert.equal(panel.sql("SELECT COUNT(*) FROM routing_group WHERE name = ?", [name]).rows[0][0], 0);

    // The tunnel's test: nothing listens on the relay's public port.
    const tunnel = `${phone ? "#tunnel-cards" : "#tunnel-rows"} [data-tunnel]`;
    await page.waitForSelector(tunnel);
    assert.equal(await routerMessage(page, () => panel.press(page, `${tunnel} [data-action="test-tunnel"]`)),
      `Not reachable: nothing answered on public port ${PUBLIC_PORT} of the relay. Check that the ` +
      "relay is running and that its firewall lets the port in, then test again.");

    assert.doesNotMatch(await page.$eval("#routing-messages", (m) => m.innerText), INSIDES);
    await page.evaluate(() => window.scrollTo(0, 0));
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "router", { fullPage: false });

    // A node's server.conf: the node did not answer over SSH.
    await h.navClick(page, "#open-nodes");
    await page.waitForSelector("#nodes-view[data-loaded]", { visible: true });
    await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing, #panel-menu.show"));
    panel.allowStatus(page, 500, "/get_node_conf");
    await menu(page, view, node, "node-conf");
    await h.shownModal(page, "server-conf-modal");
    await page.waitForSelector('#server-conf-modal[data-ready="failed"]');
    const said = await h.text(page, "#server-conf-reply");
    assert.equal(said, "The configuration could not be read: the node did not answer over SSH. " +
      "Check that it is running and reachable from this server, then try again.");
    assert.doesNotMatch(said, INSIDES);
    assert.equal(await page.$eval("#server-conf-save", (e) => e.disabled), true);
    await panel.screenshot(page, "node-conf", { fullPage: false });
    await closeModal(page, "server-conf-modal");
  });
  // The detail is the log's.
  assert.match(panel.logs(), /Connection refused/);
});
