// The domain certificates card of the main admin's server settings view against the real
// tarvocore, with our acme.sh stand-in (real openssl pairs) and recording stand-ins for every
// host tool. On the desktop run domains are added (one for a sub-admin, a malformed one
// refused), the issuance is followed to its partial end with the HTTPS address offered, the
// failed domain is deleted, certificate files on the server are adopted and every domain
// certificate is removed; on the phone the domains are cards. Every call carries the CSRF token.
"use strict";
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest, limit } = require("./harness");
const h = require("./user_list_helpers");

// Records "HOME=<home> <args>"; fails --issue for fail.*, writes a real pair on --install-cert.
const ACME = `#!/bin/bash
echo "HOME=$HOME $*" >> "$(dirname "$0")/calls.log"
domain=""; cert=""; key=""; mode=""
while [ $# -gt 0 ]; do
  case "$1" in
    --issue) mode=issue ;; --install-cert) mode=install ;;
    -d) shift; domain="$1" ;; --fullchain-file) shift; cert="$1" ;; --key-file) shift; key="$1" ;;
  esac
  shift
done
case "$domain" in fail.*) [ "$mode" = issue ] && { echo boom >&2; exit 1; } ;; esac
if [ "$mode" = install ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$key" \\
    -out "$cert" -days 2 -subj "/CN=$domain" 2>/dev/null || exit 3
fi
exit 0
`;

async function openView(page) {
  await h.navClick(page, "#open-server-settings");
  await page.waitForSelector("#server-settings-view[data-loaded]", { visible: true });
  await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing, #panel-menu.show"));
  await page.waitForFunction(() => document.querySelector("#set-ssl-card").dataset.listed);
}

const count = (page, selector, key) => page.$eval(selector, (c, k) => Number(c.dataset[k] || 0), key);

// Runs `act` and waits for the counter `key` of `holder` to move; the alert told in `place`.
async function outcome(page, holder, key, place, act) {
  const before = await count(page, holder, key);
  await act();
  await page.waitForFunction((s, k, n) => Number(document.querySelector(s).dataset[k] || 0) > n,
    { timeout: limit(120000) }, holder, key, before);
  return page.$eval(`${place} .alert`, (a) => ({
    kind: [...a.classList].find((c) => c.startsWith("alert-") && c !== "alert").slice(6),
    text: a.textContent }));
}

async function click(page, selector) {
  await page.$eval(selector, (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(selector);
}

async function addDomain(page, domain, role = "main_panel", owner = "") {
  await h.fill(page, "#ssl-domain", domain);
  await page.select("#ssl-role", role);
  if (owner) await page.select("#ssl-owner", owner);
  return outcome(page, "#ssl-add-form", "replied", "#ssl-add-form", () => click(page, "#ssl-add"));
}

// The card alone, beside the page's screenshots, for a closer look.
async function cardShot(page, label) {
  const dir = process.env.TARVO_SCREENSHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.$eval("#set-ssl-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
  await (await page.$("#set-ssl-card")).screenshot({ path: path.join(dir, `settings_ssl-card-${label}.png`) });
}

const rows = (page) => page.$$eval("#ssl-table tbody tr", (trs) => trs.map((tr) =>
  [...tr.querySelectorAll("td")].slice(0, 3).map((td) => td.textContent.trim())));

pageTest("settings_ssl", async (panel) => {
  const unit = panel.sys("/etc/systemd/system/tarvocore.service");
  fs.mkdirSync(path.dirname(unit), { recursive: true });
  fs.writeFileSync(unit, `[Service]\nEnvironment=PANEL_PORT=${panel.port}\n`, { mode: 0o600 });
  fs.mkdirSync(panel.sys("/root/.acme.sh"), { recursive: true });
  fs.writeFileSync(panel.sys("/root/.acme.sh/acme.sh"), ACME, { mode: 0o755 });
  // The tools the issuance looks for and frees port 80 with, recorded like the host tools; and
  // the pauses of its detached double restart, recorded and over at once (they are 4 and 15 s).
  for (const tool of ["which", "apt-get", "fuser", "pgrep", "sleep"]) {
    fs.writeFileSync(panel.sys(`/bin/${tool}`),
      `#!/bin/sh\nprintf '%s\\n' "${tool} $*" >> '${panel.calls}'\nexit 0\n`, { mode: 0o755 });
  }
  const seller = panel.createSubAdmin({ username: "shop" });
  fs.mkdirSync(panel.sys("/srv"), { recursive: true });
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
    "-nodes", "-keyout", panel.sys("/srv/own.key"), "-out", panel.sys("/srv/own.crt"), "-days", "2",
    "-subj", "/CN=own.example"], { stdio: "ignore" });

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    await panel.signInAsAdmin(page);
    const sent = [];
    page.on("request", (r) => {
      if (r.method() !== "GET") sent.push([new URL(r.url()).pathname, r.headers()["x-csrftoken"] || ""]);
    });
    const csrf = await page.$eval('meta[name="csrf-token"]', (m) => m.content);
    await openView(page);

    if (!phone) {
      assert.equal(await h.text(page, "#ssl-cert-status"), "ACME Installed (No Domains)");
      assert.equal(await h.text(page, "#ssl-empty"), "No domains yet.");
      assert.deepEqual(await addDomain(page, " Panel.Example.com "),
        { kind: "success", text: "Domain added. Click 'Issue/Update SSL' to apply." });
      panel.allowStatus(page, 400, "/api/v1/ssl/domains");
      const refused = await addDomain(page, "bad/domain.example");
      assert.equal(refused.kind, "danger");
      assert.match(refused.text, /^Invalid domain name/);
      await page.select("#ssl-role", "reseller_sub");
      assert.equal(await page.$eval("#ssl-owner-box", (b) => b.classList.contains("d-none")), false);
      assert.deepEqual(await addDomain(page, "fail.shop.example", "reseller_sub"),
        { kind: "warning", text: "Sub-Admin is required for reseller roles" });
      assert.equal((await addDomain(page, "fail.shop.example", "reseller_sub", String(seller.id))).kind, "success");
      await page.waitForFunction(() => document.querySelectorAll("#ssl-table tbody tr").length === 2);
      assert.deepEqual(await rows(page), [["panel.example.com", "Main panel", "pending"],
        ["fail.shop.example", "Sub-admin subscriptions · shop", "pending"]]);
      assert.equal(await h.text(page, "#ssl-cert-status"), "Active (2 Domains)");

      const issued = await outcome(page, "#set-ssl-card", "issued", "#ssl-issue-reply", () => click(page, "#ssl-issue"));
      assert.equal(issued.kind, "warning");
      assert.match(issued.text, /^Issued 1\/2\. FAILED: fail\.shop\.example \(boom\s*\)\. Double-Restarting/);
      assert.equal(await page.$eval(".ssl-redirect", (a) => a.getAttribute("href")),
        `https://panel.example.com:${panel.port}`);
      assert.equal(await page.$eval("#ssl-progress", (b) => b.getAttribute("aria-valuenow")), "100");
      await page.waitForFunction(() => [...document.querySelectorAll("#ssl-table tbody tr")]
        .some((tr) => tr.textContent.includes("issued")));
      assert.deepEqual((await rows(page)).map((r) => r[2]), ["issued", "error"]);
      assert.equal(await h.text(page, "#ssl-table .ssl-error"), "boom");
      assert.ok(fs.existsSync(panel.sys("/etc/ssl/tarvocore/live/panel.example.com/cert.pem")));
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "issued");
      await cardShot(page, "issued-desktop");

      // Deleting the failed domain, confirmed first.
      const deletedBefore = await count(page, "#set-ssl-card", "deleted");
      await click(page, '#ssl-table button[aria-label="Delete fail.shop.example"]');
      assert.equal(await h.confirmAction(panel, page), "Delete the domain");
      await page.waitForFunction((n) => Number(document.querySelector("#set-ssl-card").dataset.deleted || 0) > n,
        {}, deletedBefore);
      assert.deepEqual((await rows(page)).map((r) => r[0]), ["panel.example.com"]);

      // Certificate files that lie on the server.
      await h.fill(page, "#ssl-cert-path", "/srv/own.crt");
      await h.fill(page, "#ssl-key-path", "/srv/own.key");
      assert.deepEqual(await outcome(page, "#ssl-paths-form", "replied", "#ssl-paths-form", () => click(page, "#ssl-paths-save")),
        { kind: "success", text: "SSL certificate paths saved successfully!" });
      assert.equal(fs.lstatSync(panel.sys("/etc/ssl/tarvocore/cert.pem")).isSymbolicLink(), true);

      // Removing every domain certificate: the root pair stays, so the address is https.
      const removed = await outcome(page, "#ssl-remove-form", "replied", "#ssl-remove-form", async () => {
        await click(page, "#ssl-remove");
        assert.equal(await h.confirmAction(panel, page), "Remove all domain certificates");
      });
      assert.equal(removed.kind, "success");
      assert.match(removed.text, /^All domains and certificates deleted\. Reverting to HTTP\.\.\./);
      // The address comes once the list is read again after the reply.
      await page.waitForSelector("#ssl-remove-form .ssl-redirect");
      assert.equal(await page.$eval("#ssl-remove-form .ssl-redirect", (a) => a.getAttribute("href")),
        `https://127.0.0.1:${panel.port}`);
      assert.equal(fs.existsSync(panel.sys("/etc/ssl/tarvocore/live")), false);
      await page.waitForFunction(() => !document.querySelector("#ssl-empty").classList.contains("d-none"));
      await panel.screenshot(page, "removed");
      await cardShot(page, "removed-desktop");

      // The restarts went to the recording systemctl: after the adoption, the removal and the
      // issuance's detached double restart, whose restarts come 4 s and 15 more seconds on.
      const restarts = () => panel.standinCalls().filter((l) => l.startsWith("systemctl restart tarvocore"));
      await panel.eventually("four restarts", () => restarts().length >= 4);
      assert.deepEqual(restarts().sort(), ["systemctl restart tarvocore", "systemctl restart tarvocore",
        "systemctl restart tarvocore", "systemctl restart tarvocore.service"]);
      const calls = panel.standinCalls();
      assert.deepEqual(calls.filter((l) => l.startsWith("sleep ")), ["sleep 4", "sleep 15"]);
      const [first, second] = [calls.indexOf("sleep 4"), calls.indexOf("sleep 15")];
      assert.ok(first < second && calls.slice(first, second).includes("systemctl restart tarvocore") &&
        calls.slice(second).includes("systemctl restart tarvocore"), calls.join("; "));
      assert.ok(panel.standinCalls().includes("fuser -k 80/tcp"));
      const acmeCalls = fs.readFileSync(panel.sys("/root/.acme.sh/calls.log"), "utf8");
      assert.match(acmeCalls, new RegExp(`^HOME=${panel.sys("/root").replace(/[.*+?^${}()|[\]\\/]/g, "\\$&")} --issue --standalone`, "m"));
    } else {
      assert.equal((await addDomain(page, "phone.example.com")).kind, "success");
      await page.waitForFunction(() => document.querySelectorAll("#ssl-cards .ssl-entry").length === 1);
      await page.$eval("#ssl-cards", (c) => c.scrollIntoView({ block: "center", behavior: "instant" }));
      await panel.expectInViewport(page, "#ssl-cards .ssl-entry button");
      assert.equal(await page.$eval("#ssl-table", (t) => t.getBoundingClientRect().height), 0,
        "the table is hidden on the phone");
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "cards");
      await cardShot(page, "phone");
    }
    assert.deepEqual(sent.filter(([, token]) => token !== csrf), [], "every call carries the token");
  });
});
