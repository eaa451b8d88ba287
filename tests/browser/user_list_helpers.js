// What the user-list page tests share: seeding users, finding a user's row (desktop) or card
// (phone), and driving its controls and dialogs as a person does.
"use strict";
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { limit } = require("./harness");

const USER_COLUMNS = {
  sub_admin_id: null, notes: null, expiry_date: null, max_clients: 1, data_limit: null,
  data_limit_unit: "GB", download_bytes: 0, upload_bytes: 0, enable_openvpn: 0, enable_l2tp: 0,
  enable_cisco: 0, enable_wg1: 0, enable_singbox: 0, activation_type: "fixed_date",
  allowed_wg_instances: "[]",
};

// Adds a user row (the columns above unless given); its id.
function addUser(panel, username, columns = {}) {
  const row = { username, ...USER_COLUMNS, ...columns };
  const names = Object.keys(row);
  return panel.sql(`INSERT INTO "user" (${names.join(", ")}) VALUES (${names.map(() => "?").join(", ")})`,
    Object.values(row)).lastrowid;
}

function userRow(panel, username, columns) {
  const found = panel.sql(`SELECT ${columns.join(", ")} FROM "user" WHERE username = ?`, [username]).rows;
  return found.length ? Object.fromEntries(columns.map((c, i) => [c, found[0][i]])) : null;
}

// Sets the protocols up on the main server as the panel sees them: L2TP, Cisco and WireGuard by
// their configuration files, sing-box by its program (a stand-in that does nothing).
function setUpOnMain(panel, protocols) {
  const files = { l2tp: "/etc/xl2tpd/xl2tpd.conf", cisco: "/etc/ocserv/ocserv.conf",
    wireguard: "/etc/wireguard/wg1.conf", singbox: "/usr/local/bin/tarvo-singbox" };
  for (const protocol of protocols) {
    const file = panel.sys(files[protocol]);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, protocol === "singbox" ? "#!/bin/sh\nexit 0\n" : "\n", { mode: 0o755 });
  }
}

// The routes the add dialog's pickers read; a page test that serves none of them lets their 404s be.
const PICKER_ROUTES = ["/get_nodes_for_user_management", "/api/v1/wireguard/active_instances",
  "/api/v1/singbox/active_inbounds"];

// The main server's OpenVPN as its downloads read it: the server's configuration and the
// clients' common lines, the address vpn.example.test.
function plantOpenVpnMain(panel) {
  fs.mkdirSync(panel.sys("/etc/openvpn/server"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/openvpn/server/server.conf"), "port 1194\nproto udp\ndev tun\n");
  fs.writeFileSync(panel.sys("/etc/openvpn/server/client-common.txt"),
    "client\ndev tun\nproto udp\nremote vpn.example.test 1194\n");
}

// A node row with its own OpenVPN port (tcp 1300) that offers the main server's configuration;
// nothing listens at its address. Its id.
function addNode(panel, name, status) {
  return panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, " +
    "status, show_main_config, display_order, communication_method) VALUES (?, '127.0.231.1', " +
    "'x', '1300', 'tcp', ?, 1, 0, 'wireguard')", [name, status]).lastrowid;
}

// A user's subscription token, as the panel makes it from the name, the salt and its key.
function subscriptionToken(panel, username, salt) {
  const key = fs.readFileSync(panel.sys("/root/.secret_key"), "utf8").trim();
  return crypto.createHash("sha256").update(username + salt + key).digest("hex").slice(0, 6);
}

// The selector of the user's entry in this view: its table row on a desktop, its card on a phone.
function entry(view, username) {
  return view.name === "desktop" ? `#user-rows tr.user-row[data-username="${username}"]`
    : `#user-cards .user-card[data-username="${username}"]`;
}

function listed(page, view) {
  const selector = view.name === "desktop" ? "#user-rows tr.user-row" : "#user-cards .user-card";
  return page.$$eval(selector, (items) => items.map((e) => e.dataset.username));
}

async function text(page, selector) {
  return page.$eval(selector, (e) => e.textContent.replace(/\s+/g, " ").trim());
}

async function shownModal(page, id) {
  await page.waitForSelector(`#${id}.show`, { visible: true });
  // Bootstrap ignores a close until the dialog has slid in.
  await page.waitForFunction((m) => {
    const modal = document.getElementById(m);
    return modal.classList.contains("show") && getComputedStyle(modal).opacity === "1" &&
      getComputedStyle(modal.querySelector(".modal-dialog")).transform === "none";
  }, {}, id);
}

// Hidden, and its backdrop gone (until then it takes the clicks meant for the page).
async function hiddenModal(page, id) {
  await page.waitForSelector(`#${id}`, { hidden: true });
  await page.waitForFunction(() => !document.querySelector(".modal-backdrop") &&
    !document.body.classList.contains("modal-open"));
}

// No action of the list is waiting for its reply or for the list to be read again (until then
// its rows may be replaced under a click).
function listSettled(page) {
  return page.waitForSelector("#user-list:not([aria-busy])");
}

// The list page has read what it reads on opening: its figures and its users' connections, and
// no action waits for its reply.
async function listReady(page) {
  await page.waitForSelector("#live-figures[data-loaded]");
  await page.waitForSelector("#user-list[data-online-loaded]");
  await listSettled(page);
}

// The add dialog's server pickers have their answers (read once, when the dialog first opens).
function pickersRead(page) {
  return page.waitForSelector("#add-user-form[data-pickers-read]");
}

// Opens the menu of the entry `at`, brought to the middle of the window (clear of a notice at its
// foot). A list read again under the click draws the entry anew: its menu is opened again then.
async function openRowMenu(page, at, item = null) {
  await openMenu(page, `${at} .user-actions .dropdown-toggle`, `${at} .dropdown-menu.show`,
    () => listSettled(page), item);
}

// Clicks the menu button `toggle` until the menu `shown` is open, then its entry `item` when one
// is named. Both are clicked inside the page: a click at a point found a moment earlier may land
// elsewhere while the page still moves (a redraw, a screenshot's resize), and a menu's last
// entries may lie below the window. An entry that the page draws anew under a click (a load, a
// live change) is looked up and its menu opened again. `before` runs ahead of each try (a wait
// for the list to settle).
async function openMenu(page, toggle, shown, before = async () => {}, item = null) {
  for (let attempt = 1; ; attempt++) {
    assert.ok(attempt <= 5, `${shown} opens`);
    await before();
    const button = await page.waitForSelector(toggle);
    await button.evaluate((b) => {
      b.scrollIntoView({ block: "center", behavior: "instant" });
      if (b.isConnected && b.getAttribute("aria-expanded") !== "true") b.click();
    });
    const opened = await page.waitForFunction((b, menu) => {
      if (!b.isConnected) return "redrawn";
      const open = document.querySelector(menu);
      return open && open.getClientRects().length ? "open" : false;
    }, {}, button, shown);
    if ((await opened.jsonValue()) !== "open") continue;
    if (!item) return;
    const picked = await page.evaluate((menu, entry) => {
      const choice = document.querySelector(`${menu} ${entry}`);
      if (!choice) return false;
      choice.click();
      return true;
    }, shown, item);
    if (picked) return;
  }
}

// Picks one of the row's menu actions: "Download options", "Devices", "Renew", "Reset traffic",
// "Revoke certificate" or "Delete".
async function rowMenu(page, view, username, action) {
  const at = entry(view, username);
  const cls = { "Download options": "user-download", Devices: "user-devices", Renew: "user-renew",
    "Reset traffic": "user-reset",
    "Revoke certificate": "user-revoke", Delete: "user-delete" }[action];
  await openRowMenu(page, at, `.${cls}`);
}

// Sorts the list by `key` as a person does (the table's column heading on a desktop, the sort
// picker and Apply on a phone) and waits until it has been loaded again in place.
async function sortList(page, view, key) {
  if (view.name === "desktop") {
    await page.click(`#user-table th [data-sort="${key}"]`);
  } else {
    await page.select("#filter-sort", key);
    await page.click("#filter-apply");
  }
  await page.waitForFunction((k) => new URL(location.href).searchParams.get("sort_by") === k, {}, key);
  await listSettled(page);
}

// Opens the list's "Bulk actions" menu and picks the item `selector` ("#bulk-edit-button",
// "#reset-all-traffic-button" or a bulk delete choice).
async function bulkAction(page, selector) {
  await page.click("#bulk-actions-button");
  await page.waitForSelector("#bulk-delete .dropdown-menu.show", { visible: true });
  await page.click(`#bulk-delete .dropdown-menu ${selector}`);
}

// Answers the confirmation dialog with its confirm button; its title.
async function confirmAction(panel, page) {
  await shownModal(page, "confirm-modal");
  await panel.expectInViewport(page, "#confirm-modal .modal-content", { whole: true });
  const title = await text(page, "#confirm-title");
  await page.click("#confirm-yes");
  await hiddenModal(page, "confirm-modal");
  return title;
}

async function openEdit(page, view, username) {
  await listSettled(page);
  await page.click(`${entry(view, username)} .user-edit`);
  await shownModal(page, "edit-user-modal");
  await page.waitForFunction((u) => document.getElementById("edit-user-modal").dataset.ready === u,
    {}, username);
}

async function fill(page, selector, value) {
  await page.$eval(selector, (e) => { e.value = ""; });
  if (value !== "") await page.type(selector, value);
}

// The last notice of a row action: { kind, message }.
async function lastNotice(page) {
  await page.waitForSelector("#action-toasts .toast.show", { visible: true });
  return page.$$eval("#action-toasts .toast", (toasts) => {
    const t = toasts.at(-1);
    return { kind: [...t.classList].find((c) => c.startsWith("text-bg-")).slice(8),
      message: t.querySelector(".toast-body").textContent };
  });
}

async function clearNotices(page) {
  await page.$$eval("#action-toasts .toast", (toasts) => toasts.forEach((t) => t.remove()));
}

// The live figures are read once the page is open.
async function figuresLoaded(page) {
  await page.waitForSelector("#live-figures[data-loaded]");
  return page.$$eval("#live-figures [id^=stat-]", (stats) =>
    Object.fromEntries(stats.map((s) => [s.id.slice(5), s.textContent.trim()])));
}

// Opens the navigation where it is folded away (on a phone) and clicks one of its links.
async function navClick(page, selector) {
  const folded = await page.$eval(".navbar-toggler", (e) => getComputedStyle(e).display !== "none");
  if (folded && !(await page.$("#panel-menu.show"))) {
    await page.click(".navbar-toggler");
    await page.waitForSelector("#panel-menu.show", { visible: true });
    await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing"));
  }
  // An entry of one of the bar's menus: that menu opened first.
  const menu = await page.$eval(selector, (e) => {
    const list = e.closest("#panel-menu .dropdown-menu");
    return list && !list.classList.contains("show") ? list.getAttribute("aria-labelledby") : null;
  });
  if (menu) {
    await page.click(`#${menu}`);
    await page.waitForSelector(`${selector}`, { visible: true });
  }
  await page.click(selector);
}

// Opens the main admin's settings dialog from the navigation, its stored values read.
async function openSettings(page) {
  await page.evaluate(() => { delete document.getElementById("settings-modal").dataset.read; });
  await navClick(page, "#open-settings");
  await shownModal(page, "settings-modal");
  await page.waitForSelector("#settings-modal[data-read]");
}

// Clicks a control that saves a file and gives the saved file's name and bytes (a Buffer),
// from a download folder of the page's own.
async function savedFile(page, selector) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "tarvo-download-"));
  try {
    const cdp = await page.createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: folder,
      browserContextId: page.browserContext().id });
    await page.click(selector);
    for (const deadline = Date.now() + limit(60000); Date.now() < deadline;) {
      const names = fs.readdirSync(folder).filter((n) => !n.endsWith(".crdownload"));
      if (names.length) return { name: names[0], bytes: fs.readFileSync(path.join(folder, names[0])) };
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error(`nothing was saved by ${selector}`);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// Records the POSTs the page sends from now on ({ sent: [[path, token]], untokened() }), and
// which of them went without the page's CSRF token.
async function watchPosts(page) {
  const sent = [];
  page.on("request", (r) => {
    if (r.method() === "POST") sent.push([new URL(r.url()).pathname, r.headers()["x-csrftoken"] || ""]);
  });
  const csrf = await page.$eval('meta[name="csrf-token"]', (m) => m.content);
  return { sent, untokened: () => sent.filter(([, token]) => token !== csrf) };
}

module.exports = { PICKER_ROUTES, sortList, plantOpenVpnMain, addNode, setUpOnMain, openMenu, listSettled, listReady, pickersRead, watchPosts, navClick, openSettings, savedFile, addUser, userRow, subscriptionToken, entry, listed, text, shownModal, hiddenModal, rowMenu,
  bulkAction, confirmAction, openEdit, fill, lastNotice, clearNotices, figuresLoaded };
