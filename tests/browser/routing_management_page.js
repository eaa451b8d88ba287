// The router management page, opened from the navigation's Router menu: the section links, the
// topology drawn from the stored router (sources with their targets, the rules in order, every
// target with what reaches it; a table on the desktop, cards on the phone), and the forced apply
// of the toolbar over a stand-in sing-box: "Routing configuration applied." with sing-box
// reloaded, then the checker's refusal shown as it came. Screenshots: routing_management,
// desktop and phone.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const RELOAD = "systemctl reload tarvo-singbox";
const REFUSAL = "FATAL[0000] decode config: outbounds[3]: unknown field \"flw\"";

// "check" refuses while the marker file beside it exists, with the checker's own words.
function standin(marker) {
  return `#!/bin/sh\ncase "$1" in\n  version) printf 'sing-box version 1.11.4\\n\\nTags: with_v2ray_api\\n'; exit 0 ;;\n` +
    `  check) if [ -e '${marker}' ]; then printf '%s\\n' '${REFUSAL}' >&2; exit 1; fi; exit 0 ;;\nesac\nexit 0\n`;
}

async function topologyLoads(page) {
  return page.$eval("#routing-topology", (s) => Number(s.dataset.loads || 0));
}

pageTest("routing_management", async (panel) => {
  const marker = panel.sys("/tmp/singbox-refuses");
  const binary = panel.sys("/usr/local/bin/tarvo-singbox");
  fs.mkdirSync(path.dirname(binary), { recursive: true });
  fs.writeFileSync(binary, standin(marker), { mode: 0o755 });
  fs.mkdirSync(panel.sys("/etc/tarvo-singbox"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/tarvo-singbox/config.json"), '{"inbounds": [], "outbounds": []}');

  const outbound = (tag, type, active = 1) => panel.sql(
    "INSERT INTO routing_node (tag, type, config_json, server, port, is_active) VALUES (?, ?, ?, ?, ?, ?)",
    [tag, type, JSON.stringify({ type, tag, server: "127.1.1.20", server_port: 443 }), "127.1.1.20", 443, active]);
  outbound("de-frankfurt-1", "vless");
  outbound("nl-amsterdam-2", "trojan");
  outbound("us-old", "vmess", 0);
  panel.sql("INSERT INTO routing_group (name, node_tags_json) VALUES (?, ?)",
    ["europe-lb", JSON.stringify(["de-frankfurt-1", "nl-amsterdam-2"])]);
  const inbound = panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, security, is_active) VALUES (?, ?, ?, ?, 1)",
    ["vless-reality-main", "vless", 24443, "reality"]).lastrowid;
  panel.sql("INSERT INTO singbox_server_association (inbound_id, server_identifier) VALUES (?, 'main')", [inbound]);
  panel.sql("INSERT INTO routing_mapping (singbox_inbound_id, target, is_active) VALUES (?, 'europe-lb', 1)", [inbound]);
  panel.sql("INSERT INTO wireguard_instance (name, port, subnet, is_active, display_name) VALUES ('wg0', 51820, '10.66.0.0/24', 1, 'Home WireGuard')");
  panel.sql("INSERT INTO routing_range_mapping (protocol, range_value, label, target, is_active) VALUES ('wireguard', '10.66.0.0/24', '', 'nl-amsterdam-2', 1)");
  panel.sql("INSERT INTO routing_rule (type, value, target, sort_order) VALUES ('geosite', 'youtube', 'europe-lb', 0)");
  panel.sql("INSERT INTO routing_rule (type, value, target, sort_order) VALUES ('domain_suffix', 'ads.example', 'block', 1)");

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    fs.rmSync(marker, { force: true });
    await panel.signInAsAdmin(page);
    await h.navClick(page, "#routing-menu");
    await page.waitForSelector("#open-routing", { visible: true });
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click("#open-routing")]);
    assert.equal(new URL(page.url()).pathname, "/routing_management");
    assert.equal(await page.title(), "Router · TarvOPanel");
    await page.waitForFunction(() => Number(document.getElementById("routing-topology").dataset.loads || 0) >= 1);

    // The topology: every source with its target, the rules in order, the targets.
    const where = phone ? "#routing-topology-source-cards [data-source]" : "#routing-topology-source-rows tr";
    const sources = await page.$$eval(where, (rows) => rows.map((r) => [r.dataset.source,
      r.querySelector(".routing-target, .routing-not-routed").textContent.trim()]));
    // The panel's own default WireGuard range is found too, not routed.
    assert.deepEqual(sources.filter(([id]) => id !== "range:wireguard:10.201.0.0/16"),
      [[`inbound:${inbound}`, "europe-lb"], ["range:wireguard:10.66.0.0/24", "nl-amsterdam-2"]]);
    assert.deepEqual(sources.find(([id]) => id === "range:wireguard:10.201.0.0/16"),
      ["range:wireguard:10.201.0.0/16", "not routed"]);
    // Nothing counted yet: the sources' figures are zeros.
    assert.match(await h.text(page, `${where}[data-source="inbound:${inbound}"]`), /0 B\/s \/ 0 B\/s/);
    // A table on the desktop, cards on the phone: the other one takes no room.
    const hidden = phone ? "#routing-topology-source-table" : "#routing-topology-source-cards";
    assert.equal(await page.$eval(hidden, (e) =>
      e.closest(".table-responsive, #routing-topology-source-cards").getBoundingClientRect().height), 0);
    assert.deepEqual(await page.$$eval("#routing-topology-rules li", (items) => items.map((i) => i.textContent.trim())),
      ["site groupyoutubeeurope-lb", "domainads.exampleblock"]);
    const targets = await page.$$eval("#routing-topology-targets [data-target]", (items) =>
      items.map((i) => [i.dataset.target, i.dataset.kind]));
    assert.deepEqual(targets, [["direct", "direct"], ["block", "block"], ["europe-lb", "balancer"],
      ["de-frankfurt-1", "outbound"], ["nl-amsterdam-2", "outbound"], ["us-old", "outbound"]]);
    assert.match(await h.text(page, '#routing-topology-targets [data-target="europe-lb"]'),
      /1 source: vless-reality-main · 1 rule/);

    // The forced apply: applied and reloaded, the topology read again.
    const loads = await topologyLoads(page);
    const before = panel.standinCalls().filter((l) => l === RELOAD).length;
    await page.click("#routing-apply");
    await page.waitForSelector("#routing-messages .alert-success");
    assert.equal(await h.text(page, "#routing-messages .alert-success .routing-message-text"), "Routing configuration applied.");
    assert.equal(panel.standinCalls().filter((l) => l === RELOAD).length, before + 1);
    await page.waitForFunction((n) => Number(document.getElementById("routing-topology").dataset.loads) > n, {}, loads);
    assert.equal(await page.$eval("#routing-apply", (b) => b.disabled), false);

    // A refusal by the check comes as the checker said it, in red; the toolbar stays usable.
    fs.writeFileSync(marker, "");
    await page.click("#routing-apply");
    await page.waitForSelector("#routing-messages .alert-danger");
    assert.equal(await h.text(page, "#routing-messages .alert-danger .routing-message-text"), REFUSAL);
    assert.equal(panel.standinCalls().filter((l) => l === RELOAD).length, before + 1);

    // The section links bring their section into view, below the links, which stay on top.
    await page.click('.routing-section-nav a[href="#routing-area-topology"]');
    await page.waitForFunction(() => {
      const title = document.getElementById("routing-topology-title").getBoundingClientRect();
      const links = document.querySelector(".routing-section-nav").getBoundingClientRect();
      return links.top >= 0 && links.bottom <= title.top && title.top < window.innerHeight;
    });

    await page.evaluate(() => window.scrollTo(0, 0));
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#routing-apply", { whole: true });
    await panel.screenshot(page);
  });
}, {
  // The router's outside addresses on loopback: nothing leaves the machine.
  install: async () => ({
    server_ip_probe_address: "127.0.0.1",
    geosite_mirror_url_template: "http://127.1.1.1:9/geosite-{slug}.srs",
    connectivity_check_url: "http://127.1.1.1:9/generate_204",
    dns_ir_candidates: ["127.1.1.1"],
    dns_probe_port: 9,
  }),
});
