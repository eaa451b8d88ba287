// The Telegram card of the main admin's server settings view against the real tarvocore and a
// loopback Bot API: on the desktop run the typed token is tested (a blank one refused), the
// settings are saved and read back (the interval stored as a number), and a backup is sent now
// with the card following its five stages to the end; on the phone the card is read back with
// the proxy field shown. Every call carries the CSRF token.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { openView, cardOutcome } = require("./settings_view_helpers");
const { startFakeBotApi } = require("./fake_bot_api");

// Clicks `button` and waits for the card's counter `key` to move; the alert told in `place`.
const outcomeOf = (page, button, key, place) => cardOutcome(page, "#set-telegram-card", button, key, place);

async function setField(page, selector, value) {
  await page.$eval(selector, (e) => { e.value = ""; });
  if (value) await page.type(selector, value);
}

(async () => {
  const bot = await startFakeBotApi("127.1.12.20");
  process.env.TARVO_TELEGRAM_API_BASE = bot.base;
  pageTest("settings_telegram", async (panel) => {
    const unit = panel.sys("/etc/systemd/system/tarvocore.service");
    fs.mkdirSync(path.dirname(unit), { recursive: true });
    fs.writeFileSync(unit, "[Service]\nEnvironment=PANEL_PORT=2053\n", { mode: 0o600 });
    await panel.eachView(async (page, view) => {
      const phone = view.name === "phone";
      await panel.signInAsAdmin(page);
      const posts = await h.watchPosts(page);
      const { sent } = posts;
      await openView(page);
      await page.waitForFunction(() => document.querySelector("#set-telegram-card").dataset.read);

      if (!phone) {
        assert.equal(await page.$eval("#telegram-interval", (e) => e.value), "6");
        assert.equal(await page.$eval("#telegram-proxy-box", (e) => e.classList.contains("d-none")), true);
        panel.allowStatus(page, 400, "/test_telegram_connection");
        assert.deepEqual(await outcomeOf(page, "#telegram-test", "tested", "#telegram-reply"),
          { kind: "danger", text: "Bot token is required." });
        await setField(page, "#telegram-token", "7:tok");
        await setField(page, "#telegram-chat", "-100");
        await setField(page, "#telegram-interval", "12");
        assert.deepEqual(await outcomeOf(page, "#telegram-test", "tested", "#telegram-reply"),
          { kind: "success", text: "Connected as @tarvo_bot." });
        await page.click("#telegram-enabled");
        assert.deepEqual(await outcomeOf(page, "#telegram-save", "saved", "#telegram-reply"),
          { kind: "success", text: "Settings updated and scheduler reset." });
        const stored = JSON.parse(fs.readFileSync(panel.sys("/root/settings.json"), "utf8")).telegram;
        assert.deepEqual(stored, { enabled: true, token: "7:tok", proxy_enabled: false, proxy_url: "",
          chat_id: "-100", interval_hours: 12 });

        assert.deepEqual(await outcomeOf(page, "#telegram-send", "sent", "#telegram-send-reply"),
          { kind: "success", text: "Sent to Telegram." });
        assert.equal(await page.$eval("#telegram-progress", (b) => b.getAttribute("aria-valuenow")), "100");
        assert.deepEqual(await page.$$eval("#telegram-stages li", (items) => items.map((i) => i.dataset.state)),
          ["done", "done", "done", "done", "done"]);
        const documents = bot.calls.filter((c) => c.method === "sendDocument");
        assert.equal(documents.length, 1);
        assert.match(documents[0].document, /^manual_backup_\d{8}_\d{6}\.tar\.gz$/);
        assert.ok(panel.standinCalls().includes("netfilter-persistent save"));
        // The proxy field comes with its switch.
        await page.click("#telegram-proxy-enabled");
        await setField(page, "#telegram-proxy-url", "socks5h://127.0.0.1:1080");
        assert.deepEqual(await outcomeOf(page, "#telegram-save", "saved", "#telegram-reply"),
          { kind: "success", text: "Settings updated and scheduler reset." });
        await page.$eval("#set-telegram-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
        // The bar has grown to its end before the picture.
        await page.waitForFunction(() => {
          const bar = document.querySelector("#telegram-progress");
          return bar.firstElementChild.getBoundingClientRect().width >= bar.getBoundingClientRect().width - 1;
        });
        await panel.expectNoOverflow(page);
        await panel.screenshot(page, "sent", { fullPage: false });
      } else {
        assert.equal(await page.$eval("#telegram-token", (e) => e.type), "password");
        assert.equal(await page.$eval("#telegram-token", (e) => e.value), "7:tok");
        assert.equal(await page.$eval("#telegram-interval", (e) => e.value), "12");
        assert.equal(await page.$eval("#telegram-proxy-url", (e) => e.value), "socks5h://127.0.0.1:1080");
        await page.$eval("#set-telegram-card", (c) => c.scrollIntoView({ block: "start", behavior: "instant" }));
        await panel.expectInViewport(page, "#telegram-token");
        await panel.expectNoOverflow(page);
        await panel.screenshot(page, "card", { fullPage: false });
      }
      assert.deepEqual(posts.untokened(), [], "every call carries the token");
    });
    await bot.close();
  });
})();
