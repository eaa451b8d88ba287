// One navigation per role: every page a role can open carries the same bar, link for link. The
// main admin's holds every view of the panel page and every page of the panel; a sub-admin's
// holds its own pages, under its own /r/<path> when it has one. The bar's dialog entries open
// their dialog on the panel page from any other page. Every page and view is titled in one
// form, "<page> · <panel title>".
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

// The bar's entries: a menu's toggle by its text, a heading in a menu, a link by its text (a counter's badge left
// out) and where it leads.
const bar = (page) => page.$$eval("#panel-menu a, #panel-menu .dropdown-header", (links) => links.map((a) => {
  if (a.classList.contains("dropdown-header")) return `(${a.textContent.trim()})`;
  const label = a.cloneNode(true);
  for (const badge of label.querySelectorAll(".badge")) badge.remove();
  const text = label.textContent.trim();
  if (a.classList.contains("dropdown-toggle")) return `${a.id} [${text}]`;
  const to = new URL(a.href);
  return `${a.id} ${text} -> ${to.pathname}${to.hash}`;
}));
const active = (page) => page.$$eval("#panel-menu a.active", (links) => links.map((a) => a.id));
// The panel's title, as the layout shows it beside the logo.
const PRODUCT = "TarvOPanel";
const titled = (page) => `${page} · ${PRODUCT}`;

const MAIN_ADMIN_BAR = [
  "open-users Users -> /",
  "open-nodes Nodes -> /#nodes",
  "open-wg-instances WireGuard -> /#wg-instances",
  "open-singbox-inbounds sing-box -> /#singbox-inbounds",
  "open-server-health Health -> /#server-health",
  "open-sub-admins Sub-admins -> /sub_admins_management",
  "open-tickets Tickets -> /tickets",
  "routing-menu [Router]",
  "open-routing Outbounds and rules -> /routing_management",
  "open-routing-traffic Traffic -> /routing_traffic",
  "settings-menu [Settings]",
  "open-server-settings Server settings -> /#server-settings",
  "open-settings Transport, file names, panel path -> /#settings",
  "open-ports OpenVPN ports -> /#ports",
  "open-multi-server Multi-server -> /#multi-server",
  "(Subscription page)",
  "open-app-links App download links -> /#app-links",
  "open-custom-page Custom page -> /#custom-page",
  "sign-out Sign out -> /logout",
];

// A sub-admin's bar, its pages under `home`.
const subAdminBar = (home) => [
  `open-users Users -> ${home}`,
  `open-tickets Tickets -> ${home === "/" ? "" : home}/tickets`,
  "subpage-menu [Subscription page]",
  `open-app-links App download links -> ${home}#app-links`,
  `open-custom-page Custom page -> ${home}#custom-page`,
  "sign-out Sign out -> /logout",
];

// Opens each page and compares its bar with `want`; `section` is the entry marked as the page's.
async function sameBarOnEvery(panel, page, pages, want) {
  for (const { path, section, title, status = 200 } of pages) {
    const reply = await panel.goto(page, path);
    assert.equal(reply.status(), status, path);
    assert.equal(await page.title(), titled(title), `the title of ${path}`);
    assert.deepEqual(await bar(page), want, `the bar on ${path}`);
    if (section !== undefined) assert.deepEqual(await active(page), section, `the marked entry on ${path}`);
    await panel.expectNoStrayText(page, path);
    // The main server is named one way on every page, its dialogs and views included.
    assert.doesNotMatch(await page.evaluate(() => document.body.textContent), /Main server/, path);
  }
}

pageTest("navigation", async (panel) => {
  const own = panel.createSubAdmin({ username: "shopkeeper", panel_path: "shop-one" });
  const plain = panel.createSubAdmin({ username: "streetseller" });

  // The main admin: the full bar on every page.
  await panel.eachView(async (page, view) => {
    panel.allowStatus(page, 404, "/no/such/page");
    await panel.signInAsAdmin(page);
    if (view.name === "phone") {
      assert.deepEqual(await bar(page), MAIN_ADMIN_BAR);
      await h.navClick(page, "#settings-menu");
      await page.waitForSelector("#settings-menu + .dropdown-menu.show", { visible: true });
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "menu", { fullPage: false });
      return;
    }
    await sameBarOnEvery(panel, page, [
      { path: "/", section: ["open-users"], title: "Users" },
      { path: "/sub_admins_management", section: ["open-sub-admins"], title: "Sub-admins" },
      { path: "/sub_admins_usage_report", section: ["open-sub-admins"], title: "Sub-admin usage report" },
      { path: `/edit_sub_admin/${own.id}`, section: ["open-sub-admins"], title: `Edit sub-admin ${own.username}` },
      { path: "/tickets", section: ["open-tickets"], title: "Tickets" },
      { path: "/routing_management", section: ["routing-menu"], title: "Router" },
      { path: "/routing_traffic", section: ["routing-menu"], title: "Router traffic" },
      { path: "/margebacktel", section: [], title: "Merge backup parts" },
      { path: "/no/such/page", section: [], status: 404, title: "Page not found" },
    ], MAIN_ADMIN_BAR);
    // The panel page's views, each by its own name, and back to the users.
    await panel.goto(page, "/");
    for (const [link, title] of [["#open-nodes", "Nodes"], ["#open-wg-instances", "WireGuard instances"],
      ["#open-singbox-inbounds", "sing-box inbounds"], ["#open-server-health", "Health"],
      ["#open-server-settings", "Server settings"], ["#open-users", "Users"]]) {
      await h.navClick(page, link);
      await page.waitForFunction((t) => document.title === t, {}, titled(title));
    }
    // At 1366 px the bar is one row.
    const rows = await page.$$eval(".panel-menu-links > li", (items) =>
      new Set(items.map((i) => Math.round(i.getBoundingClientRect().top))).size);
    assert.equal(rows, 1, "the bar's rows on a desktop");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "not-found");

    // From another page, a dialog's entry opens the panel page with that dialog shown, over
    // the users; a view's entry opens that view.
    for (const [entry, dialog] of [["#open-ports", "ports-modal"], ["#open-settings", "settings-modal"],
      ["#open-app-links", "app-links-modal"]]) {
      await panel.goto(page, "/tickets");
      await Promise.all([page.waitForNavigation({ waitUntil: "load" }), h.navClick(page, entry)]);
      await h.shownModal(page, dialog);
      assert.equal(new URL(page.url()).hash, "", `${entry} leaves no dialog address behind`);
      assert.ok(await page.$eval("#users-view", (s) => !s.classList.contains("d-none")));
      await page.keyboard.press("Escape");
      await h.hiddenModal(page, dialog);
    }
    await panel.goto(page, "/routing_traffic");
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click("#open-server-health")]);
    await page.waitForSelector("#server-health-view", { visible: true });
    assert.deepEqual(await active(page), ["open-server-health"]);
  });

  // Each sub-admin: its own bar on every page it can open, under its own path when it has one.
  for (const [seller, home] of [[own, "/r/shop-one"], [plain, "/"]]) {
    const page = await panel.open();
    panel.allowStatus(page, 404, "/no/such/page");
    await panel.goto(page, home === "/" ? "/login" : `${home}/login`);
    await panel.submitLogin(page, seller.username, seller.password);
    assert.equal(new URL(page.url()).pathname, home);
    const want = subAdminBar(home);
    await sameBarOnEvery(panel, page, [
      { path: home, section: ["open-users"], title: "Users" },
      { path: "/no/such/page", section: [], status: 404, title: "Page not found" },
    ], want);
    // Its Tickets entry keeps it on its own path.
    await panel.goto(page, home);
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click("#open-tickets")]);
    assert.equal(new URL(page.url()).pathname, `${home === "/" ? "" : home}/tickets`);
    assert.equal(await page.title(), `Tickets · ${PRODUCT}`);
    await page.waitForSelector("#tickets-view[data-list-loads]");
    assert.deepEqual(await bar(page), want, `the bar on ${seller.username}'s Tickets`);
    assert.deepEqual(await active(page), ["open-tickets"]);
    // A dialog's entry from the Tickets page opens it on the sub-admin's own panel page.
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), h.navClick(page, "#open-app-links")]);
    assert.equal(new URL(page.url()).pathname, home);
    await h.shownModal(page, "app-links-modal");
    panel.expectNoErrors(page);
    await page.browserContext().close();
  }

  // Another sub-admin's path is not a way into someone else's Tickets.
  const page = await panel.open();
  await panel.goto(page, "/login");
  assert.equal(await page.title(), titled("Sign in"));
  await panel.submitLogin(page, plain.username, plain.password);
  await panel.goto(page, "/r/shop-one/tickets");
  assert.equal(new URL(page.url()).pathname, "/r/shop-one/login");
  panel.expectNoErrors(page);
  await page.browserContext().close();
});
