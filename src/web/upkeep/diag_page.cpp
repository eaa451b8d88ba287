// The diagnostics dashboard: one self-contained document (markup, style and script, no web
// fonts, no files of its own) that works through the /admin/diag/ endpoints only. Everything
// that comes from a reply is inserted as text.
#include <string>
#include <string_view>
#include <utility>

#include "http/response.hpp"
#include "web/upkeep/diag_views.hpp"

namespace tarvo::web {
namespace {

constexpr const char* kTokenMark = "{{CSRF_TOKEN}}";
constexpr const char* kTitleMark = "{{PANEL_TITLE}}";

constexpr const char* kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no">
<meta name="csrf-token" content="{{CSRF_TOKEN}}">
<link rel="icon" href="data:,">
<title>Diagnostics · {{PANEL_TITLE}}</title>
<style>
:root { --bg:#0a0d12; --card:#121821; --line:#1f2a38; --text:#d7e0ea; --dim:#7d8a9a;
  --blue:#2e9aff; --blue-strong:#1769c7; --red:#ff5e7c; --amber:#fbb550; --green:#2ed47a;
  --mono: ui-monospace, SFMono-Regular, Menlo, Consolas, "DejaVu Sans Mono", monospace; }
* { box-sizing: border-box; }
html, body { margin: 0; background: var(--bg); color: var(--text);
  font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; }
a { color: var(--blue); text-decoration: none; }
.wrap { max-width: 1600px; margin: 0 auto; padding: 14px; display: flex; flex-direction: column; gap: 14px; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 14px; padding: 14px; min-width: 0; }
.head { display: flex; flex-direction: column; gap: 12px; }
.head h1 { margin: 0; font-size: 20px; letter-spacing: .3px; }
.head .sub { color: var(--dim); font-size: 12px; }
.toolbar { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; }
.search { position: relative; flex: 1 1 180px; }
.search span { position: absolute; left: 10px; top: 50%; transform: translateY(-50%); font-size: 13px; opacity: .7; }
.search input { width: 100%; padding: 8px 10px 8px 32px; border-radius: 10px; border: 1px solid var(--line);
  background: #0d131b; color: var(--text); font: 13px var(--mono); }
.btn { display: inline-flex; align-items: center; gap: 6px; padding: 8px 12px; border-radius: 10px;
  border: 1px solid var(--line); background: #18212d; color: var(--text); cursor: pointer; font: inherit; }
.btn svg { width: 16px; height: 16px; flex: none; }
.btn.primary { background: var(--blue-strong); border-color: var(--blue-strong); color: #fff; }
.btn.danger { color: var(--red); border-color: rgba(255,94,124,.45); background: rgba(255,94,124,.08); }
.btn.small { padding: 3px 8px; border-radius: 8px; font-size: 13px; }
@media (min-width: 900px) { .head { flex-direction: row; align-items: center; justify-content: space-between; }
  .toolbar { flex: 0 1 640px; justify-content: flex-end; } }
@media (max-width: 600px) { .btn .label { display: none; } }
.grid { display: grid; grid-template-columns: 1fr; gap: 14px; }
@media (min-width: 1000px) { .grid { grid-template-columns: 520px 1fr; } }
.card-head { display: flex; align-items: center; gap: 10px; margin-bottom: 10px; flex-wrap: wrap; }
.card-head h2 { margin: 0; font-size: 15px; }
.card-head .right { margin-left: auto; }
select { background: #0d131b; color: var(--text); border: 1px solid var(--line); border-radius: 8px; padding: 3px 6px; font: 12px inherit; }
.count { background: #1b2634; color: var(--dim); border-radius: 999px; padding: 2px 10px; font: 12px var(--mono); }
.table-box { max-height: 460px; overflow-y: auto; border: 1px solid var(--line); border-radius: 10px; }
@media (min-height: 800px) { .table-box { max-height: 580px; } }
table { width: 100%; border-collapse: collapse; }
th { position: sticky; top: 0; background: #16202b; color: var(--dim); font-weight: 600; font-size: 12px;
  text-align: left; padding: 8px 10px; z-index: 1; }
td { padding: 7px 10px; border-top: 1px solid var(--line); vertical-align: middle; }
.pill { font: 12px var(--mono); background: rgba(46,154,255,.12); color: var(--blue); border: 1px solid rgba(46,154,255,.35);
  border-radius: 999px; padding: 2px 9px; cursor: pointer; white-space: nowrap; }
.when .d { display: block; font: 11px var(--mono); color: var(--dim); }
.when .t { display: block; font: 13px var(--mono); }
.badge { display: inline-block; border-radius: 999px; padding: 2px 9px; font: 12px var(--mono); white-space: nowrap; }
.badge.ok { color: var(--green); background: rgba(46,212,122,.12); }
.badge.itx { color: var(--red); background: rgba(255,94,124,.14); }
.badge.lq { color: var(--amber); background: rgba(251,181,80,.14); }
.json { font-size: 12px; }
.logs { display: flex; flex-direction: column; gap: 12px; }
.log-panel { border: 1px solid var(--line); border-radius: 10px; overflow: hidden; }
.log-head { display: flex; align-items: center; gap: 6px; padding: 6px 8px; background: #16202b; flex-wrap: wrap; }
.log-head .name { font: 600 12px var(--mono); text-transform: lowercase; }
.log-head .ctl { margin-left: auto; display: flex; gap: 6px; flex-wrap: wrap; align-items: center; }
.log-body { height: 210px; overflow-y: auto; padding: 6px 8px; font: 12px/1.45 var(--mono);
  white-space: pre-wrap; word-break: break-word; background: #0c1118; }
.log-body:focus-visible { outline: 2px solid var(--blue); outline-offset: -2px; }
.ln { padding: 0 6px; border-left: 3px solid transparent; }
.ln.err { background: rgba(255,94,124,.08); border-left-color: var(--red); }
.ln.warn { background: rgba(251,181,80,.08); border-left-color: var(--amber); }
.ln .ts { color: var(--blue); }
.overlay { position: fixed; inset: 0; background: rgba(4,6,10,.72); backdrop-filter: blur(6px);
  display: none; align-items: center; justify-content: center; padding: 12px; z-index: 10; }
.overlay.open { display: flex; }
.box { background: var(--card); border: 1px solid var(--line); border-radius: 14px; width: 100%; max-width: 1000px;
  height: 90vh; display: flex; flex-direction: column; overflow: hidden; }
.box-head { display: flex; align-items: center; padding: 10px 14px; border-bottom: 1px solid var(--line); }
.box-head h3 { margin: 0; font: 600 15px var(--mono); }
.box-head button { margin-left: auto; }
.tabs { display: flex; gap: 6px; padding: 8px 14px; border-bottom: 1px solid var(--line); }
.tab { background: none; border: 1px solid var(--line); color: var(--dim); border-radius: 8px; padding: 4px 12px; cursor: pointer; font: inherit; }
.tab.active { color: #fff; background: var(--blue-strong); border-color: var(--blue-strong); }
.box-body { flex: 1; overflow: auto; padding: 12px 14px; font-family: var(--mono); }
.box-body h4 { margin: 10px 0 6px; font: 600 12px var(--mono); color: var(--dim); text-transform: uppercase; }
.box-body pre { margin: 0; padding: 10px; background: #0c1118; border: 1px solid var(--line); border-radius: 8px;
  white-space: pre-wrap; word-break: break-word; font: 12px/1.45 var(--mono); }
</style>
</head>
<body>
<div class="wrap">
  <div class="card head">
    <div>
      <h1>TarvoPanel</h1>
      <div class="sub">db locks · snapshots · live logs</div>
    </div>
    <div class="toolbar">
      <label class="search"><span>🔍</span><input id="search" type="search" placeholder="ID or date" autocomplete="off"></label>
      <button class="btn danger" id="btn-clear" type="button" aria-label="Clear"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M3 6h18M8 6V4h8v2M6 6l1 14h10l1-14M10 11v6M14 11v6"/></svg><span class="label">Clear</span></button>
      <button class="btn primary" id="btn-snap" type="button" aria-label="Snap"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"><circle cx="12" cy="12" r="9"/><path d="M12 8v8M8 12h8"/></svg><span class="label">Snap</span></button>
      <button class="btn" id="btn-refresh" type="button" aria-label="Refresh"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M20 11a8 8 0 0 0-14.9-3M4 4v4h4M4 13a8 8 0 0 0 14.9 3M20 20v-4h-4"/></svg><span class="label">Refresh</span></button>
    </div>
  </div>
  <div class="grid">
    <div class="card">
      <div class="card-head">
        <h2>📋 History</h2>
        <select id="interval" title="Automatic snapshot interval" aria-label="Automatic snapshot interval">
          <option value="60" selected>1m</option><option value="300">5m</option><option value="900">15m</option>
          <option value="1800">30m</option><option value="7200">2h</option>
        </select>
        <span class="count right" id="count">0</span>
      </div>
      <div class="table-box">
        <table>
          <thead><tr><th>ID</th><th>Time</th><th>Status</th><th></th></tr></thead>
          <tbody id="rows"></tbody>
        </table>
      </div>
    </div>
    <div class="card">
      <div class="card-head"><h2>📡 Live logs</h2></div>
      <div class="logs">
        <div class="log-panel" data-log="panel"></div>
        <div class="log-panel" data-log="debug"></div>
      </div>
    </div>
  </div>
</div>
<div class="overlay" id="viewer">
  <div class="box">
    <div class="box-head"><h3 id="viewer-title">Snapshot</h3><button class="btn small" id="viewer-close" type="button" aria-label="Close">✕</button></div>
    <div class="tabs">
      <button class="tab active" data-tab="db" type="button">DB</button>
      <button class="tab" data-tab="queries" type="button">Queries</button>
      <button class="tab" data-tab="logs" type="button">Logs</button>
      <button class="tab" data-tab="raw" type="button">Raw</button>
    </div>
    <div class="box-body" id="viewer-body"></div>
  </div>
</div>
<template id="log-panel">
  <div class="log-head">
    <span class="name"></span>
    <div class="ctl">
      <select class="f-filter" title="Filter" aria-label="Filter"><option value="all">All</option><option value="error">Error</option><option value="warning">Warn</option></select>
      <select class="f-live" title="Live refresh" aria-label="Live refresh"><option value="0">Off</option><option value="5000">5s</option><option value="10000">10s</option><option value="30000">30s</option><option value="60000">60s</option></select>
      <select class="f-lines" title="Lines" aria-label="Lines"><option value="200">200</option><option value="500" selected>500</option><option value="1000">1k</option></select>
      <button class="btn small f-reload" type="button" title="Reload">↻</button>
      <button class="btn small f-download" type="button" title="Download">⬇</button>
    </div>
  </div>
  <div class="log-body" tabindex="0" role="log"></div>
</template>
<script>
(function () {
  "use strict";
  const token = document.querySelector('meta[name="csrf-token"]').content;
  const $ = (id) => document.getElementById(id);
  let snapshots = [];
  let open = null;
  let activeTab = "db";
  const timers = {};

  async function getJson(url) {
    const r = await fetch(url, { credentials: "same-origin" });
    return r.json();
  }
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function badge(item) {
    const itx = Number(item.idle_in_tx_count || 0), lq = Number(item.active_long_queries_count || 0);
    if (itx > 0) return el("span", "badge itx", "⚠ ITX:" + itx);
    if (lq > 0) return el("span", "badge lq", "⚡ LQ:" + lq);
    return el("span", "badge ok", "ok");
  }
  function render(list) {
    const body = $("rows");
    body.replaceChildren();
    for (const item of list) {
      const tr = document.createElement("tr");
      const pill = el("span", "pill", "SNAP\u2011" + item.id);
      pill.addEventListener("click", () => openSnapshot(item.id));
      const idCell = el("td"); idCell.appendChild(pill);
      const when = el("td", "when");
      const at = new Date(item.created_at);
      const valid = !isNaN(at.getTime());
      when.appendChild(el("span", "d", valid ? at.toISOString().slice(0, 10) : String(item.created_at || "")));
      when.appendChild(el("span", "t", valid ? at.toLocaleTimeString([], { hour12: false, hour: "2-digit", minute: "2-digit", second: "2-digit" }) : ""));
      const status = el("td"); status.appendChild(badge(item));
      const link = el("a", "json", "JSON");
      link.href = "/admin/diag/download_snapshot/" + encodeURIComponent(item.id);
      const linkCell = el("td"); linkCell.appendChild(link);
      tr.append(idCell, when, status, linkCell);
      body.appendChild(tr);
    }
    $("count").textContent = String(list.length);
  }
  async function loadHistory() {
    try {
      const data = await getJson("/admin/diag/history?limit=200");
      snapshots = Array.isArray(data.items) ? data.items : [];
      render(snapshots);
    } catch (e) { console.error("history", e); }
  }
  $("search").addEventListener("input", (ev) => {
    const q = ev.target.value.toLowerCase();
    if (!q) { render(snapshots); return; }
    render(snapshots.filter((s) => String(s.id).includes(q) || String(s.created_at || "").includes(q)));
  });
  $("btn-refresh").addEventListener("click", loadHistory);
  $("btn-snap").addEventListener("click", async (ev) => {
    const btn = ev.currentTarget, saved = Array.from(btn.childNodes);
    btn.replaceChildren("⏳");
    try { await fetch("/admin/diag/snapshot", { credentials: "same-origin" }); await loadHistory(); }
    catch (e) { /* ignored */ }
    btn.replaceChildren(...saved);
  });
  $("btn-clear").addEventListener("click", async (ev) => {
    if (!confirm("⚠️ Permanently delete ALL snapshots and logs?")) return;
    const btn = ev.currentTarget, saved = Array.from(btn.childNodes);
    btn.replaceChildren("🧹");
    try {
      await fetch("/admin/diag/clear", { method: "POST", credentials: "same-origin", headers: { "X-CSRFToken": token } });
      await loadHistory();
      await loadLog("panel");
      await loadLog("debug");
    } catch (e) { alert("Error clearing data."); }
    btn.replaceChildren(...saved);
  });

  const interval = $("interval");
  async function loadInterval() {
    try {
      const data = await getJson("/admin/diag/get_interval");
      if (data.ok === true && data.interval) {
        const match = Array.from(interval.options).find((o) => Number(o.value) === Number(data.interval));
        if (match) interval.value = match.value;
      }
    } catch (e) { /* ignored */ }
  }
  interval.addEventListener("change", async () => {
    try {
      const r = await fetch("/admin/diag/set_interval", { method: "POST", credentials: "same-origin",
        headers: { "Content-Type": "application/json", "X-CSRFToken": token },
        body: JSON.stringify({ interval: parseInt(interval.value, 10) }) });
      const data = await r.json();
      if (data.ok !== true) alert("Error changing interval.");
    } catch (e) { alert("Network error changing interval."); }
  });

  const panels = {};
  for (const holder of document.querySelectorAll(".log-panel")) {
    const name = holder.dataset.log;
    holder.appendChild($("log-panel").content.cloneNode(true));
    holder.querySelector(".name").textContent = name;
    // However long it grows, the log scrolls from the keyboard too.
    holder.querySelector(".log-body").setAttribute("aria-label", name + " log");
    panels[name] = {
      body: holder.querySelector(".log-body"),
      filter: holder.querySelector(".f-filter"),
      live: holder.querySelector(".f-live"),
      lines: holder.querySelector(".f-lines"),
      reload: holder.querySelector(".f-reload"),
      download: holder.querySelector(".f-download"),
    };
  }
  function query(name) {
    const p = panels[name];
    return "name=" + encodeURIComponent(name) + "&lines=" + encodeURIComponent(p.lines.value) +
      "&filter=" + encodeURIComponent(p.filter.value);
  }
  const stamp = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/;
  function logLine(text) {
    const low = text.toLowerCase();
    let cls = "ln";
    if (["error", "fatal", "traceback", "exception"].some((w) => low.includes(w))) cls += " err";
    else if (low.includes("warn")) cls += " warn";
    const div = el("div", cls);
    const m = stamp.exec(text);
    if (m) { div.appendChild(el("span", "ts", m[0])); div.appendChild(document.createTextNode(text.slice(m[0].length))); }
    else div.textContent = text;
    return div;
  }
  async function loadLog(name) {
    const p = panels[name];
    try {
      const data = await getJson("/admin/diag/logs?" + query(name));
      const tail = Array.isArray(data.tail) ? data.tail : [];
      p.body.replaceChildren(...tail.map((t) => logLine(String(t))));
      p.body.scrollTop = p.body.scrollHeight;
    } catch (e) { console.error("log " + name, e); }
  }
  function attachLive(name) {
    const p = panels[name];
    p.filter.addEventListener("change", () => loadLog(name));
    p.reload.addEventListener("click", () => loadLog(name));
    p.download.addEventListener("click", () => { window.location.href = "/admin/diag/download_log?" + query(name); });
    p.live.addEventListener("change", () => {
      if (timers[name]) { clearInterval(timers[name]); delete timers[name]; }
      const period = Number(p.live.value);
      if (period > 0) { timers[name] = setInterval(() => loadLog(name), period); loadLog(name); }
    });
  }

  function section(title, text) {
    const frag = document.createDocumentFragment();
    frag.appendChild(el("h4", "", title));
    frag.appendChild(el("pre", "", text));
    return frag;
  }
  function renderTab() {
    for (const t of document.querySelectorAll(".tab")) t.classList.toggle("active", t.dataset.tab === activeTab);
    if (!open || !open.data) return;
    const d = open.data, body = $("viewer-body");
    body.replaceChildren();
    const app = d.app || {}, pg = d.postgres || {};
    if (activeTab === "db") {
      body.appendChild(section("Connection pool", (d.db && d.db.pool_status) || "OK"));
      body.appendChild(section("Server", "PID: " + app.pid + "\nRuntime: " + app.runtime));
    } else if (activeTab === "queries") {
      body.appendChild(section("Idle in TX", JSON.stringify(pg.idle_in_tx || [], null, 2)));
      body.appendChild(section("Active long", JSON.stringify(pg.active_long_queries || [], null, 2)));
    } else if (activeTab === "logs") {
      body.appendChild(section("Panel log", (app.panel_log_tail || []).join("\n")));
      body.appendChild(section("Debug log", (app.debug_log_tail || []).join("\n")));
    } else {
      body.appendChild(section("Raw", JSON.stringify(d, null, 2)));
    }
  }
  for (const t of document.querySelectorAll(".tab")) {
    t.addEventListener("click", () => { activeTab = t.dataset.tab; renderTab(); });
  }
  async function openSnapshot(id) {
    try {
      const data = await getJson("/admin/diag/history/" + encodeURIComponent(id));
      open = data;
      $("viewer-title").textContent = "SNAP-" + id;
      $("viewer").classList.add("open");
      activeTab = "db";
      renderTab();
    } catch (e) { console.error("snapshot " + id, e); }
  }
  $("viewer-close").addEventListener("click", () => $("viewer").classList.remove("open"));

  loadInterval();
  loadHistory();
  loadLog("panel");
  loadLog("debug");
  attachLive("panel");
  attachLive("debug");
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

std::string diag_dashboard_page(const std::string& csrf_token, const std::string& panel_title) {
  std::string page = kPage;
  for (auto [mark, text] : {std::pair{kTokenMark, &csrf_token}, {kTitleMark, &panel_title}}) {
    const std::string value = http::html_escape(*text);
    const std::size_t length = std::string_view(mark).size();
    for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at)) {
      page.replace(at, length, value);
      at += value.size();
    }
  }
  return page;
}

}  // namespace tarvo::web
