// The download-options dialog: every way one user can connect, from /get_download_options:
// the subscription address, the OpenVPN profiles of each server and port (each also as a ZIP
// bundle), the L2TP and Cisco credentials with their servers, the WireGuard endpoints with their
// configuration links (wg1's also saved with a button) and the sing-box share links. Each value
// has a copy button; the addresses an app scans have a QR code too, drawn under their entry on
// demand. Files are fetched by the page, so a button shows that it is working and a refusal is
// told under the entry instead of leaving the panel. What works comes first; the offline nodes
// and the protocols that no server offers the user are folded after it.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#download-modal");
  if (!modal || !window.UserRows || !window.DomKit) return;
  const { el, copyText } = window.DomKit;
  const sections = $("#download-sections");
  const loading = $("#download-loading");
  const problem = $("#download-error");
  let username = null;

  const icon = (classes) => el("i", { class: classes, "aria-hidden": "true" });

  // ---- Parts of a section ----

  function copyButton(value, label) {
    return el("button", { type: "button", class: "btn btn-outline-secondary download-copy",
      "data-copy": value, title: "Copy", "aria-label": `Copy ${label}` }, icon("fas fa-copy"));
  }

  function qrButton(value, label) {
    return el("button", { type: "button", class: "btn btn-outline-secondary download-qr-toggle",
      "data-qr": value, title: "QR code", "aria-label": `QR code of ${label}`,
      "aria-expanded": "false" }, icon("fas fa-qrcode"));
  }

  // A button that saves the file a link serves.
  function downloadButton(href, label) {
    return el("a", { class: "btn btn-outline-primary download-file download-save", href,
      download: true, title: "Download", "aria-label": `Download ${label}` },
      icon("fas fa-download"));
  }

  // A long value (an address, a link) in a read-only field, with copy, when `download` a button
  // that saves what the link serves, and when `qr` a QR code that opens below it.
  function linkField(value, label, { qr = false, caption = null, download = false } = {}) {
    const holder = el("div", { class: "download-link" },
      caption ? el("div", { class: "small text-body-secondary mb-1", text: caption }) : null,
      el("div", { class: "input-group input-group-sm" },
        el("input", { type: "text", class: "form-control font-monospace", readonly: true, value,
          "aria-label": label, dir: "ltr" }),
        copyButton(value, label), download ? downloadButton(value, label) : null,
        qr ? qrButton(value, label) : null));
    if (qr) holder.append(el("div", { class: "download-qr text-center d-none pt-2" }));
    return holder;
  }

  // A labelled short value (a user name, a password, a key) with copy.
  function valueRow(label, value) {
    return el("div", { class: "d-flex align-items-center gap-2 py-1 download-value" },
      el("span", { class: "small text-body-secondary download-label flex-shrink-0", text: label }),
      el("span", { class: "font-monospace small flex-grow-1 text-break", dir: "ltr",
        text: value || "–" }),
      value ? el("div", { class: "btn-group btn-group-sm" }, copyButton(value, label)) : null);
  }

  // A node's name as the admin reads it: its own name, and beside it the one its users are
  // shown where the two differ.
  function adminName(own, shown, classes = "fw-medium") {
    if (!own || own === shown) return el("span", { class: classes, text: shown });
    return el("span", { class: "download-named" }, el("span", { class: classes, text: own }), " ",
      el("span", { class: "small text-body-secondary download-shown-name", text: `shown as “${shown}”` }));
  }

  // A server of a list: its name and address, and what follows (links, buttons).
  function serverEntry(entry, ...rest) {
    return el("div", { class: "download-entry border-top pt-2 mt-2" },
      el("div", { class: "d-flex align-items-center gap-2 mb-1" },
        el("div", { class: "flex-grow-1 text-break" },
          adminName(entry.node_name, entry.name || entry.address),
          entry.is_tunnel ? el("span", { class: "badge text-bg-light border ms-2", text: "Tunnel" }) : null),
        el("span", { class: "small font-monospace text-body-secondary text-break", dir: "ltr",
          text: entry.address || "" })),
      ...rest);
  }

  function section(id, iconClass, title, badge, ...body) {
    return el("section", { class: "card shadow-sm mb-3 download-section", "data-section": id },
      el("div", { class: "card-header d-flex align-items-center gap-2" },
        icon(`${iconClass} fa-fw text-primary`),
        el("h3", { class: "h6 mb-0 flex-grow-1 text-break", text: title }),
        badge ? el("span", { class: "badge text-bg-light border", text: badge }) : null),
      el("div", { class: "card-body py-2" }, ...body));
  }

  function heading(content) {
    return el("div", { class: "small fw-semibold text-body-secondary mt-2 download-heading" }, content);
  }

  // ---- The sections ----

  function subscriptionSection(url) {
    if (!url) {
      return section("subscription", "fas fa-link", "Subscription address", null,
        el("p", { class: "small text-body-secondary mb-1 download-no-server",
          text: "No subscription address can be made: the panel has no subscription port set." }));
    }
    return section("subscription", "fas fa-link", "Subscription address", null,
      el("p", { class: "small text-body-secondary mb-2",
        text: "One address for the user's app: it brings every server the user may use." }),
      linkField(url, "subscription address", { qr: true }));
  }

  // A profile's download on this panel, with the user's token so the link works for the user too.
  function profileUrl(token, endpoint, port) {
    const enc = encodeURIComponent;
    const tail = `?token=${enc(token)}`;
    if (endpoint.type === "multi_server") return `/download_multi_ovpn/${enc(username)}${tail}`;
    return `/download_specific_ovpn/${enc(username)}/${enc(endpoint.type)}/${enc(endpoint.id)}/` +
      `${enc(port.port)}/${enc(port.protocol)}${tail}`;
  }

  // The ZIP bundle's request for the same profile; a multi-server bundle needs no port.
  function zipUrl(endpoint, port) {
    const enc = encodeURIComponent;
    const tail = endpoint.type === "multi_server" ? "0/0/any"
      : `${enc(endpoint.id)}/${enc(port.port)}/${enc(port.protocol)}`;
    return `/create_zip_for_config/${enc(username)}/${enc(endpoint.type)}/${tail}`;
  }

  // A profile's download and, beside it, its ZIP bundle.
  function profileButtons(url, zip, text, title, extraClass = "") {
    return el("div", { class: "btn-group btn-group-sm download-profile-group", role: "group" },
      el("a", { class: `btn btn-outline-primary download-profile download-save ${extraClass}`.trim(),
        href: url, download: true, dir: "ltr", title }, icon("fas fa-download me-1"), text),
      el("button", { type: "button", class: "btn btn-outline-secondary download-zip",
        "data-zip": zip, title: `${title} as a ZIP file`, "aria-label": `${title} as a ZIP file` },
      icon("fas fa-file-zipper me-1"), "ZIP"));
  }

  // A port's button; the server's own port is not named again when its name heads the server.
  function portButtons(token, endpoint, port, title) {
    const text = `${port.port}/${String(port.protocol || "").toUpperCase()}`;
    const named = port.display_name && !(port.is_default && port.display_name === title);
    return profileButtons(profileUrl(token, endpoint, port), zipUrl(endpoint, port),
      named ? `${port.display_name} · ${text}` : text, `Download the profile for ${text}`,
      "download-port");
  }

  // A server's one name: the display name of its own port where one is set, else its title.
  function serverName(group) {
    const own = (group.ports || []).find((port) => port.is_default);
    return (own && own.display_name) || group.server_title;
  }

  // The one line of a protocol the user has on that no server offers it.
  function noServer(title) {
    return el("p", { class: "small text-body-secondary mb-1 download-no-server",
      text: `No server offers ${title} to this user, so it has no address to connect to.` });
  }

  function openvpnSection(groups, token, enabled) {
    if (!groups || !groups.length) {
      return enabled ? section("openvpn", "fas fa-lock", "OpenVPN", null, noServer("OpenVPN")) : null;
    }
    const body = [];
    for (const group of groups) {
      const endpoints = group.endpoints || [];
      const title = serverName(group);
      // The server's own endpoint carries the server's name.
      const nameOf = (endpoint) => (endpoint.name === group.server_title ? title : endpoint.name);
      // A server with one endpoint of its own name needs no heading above it.
      if (endpoints.length !== 1 || nameOf(endpoints[0]) !== title) {
        body.push(heading(adminName(group.node_name, title, "")));
      }
      for (const endpoint of endpoints) {
        const ports = endpoint.ports || group.ports || [];
        const links = endpoint.type === "multi_server"
          ? [profileButtons(profileUrl(token, endpoint), zipUrl(endpoint),
            "Every server in one profile", "Download the multi-server profile", "download-multi")]
          : ports.map((port) => portButtons(token, endpoint, port, title));
        const own = endpoint.name === group.server_title;
        body.push(el("div", { class: "download-entry border-top pt-2 mt-1" },
          el("div", { class: "mb-1 text-break" }, own ? adminName(group.node_name, title)
            : el("span", { class: "fw-medium", text: nameOf(endpoint) })),
          links.length ? el("div", { class: "d-flex flex-wrap gap-2" }, ...links)
            : el("div", { class: "small text-body-secondary", text: "No port is offered." })));
      }
    }
    return section("openvpn", "fas fa-lock", "OpenVPN", null, ...body);
  }

  // Credentials are of use only with a server to give them to: without one the section says so
  // instead.
  function credentialSection(id, iconClass, title, options, withKey) {
    if (!options || !options.enabled) return null;
    const servers = (options.servers || []).map((entry) => serverEntry(entry,
      linkField(entry.address, `address of ${entry.name}`)));
    if (!servers.length) return section(id, iconClass, title, null, noServer(title));
    const rows = [valueRow("Username", options.username), valueRow("Password", options.password)];
    if (withKey) rows.push(valueRow("Pre-shared key", options.psk));
    return section(id, iconClass, title, null, ...rows, ...servers);
  }

  // The configuration's address on this panel, for the user's WireGuard app; with `download`
  // (the panel serves the file) a button that saves it too.
  function wireguardSection(id, title, servers, download = false) {
    if (!servers || !servers.length) return section(id, "fas fa-bolt", title, "WireGuard", noServer(title));
    return section(id, "fas fa-bolt", title, "WireGuard", ...servers.map((entry) =>
      serverEntry(entry, linkField(new URL(entry.download_url, location.origin).href,
        `configuration link of ${entry.name}`, { caption: "Configuration link", download }))));
  }

  function singboxSection(inbound) {
    if (!inbound.servers || !inbound.servers.length) {
      return section(`singbox-${inbound.tag}`, "fas fa-rocket", inbound.display_name, inbound.type,
        noServer(inbound.display_name));
    }
    return section(`singbox-${inbound.tag}`, "fas fa-rocket", inbound.display_name, inbound.type,
      ...inbound.servers.map((entry) => serverEntry(entry, entry.share_link
        ? linkField(entry.share_link, `share link of ${entry.name}`, { qr: true, caption: "Share link" })
        : el("div", { class: "small text-body-secondary", text: "This kind of inbound has no share link." }))));
  }

  // Whether any protocol of the options has a server to connect to.
  function reachable(options) {
    const some = (servers) => Array.isArray(servers) && servers.length > 0;
    const credentials = (o) => o && o.enabled && some(o.servers);
    return (options.singbox || []).some((inbound) => some(inbound.servers)) ||
      (options.wireguard && options.wireguard.enabled && some(options.wireguard.servers)) ||
      (options.wg_instances || []).some((instance) => some(instance.servers)) ||
      some(options.groups) || credentials(options.l2tp) || credentials(options.cisco);
  }

  // The dialog's word when the user has nothing to connect to.
  function nothingToConnect(protocols) {
    return el("div", { class: "alert alert-warning mb-3 download-nothing", role: "status",
      text: protocols.length
        ? "No server offers this user's protocols: it has nothing to connect to. Give the user's " +
          "owner servers to hand out, or give the user a protocol a server offers."
        : "This user has nothing to connect to: it has no protocol that a server offers it." });
  }

  // The user's nodes that are offline: each named, since its servers are missing from the lists.
  // A node comes as {name (what its users are shown), node_name (its own, where it differs)}.
  function offlineNodes(nodes) {
    return (Array.isArray(nodes) ? nodes : []).map((node) => {
      const shown = typeof node === "string" ? node : String(node.name || "");
      const own = typeof node === "string" ? "" : String(node.node_name || "");
      return el("div", {
        class: "alert alert-warning py-2 mb-3 d-flex align-items-baseline gap-2 download-node-offline",
        role: "status", "data-name": own || shown },
      icon("fas fa-plug-circle-xmark"),
      el("span", {}, el("strong", { class: "text-break", text: own || shown }),
        own && own !== shown ? ` (shown to its users as “${shown}”)` : "",
        " is offline: its servers are missing above, and its files may not work until it is back."));
    });
  }

  // What gives the user nothing now (offline nodes, protocols no server offers), folded under
  // what works: its heading counts and names them. Open when nothing works.
  function unavailableFold(parts, open) {
    const names = parts.map((part) => part.dataset.name ||
      (part.querySelector("h3") || {}).textContent || "");
    return el("details", { class: "card shadow-sm mb-3 download-unavailable", open },
      el("summary", { class: "card-header d-flex align-items-baseline gap-2 download-unavailable-summary" },
        icon("fas fa-chevron-right fa-fw text-body-secondary download-unavailable-mark"),
        el("span", { class: "fw-medium flex-shrink-0", text: `Unavailable (${parts.length})` }),
        el("span", { class: "small text-body-secondary text-truncate min-w-0", text: names.join(", ") })),
      el("div", { class: "card-body pb-0" }, ...parts));
  }

  // sing-box on with no inbound listed: none that is active is open to the user.
  function noInbound(options) {
    if (!options.singbox_enabled || (options.singbox || []).length) return null;
    return section("singbox", "fas fa-rocket", "sing-box", null, el("p", {
      class: "small text-body-secondary mb-1 download-no-server",
      text: "No active sing-box inbound is open to this user, so it has nothing to connect to." }));
  }

  function render(options) {
    const protocols = [
      ...(options.singbox || []).map(singboxSection),
      noInbound(options),
      options.wireguard && options.wireguard.enabled
        ? wireguardSection("wg1", options.wireguard.display_name, options.wireguard.servers, true)
        : null,
      ...(options.wg_instances || []).map((instance) =>
        wireguardSection(`wg-${instance.name}`, instance.display_name, instance.servers)),
      openvpnSection(options.groups, options.download_token, options.openvpn_enabled),
      credentialSection("l2tp", "fas fa-key", "L2TP/IPsec", options.l2tp, true),
      credentialSection("cisco", "fas fa-network-wired", "Cisco AnyConnect", options.cisco, false),
    ].filter(Boolean);
    const works = reachable(options);
    const warning = works ? [] : [nothingToConnect(protocols)];
    // What the user can use first; a protocol without a server and a node that is away after it.
    const parts = [subscriptionSection(options.subscription_url), ...protocols];
    const usable = parts.filter((part) => !part.querySelector(".download-no-server"));
    const away = [...offlineNodes(options.offline_nodes),
      ...parts.filter((part) => part.querySelector(".download-no-server"))];
    sections.replaceChildren(...warning, ...usable, ...(away.length ? [unavailableFold(away, !works)] : []));
  }

  // ---- Loading ----

  async function load(name) {
    const reply = await UserRows.getJson(UserRows.userUrl("/get_download_options", name));
    if (username !== name) return;
    loading.classList.add("d-none");
    if (!UserRows.succeeded(reply)) {
      problem.textContent = reply.status === 500
        ? "The panel could not gather this user's options (status 500). The panel's log says why."
        : UserRows.failure(reply);
      problem.classList.remove("d-none");
      modal.dataset.loaded = "failed";
      return;
    }
    render(reply.body);
    modal.dataset.loaded = name;
  }

  function open(name) {
    username = name;
    delete modal.dataset.loaded;
    $("#download-title").textContent = `Download options of ${name}`;
    sections.replaceChildren();
    problem.classList.add("d-none");
    loading.classList.remove("d-none");
    bootstrap.Modal.getOrCreateInstance(modal).show();
    load(name);
  }

  // ---- Copy and QR ----

  async function onCopy(button) {
    if (!(await copyText(button.dataset.copy, modal))) {
      UserRows.notify("danger", "The browser did not let the page copy. Select the text and copy it by hand.");
      return;
    }
    button.classList.replace("btn-outline-secondary", "btn-success");
    button.dataset.copied = "true";
    setTimeout(() => {
      button.classList.replace("btn-success", "btn-outline-secondary");
      delete button.dataset.copied;
    }, 1500);
  }

  function onQr(button) {
    const box = $(".download-qr", button.closest(".download-link"));
    const showing = box.classList.toggle("d-none") === false;
    button.setAttribute("aria-expanded", String(showing));
    button.classList.toggle("btn-outline-secondary", !showing);
    button.classList.toggle("btn-secondary", showing);
    if (!showing || box.firstChild) return;
    const canvas = el("canvas", { class: "bg-white p-2 rounded border download-qr-code",
      "aria-label": button.getAttribute("aria-label"), role: "img" });
    box.append(canvas);
    window.DomKit.library("QRCode", $("#user-list").dataset.qrScript).then(
      (QRCode) => QRCode.toCanvas(canvas, button.dataset.qr, { width: 240, margin: 1 }, () => {}),
      () => box.replaceChildren(el("p", { class: "small text-danger mb-0", text: "The QR code could not be drawn: the page could not load it. Try again." })));
  }

  // ---- Saving files ----

  const UNREACHABLE = "The panel could not be reached. Check the connection and try again.";

  // The name a file reply gives in its Content-Disposition (the UTF-8 form first), else the
  // last segment of its address.
  function fileName(response) {
    const header = response.headers.get("Content-Disposition") || "";
    const utf8 = /filename\*=UTF-8''([^;]+)/i.exec(header);
    if (utf8) {
      try {
        return decodeURIComponent(utf8[1].trim());
      } catch {
        // the plain form below
      }
    }
    const plain = /filename=(?:"((?:[^"\\]|\\.)*)"|([^;]+))/i.exec(header);
    if (plain) return plain[1] !== undefined ? plain[1].replace(/\\(.)/g, "$1") : plain[2].trim();
    return decodeURIComponent(new URL(response.url).pathname.split("/").pop() || "download");
  }

  // Why a file was not served, in words for the person: the reply's own short message when it
  // has one (a JSON message or a line of text), else its status.
  async function refusal(response) {
    const body = await Panel.replyBody(response).catch(() => null);
    if (body && typeof body === "object" && body.message) return body.message;
    const type = response.headers.get("Content-Type") || "";
    if (typeof body === "string" && type.startsWith("text/plain") && body.trim() && body.length < 200) {
      return body.trim();
    }
    if (response.status === 404) {
      return "The panel has no such file for this user now (status 404): the user's stored profile or this server may be gone.";
    }
    return `The panel could not serve this file (status ${response.status}).`;
  }

  // Fetches a file of this panel and hands it to the browser to save under the reply's name.
  async function saveFrom(url) {
    let response;
    try {
      response = await Panel.request(url);
    } catch {
      throw new Error(UNREACHABLE);
    }
    if (!response.ok) throw new Error(await refusal(response));
    const blob = await response.blob();
    const href = URL.createObjectURL(blob);
    const link = el("a", { href, download: fileName(response), class: "d-none" });
    modal.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(href), 60000);
  }

  // A link of another address (a ZIP link under the subscription domain) cannot be fetched
  // by the page: the browser follows it, and the reply's attachment keeps the page open.
  async function saveLink(url) {
    const target = new URL(url, location.origin);
    if (target.origin === location.origin) return saveFrom(target.href);
    const link = el("a", { href: target.href, class: "d-none", rel: "noopener" });
    modal.append(link);
    link.click();
    link.remove();
  }

  // A button at work: disabled, with a spinner in place of its icon.
  function setBusy(button, busy) {
    const mark = button.querySelector("i");
    if (busy) {
      button.dataset.busy = "true";
      if (mark) {
        button.dataset.icon = mark.className;
        mark.className = `fas fa-spinner fa-spin${/\bme-1\b/.test(mark.className) ? " me-1" : ""}`;
      }
    } else {
      delete button.dataset.busy;
      if (mark && button.dataset.icon) mark.className = button.dataset.icon;
    }
    button.classList.toggle("disabled", busy);
    button.setAttribute("aria-disabled", String(busy));
    if (button.tagName === "BUTTON") button.disabled = busy;
  }

  // The message of a failed save, under the entry of its button.
  function tell(button, message) {
    const holder = button.closest(".download-entry, .download-link") || sections;
    let box = holder.querySelector(":scope > .download-action-error");
    if (!message) {
      if (box) box.remove();
      return;
    }
    if (!box) {
      box = el("div", { class: "alert alert-danger small py-1 px-2 mt-2 mb-0 text-break download-action-error",
        role: "alert" });
      holder.append(box);
    }
    box.textContent = message;
    box.scrollIntoView({ block: "nearest" });
  }

  async function withBusy(button, work) {
    if (button.dataset.busy) return;
    setBusy(button, true);
    tell(button, null);
    try {
      await work();
    } catch (error) {
      tell(button, error.message || UNREACHABLE);
    } finally {
      setBusy(button, false);
    }
  }

  // The ZIP bundle: the panel makes it and answers its signed link, which is then saved.
  async function saveZip(button) {
    const reply = await UserRows.send(() => Panel.postJson(button.dataset.zip, {}));
    if (!UserRows.succeeded(reply) || typeof reply.body.download_url !== "string") {
      throw new Error(UserRows.failure(reply));
    }
    await saveLink(reply.body.download_url);
  }

  sections.addEventListener("click", (event) => {
    const save = event.target.closest(".download-save");
    if (save) {
      event.preventDefault();
      withBusy(save, () => saveFrom(save.href));
      return;
    }
    const zip = event.target.closest(".download-zip");
    if (zip) {
      withBusy(zip, () => saveZip(zip));
      return;
    }
    const button = event.target.closest(".download-copy, .download-qr-toggle");
    if (!button) return;
    if (button.classList.contains("download-copy")) onCopy(button);
    else onQr(button);
  });
  modal.addEventListener("hidden.bs.modal", () => { username = null; });
  // A renewed subscription address (a revoked certificate) is read afresh for the user shown:
  // the address and the profile links carry the new token.
  if (Panel.live) {
    Panel.live.on("subscription_link_updated", (update) => {
      if (!update || update.username !== username || !modal.dataset.loaded) return;
      delete modal.dataset.loaded;
      load(username);
    });
  }
  UserRows.list.addEventListener("click", (event) => {
    const button = event.target.closest(".user-download");
    const name = button && UserRows.owner(button);
    if (name) open(name);
  });
})();
