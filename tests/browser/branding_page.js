// The panel's branding: the default title and logo on the login page, a title and a logo (drawn
// in the browser, sent as the settings page sends forms) that then show on the login page and
// in the navigation bar, and the reset back to the default logo.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");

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

// Posts the branding form from the signed-in page: a 96 x 64 logo drawn on a canvas.
function saveBranding(page, title) {
  return page.evaluate(async (title) => {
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
    const blob = await new Promise((done) => canvas.toBlob(done, "image/png"));
    const form = new FormData();
    form.append("panel_title", title);
    form.append("logo_file", blob, "northwind.png");
    const reply = await window.Panel.postForm("/save_panel_branding", form);
    return { status: reply.status, body: reply.body };
  }, title);
}

pageTest("branding", async (panel) => {
  await panel.eachView(async (page) => {
    await panel.goto(page, "/login");
    assert.deepEqual(await logoOf(page, "#login-brand img"), { src: "/static/img/logo.png", width: 128 });
    assert.equal(await text(page, "#login-brand .h5"), "TarvOPanel");
  });

  const admin = await panel.open();
  await panel.signInAsAdmin(admin);
  const saved = await saveBranding(admin, "  Northwind VPN  ");
  assert.deepEqual(saved, { status: 200, body: { success: true, message: "Panel branding saved." } });

  await panel.eachView(async (page, view) => {
    await panel.goto(page, "/login");
    const logo = await logoOf(page, "#login-brand img");
    assert.match(logo.src, /^\/panel_logo_asset\?v=\d+$/);
    assert.equal(logo.width, 96);
    assert.equal(await text(page, "#login-brand .h5"), "Northwind VPN");
    assert.equal(await page.title(), "Northwind VPN");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#login-brand img", { whole: true });
    await panel.screenshot(page, "branded-login");

    await panel.signInAsAdmin(page);
    assert.equal(await text(page, ".navbar-brand span"), "Northwind VPN");
    assert.equal((await logoOf(page, ".navbar-brand img")).width, 96);
    if (view.name !== "phone") await panel.screenshot(page, "branded-panel", { fullPage: false });
  });

  const reset = await admin.evaluate(async () => (await window.Panel.postJson("/reset_panel_logo")).body);
  assert.deepEqual(reset, { success: true, message: "Logo reset to default." });
  await admin.browserContext().close();
  await panel.eachView(async (page) => {
    await panel.goto(page, "/login");
    assert.equal((await logoOf(page, "#login-brand img")).src, "/static/img/logo.png");
  });
});
