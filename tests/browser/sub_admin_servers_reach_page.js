// A reseller whose servers are none of them reachable now is told so, as is the main admin on
// its card: the reseller's home page (its servers, each unreachable one with the reason, and the
// add-user dialog) and the admin's card of it. A reseller with one server up, one on the main
// server or one without a list hears nothing of it, and the word follows the servers: gone
// when one is back, there when the last one goes.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const { startFakeAgent } = require("./fake_agent");
const h = require("./user_list_helpers");

// An online node answers its status on its own address, so that the minute's health check keeps
// it online; nothing answers an offline node's.
const ONLINE_ADDRESS = "127.0.233.240";

function node(panel, name, address, status, order) {
  return panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, " +
    "show_main_config, display_order, communication_method) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
  [name, address, "x", "1194", "udp", status, order, "wireguard"]).lastrowid;
}

// What a reseller's home page says of its servers: the warning (or null), each server's badge,
// and the add-user dialog's warning.
async function home(panel, page, seller) {
  await panel.goto(page, "/login");
  await panel.submitLogin(page, seller.username, seller.password);
  await page.waitForSelector("#allowed-servers");
  const said = {
    warning: await page.$eval("#allowed-servers", (c) => {
      const w = c.querySelector("#servers-unreachable");
      return w ? w.textContent.trim() : null;
    }),
    servers: await page.$$eval("#allowed-servers .badge", (badges) => badges.map((b) => b.textContent.trim())),
  };
  await page.click("#add-user-button");
  await h.shownModal(page, "add-user-modal");
  said.dialog = await page.$eval("#add-user-modal", (m) => {
    const w = m.querySelector("#add-user-unreachable");
    return w ? w.textContent.trim() : null;
  });
  await page.click("#add-user-modal .modal-footer [data-bs-dismiss=modal]");
  await h.hiddenModal(page, "add-user-modal");
  return said;
}

async function signOut(panel, page) {
  await panel.goto(page, "/logout");
}

// The admin's card of each reseller: whether it warns.
async function cards(panel, page) {
  await panel.goto(page, "/sub_admins_management");
  await page.waitForSelector("#sub-admin-grid .sub-admin-card");
  return page.$$eval("#sub-admin-grid .sub-admin-card", (all) => Object.fromEntries(all.map((c) => {
    const w = c.querySelector(".sub-admin-unreachable");
    return [c.querySelector(".sub-admin-name").textContent.trim(), w ? w.textContent.trim() : null];
  })));
}

const HOME_WARNING = "None of your servers is reachable now: users you add get nothing to connect to until one is back.";
const DIALOG_WARNING = "None of your servers is reachable now: users you add now have nothing to connect to until one is back.";
const CARD_WARNING = "None of its servers is reachable now: its users get nothing to connect to.";

pageTest("sub_admin_servers_reach", async (panel) => {
  const agent = await startFakeAgent(ONLINE_ADDRESS, (method) =>
    (method === "GET" ? { aggregated: {}, sessions: [] } : { results: [] }));
  try {
    const frankfurt = node(panel, "Frankfurt-1", "127.0.233.241", "offline", 0);
    const helsinki = node(panel, "Helsinki-2", "127.0.233.242", "offline", 1);
    const tehran = node(panel, "Tehran-3", ONLINE_ADDRESS, "online", 2);
    const key = (id) => `node_config_${id}`;
    const sellers = {
      stranded: panel.createSubAdmin({ username: "stranded", allowed_servers: JSON.stringify([key(frankfurt), key(helsinki)]) }),
      mixed: panel.createSubAdmin({ username: "mixed", allowed_servers: JSON.stringify([key(frankfurt), key(tehran)]) }),
      on_main: panel.createSubAdmin({ username: "on_main", allowed_servers: JSON.stringify(["main_config_0", key(helsinki)]) }),
      everything: panel.createSubAdmin({ username: "everything" }),
    };
    const offline = (name) => `Node: ${name} (the node ${name} is offline)`;

    await panel.eachView(async (page, view) => {
      // None reachable: the home page, every server with its reason, the dialog.
      assert.deepEqual(await home(panel, page, sellers.stranded), { warning: HOME_WARNING,
        servers: [offline("Frankfurt-1"), offline("Helsinki-2")], dialog: DIALOG_WARNING });
      // Also on the button that folds the cards on a phone.
      assert.equal(await h.text(page, "#my-account-toggle"),
        "Your allowance, servers and contact None of your servers is reachable now.");
      await panel.expectNoOverflow(page);
      await panel.expectNoStrayText(page, "stranded");
      await panel.screenshot(page, "stranded");
      await signOut(panel, page);
      // One reachable: no warning, the offline one still marked.
      assert.deepEqual(await home(panel, page, sellers.mixed), { warning: null,
        servers: [offline("Frankfurt-1"), "Node: Tehran-3"], dialog: null });
      await signOut(panel, page);
      assert.deepEqual(await home(panel, page, sellers.on_main), { warning: null,
        servers: ["main server", offline("Helsinki-2")], dialog: null });
      await signOut(panel, page);
      assert.deepEqual(await home(panel, page, sellers.everything), { warning: null, servers: [], dialog: null });
      await signOut(panel, page);

      // The main admin's cards say the same.
      await panel.signInAsAdmin(page);
      assert.deepEqual(await cards(panel, page),
        { everything: null, mixed: null, on_main: null, stranded: CARD_WARNING });
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "cards");
      await signOut(panel, page);
    });

    // The word follows the servers: one of stranded's comes back, mixed loses its last.
    const page = await panel.open();
    panel.sql("UPDATE node SET status = 'online', ip_address = ? WHERE id = ?", [ONLINE_ADDRESS, helsinki]);
    panel.sql("UPDATE sub_admin SET allowed_servers = ? WHERE id = ?", [JSON.stringify([key(frankfurt)]), sellers.mixed.id]);
    assert.equal((await home(panel, page, sellers.stranded)).warning, null);
    await signOut(panel, page);
    assert.deepEqual(await home(panel, page, sellers.mixed), { warning: HOME_WARNING,
      servers: [offline("Frankfurt-1")], dialog: DIALOG_WARNING });
    await signOut(panel, page);
    await panel.signInAsAdmin(page);
    assert.deepEqual(await cards(panel, page),
      { everything: null, mixed: CARD_WARNING, on_main: null, stranded: null });
    panel.expectNoErrors(page);
    await page.browserContext().close();
  } finally {
    agent.close();
  }
});
