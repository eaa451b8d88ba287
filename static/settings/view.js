// The main admin's server settings view of the panel page: shown for the address
// #server-settings (through PanelViews) and filled from /get_server_settings. The forms of the
// view (static/settings/forms.js, static/settings/tls.js) are wired through
// window.ServerSettings.wire: each posts to its route (the CSRF token goes with every call),
// tells the route's message in its own card, and on success reads the settings back into its
// fields. Cards that read their own values (window.ServerSettings.addRead) read with every full
// read, also when the settings could not be read. A full read asks once: every read of the
// cards (window.ServerSettings.read) is answered from /get_server_settings_view, which runs
// them all; a read after it asks its own route. Everything from the replies is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const view = $("#server-settings-view");
  if (!view || !window.UserRows || !window.DomKit || !window.PanelViews) return;
  const { el } = window.DomKit;
  const { failure, succeeded, send, getJson, confirm } = window.UserRows;

  // fill(settings) of each form, in the order they were wired; a fill may return a promise.
  const fillers = [];
  // The cards that read their own values: run with every full read, whatever the settings gave.
  const readers = [];
  // Those that read only as the view first opens.
  const firstReaders = [];
  let reads = 0;
  // While a full read runs: the promise of its replies by path.
  let batch = null;

  // The replies of one full read by path, each as getJson gives it; {} when the view's read
  // fails (each card then asks its own route).
  async function readAll() {
    const reply = await getJson("/get_server_settings_view");
    const parts = succeeded(reply) && reply.body.reads && typeof reply.body.reads === "object" ? reply.body.reads : {};
    const replies = {};
    for (const [path, part] of Object.entries(parts)) {
      if (!part || typeof part !== "object") continue;
      const status = Number(part.status) || 0;
      replies[path] = { ok: status >= 200 && status < 300, status, url: new URL(path, location.origin).href,
        body: part.body === undefined ? null : part.body };
    }
    return replies;
  }

  // A card's read of `url`: from the full read under way, once; else from its own route.
  async function read(url) {
    if (batch) {
      const replies = await batch;
      if (replies[url]) {
        const reply = replies[url];
        delete replies[url];
        return reply;
      }
    }
    return getJson(url);
  }

  function say(place, kind, text) {
    place.replaceChildren(el("div", { class: `alert alert-${kind} py-2 mb-0 text-break`, role: kind === "danger" ? "alert" : null, text }));
  }

  const text = (value) => (value === null || value === undefined ? "" : String(value));

  // Sets an input from a read value.
  function setValue(selector, value) {
    $(selector).value = text(value);
  }

  // What a failed settings read lacks, in one plain sentence: the texts of the operating system
  // that a server error carries stay out of the page.
  function unread(reply) {
    const message = text(reply && reply.body && typeof reply.body === "object" ? reply.body.message : "");
    if (message.startsWith("Error reading service file")) {
      return "The settings could not be read: the panel's unit tarvocore.service cannot be read or names no port.";
    }
    if (message.includes("settings.json")) {
      return "The settings could not be read: the panel's settings file /root/settings.json cannot be read or saved.";
    }
    if (!message || reply.status === 0) return `The settings could not be read. ${failure(reply)}`;
    if (/\[Errno \d+\]|No such file|Permission denied|cannot (open|read)/i.test(message)) {
      return "The settings could not be read: a file of the main server cannot be read.";
    }
    return `The settings could not be read: ${message}`;
  }

  // Reads /get_server_settings and hands it to `only` (one form's fill) or to every form's; a
  // full read also runs every card's own read. False when the settings could not be read.
  async function load(only) {
    const mine = ++reads;
    view.setAttribute("aria-busy", "true");
    if (!only) batch = readAll();
    const own = only ? [] : [...readers, ...firstReaders.splice(0)].map((reader) => send(async () => reader()));
    const reply = only ? await getJson("/get_server_settings") : await read("/get_server_settings");
    if (mine !== reads && !only) return false;
    $("#server-settings-loading").classList.add("d-none");
    let filled = false;
    if (succeeded(reply)) {
      $("#server-settings-reply").replaceChildren();
      await Promise.all((only ? [only] : fillers).map((fill) => send(async () => fill(reply.body))));
      filled = true;
    } else {
      say($("#server-settings-reply"), "danger", unread(reply));
    }
    await Promise.all(own);
    if (mine === reads && !only) batch = null;
    view.removeAttribute("aria-busy");
    view.dataset.loaded = String(Number(view.dataset.loaded || 0) + 1);
    return filled;
  }

  // Counts the replies a form told (for those who wait for one).
  function replied(form) {
    form.dataset.replied = String(Number(form.dataset.replied || 0) + 1);
  }

  const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

  // Reads the settings into `fill` once `settled(settings)` holds, or after the fifth read.
  async function readUntil(fill, settled) {
    for (let tries = 1; ; tries += 1) {
      const reply = await getJson("/get_server_settings");
      if (!succeeded(reply)) return;
      if (settled(reply.body) || tries === 5) {
        await fill(reply.body);
        return;
      }
      await pause(1000);
    }
  }

  // Runs one change of `form`: `check()` may refuse with a message, `asked` (a confirmation
  // {title, text, action}, or a function giving one) is answered first, then `post()` sends it
  // while the form's buttons wait; the route's message is told in the form's .settings-reply.
  // On success the settings are read back into `fill`; `settled(settings)`, when given, is
  // waited for (read again each second, a few times), for a change made in the background.
  // `saved(reply)`, when given, words what was saved in the card's own terms, after the read
  // back, instead of the route's message; a route's warning is told as such still.
  async function run(form, { post, fill, check, asked, progress, settled, done, saved }) {
    const place = $(".settings-reply", form);
    if (form.dataset.busy) return;
    const refused = check ? check() : "";
    if (refused) {
      say(place, "warning", refused);
      replied(form);
      return;
    }
    const question = typeof asked === "function" ? asked() : asked;
    if (question && !(await confirm(question))) return;
    form.dataset.busy = "true";
    const buttons = $$("button", form).filter((b) => !b.disabled);
    buttons.forEach((b) => { b.disabled = true; });
    say(place, "info", progress || "Saving…");
    const reply = await send(post);
    if (succeeded(reply)) {
      if (fill && settled) await readUntil(fill, settled);
      else if (fill) await load(fill);
      const warned = /warning/i.test(reply.body.message);
      say(place, warned ? "warning" : "success", saved ? saved(reply, warned) : reply.body.message);
      if (done) done(reply);
    } else {
      say(place, "danger", failure(reply));
    }
    buttons.forEach((b) => { b.disabled = false; });
    delete form.dataset.busy;
    replied(form);
  }

  // `fill(settings)` takes part in every full read (once, however often it is added).
  function addFill(fill) {
    if (!fillers.includes(fill) && !readers.includes(fill)) fillers.push(fill);
  }

  // `reader()` reads a card's own values with every full read (once, however often it is
  // added); with { first: true } only with the first one.
  function addRead(reader, { first = false } = {}) {
    const list = first ? firstReaders : readers;
    if (!list.includes(reader)) list.push(reader);
  }

  // Wires a form's submit to run(); its `fill` also takes part in every full read.
  function wire(form, change) {
    if (change.fill) addFill(change.fill);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      run(form, change);
    });
  }

  $("#server-settings-refresh").addEventListener("click", () => load());

  window.PanelViews.add({ hash: "#server-settings", section: view, link: "#open-server-settings",
    title: "Server settings", onShow: () => load() });

  window.ServerSettings = { view, wire, run, addFill, addRead, read, load, say, setValue, text, replied };
})();
