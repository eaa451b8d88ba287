// The restore card of the server settings view. "Check the archive" uploads the chosen file to
// the card's data-check-url (restore_check), which keeps it under a one-time token and tells the
// backup's database engine and whether this panel has users; "Restore now" starts the restore
// with that token at data-execute-url (restore_execute), with or without replacing the rows the
// backup shares with this panel, and follows /api/v1/tools/restore_status every second until it
// ends. The database's counters are shown per table (a table on wide screens, cards on phones)
// with the restore's warnings. A restore that the panel's end cut (the status's "interrupted")
// is told when the card loads, until the next restore starts. Everything from the replies is put
// in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const card = $("#set-restore-card");
  // The addresses it posts to stand on the settings view, whose card comes as kept markup.
  const view = $("#server-settings-view");
  if (!card || !view || !window.ServerSettings || !window.UserRows || !window.DomKit) return;
  const { say } = window.ServerSettings;
  const { el } = window.DomKit;
  const { succeeded, failure, send, getJson, confirm } = window.UserRows;

  const POLL_MS = 1000;
  const OUTCOMES = ["added", "replaced", "skipped"];
  const bar = $("#restore-progress");
  const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
  let token = "";

  // Counts the outcomes told in the card (for those who wait for one).
  function told(key) {
    card.dataset[key] = String(Number(card.dataset[key] || 0) + 1);
  }

  const ENGINES = { sqlite: "SQLite", postgres: "PostgreSQL", unknown: "none found" };
  const engineText = (name) => ENGINES[name] || String(name || "");

  $("#restore-check-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const file = $("#restore-file").files[0];
    $("#restore-confirm").classList.add("d-none");
    token = "";
    if (!file) {
      say($("#restore-check-reply"), "warning", "Choose a backup archive first.");
      told("checked");
      return;
    }
    const check = $("#restore-check");
    check.disabled = true;
    say($("#restore-check-reply"), "info", "Uploading and checking the archive…");
    const form = new FormData();
    form.append("backup_file", file, file.name);
    const reply = await send(() => Panel.postForm(view.dataset.restoreCheckUrl, form));
    check.disabled = false;
    if (!succeeded(reply)) {
      say($("#restore-check-reply"), "danger", failure(reply));
      told("checked");
      return;
    }
    const answer = reply.body;
    token = String(answer.token || "");
    $("#restore-backup-engine").textContent = engineText(answer.backup_engine);
    $("#restore-live-engine").textContent = engineText(answer.live_engine);
    $("#restore-has-users").textContent = answer.has_users ? "yes" : "no";
    $("#restore-confirm").classList.remove("d-none");
    if (answer.mismatch) {
      say($("#restore-check-reply"), "warning", "The backup's database engine differs from this panel's: its rows are merged into this panel's database.");
    } else {
      say($("#restore-check-reply"), "success", "The archive can be restored.");
    }
    told("checked");
  });

  function showProgress(record) {
    const percent = Math.max(0, Math.min(100, Number(record.progress) || 0));
    $("#restore-progress-box").classList.remove("d-none");
    bar.setAttribute("aria-valuenow", String(percent));
    bar.firstElementChild.style.width = `${percent}%`;
    bar.firstElementChild.textContent = `${percent}%`;
    $("#restore-step").textContent = String(record.current_step || "");
  }

  // The database summary's counters by table: { table: { added, replaced, skipped } }.
  function countersOf(database) {
    const tables = new Map();
    for (const [key, value] of Object.entries(database || {})) {
      const outcome = OUTCOMES.find((o) => key.endsWith(`_${o}`));
      if (!outcome || typeof value !== "number") continue;
      const table = key.slice(0, -(outcome.length + 1));
      if (!tables.has(table)) tables.set(table, {});
      tables.get(table)[outcome] = value;
    }
    return [...tables].filter(([, c]) => OUTCOMES.some((o) => c[o]));
  }

  const figure = (counts, outcome) => (outcome in counts ? String(counts[outcome]) : "–");

  function showSummary(summary) {
    const database = (summary && summary.database) || {};
    const rows = countersOf(database);
    $("#restore-mode").textContent = `Merge mode: ${String(database.mode || "unknown")}. Tables without a change are left out.`;
    $("#restore-table tbody").replaceChildren(...rows.map(([table, counts]) => el("tr", {},
      el("td", { dir: "ltr", text: table }),
      ...OUTCOMES.map((o) => el("td", { class: "text-end", text: figure(counts, o) })))));
    $("#restore-cards").replaceChildren(...rows.map(([table, counts]) => el("div", { class: "card restore-entry" },
      el("div", { class: "card-body py-2" },
        el("div", { class: "fw-semibold", dir: "ltr", text: table }),
        el("div", { class: "small text-secondary",
          text: OUTCOMES.map((o) => `${o} ${figure(counts, o)}`).join(" · ") })))));
    const warnings = Array.isArray(database.warnings) ? database.warnings : [];
    $("#restore-warnings").replaceChildren(...warnings.map((w) => el("li", { text: String(w) })));
    $("#restore-summary").classList.remove("d-none");
  }

  async function follow() {
    for (;;) {
      const reply = await getJson("/api/v1/tools/restore_status");
      if (!reply.ok || !reply.body || typeof reply.body !== "object") {
        say($("#restore-reply"), "danger", failure(reply));
        return;
      }
      const record = reply.body;
      showProgress(record);
      // A run ends restored (`completed`) or failed (`error`), never both.
      if (!record.running && (record.completed || record.error)) {
        bar.firstElementChild.classList.remove("progress-bar-animated", "progress-bar-striped");
        if (record.error) {
          bar.firstElementChild.classList.add("bg-danger");
          say($("#restore-reply"), "danger", `The restore failed: ${record.error}`);
        } else {
          say($("#restore-reply"), "success", "The backup is restored. The panel restarts in a moment.");
          showSummary(record.summary);
        }
        return;
      }
      await pause(POLL_MS);
    }
  }

  // The notice of a restore cut by the panel's end: when, where, and what became of the data.
  async function tellCut() {
    const reply = await getJson("/api/v1/tools/restore_status");
    const cut = reply.ok && reply.body ? reply.body.interrupted : null;
    if (cut && typeof cut === "object" && typeof cut.message === "string") {
      $("#restore-cut-text").textContent = cut.message;
      $("#restore-cut").classList.remove("d-none");
    }
    told("cutTold");
  }

  $("#restore-start").addEventListener("click", async () => {
    const start = $("#restore-start");
    const replacing = $("#restore-replace").checked;
    const asked = await confirm({
      title: "Start the restore",
      text: "The VPN services stop while the backup is applied" +
        (replacing ? ", and this panel's records with the same names take the backup's values" : "") +
        ". The panel restarts at the end.",
      action: "Restore now",
    });
    if (!asked) return;
    start.disabled = true;
    $("#restore-cut").classList.add("d-none");
    card.setAttribute("aria-busy", "true");
    $("#restore-summary").classList.add("d-none");
    bar.firstElementChild.classList.remove("bg-danger");
    bar.firstElementChild.classList.add("progress-bar-animated", "progress-bar-striped");
    say($("#restore-reply"), "info", "Starting the restore…");
    const reply = await send(() => Panel.postJson(view.dataset.restoreExecuteUrl,
      { token, replace_existing: replacing }));
    if (succeeded(reply)) {
      // The token is spent.
      token = "";
      $("#restore-confirm").classList.add("d-none");
      showProgress({ progress: 0, current_step: "Starting..." });
      await follow();
    } else {
      say($("#restore-reply"), "danger", failure(reply));
    }
    start.disabled = false;
    card.removeAttribute("aria-busy");
    told("restored");
  });

  tellCut();
})();
