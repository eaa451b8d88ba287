// The Health view's chart is headed with what it holds: readings come 5 s apart, so 60 of them
// are the last 5 minutes and a full history of 1440 the last 2 hours; with none yet it says so.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

pageTest("server_health_span", async (panel) => {
  let readings = 60;
  await panel.eachView(async (page) => {
    await page.setRequestInterception(true);
    page.on("request", (request) => {
      if (new URL(request.url()).pathname !== "/system_stats_history") return request.continue();
      const series = () => Array.from({ length: readings }, (_, i) => (i * 7) % 100);
      return request.respond({ status: 200, contentType: "application/json",
        body: JSON.stringify({ success: true, cpu: series(), ram: series(), swap: series(), disk: series() }) });
    });
    for (const [count, heading] of [[60, "The last 5 minutes"], [1440, "The last 2 hours"],
      [90, "The last 8 minutes"], [0, "No readings yet"]]) {
      readings = count;
      if (count === 60) {
        await panel.signInAsAdmin(page);
        await h.navClick(page, "#open-server-health");
      } else {
        await page.reload();
      }
      await page.waitForSelector("#server-health-view", { visible: true });
      await page.waitForFunction((n) => document.getElementById("health-chart-note").textContent.startsWith(
        n ? `${n} reading` : "The first reading"), {}, count);
      assert.equal(await h.text(page, "#health-chart-title"), heading, `${count} readings`);
      assert.match(await page.$eval("#health-chart", (c) => c.getAttribute("aria-label")),
        new RegExp(`: ${heading.toLowerCase()}$`));
      if (count === 60) {
        await panel.expectNoStrayText(page, "health");
        await page.$eval("#health-chart-title", (e) => e.scrollIntoView({ block: "start", behavior: "instant" }));
        await panel.screenshot(page, "chart", { fullPage: false });
      }
    }
  });
});
