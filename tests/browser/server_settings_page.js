// The main admin's server settings view, opened from the navigation: filled from the settings
// read (the panel port from the unit, the ban duration, the IPsec key hidden until revealed); an
// extra OpenVPN port's display name saved and cleared; the ban duration saved, refused below 0
// and read back; a TLS pair made with the openssl CLI uploaded (a mismatched pair refused
// first), after which the certificate's name is shown and the panel's restart is seen, then
// removed again (confirmed) on the desktop run; on the phone run the panel port changed, the
// address it will answer at told first; a password form whose two fields differ stopped in the
// page, a refused user name told from the route's notice, and on the phone run a password
// change stored and followed to the page the route names. Opening the view, and its refresh,
// read once; every call of the view carries the CSRF token.
"use strict";
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest, limit } = require("./harness");
const h = require("./user_list_helpers");
const { openView, replyOf } = require("./settings_view_helpers");

const UNIT = "[Unit]\nDescription=panel\n\n[Service]\nEnvironment=PANEL_PORT=2053\n" +
  "Environment=ADMIN_USERNAME=admin\nExecStart=/usr/local/bin/tarvocore\n";
const RESTART = "systemctl restart tarvocore.service";

// A self-signed pair for `name` in `folder`: { cert, key } paths.
function makePair(folder, name) {
  const cert = path.join(folder, `${name}.crt`);
  const key = path.join(folder, `${name}.key`);
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
    "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", `/CN=${name}`], { stdio: "pipe", timeout: limit(60000) });
  return { cert, key };
}

const restartCount = (panel) => panel.standinCalls().filter((l) => l === RESTART).length;

// Waits until the panel's restart after `what` was asked of the service manager (a few seconds
// after the reply).
function restarted(panel, before, what) {
  return panel.eventually(`the panel's restart after ${what}`, () => restartCount(panel) !== before);
}

const valueOf = (page, selector) => page.$eval(selector, (e) => e.value);

pageTest("server_settings", async (panel) => {
  const unit = panel.sys("/etc/systemd/system/tarvocore.service");
  fs.mkdirSync(path.dirname(unit), { recursive: true });
  fs.writeFileSync(unit, UNIT, { mode: 0o600 });
  const pairs = fs.mkdtempSync(path.join(panel.sys("/tmp"), "pairs-"));
  const good = makePair(pairs, "panel.example.test");
  const other = makePair(pairs, "other.example.test");
  const sslDir = panel.sys("/etc/ssl/tarvocore");
  const settings = () => JSON.parse(fs.readFileSync(panel.sys("/root/settings.json"), "utf8"));
  const { lastrowid: portId } = panel.sql("INSERT INTO port_protocol (public_port, protocol, " +
    "management_port, is_active, display_name) VALUES (443, 'tcp', 7811, 1, 'Office')");
  panel.sql("INSERT INTO port_server_association (port_id, server_identifier) VALUES (?, 'main')", [portId]);
  const portName = () => panel.sql("SELECT display_name FROM port_protocol WHERE id = ?", [portId]).rows[0][0];

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    await panel.signInAsAdmin(page);
    const sent = [];
    const asked = [];
    page.on("request", (r) => {
      if (r.method() !== "GET") sent.push([r.method(), new URL(r.url()).pathname, r.headers()["x-csrftoken"] || ""]);
      else if (r.resourceType() === "fetch") asked.push(new URL(r.url()).pathname);
    });
    const csrf = await page.$eval('meta[name="csrf-token"]', (m) => m.content);
    // Opening the view reads every card's values in one call (the figures of the users' view
    // read on their own).
    const own = (paths) => paths.filter((p) => p !== "/get_dashboard_stats");
    asked.length = 0;
    await openView(page);
    await page.waitForSelector("#set-maintenance-card[data-resumed]");
    await page.waitForFunction(() => document.getElementById("set-backup-card").dataset.scheduleRead);
    assert.deepEqual(own(asked), ["/get_server_settings_view"]);
    asked.length = 0;
    const loaded = await page.$eval("#server-settings-view", (v) => Number(v.dataset.loaded));
    await page.click("#server-settings-refresh");
    await page.waitForFunction((n) => Number(document.getElementById("server-settings-view").dataset.loaded) > n, {}, loaded);
    assert.deepEqual(own(asked), ["/get_server_settings_view"], "a refresh reads once");
    assert.equal(await page.$eval("#users-view", (e) => e.classList.contains("d-none")), true);
    assert.match(await page.title(), /^Server settings · /);

    // Filled from the settings read; the IPsec key hidden until asked for.
    assert.equal(await valueOf(page, "#set-panel-port"), "2053");
    assert.equal(await h.text(page, "#set-panel-port-where"), `http://127.0.0.1:2053/`);
    assert.equal(await valueOf(page, "#set-wg1-port"), "51821");
    assert.equal(await valueOf(page, "#set-cisco-port"), "4443");
    assert.equal(await h.text(page, "#set-tls-name"), "127.0.0.1");
    const psk = settings().l2tp_default_psk;
    assert.ok(psk && psk.length > 8, "the default key was made");
    assert.deepEqual(await page.$eval("#set-psk", (e) => [e.type, e.value]), ["password", psk]);
    await page.click("#set-psk-reveal");
    assert.equal(await page.$eval("#set-psk", (e) => e.type), "text");
    await page.click("#set-psk-reveal");
    assert.equal(await page.$eval("#set-psk", (e) => e.type), "password");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "view");

    // An extra port's display name, saved and read back (cleared with blanks on the phone).
    const portForm = `.set-port-name-form[data-port-id="${portId}"]`;
    assert.equal(await valueOf(page, `${portForm} input`), phone ? "Office 443" : "Office");
    assert.match(await h.text(page, `${portForm} label`), /^443\/TCP\s*main server$/);
    await h.fill(page, `${portForm} input`, phone ? "   " : "Office 443");
    assert.deepEqual(await replyOf(page, portForm), { kind: "success", text: phone
      ? "The extra port 443/TCP has no display name of its own now." : "Users see the extra port 443/TCP as “Office 443” now." });
    assert.equal(portName(), phone ? null : "Office 443");
    assert.equal(await valueOf(page, `${portForm} input`), phone ? "" : "Office 443");
    // The display names' confirmations say what users see now (an empty wg1 name is the default).
    await h.fill(page, "#set-main-openvpn-name", `Tehran ${view.name}`);
    assert.deepEqual(await replyOf(page, "#set-main-openvpn-name-form"),
      { kind: "success", text: `Users see main server's OpenVPN as “Tehran ${view.name}” now.` });
    await h.fill(page, "#set-wg1-name", "");
    assert.deepEqual(await replyOf(page, "#set-wg1-name-form"),
      { kind: "success", text: "Users see WireGuard (wg1) as “WireGuard Default” now." });

    // The ban duration: refused below 0, then saved and read back.
    panel.allowStatus(page, 400, "/save_cheater_settings");
    await h.fill(page, "#set-ban-minutes", "-1");
    assert.deepEqual(await replyOf(page, "#set-ban-form"), { kind: "danger", text: "Duration cannot be negative." });
    const minutes = phone ? "30" : "15";
    await h.fill(page, "#set-ban-minutes", minutes);
    assert.deepEqual(await replyOf(page, "#set-ban-form"),
      { kind: "success", text: `Ban duration saved: ${minutes} minutes.` });
    assert.equal(settings().cheater_ban_duration_minutes, Number(minutes));
    await h.fill(page, "#set-ban-minutes", "");
    await page.click("#server-settings-refresh");
    await page.waitForFunction((m) => document.getElementById("set-ban-minutes").value === m, {}, minutes);

    // A mismatched pair is refused and nothing is written; the pair is installed and the panel restarts.
    panel.allowStatus(page, 400, "/upload_ssl");
    await (await page.$("#set-tls-cert")).uploadFile(good.cert);
    await (await page.$("#set-tls-key")).uploadFile(other.key);
    const refused = await replyOf(page, "#set-tls-form");
    assert.equal(refused.kind, "danger");
    assert.match(refused.text, /^Certificate and key do not match: /);
    assert.equal(fs.existsSync(path.join(sslDir, "cert.pem")), false);
    await (await page.$("#set-tls-key")).uploadFile(good.key);
    const restarts = restartCount(panel);
    assert.deepEqual(await replyOf(page, "#set-tls-form"),
      { kind: "success", text: "SSL certificate and key uploaded successfully" });
    assert.deepEqual(fs.readFileSync(path.join(sslDir, "cert.pem")), fs.readFileSync(good.cert));
    assert.deepEqual(fs.readFileSync(path.join(sslDir, "key.pem")), fs.readFileSync(good.key));
    assert.equal(fs.statSync(path.join(sslDir, "key.pem")).mode & 0o777, 0o600);
    assert.equal(await h.text(page, "#set-tls-name"), "panel.example.test");
    assert.deepEqual(await page.$$eval("#set-tls-form input[type=file]", (inputs) => inputs.map((i) => i.files.length)), [0, 0]);
    await restarted(panel, restarts, "the upload");
    const keyText = fs.readFileSync(good.key, "utf8").split("\n")[1];
    assert.equal((await page.content()).includes(keyText), false, "the private key is not shown");

    if (!phone) {
      // Removed again, confirmed first; the name falls back to the address.
      const before = restartCount(panel);
      const reply = await replyOf(page, "#set-tls-form", "#set-tls-remove-manual", async () => {
        assert.equal(await h.confirmAction(panel, page), "Remove the uploaded certificate");
      });
      assert.deepEqual(reply, { kind: "success", text: "Manual SSL certificate removed successfully" });
      assert.equal(fs.existsSync(path.join(sslDir, "cert.pem")), false);
      assert.equal(await h.text(page, "#set-tls-name"), "127.0.0.1");
      await restarted(panel, before, "the removal");
    } else {
      // The panel port: where it will answer is told before the change, which is confirmed.
      await h.fill(page, "#set-panel-port", "8443");
      assert.equal(await h.text(page, "#set-panel-port-where"), "http://127.0.0.1:8443/");
      const reply = await replyOf(page, "#set-panel-port-form", undefined, async () => {
        await h.shownModal(page, "confirm-modal");
        assert.match(await h.text(page, "#confirm-body"), /http:\/\/127\.0\.0\.1:8443\//);
        assert.equal(await h.confirmAction(panel, page), "Change the panel port");
      });
      assert.deepEqual(reply, { kind: "success",
        text: "Panel port saved: 8443. The panel restarts and then answers at http://127.0.0.1:8443/." });
      assert.match(fs.readFileSync(unit, "utf8"), /^Environment=PANEL_PORT=8443$/m);
      assert.equal(await valueOf(page, "#set-panel-port"), "8443");
    }

    // The sign-in: two different passwords never leave the page; a user name the panel refuses
    // is told in the card from the route's notice, the unit unchanged and the page kept.
    await h.fill(page, "#set-password", "first secret");
    await h.fill(page, "#set-password-again", "other secret");
    assert.deepEqual(await replyOf(page, "#set-password-form"), { kind: "warning", text: "Passwords don't match!" });
    const unitText = fs.readFileSync(unit, "utf8");
    await h.fill(page, "#set-username", "new admin");
    assert.deepEqual(await replyOf(page, "#set-username-form"),
      { kind: "danger", text: "New username cannot be empty or contain control characters!" });
    assert.equal(fs.readFileSync(unit, "utf8"), unitText);
    assert.equal(new URL(page.url()).hash, "#server-settings");

    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "saved");
    if (phone) {
      // A password change: stored as its digest, told, and the page goes where the route sent it.
      await h.fill(page, "#set-password", "new secret");
      await h.fill(page, "#set-password-again", "new secret");
      const left = page.waitForNavigation({ waitUntil: "load" });
      assert.deepEqual(await replyOf(page, "#set-password-form"),
        { kind: "success", text: "Password changed! Panel will reload with new credentials." });
      const digest = crypto.createHash("sha256").update("new secret").digest("hex");
      assert.match(fs.readFileSync(unit, "utf8"), new RegExp(`^Environment=ADMIN_PASSWORD=${digest}$`, "m"));
      await left;
      assert.notEqual(new URL(page.url()).hash, "#server-settings");
    }
    assert.ok(sent.length >= 5);
    assert.deepEqual(sent.filter(([, , token]) => token !== csrf), [], "every change carries the token");
  });
});
