// The sub-admin usage report page: reads every sub-admin's traffic over the chosen days from the
// report address and shows it as a table, largest first, with the totals. A panel that does not
// serve the report yet, and one that does not answer, are said so instead.
(function () {
  "use strict";

  const view = document.getElementById("usage-report-view");
  if (!view || !window.Panel || !window.DomKit) return;
  const { el } = window.DomKit;
  const form = document.getElementById("usage-report-range");
  const state = document.getElementById("usage-report-state");
  const card = document.getElementById("usage-report-card");
  const rows = document.getElementById("usage-report-rows");
  const UNITS = ["B", "KB", "MB", "GB", "TB"];

  function bytesText(bytes) {
    let value = Number(bytes) || 0;
    let unit = 0;
    while (value >= 1024 && unit < UNITS.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return unit === 0 ? `${value} B` : `${Number(value.toFixed(2))} ${UNITS[unit]}`;
  }

  function say(kind, text) {
    card.classList.add("d-none");
    state.replaceChildren(el("div", { class: `alert alert-${kind} mb-3`, role: "alert", text }));
  }

  function show(body) {
    rows.replaceChildren(...body.rows.map((row) => el("tr", {},
      el("th", { scope: "row", class: "text-break fw-normal", dir: "auto", text: row.username }),
      el("td", { class: "text-end text-nowrap", text: bytesText(row.download_bytes) }),
      el("td", { class: "text-end text-nowrap", text: bytesText(row.upload_bytes) }),
      el("td", { class: "text-end text-nowrap", text: bytesText(row.total_bytes) }))));
    document.getElementById("usage-report-download").textContent = bytesText(body.total_download);
    document.getElementById("usage-report-upload").textContent = bytesText(body.total_upload);
    document.getElementById("usage-report-total").textContent =
      bytesText((Number(body.total_download) || 0) + (Number(body.total_upload) || 0));
    if (body.rows.length === 0) {
      say("secondary", "No sub-admins to report on.");
      return;
    }
    state.replaceChildren();
    card.classList.remove("d-none");
  }

  async function load() {
    const query = new URLSearchParams({
      start_date: form.elements.start_date.value,
      end_date: form.elements.end_date.value,
    });
    view.setAttribute("aria-busy", "true");
    try {
      const response = await Panel.request(`${view.dataset.reportUrl}?${query}`, {
        headers: { Accept: "application/json" },
      });
      const body = await Panel.replyBody(response);
      if (response.redirected && typeof body === "string") {
        location.assign(response.url);
      } else if (response.status === 404) {
        say("info", "The usage report is not available on this panel yet: the panel does not serve its figures.");
      } else if (!response.ok || !body || body.success !== true || !Array.isArray(body.rows)) {
        say("danger", `The report could not be read (${response.status}).`);
      } else {
        show(body);
      }
    } catch {
      say("danger", "The report could not be read: the panel did not answer.");
    } finally {
      view.removeAttribute("aria-busy");
      view.dataset.loads = String(Number(view.dataset.loads || 0) + 1);
    }
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    load();
  });
  load();
})();
