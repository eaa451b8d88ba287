// The Telegram card of the server settings view. The bot settings are read from
// /get_telegram_settings and saved whole to /save_telegram_settings; "Test the connection" asks
// /test_telegram_connection with the token and proxy as typed; "Send backup now" starts
// /send_backup_to_telegram and follows /telegram_backup_status every second through its five
// stages until it ends. Everything from the replies is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const card = $("#set-telegram-card");
  if (!card || !window.ServerSettings || !window.UserRows) return;
  const { say } = window.ServerSettings;
  const { succeeded, failure, send, getJson } = window.UserRows;

  const POLL_MS = 1000;
  const token = $("#telegram-token");
  const proxyOn = $("#telegram-proxy-enabled");
  const bar = $("#telegram-progress");
  const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

  function told(key) {
    card.dataset[key] = String(Number(card.dataset[key] || 0) + 1);
  }

  function showProxy() {
    $("#telegram-proxy-box").classList.toggle("d-none", !proxyOn.checked);
  }
  proxyOn.addEventListener("change", showProxy);

  $("#telegram-token-show").addEventListener("click", (event) => {
    const shown = token.type === "text";
    token.type = shown ? "password" : "text";
    event.currentTarget.textContent = shown ? "Show" : "Hide";
    event.currentTarget.setAttribute("aria-pressed", String(!shown));
  });

  function typed() {
    return {
      token: token.value.trim(),
      proxy_enabled: proxyOn.checked,
      proxy_url: $("#telegram-proxy-url").value.trim(),
    };
  }

  async function load() {
    const reply = await window.ServerSettings.read("/get_telegram_settings");
    if (!reply.ok || !reply.body || typeof reply.body !== "object") {
      say($("#telegram-reply"), "danger", `The Telegram settings could not be read: ${failure(reply)}`);
      return;
    }
    const record = reply.body;
    $("#telegram-enabled").checked = Boolean(record.enabled);
    token.value = String(record.token ?? "");
    $("#telegram-chat").value = String(record.chat_id ?? "");
    $("#telegram-interval").value = String(record.interval_hours ?? 6);
    proxyOn.checked = Boolean(record.proxy_enabled);
    $("#telegram-proxy-url").value = String(record.proxy_url ?? "");
    showProxy();
    card.dataset.read = "1";
  }

  $("#telegram-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const save = $("#telegram-save");
    save.disabled = true;
    const reply = await send(() => Panel.postJson("/save_telegram_settings", {
      enabled: $("#telegram-enabled").checked,
      ...typed(),
      chat_id: $("#telegram-chat").value.trim(),
      interval_hours: $("#telegram-interval").value.trim() || 6,
    }));
    if (succeeded(reply)) {
      say($("#telegram-reply"), "success", String(reply.body.message || "Saved."));
      await load();
    } else {
      say($("#telegram-reply"), "danger", failure(reply));
    }
    save.disabled = false;
    told("saved");
  });

  $("#telegram-test").addEventListener("click", async (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    say($("#telegram-reply"), "info", "Asking Telegram…");
    const reply = await send(() => Panel.postJson("/test_telegram_connection", typed()));
    const message = reply.body && typeof reply.body === "object" ? reply.body.message : "";
    say($("#telegram-reply"), succeeded(reply) ? "success" : "danger", message || failure(reply));
    button.disabled = false;
    told("tested");
  });

  function showRecord(record) {
    const percent = Math.max(0, Math.min(100, Number(record.percent) || 0));
    const stage = Number(record.stage) || 0;
    $("#telegram-progress-box").classList.remove("d-none");
    bar.setAttribute("aria-valuenow", String(percent));
    bar.firstElementChild.style.width = `${percent}%`;
    bar.firstElementChild.textContent = `${percent}%`;
    const failed = record.status === "error";
    const done = record.status === "success";
    bar.firstElementChild.classList.toggle("bg-danger", failed);
    bar.firstElementChild.classList.toggle("bg-success", done);
    bar.firstElementChild.classList.toggle("progress-bar-animated", !failed && !done);
    bar.firstElementChild.classList.toggle("progress-bar-striped", !failed && !done);
    for (const item of card.querySelectorAll("#telegram-stages li")) {
      const n = Number(item.dataset.stage);
      const state = done || n < stage ? "done" : n === stage ? (failed ? "failed" : "current") : "waiting";
      item.dataset.state = state;
      item.className = { done: "text-success", failed: "text-danger fw-semibold", current: "fw-semibold", waiting: "text-secondary" }[state];
      item.setAttribute("aria-current", state === "current" ? "step" : "false");
    }
  }

  async function follow() {
    for (;;) {
      const reply = await getJson("/telegram_backup_status");
      if (!reply.ok || !reply.body || typeof reply.body !== "object") {
        say($("#telegram-send-reply"), "danger", failure(reply));
        return;
      }
      const record = reply.body;
      showRecord(record);
      if (record.status === "success") {
        say($("#telegram-send-reply"), "success", String(record.message || "Sent to Telegram."));
        return;
      }
      if (record.status === "error") {
        say($("#telegram-send-reply"), "danger", `The backup was not sent: ${record.error || "unknown error"}`);
        return;
      }
      say($("#telegram-send-reply"), "info", String(record.message || "Working…"));
      await pause(POLL_MS);
    }
  }

  $("#telegram-send").addEventListener("click", async (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    card.setAttribute("aria-busy", "true");
    const reply = await send(() => Panel.postJson("/send_backup_to_telegram"));
    if (succeeded(reply)) {
      showRecord({ status: "processing", stage: 0, percent: 0 });
      await follow();
    } else {
      say($("#telegram-send-reply"), "danger", failure(reply));
    }
    button.disabled = false;
    card.removeAttribute("aria-busy");
    told("sent");
  });

  window.ServerSettings.addRead(load);
})();
