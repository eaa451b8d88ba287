// What a page view downloads, cold (nothing cached) and warm (the same page again, as a person
// comes back to it): the main admin's user list on a desktop and an end user's subscription page
// on a phone. A warm view only revalidates the page's files (304 without a body), and every text
// file of some size comes gzipped.
"use strict";
const assert = require("node:assert/strict");
const { pageTest, VIEWS } = require("./harness");
const h = require("./user_list_helpers");

// Loads the page with `load`, waiting with it for what the page says once it is drawn; the bytes
// its requests moved (headers included) and the text files of some size that came as they are.
async function weigh(page, load) {
  const cdp = await page.target().createCDPSession();
  await cdp.send("Network.enable");
  const moved = new Map();
  const plain = [];
  cdp.on("Network.responseReceived", ({ response }) => {
    const headers = Object.fromEntries(Object.entries(response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    const length = Number(headers["content-length"] || 0);
    if (response.status === 200 && /\/static\/.*\.(css|js|svg|json)(\?|$)/.test(response.url) &&
      length >= 2048 && headers["content-encoding"] !== "gzip") plain.push(`${response.url} (${length} B)`);
  });
  cdp.on("Network.loadingFinished", ({ requestId, encodedDataLength }) => moved.set(requestId, encodedDataLength));
  await load();
  await cdp.detach();
  let bytes = 0;
  for (const size of moved.values()) bytes += size;
  return { bytes, requests: moved.size, plain };
}

async function coldAndWarm(page, name, load) {
  const cdp = await page.target().createCDPSession();
  await cdp.send("Network.clearBrowserCache");
  await cdp.detach();
  const cold = await weigh(page, load);
  const warm = await weigh(page, load);
  console.log(`${name}: cold ${cold.bytes} B in ${cold.requests} requests, ` +
    `warm ${warm.bytes} B in ${warm.requests} requests`);
  assert.deepEqual(cold.plain, [], `${name}: text files sent without gzip`);
  assert.ok(warm.bytes * 4 < cold.bytes, `${name}: a warm view moves ${warm.bytes} B of ${cold.bytes} B`);
}

pageTest("page_weight", async (panel) => {
  h.setUpOnMain(panel, ["l2tp", "cisco", "wireguard"]);
  for (let i = 1; i <= 30; i++) h.addUser(panel, `guest${String(i).padStart(2, "0")}`);
  h.addUser(panel, "alice", { token_salt: "salt-alice", enable_l2tp: 1, l2tp_password: "l2tp-alice" });
  const subpage = `/sub/${h.subscriptionToken(panel, "alice", "salt-alice")}/alice`;

  const admin = await panel.open(VIEWS[0]);
  await panel.signInAsAdmin(admin);
  await coldAndWarm(admin, "users page (desktop)", async () => {
    await panel.goto(admin, "/");
    await h.listReady(admin);
  });
  panel.expectNoErrors(admin);

  const phone = await panel.open(VIEWS[1]);
  await coldAndWarm(phone, "subscription page (phone)", async () => {
    assert.equal((await panel.goto(phone, subpage)).status(), 200);
    await phone.waitForSelector("body[data-loaded]");
  });
  panel.expectNoErrors(phone);
});
