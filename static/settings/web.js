// The server settings view's cards for the panel's own pages: the subscription address and
// port, the subscription page switches and the calendar (each saved when it changes), the
// session lifetime, the support contact, and the ocserv.conf editor of the main server and of
// each node (listed from /get_nodes).
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  if (!window.ServerSettings || !window.UserRows || !window.DomKit) return;
  const { wire, run, setValue, text, say, replied } = window.ServerSettings;
  const { succeeded, getJson, send, failure } = window.UserRows;
  const { el } = window.DomKit;

  const value = (selector) => $(selector).value.trim();

  // ---- Subscription address and port ----

  wire($("#set-sub-address-form"), {
    post: () => Panel.postJson("/update_subscription_settings",
      { domain: value("#set-sub-domain"), protocol: $("#set-sub-protocol").value }),
    fill: (s) => {
      setValue("#set-sub-domain", s.subscription_domain);
      $("#set-sub-protocol").value = s.subscription_protocol === "http" ? "http" : "https";
    },
  });

  wire($("#set-sub-port-form"), {
    post: () => Panel.postForm("/update_subscription_port", { new_port: value("#set-sub-port") }),
    progress: "Saving and updating the firewall…",
    fill: (s) => setValue("#set-sub-port", s.subscription_port),
  });

  // ---- Switches: each saved as soon as it changes ----

  const switches = $("#set-switches-form");
  switches.addEventListener("submit", (event) => event.preventDefault());
  const changes = [
    ["#set-sub-lang", (v) => Panel.postJson($("#server-settings-view").dataset.subLangUrl, { lang: v })],
    ["#set-calendar", (v) => Panel.postJson("/save_calendar_system", { system: v })],
    ["#set-dynamic-zip", (v) => Panel.postJson("/save_dynamic_zip_setting", { enabled: v })],
    ["#set-singbox-box", (v) => Panel.postJson("/save_singbox_subscription_display_setting", { enabled: v })],
  ];
  for (const [selector, post] of changes) {
    const control = $(selector);
    control.addEventListener("change", () => run(switches, {
      post: () => post(control.type === "checkbox" ? control.checked : control.value),
    }));
  }
  window.ServerSettings.addFill((s) => {
    $("#set-sub-lang").value = s.subscription_default_lang === "fa" ? "fa" : "en";
    $("#set-calendar").value = s.calendar_system === "jalali" ? "jalali" : "gregorian";
    $("#set-dynamic-zip").checked = s.enable_dynamic_zip === true;
    $("#set-singbox-box").checked = s.singbox_simplified_subscription_box !== false;
  });

  // ---- Session lifetime and support contact ----

  wire($("#set-session-form"), {
    post: () => Panel.postForm("/save_session_timeout", { hours: value("#set-session-hours") }),
    fill: (s) => setValue("#set-session-hours", s.session_timeout_hours),
  });

  wire($("#set-admin-contact-form"), {
    post: () => Panel.postJson("/update_admin_telegram_id", { telegram_id: value("#set-admin-contact") }),
    fill: (s) => setValue("#set-admin-contact", s.admin_telegram_id),
  });

  // ---- ocserv.conf of the main server or a node ----

  const ocserv = $("#set-ocserv-form");
  const server = $("#set-ocserv-server");
  const editor = $("#set-ocserv-text");
  const save = $("#set-ocserv-save");
  const place = $(".settings-reply", ocserv);
  const readUrl = (id) => (id ? `/get_node_cisco_conf/${encodeURIComponent(id)}` : "/get_cisco_conf");
  const saveUrl = (id) => (id ? `/save_node_cisco_conf/${encodeURIComponent(id)}` : "/save_cisco_conf");
  let loadedFrom = null;

  function editable(on) {
    editor.disabled = !on;
    save.disabled = !on;
  }

  async function listNodes() {
    const reply = await window.ServerSettings.read("/get_nodes");
    if (!succeeded(reply) || !Array.isArray(reply.body.nodes)) return;
    const chosen = server.value;
    server.replaceChildren(el("option", { value: "", text: Panel.mainServerName }),
      ...reply.body.nodes.map((n) => el("option", { value: String(n.id), text: `${text(n.name)} (${text(n.ip_address)})` })));
    server.value = [...server.options].some((o) => o.value === chosen) ? chosen : "";
  }
  window.ServerSettings.addRead(listNodes);

  server.addEventListener("change", () => {
    loadedFrom = null;
    editable(false);
    editor.value = "";
    place.replaceChildren();
  });

  $("#set-ocserv-load").addEventListener("click", async () => {
    const id = server.value;
    editable(false);
    say(place, "info", "Reading…");
    const reply = await send(() => getJson(readUrl(id)));
    if (succeeded(reply) && typeof reply.body.content === "string") {
      editor.value = reply.body.content;
      loadedFrom = id;
      editable(true);
      say(place, "success", "Loaded. Edit the text, then save.");
    } else {
      say(place, "danger", failure(reply));
    }
    replied(ocserv);
  });

  ocserv.addEventListener("submit", (event) => {
    event.preventDefault();
    if (loadedFrom === null) return;
    const id = loadedFrom;
    run(ocserv, {
      asked: { title: "Save ocserv.conf", text: `The file on ${server.selectedOptions[0].textContent} is replaced and ocserv restarts.`, action: "Save and restart" },
      progress: "Saving and restarting ocserv…",
      post: () => Panel.postJson(saveUrl(id), { content: editor.value }),
    });
  });
})();
