// The download-options dialog of the user list, opened from a user's row menu on a desktop and
// from its card on a phone: the subscription address with copy and QR, the OpenVPN servers with
// their ports' profiles and ZIP bundles and the multi-server profile (each button saves the
// real file), the L2TP and Cisco credentials and servers, the WireGuard configuration link
// (whose button saves the configuration file) and the sing-box share link with copy and QR; a
// profile the panel cannot make told under its entry; the dialog's message when the options
// cannot be gathered; and the same profile saved from the user's own page by the token alone.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const UUID = "0b6f3c52-8d1e-4b7a-9c3d-2f4e5a6b7c8d";
const { PICKER_ROUTES } = h;

// The main server's OpenVPN and IPsec files, its names, one extra OpenVPN port and a sing-box
// inbound offered on it.
function plantMainServer(panel) {
  h.plantOpenVpnMain(panel);
  fs.writeFileSync(panel.sys("/etc/ipsec.secrets"), ': PSK "shared-secret-42"\n');
  // The main server runs L2TP, Cisco and WireGuard too.
  h.setUpOnMain(panel, ["l2tp", "cisco", "wireguard"]);
  const settingsFile = panel.sys("/root/settings.json");
  const settings = fs.existsSync(settingsFile) ? JSON.parse(fs.readFileSync(settingsFile, "utf8")) : {};
  fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, mother_ovpn_name: "Tehran",
    wg1_display_name: "WG Main",
    multi_server_config: { enabled: true, selected_servers: ["main_config_0_1194_udp"] } }));
  const { lastrowid: portId } = panel.sql("INSERT INTO port_protocol (public_port, protocol, " +
    "management_port, is_active, display_name) VALUES (443, 'tcp', 7811, 1, 'Office')");
  panel.sql("INSERT INTO port_server_association (port_id, server_identifier) VALUES (?, 'main')", [portId]);
  const { lastrowid: inboundId } = panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, " +
    "security, is_active, is_default, display_name) VALUES ('vless-main', 'vless', 8443, 'none', 1, 0, 'Fast lane')");
  panel.sql("INSERT INTO singbox_server_association (inbound_id, server_identifier) VALUES (?, 'main')",
    [inboundId]);
}

const baseProfile = (panel) => panel.sys("/root/ovpnfiles/alice.ovpn");

// The user's own stored profile, from which every download is made.
function plantProfile(panel) {
  fs.mkdirSync(panel.sys("/root/ovpnfiles"), { recursive: true });
  fs.writeFileSync(baseProfile(panel), "client\ndev tun\nproto udp\nremote vpn.example.test 1194\n" +
    "<ca>\nCA-OF-TEST\n</ca>\n");
}

async function openOptions(page, view, username) {
  await h.rowMenu(page, view, username, "Download options");
  await h.shownModal(page, "download-modal");
  await page.waitForSelector("#download-modal[data-loaded]");
}

const fieldValue = (page, section, n = 0) => page.$$eval(
  `#download-sections [data-section="${section}"] .download-link input`, (inputs, i) => inputs[i].value, n);

pageTest("user_download", async (panel) => {
  plantMainServer(panel);
  plantProfile(panel);
  h.addUser(panel, "alice", {
    token_salt: "salt-alice", enable_openvpn: 1, enable_l2tp: 1, l2tp_password: "l2tp-pass-alice",
    enable_wg1: 1, wg1_private_key: "cHJpdmF0ZS1rZXktb2YtYWxpY2UtZm9yLXRlc3Q=",
    wg1_public_key: "cHVibGljLWtleS1vZi1hbGljZS1mb3ItdGVzdHM=", wg1_ip: "10.201.0.9",
    enable_cisco: 1, cisco_password: "cisco-pass-alice", enable_singbox: 1, allowed_singbox_inbounds: '["vless-main"]', singbox_uuid: UUID,
    singbox_password: "sb-pass-alice",
  });
  // A WireGuard instance of the user's whose row cannot be read (a date that is no date, from a
  // hand edit): the options cannot be gathered.
  panel.sql("INSERT INTO wireguard_instance (name, port, subnet, is_active, created_at) VALUES (?, ?, ?, 1, ?)",
    ["wg9", 51829, "10.209.0.0/24", "garbage"]);
  h.addUser(panel, "broken", { allowed_wg_instances: '["wg9"]' });
  const token = h.subscriptionToken(panel, "alice", "salt-alice");

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    await page.browserContext().overridePermissions(panel.base, ["clipboard-read", "clipboard-write",
      "clipboard-sanitized-write"]);
    await panel.signInAsAdmin(page);
    await openOptions(page, view, "alice");
    assert.equal(await page.$eval("#download-modal", (m) => m.dataset.loaded), "alice");
    assert.equal(await h.text(page, "#download-title"), "Download options of alice");
    const shown = await page.$$eval("#download-sections [data-section]", (s) => s.map((e) => e.dataset.section));
    assert.deepEqual(shown, ["subscription", "singbox-vless-main", "wg1", "openvpn", "l2tp", "cisco"]);
    // Every section, and nothing after them: no script leftover reads null.
    assert.equal(await page.$$eval("#download-sections > :not(section)", (e) => e.length), 0);
    assert.equal(await page.$eval("#download-sections .download-nothing", () => true).catch(() => false), false);
    await panel.expectNoStrayText(page, "download dialog");

    // The subscription address leads to the user's page on this panel.
    assert.equal(await fieldValue(page, "subscription"), panel.url(`/sub/${token}/alice`));

    // OpenVPN: the main server with its own port and the extra one.
    const openvpn = '#download-sections [data-section="openvpn"]';
    assert.match(await h.text(page, openvpn), /Tehran/);
    const ports = await page.$$eval(`${openvpn} .download-port`, (chips) => chips.map((c) => c.textContent));
    assert.ok(ports.includes("1194/UDP"), `ports: ${ports}`);
    assert.ok(ports.includes("Office · 443/TCP"), `ports: ${ports}`);
    // Each port is the profile's download, with the user's token so the link works for the user.
    const hrefs = await page.$$eval(`${openvpn} a.download-port`, (links) => links.map((a) => a.getAttribute("href")));
    assert.ok(hrefs.includes(`/download_specific_ovpn/alice/main_config/0/443/tcp?token=${token}`), `links: ${hrefs}`);

    // The port's button saves the profile for that port, named by the file-name format.
    const office = `${openvpn} .download-profile-group:has(a[href*="/443/tcp"])`;
    const profile = await h.savedFile(page, `${office} a.download-port`);
    assert.equal(profile.name, "alice_Tehran.ovpn");
    assert.deepEqual([...profile.bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const profileText = profile.bytes.toString("utf8").slice(1);
    assert.match(profileText, /^client\n/);
    assert.match(profileText, /^remote vpn\.example\.test 443$/m);
    assert.match(profileText, /^setenv FRIENDLY_NAME "/m);
    // Its ZIP: made by the panel, then saved from the signed link it answers.
    const zip = await h.savedFile(page, `${office} .download-zip`);
    assert.equal(zip.name, "alice_Tehran.zip");
    assert.equal(zip.bytes.subarray(0, 4).toString("latin1"), "PK\x03\x04");
    assert.ok(zip.bytes.includes(Buffer.from("alice_Tehran.ovpn")), "the member is the profile");
    // Every server in one profile, and its ZIP.
    const multi = `${openvpn} .download-profile-group:has(.download-multi)`;
    const multiProfile = await h.savedFile(page, `${multi} .download-multi`);
    assert.equal(multiProfile.name, "alice_multi_server.ovpn");
    assert.match(multiProfile.bytes.toString("utf8"), /\nremote-random\n<connection>\n {2}remote \S+ 1194\n {2}proto udp\n<\/connection>\n/);
    assert.equal((await h.savedFile(page, `${multi} .download-zip`)).name, "alice_multi_server.zip");
    assert.equal(await page.$$eval(`${openvpn} [data-busy], ${openvpn} .download-action-error`, (e) => e.length), 0);

    // A profile the panel cannot make (its base file is gone): told under the entry, the page stays.
    fs.rmSync(baseProfile(panel));
    panel.allowStatus(page, 404, "/download_specific_ovpn/alice/");
    await page.click(`${office} a.download-port`);
    await page.waitForSelector(`${openvpn} .download-action-error`, { visible: true });
    assert.match(await h.text(page, `${openvpn} .download-action-error`), /not found|status 404/i);
    assert.equal(await page.$eval(`${office} a.download-port`, (a) => a.getAttribute("aria-disabled")), "false");
    await panel.screenshot(page, "profile-failed", { fullPage: false });
    plantProfile(panel);

    // L2TP: the credentials, the key of the IPsec secrets and the server's address.
    const l2tp = await page.$$eval('#download-sections [data-section="l2tp"] .download-copy',
      (buttons) => buttons.map((b) => b.dataset.copy));
    assert.deepEqual(l2tp, ["alice", "l2tp-pass-alice", "shared-secret-42", "vpn.example.test"]);
    const cisco = await page.$$eval('#download-sections [data-section="cisco"] .download-copy',
      (buttons) => buttons.map((b) => b.dataset.copy));
    assert.deepEqual(cisco, ["alice", "cisco-pass-alice", "vpn.example.test:4443"]);

    // WireGuard: the configuration link of the main server's endpoint, under wg1's name.
    assert.match(await h.text(page, '#download-sections [data-section="wg1"] h3'), /^WG Main$/);
    assert.equal(await fieldValue(page, "wg1"), panel.url(`/download_wg1/${token}/alice/main/main`));
    const saved = await h.savedFile(page, '#download-sections [data-section="wg1"] .download-file');
    // The name wg-quick takes as an interface name (15 characters), whichever name the browser reads.
    assert.equal(saved.name, "alice-Tehran-WG.conf");
    const wg1 = saved.bytes.toString("utf8");
    assert.match(wg1, /^\[Interface\]\nPrivateKey = cHJpdmF0ZS1rZXktb2YtYWxpY2UtZm9yLXRlc3Q=\n/);
    assert.match(wg1, /\nEndpoint = vpn\.example\.test:51821\n/);

    // sing-box: the share link with the user's UUID; copy puts it on the clipboard.
    const singbox = '#download-sections [data-section="singbox-vless-main"]';
    const link = await fieldValue(page, "singbox-vless-main");
    assert.equal(link, `vless://${UUID}@vpn.example.test:8443?type=tcp&security=none#alice-Fast%20lane`);
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "dialog", { fullPage: false });
    await page.click(`${singbox} .download-copy`);
    await page.waitForSelector(`${singbox} .download-copy[data-copied]`);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);

    // Its QR code opens under it, drawn, and fits the dialog.
    await page.click(`${singbox} .download-qr-toggle`);
    await page.waitForSelector(`${singbox} canvas.download-qr-code`, { visible: true });
    const drawn = await page.$eval(`${singbox} canvas.download-qr-code`, (c) => c.width > 100 &&
      c.getContext("2d").getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 0 && v < 50));
    assert.ok(drawn, "the QR code is drawn");
    await panel.expectInViewport(page, `${singbox} canvas.download-qr-code`, { whole: true });
    assert.equal(await page.$eval(`${singbox} .download-qr-toggle`, (b) => b.getAttribute("aria-expanded")), "true");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "qr", { fullPage: false });

    // The subscription address's QR code, then closing.
    await page.click('#download-sections [data-section="subscription"] .download-qr-toggle');
    await page.waitForSelector('[data-section="subscription"] canvas.download-qr-code', { visible: true });
    await page.click("#download-modal .modal-footer [data-bs-dismiss=modal]");
    await h.hiddenModal(page, "download-modal");

    // A user whose options cannot be gathered: the dialog says so, with nothing half shown.
    panel.allowStatus(page, 500, "/get_download_options/broken");
    await openOptions(page, view, "broken");
    assert.equal(await page.$eval("#download-modal", (m) => m.dataset.loaded), "failed");
    await page.waitForSelector("#download-error", { visible: true });
    assert.match(await h.text(page, "#download-error"), /status 500/);
    assert.equal(await page.$$eval("#download-sections > *", (s) => s.length), 0);
    assert.equal(await page.$eval("#download-loading", (e) => e.classList.contains("d-none")), true);
    await panel.expectNoStrayText(page, "failed download dialog");
    await panel.screenshot(page, "failed", { fullPage: false });
    await page.click("#download-modal .btn-close");
    await h.hiddenModal(page, "download-modal");

    // The user's own page, without any session: its profile button saves the profile through
    // the user's token.
    const visitor = await panel.open(view);
    try {
      await panel.goto(visitor, `/sub/${token}/alice`);
      await visitor.waitForSelector("body[data-loaded=true]");
      const own = await h.savedFile(visitor, 'a[href*="/download_specific_ovpn/alice/main_config/0/443/tcp?token="]');
      assert.equal(own.name, "alice_Tehran.ovpn");
      assert.match(own.bytes.toString("utf8"), /^\uFEFFclient\n/);
      panel.expectNoErrors(visitor);
    } finally {
      await visitor.browserContext().close();
    }
  });
});
