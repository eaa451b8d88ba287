// The layout's shared script: Panel.postForm and Panel.postJson send the page's CSRF token, which
// the panel accepts; the same request without it is refused. Every view of the main admin's
// panel page opens by its address: on load, on reload and on a change of address.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");

pageTest("layout", async (panel) => {
  const reseller = panel.createSubAdmin({ username: "reseller2", password: "reseller pass" });
  const page = await panel.open();
  await panel.goto(page, "/login");
  panel.allowStatus(page, 403, "/sub_admin/api/keys");

  const login = await page.evaluate((username, password) =>
    Panel.postForm("/login", { username, password }), reseller.username, reseller.password);
  // Signed in: the login's redirect was followed to the panel root.
  assert.equal(login.status, 200);
  assert.equal(new URL(login.url).pathname, "/");

  // The sign-in began a new session with a new token, which the next page carries.
  await panel.goto(page, "/");
  const replies = await page.evaluate(async () => ({
    json: await Panel.postJson("/sub_admin/api/keys", { description: "from a script" }),
    bare: await fetch("/sub_admin/api/keys", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ description: "no token" }),
    }).then(async (r) => ({ status: r.status, body: await r.json() })),
  }));
  assert.equal(replies.json.status, 200);
  assert.equal(replies.json.body.message, "API Key created successfully!");
  assert.equal(replies.bare.status, 403);
  assert.equal(replies.bare.body.message, "CSRF token missing or invalid. Please refresh the page.");
  assert.deepEqual(
    panel.sql("SELECT description FROM sub_admin_api_key WHERE sub_admin_id = ?", [reseller.id]).rows,
    [["from a script"]]);
  panel.expectNoErrors(page);
  await page.browserContext().close();

  const admin = await panel.open();
  await panel.signInAsAdmin(admin);
  const shown = () => admin.$$eval("main > section", (all) =>
    all.filter((s) => !s.classList.contains("d-none")).map((s) => s.id));
  const marked = () => admin.$$eval("#panel-menu a.active", (all) => all.map((a) => a.id));
  const VIEWS = [["#nodes", "nodes-view", "open-nodes"], ["#wg-instances", "wg-instances-view", "open-wg-instances"],
    ["#singbox-inbounds", "singbox-inbounds-view", "open-singbox-inbounds"],
    ["#server-settings", "server-settings-view", "open-server-settings"],
    ["#server-health", "server-health-view", "open-server-health"], ["", "users-view", "open-users"]];
  for (const [hash, section, link] of VIEWS) {
    for (const how of ["load", "reload"]) {
      if (how === "load") {
        await admin.goto("about:blank");
        await panel.goto(admin, `/${hash}`);
      }
      else await admin.reload({ waitUntil: "load" });
      assert.deepEqual(await shown(), [section], `${hash || "no address"} on ${how}`);
      assert.deepEqual(await marked(), [link], `the entry marked for ${hash || "no address"} on ${how}`);
    }
  }
  for (const [hash, section, link] of VIEWS) {
    await admin.evaluate((h) => { location.hash = h; }, hash);
    await admin.waitForFunction((id) => !document.getElementById(id).classList.contains("d-none"), {}, section);
    assert.deepEqual(await shown(), [section], `${hash || "no address"} by a change of address`);
    assert.deepEqual(await marked(), [link]);
  }
  panel.expectNoErrors(admin);
});
