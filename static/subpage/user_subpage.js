// The user's subscription page: loads the connection data, the usage and the live sessions
// behind the token of the page's own address, fills the page's sections (which an owner's
// custom body may keep, move or leave out), and offers copy, QR codes, downloads and device
// removal. The page may run
// sandboxed, without the panel's origin or cookies: every request names the token and sends no
// cookie.
(function () {
  "use strict";

  const TEXTS = window.SubpageTexts;
  const { el, copyText } = window.DomKit;
  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const page = $("#sp-page");
  const LANG_KEY = "subpage_lang";

  // The token and user name: the last two segments of /sub/<token>/<username>.
  const segments = location.pathname.split("/").filter(Boolean).map(decodeURIComponent);
  const username = segments[segments.length - 1] || "";
  const token = segments[segments.length - 2] || "";
  const enc = encodeURIComponent;
  const state = { lang: "en", data: null, user: null, connections: [], failed: false };
  // The calendar the panel keeps its dates in ("jalali" or "gregorian").
  const calendar = (page && page.dataset.calendar) || "gregorian";
  // The main server's name as the panel stores it when nobody has renamed it: the page then
  // says it in its own words.
  const DEFAULT_MAIN_NAME = "main server";
  // The protocols switched on for the user, whether or not a server offers them yet.
  const enabled = new Set(((page && page.dataset.protocols) || "").split(/\s+/).filter(Boolean));

  // The panel's logo, or the shield where it cannot be fetched (a subscription port serves only
  // the public paths, and the custom logo is not among them).
  const logo = $("#sp-logo");
  function logoFailed() {
    logo.remove();
    const fallback = $("#sp-logo-fallback");
    if (fallback) fallback.classList.remove("d-none");
  }
  if (logo) {
    if (logo.complete && !logo.naturalWidth) logoFailed();
    else logo.addEventListener("error", logoFailed);
  }

  function t(key) {
    const texts = TEXTS[state.lang] || TEXTS.en;
    return key in texts ? texts[key] : TEXTS.en[key] || key;
  }

  // ---- Small builders (text only; nothing from the data is parsed as HTML) ----

  const icon = (classes) => el("i", { class: classes, "aria-hidden": "true" });

  function copyButton(value) {
    return el("button", { type: "button", class: "btn btn-sm btn-outline-primary", "data-copy": value,
      title: t("copy"), "aria-label": t("copy") }, icon("fas fa-copy"));
  }

  function qrButton(value, title) {
    return el("button", { type: "button", class: "btn btn-sm btn-outline-primary", "data-qr": value,
      "data-qr-title": title, title: t("qr"), "aria-label": t("qr") }, icon("fas fa-qrcode"));
  }

  // One labelled value with a copy button (and a QR button when `qr` is set).
  function valueRow(label, value, { qr = false, mono = true } = {}) {
    return el("div", { class: "d-flex align-items-center gap-2 py-1" },
      el("span", { class: "small text-body-secondary flex-shrink-0", text: label }),
      el("span", { class: `sp-value flex-grow-1 text-end${mono ? " font-monospace small" : ""}`,
        dir: "ltr", text: value }),
      copyButton(value), qr ? qrButton(value, label) : null);
  }

  function card(iconClass, title, badge, ...body) {
    return el("section", { class: "card shadow-sm mb-3 sp-protocol" },
      el("div", { class: "card-header d-flex align-items-center gap-2" }, icon(`${iconClass} text-primary`),
        el("h2", { class: "h6 mb-0 flex-grow-1 text-truncate", text: title }),
        badge ? el("span", { class: "badge text-bg-light border", text: badge }) : null),
      el("div", { class: "card-body py-2" }, ...body));
  }

  // ---- Figures, in the page's language (SubpageFigures) ----

  const FIGURES = window.SubpageFigures;
  const formatBytes = (bytes) => FIGURES.bytes(bytes, state.lang);
  const digits = (text) => FIGURES.digits(text, state.lang);
  const formatDate = (text) => FIGURES.date(text, state.lang, calendar);
  const formatTime = (value) => FIGURES.time(value, state.lang, calendar);

  // A server's name: the main server's stock name in the page's own words.
  function serverName(name) {
    const text = String(name || "");
    if (text.toLowerCase() === DEFAULT_MAIN_NAME) return t("main_server");
    if (text.toLowerCase().startsWith(`${DEFAULT_MAIN_NAME} - `)) {
      return `${t("main_server")} - ${text.slice(DEFAULT_MAIN_NAME.length + 3)}`;
    }
    return text;
  }

  function limitBytes(user) {
    const limit = Number(user.data_limit) || 0;
    if (limit <= 0) return 0;
    return limit * (user.data_limit_unit === "MB" ? 1024 ** 2 : 1024 ** 3);
  }

  // A contact link: an address as it is when it is http(s), else a Telegram name.
  function contactHref(contact) {
    if (/^https?:\/\//i.test(contact)) return contact;
    const name = contact.replace(/^@/, "").replace(/^(t\.me|telegram\.me)\//i, "");
    return /^[A-Za-z0-9_+]+$/.test(name) ? `https://t.me/${name}` : null;
  }

  // The owner's contact as a link, or null when none is set (or it is no address or name).
  // The owner's contact as the data holds it, trimmed ("" when none is set).
  function contactText() {
    const contact = state.data && state.data.telegram_link;
    return typeof contact === "string" || typeof contact === "number" ? String(contact).trim() : "";
  }

  // The contact as a link where it is an address or a Telegram name, else as its text; null
  // when none is set.
  function contactLink() {
    const contact = contactText();
    if (!contact) return null;
    const href = contactHref(contact);
    if (!href) return el("bdi", { class: "fw-semibold text-break", "data-sp-contact-link": "", text: contact });
    return el("a", { class: "btn btn-sm btn-primary", href, target: "_blank", rel: "noopener",
      dir: "ltr", "data-sp-contact-link": "" }, icon("fab fa-telegram me-1"), contact);
  }

  // What to do next: `lead` (if any), then whom to ask (the owner's contact where one is set).
  function nextStep(lead, withContact, withoutContact) {
    const link = contactLink();
    return [lead ? el("span", { text: `${t(lead)} ` }) : null,
      el("span", { text: link ? `${t(withContact)} ` : t(withoutContact) }), link].filter(Boolean);
  }

  // ---- Sections ----

  // The hint under the status of an expired, used-up or switched-off subscription. A custom body made from an
  // older page may lack its place: it then goes at the end of the status card.
  function renderStateHelp(key) {
    let help = $('[data-sp="state-help"]');
    const status = $("#sp-status .card-body");
    if (!help && status) {
      help = el("div", { class: "alert alert-warning small mt-3 mb-0 d-none", role: "status", "data-sp": "state-help" });
      status.append(help);
    }
    if (!help) return;
    const steps = {
      expired: ["expired_help", "renew_contact", "renew_ask"],
      limited: ["limited_help", "more_contact", "more_ask"],
      disabled: ["disabled_help", "enable_contact", "enable_ask"],
    }[key];
    help.classList.toggle("d-none", !steps);
    help.dataset.state = key;
    help.replaceChildren(...(steps ? nextStep(...steps) : []));
  }

  function renderStatus() {
    const user = state.user;
    for (const node of $$('[data-sp="username"]')) node.textContent = username;
    if (!user) return;
    let key = "active";
    let tone = "success";
    if (user.is_expired) [key, tone] = ["expired", "danger"];
    else if (user.is_data_limited) [key, tone] = ["limited", "warning"];
    else if (!user.is_active) [key, tone] = ["disabled", "secondary"];
    const stateBadge = $('[data-sp="state"]');
    if (stateBadge) {
      stateBadge.className = `badge rounded-pill text-bg-${tone}`;
      stateBadge.textContent = t(key);
      stateBadge.removeAttribute("data-i18n");
    }
    renderStateHelp(key);
    const used = Number(user.total_traffic) || 0;
    const limit = limitBytes(user);
    const usage = $('[data-sp="usage"]');
    if (usage) {
      // Each figure is kept whole inside the sentence, in the sentence's own direction: its
      // number before its unit as the language reads.
      usage.removeAttribute("dir");
      const figure = (text) => el("bdi", { dir: t("dir"), class: "sp-figure", text });
      // With a limit both figures are in the unit it is set in.
      const unit = user.data_limit_unit === "MB" ? "MB" : "GB";
      const amount = (bytes) => FIGURES.bytesIn(bytes, unit, state.lang);
      usage.replaceChildren(figure(limit ? amount(used) : formatBytes(used)), ` ${t("of")} `,
        limit ? figure(amount(limit)) : t("unlimited"));
    }
    const bar = $('[data-sp="usage-bar"]');
    if (bar) {
      const share = limit ? Math.min(100, (used / limit) * 100) : 0;
      bar.style.width = `${share}%`;
      bar.className = `progress-bar ${share >= 90 ? "bg-danger" : share >= 70 ? "bg-warning" : ""}`;
    }
    const expiry = $('[data-sp="expiry"]');
    if (expiry) {
      // A flexible plan that has not started counts its days from the first connection,
      // whatever date is stored; else the expiry date, or none.
      const days = Number(user.pending_activation_days);
      if (user.activation_type === "flexible_days" && !user.first_connection_at &&
        Number.isInteger(days) && days > 0) {
        expiry.textContent = t(days === 1 ? "day_after_first" : "days_after_first").replace("{n}", digits(days));
      } else if (user.expiry_date_iso) expiry.textContent = formatDate(user.expiry_date_iso);
      else expiry.textContent = t("unlimited");
    }
  }

  // One server of a card; its name is left out where the card's title already says it.
  function serverEntry(entry, title, ...actions) {
    return el("div", { class: "sp-entry d-flex align-items-center gap-2 py-2" },
      el("div", { class: "sp-value flex-grow-1" },
        entry.name === title ? null : el("div", { class: "fw-medium", text: serverName(entry.name) }),
        el("div", { class: "small text-body-secondary font-monospace", dir: "ltr", text: entry.address })),
      ...actions);
  }

  function downloadButton(url, label) {
    return el("a", { class: "btn btn-sm btn-primary text-nowrap", href: url, download: true },
      icon("fas fa-download me-1"), el("bdi", { text: label || t("download") }));
  }

  function ovpnUrl(endpoint, port) {
    const tail = `?token=${enc(token)}`;
    if (endpoint.type === "multi_server") return `/download_multi_ovpn/${enc(username)}${tail}`;
    return `/download_specific_ovpn/${enc(username)}/${enc(endpoint.type)}/${enc(endpoint.id)}/` +
      `${enc(port.port)}/${enc(port.protocol)}${tail}`;
  }

  function openvpnCard(openvpn) {
    if (!openvpn || !openvpn.enabled || !openvpn.groups || !openvpn.groups.length) return null;
    const body = [];
    for (const group of openvpn.groups) {
      // A server's one name: the display name of its own port where one is set, which its
      // button then does not repeat.
      const own = (group.ports || []).find((port) => port.is_default);
      const title = (own && own.display_name) || group.server_title;
      body.push(el("div", { class: "fw-semibold small text-body-secondary mt-2", text: serverName(title) }));
      for (const endpoint of group.endpoints || []) {
        const ports = endpoint.ports || group.ports || [];
        const label = (port) => (port.display_name && !(port.is_default && port.display_name === title)
          ? port.display_name : `${port.port}/${port.protocol}`);
        const buttons = endpoint.type === "multi_server" ? [downloadButton(ovpnUrl(endpoint))]
          : ports.map((port) => downloadButton(ovpnUrl(endpoint, port), label(port)));
        // A server's own configuration carries the server's name: it is said once, above.
        const itself = endpoint.name === group.server_title;
        body.push(el("div", { class: "sp-entry py-2", "data-ovpn-endpoint": endpoint.type },
          itself ? null : el("div", { class: "fw-medium mb-1", text: serverName(endpoint.name) }),
          el("div", { class: "d-flex flex-wrap gap-2" }, ...buttons)));
      }
    }
    return card("fas fa-lock", t("openvpn"), null, ...body);
  }

  function wireguardCard(title, servers) {
    if (!servers || !servers.length) return null;
    return card("fas fa-bolt", title, "WireGuard",
      ...servers.map((entry) => serverEntry(entry, title, downloadButton(entry.download_url))));
  }

  // Credentials without a server to use them on are no use: no card then.
  function credentialCard(iconClass, title, section, withPsk) {
    if (!section || !section.enabled || !section.servers || !section.servers.length) return null;
    const rows = [valueRow(t("username"), section.username), valueRow(t("password"), section.password)];
    if (withPsk) rows.push(valueRow(t("psk"), section.psk));
    rows.push(el("div", { class: "fw-semibold small text-body-secondary mt-2", text: t("servers") }));
    const servers = section.servers.map((entry) => serverEntry(entry, null, copyButton(entry.address)));
    return card(iconClass, title, null, ...rows, ...servers);
  }

  function singboxCard(group) {
    if (!group.servers || !group.servers.length) return null;
    return card("fas fa-rocket", group.display_name, group.type, ...group.servers.map((entry) =>
      serverEntry(entry, group.display_name, entry.share_link ? copyButton(entry.share_link) : null,
        entry.share_link ? qrButton(entry.share_link, entry.name === group.display_name ? entry.name
          : `${group.display_name} · ${entry.name}`) : null)));
  }

  // The cards the user can connect with, each with its protocol.
  function protocolCards(data) {
    const tagged = (protocol, cards) => cards.filter(Boolean).map((node) => ({ protocol, node }));
    return [
      ...tagged("singbox", (data.singbox || []).map(singboxCard)),
      ...tagged("wireguard", [
        data.wireguard && data.wireguard.enabled ? wireguardCard(data.wireguard.display_name, data.wireguard.servers) : null,
        ...(data.wg_instances || []).map((instance) => wireguardCard(instance.display_name, instance.servers))]),
      ...tagged("openvpn", [openvpnCard(data.openvpn)]),
      ...tagged("l2tp", [credentialCard("fas fa-key", t("l2tp"), data.l2tp, true)]),
      ...tagged("cisco", [credentialCard("fas fa-network-wired", t("cisco"), data.cisco, false)]),
    ];
  }

  const PROTOCOL_ORDER = ["singbox", "wireguard", "openvpn", "l2tp", "cisco"];

  // The notice of a user with nothing to connect to because the servers set up for it are
  // offline (`offline` of them) rather than missing.
  function offlineNotice(offline) {
    return el("section", { class: "card shadow-sm mb-3 border-warning", id: "sp-servers-offline", role: "status" },
      el("div", { class: "card-body" },
        el("h2", { class: "h6 mb-2" }, icon("fas fa-plug-circle-xmark text-warning me-2"),
          t(offline === 1 ? "server_offline" : "servers_offline")),
        el("p", { class: "small mb-2", text: t("offline_help") }),
        el("div", { class: "small" }, ...nextStep(null, "offline_contact", "offline_ask"))));
  }

  // The user's nodes that are away while others serve: each named, since its servers are left out
  // of the cards above.
  function offlineNodes(names) {
    return el("section", { class: "card shadow-sm mb-3 border-warning", id: "sp-nodes-offline", role: "status" },
      el("div", { class: "card-body py-2 small" }, ...names.map((name) =>
        el("div", { class: "sp-node-offline py-1" }, icon("fas fa-plug-circle-xmark text-warning me-2"),
          el("bdi", { class: "fw-semibold", text: name }), ` ${t("node_offline")}`))));
  }

  // What is switched on for the user but offered by no server: the whole notice when the user
  // has nothing to connect to, else a short list under the cards.
  function missingNotice(missing, nothing) {
    const items = missing.length ? missing.map((protocol) => t(`missing_${protocol}`)) : [t("missing_protocols")];
    const list = el("ul", { class: "small mb-2 ps-3" }, ...items.map((text) => el("li", { text })));
    if (!nothing) {
      return el("section", { class: "card shadow-sm mb-3", id: "sp-missing" },
        el("div", { class: "card-body py-2 small text-body-secondary" },
          el("div", { class: "fw-semibold mb-1", text: t("missing_some") }), list));
    }
    return el("section", { class: "card shadow-sm mb-3 border-warning", id: "sp-no-servers", role: "status" },
      el("div", { class: "card-body" },
        el("h2", { class: "h6 mb-2" }, icon("fas fa-circle-exclamation text-warning me-2"), t("no_servers")),
        list,
        el("div", { class: "small" }, ...nextStep(null, "setup_contact", "setup_ask"))));
  }

  function renderProtocols() {
    const place = $("#sp-protocols");
    const data = state.data;
    if (!place || !data) return;
    const cards = protocolCards(data);
    state.shown = new Set(cards.map((entry) => entry.protocol));
    const missing = PROTOCOL_ORDER.filter((protocol) => enabled.has(protocol) && !state.shown.has(protocol));
    const nodes = cards.map((entry) => entry.node);
    const offline = Number(data.offline_servers) || 0;
    if (!cards.length) nodes.push(offline > 0 && missing.length ? offlineNotice(offline) : missingNotice(missing, true));
    else {
      if (missing.length) nodes.push(missingNotice(missing, false));
      if (Array.isArray(data.offline_nodes) && data.offline_nodes.length) nodes.push(offlineNodes(data.offline_nodes));
    }
    place.replaceChildren(...nodes);
  }

  // The platform of this browser, for the group shown first.
  function ownPlatform() {
    const agent = navigator.userAgent;
    if (/Android/i.test(agent)) return "Android";
    if (/iPhone|iPad|iPod/i.test(agent)) return "iOS";
    if (/Macintosh|Mac OS X/i.test(agent)) return "macOS";
    if (/Windows/i.test(agent)) return "Windows";
    return "Other devices";
  }

  // The apps of the protocols the user can connect with (every app while that is unknown because
  // the data could not be loaded); none before the data is in.
  function renderApps() {
    const place = $('[data-sp="apps"]');
    if (!place || !page) return;
    const section = $("#sp-apps");
    const wanted = (link) => state.failed || (state.shown && state.shown.has(link.dataset.key.split("_")[0]));
    const overrides = {};
    for (const node of $$("[data-for]", page)) overrides[node.dataset.for] = node.dataset.url;
    const mine = ownPlatform();
    const groups = $$("[data-platform]", page).sort((a, b) =>
      (b.dataset.platform === mine) - (a.dataset.platform === mine));
    const blocks = groups.map((group) => {
      const platform = group.dataset.platform;
      const links = $$("a[data-element]", group).filter(wanted).map((link) => el("a", {
        id: link.dataset.element, class: "btn btn-sm btn-outline-secondary sp-app text-truncate",
        href: overrides[link.dataset.element] || link.getAttribute("href"), target: "_blank",
        rel: "noopener", text: link.dataset.app }));
      if (!links.length) return null;
      return el("div", { class: "sp-entry py-2", "data-apps-platform": platform },
        el("div", { class: "fw-medium mb-1" }, icon(`${group.dataset.icon} fa-fw me-2 text-secondary`),
          (t("platforms") || {})[platform] || platform),
        el("div", { class: "d-flex flex-wrap gap-2" }, ...links));
    }).filter(Boolean);
    place.replaceChildren(...blocks);
    if (section) section.classList.toggle("d-none", !blocks.length);
  }

  function renderDevices() {
    const section = $("#sp-devices");
    const list = $('[data-sp="devices"]');
    const data = state.data;
    if (!section || !list || !data) return;
    const devices = data.hwid_devices || [];
    section.classList.toggle("d-none", !(data.singbox || []).length && !devices.length);
    if (!devices.length) {
      list.replaceChildren(el("li", { class: "list-group-item px-0 small text-body-secondary", text: t("no_devices") }));
      return;
    }
    list.replaceChildren(...devices.map((device) => {
      const name = [device.device_model, [device.device_os, device.ver_os].filter(Boolean).join(" ")]
        .filter(Boolean).join(" · ") || device.hwid;
      const remove = el("button", { type: "button", class: "btn btn-sm btn-outline-danger text-nowrap",
        "data-remove-device": device.id, text: t("remove") });
      return el("li", { class: "list-group-item px-0 d-flex align-items-center gap-2", "data-device": device.id },
        icon("fas fa-mobile-screen-button text-secondary"),
        el("div", { class: "sp-value flex-grow-1" },
          el("div", { class: "fw-medium" }, el("bdi", { text: name })),
          el("div", { class: "small text-body-secondary" }, `${t("last_seen")}: `,
            el("bdi", { text: formatTime(device.last_seen) || "—" }))),
        remove);
    }));
  }

  // The contact section; a contact that is neither an address nor a Telegram name is shown as
  // its text.
  function renderContact() {
    const section = $("#sp-contact");
    const link = $('[data-sp="contact"]');
    if (!section || !link) return;
    const contact = contactText();
    section.classList.toggle("d-none", !contact);
    if (!contact) return;
    const href = contactHref(contact);
    if (href) link.href = href;
    else link.removeAttribute("href");
    for (const name of ["btn", "btn-sm", "btn-primary"]) link.classList.toggle(name, Boolean(href));
    link.classList.toggle("fw-semibold", !href);
    link.textContent = contact;
  }

  // The user's live sessions, each with its protocol's badge and the server (and inbound or
  // instance) it is on; the section stays hidden while there are none.
  function renderConnections() {
    const section = $("#sp-connections");
    const list = $('[data-sp="connections"]');
    if (!section || !list) return;
    const connections = state.connections;
    section.classList.toggle("d-none", !connections.length);
    const count = $('[data-sp="connections-count"]');
    if (count) count.textContent = digits(connections.length);
    list.replaceChildren(...connections.map((entry) =>
      el("li", { class: "list-group-item px-0 d-flex align-items-center gap-2", "data-connection": entry.protocol },
        el("span", { class: "badge text-bg-primary flex-shrink-0", dir: "ltr", text: entry.protocol_label }),
        el("bdi", { class: "sp-value flex-grow-1", text: serverName(entry.name) || entry.protocol_label }),
        entry.transport_type ? el("span", { class: "small text-body-secondary", dir: "ltr", text: entry.transport_type }) : null)));
  }

  function renderAll() {
    const subUrl = $('[data-sp="sub-url"]');
    if (subUrl) subUrl.value = location.href.split(/[?#]/)[0];
    // The address serves the sing-box apps only.
    const subscription = $("#sp-subscription");
    if (subscription) subscription.classList.toggle("d-none", !enabled.has("singbox"));
    renderStatus();
    renderConnections();
    renderProtocols();
    renderApps();
    renderDevices();
    renderContact();
  }

  // ---- Language ----

  function applyLanguage(lang) {
    state.lang = TEXTS[lang] ? lang : "en";
    const root = document.documentElement;
    root.lang = state.lang;
    root.dir = t("dir");
    const css = $("#bootstrap-css");
    if (css) css.href = root.dir === "rtl" ? css.dataset.rtl : css.dataset.ltr;
    for (const node of $$("[data-i18n]")) node.textContent = t(node.dataset.i18n);
    for (const node of $$("[data-i18n-label]")) node.setAttribute("aria-label", t(node.dataset.i18nLabel));
    for (const node of $$("[data-i18n-title]")) {
      node.title = t(node.dataset.i18nTitle);
      node.setAttribute("aria-label", node.title);
    }
    for (const button of $$("[data-lang-choice]")) {
      const chosen = button.dataset.langChoice === state.lang;
      button.classList.toggle("active", chosen);
      button.setAttribute("aria-pressed", String(chosen));
    }
    renderAll();
    document.dispatchEvent(new CustomEvent("subpage:language", { detail: state.lang }));
  }

  // A sandboxed page has no storage: the choice then lasts for this view only.
  function storedLanguage() {
    try {
      return localStorage.getItem(LANG_KEY);
    } catch {
      return null;
    }
  }

  function storeLanguage(lang) {
    try {
      localStorage.setItem(LANG_KEY, lang);
    } catch {
      // not kept
    }
  }

  // ---- Actions ----

  async function onCopy(button) {
    const source = button.dataset.copyFrom ? $(`[data-sp="${button.dataset.copyFrom}"]`) : null;
    const text = source ? source.value : button.dataset.copy;
    if (!(await copyText(text))) return;
    button.classList.replace("btn-outline-primary", "btn-success");
    button.dataset.copied = "true";
    button.title = t("copied");
    setTimeout(() => {
      button.classList.replace("btn-success", "btn-outline-primary");
      delete button.dataset.copied;
      button.title = t("copy");
    }, 1500);
  }

  function onQr(button) {
    const source = button.dataset.qrFrom ? $(`[data-sp="${button.dataset.qrFrom}"]`) : null;
    const text = source ? source.value : button.dataset.qr;
    const modal = $("#sp-qr-modal");
    if (!modal || !window.bootstrap) return;
    window.DomKit.library("QRCode", modal.dataset.qrScript).then((QRCode) => {
      $("#sp-qr-title").textContent = button.dataset.qrTitle || t("subscription");
      $("#sp-qr-text").textContent = text;
      QRCode.toCanvas($("#sp-qr-canvas"), text, { width: 480, margin: 1 }, () => {});
      window.bootstrap.Modal.getOrCreateInstance(modal).show();
    }, () => {});
  }

  async function onRemove(button) {
    if (button.dataset.confirm !== "true") {
      button.dataset.confirm = "true";
      button.textContent = t("confirm_remove");
      button.classList.replace("btn-outline-danger", "btn-danger");
      return;
    }
    button.disabled = true;
    const id = button.dataset.removeDevice;
    let ok = false;
    try {
      const reply = await fetch(`/api/v1/subpage/hwid_devices/${enc(id)}`, {
        method: "POST", credentials: "omit", cache: "no-store",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify({ token, username }),
      });
      ok = reply.ok && (await reply.json()).success === true;
    } catch {
      ok = false;
    }
    if (ok) {
      state.data.hwid_devices = state.data.hwid_devices.filter((d) => String(d.id) !== String(id));
      renderDevices();
    } else {
      button.disabled = false;
      button.textContent = t("remove_failed");
    }
  }

  document.addEventListener("click", (event) => {
    const target = event.target.closest("[data-copy], [data-copy-from], [data-qr], [data-qr-from], " +
      "[data-remove-device], [data-lang-choice]");
    if (!target) return;
    if (target.dataset.langChoice) {
      storeLanguage(target.dataset.langChoice);
      applyLanguage(target.dataset.langChoice);
    } else if (target.dataset.removeDevice) onRemove(target);
    else if ("qr" in target.dataset || target.dataset.qrFrom) onQr(target);
    else onCopy(target);
  });

  // ---- Loading ----

  async function getJson(url) {
    const reply = await fetch(url, { credentials: "omit", cache: "no-store",
      headers: { Accept: "application/json" } });
    if (!reply.ok) throw new Error(`${reply.status} ${url}`);
    return reply.json();
  }

  // The user's record as the page reads it: /get_user_data answers the record with its state
  // beside it.
  function userView(reply) {
    const user = { ...(reply.user || {}) };
    user.is_expired = Boolean(reply.is_expired);
    user.is_data_limited = Boolean(reply.is_data_limited);
    user.total_traffic = (Number(user.download_bytes) || 0) + (Number(user.upload_bytes) || 0);
    return user;
  }

  async function load() {
    try {
      const [data, user] = await Promise.all([
        getJson(`/get_subpage_download_data/${enc(token)}/${enc(username)}`),
        getJson(`/get_user_data/${enc(username)}?token=${enc(token)}`),
      ]);
      state.data = data;
      state.user = userView(user);
    } catch {
      state.failed = true;
      const failed = $("#sp-load-error");
      if (failed) failed.classList.remove("d-none");
    }
    renderAll();
    document.body.dataset.loaded = state.data ? "true" : "failed";
  }

  // The live sessions come on their own: without them the page is still whole.
  async function loadConnections() {
    try {
      const reply = await getJson(`/get_user_connections/${enc(username)}?token=${enc(token)}`);
      state.connections = Array.isArray(reply.connections) ? reply.connections : [];
    } catch {
      state.connections = [];
    }
    renderConnections();
    document.body.dataset.connections = String(state.connections.length);
  }

  // What the page's other scripts share: the texts in the chosen language and the page's owner.
  window.Subpage = { t, token, username, formatTime, digits };
  applyLanguage(storedLanguage() || (page && page.dataset.defaultLang) || "en");
  load();
  loadConnections();
})();
