// The server settings view's cards for the panel's own pages: the subscription address and
// port (the port's firewall redirect seen in the stand-ins' calls, a reserved port refused),
// the page switches and the calendar saved as they change, the session lifetime refused above
// a year and saved, the support contact, and the ocserv editor loading, editing and saving the
// main server's file (confirmed; ocserv restarted) and a node's (over the sshpass stand-in).
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { openView, replied, replyOf } = require("./settings_view_helpers");

const UNIT = "[Unit]\nDescription=panel\n\n[Service]\nEnvironment=PANEL_PORT=2053\n" +
  "Environment=ADMIN_USERNAME=admin\nExecStart=/usr/local/bin/tarvocore\n";
const CONF = "/etc/ocserv/ocserv.conf";

// Changes a switch or a choice of the switches card; its reply.
async function switchTo(page, selector, value) {
  const before = await page.$eval("#set-switches-form", (f) => Number(f.dataset.replied || 0));
  if (typeof value === "boolean") {
    if ((await page.$eval(selector, (e) => e.checked)) !== value) await page.click(selector);
  } else {
    await page.select(selector, value);
  }
  return replied(page, "#set-switches-form", before);
}

pageTest("web_settings", async (panel) => {
  const unit = panel.sys("/etc/systemd/system/tarvocore.service");
  fs.mkdirSync(path.dirname(unit), { recursive: true });
  fs.writeFileSync(unit, UNIT, { mode: 0o600 });
  fs.mkdirSync(panel.sys("/etc/ocserv"), { recursive: true });
  const settings = () => JSON.parse(fs.readFileSync(panel.sys("/root/settings.json"), "utf8"));
  panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, " +
    "show_main_config, display_order, communication_method) " +
    "VALUES ('Frankfurt edge', '127.1.9.31', 'x', '1300', 'tcp', 'online', 0, 0, 'wireguard')");

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    fs.writeFileSync(panel.sys(CONF), "tcp-port = 443\nauth = \"plain\"\n", { mode: 0o640 });
    await panel.signInAsAdmin(page);
    await openView(page);

    // Filled from the settings read.
    assert.equal(await page.$eval("#set-session-hours", (e) => e.value), phone ? "48" : "24");
    assert.equal(await page.$eval("#set-sub-protocol", (e) => e.value), phone ? "https" : "http");

    // The subscription address and port.
    await h.fill(page, "#set-sub-domain", " Sub.Example.test ");
    await page.select("#set-sub-protocol", "https");
    assert.deepEqual(await replyOf(page, "#set-sub-address-form"),
      { kind: "success", text: "Subscription settings updated successfully." });
    assert.equal(settings().subscription_domain, "Sub.Example.test");
    assert.equal(settings().subscription_protocol, "https");
    panel.allowStatus(page, 409, "/update_subscription_port");
    await h.fill(page, "#set-sub-port", "22");
    assert.deepEqual(await replyOf(page, "#set-sub-port-form"), { kind: "danger", text: "Port 22 is reserved system port." });
    await h.fill(page, "#set-sub-port", phone ? "" : "2096");
    assert.deepEqual(await replyOf(page, "#set-sub-port-form"), phone
      ? { kind: "success", text: "Subscription port removed. Links will use panel port." }
      : { kind: "success", text: "Subscription port set to 2096. Traffic redirected to 2053." });
    if (!phone) {
      assert.equal(settings().subscription_port, "2096");
      assert.ok(panel.standinCalls().includes("iptables -I INPUT -p tcp --dport 2096 -j ACCEPT"));
      assert.ok(panel.standinCalls().includes("ufw allow 2096/tcp"));
      assert.equal(await page.$eval("#set-sub-port", (e) => e.value), "2096");
    } else {
      assert.equal("subscription_port" in settings(), false);
    }

    // The switches, each saved as it changes.
    assert.deepEqual(await switchTo(page, "#set-sub-lang", "fa"), { kind: "success", text: "Default subscription language saved." });
    assert.deepEqual(await switchTo(page, "#set-calendar", "jalali"), { kind: "success", text: "Calendar system updated." });
    assert.deepEqual(await switchTo(page, "#set-dynamic-zip", !phone), { kind: "success", text: "Dynamic ZIP setting updated." });
    assert.deepEqual(await switchTo(page, "#set-singbox-box", phone),
      { kind: "success", text: "sing-box subscription display setting updated." });
    assert.equal(settings().subscription_default_lang, "fa");
    assert.equal(settings().calendar_system, "jalali");
    assert.equal(settings().enable_dynamic_zip, !phone);
    assert.equal(settings().singbox_simplified_subscription_box, phone);

    // The session lifetime and the contact.
    panel.allowStatus(page, 400, "/save_session_timeout");
    await h.fill(page, "#set-session-hours", "9000");
    assert.deepEqual(await replyOf(page, "#set-session-form"), { kind: "danger", text: "Timeout must be at most 8760 hours." });
    await h.fill(page, "#set-session-hours", "48");
    assert.deepEqual(await replyOf(page, "#set-session-form"), { kind: "success", text: "Session timeout set to 48 hours." });
    assert.equal(settings().session_timeout_hours, 48);
    await h.fill(page, "#set-admin-contact", " @panel_help ");
    assert.deepEqual(await replyOf(page, "#set-admin-contact-form"), { kind: "success", text: "Admin Telegram contact updated." });
    assert.equal(settings().admin_telegram_id, "@panel_help");

    // ocserv.conf of the main server: loaded, edited, saved after the question, ocserv restarted.
    assert.equal(await page.$eval("#set-ocserv-save", (b) => b.disabled), true);
    assert.deepEqual(await replyOf(page, "#set-ocserv-form", "#set-ocserv-load"),
      { kind: "success", text: "Loaded. Edit the text, then save." });
    assert.equal(await page.$eval("#set-ocserv-text", (e) => e.value), "tcp-port = 443\nauth = \"plain\"\n");
    await page.$eval("#set-ocserv-text", (e) => { e.value = "tcp-port = 8443\n# <b>not markup</b>\n"; });
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "ocserv");
    const restarts = panel.standinCalls().filter((l) => l === "systemctl restart ocserv").length;
    assert.deepEqual(await replyOf(page, "#set-ocserv-form", "#set-ocserv-save", async () => {
      assert.equal(await h.confirmAction(panel, page), "Save ocserv.conf");
    }), { kind: "success", text: "Cisco config saved. Service restarted." });
    // As typed, with the session end hook the editor keeps.
    assert.equal(fs.readFileSync(panel.sys(CONF), "utf8"),
      "tcp-port = 8443\n# <b>not markup</b>\ndisconnect-script = /etc/ocserv/tarvo-session-end\n");
    assert.equal(fs.statSync(panel.sys(CONF)).mode & 0o777, 0o640);
    assert.equal(panel.standinCalls().filter((l) => l === "systemctl restart ocserv").length, restarts + 1);

    // A node's file: chosen, loaded over SSH (the stand-in answers nothing), saved.
    const node = await page.$eval("#set-ocserv-server", (s) => [...s.options].find((o) => o.value).value);
    await page.select("#set-ocserv-server", node);
    assert.equal(await page.$eval("#set-ocserv-save", (b) => b.disabled), true);
    assert.deepEqual(await replyOf(page, "#set-ocserv-form", "#set-ocserv-load"),
      { kind: "success", text: "Loaded. Edit the text, then save." });
    await page.$eval("#set-ocserv-text", (e) => { e.value = "it's $(id)"; });
    assert.deepEqual(await replyOf(page, "#set-ocserv-form", "#set-ocserv-save", async () => {
      assert.equal(await h.confirmAction(panel, page), "Save ocserv.conf");
    }), { kind: "success", text: "Cisco configuration for 'Frankfurt edge' saved and service restarted." });
    // The write names the hook wherever the node has it: the call spans the lines of both texts.
    const sent = panel.standinCalls().join("\n");
    const written = sent.indexOf("ocserv.conf.trvtmp");
    assert.ok(written > 0 && sent.lastIndexOf("sshpass -e ssh", written) >= 0, sent);
    assert.ok(sent.includes("disconnect-script = /etc/ocserv/tarvo-session-end"), sent);

    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "saved");
  });
});
