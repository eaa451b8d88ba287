// Live connections as the pages show them, from a node whose fake agent (127.0.190.1:7506)
// reports the sessions: the user list's badge opening the user's connections (and its count
// following them), and the "Connected now" section of the user's subscription page in both
// languages, hidden for a user with no session.
"use strict";
const assert = require("node:assert/strict");
const http = require("node:http");
const { pageTest, limit } = require("./harness");
const h = require("./user_list_helpers");

const AGENT = { host: "127.0.190.1", port: 7506 };
const PICKER_ROUTES = ["/get_nodes_for_user_management", "/api/v1/wireguard/active_instances",
  "/api/v1/singbox/active_inbounds"];

// What the node's agent reports: alice on two OpenVPN sessions and one sing-box session.
const AGENT_STATUS = {
  aggregated: { alice: { active: 3, bytes_received: 0, bytes_sent: 0 } },
  detailed: { alice: { "1194/udp": { active: 2 }, "sing-box:vless-main": { active: 1 },
    "L2TP/IPsec": { active: 0 } } },
};

// A node agent on loopback: its status for GET /, a plain success for anything else.
function startAgent() {
  const server = http.createServer((request, response) => {
    request.resume();
    const body = request.method === "GET" && request.url === "/" ? AGENT_STATUS : { success: true };
    response.writeHead(200, { "Content-Type": "application/json" });
    response.end(JSON.stringify(body));
  });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(AGENT.port, AGENT.host, () => resolve(server));
  });
}

async function openLive(page, view, username) {
  const badge = `${h.entry(view, username)} .user-live`;
  await page.click(badge);
  const menu = `${h.entry(view, username)} .user-live-menu`;
  await page.waitForSelector(`${menu}[data-loaded]`, { visible: true });
  return menu;
}

async function closeMenu(page) {
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector(".user-live-menu.show"));
}

pageTest("user_live", async (panel) => {
  const agent = await startAgent();
  try {
    panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, " +
      "show_main_config, display_order, communication_method) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    ["Frankfurt", AGENT.host, "x", "1194", "udp", "online", 1, 0, "direct_tcp"]);
    panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, security, is_active, is_default, " +
      "display_name) VALUES ('vless-main', 'vless', 8443, 'none', 1, 0, 'Fast lane')");
    for (const name of ["alice", "bob"]) {
      h.addUser(panel, name, { token_salt: `salt-${name}`, enable_openvpn: 1, max_clients: 3 });
    }
    const expected = ["OV Frankfurt (UDP:1194)", "OV Frankfurt (UDP:1194)", "sing-box Frankfurt (Fast lane)"];

    await panel.eachView(async (page, view) => {
      for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
      await panel.signInAsAdmin(page);
      await page.waitForSelector("#user-list[data-online-loaded]");

      // alice's badge opens her three sessions; the badge then counts them.
      const menu = await openLive(page, view, "alice");
      assert.equal(await page.$eval(menu, (m) => m.dataset.loaded), "true");
      const items = await page.$$eval(`${menu} .live-connection`, (list) =>
        list.map((e) => [...e.children].slice(0, 2).map((c) => c.textContent).join(" ")));
      assert.deepEqual(items, expected);
      assert.match(await h.text(page, `${menu} .dropdown-header`), /alice · 3 live connections/);
      assert.equal(await h.text(page, `${h.entry(view, "alice")} .user-connections-active`), "3");
      assert.equal(await page.$eval(`${h.entry(view, "alice")} .user-live`, (b) => b.dataset.active), "3");
      await panel.expectInViewport(page, menu, { whole: true });
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "list");
      await closeMenu(page);

      // bob has none: the list says so and his badge stays grey.
      const none = await openLive(page, view, "bob");
      assert.equal(await h.text(page, `${none} .px-3`), "Not connected right now.");
      assert.equal(await page.$eval(`${h.entry(view, "bob")} .user-live`, (b) => b.dataset.active), "0");
      await closeMenu(page);
    });

    // The first read of the connections fails (a 503): the list says so at once and reads them
    // again soon, well before its next period.
    const page = await panel.open();
    try {
      for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
      panel.allowStatus(page, 503, "/get_online_status");
      let refused = 0;
      await page.setRequestInterception(true);
      page.on("request", (request) => {
        if (new URL(request.url()).pathname === "/get_online_status" && refused === 0) {
          refused += 1;
          request.respond({ status: 503, contentType: "text/plain", body: "busy" });
        } else {
          request.continue();
        }
      });
      await panel.signInAsAdmin(page);
      await page.waitForSelector("#user-list[data-online-loaded]");
      assert.equal(await page.$eval("#user-list", (l) => l.dataset.onlineLoaded), "failed");
      await page.waitForSelector('#user-list[data-online-loaded="1"]', { timeout: limit(15000) });
      panel.expectNoErrors(page);
    } finally {
      await page.browserContext().close();
    }

    // The user's own page: the sessions in English and Persian; none, no section.
    await panel.eachView(async (page) => {
      const alice = `/sub/${h.subscriptionToken(panel, "alice", "salt-alice")}/alice`;
      await panel.goto(page, alice);
      await page.waitForSelector("body[data-loaded][data-connections]");
      assert.equal(await page.$eval("body", (b) => b.dataset.connections), "3");
      await page.waitForSelector("#sp-connections", { visible: true });
      assert.equal(await h.text(page, '[data-sp="connections-count"]'), "3");
      const shown = await page.$$eval("#sp-connections [data-connection]", (list) =>
        list.map((e) => [...e.children].slice(0, 2).map((c) => c.textContent).join(" ")));
      assert.deepEqual(shown, expected);
      assert.equal(await h.text(page, '#sp-connections [data-i18n="connections"]'), "Connected now");
      await panel.expectInViewport(page, "#sp-connections");
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "subpage");
      await page.click('[data-lang-choice="fa"]');
      assert.equal(await h.text(page, '#sp-connections [data-i18n="connections"]'), "اتصال‌های فعال");
      assert.equal(await page.$$eval("#sp-connections [data-connection]", (l) => l.length), 3);
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "subpage-fa");
      await page.click('[data-lang-choice="en"]');

      await panel.goto(page, `/sub/${h.subscriptionToken(panel, "bob", "salt-bob")}/bob`);
      await page.waitForSelector("body[data-loaded][data-connections]");
      assert.equal(await page.$eval("body", (b) => b.dataset.connections), "0");
      assert.equal(await page.$eval("#sp-connections", (s) => s.classList.contains("d-none")), true);
    });
  } finally {
    await new Promise((resolve) => agent.close(resolve));
  }
});
