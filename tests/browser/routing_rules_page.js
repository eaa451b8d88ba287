// The router page's rules and mappings: a site-category rule and a domain-suffix rule added
// through the form (a refusal shown as it comes), the two swapped with the move buttons, one
// re-targeted from its picker, the Iran default set, a rule deleted with its second click, a
// sing-box inbound (to a load balancer) and a WireGuard client range routed from their pickers;
// each step checked in the database. sing-box is a stand-in at its path whose check passes.
// Screenshots: routing_rules-desktop and -phone (the whole page), routing_rules-rules-* and
// routing_rules-mappings-* (each section on the screen).
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest } = require("./harness");

function plantSingbox(panel) {
  const binary = panel.sys("/usr/local/bin/tarvo-singbox");
  fs.mkdirSync(path.dirname(binary), { recursive: true });
  fs.mkdirSync(panel.sys("/etc/tarvo-singbox/geosite"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/tarvo-singbox/config.json"), '{"inbounds": []}');
  fs.writeFileSync(panel.sys("/etc/tarvo-singbox/geosite/geosite-telegram.srs"), "SRS");
  fs.writeFileSync(binary, "#!/bin/sh\n" +
    `printf '%s\\n' "tarvo-singbox $*" >> '${panel.calls}'\n` +
    'case "$1" in\n  check) exit 0 ;;\n  version) printf "sing-box version 1.11.4\\n" ;;\n' +
    "  *) exit 1 ;;\nesac\n", { mode: 0o755 });
}

// Runs `action` and waits until the section at `selector` was read again.
async function reloaded(page, selector, action) {
  const before = await page.$eval(selector, (e) => Number(e.dataset.loads || 0));
  await action();
  await page.waitForFunction((s, n) => Number(document.querySelector(s).dataset.loads || 0) > n,
    {}, selector, before);
}
const rulesReloaded = (page, action) => reloaded(page, "#routing-rule-cards", action);
const mappingsReloaded = (page, action) => reloaded(page, "#routing-mappings", action);

// The newest message, its text and whether it is a success.
function lastMessage(page) {
  return page.$eval("#routing-messages .alert", (a) => ({
    text: a.textContent.trim(), good: a.classList.contains("alert-success") }));
}

// Waits for the newest message to read `text` (a section's reload can finish before the reply
// of the action that follows it is shown), then gives it as lastMessage does.
async function messageOf(page, text) {
  await page.waitForFunction((t) => {
    const alert = document.querySelector("#routing-messages .alert");
    return alert && alert.textContent.trim() === t;
  }, {}, text);
  return lastMessage(page);
}

const shownRules = (page) => page.$$eval("#routing-rule-cards .routing-rule", (rows) => rows.map((r) => ({
  value: r.querySelector(".routing-rule-value").textContent.trim(),
  target: r.querySelector("select").value,
})));

pageTest("routing_rules", async (panel) => {
  plantSingbox(panel);
  const { lastrowid: inboundId } = panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, " +
    "security, is_active, is_default) VALUES ('vless-main', 'vless', 8443, 'none', 1, 0)");
  panel.sql("INSERT INTO singbox_server_association (inbound_id, server_identifier) VALUES (?, 'main')", [inboundId]);
  panel.sql("INSERT INTO wireguard_instance (name, port, subnet, display_name, is_active) VALUES (?, ?, ?, ?, 1)",
    ["wg2", 51830, "10.209.0.0/24", "Office clients"]);
  // An active outbound and a load balancer over it: targets beside direct and block.
  panel.sql("INSERT INTO routing_node (tag, type, config_json, server, port, is_active) VALUES " +
    "('de-vless', 'vless', ?, '127.1.3.9', 443, 1)",
  [JSON.stringify({ type: "vless", tag: "de-vless", server: "127.1.3.9", server_port: 443 })]);
  panel.sql("INSERT INTO routing_group (name, node_tags_json) VALUES ('Fast', '[\"de-vless\"]')");

  await panel.eachView(async (page, view) => {
    for (const table of ["routing_rule", "routing_mapping", "routing_range_mapping"]) panel.sql(`DELETE FROM ${table}`);
    panel.sql("DELETE FROM routing_group WHERE name <> 'Fast'");
    // The topology's live figures come from the traffic monitor's own endpoint.
    panel.allowStatus(page, 404, "/api/routing/traffic");
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/routing_management");
    await page.waitForSelector("#routing-rule-cards .routing-rules-empty");
    await page.waitForFunction(() => Number(document.getElementById("routing-mappings").dataset.loads) > 0);

    // A site category from the picker of both tables.
    const categories = await page.$$eval("#routing-rule-category optgroup", (groups) =>
      groups.map((g) => [g.label, g.children.length]));
    assert.deepEqual(categories, [["Services", 11], ["Games", 19]]);
    const offered = await page.$eval("#routing-rule-target", (s) => [...s.options].map((o) => o.value));
    assert.deepEqual(offered, ["direct", "block", "de-vless", "Fast"]);
    // A load balancer made in its own section is offered here at once.
    await page.type("#routing-group-name", "Backup");
    await page.click('#routing-groups input[name=node_tags][value="de-vless"]');
    await rulesReloaded(page, () => panel.press(page, "#routing-group-submit"));
    await page.waitForFunction(() => Number(document.getElementById("routing-mappings").dataset.loads) > 1);
    assert.equal(await page.$$eval('#routing-rule-target option[value="Backup"]', (o) => o.length), 1);
    assert.equal(await page.$$eval('#routing-inbound-rows option[value="Backup"]', (o) => o.length), 1);
    await page.select("#routing-rule-type", "geosite");
    await page.select("#routing-rule-category", "telegram");
    await page.select("#routing-rule-target", "direct");
    await rulesReloaded(page, () => panel.press(page, "#routing-rule-add"));
    assert.deepEqual(await messageOf(page, "Rule added."), { text: "Rule added.", good: true });

    // Domain suffixes: the text field replaces the picker; an empty value is refused.
    await page.select("#routing-rule-type", "domain_suffix");
    assert.equal(await page.$eval("#routing-rule-category-box", (b) => b.classList.contains("d-none")), true);
    await page.select("#routing-rule-target", "block");
    await rulesReloaded(page, () => panel.press(page, "#routing-rule-add"));
    assert.deepEqual(await messageOf(page, "All fields are required."), { text: "All fields are required.", good: false });
    await page.type("#routing-rule-value", "example.com, example.org");
    await rulesReloaded(page, () => panel.press(page, "#routing-rule-add"));
    assert.deepEqual(await messageOf(page, "Rule added."), { text: "Rule added.", good: true });
    assert.deepEqual(await shownRules(page), [
      { value: "Telegram", target: "direct" }, { value: "example.com, example.org", target: "block" }]);

    // Swapped with the move button.
    await rulesReloaded(page, () => panel.press(page, "#routing-rule-cards .routing-rule:first-child .routing-rule-down"));
    // A reload that an earlier change queued may be the one counted: the new order follows.
    await page.waitForFunction(() => document.querySelector("#routing-rule-cards .routing-rule .routing-rule-value")
      .textContent.trim() === "example.com, example.org");
    assert.deepEqual((await shownRules(page)).map((r) => r.value), ["example.com, example.org", "Telegram"]);
    assert.deepEqual(panel.sql("SELECT value FROM routing_rule ORDER BY sort_order, id").rows,
      [["example.com, example.org"], ["telegram"]]);

    // The category rule re-targeted, then the Iran default.
    await rulesReloaded(page, () => page.select("#routing-rule-cards .routing-rule:nth-child(2) select", "block"));
    assert.deepEqual(await messageOf(page, "Rule updated."), { text: "Rule updated.", good: true });
    assert.deepEqual(panel.sql("SELECT target FROM routing_rule WHERE value = 'telegram'").rows, [["block"]]);
    await rulesReloaded(page, () => page.select("#routing-iran-default-target", "block"));
    assert.deepEqual(await messageOf(page, "Iran default updated."), { text: "Iran default updated.", good: true });
    const settings = JSON.parse(fs.readFileSync(panel.sys("/root/settings.json"), "utf8"));
    assert.equal(settings.routing_iran_default_target, "block");
    assert.equal(await page.$eval("#routing-iran-default-target", (s) => s.value), "block");

    // The inbound and the client range routed.
    const inboundPicker = `#routing-inbound-rows [data-key="${inboundId}"] select`;
    assert.equal(await page.$eval(inboundPicker, (s) => s.value), "");
    await mappingsReloaded(page, () => page.select(inboundPicker, "Fast"));
    assert.deepEqual(await messageOf(page, "Updated."), { text: "Updated.", good: true });
    assert.deepEqual(panel.sql("SELECT singbox_inbound_id, target, is_active FROM routing_mapping").rows,
      [[inboundId, "Fast", 1]]);
    const rangePicker = '#routing-range-rows [data-key="wireguard:10.209.0.0/24"] select';
    assert.match(await page.$eval('#routing-range-rows [data-key="wireguard:10.209.0.0/24"]', (r) => r.textContent),
      /Office clients[\s\S]*wireguard · 10\.209\.0\.0\/24/);
    await mappingsReloaded(page, () => page.select(rangePicker, "block"));
    assert.deepEqual(await messageOf(page, "Updated."), { text: "Updated.", good: true });
    assert.deepEqual(panel.sql("SELECT label, target, is_active FROM routing_range_mapping " +
      "WHERE range_value = '10.209.0.0/24'").rows, [["Office clients", "block", 1]]);
    assert.equal(await page.$eval(`${rangePicker}`, (s) => s.value), "block");

    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#routing-rule-add");
    await panel.screenshot(page);
    // The two sections as they fill the screen.
    for (const id of ["routing-rules", "routing-mappings"]) {
      await page.$eval(`#${id}`, (s) => s.scrollIntoView({ block: "start", behavior: "instant" }));
      await panel.screenshot(page, id.slice(8), { fullPage: false });
    }

    // A deletion takes a second click.
    const firstDelete = "#routing-rule-cards .routing-rule:first-child .routing-rule-delete";
    await page.click(firstDelete);
    assert.equal(await page.$$eval("#routing-rule-cards .routing-rule", (r) => r.length), 2);
    await rulesReloaded(page, () => panel.press(page, firstDelete));
    assert.deepEqual((await shownRules(page)).map((r) => r.value), ["Telegram"]);
    assert.equal(panel.sql("SELECT COUNT(*) FROM routing_rule").rows[0][0], 1, `${view.name}: one rule left`);
  });
}, { install: async () => ({ dns_ir_candidates: ["127.1.3.53"], dns_probe_port: 9 }) });
