// What a page view downloads, cold (nothing cached) and warm (the same page again, as a person
// comes back to it): the main admin's user list on a desktop and an end user's subscription page
// on a phone, each within its budget of requests and bytes. A page's scripts and styles come in a
// few bundles named by their content, which a warm view takes from the cache without asking, and
// every text file of some size comes gzipped.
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
  const urls = new Map();
  // Requests of the page before it that end meanwhile are not this view's.
  const started = new Set();
  cdp.on("Network.requestWillBeSent", ({ requestId }) => started.add(requestId));
  cdp.on("Network.responseReceived", ({ requestId, response }) => {
    urls.set(requestId, `${response.url} (${response.status})`);
    const headers = Object.fromEntries(Object.entries(response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    const length = Number(headers["content-length"] || 0);
    if (response.status === 200 && /\/(static|kept)\/.*\.(css|js|svg|json)(\?|$)/.test(response.url) &&
      length >= 2048 && headers["content-encoding"] !== "gzip") plain.push(`${response.url} (${length} B)`);
  });
  cdp.on("Network.loadingFinished", ({ requestId, encodedDataLength }) => {
    if (started.has(requestId)) moved.set(requestId, encodedDataLength);
  });
  await load();
  await cdp.detach();
  let bytes = 0;
  for (const size of moved.values()) bytes += size;
  // The bundles asked of the panel: those taken from the cache move nothing.
  const bundles = [...moved].filter(([id, size]) => size > 0 && /\/static\/bundles\//.test(urls.get(id) || ""))
    .map(([id]) => urls.get(id));
  // PAGE_WEIGHT_LIST=1 lists what each request moved.
  if (process.env.PAGE_WEIGHT_LIST) for (const [id, size] of moved) console.log(`  ${size} ${urls.get(id) || id}`);
  return { bytes, requests: moved.size, plain, bundles };
}

const KiB = 1024;

// budget: { requests, cold, warm }, the most that the cold view may make (requests) and that each
// view may move (bytes).
async function coldAndWarm(page, name, budget, load) {
  const cdp = await page.target().createCDPSession();
  await cdp.send("Network.clearBrowserCache");
  await cdp.detach();
  const cold = await weigh(page, load);
  const warm = await weigh(page, load);
  console.log(`${name}: cold ${cold.bytes} B in ${cold.requests} requests, ` +
    `warm ${warm.bytes} B in ${warm.requests} requests`);
  assert.deepEqual(cold.plain, [], `${name}: text files sent without gzip`);
  assert.ok(warm.bytes * 4 < cold.bytes, `${name}: a warm view moves ${warm.bytes} B of ${cold.bytes} B`);
  assert.ok(cold.bundles.length > 0, `${name}: no bundle loaded`);
  assert.deepEqual(warm.bundles, [], `${name}: a warm view asks for bundles`);
  if (budget.requests) assert.ok(cold.requests <= budget.requests, `${name}: ${cold.requests} requests cold`);
  assert.ok(cold.bytes <= budget.cold, `${name}: ${cold.bytes} B cold, more than ${budget.cold} B`);
  assert.ok(warm.bytes <= budget.warm, `${name}: ${warm.bytes} B warm, more than ${budget.warm} B`);
}

pageTest("page_weight", async (panel) => {
  h.setUpOnMain(panel, ["l2tp", "cisco", "wireguard"]);
  for (let i = 1; i <= 30; i++) h.addUser(panel, `guest${String(i).padStart(2, "0")}`);
  h.addUser(panel, "alice", { token_salt: "salt-alice", enable_l2tp: 1, l2tp_password: "l2tp-alice" });
  const subpage = `/sub/${h.subscriptionToken(panel, "alice", "salt-alice")}/alice`;

  const admin = await panel.open(VIEWS[0]);
  await panel.signInAsAdmin(admin);
  await coldAndWarm(admin, "users page (desktop)", { requests: 30, cold: 350 * KiB, warm: 60 * KiB }, async () => {
    await panel.goto(admin, "/");
    await h.listReady(admin);
  });
  panel.expectNoErrors(admin);

  const phone = await panel.open(VIEWS[1]);
  await coldAndWarm(phone, "subscription page (phone)", { cold: 250 * KiB, warm: 30 * KiB }, async () => {
    assert.equal((await panel.goto(phone, subpage)).status(), 200);
    await phone.waitForSelector("body[data-loaded]");
  });
  panel.expectNoErrors(phone);
});
