// The maintenance card of the server settings view. "Check for updates" asks /check_for_updates;
// when a newer (or other) release is offered, "Update now" starts it (/trigger_update, after a
// confirmation) and the card follows /update_status every second, showing the progress and the
// run's log until it ends. "Migrate the cluster" starts /api/v1/tools/start_migration_v2 (after
// a confirmation) and follows /api/v1/tools/migration_status every 1.5 s with its current step and
// log. The last run of each is shown again when the view opens, and one under way is followed.
// Every text from the replies is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const card = $("#set-maintenance-card");
  if (!card || !window.ServerSettings || !window.UserRows) return;
  const { say } = window.ServerSettings;
  const { succeeded, failure, send, getJson, confirm } = window.UserRows;

  const UPDATE_POLL_MS = 1000;
  const MIGRATION_POLL_MS = 1500;
  const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

  // Counts the outcomes told under `key` (for those who wait for one).
  function told(key) {
    card.dataset[key] = String(Number(card.dataset[key] || 0) + 1);
  }

  function showProgress(box, bar, value) {
    box.classList.remove("d-none");
    const percent = Math.max(0, Math.min(100, Math.round(Number(value) || 0)));
    bar.setAttribute("aria-valuenow", String(percent));
    bar.firstElementChild.style.width = `${percent}%`;
  }

  // The bar moves while a run is under way.
  function animate(bar, on) {
    for (const name of ["progress-bar-animated", "progress-bar-striped"]) {
      bar.firstElementChild.classList.toggle(name, on);
    }
  }

  function showLog(pre, lines) {
    const list = Array.isArray(lines) ? lines.map(String) : [];
    // Kept at its end unless the reader scrolled up (also once a hidden view is shown).
    const atEnd = !pre.textContent || pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    pre.textContent = list.join("\n");
    pre.dataset.stick = atEnd ? "1" : "";
    if (atEnd) pre.scrollTop = pre.scrollHeight;
  }

  const stickToEnd = new ResizeObserver((entries) => {
    for (const { target } of entries) {
      if (target.dataset.stick) target.scrollTop = target.scrollHeight;
    }
  });
  for (const pre of card.querySelectorAll(".maint-log")) stickToEnd.observe(pre);

  // ---- The panel update ----

  const update = {
    check: $("#maint-update-check"),
    start: $("#maint-update-start"),
    place: $("#maint-update-reply"),
    box: $("#maint-update-box"),
    bar: $("#maint-update-progress"),
    log: $("#maint-update-log"),
  };

  function updateBusy(on) {
    update.check.disabled = on;
    update.start.disabled = on;
  }

  update.check.addEventListener("click", async () => {
    updateBusy(true);
    update.start.classList.add("d-none");
    say(update.place, "info", "Asking the update server…");
    const reply = await getJson("/check_for_updates");
    const body = reply.body;
    if (!reply.ok || !body || typeof body !== "object") {
      say(update.place, "danger", failure(reply));
    } else if (!("latest_version" in body)) {
      say(update.place, "warning", "The update server gave no answer. Try again later.");
    } else if (body.update_available) {
      say(update.place, "warning",
        `Version ${String(body.latest_version)} is available; this panel runs ${String(body.current_version)}.`);
      update.start.classList.remove("d-none");
    } else {
      say(update.place, "success", `The panel is up to date (version ${String(body.current_version)}).`);
    }
    updateBusy(false);
    told("checked");
  });

  // Follows a run through its status route until it ends, showing its progress, its current
  // step (where the part has one) and its log; the record it ended with, or null.
  async function follow(part) {
    for (;;) {
      const reply = await getJson(part.statusUrl);
      const record = reply.body;
      if (!reply.ok || !record || typeof record !== "object") {
        say(part.place, "danger", failure(reply));
        return null;
      }
      showProgress(part.box, part.bar, record.progress);
      animate(part.bar, Boolean(record.running));
      if (part.step) part.step.textContent = String(record.current_step || "");
      showLog(part.log, record[part.logKey]);
      if (!record.running) return record;
      say(part.place, "info", part.runningText);
      await pause(part.pollMs);
    }
  }

  // Tells how a followed run ended.
  function tell(part, record) {
    if (!record) return;
    if (record.error) {
      say(part.place, "danger", part.failedText(String(record.error)));
    } else if (record[part.doneKey]) {
      say(part.place, "success", part.doneText);
      if (part.onDone) part.onDone();
    }
  }

  Object.assign(update, {
    statusUrl: "/update_status", logKey: "log", doneKey: "complete", pollMs: UPDATE_POLL_MS,
    runningText: "Updating the panel…",
    failedText: (error) => `The update failed: ${error}. The running version stays.`,
    doneText: "The update is installed. The panel restarts in a few seconds; reload the page then.",
    onDone: () => update.start.classList.add("d-none"),
  });

  update.start.addEventListener("click", async () => {
    const sure = await confirm({
      title: "Update the panel?",
      text: "The new release is downloaded and checked, then the panel restarts. Pages open now lose their connection for a moment.",
      action: "Update now",
    });
    if (!sure) return;
    updateBusy(true);
    say(update.place, "info", "Starting the update…");
    const reply = await send(() => Panel.postJson("/trigger_update"));
    if (succeeded(reply)) {
      tell(update, await follow(update));
    } else {
      say(update.place, "danger", failure(reply));
    }
    updateBusy(false);
    told("updated");
  });

  // ---- The cluster migration ----

  const migration = {
    start: $("#maint-migration-start"),
    place: $("#maint-migration-reply"),
    box: $("#maint-migration-box"),
    bar: $("#maint-migration-progress"),
    step: $("#maint-migration-step"),
    log: $("#maint-migration-log"),
    statusUrl: "/api/v1/tools/migration_status", logKey: "logs", doneKey: "completed",
    pollMs: MIGRATION_POLL_MS,
    runningText: "The cluster migration is running…",
    failedText: (error) => `The migration stopped: ${error}`,
    doneText: "The cluster migration has finished. The log tells each node's outcome.",
  };

  migration.start.addEventListener("click", async () => {
    const sure = await confirm({
      title: "Migrate the whole cluster?",
      text: "Every user gets L2TP, Cisco and WireGuard; this server's credential files are rewritten from the database and every online node receives them over SSH. This can take several minutes.",
      action: "Migrate",
    });
    if (!sure) return;
    migration.start.disabled = true;
    say(migration.place, "info", "Starting the migration…");
    const reply = await send(() => Panel.postJson("/api/v1/tools/start_migration_v2"));
    if (succeeded(reply)) {
      tell(migration, await follow(migration));
    } else if (reply.ok && reply.body && typeof reply.body === "object") {
      say(migration.place, "warning", String(reply.body.message || ""));
    } else {
      say(migration.place, "danger", failure(reply));
    }
    migration.start.disabled = false;
    told("migrated");
  });

  const hasLines = (list) => Array.isArray(list) && list.length > 0;

  // The last run since the panel started is shown when the view first opens; one under way is
  // followed to its end.
  async function resume() {
    const { read } = window.ServerSettings;
    const [u, m] = await Promise.all([read("/update_status"), read("/api/v1/tools/migration_status")]);
    if (u.ok && u.body && (u.body.running || hasLines(u.body.log))) {
      updateBusy(true);
      tell(update, await follow(update));
      updateBusy(false);
    }
    if (m.ok && m.body && (m.body.running || hasLines(m.body.logs))) {
      migration.start.disabled = true;
      tell(migration, await follow(migration));
      migration.start.disabled = false;
    }
    card.dataset.resumed = "1";
  }
  // Read with the view's first read; what follows a run under way goes on after it.
  window.ServerSettings.addRead(() => { resume(); }, { first: true });
})();
