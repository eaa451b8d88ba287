// The layout's shared script: Panel.postForm and Panel.postJson send the page's CSRF token, which
// the panel accepts; the same request without it is refused.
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
});
