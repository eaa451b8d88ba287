// The download dialog gives every protocol a user has on either its downloads or one line saying
// why there are none: OpenVPN, Cisco and WireGuard of a user whose main server runs only OpenVPN,
// and OpenVPN and sing-box of a user whose owner may hand out no server, with no inbound active.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const PICKER_ROUTES = ["/get_nodes_for_user_management", "/api/v1/wireguard/active_instances",
  "/api/v1/singbox/active_inbounds"];

// Each section of the open dialog but the subscription's: its id and its one line of reason, or
// null where it lists something to use.
function sections(page) {
  return page.$$eval("#download-sections [data-section]", (all) => all
    .filter((s) => s.dataset.section !== "subscription")
    .map((s) => [s.dataset.section, s.querySelector(".download-no-server")
      ? s.querySelector(".download-no-server").textContent : null]));
}

async function openOptions(page, view, username) {
  await h.rowMenu(page, view, username, "Download options");
  await h.shownModal(page, "download-modal");
  await page.waitForSelector("#download-modal[data-loaded]");
}

async function closeOptions(page) {
  await page.click("#download-modal .btn-close");
  await h.hiddenModal(page, "download-modal");
}

pageTest("user_download_reasons", async (panel) => {
  fs.mkdirSync(panel.sys("/etc/openvpn/server"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/openvpn/server/server.conf"), "port 1194\nproto udp\ndev tun\n");
  fs.writeFileSync(panel.sys("/etc/openvpn/server/client-common.txt"),
    "client\ndev tun\nproto udp\nremote vpn.example.test 1194\n");
  h.addUser(panel, "mixed", { enable_openvpn: 1, enable_cisco: 1, enable_wg1: 1, cisco_password: "pw" });
  const shut = panel.createSubAdmin({ username: "no-servers", allowed_servers: "[]" });
  h.addUser(panel, "boxed", { sub_admin_id: shut.id, enable_openvpn: 1, enable_singbox: 1 });
  const why = (name) => `No server offers ${name} to this user, so it has no address to connect to.`;

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    await panel.signInAsAdmin(page);
    await h.listReady(page);
    await openOptions(page, view, "mixed");
    assert.deepEqual(await sections(page), [["openvpn", null], ["wg1", why("WireGuard Default")],
      ["cisco", why("Cisco AnyConnect")]]);
    assert.ok(await page.$("#download-sections [data-section=openvpn] .download-port"), "OpenVPN's profiles");
    assert.equal(await page.$("#download-sections .download-nothing"), null, "something works");
    await panel.expectNoStrayText(page, "download dialog");
    await panel.screenshot(page, "mixed", { fullPage: false });
    await closeOptions(page);

    await panel.goto(page, `/?view_as_admin=${shut.id}`);
    await h.listReady(page);
    await openOptions(page, view, "boxed");
    assert.deepEqual(await sections(page), [
      ["singbox", "No active sing-box inbound is open to this user, so it has nothing to connect to."],
      ["openvpn", why("OpenVPN")]]);
    assert.match(await h.text(page, "#download-sections .download-nothing"), /^No server offers this user's protocols/);
    await panel.expectNoStrayText(page, "download dialog");
    await panel.screenshot(page, "boxed", { fullPage: false });
    await closeOptions(page);
  });
});
