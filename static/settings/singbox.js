// The sing-box executable card of the server settings view, in two steps: "Check for an update"
// asks /api/v1/singbox/sync_check, which downloads nothing; only when an update is available is
// "Update now" shown. It starts the update (/api/v1/singbox/sync_apply), then follows
// /api/v1/singbox/sync_apply_status every 1.5 s, telling each step, until the run ends. The
// replies' messages are put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const card = $("#set-singbox-card");
  if (!card || !window.ServerSettings || !window.UserRows) return;
  const { say } = window.ServerSettings;
  const { succeeded, failure, send, getJson } = window.UserRows;

  const POLL_MS = 1500;
  const check = $("#singbox-sync-check");
  const apply = $("#singbox-sync-apply");
  const place = $("#singbox-sync-reply");
  const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

  function busy(on) {
    check.disabled = on;
    apply.disabled = on;
    if (on) card.setAttribute("aria-busy", "true");
    else card.removeAttribute("aria-busy");
  }

  const offer = (shown) => { apply.classList.toggle("d-none", !shown); };

  // Counts the outcomes told (for those who wait for one).
  function told() {
    card.dataset.replied = String(Number(card.dataset.replied || 0) + 1);
  }

  check.addEventListener("click", async () => {
    busy(true);
    offer(false);
    say(place, "info", "Asking the update server…");
    const reply = await send(() => Panel.postJson("/api/v1/singbox/sync_check"));
    if (succeeded(reply)) {
      const available = !reply.body.fully_synced;
      say(place, available ? "warning" : "success", String(reply.body.message || ""));
      offer(available);
    } else {
      say(place, "danger", failure(reply));
    }
    busy(false);
    told();
  });

  // Follows the run until it ends; whether it succeeded.
  async function follow() {
    for (;;) {
      const reply = await getJson("/api/v1/singbox/sync_apply_status");
      if (!reply.ok || !reply.body || typeof reply.body !== "object") {
        say(place, "danger", failure(reply));
        return false;
      }
      const status = String(reply.body.status || "");
      const message = String(reply.body.message || "");
      if (status === "success" || status === "error") {
        say(place, status === "success" ? "success" : "danger", message);
        return status === "success";
      }
      // Back at rest without a run (no update server is set): the record says why.
      if (status === "idle") {
        say(place, "warning", message || "No update is running.");
        return false;
      }
      say(place, "info", message || "Starting the update…");
      card.dataset.step = message;
      await pause(POLL_MS);
    }
  }

  apply.addEventListener("click", async () => {
    busy(true);
    say(place, "info", "Starting the update…");
    const reply = await send(() => Panel.postJson("/api/v1/singbox/sync_apply"));
    if (succeeded(reply)) {
      if (await follow()) offer(false);
    } else {
      say(place, "danger", failure(reply));
    }
    busy(false);
    told();
  });
})();
