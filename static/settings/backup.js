// The backups card of the server settings view. "Back up now" starts a backup
// (/api/v1/tools/start_backup) and follows /api/v1/tools/backup_status every second, showing
// the step and the percentage, until it ends; a finished backup is offered once through
// /download_backup_file/<token>. The stored backups come from /api/v1/tools/recent_backups, each
// downloaded through /download_local_backup/<name>. The daily schedule is read from and saved to
// /api/v1/tools/backup_schedule_settings. Everything from the replies is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const card = $("#set-backup-card");
  if (!card || !window.ServerSettings || !window.UserRows || !window.DomKit) return;
  const { say } = window.ServerSettings;
  const { el } = window.DomKit;
  const { succeeded, failure, send, getJson, formatBytes } = window.UserRows;

  const POLL_MS = 1000;
  const start = $("#backup-start");
  const download = $("#backup-download");
  const progressBox = $("#backup-progress-box");
  const bar = $("#backup-progress");
  const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

  // Counts the outcomes told in the card (for those who wait for one).
  function told(key) {
    card.dataset[key] = String(Number(card.dataset[key] || 0) + 1);
  }

  function showProgress(record) {
    const percent = Math.max(0, Math.min(100, Number(record.progress) || 0));
    progressBox.classList.remove("d-none");
    if (record.running) {
      bar.firstElementChild.classList.remove("bg-danger");
      bar.firstElementChild.classList.add("progress-bar-animated", "progress-bar-striped");
    }
    bar.setAttribute("aria-valuenow", String(percent));
    bar.firstElementChild.style.width = `${percent}%`;
    bar.firstElementChild.textContent = `${percent}%`;
    $("#backup-step").textContent = String(record.current_step || "");
  }

  function offerDownload(token) {
    if (!token) {
      download.classList.add("d-none");
      download.removeAttribute("href");
      return;
    }
    download.href = `/download_backup_file/${encodeURIComponent(token)}`;
    download.classList.remove("d-none");
  }

  // Follows the running backup until it ends.
  async function follow() {
    for (;;) {
      const reply = await getJson("/api/v1/tools/backup_status");
      if (!reply.ok || !reply.body || typeof reply.body !== "object") {
        say($("#backup-reply"), "danger", failure(reply));
        return;
      }
      const record = reply.body;
      showProgress(record);
      if (!record.running && record.completed) {
        bar.firstElementChild.classList.remove("progress-bar-animated", "progress-bar-striped");
        if (record.error) bar.firstElementChild.classList.add("bg-danger");
        if (record.error) {
          say($("#backup-reply"), "danger", `The backup failed: ${record.error}`);
        } else {
          say($("#backup-reply"), "success", "The backup is ready. Download it now: the link works once.");
          offerDownload(record.download_token);
          loadList();
        }
        return;
      }
      await pause(POLL_MS);
    }
  }

  start.addEventListener("click", async () => {
    start.disabled = true;
    card.setAttribute("aria-busy", "true");
    offerDownload(null);
    say($("#backup-reply"), "info", "Starting the backup…");
    const reply = await send(() => Panel.postJson("/api/v1/tools/start_backup"));
    if (succeeded(reply)) {
      showProgress({ running: true, progress: 0, current_step: "Preparing..." });
      await follow();
    } else {
      say($("#backup-reply"), "danger", failure(reply));
    }
    start.disabled = false;
    card.removeAttribute("aria-busy");
    told("backups");
  });

  // The link's own download ends the offer: the token works once.
  download.addEventListener("click", () => {
    setTimeout(() => offerDownload(null), 0);
    say($("#backup-reply"), "info", "The archive is being downloaded.");
  });

  const madeText = (iso, zone = false) => window.DomKit.serverTime(iso, { seconds: true, zone });

  function link(entry, classes) {
    return el("a", {
      class: classes,
      href: `/download_local_backup/${encodeURIComponent(entry.filename)}`,
      download: "",
      text: "Download",
      "aria-label": `Download ${entry.filename}`,
    });
  }

  async function loadList() {
    const reply = await window.ServerSettings.read("/api/v1/tools/recent_backups");
    const rows = $("#backup-table tbody");
    const cards = $("#backup-cards");
    if (!succeeded(reply)) {
      say($("#backup-list-reply"), "danger", `The stored backups could not be read: ${failure(reply)}`);
      told("listed");
      return;
    }
    $("#backup-list-reply").replaceChildren();
    const backups = Array.isArray(reply.body.backups) ? reply.body.backups : [];
    rows.replaceChildren(...backups.map((b) => el("tr", {},
      // A long archive name breaks inside its cell, so that the row's Download stays in view.
      el("td", { class: "text-break", dir: "ltr", text: String(b.filename) }),
      el("td", { class: "text-end text-nowrap", text: formatBytes(b.size_bytes) }),
      el("td", { class: "small", text: madeText(b.modified_utc) }),
      el("td", { class: "text-end text-nowrap" }, link(b, "btn btn-sm btn-outline-primary")))));
    cards.replaceChildren(...backups.map((b) => el("div", { class: "card backup-entry" },
      el("div", { class: "card-body py-2 d-flex align-items-center justify-content-between gap-2" },
        el("div", { class: "text-break" },
          el("div", { class: "fw-semibold", dir: "ltr", text: String(b.filename) }),
          el("div", { class: "small text-secondary", text: `${formatBytes(b.size_bytes)} · made ${madeText(b.modified_utc, true)}` })),
        link(b, "btn btn-sm btn-outline-primary flex-shrink-0")))));
    $("#backup-list-empty").classList.toggle("d-none", backups.length > 0);
    told("listed");
  }

  $("#backup-list-refresh").addEventListener("click", loadList);

  const twoDigits = (value) => String(value ?? "").padStart(2, "0");

  // What runs, in words: the daily time and zone, or that no backup is made on its own.
  function scheduleSummary(schedule) {
    if (!schedule.enabled) return "Off: no backup is made on its own.";
    const zone = schedule.timezone ? ` (${schedule.timezone})` : "";
    return `On: a backup is made every day at ${twoDigits(schedule.hour)}:${twoDigits(schedule.minute)}${zone}.`;
  }

  async function loadSchedule() {
    const reply = await window.ServerSettings.read("/api/v1/tools/backup_schedule_settings");
    if (!succeeded(reply)) {
      $("#backup-schedule-summary").textContent = "The schedule could not be read.";
      say($("#backup-schedule-reply"), "danger", `The schedule could not be read: ${failure(reply)}`);
      return;
    }
    $("#backup-schedule-enabled").checked = Boolean(reply.body.enabled);
    $("#backup-schedule-hour").value = String(reply.body.hour ?? "");
    $("#backup-schedule-minute").value = String(reply.body.minute ?? "");
    $("#backup-schedule-timezone").value = String(reply.body.timezone ?? "");
    $("#backup-schedule-summary").textContent = scheduleSummary(reply.body);
    $("#backup-schedule-fields").disabled = false;
    card.dataset.scheduleRead = "1";
  }

  $("#backup-schedule-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const save = $("#backup-schedule-save");
    save.disabled = true;
    const reply = await send(() => Panel.postJson("/api/v1/tools/backup_schedule_settings", {
      enabled: $("#backup-schedule-enabled").checked,
      hour: $("#backup-schedule-hour").value,
      minute: $("#backup-schedule-minute").value,
      timezone: $("#backup-schedule-timezone").value,
    }));
    if (succeeded(reply)) {
      say($("#backup-schedule-reply"), "success", String(reply.body.message || "Saved."));
      await loadSchedule();
    } else {
      say($("#backup-schedule-reply"), "danger", failure(reply));
    }
    save.disabled = false;
    told("scheduled");
  });

  // Read with every read of the view's settings.
  window.ServerSettings.addRead(() => Promise.all([loadList(), loadSchedule()]));
})();
