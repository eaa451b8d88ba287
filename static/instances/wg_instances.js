// The main admin's WireGuard instances view of the panel page: shown for the address
// #wg-instances (through PanelViews), the list from /api/v1/wireguard/instances drawn as table
// rows and phone cards, and the rows' actions: switching an instance off and on (toggle) and its
// deletion, confirmed first. The default interface wg1 is listed without actions (the settings
// change it). Through window.WgInstances the dialog script calls the routes (the CSRF token goes
// with every call) and has the list read again. After a change the user dialogs read their
// instance choices again. Everything from the data is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const view = $("#wg-instances-view");
  if (!view || !window.UserRows || !window.DomKit || !window.PanelViews || !window.AdminList) return;
  const { el } = window.DomKit;
  const { confirm } = window.UserRows;
  const { call, choicesChanged, listView } = window.AdminList;

  const instanceUrl = (id) => `/api/v1/wireguard/instances/${encodeURIComponent(id)}`;

  // ---- Drawing ----

  // Where the server says an instance is up now (runs_on) and where it is set up but its node is
  // offline (offline_on); a record without them (an older reply) runs where it is listed. An
  // instance is active only where it runs: switched on and up somewhere.
  const placesKnown = (instance) => Array.isArray(instance.runs_on);
  const offlineOn = (instance) => (Array.isArray(instance.offline_on) ? instance.offline_on : []);
  const runs = (instance) => Boolean(instance.is_active) &&
    (!placesKnown(instance) || instance.runs_on.length > 0);

  // The state's word and badge colour: Inactive (switched off), Active (up somewhere), Offline
  // (its servers are all offline) or Not set up (on no server).
  function state(instance) {
    if (!instance.is_active) return ["Inactive", "light border"];
    if (runs(instance)) return ["Active", "success"];
    return offlineOn(instance).length ? ["Offline", "warning"] : ["Not set up", "light border"];
  }

  function stateBadges(instance) {
    const [word, tone] = state(instance);
    return el("div", { class: "d-flex flex-wrap gap-1 wg-instance-state" },
      instance.is_default ? el("span", { class: "badge text-bg-secondary", text: "Default" }) : null,
      el("span", { class: `badge wg-instance-active text-bg-${tone}`, text: word }));
  }

  function serverBadges(instance) {
    const servers = (placesKnown(instance) ? instance.runs_on : instance.servers_display) || [];
    const offline = offlineOn(instance);
    const notOnMain = instance.is_default && instance.set_up_on_main === false;
    const badge = (s, look, suffix = "") => el("span", { class: `badge border text-wrap text-start ${look}`,
      title: s.id, text: `${Panel.serverName(s.id, s.name)}${suffix}` });
    return el("div", { class: "d-flex flex-wrap gap-1 wg-instance-servers" },
      ...servers.map((s) => badge(s, "text-bg-light")),
      ...offline.map((s) => badge(s, "bg-body-tertiary text-body-secondary fw-normal wg-instance-offline", " (offline)")),
      notOnMain ? el("span", { class: "badge text-bg-warning text-wrap text-start wg-instance-not-set-up",
        text: `Not set up on ${Panel.mainServerName}` }) : null,
      servers.length || offline.length || notOnMain ? null
        : el("span", { class: "small text-body-secondary", text: "No server" }));
  }

  function nameLines(instance) {
    const shown = instance.display_name && instance.display_name !== instance.name;
    return [el("div", { class: "fw-semibold font-monospace wg-instance-name", dir: "ltr", text: instance.name }),
      shown ? el("div", { class: "small text-body-secondary text-break wg-instance-display-name", text: instance.display_name }) : null];
  }

  // The DNS servers one after another, a line able to break between two of them.
  const dnsText = (instance) =>
    (instance.dns || "").split(",").map((a) => a.trim()).filter(Boolean).join(", ") || "–";

  function actions(instance) {
    if (instance.is_default) {
      return el("div", { class: "small text-body-secondary text-md-end", text: "Changed in the settings" });
    }
    return el("div", { class: "wg-instance-actions d-flex flex-wrap align-items-center justify-content-end gap-2" },
      el("button", { type: "button", class: "btn btn-sm btn-outline-primary wg-instance-edit", text: "Edit" }),
      el("button", { type: "button", class: "btn btn-sm btn-outline-secondary wg-instance-toggle",
        text: instance.is_active ? "Switch off" : "Switch on" }),
      el("button", { type: "button", class: "btn btn-sm btn-outline-danger wg-instance-delete", text: "Delete" }));
  }

  function row(instance) {
    return el("tr", { class: "wg-instance-row", "data-instance-id": String(instance.id) },
      el("td", {}, ...nameLines(instance)),
      el("td", { class: "font-monospace wg-instance-port", dir: "ltr", text: String(instance.port) }),
      // An address is kept whole on its line; a list of them wraps between addresses.
      el("td", { class: "font-monospace text-nowrap wg-instance-subnet", dir: "ltr", text: instance.subnet }),
      el("td", { class: "font-monospace small wg-instance-dns", dir: "ltr", text: dnsText(instance) }),
      el("td", {}, serverBadges(instance)),
      el("td", {}, stateBadges(instance)),
      el("td", { class: "text-end" }, actions(instance)));
  }

  function card(instance) {
    const term = (text) => el("dt", { class: "col-4 fw-normal text-body-secondary", text });
    const value = (cls, child) => el("dd", { class: `col-8 mb-1 text-break ${cls}`, dir: "ltr" }, child);
    return el("div", { class: "card wg-instance-card mb-2 shadow-sm", "data-instance-id": String(instance.id) },
      el("div", { class: "card-body p-3" },
        el("div", { class: "d-flex justify-content-between align-items-start gap-2 mb-2" },
          el("div", { class: "min-w-0" }, ...nameLines(instance)), stateBadges(instance)),
        el("dl", { class: "row small mb-2" },
          term("Port"), value("font-monospace wg-instance-port", String(instance.port)),
          term("Subnet"), value("font-monospace text-nowrap wg-instance-subnet", instance.subnet),
          term("DNS"), value("font-monospace wg-instance-dns", dnsText(instance)),
          term("Servers"), value("", serverBadges(instance))),
        el("div", { class: "pt-2 border-top" }, actions(instance))));
  }

  const list = listView({ view, url: "/api/v1/wireguard/instances", key: "instances",
    rows: $("#wg-instance-rows"), cards: $("#wg-instance-cards"), row, card,
    holder: ".wg-instance-row, .wg-instance-card", idKey: "instanceId", empty: "No WireGuard instances yet.",
    columns: 7, noun: ["instance", "instances"], count: $("#wg-instances-count"), active: $("#wg-instances-active"),
    isActive: runs,
    loading: $("#wg-instances-loading"), reply: $("#wg-instances-reply") });
  const { load, onControl, act } = list;

  onControl("wg-instance-toggle", (instance, button) =>
    act(button, () => call("POST", `${instanceUrl(instance.id)}/toggle`)));

  onControl("wg-instance-delete", async (instance, button) => {
    const asked = { title: "Delete WireGuard instance",
      text: `Delete ${instance.name}? It is taken off every server that runs it, and its users lose it.`,
      action: "Delete" };
    if (!(await confirm(asked))) return;
    await act(button, () => call("DELETE", instanceUrl(instance.id)));
  });

  $("#wg-instances-refresh").addEventListener("click", () => load());

  window.PanelViews.add({ hash: "#wg-instances", section: view, link: "#open-wg-instances",
    title: "WireGuard instances", onShow: load });

  const names = () => list.items().map((i) => i.name);

  window.WgInstances = { call, load, names, onControl, instanceUrl, choicesChanged };
})();
