// The Health view of the main admin's panel page: the statistics cards (refreshed every 5 s while
// the view is shown), the two-hour chart, and the services with their controls and refreshes.
(function () {
  "use strict";

  const el = DomKit.el;
  const SERVICES = {
    openvpn: "OpenVPN",
    panel: "Panel",
    cisco: "Cisco (ocserv)",
    l2tp: "L2TP/IPsec",
    wireguard: "WireGuard",
    singbox: "sing-box",
  };
  const UPDATES = {
    l2tp: { url: "/update_l2tp_config", text: "A newer L2TP/IPsec configuration is available.", button: "Update the L2TP/IPsec configuration" },
    singbox: { url: "/update_singbox_logrotate", text: "The sing-box log rotation is missing or out of date.", button: "Install the log rotation" },
  };
  const STATE_BADGES = { active: "text-bg-success", inactive: "text-bg-secondary", failed: "text-bg-danger", activating: "text-bg-info" };
  let section;
  let chart = null;
  let timer = null;
  let lastServices = "";

  function shown() {
    return section && !section.classList.contains("d-none");
  }

  function reply(message, good) {
    const box = document.getElementById("server-health-reply");
    box.replaceChildren(el("div", { class: `alert py-2 ${good ? "alert-success" : "alert-danger"}` }, el("span", { text: message })));
  }

  async function getJson(url) {
    const response = await Panel.request(url, { headers: { Accept: "application/json" } });
    const body = await Panel.replyBody(response);
    if (!response.ok || typeof body !== "object") throw new Error(`${url} answered ${response.status}`);
    return body;
  }

  function card(key, value, percent, detail) {
    document.getElementById(`health-${key}-value`).textContent = value;
    const bar = document.getElementById(`health-${key}-bar`);
    bar.style.width = `${Math.max(0, Math.min(100, percent))}%`;
    bar.parentElement.setAttribute("aria-valuenow", String(percent));
    document.getElementById(`health-${key}-detail`).textContent = detail;
  }

  function percentText(value) {
    return `${Number(value).toFixed(1)} %`;
  }

  async function readStats() {
    const stats = await getJson("/system_stats");
    const { cpu, ram, swap, disk } = stats;
    const clock = cpu.frequency_mhz ? ` at ${cpu.frequency_mhz} MHz` : "";
    card("cpu", percentText(cpu.usage), cpu.usage, `${cpu.cores} core${cpu.cores === 1 ? "" : "s"}${clock}`);
    card("ram", percentText(ram.percentage), ram.percentage, `${ram.used_mb} of ${ram.total_mb} MB`);
    card("swap", swap.total_mb ? percentText(swap.percentage) : "None", swap.percentage,
      swap.total_mb ? `${swap.used_mb} of ${swap.total_mb} MB` : "This server has no swap.");
    card("disk", percentText(disk.percentage), disk.percentage, `${disk.used_gb} of ${disk.total_gb} GB on /`);
  }

  // Entries are 5 s apart, the newest last: the labels count back from now.
  function labels(count) {
    const out = [];
    for (let i = 0; i < count; i += 1) {
      const seconds = (count - 1 - i) * 5;
      out.push(seconds === 0 ? "now" : seconds % 60 === 0 ? `-${seconds / 60} min` : "");
    }
    return out;
  }

  // What the chart holds, `count` readings 5 s apart: "The last 5 minutes", "The last 2 hours".
  function spanText(count) {
    const seconds = count * 5;
    if (seconds < 60) return `The last ${seconds} seconds`;
    const minutes = Math.round(seconds / 60);
    const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;
    if (minutes < 60) return `The last ${plural(minutes, "minute")}`;
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    return `The last ${plural(hours, "hour")}${rest ? ` and ${plural(rest, "minute")}` : ""}`;
  }

  async function readHistory() {
    const history = await getJson("/system_stats_history");
    const count = history.cpu.length;
    const span = count ? spanText(count) : "No readings yet";
    document.getElementById("health-chart-title").textContent = span;
    document.getElementById("health-chart").setAttribute("aria-label",
      count ? `CPU, memory, swap and disk use: ${span.toLowerCase()}` : "CPU, memory, swap and disk use: no readings yet");
    document.getElementById("health-chart-note").textContent =
      count ? `${count} reading${count === 1 ? "" : "s"}, one every 5 seconds.` : "The first reading comes a few seconds after the panel starts.";
    const Chart = await window.DomKit.library("Chart", section.dataset.chartScript);
    const series = [
      { label: "CPU", data: history.cpu, borderColor: "#0d6efd" },
      { label: "Memory", data: history.ram, borderColor: "#0dcaf0" },
      { label: "Swap", data: history.swap, borderColor: "#ffc107" },
      { label: "Disk", data: history.disk, borderColor: "#198754" },
    ].map((s) => ({ ...s, pointRadius: 0, borderWidth: 2, tension: 0.2 }));
    if (!chart) {
      chart = new Chart(document.getElementById("health-chart"), {
        type: "line",
        data: { labels: labels(count), datasets: series },
        options: {
          animation: false,
          maintainAspectRatio: false,
          interaction: { mode: "index", intersect: false },
          scales: {
            y: { min: 0, max: 100, ticks: { callback: (v) => `${v} %` } },
            x: { ticks: { autoSkip: false, maxRotation: 0, callback(value) { return this.getLabelForValue(value); } }, grid: { display: false } },
          },
          plugins: { tooltip: { callbacks: { label: (item) => `${item.dataset.label}: ${item.parsed.y} %` } } },
        },
      });
    } else {
      chart.data.labels = labels(count);
      series.forEach((s, i) => { chart.data.datasets[i].data = s.data; });
      chart.update();
    }
  }

  function order(key) {
    const at = Object.keys(SERVICES).indexOf(key);
    return at < 0 ? Object.keys(SERVICES).length : at;
  }

  // A state that systemctl did not tell (an empty answer) reads as unknown.
  function stateBadge(state) {
    const shown = typeof state === "string" && state.trim() ? state.trim() : "unknown";
    return el("span", { class: `badge ${STATE_BADGES[shown] || "text-bg-warning"}`, text: shown });
  }

  function actions(key) {
    const group = el("div", { class: "btn-group btn-group-sm", role: "group", "aria-label": `${SERVICES[key] || key} actions` });
    for (const action of ["start", "stop", "restart"]) {
      const button = el("button", { type: "button", class: `btn btn-outline-${action === "stop" ? "danger" : "secondary"}`, text: action[0].toUpperCase() + action.slice(1) });
      button.dataset.service = key;
      button.dataset.action = action;
      group.append(button);
    }
    return group;
  }

  function showUpdates(updates) {
    const holder = document.getElementById("health-updates");
    holder.replaceChildren();
    for (const [key, offer] of Object.entries(UPDATES)) {
      if (!updates[key]) continue;
      const button = el("button", { type: "button", class: "btn btn-sm btn-warning ms-md-auto", text: offer.button });
      button.dataset.refresh = offer.url;
      holder.append(el("div", { class: "alert alert-warning d-flex flex-wrap align-items-center gap-2 py-2 mb-0" }, el("span", { text: offer.text }), button));
    }
  }

  async function readServices() {
    const status = await getJson("/service_status");
    // An unchanged list is left as it stands (a button under the pointer stays where it is).
    const shownNow = JSON.stringify(status);
    if (shownNow === lastServices) return;
    lastServices = shownNow;
    const rows = document.getElementById("health-services-rows");
    const cards = document.getElementById("health-services-cards");
    rows.replaceChildren();
    cards.replaceChildren();
    // The panel's order of the services, whatever order the reply's keys come in.
    const keys = Object.keys(status.statuses);
    keys.sort((a, b) => order(a) - order(b));
    for (const key of keys) {
      const state = status.statuses[key];
      const name = SERVICES[key] || key;
      rows.append(el("tr", { "data-service": key }, el("th", { scope: "row", class: "fw-normal", text: name }), el("td", {}, stateBadge(state)), el("td", { class: "text-end" }, actions(key))));
      cards.append(el("div", { class: "border rounded p-2 d-flex flex-wrap align-items-center gap-2", "data-service": key },
        el("span", { class: "fw-semibold me-auto", text: name }), stateBadge(state), actions(key)));
    }
    showUpdates(status.updates_available || {});
  }

  async function post(url, button) {
    button.disabled = true;
    try {
      const answer = await Panel.sendJson("POST", url);
      const body = answer.body;
      if (typeof body === "object" && body.message) reply(body.message, body.success === true);
      else reply(`The panel answered ${answer.status}.`, false);
    } catch (error) {
      reply(String(error.message || error), false);
    } finally {
      button.disabled = false;
    }
    await readServices().catch(() => {});
  }

  async function refreshAll() {
    try {
      await Promise.all([readStats(), readHistory(), readServices()]);
    } catch (error) {
      reply(String(error.message || error), false);
    }
  }

  function poll() {
    if (timer) return;
    timer = setInterval(() => {
      if (!shown()) {
        clearInterval(timer);
        timer = null;
        return;
      }
      readStats().catch(() => {});
      readHistory().catch(() => {});
    }, 5000);
  }

  // Registered as the page's scripts run, as the other views, so that its address applies on
  // load.
  section = document.getElementById("server-health-view");
  if (section) {
    section.addEventListener("click", (event) => {
      const control = event.target.closest("button[data-action], button[data-refresh]");
      if (!control) return;
      if (control.dataset.refresh) {
        post(control.dataset.refresh, control);
        return;
      }
      const { service, action } = control.dataset;
      if (service === "panel" && action !== "start" && !window.confirm(`${action === "stop" ? "Stop" : "Restart"} the panel itself? This page stops answering until it is back.`)) return;
      post(`/service_control/${encodeURIComponent(service)}/${encodeURIComponent(action)}`, control);
    });
    document.getElementById("server-health-refresh").addEventListener("click", refreshAll);
    PanelViews.add({ hash: "#server-health", section, link: "#open-server-health", title: "Health", onShow() { refreshAll(); poll(); } });
  }
})();
