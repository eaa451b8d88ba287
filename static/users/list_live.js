// The live figures of the user-list page: the counters on top (and a sub-admin's allowance)
// from /get_dashboard_stats (its counts), each row's connections from /get_online_status, both refreshed
// while the page is in view, and a user's row brought up to date by the live channel's
// user_full_update.
(function () {
  "use strict";

  const REFRESH_MS = 20000;
  // A read that failed (no answer, a server error) is tried again this soon, not a period later.
  const RETRY_MS = 3000;
  const $ = (selector, root = document) => root.querySelector(selector);
  if (!window.UserRows) return;

  async function getJson(url) {
    const response = await Panel.request(url, { headers: { Accept: "application/json" } });
    const type = response.headers.get("Content-Type") || "";
    if (!response.ok || !type.includes("application/json")) {
      return { status: response.status, body: null };
    }
    return { status: response.status, body: await response.json() };
  }

  function setText(selector, text) {
    const e = $(selector);
    if (e) e.textContent = text;
  }

  // The server's number_text: two decimals at most, trailing zeros dropped.
  function numberText(value) {
    return String(Number(Number(value).toFixed(2)));
  }

  function amountText(value) {
    const [whole, fraction] = numberText(value).split(".");
    const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
    return fraction ? `${grouped}.${fraction}` : grouped;
  }

  function setBar(label, percent) {
    const bar = document.querySelector(`[aria-label="${label}"]`);
    if (!bar || percent === null) return;
    bar.setAttribute("aria-valuenow", String(percent));
    bar.firstElementChild.style.width = `${percent}%`;
  }

  function percent(used, limit) {
    if (limit <= 0) return 100;
    return Math.min(100, Math.max(0, Math.floor((used * 100) / limit)));
  }

  // A sub-admin's allowance card, as the page first showed it.
  function allowance(stats) {
    const users = Number(stats.current_users) || 0;
    const maxUsers = typeof stats.max_users === "number" ? stats.max_users : null;
    setText("#allowance-users", `${numberText(users)} / ${maxUsers === null ? "Unlimited" : numberText(maxUsers)}`);
    setBar("Users used", maxUsers === null ? null : percent(users, maxUsers));
    const used = Number(stats.used_bytes) || 0;
    const maxGb = typeof stats.max_gb === "number" ? stats.max_gb : null;
    // Pay as you go counts the traffic against the wallet: no quota applies.
    if (stats.mode === "credit") setText("#allowance-traffic", `${UserRows.formatBytes(used)} used`);
    // A quota is set in gigabytes: the traffic used is written in them too.
    else if (maxGb === null) setText("#allowance-traffic", `${UserRows.formatBytes(used)} / Unlimited`);
    else setText("#allowance-traffic", `${UserRows.formatIn(used, "GB")} / ${numberText(maxGb)} GB`);
    setBar("Traffic used", maxGb === null || stats.mode === "credit" ? null : percent(used, maxGb * 1073741824));
    if (stats.mode === "credit") {
      setText("#allowance-balance", `${amountText(Number(stats.balance) || 0)} ${stats.currency_unit || ""}`.trim());
    }
  }

  const timers = {};

  // Runs `task` now and every REFRESH_MS while the page is shown; a route that is not there
  // (404) is not asked again, and a read that failed is tried again after RETRY_MS.
  function every(name, task) {
    let retry = null;
    const run = async () => {
      clearTimeout(retry);
      if (document.hidden) return;
      let status = 0;
      try {
        status = await task();
      } catch {
        status = 0;
      }
      if (status === 404) clearInterval(timers[name]);
      else if (status === 0 || status >= 500) retry = setTimeout(run, RETRY_MS);
    };
    timers[name] = setInterval(run, REFRESH_MS);
    run();
  }

  async function refreshFigures() {
    const box = $("#live-figures");
    if (!box) return 0;
    const id = box.dataset.adminId;
    // The cards need the counts only, not every user's entry.
    const { status, body } = await getJson("/get_dashboard_stats?counts=1" +
      (id ? `&admin_id=${encodeURIComponent(id)}` : ""));
    if (!body || !body.success) return status;
    setText("#stat-online", String(body.onlineUsersCount));
    setText("#stat-total", String(body.totalUsersCount));
    setText("#stat-expired", String(body.expiredUsersCount));
    setText("#stat-disabled", String(body.disabledUsersCount));
    setText("#stat-nodes", String(body.activeNodesCount));
    setText("#stat-traffic", UserRows.formatBytes(body.totalTraffic));
    box.dataset.loaded = "1";
    if (body.sub_admin_stats && Object.keys(body.sub_admin_stats).length) {
      allowance(body.sub_admin_stats);
    }
    return status;
  }

  // The users the page shows: the poll asks for those alone, not for every user of the panel.
  function onlineUrl() {
    const names = new Set();
    for (const e of UserRows.list.querySelectorAll(".user-row[data-username], .user-card[data-username]")) {
      names.add(e.dataset.username);
    }
    if (!names.size) return null;
    const query = new URLSearchParams();
    for (const name of names) query.append("username", name);
    return `/get_online_status?${query}`;
  }

  // The list says when its connections were read: data-online-loaded "1", or "failed" when the
  // read got no answer or no list (it is tried again; the next success says "1").
  async function refreshOnline() {
    let status = 0;
    let body = null;
    const url = onlineUrl();
    if (!url) {
      UserRows.list.dataset.onlineLoaded = "1";  // no row: nothing to ask for
      return 200;
    }
    try {
      ({ status, body } = await getJson(url));
    } catch {
      status = 0;
    }
    const read = Array.isArray(body);
    if (read) body.forEach(UserRows.applyOnline);
    UserRows.list.dataset.onlineLoaded = read ? "1" : "failed";
    return status;
  }

  every("figures", refreshFigures);
  every("online", refreshOnline);
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) {
      refreshFigures().catch(() => {});
      refreshOnline().catch(() => {});
    }
  });
  // Actions change the figures at once.
  document.addEventListener("users-changed", () => refreshFigures().catch(() => {}));
  if (Panel.live) Panel.live.on("user_full_update", UserRows.applyRecord);
  window.UserListLive = { refreshFigures, refreshOnline };
})();
