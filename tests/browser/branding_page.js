// The panel's branding: the default title and logo on the login page; a title and a logo (drawn
// in the browser) saved from the server settings' card, which then show in the navigation at
// once, on the login page and on a user's subscription page; a file that is no PNG refused in
// the card; the card's reset back to the default logo, and the subscription page's shield where
// the logo cannot be fetched.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { openView, replyOf } = require("./settings_view_helpers");

// The logo image of the page: its source and the pixel width it decoded to.
function logoOf(page, selector) {
  return page.$eval(selector, async (img) => {
    if (!img.complete) await new Promise((done) => img.addEventListener("load", done, { once: true }));
    return { src: img.getAttribute("src"), width: img.naturalWidth };
  });
}

async function text(page, selector) {
  return page.$eval(selector, (e) => e.textContent.trim());
}

// A 96 x 64 PNG logo drawn on a canvas, written to `file`.
async function drawLogo(page, file) {
  const data = await page.evaluate(async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 96;
    canvas.height = 64;
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#198754";
    ctx.beginPath();
    ctx.arc(48, 32, 30, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillStyle = "#fff";
    ctx.font = "bold 30px sans-serif";
    ctx.fillText("N", 37, 43);
    return canvas.toDataURL("image/png").split(",")[1];
  });
  fs.writeFileSync(file, Buffer.from(data, "base64"));
}

pageTest("branding", async (panel) => {
  await panel.eachView(async (page) => {
    await panel.goto(page, "/login");
    assert.deepEqual(await logoOf(page, "#login-brand img"), { src: "/static/img/logo.png", width: 128 });
    assert.equal(await text(page, "#login-brand .h5"), "TarvOPanel");
  });

  const admin = await panel.open();
  await panel.signInAsAdmin(admin);
  await openView(admin);
  const logoFile = path.join(panel.sys("/tmp"), "northwind.png");
  await drawLogo(admin, logoFile);
  const wrongFile = path.join(panel.sys("/tmp"), "northwind.jpg");
  fs.copyFileSync(logoFile, wrongFile);
  assert.equal(await admin.$eval("#set-branding-name", (i) => i.value), "TarvOPanel");

  // A file not named .png is refused in the card, before anything is sent.
  await (await admin.$("#set-branding-logo")).uploadFile(wrongFile);
  assert.deepEqual(await replyOf(admin, "#set-branding-form"), { kind: "warning", text: "Logo must be a PNG file." });

  await admin.$eval("#set-branding-name", (i) => { i.value = "  Northwind VPN  "; });
  await (await admin.$("#set-branding-logo")).uploadFile(logoFile);
  assert.deepEqual(await replyOf(admin, "#set-branding-form"), { kind: "success", text: "Panel branding saved." });
  // The navigation and the card's preview show the change without a reload.
  assert.equal(await text(admin, ".navbar-brand span"), "Northwind VPN");
  assert.match((await logoOf(admin, ".navbar-brand img")).src, /^\/panel_logo_asset\?v=\d+$/);
  assert.equal((await logoOf(admin, "#set-branding-preview")).width, 96);
  assert.equal(await admin.$eval("#set-branding-logo", (i) => i.files.length), 0);

  // A user's subscription page shows the title and the logo.
  const salt = "salt-carol";
  h.addUser(panel, "carol", { token_salt: salt });
  const subpage = `/sub/${h.subscriptionToken(panel, "carol", salt)}/carol`;
  await panel.eachView(async (page) => {
    await panel.goto(page, subpage);
    assert.equal(await text(page, "#sp-title"), "Northwind VPN");
    assert.equal((await logoOf(page, "#sp-logo")).width, 96);
    await panel.screenshot(page, "branded-subpage", { fullPage: false });
  });

  await panel.eachView(async (page, view) => {
    await panel.goto(page, "/login");
    const logo = await logoOf(page, "#login-brand img");
    assert.match(logo.src, /^\/panel_logo_asset\?v=\d+$/);
    assert.equal(logo.width, 96);
    assert.equal(await text(page, "#login-brand .h5"), "Northwind VPN");
    assert.equal(await page.title(), "Sign in · Northwind VPN");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#login-brand img", { whole: true });
    await panel.screenshot(page, "branded-login");

    await panel.signInAsAdmin(page);
    assert.equal(await text(page, ".navbar-brand span"), "Northwind VPN");
    assert.equal((await logoOf(page, ".navbar-brand img")).width, 96);
    if (view.name !== "phone") await panel.screenshot(page, "branded-panel", { fullPage: false });
  });

  // Back to the default logo from the card, confirmed first; the title stays.
  await openView(admin);
  await admin.$eval("#set-branding-form", (f) => f.scrollIntoView({ block: "center", behavior: "instant" }));
  await panel.screenshot(admin, "branding-card", { fullPage: false });
  const resetReply = replyOf(admin, "#set-branding-form", "#set-branding-reset", async () => {
    assert.equal(await h.confirmAction(panel, admin), "Default logo");
  });
  assert.deepEqual(await resetReply, { kind: "success", text: "Logo reset to default." });
  assert.equal((await logoOf(admin, ".navbar-brand img")).src, "/static/img/logo.png");
  assert.equal(await text(admin, ".navbar-brand span"), "Northwind VPN");

  // Where the logo address cannot be fetched (as on a subscription port, which serves only the
  // public paths), the subscription page shows the shield instead of a broken image.
  const settingsPath = panel.sys("/root/settings.json");
  const settings = JSON.parse(fs.readFileSync(settingsPath, "utf8"));
  fs.writeFileSync(settingsPath, JSON.stringify({ ...settings, panel_logo_url: "/panel_logo_asset?v=1" }));
  const viewer = await panel.open();
  panel.allowStatus(viewer, 404, "/panel_logo_asset");
  await panel.goto(viewer, subpage);
  await viewer.waitForSelector("#sp-logo-fallback:not(.d-none)");
  assert.equal(await viewer.$("#sp-logo"), null);
  await viewer.browserContext().close();
  fs.writeFileSync(settingsPath, JSON.stringify({ ...settings, panel_logo_url: null }));

  await admin.browserContext().close();
  await panel.eachView(async (page) => {
    await panel.goto(page, "/login");
    assert.equal((await logoOf(page, "#login-brand img")).src, "/static/img/logo.png");
  });
});
