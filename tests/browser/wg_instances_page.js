// The main admin's WireGuard instances view, opened from the navigation: the list with the
// default wg1; the create dialog with the suggested address range, its refusals told in the
// dialog, and an instance created on the main server (and on a node on the phone run); its
// display name edited; switched off and on; the add-user dialog offering it once and a user
// saved with it, the edit-user dialog showing it ticked; then the instance deleted (confirmed),
// after which the add-user dialog no longer offers it. Every call of the view carries the CSRF
// token; the instance's private key never reaches the page. With the node offline, wg1 and an
// instance on that node alone are told as offline, not active. `wg` is a recording stand-in that
// hands key making to the real tool; the node's agent is a fake one on loopback.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { startFakeAgent } = require("./fake_agent");
const { pageTest, limit } = require("./harness");
const { makeOpenVpnServer } = require("./openvpn_server");
const h = require("./user_list_helpers");
const v = require("./list_view_helpers");

const AGENT_ADDRESS = "127.0.220.1";
const SUGGESTED = "10.202.0.0/16";

// `wg` recorded; genkey and pubkey made by the real tool; `wg show` finds no interface.
function plantWgStandin(panel) {
  fs.writeFileSync(panel.sys("/bin/wg"), "#!/bin/sh\n" +
    `printf '%s\\n' "wg $*" >> '${panel.calls}'\n` +
    'case "$1" in genkey|pubkey) exec /usr/bin/wg "$@" ;; show) exit 1 ;; esac\nexit 0\n', { mode: 0o755 });
}

function instanceRow(panel, name, columns) {
  const found = panel.sql(`SELECT ${columns.join(", ")} FROM wireguard_instance WHERE name = ?`, [name]).rows;
  return found.length ? Object.fromEntries(columns.map((c, i) => [c, found[0][i]])) : null;
}

const entry = (view, id) => (view.name === "desktop" ? `#wg-instance-rows tr.wg-instance-row[data-instance-id="${id}"]`
  : `#wg-instance-cards .wg-instance-card[data-instance-id="${id}"]`);

const openView = (page) => v.openView(page, "wg-instances-view", "#open-wg-instances");
const click = (page, view, id, cls) => v.clickIn(page, entry(view, id), cls);
const acted = (page, action) => v.acted(page, "wg-instances-view", action);
const submitRefused = (page) => v.submitRefused(page, "#wg-instance-submit", "#wg-instance-result");

// How many lines the text of the element takes.
const lines = (page, selector) => page.$eval(selector, (e) => {
  const range = document.createRange();
  range.selectNodeContents(e);
  return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
});

const servers = (page, view, id) => page.$$eval(`${entry(view, id)} .wg-instance-servers .badge`,
  (badges) => badges.map((b) => b.textContent));

// Opens the add dialog once its pickers have their answers: when the page's choices changed
// since the last opening (`reread`), those of the reading this opening starts, which the form
// counts.
async function openAddUser(page, reread = false) {
  const before = await page.$eval("#add-user-form", (f) => Number(f.dataset.pickersRead || 0));
  await page.click("#add-user-button");
  await h.shownModal(page, "add-user-modal");
  await h.pickersRead(page);
  if (reread) {
    await page.waitForFunction(
      (n) => Number(document.querySelector("#add-user-form").dataset.pickersRead || 0) > n,
      { timeout: limit(30000) }, before);
  }
}


pageTest("wg_instances", async (panel) => {
  plantWgStandin(panel);
  makeOpenVpnServer(panel);
  const agent = await startFakeAgent(AGENT_ADDRESS, () => ({ success: true, results: [{ success: true }] }));
  const node = panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, " +
    "show_main_config, display_order, communication_method) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
  ["Frankfurt", AGENT_ADDRESS, "node root pass", "1194", "udp", "online", 1, 0, "direct_tcp"]).lastrowid;
  const wg1 = instanceRow(panel, "wg1", ["id"]).id;

  try {
    await panel.eachView(async (page, view) => {
      const phone = view.name === "phone";
      const token = [];
      page.on("request", (r) => {
        const { pathname } = new URL(r.url());
        if (pathname.startsWith("/api/v1/wireguard/") || pathname === "/get_nodes") {
          token.push([r.method(), pathname, r.headers()["x-csrftoken"] || ""]);
        }
      });
      const replies = [];
      page.on("response", async (r) => {
        if (new URL(r.url()).pathname.startsWith("/api/v1/wireguard/")) replies.push(r.text().catch(() => ""));
      });
      // The dialogs' node choices come with their own route.
      panel.allowStatus(page, 404, "/get_nodes_for_user_management");
      await panel.signInAsAdmin(page);
      const csrf = await page.$eval('meta[name="csrf-token"]', (m) => m.content);
      await openView(page);
      assert.equal(await page.$eval("#users-view", (e) => e.classList.contains("d-none")), true);
      assert.match(await page.title(), /^WireGuard instances · /);
      // The default interface is listed, changed elsewhere.
      assert.match(await h.text(page, entry(view, wg1)), /wg1.*WireGuard Default.*Default.*Active.*Changed in the settings/);
      // It runs on the online node; the main server has no WireGuard set up.
      assert.deepEqual(await page.$$eval(`${entry(view, wg1)} .wg-instance-servers > *`, (s) =>
        s.map((e) => e.textContent)), ["Node: Frankfurt", "Not set up on main server"]);
      assert.equal(await page.$(`${entry(view, wg1)} .wg-instance-edit`), null);
      // Its address range stands whole on one line.
      assert.equal(await h.text(page, `${entry(view, wg1)} .wg-instance-subnet`), "10.201.0.0/16");
      assert.equal(await lines(page, `${entry(view, wg1)} .wg-instance-subnet`), 1);

      // The create dialog: the first free name and the suggested range, main ticked.
      await page.click("#add-wg-instance-button");
      await h.shownModal(page, "wg-instance-modal");
      await page.waitForSelector('#wg-instance-modal[data-ready="new"]');
      assert.equal(await page.$eval("#wg-instance-name", (e) => e.value), "wg2");
      assert.equal(await page.$eval("#wg-instance-subnet", (e) => e.value), SUGGESTED);
      assert.deepEqual(await page.$$eval(".wg-instance-server", (boxes) => boxes.map((b) => [b.value, b.checked,
        b.nextElementSibling.textContent])), [["main", true, "main server"], [`node_${node}`, false, "Node: Frankfurt"]]);
      // The route's refusals, told in the dialog; nothing stored.
      panel.allowStatus(page, 400, "/api/v1/wireguard/instances");
      await h.fill(page, "#wg-instance-port", "80");
      assert.equal(await submitRefused(page), "Invalid port number");
      await h.fill(page, "#wg-instance-port", "51821");
      assert.equal(await submitRefused(page), "Port 51821 is already used by another WireGuard instance");
      assert.equal(panel.sql("SELECT COUNT(*) FROM wireguard_instance").rows[0][0], 1);

      // Created on main (and on the node on the phone).
      await h.fill(page, "#wg-instance-port", "51830");
      await h.fill(page, "#wg-instance-display-name", "Office");
      await h.fill(page, "#wg-instance-dns", "9.9.9.9");
      await h.fill(page, "#wg-instance-allowed-ips", "10.0.0.0/8");
      if (phone) await page.click(`.wg-instance-server[value="node_${node}"]`);
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "create", { fullPage: false });
      const calls = panel.standinCalls().length;
      const sent = agent.bodies.length;
      await page.click("#wg-instance-submit");
      await h.hiddenModal(page, "wg-instance-modal");
      assert.deepEqual(await v.notice(page), { kind: "success", message: "Instance wg2 created successfully" });
      assert.deepEqual(instanceRow(panel, "wg2", ["port", "subnet", "display_name", "dns", "allowed_ips", "is_active"]),
        { port: 51830, subnet: SUGGESTED, display_name: "Office", dns: "9.9.9.9", allowed_ips: "10.0.0.0/8", is_active: 1 });
      const made = panel.standinCalls().slice(calls);
      assert.ok(made.includes("systemctl enable wg-quick@wg2"), made.join("\n"));
      assert.ok(made.includes("systemctl start wg-quick@wg2"), made.join("\n"));
      const provisioned = agent.bodies.slice(sent).flatMap((b) => b.commands || [b])
        .filter((c) => c.command === "wg_instance_provision");
      assert.deepEqual(provisioned, phone ? [{ command: "wg_instance_provision", instance: "wg2", port: 51830, subnet: SUGGESTED }] : []);
      const id = instanceRow(panel, "wg2", ["id"]).id;
      await page.waitForSelector(entry(view, id));
      assert.equal(await h.text(page, `${entry(view, id)} .wg-instance-port`), "51830");
      assert.equal(await h.text(page, `${entry(view, id)} .wg-instance-subnet`), SUGGESTED);
      assert.equal(await lines(page, `${entry(view, id)} .wg-instance-subnet`), 1);
      assert.equal(await h.text(page, `${entry(view, id)} .wg-instance-dns`), "9.9.9.9");
      assert.equal(await h.text(page, `${entry(view, id)} .wg-instance-active`), "Active");
      assert.deepEqual(await servers(page, view, id), phone ? ["main server", "Node: Frankfurt"] : ["main server"]);
      const privateKey = fs.readFileSync(panel.sys("/etc/wireguard/wg2_privatekey"), "utf8").trim();
      assert.ok(privateKey.length > 40);

      // Edit: the stored values shown, a new display name saved.
      await click(page, view, id, "wg-instance-edit");
      await h.shownModal(page, "wg-instance-modal");
      await page.waitForSelector(`#wg-instance-modal[data-ready="${id}"]`);
      assert.equal(await page.$eval("#wg-instance-name", (e) => e.offsetParent), null, "the name stays");
      assert.deepEqual(await page.$$eval("#wg-instance-fields input:not([type=checkbox])", (inputs) =>
        inputs.filter((e) => e.offsetParent).map((e) => e.value)), ["Office", "9.9.9.9", "10.0.0.0/8", "51830", "", "25"]);
      assert.deepEqual(await page.$$eval(".wg-instance-server:checked", (boxes) => boxes.map((b) => b.value)),
        phone ? ["main", `node_${node}`] : ["main"]);
      await panel.screenshot(page, "edit", { fullPage: false });
      await h.fill(page, "#wg-instance-display-name", "Office VPN");
      await page.click("#wg-instance-submit");
      await h.hiddenModal(page, "wg-instance-modal");
      assert.deepEqual(await v.notice(page), { kind: "success", message: "Instance wg2 updated successfully" });
      assert.equal(instanceRow(panel, "wg2", ["display_name"]).display_name, "Office VPN");
      await page.waitForFunction((at) => document.querySelector(`${at} .wg-instance-display-name`).textContent === "Office VPN",
        {}, entry(view, id));

      // Switched off and on: the flag only, no command for the instance (the router's own start-up
      // work may call the host tools meanwhile).
      const wgCalls = () => panel.standinCalls().filter((line) => /\bwg/.test(line));
      const before = wgCalls().length;
      await acted(page, () => click(page, view, id, "wg-instance-toggle"));
      assert.deepEqual(await v.notice(page), { kind: "success", message: "Instance wg2 deactivated" });
      assert.equal(await h.text(page, `${entry(view, id)} .wg-instance-active`), "Inactive");
      assert.equal(instanceRow(panel, "wg2", ["is_active"]).is_active, 0);
      await acted(page, () => click(page, view, id, "wg-instance-toggle"));
      assert.deepEqual(await v.notice(page), { kind: "success", message: "Instance wg2 activated" });
      assert.equal(await h.text(page, `${entry(view, id)} .wg-instance-active`), "Active");
      assert.equal(wgCalls().length, before);
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "list");

      // The user dialogs: the instance offered once, a user saved with it, shown ticked in the edit.
      await v.openUsers(page);
      await openAddUser(page);
      await page.waitForSelector("#pick-wg-instances:not(.d-none)", { visible: true });
      assert.deepEqual(await page.$$eval("#pick-wg-instances input", (boxes) =>
        boxes.map((b) => [b.value, b.nextElementSibling.textContent])), [["wg2", "Office VPN"]]);
      const username = `wguser-${view.name}`;
      await page.type("#add-username", username);
      await page.click("#pick-wg-instances input");
      // wg1 is offered as well, as the online node runs it; this user takes wg2 alone.
      assert.equal(await page.$eval("#add-enable_wg1", (b) => b.checked), true);
      await page.click("#add-enable_wg1");
      await panel.screenshot(page, "picker", { fullPage: false });
      await page.click("#add-user-submit");
      await page.waitForSelector("#add-user-result:not(.d-none):not(.alert-info)", { visible: true, timeout: limit(120000) });
      assert.equal(await h.text(page, "#add-user-result"), "1 user(s) created.");
      assert.deepEqual(JSON.parse(h.userRow(panel, username, ["allowed_wg_instances"]).allowed_wg_instances), ["wg2"]);
      await v.closeModal(page, "add-user-modal");
      await page.waitForSelector(h.entry(view, username));
      await h.openEdit(page, view, username);
      assert.deepEqual(await page.$$eval("#edit-pick-wg-instances input:checked", (boxes) =>
        boxes.map((b) => [b.value, b.nextElementSibling.textContent])), [["wg2", "Office VPN"]]);
      await v.closeModal(page, "edit-user-modal");

      // Deleted, confirmed first: off its servers, out of the user's list.
      await openView(page);
      const removing = agent.bodies.length;
      const calling = panel.standinCalls().length;
      await acted(page, async () => {
        await click(page, view, id, "wg-instance-delete");
        assert.equal(await h.confirmAction(panel, page), "Delete WireGuard instance");
      });
      assert.deepEqual(await v.notice(page), { kind: "success", message: "Instance wg2 deleted" });
      assert.equal(await page.$(entry(view, id)), null);
      assert.equal(instanceRow(panel, "wg2", ["id"]), null);
      assert.equal(h.userRow(panel, username, ["allowed_wg_instances"]).allowed_wg_instances, "[]");
      assert.ok(panel.standinCalls().slice(calling).includes("systemctl stop wg-quick@wg2"));
      const removed = agent.bodies.slice(removing).flatMap((b) => b.commands || [b])
        .filter((c) => c.command === "wg_instance_remove");
      assert.deepEqual(removed, phone ? [{ command: "wg_instance_remove", instance: "wg2" }] : []);

      // The add-user dialog reads its choices again: nothing left to offer.
      await v.openUsers(page);
      await openAddUser(page, true);
      assert.equal(await page.$eval("#pick-wg-instances", (e) => e.classList.contains("d-none")), true);
      await v.closeModal(page, "add-user-modal");

      // Its only node offline (and nothing there to bring it back): wg1, not set up on the main
      // server, and an instance put on that node alone are up nowhere and say so, and nothing
      // counts them active.
      const edge = panel.sql("INSERT INTO wireguard_instance (name, port, subnet, is_active, is_default, " +
        "display_name) VALUES ('wg9', 51890, '10.209.0.0/16', 1, 0, 'Edge')").lastrowid;
      panel.sql("INSERT INTO wireguard_server_association (instance_id, server_identifier) VALUES (?, ?)",
        [edge, `node_${node}`]);
      panel.sql("UPDATE node SET status = 'offline', ip_address = '127.0.220.9' WHERE id = ?", [node]);
      try {
        await openView(page);
        for (const id of [wg1, edge]) {
          assert.equal(await h.text(page, `${entry(view, id)} .wg-instance-active`), "Offline", `instance ${id}`);
        }
        assert.deepEqual(await page.$$eval(`${entry(view, wg1)} .wg-instance-servers > *`, (s) =>
          s.map((e) => e.textContent)), ["Node: Frankfurt (offline)", "Not set up on main server"]);
        assert.deepEqual(await servers(page, view, edge), ["Node: Frankfurt (offline)"]);
        assert.equal(await h.text(page, "#wg-instances-count"), "2 instances");
        assert.equal(await h.text(page, "#wg-instances-active"), "0");
        await panel.expectNoStrayText(page, "node offline");
        await panel.screenshot(page, "node-offline");
      } finally {
        panel.sql("DELETE FROM wireguard_server_association WHERE instance_id = ?", [edge]);
        panel.sql("DELETE FROM wireguard_instance WHERE id = ?", [edge]);
        panel.sql("UPDATE node SET status = 'online', ip_address = ? WHERE id = ?", [AGENT_ADDRESS, node]);
      }

      const seen = [await page.content(), ...(await Promise.all(replies))];
      assert.equal(seen.some((t) => t.includes(privateKey)), false, "the private key is never shown");
      assert.deepEqual(token.filter(([, , sentToken]) => sentToken !== csrf), [], "every call carries the token");
      assert.ok(token.some(([method]) => method === "DELETE"));
    });
  } finally {
    agent.close();
  }
});
