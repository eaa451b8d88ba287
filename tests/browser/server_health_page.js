// The main admin's Health view, opened from the navigation: the four statistics cards read from
// this machine, the load chart drawn by chart.js once the history has entries, and the
// services of what is installed under the panel's root with their states; a service restarted
// and told, the panel's own restart asked after a confirmation, and the sing-box log rotation
// refresh offered and applied. systemctl and crontab are stand-ins.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest, limit } = require("./harness");
const h = require("./user_list_helpers");

pageTest("server_health", async (panel) => {
  // systemctl records its calls and tells each unit's state (nothing for sing-box's, which the
  // page shows as unknown); crontab keeps root's in a file.
  const calls = path.join(panel.root, "standin-calls.log");
  fs.writeFileSync(panel.sys("/bin/systemctl"), `#!/bin/sh
printf '%s\\n' "systemctl $*" >> '${calls}'
if [ "$1" = is-active ]; then
  case "$2" in tarvocore.service|ocserv.service) echo active ;; openvpn*) echo inactive; exit 3 ;; *) exit 4 ;; esac
fi
exit 0
`, { mode: 0o755 });
  const crontab = panel.sys("/root/crontab");
  fs.writeFileSync(panel.sys("/bin/crontab"), `#!/bin/sh
case "$1" in -l) cat '${crontab}' 2>/dev/null || exit 1 ;; -) cat > '${crontab}' ;; esac
`, { mode: 0o755 });
  for (const [file, text, mode] of [["/etc/ocserv/ocserv.conf", "tcp-port = 443\n", 0o644],
    ["/usr/local/bin/tarvo-singbox", "#!/bin/sh\n", 0o755], ["/etc/logrotate.d/.keep", "", 0o644]]) {
    fs.mkdirSync(path.dirname(panel.sys(file)), { recursive: true });
    fs.writeFileSync(panel.sys(file), text, { mode });
  }

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    await panel.signInAsAdmin(page);
    await h.navClick(page, "#open-server-health");
    await page.waitForSelector("#server-health-view", { visible: true });
    assert.match(await page.title(), /^Health · /);
    await page.waitForFunction(() => /%$/.test(document.getElementById("health-cpu-value").textContent));
    assert.match(await h.text(page, "#health-cpu-detail"), /^\d+ cores?/);
    assert.match(await h.text(page, "#health-ram-detail"), /^\d+ of \d+ MB$/);
    assert.match(await h.text(page, "#health-disk-detail"), /^\d+ of \d+ GB on \/$/);

    // The history fills every 5 s; the chart is drawn from it.
    await page.waitForFunction(() => /^\d+ readings?,/.test(document.getElementById("health-chart-note").textContent),
      { timeout: limit(30000) });
    assert.ok(await page.$eval("#health-chart", (c) => c.width > 0 && Chart.getChart(c) !== undefined));

    // The services of what is installed, as a table on the desktop and cards on the phone.
    const holder = phone ? "#health-services-cards" : "#health-services-rows";
    await page.waitForSelector(`${holder} [data-service="singbox"]`, { visible: true });
    const services = await page.$$eval(`${holder} > [data-service]`, (rows) => rows.map((r) =>
      [r.dataset.service, r.querySelector(".badge").textContent]));
    assert.deepEqual(services, [["openvpn", "inactive"], ["panel", "active"], ["cisco", "active"],
      ["singbox", "unknown"]]);
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "view");

    fs.writeFileSync(calls, "");
    await page.click(`${holder} [data-service="cisco"] button[data-action="restart"]`);
    await page.waitForSelector("#server-health-reply .alert-success");
    assert.equal(await h.text(page, "#server-health-reply"), "Service 'cisco' restarted successfully.");
    assert.ok(panel.standinCalls().includes("systemctl restart ocserv.service"));

    if (!phone) {
      // The panel's own restart waits for a confirmation, then runs a few seconds later.
      page.once("dialog", (dialog) => dialog.accept());
      await page.click(`${holder} [data-service="panel"] button[data-action="restart"]`);
      await page.waitForFunction(() => document.getElementById("server-health-reply").textContent ===
        "Panel service will restart in a moment.");
      await panel.eventually("the panel's restart", () =>
        panel.standinCalls().includes("systemctl restart tarvocore.service"));
      // The log rotation is offered until it is installed.
      await page.click("#server-health-refresh");
      await page.waitForSelector('#health-updates button[data-refresh="/update_singbox_logrotate"]', { visible: true });
      await page.click('#health-updates button[data-refresh="/update_singbox_logrotate"]');
      await page.waitForFunction(() => document.getElementById("server-health-reply").textContent ===
        "sing-box log rotation installed (hourly size-capped check).");
      await page.waitForFunction(() => document.querySelector("#health-updates").children.length === 0);
      assert.match(fs.readFileSync(crontab, "utf8"), /logrotate \/etc\/logrotate.d\/tarvo-singbox\n$/);
      await panel.screenshot(page, "after-refresh");
    }
  });
});
