// The main admin's settings dialog, opened from the navigation: the OpenVPN transport switch on
// fixture files with the recording systemctl, offering the main server, its display name
// (a form that comes back with the panel's notice), the admin path control filled from the
// stored settings; then signing out.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const SERVER_CONF = "port 1194\n  proto udp # transport\ndev tun\nexplicit-exit-notify 2\nverb 3";
const PROFILE = "client\ndev tun\nproto udp\nremote vpn.example.test 1194\n";
const RESTART = "systemctl restart openvpn-server@server.service";

pageTest("settings", async (panel) => {
  const server = panel.sys("/etc/openvpn/server");
  fs.mkdirSync(server, { recursive: true });
  fs.writeFileSync(`${server}/server.conf`, SERVER_CONF, { mode: 0o600 });
  fs.writeFileSync(`${server}/client-common.txt`, PROFILE);
  fs.mkdirSync(panel.sys("/root/ovpnfiles"), { recursive: true });
  fs.writeFileSync(panel.sys("/root/ovpnfiles/guest.ovpn"), PROFILE);
  const read = (file) => fs.readFileSync(file, "utf8");
  const settingsFile = panel.sys("/root/settings.json");
  const settings = () => (fs.existsSync(settingsFile) ? JSON.parse(read(settingsFile)) : {});

  await panel.eachView(async (page, view) => {
    await panel.signInAsAdmin(page);
    await h.openSettings(page);
    await panel.expectInViewport(page, "#settings-modal .modal-content");
    await panel.expectInViewport(page, "#transport-save");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "dialog");

    // The transport: the other one than in force, rewritten and restarted.
    const current = await h.text(page, "#transport-current");
    const target = current === "UDP" ? "tcp" : "udp";
    assert.equal(await page.$eval(`#transport-${current.toLowerCase()}`, (e) => e.checked), true);
    const restartsBefore = panel.standinCalls().filter((l) => l === RESTART).length;
    await page.click(`label[for=transport-${target}]`);
    await page.click("#transport-save");
    await page.waitForSelector("#transport-reply .alert-success", { visible: true });
    assert.equal(await h.text(page, "#transport-reply"), `OpenVPN transport switched to ${target.toUpperCase()}: ` +
      "the server configuration and every stored profile use it now, and OpenVPN was restarted.");
    assert.equal(await h.text(page, "#transport-current"), target.toUpperCase());
    const conf = read(`${server}/server.conf`).split("\n");
    assert.ok(conf.includes(`proto ${target}`), conf.join("|"));
    assert.equal(conf.includes("explicit-exit-notify"), target === "udp", conf.join("|"));
    assert.match(read(`${server}/client-common.txt`), new RegExp(`^proto ${target}$`, "m"));
    assert.match(read(panel.sys("/root/ovpnfiles/guest.ovpn")), new RegExp(`^proto ${target}$`, "m"));
    assert.equal(panel.standinCalls().filter((l) => l === RESTART).length, restartsBefore + 1);
    assert.equal(fs.statSync(`${server}/server.conf`).mode & 0o777, 0o600, "the mode is kept");
    await panel.screenshot(page, "transport");

    // Offering the main server, saved as it is switched.
    assert.equal(await page.$eval("#show-main-server", (e) => e.checked), settings().show_mother_main_config !== false);
    await page.click("#show-main-server");
    await page.waitForFunction(() => document.getElementById("show-main-server-reply").textContent !== "");
    assert.equal(await h.text(page, "#show-main-server-reply"), "Saved: users are not offered the main server.");
    assert.equal(settings().show_mother_main_config, false);
    await page.click("#show-main-server");
    await page.waitForFunction(() => /are offered/.test(document.getElementById("show-main-server-reply").textContent));
    assert.equal(settings().show_mother_main_config, true);

    // The admin path control holds the stored values.
    assert.equal(await page.$eval("#admin-path-input", (e) => e.value), "admin-panel");
    assert.equal(await page.$eval("#admin-path-enabled", (e) => e.checked), false);

    // The name: captioned with where it is used, as on the server settings view.
    assert.match(await h.text(page, "#main-server-name-help"), /^Users see it for the main server in L2TP and Cisco lists/);
    assert.equal(await h.text(page, 'label[for="main-server-name"]'), "Name");
    // The form comes back to the list with the panel's notice.
    const name = `Main ${view.name}`;
    await page.$eval("#main-server-name", (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
    await h.fill(page, "#main-server-name", `  ${name} `);
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click("#main-server-name-save")]);
    assert.equal(new URL(page.url()).pathname, "/");
    assert.equal(await h.text(page, ".alert-success"), "Mother OVPN name updated successfully");
    assert.equal(settings().mother_ovpn_name, name);
    await h.openSettings(page);
    assert.equal(await page.$eval("#main-server-name", (e) => e.value), name);
    await page.click("#settings-modal .btn-close");
    await h.hiddenModal(page, "settings-modal");

    // Signing out.
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), h.navClick(page, "#sign-out")]);
    assert.equal(new URL(page.url()).pathname, "/login");
    assert.equal(await h.text(page, ".alert-info"), "Logged out successfully.");
    await panel.screenshot(page, "signed-out");
    await panel.goto(page, "/");
    assert.equal(new URL(page.url()).pathname, "/login", "the session has ended");
  });
});
