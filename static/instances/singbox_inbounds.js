// The main admin's sing-box inbounds view of the panel page: shown for the address
// #singbox-inbounds (through PanelViews), the list from /api/v1/singbox/inbounds drawn as table
// rows and phone cards, and the rows' actions: switching an inbound off and on (toggle) and its
// deletion, confirmed first. Through window.SingboxInbounds the dialog script calls the routes
// (the CSRF token goes with every call) and has the list read again. After a change the user
// dialogs read their inbound choices again. Everything from the data is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const view = $("#singbox-inbounds-view");
  if (!view || !window.UserRows || !window.DomKit || !window.PanelViews || !window.AdminList) return;
  const { el } = window.DomKit;
  const { confirm } = window.UserRows;
  const { call, choicesChanged, listView } = window.AdminList;

  const inboundUrl = (id) => `/api/v1/singbox/inbounds/${encodeURIComponent(id)}`;

  const TYPES = { vless: "VLESS", vmess: "VMess", trojan: "Trojan", shadowsocks: "Shadowsocks", hysteria2: "Hysteria2" };
  const SECURITIES = { none: "None", tls: "TLS", reality: "REALITY" };
  const typeName = (inbound) => TYPES[inbound.type] || inbound.type;
  const securityName = (inbound) => SECURITIES[inbound.security] || inbound.security || "None";

  function transportText(inbound) {
    if (!inbound.transport) return "–";
    return inbound.transport_path ? `${inbound.transport} ${inbound.transport_path}` : inbound.transport;
  }

  // ---- Drawing ----

  function stateBadge(inbound) {
    return el("span", { class: `badge sb-inbound-active text-bg-${inbound.is_active ? "success" : "light border"}`,
      text: inbound.is_active ? "Active" : "Inactive" });
  }

  function serverBadges(inbound) {
    const servers = inbound.servers_display || [];
    return el("div", { class: "d-flex flex-wrap gap-1 sb-inbound-servers" },
      ...servers.map((s) => el("span", { class: "badge text-bg-light border text-wrap text-start", title: s.id, text: Panel.serverName(s.id, s.name) })),
      servers.length ? null : el("span", { class: "small text-body-secondary", text: "No server" }));
  }

  function nameLines(inbound) {
    return [el("div", { class: "fw-semibold font-monospace text-break sb-inbound-tag", dir: "ltr", text: inbound.tag }),
      inbound.display_name ? el("div", { class: "small text-body-secondary text-break sb-inbound-display-name", text: inbound.display_name }) : null];
  }

  function actions(inbound) {
    return el("div", { class: "sb-inbound-actions d-flex flex-wrap align-items-center justify-content-end gap-2" },
      el("button", { type: "button", class: "btn btn-sm btn-outline-primary sb-inbound-edit", text: "Edit" }),
      el("button", { type: "button", class: "btn btn-sm btn-outline-secondary sb-inbound-toggle",
        text: inbound.is_active ? "Switch off" : "Switch on" }),
      el("button", { type: "button", class: "btn btn-sm btn-outline-danger sb-inbound-delete", text: "Delete" }));
  }

  function row(inbound) {
    return el("tr", { class: "sb-inbound-row", "data-inbound-id": String(inbound.id) },
      el("td", {}, ...nameLines(inbound)),
      el("td", { class: "sb-inbound-type", text: typeName(inbound) }),
      el("td", { class: "font-monospace sb-inbound-port", dir: "ltr", text: String(inbound.listen_port) }),
      el("td", { class: "sb-inbound-security", text: securityName(inbound) }),
      el("td", { class: "font-monospace small text-break sb-inbound-transport", dir: "ltr", text: transportText(inbound) }),
      el("td", {}, serverBadges(inbound)),
      el("td", {}, stateBadge(inbound)),
      el("td", { class: "text-end" }, actions(inbound)));
  }

  function card(inbound) {
    const term = (text) => el("dt", { class: "col-4 fw-normal text-body-secondary", text });
    const value = (cls, child) => el("dd", { class: `col-8 mb-1 text-break ${cls}` }, child);
    return el("div", { class: "card sb-inbound-card mb-2 shadow-sm", "data-inbound-id": String(inbound.id) },
      el("div", { class: "card-body p-3" },
        el("div", { class: "d-flex justify-content-between align-items-start gap-2 mb-2" },
          el("div", { class: "min-w-0" }, ...nameLines(inbound)), stateBadge(inbound)),
        el("dl", { class: "row small mb-2" },
          term("Type"), value("sb-inbound-type", typeName(inbound)),
          term("Port"), value("font-monospace sb-inbound-port", String(inbound.listen_port)),
          term("Security"), value("sb-inbound-security", securityName(inbound)),
          term("Transport"), value("font-monospace sb-inbound-transport", transportText(inbound)),
          term("Servers"), value("", serverBadges(inbound))),
        el("div", { class: "pt-2 border-top" }, actions(inbound))));
  }

  const { load, onControl, act } = listView({ view, url: "/api/v1/singbox/inbounds", key: "inbounds",
    rows: $("#singbox-inbound-rows"), cards: $("#singbox-inbound-cards"), row, card,
    holder: ".sb-inbound-row, .sb-inbound-card", idKey: "inboundId", empty: "No sing-box inbounds yet.",
    columns: 8, noun: ["inbound", "inbounds"], count: $("#singbox-inbounds-count"), active: $("#singbox-inbounds-active"),
    loading: $("#singbox-inbounds-loading"), reply: $("#singbox-inbounds-reply") });

  onControl("sb-inbound-toggle", (inbound, button) =>
    act(button, () => call("POST", `${inboundUrl(inbound.id)}/toggle`)));

  onControl("sb-inbound-delete", async (inbound, button) => {
    const asked = { title: "Delete sing-box inbound",
      text: `Delete ${inbound.tag}? It is taken off every server that carries it, and its users lose it.`,
      action: "Delete" };
    if (!(await confirm(asked))) return;
    await act(button, () => call("DELETE", inboundUrl(inbound.id)));
  });

  $("#singbox-inbounds-refresh").addEventListener("click", () => load());

  window.PanelViews.add({ hash: "#singbox-inbounds", section: view, link: "#open-singbox-inbounds",
    title: "sing-box inbounds", onShow: load });

  window.SingboxInbounds = { call, load, onControl, inboundUrl, choicesChanged, TYPES };
})();
