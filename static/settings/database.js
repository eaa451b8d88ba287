// The database card of the server settings view. "Move to PostgreSQL" (confirmed first) starts
// the move (/api/v1/system/migrate_db) and follows /api/v1/system/migrate_status every second
// with its output until it fails or completes; the panel then restarts on PostgreSQL. The
// clean-up asks /api/v1/system/cleanup_db for a check (a GET) or a real run (a POST with mode
// "commit", confirmed first) and lists the report; /fix_db_now repairs the tunnel columns.
// Everything from the replies is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const card = $("#set-database-card");
  if (!card || !window.ServerSettings || !window.UserRows || !window.DomKit) return;
  const { say } = window.ServerSettings;
  const { el } = window.DomKit;
  const { succeeded, failure, send, getJson, confirm } = window.UserRows;

  const POLL_MS = 1000;
  const start = $("#db-migrate-start");
  const bar = $("#db-migrate-progress");
  const output = $("#db-migrate-log");
  const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

  // Counts the outcomes told in the card (for those who wait for one).
  function told(key) {
    card.dataset[key] = String(Number(card.dataset[key] || 0) + 1);
  }

  function showRecord(record) {
    const percent = Math.max(0, Math.min(100, Number(record.progress) || 0));
    const inner = bar.firstElementChild;
    $("#db-migrate-box").classList.remove("d-none");
    inner.classList.toggle("bg-danger", Boolean(record.error));
    inner.classList.toggle("bg-success", Boolean(record.completed));
    inner.classList.toggle("progress-bar-animated", record.running && !record.completed);
    bar.setAttribute("aria-valuenow", String(percent));
    inner.style.width = `${percent}%`;
    inner.textContent = `${percent}%`;
    const lines = Array.isArray(record.log) ? record.log.map(String) : [];
    const atEnd = output.scrollTop + output.clientHeight >= output.scrollHeight - 4;
    output.textContent = lines.join("\n");
    if (atEnd) output.scrollTop = output.scrollHeight;
  }

  // Follows the move until it fails or has completed.
  async function follow() {
    for (;;) {
      const reply = await getJson("/api/v1/system/migrate_status");
      if (!reply.ok || !reply.body || typeof reply.body !== "object") {
        say($("#db-migrate-reply"), "danger", failure(reply));
        return;
      }
      const record = reply.body;
      showRecord(record);
      if (record.error) {
        say($("#db-migrate-reply"), "danger", `The move failed: ${record.error}`);
        start.disabled = false;
        return;
      }
      if (record.completed) {
        say($("#db-migrate-reply"), "success", "The database is on PostgreSQL now. The panel restarts in a few seconds; sign in again if it asks.");
        return;
      }
      await pause(POLL_MS);
    }
  }

  start.addEventListener("click", async () => {
    const asked = {
      title: "Move to PostgreSQL",
      text: "PostgreSQL is installed on this server and every record is copied into it. Background jobs rest meanwhile, and the panel restarts on PostgreSQL at the end.",
      action: "Move now",
    };
    if (!(await confirm(asked))) return;
    start.disabled = true;
    card.setAttribute("aria-busy", "true");
    const reply = await send(() => Panel.postJson("/api/v1/system/migrate_db"));
    if (succeeded(reply) && reply.body.success) {
      say($("#db-migrate-reply"), "info", reply.body.message);
      await follow();
    } else {
      const refused = reply.ok && reply.body && reply.body.message;
      say($("#db-migrate-reply"), refused ? "warning" : "danger", refused || failure(reply));
      start.disabled = false;
    }
    card.removeAttribute("aria-busy");
    told("moves");
  });

  function showReport(body) {
    const list = $("#db-cleanup-lines");
    const lines = Array.isArray(body.logs) ? body.logs : [];
    list.replaceChildren(...lines.map((line) => el("li", { class: "list-group-item px-0 py-1 text-break", text: String(line) })));
    const count = Number(body.garbage_count) || 0;
    $("#db-cleanup-mode").textContent = `${String(body.mode || "")}: ${count} item${count === 1 ? "" : "s"} found`;
    $("#db-cleanup-report").classList.remove("d-none");
  }

  async function cleanup(real) {
    const place = $("#db-cleanup-reply");
    if (real) {
      const asked = {
        title: "Clean up the database",
        text: "Port links, permissions and tunnels that point to deleted nodes are removed for good.",
        action: "Clean up",
      };
      if (!(await confirm(asked))) return;
    }
    say(place, "info", real ? "Cleaning up…" : "Checking…");
    const reply = real
      ? await send(() => Panel.postJson("/api/v1/system/cleanup_db", { mode: "commit" }))
      : await getJson("/api/v1/system/cleanup_db");
    if (succeeded(reply) && reply.body && Array.isArray(reply.body.logs)) {
      showReport(reply.body);
      if (reply.body.success) place.replaceChildren();
      else say(place, "danger", "The clean-up failed; nothing was changed.");
    } else {
      say(place, "danger", failure(reply));
    }
    told("cleanups");
  }

  $("#db-cleanup-check").addEventListener("click", () => cleanup(false));
  $("#db-cleanup-commit").addEventListener("click", () => cleanup(true));

  $("#db-fix-columns").addEventListener("click", async () => {
    const place = $("#db-cleanup-reply");
    const reply = await send(async () => {
      const r = await Panel.request("/fix_db_now", { headers: { Accept: "text/html" } });
      return { ok: r.ok, status: r.status, url: r.url, body: await r.text() };
    });
    if (reply.ok && typeof reply.body === "string" && !reply.url.includes("login")) {
      say(place, reply.body.startsWith("Error") ? "danger" : "success", reply.body);
    } else {
      say(place, "danger", failure(reply));
    }
    told("repairs");
  });

  // A move already under way (the page was opened again) is followed from when the view first
  // opens; the reader does not wait for it.
  window.ServerSettings.addRead(async () => {
    const reply = await window.ServerSettings.read("/api/v1/system/migrate_status");
    if (reply.ok && reply.body && reply.body.running) {
      start.disabled = true;
      follow();
    }
  }, { first: true });
})();
