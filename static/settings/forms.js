// The forms of the server settings view, each wired to its route through ServerSettings.wire:
// the main server's endpoint host (told as the profiles carry it now), its detected address
// (which may be taken as the endpoint host) and ports (form posts), how users' lists show it, the
// display names (the extra OpenVPN ports' from /api/v1/ports), the IPsec key (shown only on
// request), the ban duration, the Cisco port and the wg1 settings (JSON), and the credential
// forms, whose routes answer with a notice and a redirect.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  if (!window.ServerSettings || !window.UserRows || !window.DomKit) return;
  const { view, wire, setValue, text, say, replied, read } = window.ServerSettings;
  const { succeeded, send, failure } = window.UserRows;
  const { el } = window.DomKit;

  const value = (selector) => $(selector).value.trim();
  const form = (selector) => $(selector);
  // What users see for a thing now, said after its display name is saved.
  const shownAs = (what, name) => (name ? `Users see ${what} as “${name}” now.`
    : `${what.charAt(0).toUpperCase()}${what.slice(1)} has no display name of its own now.`);

  // ---- How clients reach the main server ----

  // The endpoint host the profiles carry now ("localhost": none is set), with the OpenVPN port
  // and transport, told above the fields; the main server's card sends it back as it is.
  function showEndpoint(s) {
    const host = text(s.tunnel_domain).trim();
    const set = host !== "" && host !== "localhost";
    view.dataset.endpointHost = set ? host : "localhost";
    const transport = text(s.protocol).toUpperCase();
    $("#set-endpoint-now-where").textContent = `${host}:${text(s.openvpn_port)}${transport ? `/${transport}` : ""}`;
    $("#set-endpoint-now-host").textContent = host;
    $("#set-endpoint-now-detected").textContent = text(s.server_ip);
    $("#set-endpoint-now-set").classList.toggle("d-none", !set);
    $("#set-endpoint-now-unset").classList.toggle("d-none", set);
    $("#set-endpoint-now").classList.remove("d-none");
  }

  const fillEndpoint = (s) => {
    setValue("#set-domain", text(s.tunnel_domain) === "localhost" ? "" : s.tunnel_domain);
    setValue("#set-server-ip", s.server_ip);
    showEndpoint(s);
  };

  wire(form("#set-domain-form"), {
    post: () => Panel.postForm("/update_domain", { new_domain: value("#set-domain") }),
    fill: fillEndpoint,
    saved: () => `Endpoint host saved: the profiles and users' lists give ${view.dataset.endpointHost} now.`,
  });

  // The detected address, as the endpoint host.
  wire(form("#set-server-ip-form"), {
    asked: () => ({ title: "Use the detected address",
      text: `Every OpenVPN profile of the main server will connect to ${$("#set-server-ip").value}, ` +
        "and users' lists give it as the main server's address.", action: "Use it" }),
    post: () => Panel.postForm("/update_server_ip", { new_ip: $("#set-server-ip").value }),
    fill: fillEndpoint,
    saved: () => `The detected address is the endpoint host now: the profiles and users' lists give ${view.dataset.endpointHost}.`,
  });

  wire(form("#set-openvpn-port-form"), {
    post: () => Panel.postForm("/update_openvpn_port", { new_port: value("#set-openvpn-port") }),
    progress: "Saving and restarting OpenVPN…",
    saved: () => `OpenVPN port saved: ${value("#set-openvpn-port")}.`,
    fill: (s) => {
      setValue("#set-openvpn-port", s.openvpn_port);
      $("#set-openvpn-protocol").textContent = s.protocol ? `(${text(s.protocol).toUpperCase()})` : "";
      showEndpoint(s);
    },
  });

  // Where the panel answers on `port`: this page's address with the other port.
  function panelAddress(port) {
    const standard = (location.protocol === "https:" && port === "443") || (location.protocol === "http:" && port === "80");
    return `${location.protocol}//${location.hostname}${standard || !port ? "" : `:${port}`}${location.pathname}`;
  }

  // The address after the restart, told only while the field holds a port.
  function showWhere() {
    const port = value("#set-panel-port");
    const known = /^[0-9]+$/.test(port);
    $("#set-panel-port-where").textContent = known ? panelAddress(port) : "";
    $("#set-panel-port-at").classList.toggle("d-none", !known);
    $("#set-panel-port-at-new").classList.toggle("d-none", known);
  }
  $("#set-panel-port").addEventListener("input", showWhere);

  // Without its unit the panel runs as a trial: the port it listens on is shown, and the card
  // tells why it cannot be changed here.
  function showUnit(missing, port) {
    $("#set-panel-port-no-unit").classList.toggle("d-none", !missing);
    $("#set-panel-port-restart").classList.toggle("d-none", missing);
    $("#set-panel-port-now").textContent = missing ? text(port) : "";
    $("#set-panel-port").disabled = missing;
    $("#set-panel-port-save").disabled = missing;
  }

  wire(form("#set-panel-port-form"), {
    asked: () => ({ title: "Change the panel port",
      text: `The panel restarts and then answers at ${panelAddress(value("#set-panel-port"))} only.`,
      action: "Change and restart" }),
    post: () => Panel.postForm("/update_panel_port", { new_port: value("#set-panel-port") }),
    saved: () => `Panel port saved: ${value("#set-panel-port")}. The panel restarts and then answers at ${panelAddress(value("#set-panel-port"))}.`,
    fill: (s) => {
      setValue("#set-panel-port", s.panel_port);
      showUnit(s.panel_unit_missing === true, s.panel_port);
      showWhere();
    },
  });

  // ---- The main server in users' lists ----

  // The route stores the endpoint host with the two settings: the one the profiles carry now
  // goes with them, unchanged.
  const mainServerForm = form("#set-main-server-form");
  let sentName = "";
  wire(mainServerForm, {
    check: () => (view.dataset.endpointHost ? "" : "The settings could not be read: read them again before saving."),
    post: () => {
      const name = $("#set-mother-name").value;
      sentName = name;
      return Panel.postJson("/update_mother_server_settings", { tunnel_ip: view.dataset.endpointHost,
        show_main_config: $("#set-show-main").checked, mother_ovpn_name: name });
    },
    done: () => {
      view.dataset.mainServerName = sentName;
      $("#set-mother-name").value = sentName;
    },
    saved: () => {
      const name = sentName;
      const offer = $("#set-show-main").checked ? "users are offered it" : "users are not offered it";
      return name.trim() ? `Saved: the main server's name is “${name}”, and ${offer}.` : `Saved: the main server has no name, and ${offer}.`;
    },
    fill: async (s) => {
      showEndpoint(s);
      setValue("#set-mother-name", view.dataset.mainServerName || "");
      const shown = await read("/get_show_master_ovpn");
      if (shown.ok && shown.body && typeof shown.body === "object" && "show" in shown.body) {
        $("#set-show-main").checked = Boolean(shown.body.show);
      }
    },
  });

  // ---- Display names ----

  wire(form("#set-main-openvpn-name-form"), {
    post: () => Panel.postJson("/update_main_openvpn_display_name", { display_name: value("#set-main-openvpn-name") }),
    fill: (s) => setValue("#set-main-openvpn-name", s.main_openvpn_display_name),
    saved: () => shownAs(`${Panel.mainServerName}'s OpenVPN`, value("#set-main-openvpn-name")),
  });

  wire(form("#set-wg1-name-form"), {
    post: () => Panel.postJson("/update_wg1_display_name", { display_name: value("#set-wg1-name") }),
    fill: (s) => setValue("#set-wg1-name", s.wg1_display_name),
    saved: () => shownAs("WireGuard (wg1)", value("#set-wg1-name")),
  });

  // The extra OpenVPN ports, one form each, kept across reads (a form keeps its reply).
  const portNames = $("#set-port-names");

  // The listing names the main server "Main Server" and every node "Node: <name>": the main
  // server goes by the pages' one name.
  const serverName = (name) => (name === "Main Server" ? Panel.mainServerName : name);

  function portForm(port) {
    const id = `set-port-name-${port.port_id}`;
    const made = el("form", { class: "set-port-name-form", "data-port-id": String(port.port_id), novalidate: true },
      el("label", { class: "form-label", for: id },
        el("span", { class: "font-monospace", dir: "ltr", text: `${port.public_port}/${text(port.protocol).toUpperCase()}` }),
        el("span", { class: "small text-body-secondary ms-2", text: port.servers.map(serverName).join(", ") })),
      el("div", { class: "input-group" },
        el("input", { class: "form-control", id, name: "display_name", maxlength: "100", autocomplete: "off" }),
        el("button", { type: "submit", class: "btn btn-outline-primary", text: "Save" })),
      el("div", { class: "settings-reply mt-2", role: "status", "aria-live": "polite" }));
    wire(made, {
      post: () => Panel.postJson(`/update_port_display_name/${encodeURIComponent(port.port_id)}`,
        { display_name: $(`#${id}`).value.trim() }),
      fill: fillPortNames,
      saved: () => shownAs(`the extra port ${port.public_port}/${text(port.protocol).toUpperCase()}`, $(`#${id}`).value.trim()),
    });
    return made;
  }

  async function fillPortNames() {
    const reply = await read("/api/v1/ports");
    if (!succeeded(reply) || !Array.isArray(reply.body.custom_ports)) {
      portNames.replaceChildren(el("div", { class: "small text-danger", text: "The ports could not be read." }));
      return;
    }
    const ports = new Map();
    for (const c of reply.body.custom_ports) {
      if (!ports.has(c.port_id)) ports.set(c.port_id, { ...c, servers: [] });
      ports.get(c.port_id).servers.push(c.server_name);
    }
    const kept = new Map([...portNames.querySelectorAll(".set-port-name-form")].map((f) => [f.dataset.portId, f]));
    const forms = [...ports.values()].sort((a, b) => a.public_port - b.public_port).map((port) => {
      const made = kept.get(String(port.port_id)) || portForm(port);
      $("input", made).value = text(port.display_name);
      return made;
    });
    portNames.replaceChildren(...(forms.length ? forms
      : [el("div", { class: "small text-body-secondary", text: "No extra OpenVPN port yet." })]));
  }
  window.ServerSettings.addRead(fillPortNames);

  // ---- L2TP/IPsec key: hidden unless asked for ----

  const psk = $("#set-psk");
  const reveal = $("#set-psk-reveal");
  function hidePsk(hidden) {
    psk.type = hidden ? "password" : "text";
    reveal.textContent = hidden ? "Show" : "Hide";
    reveal.setAttribute("aria-pressed", String(!hidden));
  }
  reveal.addEventListener("click", () => hidePsk(psk.type === "text"));
  let sentPsk = "";
  wire(form("#set-psk-form"), {
    post: () => {
      sentPsk = value("#set-psk");
      return Panel.postForm("/update_ipsec_psk", { new_psk: sentPsk });
    },
    progress: "Rolling the key out…",
    settled: (s) => s.ipsec_psk === sentPsk,
    saved: () => "Pre-shared key saved: it is being rolled out to the main server and the online nodes, and the IPsec services restart.",
    fill: (s) => {
      setValue("#set-psk", s.ipsec_psk);
      hidePsk(true);
    },
  });

  // ---- Ban duration, Cisco, wg1 ----

  wire(form("#set-ban-form"), {
    post: () => Panel.postJson("/save_cheater_settings", { duration: value("#set-ban-minutes") }),
    fill: (s) => setValue("#set-ban-minutes", s.cheater_ban_duration_minutes),
    saved: () => {
      const minutes = Number(value("#set-ban-minutes"));
      return minutes === 0 ? "Ban duration saved: 0, no ban." : `Ban duration saved: ${value("#set-ban-minutes")} minutes.`;
    },
  });

  wire(form("#set-cisco-form"), {
    post: () => Panel.postJson("/save_cisco_settings", { port: value("#set-cisco-port") }),
    progress: "Saving and applying…",
    saved: () => `Cisco port saved: ${value("#set-cisco-port")}.`,
    fill: (s) => setValue("#set-cisco-port", s.cisco_default_port),
  });

  wire(form("#set-wg1-form"), {
    post: () => Panel.postJson("/save_wg1_settings", { port: value("#set-wg1-port"),
      wg1_dns: value("#set-wg1-dns"), wg1_mtu: value("#set-wg1-mtu"),
      wg1_keepalive: value("#set-wg1-keepalive"), wg1_allowed_ips: value("#set-wg1-allowed-ips") }),
    progress: "Saving and applying…",
    saved: (reply, warned) => (warned ? "WireGuard (wg1) settings saved; applying them had warnings: the panel's log says which."
      : "WireGuard (wg1) settings saved and applied."),
    fill: (s) => {
      setValue("#set-wg1-port", s.wg1_default_port);
      setValue("#set-wg1-dns", s.wg1_dns);
      setValue("#set-wg1-mtu", s.wg1_mtu);
      setValue("#set-wg1-keepalive", s.wg1_keepalive);
      setValue("#set-wg1-allowed-ips", s.wg1_allowed_ips);
    },
  });

  // ---- Sign-in ----

  // The credential routes answer a form post with a notice and a redirect: the post goes with
  // the token header, the notice of the page it leads to is told in the card, and after a
  // change the browser follows it (the panel restarts meanwhile).
  function signInForm(selector, check) {
    const signIn = form(selector);
    const place = $(".settings-reply", signIn);
    signIn.addEventListener("submit", async (event) => {
      event.preventDefault();
      const refused = check ? check() : "";
      if (refused) {
        say(place, "warning", refused);
        replied(signIn);
        return;
      }
      const buttons = [...signIn.querySelectorAll("button")];
      buttons.forEach((b) => { b.disabled = true; });
      say(place, "info", "Saving…");
      const reply = await send(() => Panel.postForm(signIn.action, signIn));
      buttons.forEach((b) => { b.disabled = false; });
      const landed = reply.ok && typeof reply.body === "string"
        ? new DOMParser().parseFromString(reply.body, "text/html").querySelector("main .alert") : null;
      const changed = Boolean(landed && landed.classList.contains("alert-success"));
      say(place, changed ? "success" : "danger", landed ? landed.textContent.trim() : failure(reply));
      replied(signIn);
      if (changed) setTimeout(() => location.assign(reply.url), 3000);
    });
  }

  signInForm("#set-username-form");
  signInForm("#set-password-form", () =>
    ($("#set-password").value === $("#set-password-again").value ? "" : "Passwords don't match!"));
})();
