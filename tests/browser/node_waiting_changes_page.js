// A node that has not taken the changes of some users yet, as the panel reads what it kept for
// it back from its own file at its start: the Nodes view names them beside the node's status, on
// a wide screen and on a phone. Once the node's agent answers a status check (Check status) and
// confirms each user's state, the line goes and the next read of the list holds it no more.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { startFakeAgent } = require("./fake_agent");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { entry, menu } = require("./node_view_helpers");

const AGENT_ADDRESS = "127.0.211.9";
const WAITING = ["ann", "bob", "cy"];

async function openNodes(page) {
  await h.navClick(page, "#open-nodes");
  await page.waitForSelector("#nodes-view[data-loaded]", { visible: true });
  await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing, #panel-menu.show"));
}

pageTest("node_waiting_changes", async (panel) => {
  const id = panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, " +
    "show_main_config, display_order, communication_method) VALUES (?, ?, 'x', '1194', 'udp', 'offline', 1, 0, " +
    "'wireguard')", ["Frankfurt", AGENT_ADDRESS]).lastrowid;
  h.addUser(panel, "ann", { allowed_nodes: String(id), enable_cisco: 1, cisco_password: "pw-1" });
  h.addUser(panel, "cy", { allowed_nodes: String(id) });
  // bob was deleted: the node is owed his removal.
  let agent = null;
  try {
    await panel.eachView(async (page, view) => {
      await panel.signInAsAdmin(page);
      await openNodes(page);
      const at = `${entry(view, id)} .node-waiting-changes`;
      await page.waitForSelector(at, { visible: true });
      assert.equal(await h.text(page, at), "Changes of 3 users wait to reach it: ann, bob, cy.");
      await panel.expectNoStrayText(page, "nodes");
      await panel.screenshot(page, "waiting", { fullPage: false });
      if (view.name !== "phone") return;

      // The agent answers and confirms every command: the users reach the node, and the line goes.
      agent = await startFakeAgent(AGENT_ADDRESS, (method, body) => {
        if (method === "GET") return { cpu: 1, ram: 2, disk: 3, services: {}, openvpn_ports: [] };
        return { results: (body.commands || []).map(() => ({ success: true, message: "done" })) };
      });
      await menu(page, view, id, "node-check");
      await panel.eventually("the node's users sent and confirmed", async () => {
        await page.click("#nodes-refresh");
        await page.waitForSelector("#nodes-view[data-loaded]");
        return (await page.$(at)) === null && (await h.text(page, `${entry(view, id)} .node-status-badge`)) === "Online";
      });
      const sent = agent.bodies.flatMap((b) => b.commands || []).map((c) => c.username).filter(Boolean);
      for (const name of WAITING) assert.ok(sent.includes(name), `${name} was not sent: ${sent}`);
      await panel.expectNoStrayText(page, "nodes after the catch-up");
      await panel.screenshot(page, "caught-up", { fullPage: false });
    });
  } finally {
    if (agent) agent.close();
  }
}, {
  // What the panel kept for the node before it stopped last time.
  install: async (panel) => {
    fs.mkdirSync(panel.sys("/root/instance"), { mode: 0o700, recursive: true });
    fs.writeFileSync(panel.sys("/root/instance/node_kept_changes.json"), JSON.stringify({
      [AGENT_ADDRESS]: WAITING.map((username) => ({ username, kinds: ["cisco_single_action"] })),
    }), { mode: 0o600 });
    return {};
  },
});
