// The router traffic page: the source picker (all sources, the panel's inbounds and the client
// ranges), the chosen source's live speeds and totals, a chart of its speeds live or over
// buckets of ten minutes to a day, every source's figures (a table on wide screens, cards on
// phones), and the report between two days.
(function () {
  "use strict";

  const LIVE_EVERY_MS = 5000;
  const BUCKETS_EVERY_MS = 60000;
  const ZONE = DomKit.SERVER_ZONE;
  const ZERO = { total_dl: 0, total_ul: 0, speed_dl: 0, speed_ul: 0 };
  const RANGE_TITLES = {
    live: "Speed, last hour",
    "10min": "Speed by 10 minutes",
    "30min": "Speed by 30 minutes",
    hour: "Speed by hour",
    day: "Speed by day",
  };

  const state = { source: "total", range: "live", labels: { total: "All sources" }, order: [], points: [], chart: null, timer: null };
  const $ = (id) => document.getElementById(id);

  function bytes(value) {
    const n = Number(value) || 0;
    const units = ["B", "KB", "MB", "GB", "TB", "PB"];
    let i = 0;
    let v = n;
    while (Math.abs(v) >= 1024 && i < units.length - 1) {
      v /= 1024;
      i += 1;
    }
    return (i === 0 ? String(Math.round(v)) : v.toFixed(v >= 100 ? 0 : 1)) + " " + units[i];
  }
  const speed = (value) => bytes(value) + "/s";

  function timeLabel(seconds, range) {
    const options = range === "day" ? { month: "short", day: "numeric" }
      : { hour: "2-digit", minute: "2-digit", hourCycle: "h23" };
    if (range === "hour") Object.assign(options, { month: "short", day: "numeric" });
    return new Intl.DateTimeFormat("en-GB", { timeZone: ZONE, ...options }).format(new Date(seconds * 1000));
  }

  // A reply that is not the expected JSON (the sign-in page after the session ended, an error):
  // said once in the messages box.
  function unexpected(reply) {
    Routing.showMessage(reply);
  }

  // ---- Sources ----

  // A source's name for what it is. The main OpenVPN server's client range carries the server's
  // name unless its port has a display name of its own: it is the OpenVPN clients' range.
  function sourceLabel(source) {
    const label = String(source.label || "");
    const mainName = (document.body.dataset.mainServerName || "").toLowerCase();
    const plain = ["", "openvpn", "main server", mainName].includes(label.toLowerCase());
    return source.key.startsWith("range:openvpn:") && plain ? "OpenVPN clients" : label;
  }

  async function loadSources() {
    const reply = await Routing.get("traffic/sources");
    if (!reply.ok || !Array.isArray(reply.body)) return unexpected(reply);
    const select = $("routing-traffic-source");
    select.replaceChildren(DomKit.el("option", { value: "total", text: "All sources" }));
    const groups = { inbound: DomKit.el("optgroup", { label: "Inbounds" }), range: DomKit.el("optgroup", { label: "Client ranges" }) };
    state.order = reply.body.map((source) => source.key);
    for (const source of reply.body) {
      const label = sourceLabel(source);
      const text = source.sub ? `${label} (${source.sub})` : label;
      state.labels[source.key] = text;
      const group = source.key.startsWith("inbound:") ? groups.inbound : groups.range;
      group.append(DomKit.el("option", { value: source.key, text }));
    }
    for (const group of Object.values(groups)) if (group.children.length) select.append(group);
    if (!(state.source in state.labels)) state.source = "total";
    select.value = state.source;
  }

  function pickSource(key) {
    state.source = key;
    $("routing-traffic-source").value = key;
    $("routing-traffic-report-source").textContent = state.labels[key] || key;
    refresh();
  }

  // ---- Live figures ----

  function sourceName(key) {
    if (state.labels[key]) return state.labels[key];
    return key.replace(/^inbound:/, "Inbound ").replace(/^range:/, "");
  }

  function renderSnapshot(snapshot) {
    const own = snapshot[state.source] || ZERO;
    $("routing-traffic-speed-dl").textContent = speed(own.speed_dl);
    $("routing-traffic-speed-ul").textContent = speed(own.speed_ul);
    $("routing-traffic-total-dl").textContent = bytes(own.total_dl);
    $("routing-traffic-total-ul").textContent = bytes(own.total_ul);

    // The picker's sources in its order (zeros until the monitor counts them), then keys only
    // the monitor still holds, then the sum.
    const keys = [...state.order];
    const extra = Object.keys(snapshot).filter((k) => k !== "total" && !keys.includes(k));
    keys.push(...extra.sort((a, b) => sourceName(a).localeCompare(sourceName(b))), "total");
    const rows = [];
    const cards = [];
    for (const key of keys) {
      const f = snapshot[key] || ZERO;
      const chosen = key === state.source;
      const name = sourceName(key);
      const row = DomKit.el("tr", { class: "routing-traffic-row" + (chosen ? " table-active" : "") + (key === "total" ? " fw-semibold" : ""), "data-source": key, role: "button", tabindex: "0" },
        DomKit.el("td", { text: name }),
        DomKit.el("td", { class: "text-end text-nowrap", text: speed(f.speed_dl) }),
        DomKit.el("td", { class: "text-end text-nowrap", text: speed(f.speed_ul) }),
        DomKit.el("td", { class: "text-end text-nowrap", text: bytes(f.total_dl) }),
        DomKit.el("td", { class: "text-end text-nowrap", text: bytes(f.total_ul) }));
      rows.push(row);
      const card = DomKit.el("button", { type: "button", class: "list-group-item list-group-item-action routing-traffic-card" + (chosen ? " active" : ""), "data-source": key },
        DomKit.el("div", { class: "fw-semibold text-truncate", text: name }),
        DomKit.el("div", { class: "d-flex justify-content-between small" },
          DomKit.el("span", { text: "↓ " + speed(f.speed_dl) }), DomKit.el("span", { text: "↑ " + speed(f.speed_ul) })),
        DomKit.el("div", { class: "d-flex justify-content-between small opacity-75" },
          DomKit.el("span", { text: bytes(f.total_dl) + " down" }), DomKit.el("span", { text: bytes(f.total_ul) + " up" })));
      cards.push(card);
    }
    $("routing-traffic-rows").replaceChildren(...rows);
    $("routing-traffic-cards").replaceChildren(...cards);
  }

  async function loadSnapshot() {
    const reply = await Routing.get("traffic");
    if (!reply.ok || !reply.body || typeof reply.body !== "object") return unexpected(reply);
    renderSnapshot(reply.body);
  }

  // ---- Chart ----

  function drawChart(points) {
    const labels = points.map((p) => timeLabel(p.time, state.range));
    const dl = points.map((p) => p.speed_dl);
    const ul = points.map((p) => p.speed_ul);
    if (!state.chart) {
      state.chart = new Chart($("routing-traffic-chart"), {
        type: "line",
        data: {
          labels,
          datasets: [
            { label: "Download", data: dl, borderColor: "#0d6efd", backgroundColor: "rgba(13,110,253,0.12)", fill: true, tension: 0.3, pointRadius: 2 },
            { label: "Upload", data: ul, borderColor: "#198754", backgroundColor: "rgba(25,135,84,0.12)", fill: true, tension: 0.3, pointRadius: 2 },
          ],
        },
        options: {
          responsive: true,
          maintainAspectRatio: false,
          animation: false,
          interaction: { mode: "index", intersect: false },
          scales: {
            // Whole bytes only: an idle chart's 0..1 scale has no steps that read alike.
            y: { beginAtZero: true, ticks: { precision: 0, callback: (v) => speed(v) } },
            x: { ticks: { maxRotation: 0, autoSkip: true, maxTicksLimit: 8 } },
          },
          plugins: {
            tooltip: {
              callbacks: {
                label: (item) => `${item.dataset.label}: ${speed(item.raw)}`,
                afterBody: (items) => {
                  const p = state.points[items[0].dataIndex];
                  return p ? [`Moved: ↓ ${bytes(p.vol_dl)}  ↑ ${bytes(p.vol_ul)}`] : [];
                },
              },
            },
          },
        },
      });
    } else {
      state.chart.data.labels = labels;
      state.chart.data.datasets[0].data = dl;
      state.chart.data.datasets[1].data = ul;
      state.chart.update();
    }
    const moved = points.reduce((sum, p) => [sum[0] + p.vol_dl, sum[1] + p.vol_ul], [0, 0]);
    $("routing-traffic-chart-note").textContent = points.length
      ? `${points.length} points, times ${ZONE} · moved ↓ ${bytes(moved[0])} ↑ ${bytes(moved[1])}`
      : "No traffic recorded for this range yet.";
    $("routing-traffic-chart").dataset.points = String(points.length);
  }

  async function loadChart() {
    const asked = { source: state.source, range: state.range };
    const reply = await Routing.get("traffic/chart", asked);
    // A reply that comes after another source or range was picked is no longer wanted.
    if (asked.source !== state.source || asked.range !== state.range) return;
    if (!reply.ok || !Array.isArray(reply.body)) return unexpected(reply);
    state.points = reply.body;
    if (typeof Chart === "undefined") return;
    drawChart(reply.body);
    const canvas = $("routing-traffic-chart");
    canvas.dataset.source = asked.source;
    canvas.dataset.range = asked.range;
  }

  function pickRange(range) {
    state.range = range;
    for (const button of document.querySelectorAll("#routing-traffic-ranges [data-range]")) {
      const on = button.dataset.range === range;
      button.classList.toggle("active", on);
      button.setAttribute("aria-pressed", on ? "true" : "false");
    }
    $("routing-traffic-chart-title").textContent = RANGE_TITLES[range];
    refresh();
  }

  // ---- Report ----

  // Each answered report is counted on the form (for those who wait for one).
  async function runReport(event) {
    event.preventDefault();
    const form = $("routing-traffic-report-form");
    try {
      await report();
    } finally {
      form.dataset.reports = String(Number(form.dataset.reports || 0) + 1);
    }
  }

  async function report() {
    const box = $("routing-traffic-report-messages");
    const result = $("routing-traffic-report");
    const reply = await Routing.get("traffic/report", {
      source: state.source, start: $("routing-traffic-report-start").value, end: $("routing-traffic-report-end").value,
    });
    box.replaceChildren();
    if (!reply.ok || !reply.body || typeof reply.body !== "object") {
      result.classList.add("d-none");
      return Routing.showMessage(reply, box);
    }
    if (reply.body.error) {
      result.classList.add("d-none");
      return Routing.showMessage({ ok: true, body: { success: false, message: reply.body.error } }, box);
    }
    $("routing-traffic-report-dl").textContent = bytes(reply.body.total_dl);
    $("routing-traffic-report-ul").textContent = bytes(reply.body.total_ul);
    $("routing-traffic-report-avg-dl").textContent = speed(reply.body.avg_speed_dl);
    $("routing-traffic-report-avg-ul").textContent = speed(reply.body.avg_speed_ul);
    result.classList.remove("d-none");
  }

  // ---- Refresh ----

  async function refresh() {
    clearTimeout(state.timer);
    try {
      await Promise.all([loadSnapshot(), loadChart()]);
    } finally {
      state.timer = setTimeout(refresh, state.range === "live" ? LIVE_EVERY_MS : BUCKETS_EVERY_MS);
    }
  }

  // Today in the panel's zone, as YYYY-MM-DD.
  function today() {
    // Built from the parts: a locale's own pattern differs between ICU versions ("en-CA" is
    // "12/30/2026" in some).
    const p = Object.fromEntries(new Intl.DateTimeFormat("en-CA", { timeZone: ZONE, year: "numeric", month: "2-digit", day: "2-digit" })
      .formatToParts(new Date()).map((x) => [x.type, x.value]));
    return `${p.year}-${p.month}-${p.day}`;
  }

  async function start() {
    if (!$("routing-traffic-view")) return;
    const day = today();
    $("routing-traffic-report-start").value = day;
    $("routing-traffic-report-end").value = day;
    $("routing-traffic-source").addEventListener("change", (e) => pickSource(e.target.value));
    $("routing-traffic-ranges").addEventListener("click", (e) => {
      const button = e.target.closest("[data-range]");
      if (button) pickRange(button.dataset.range);
    });
    const pickFrom = (e) => {
      const item = e.target.closest("[data-source]");
      if (item) pickSource(item.dataset.source);
    };
    $("routing-traffic-rows").addEventListener("click", pickFrom);
    $("routing-traffic-rows").addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        pickFrom(e);
      }
    });
    $("routing-traffic-cards").addEventListener("click", pickFrom);
    $("routing-traffic-report-form").addEventListener("submit", runReport);
    await loadSources();
    refresh();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
