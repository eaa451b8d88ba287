// How clients reach the main server, in the server settings view: the card says which endpoint
// host (with the OpenVPN port and transport) the profiles carry now, one field holds that host
// and says what it is for, the detected address is shown as what it is and can be taken as the
// endpoint host (confirmed first); a new host is written into the client template and the
// stored profile and told at once, a refused one leaves both as they were, the main server's
// name is saved without moving the endpoint, and a template without an endpoint line is told as
// no endpoint host set.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { openView, replyOf } = require("./settings_view_helpers");

const TEMPLATE = "/etc/openvpn/server/client-common.txt";
const PROFILE = "/root/ovpnfiles/alice.ovpn";
const client = (host) => `client\ndev tun\nproto udp\n${host ? `remote ${host} 1194 udp\n` : ""}`;

pageTest("server_address", async (panel) => {
  fs.mkdirSync(panel.sys("/etc/openvpn/server"), { recursive: true });
  fs.mkdirSync(panel.sys("/root/ovpnfiles"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/openvpn/server/server.conf"), "port 1194\nproto udp\ndev tun\n");
  const remote = (file) => (/^remote .*$/m.exec(fs.readFileSync(panel.sys(file), "utf8")) || [null])[0];
  const settings = () => JSON.parse(fs.readFileSync(panel.sys("/root/settings.json"), "utf8"));
  const now = (page) => page.$eval("#set-endpoint-now", (e) => e.innerText.replace(/\s+/g, " ").trim());
  const valueOf = (page, selector) => page.$eval(selector, (e) => e.value);

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    fs.writeFileSync(panel.sys(TEMPLATE), client("vpn.example.test"));
    fs.writeFileSync(panel.sys(PROFILE), client("vpn.example.test"));
    await panel.signInAsAdmin(page);
    await openView(page);

    // What the profiles carry now, the one field that holds it, the detected address apart.
    assert.equal(await now(page), "The OpenVPN profiles connect to vpn.example.test:1194/UDP now, " +
      "and users' lists give the main server as vpn.example.test.");
    assert.equal(await valueOf(page, "#set-domain"), "vpn.example.test");
    assert.equal(await page.$$eval("#server-settings-view input", (inputs) =>
      inputs.filter((i) => i.value === "vpn.example.test").length), 1, "one field holds the endpoint host");
    assert.deepEqual(await page.$eval("#set-server-ip", (e) => [e.value, e.readOnly]), ["127.0.0.1", true]);
    assert.match(await h.text(page, "#set-domain-help"), /^What every client of the main server connects to: written with the OpenVPN port into the OpenVPN client template and every stored profile/);
    assert.match(await h.text(page, "#set-server-ip-help"), /^The IPv4 address this server sends from, detected as the settings are read/);
    assert.equal(await page.$("#set-tunnel-ip"), null);
    await page.$eval("#set-address-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
    await panel.expectNoStrayText(page, "address card");
    await panel.screenshot(page, "card", { fullPage: false });

    // A refused host changes nothing.
    panel.allowStatus(page, 400, "/update_domain");
    await h.fill(page, "#set-domain", "https://edge.example.test");
    assert.deepEqual(await replyOf(page, "#set-domain-form"),
      { kind: "danger", text: "Please enter ONLY the Domain or IP (Remove http:// or https://)" });
    assert.equal(remote(TEMPLATE), "remote vpn.example.test 1194 udp");
    assert.match(await now(page), /connect to vpn\.example\.test:1194\/UDP now/);

    // A new host: in the template and the profile, and told.
    const host = phone ? "edge-phone.example.test" : "edge.example.test";
    await h.fill(page, "#set-domain", host);
    assert.deepEqual(await replyOf(page, "#set-domain-form"),
      { kind: "success", text: `Endpoint host saved: the profiles and users' lists give ${host} now.` });
    assert.equal(remote(TEMPLATE), `remote ${host} 1194 udp`);
    assert.equal(remote(PROFILE), `remote ${host} 1194 udp`);
    assert.equal(await now(page), `The OpenVPN profiles connect to ${host}:1194/UDP now, ` +
      `and users' lists give the main server as ${host}.`);

    // The main server's name and offer: where the name is used, saved, the endpoint kept.
    assert.match(await h.text(page, "#set-mother-name-help"), /^Users see it for the main server in L2TP and Cisco lists and before its tunnels' names, and it is the server name in downloaded OpenVPN file names\. Its OpenVPN, WireGuard and sing-box entries show their own display names instead/);
    await h.fill(page, "#set-mother-name", `Tehran ${view.name}`);
    assert.deepEqual(await replyOf(page, "#set-main-server-form"),
      { kind: "success", text: `Saved: the main server's name is “Tehran ${view.name}”, and users are offered it.` });
    assert.equal(settings().mother_ovpn_name, `Tehran ${view.name}`);
    assert.equal(await valueOf(page, "#set-mother-name"), `Tehran ${view.name}`);
    await page.$eval("#set-main-server-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
    await panel.screenshot(page, "main-server-saved", { fullPage: false });
    assert.equal(remote(TEMPLATE), `remote ${host} 1194 udp`);
    assert.equal(remote(PROFILE), `remote ${host} 1194 udp`);

    // The detected address as the endpoint host, confirmed first.
    const taken = await replyOf(page, "#set-server-ip-form", undefined, async () => {
      assert.equal(await h.confirmAction(panel, page), "Use the detected address");
    });
    assert.deepEqual(taken, { kind: "success",
      text: "The detected address is the endpoint host now: the profiles and users' lists give 127.0.0.1." });
    assert.equal(remote(TEMPLATE), "remote 127.0.0.1 1194 udp");
    assert.equal(await valueOf(page, "#set-domain"), "127.0.0.1");
    assert.match(await now(page), /connect to 127\.0\.0\.1:1194\/UDP now/);

    // No endpoint line: no host set, the lists' stand-in named.
    fs.writeFileSync(panel.sys(TEMPLATE), client(null));
    const loaded = await page.$eval("#server-settings-view", (v) => Number(v.dataset.loaded));
    await page.click("#server-settings-refresh");
    await page.waitForFunction((n) => Number(document.getElementById("server-settings-view").dataset.loaded) > n, {}, loaded);
    assert.equal(await now(page), "No endpoint host is set: the OpenVPN profiles reach no server, " +
      "and users' lists give the main server as the detected address 127.0.0.1.");
    assert.equal(await valueOf(page, "#set-domain"), "");
    await panel.expectNoStrayText(page, "no endpoint host");
    await page.$eval("#set-address-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
    await panel.screenshot(page, "unset", { fullPage: false });
  });
});
