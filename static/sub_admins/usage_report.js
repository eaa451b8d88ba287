// The sub-admin usage report page: reads every sub-admin's traffic over the chosen days from the
// report address and shows it as a table, largest first, with the totals; the sub-admins ticked
// in it get their day-by-day figures from the detailed address. A reply that is no report, and
// a panel that does not answer, are said so instead.
(function () {
  "use strict";

  const view = document.getElementById("usage-report-view");
  if (!view || !window.Panel || !window.DomKit) return;
  const { el } = window.DomKit;
  const form = document.getElementById("usage-report-range");
  const state = document.getElementById("usage-report-state");
  const card = document.getElementById("usage-report-card");
  const rows = document.getElementById("usage-report-rows");
  const all = document.getElementById("usage-report-all");
  const detail = document.getElementById("usage-report-detail");
  const chosenText = document.getElementById("usage-report-chosen");
  const dailyState = document.getElementById("usage-daily-state");
  const dailyCard = document.getElementById("usage-daily-card");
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

  function alertBox(kind, text) {
    return el("div", { class: `alert alert-${kind} mb-3`, role: "alert", text });
  }

  function say(kind, text) {
    card.classList.add("d-none");
    state.replaceChildren(alertBox(kind, text));
  }

  function range() {
    return { start_date: form.elements.start_date.value, end_date: form.elements.end_date.value };
  }

  function figureCells(row) {
    return [
      el("td", { class: "text-end text-nowrap", text: bytesText(row.download_bytes) }),
      el("td", { class: "text-end text-nowrap", text: bytesText(row.upload_bytes) }),
      el("td", { class: "text-end text-nowrap", text: bytesText(row.total_bytes) }),
    ];
  }

  function chosen() {
    return [...rows.querySelectorAll("input[type=checkbox]:checked")].map((box) => box.value);
  }

  function followChoice() {
    const names = chosen();
    const boxes = rows.querySelectorAll("input[type=checkbox]");
    detail.disabled = names.length === 0;
    all.checked = boxes.length > 0 && names.length === boxes.length;
    all.indeterminate = names.length > 0 && names.length < boxes.length;
    chosenText.textContent = names.length === 0 ? "Tick sub-admins to see their days."
      : `${names.length} selected`;
  }

  function show(body) {
    rows.replaceChildren(...body.rows.map((row, i) => el("tr", {},
      el("td", { class: "text-center" }, el("input", { class: "form-check-input", type: "checkbox",
        value: row.username, id: `usage-pick-${i}`, "aria-label": `Select ${row.username}` })),
      el("th", { scope: "row", class: "text-break fw-normal", dir: "auto" },
        el("label", { for: `usage-pick-${i}`, text: row.username })),
      ...figureCells(row))));
    document.getElementById("usage-report-download").textContent = bytesText(body.total_download);
    document.getElementById("usage-report-upload").textContent = bytesText(body.total_upload);
    document.getElementById("usage-report-total").textContent =
      bytesText((Number(body.total_download) || 0) + (Number(body.total_upload) || 0));
    followChoice();
    if (body.rows.length === 0) {
      say("secondary", "No sub-admins to report on.");
      return;
    }
    state.replaceChildren();
    card.classList.remove("d-none");
  }

  // The JSON body of a report reply; null (after following a redirect to the login page) when
  // it is none.
  function reportBody(response) {
    if (response.redirected && typeof response.body === "string") {
      location.assign(response.url);
      return null;
    }
    return response.body;
  }

  async function load() {
    const query = new URLSearchParams(range());
    view.setAttribute("aria-busy", "true");
    try {
      const response = await Panel.request(`${view.dataset.reportUrl}?${query}`, {
        headers: { Accept: "application/json" },
      });
      const body = reportBody({ redirected: response.redirected, url: response.url,
        body: await Panel.replyBody(response) });
      if (body === null) return;
      if (!response.ok || !body || body.success !== true || !Array.isArray(body.rows)) {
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

  function showDaily(body, names) {
    document.getElementById("usage-daily-rows").replaceChildren(...body.daily.map((day) =>
      el("tr", {}, el("th", { scope: "row", class: "fw-normal text-nowrap", text: day.date }),
        ...figureCells(day))));
    document.getElementById("usage-daily-names").textContent = names.join(", ");
    document.getElementById("usage-daily-download").textContent = bytesText(body.total_download);
    document.getElementById("usage-daily-upload").textContent = bytesText(body.total_upload);
    document.getElementById("usage-daily-total").textContent = bytesText(body.total_bytes);
    if (body.daily.length === 0) {
      dailyCard.classList.add("d-none");
      dailyState.replaceChildren(alertBox("secondary", "No traffic of the selected sub-admins on these days."));
      return;
    }
    dailyState.replaceChildren();
    dailyCard.classList.remove("d-none");
  }

  async function loadDaily() {
    const names = chosen();
    if (names.length === 0) return;
    detail.disabled = true;
    try {
      const response = await Panel.postJson(view.dataset.detailedUrl, { usernames: names, ...range() });
      const body = reportBody({ redirected: response.url !== new URL(view.dataset.detailedUrl, location.href).href,
        url: response.url, body: response.body });
      if (body === null) return;
      if (!response.ok || !body || body.success !== true || !Array.isArray(body.daily)) {
        dailyCard.classList.add("d-none");
        dailyState.replaceChildren(alertBox("danger", (body && body.message) || `The daily figures could not be read (${response.status}).`));
      } else {
        showDaily(body, names);
      }
    } catch {
      dailyCard.classList.add("d-none");
      dailyState.replaceChildren(alertBox("danger", "The daily figures could not be read: the panel did not answer."));
    } finally {
      followChoice();
      view.dataset.dailyLoads = String(Number(view.dataset.dailyLoads || 0) + 1);
    }
  }

  rows.addEventListener("change", followChoice);
  all.addEventListener("change", () => {
    for (const box of rows.querySelectorAll("input[type=checkbox]")) box.checked = all.checked;
    followChoice();
  });
  detail.addEventListener("click", loadDaily);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    dailyCard.classList.add("d-none");
    dailyState.replaceChildren();
    load();
  });
  load();
})();
