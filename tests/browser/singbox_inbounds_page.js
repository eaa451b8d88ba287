// The main admin's sing-box inbounds view, opened from the navigation: an empty list; the create
// dialog with the suggested port, the fields of the chosen type and security, its refusals told
// in the dialog, a REALITY key pair from the sing-box executable (a stand-in at its path), and a
// VLESS REALITY inbound created on the main server (and on a node on the phone run); its display
// name edited with the stored private key kept; switched off and on; the add-user dialog
// offering it and a user saved with it, the edit-user dialog showing it ticked; then the inbound
// deleted (confirmed). Every call of the view carries the CSRF token; the private key reaches the
// page only in the key pair reply and is never shown.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startFakeAgent } = require("./fake_agent");
const { pageTest, limit } = require("./harness");
const { makeOpenVpnServer } = require("./openvpn_server");
const h = require("./user_list_helpers");
const v = require("./list_view_helpers");

const AGENT_ADDRESS = "127.0.221.1";
const PRIVATE_KEY = "kPrivSbReality0123456789abcdefXYZ";
const PUBLIC_KEY = "pubSbReality0123456789abcdefXYZ";
const SHORT_ID = "0123456789abcdef";
const TAG = "vless-reality";

// sing-box installed: its configuration folder, and the executable at its path, which records
// its arguments and answers key generation as the real one does.
function plantSingbox(panel) {
  const binary = panel.sys("/usr/local/bin/tarvo-singbox");
  fs.mkdirSync(path.dirname(binary), { recursive: true });
  fs.mkdirSync(panel.sys("/etc/tarvo-singbox"), { recursive: true });
  fs.writeFileSync(binary, "#!/bin/sh\n" +
    `printf '%s\\n' "tarvo-singbox $*" >> '${panel.calls}'\n` +
    'case "$1 $2" in\n' +
    `  "generate reality-keypair") printf 'PrivateKey: ${PRIVATE_KEY}\\nPublicKey: ${PUBLIC_KEY}\\n' ;;\n` +
    `  "generate rand") printf '${SHORT_ID}\\n' ;;\n` +
    "  *) exit 1 ;;\nesac\n", { mode: 0o755 });
}

function inboundRow(panel, columns) {
  const found = panel.sql(`SELECT ${columns.join(", ")} FROM singbox_inbound WHERE tag = ?`, [TAG]).rows;
  return found.length ? Object.fromEntries(columns.map((c, i) => [c, found[0][i]])) : null;
}

function configInbounds(panel) {
  const file = panel.sys("/etc/tarvo-singbox/config.json");
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")).inbounds || [] : [];
}

const entry = (view, id) => (view.name === "desktop" ? `#singbox-inbound-rows tr.sb-inbound-row[data-inbound-id="${id}"]`
  : `#singbox-inbound-cards .sb-inbound-card[data-inbound-id="${id}"]`);

const openView = (page) => v.openView(page, "singbox-inbounds-view", "#open-singbox-inbounds");
const click = (page, view, id, cls) => v.clickIn(page, entry(view, id), cls);
const acted = (page, action) => v.acted(page, "singbox-inbounds-view", action);
const submitRefused = (page) => v.submitRefused(page, "#singbox-inbound-submit", "#singbox-inbound-result");

// The ids of the dialog's shown fields.
const shownFields = (page) => page.$$eval("#singbox-inbound-fields input:not([type=checkbox]), #singbox-inbound-fields select",
  (inputs) => inputs.filter((e) => e.offsetParent).map((e) => e.id));


pageTest("singbox_inbounds", async (panel) => {
  plantSingbox(panel);
  makeOpenVpnServer(panel);
  const agent = await startFakeAgent(AGENT_ADDRESS, () => ({ success: true, results: [{ success: true }] }));
  const node = panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, " +
    "show_main_config, display_order, communication_method) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
  ["Amsterdam", AGENT_ADDRESS, "node root pass", "1194", "udp", "online", 1, 0, "direct_tcp"]).lastrowid;

  try {
    await panel.eachView(async (page, view) => {
      const phone = view.name === "phone";
      const token = [];
      const replies = [];
      page.on("request", (r) => {
        const { pathname } = new URL(r.url());
        if (pathname.startsWith("/api/v1/singbox/") || pathname === "/get_nodes") {
          token.push([r.method(), pathname, r.headers()["x-csrftoken"] || ""]);
        }
      });
      page.on("response", (r) => {
        const { pathname } = new URL(r.url());
        if (pathname.startsWith("/api/v1/singbox/") && !pathname.endsWith("/generate_reality_keypair")) {
          replies.push(r.text().catch(() => ""));
        }
      });
      panel.allowStatus(page, 404, "/get_nodes_for_user_management");
      await panel.signInAsAdmin(page);
      const csrf = await page.$eval('meta[name="csrf-token"]', (m) => m.content);
      await openView(page);
      assert.match(await page.title(), /^sing-box inbounds · /);
      assert.equal(await h.text(page, phone ? "#singbox-inbound-cards" : "#singbox-inbound-rows"), "No sing-box inbounds yet.");

      // The create dialog: the suggested port, main ticked, the fields of each type.
      await page.click("#add-singbox-inbound-button");
      await h.shownModal(page, "singbox-inbound-modal");
      await page.waitForSelector('#singbox-inbound-modal[data-ready="new"]');
      assert.equal(await page.$eval("#sb-port", (e) => e.value), "20000");
      assert.deepEqual(await page.$$eval(".sb-inbound-server", (boxes) => boxes.map((b) => [b.value, b.checked,
        b.nextElementSibling.textContent])), [["main", true, "main server"], [`node_${node}`, false, "Node: Amsterdam"]]);
      const common = ["sb-type", "sb-tag", "sb-display-name", "sb-port"];
      assert.deepEqual(await shownFields(page), [...common, "sb-transport", "sb-security"]);
      await page.select("#sb-type", "hysteria2");
      assert.deepEqual(await shownFields(page), [...common, "sb-tls-cert", "sb-tls-key", "sb-hy2-up", "sb-hy2-down",
        "sb-hy2-obfs", "sb-hy2-masquerade"]);
      await page.select("#sb-type", "trojan");
      assert.equal(await page.$eval("#sb-security", (e) => e.value), "tls", "plain Trojan is not offered");
      await page.select("#sb-type", "vless");
      await page.select("#sb-security", "reality");
      assert.deepEqual(await shownFields(page), [...common, "sb-transport", "sb-security", "sb-flow",
        "sb-reality-server-name", "sb-reality-dest", "sb-reality-public-key", "sb-reality-short-ids"]);

      // Refusals: no key pair yet (in the page), a bad tag (the route's), nothing stored.
      assert.equal(await submitRefused(page), "Generate a REALITY key pair first");
      panel.allowStatus(page, 400, "/api/v1/singbox/inbounds");
      await page.click("#sb-reality-generate");
      await page.waitForSelector('#singbox-inbound-modal[data-keys="1"]');
      assert.equal(await page.$eval("#sb-reality-public-key", (e) => e.value), PUBLIC_KEY);
      assert.equal(await page.$eval("#sb-reality-short-ids", (e) => e.value), SHORT_ID);
      assert.match(await h.text(page, "#sb-reality-private-state"), /never shown/);
      await h.fill(page, "#sb-tag", "x");
      assert.equal(await submitRefused(page), "Tag must be 2-50 chars, letters/numbers/-/_ only");
      assert.equal(panel.sql("SELECT COUNT(*) FROM singbox_inbound").rows[0][0], 0);

      // Created on main (and on the node on the phone).
      await h.fill(page, "#sb-tag", TAG);
      await h.fill(page, "#sb-display-name", "Reality NL");
      await h.fill(page, "#sb-reality-server-name", "www.example.com");
      await h.fill(page, "#sb-reality-dest", "www.example.com:443");
      await page.select("#sb-flow", "xtls-rprx-vision");
      if (phone) await page.click(`.sb-inbound-server[value="node_${node}"]`);
      const values = await page.$$eval("#singbox-inbound-form input", (inputs) => inputs.map((e) => e.value));
      assert.equal(values.some((v) => v.includes(PRIVATE_KEY)), false, "the private key is in no field");
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "create", { fullPage: false });
      const sent = agent.bodies.length;
      await page.click("#singbox-inbound-submit");
      await h.hiddenModal(page, "singbox-inbound-modal");
      assert.deepEqual(await v.notice(page), { kind: "success", message: `Inbound ${TAG} created successfully` });
      assert.deepEqual(inboundRow(panel, ["type", "listen_port", "transport", "security", "flow", "reality_private_key",
        "reality_public_key", "reality_short_ids", "reality_server_name", "display_name", "is_active"]),
      { type: "vless", listen_port: 20000, transport: "tcp", security: "reality", flow: "xtls-rprx-vision",
        reality_private_key: PRIVATE_KEY, reality_public_key: PUBLIC_KEY, reality_short_ids: SHORT_ID,
        reality_server_name: "www.example.com", display_name: "Reality NL", is_active: 1 });
      const local = configInbounds(panel).find((i) => i.tag === TAG);
      assert.equal(local.listen_port, 20000);
      assert.equal(local.tls.reality.private_key, PRIVATE_KEY);
      const provisioned = agent.bodies.slice(sent).flatMap((b) => b.commands || [b])
        .filter((c) => c.command === "singbox_inbound_provision").map((c) => c.inbound_definition.tag);
      assert.deepEqual(provisioned, phone ? [TAG] : []);
      const id = inboundRow(panel, ["id"]).id;
      await page.waitForSelector(entry(view, id));
      assert.equal(await h.text(page, `${entry(view, id)} .sb-inbound-type`), "VLESS");
      assert.equal(await h.text(page, `${entry(view, id)} .sb-inbound-port`), "20000");
      assert.equal(await h.text(page, `${entry(view, id)} .sb-inbound-security`), "REALITY");
      assert.equal(await h.text(page, `${entry(view, id)} .sb-inbound-transport`), "tcp");
      assert.equal(await h.text(page, `${entry(view, id)} .sb-inbound-active`), "Active");
      assert.deepEqual(await page.$$eval(`${entry(view, id)} .sb-inbound-servers .badge`, (b) => b.map((e) => e.textContent)),
        phone ? ["main server", "Node: Amsterdam"] : ["main server"]);

      // Edit: the stored values shown, the stored private key kept, a new display name saved.
      await click(page, view, id, "sb-inbound-edit");
      await h.shownModal(page, "singbox-inbound-modal");
      await page.waitForSelector(`#singbox-inbound-modal[data-ready="${id}"]`);
      assert.equal(await page.$eval("#sb-tag", (e) => e.offsetParent), null, "the tag stays");
      assert.deepEqual(await page.$$eval(["#sb-display-name", "#sb-port", "#sb-security", "#sb-flow",
        "#sb-reality-public-key"].join(", "), (inputs) => inputs.map((e) => e.value)),
      ["Reality NL", "20000", "reality", "xtls-rprx-vision", PUBLIC_KEY]);
      assert.match(await h.text(page, "#sb-reality-private-state"), /stored private key is kept/);
      await panel.screenshot(page, "edit", { fullPage: false });
      await h.fill(page, "#sb-display-name", "Reality NL 2");
      await page.click("#singbox-inbound-submit");
      await h.hiddenModal(page, "singbox-inbound-modal");
      assert.deepEqual(await v.notice(page), { kind: "success", message: `Inbound ${TAG} updated` });
      assert.deepEqual(inboundRow(panel, ["display_name", "reality_private_key", "security"]),
        { display_name: "Reality NL 2", reality_private_key: PRIVATE_KEY, security: "reality" });

      // Switched off and on.
      await acted(page, () => click(page, view, id, "sb-inbound-toggle"));
      assert.deepEqual(await v.notice(page), { kind: "success", message: `Inbound ${TAG} deactivated` });
      assert.equal(await h.text(page, `${entry(view, id)} .sb-inbound-active`), "Inactive");
      assert.equal(inboundRow(panel, ["is_active"]).is_active, 0);
      assert.equal(configInbounds(panel).some((i) => i.tag === TAG), false);
      await acted(page, () => click(page, view, id, "sb-inbound-toggle"));
      assert.deepEqual(await v.notice(page), { kind: "success", message: `Inbound ${TAG} activated` });
      assert.equal(await h.text(page, `${entry(view, id)} .sb-inbound-active`), "Active");
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "list");

      // The user dialogs: the inbound offered, a user saved with it, shown ticked in the edit.
      await v.openUsers(page);
      await page.click("#add-user-button");
      await h.shownModal(page, "add-user-modal");
      await page.waitForSelector("#pick-singbox-inbounds:not(.d-none)", { visible: true });
      assert.deepEqual(await page.$$eval("#pick-singbox-inbounds input", (boxes) =>
        boxes.map((b) => [b.value, b.nextElementSibling.textContent])), [[TAG, "Reality NL 2 (vless)"]]);
      const username = `sbuser-${view.name}`;
      await page.type("#add-username", username);
      await page.click("#pick-singbox-inbounds input");
      await page.$eval("#pick-singbox-inbounds", (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
      await panel.screenshot(page, "picker", { fullPage: false });
      await page.click("#add-user-submit");
      await page.waitForSelector("#add-user-result:not(.d-none):not(.alert-info)", { visible: true, timeout: limit(120000) });
      // This root has no wg1 base, so the reply says the new user's WireGuard was not set up.
      assert.equal(await h.text(page, "#add-user-result"), `1 user(s) created. WireGuard was not set up for ${username}: ` +
        "WireGuard is not set up on the main server (it has no wg1_base.conf).");
      assert.deepEqual(JSON.parse(h.userRow(panel, username, ["allowed_singbox_inbounds"]).allowed_singbox_inbounds), [TAG]);
      await v.closeModal(page, "add-user-modal");
      await page.waitForSelector(h.entry(view, username));
      await h.openEdit(page, view, username);
      assert.deepEqual(await page.$$eval("#edit-pick-singbox-inbounds input:checked", (boxes) =>
        boxes.map((b) => [b.value, b.nextElementSibling.textContent])), [[TAG, "Reality NL 2 (vless)"]]);
      await v.closeModal(page, "edit-user-modal");

      // Deleted, confirmed first: off its servers, out of the user's list.
      await openView(page);
      const removing = agent.bodies.length;
      await acted(page, async () => {
        await click(page, view, id, "sb-inbound-delete");
        assert.equal(await h.confirmAction(panel, page), "Delete sing-box inbound");
      });
      assert.deepEqual(await v.notice(page), { kind: "success", message: `Inbound ${TAG} deleted` });
      assert.equal(await page.$(entry(view, id)), null);
      assert.equal(inboundRow(panel, ["id"]), null);
      assert.equal(h.userRow(panel, username, ["allowed_singbox_inbounds"]).allowed_singbox_inbounds, "[]");
      assert.equal(configInbounds(panel).some((i) => i.tag === TAG), false);
      const removed = agent.bodies.slice(removing).flatMap((b) => b.commands || [b])
        .filter((c) => c.command === "singbox_inbound_remove").map((c) => c.inbound_tag);
      assert.deepEqual(removed, phone ? [TAG] : []);

      const seen = [await page.content(), ...(await Promise.all(replies))];
      assert.equal(seen.some((t) => t.includes(PRIVATE_KEY)), false, "the private key is never shown back");
      assert.deepEqual(token.filter(([, , sentToken]) => sentToken !== csrf), [], "every call carries the token");
      assert.ok(token.some(([method]) => method === "DELETE"));
    });
  } finally {
    agent.close();
  }
});
