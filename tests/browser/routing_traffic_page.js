// The router traffic page: three days of five-minute history of one panel inbound and of the
// sum; the inbound picked from the source list, its chart drawn live and over hourly and daily
// buckets, the source picked again from the list of every source, and a report over the past
// days with its refusal when a date is missing; an idle source's chart with a speed axis that
// names each speed once. The OpenVPN clients' range is named for what it is.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest, limit } = require("./harness");

const ROWS = 3 * 288; // three days of five-minute rows

// YYYY-MM-DD of a moment in the panel's zone.
// "YYYY-MM-DD" in the panel's zone, from the parts (a locale's own pattern differs between ICU
// versions: "en-CA" is "12/30/2026" in some).
const tehranDay = (ms) => {
  const p = Object.fromEntries(new Intl.DateTimeFormat("en-CA", {
    timeZone: "Asia/Tehran", year: "numeric", month: "2-digit", day: "2-digit",
  }).formatToParts(new Date(ms)).map((x) => [x.type, x.value]));
  return `${p.year}-${p.month}-${p.day}`;
};

// Rows for one source from three days ago up to five minutes ago, counters always growing.
function storeHistory(panel, key, scale) {
  const first = Math.floor(Date.now() / 1000) - ROWS * 300;
  panel.sql(
    "INSERT INTO routing_traffic_history (source_key, ts, total_dl, total_ul, speed_dl, speed_ul) " +
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) " +
    "SELECT ?, ? + i * 300, ? * (i * i * 500 + i * 40000), ? * (i * i * 60 + i * 9000), " +
    "? * (i * 1000 + 40000) / 300.0, ? * (i * 120 + 9000) / 300.0 FROM n",
    [ROWS - 1, key, first, scale, scale, scale, scale]);
}

const points = (page) => page.$eval("#routing-traffic-chart", (c) => Number(c.dataset.points || 0));
const drawn = (page) => page.evaluate(() => {
  const chart = Chart.getChart(document.getElementById("routing-traffic-chart"));
  return chart ? chart.data.datasets.map((d) => d.data.length) : [];
});

async function pickRange(page, range, atLeast) {
  await page.click(`#routing-traffic-ranges [data-range="${range}"]`);
  await page.waitForFunction((r, n) => {
    const canvas = document.getElementById("routing-traffic-chart");
    const source = document.getElementById("routing-traffic-source").value;
    return canvas.dataset.range === r && canvas.dataset.source === source &&
      Number(canvas.dataset.points || 0) >= n;
  }, {}, range, atLeast);
}

// Runs the report and waits for the page to count its answer; the messages it told ("" for none).
// The button sits below the sources' list, which each refresh draws anew (a row more or less
// moves it), so it is pressed where it is at that moment.
async function runReport(panel, page) {
  const before = await page.$eval("#routing-traffic-report-form", (f) => Number(f.dataset.reports || 0));
  await panel.press(page, "#routing-traffic-report-run");
  await page.waitForFunction((n) => Number(document.getElementById("routing-traffic-report-form").dataset.reports || 0) > n,
    { timeout: limit(120000) }, before);
  return page.$eval("#routing-traffic-report-messages", (e) => e.textContent.trim());
}

pageTest("routing_traffic", async (panel) => {
  const { lastrowid: inbound } = panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, " +
    "security, is_active, is_default) VALUES ('vless-main', 'vless', 8443, 'none', 1, 0)");
  const key = `inbound:${inbound}`;
  storeHistory(panel, key, 1);
  storeHistory(panel, "total", 3);
  const { lastrowid: idle } = panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, " +
    "security, is_active, is_default) VALUES ('idle-one', 'vless', 8444, 'none', 1, 0)");
  storeHistory(panel, `inbound:${idle}`, 0);
  // The main OpenVPN server, whose client range is a source of its own.
  fs.mkdirSync(panel.sys("/etc/openvpn/server"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/openvpn/server/server.conf"), "port 1194\nproto udp\nserver 10.8.0.0 255.255.255.0\n");
  const clients = "range:openvpn:10.8.0.0/24";

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    const calls = [];
    page.on("request", (r) => {
      const url = new URL(r.url());
      if (url.pathname.startsWith("/api/routing/traffic")) calls.push(url.pathname + url.search);
    });
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/routing_traffic");
    await page.waitForSelector(`#routing-traffic-source option[value="${key}"]`);
    assert.equal(await page.$eval(`#routing-traffic-source option[value="${key}"]`, (o) => o.textContent),
      "vless-main (vless)");
    // The OpenVPN clients' range by what it is, in the picker and in the list of sources.
    assert.equal(await page.$eval(`#routing-traffic-source option[value="${clients}"]`, (o) => o.textContent),
      "OpenVPN clients (10.8.0.0/24)");

    // The sum's live chart first, then the inbound's.
    await page.waitForFunction(() => Number(document.getElementById("routing-traffic-chart").dataset.points || 0) >= 1);
    await page.select("#routing-traffic-source", key);
    await page.waitForFunction((k) => document.querySelector("#routing-traffic-report-source").textContent.includes("vless-main") &&
      document.querySelector("#routing-traffic-rows, #routing-traffic-cards") !== null, {}, key);

    await pickRange(page, "hour", 25);
    assert.equal(await points(page), 25);
    assert.deepEqual(await drawn(page), [25, 25]);
    assert.match(await page.$eval("#routing-traffic-chart-title", (e) => e.textContent), /by hour/);
    await pickRange(page, "day", 3);
    const days = await points(page);
    assert.ok(days >= 3 && days <= 5, `${days} daily points`);
    assert.ok(calls.includes(`/api/routing/traffic/chart?source=${encodeURIComponent(key)}&range=day`), calls.join("\n"));

    // Every source the monitor holds is listed; picking the sum there picks it above.
    const list = phone ? "#routing-traffic-cards" : "#routing-traffic-rows";
    await page.waitForSelector(`${list} [data-source="total"]`, { visible: true });
    assert.match(await page.$eval(`${list} [data-source="${clients}"]`, (e) => e.textContent),
      /^OpenVPN clients \(10\.8\.0\.0\/24\)/);
    await panel.press(page, `${list} [data-source="total"]`);
    await page.waitForFunction(() => document.getElementById("routing-traffic-source").value === "total");
    await pickRange(page, "hour", 25);
    await page.select("#routing-traffic-source", key);
    await page.waitForFunction(() => document.querySelector("#routing-traffic-report-source").textContent.includes("vless-main"));

    // The report over the three past days (today left out: the monitor holds no live counter
    // for the inbound here, so a period with now would end at 0).
    const now = Date.now();
    await panel.pickDate(page, "#routing-traffic-report-start", tehranDay(now - 3 * 86400000));
    await panel.pickDate(page, "#routing-traffic-report-end", tehranDay(now - 86400000));
    assert.equal(await runReport(panel, page), "");
    assert.ok(await page.$eval("#routing-traffic-report", (e) => !e.classList.contains("d-none")));
    const downloaded = await page.$eval("#routing-traffic-report-dl", (e) => e.textContent);
    assert.match(downloaded, /^[\d.]+ (KB|MB|GB)$/);
    assert.match(await page.$eval("#routing-traffic-report-avg-dl", (e) => e.textContent), /\/s$/);

    await panel.expectNoOverflow(page);
    await page.evaluate(() => window.scrollTo(0, 0));
    await panel.expectInViewport(page, "#routing-traffic-source");
    await panel.screenshot(page);

    // A missing date: the reply's error as it came, no figures.
    await panel.pickDate(page, "#routing-traffic-report-start", "");
    assert.match(await runReport(panel, page), /Please choose both dates\./);
    assert.ok(await page.$eval("#routing-traffic-report", (e) => e.classList.contains("d-none")));

    // Back to live for the inbound: at least the present point.
    await pickRange(page, "live", 1);

    // A source that moved nothing: the speed axis reads 0 B/s up, each label once.
    await page.select("#routing-traffic-source", `inbound:${idle}`);
    await pickRange(page, "hour", 25);
    const ticks = await page.evaluate(() =>
      Chart.getChart(document.getElementById("routing-traffic-chart")).scales.y.ticks.map((t) => t.label));
    assert.equal(ticks[0], "0 B/s");
    assert.equal(new Set(ticks).size, ticks.length, `the idle chart's speed axis: ${ticks.join(", ")}`);
  });
});
