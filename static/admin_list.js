// What the main admin's list views of the panel page share (the WireGuard instances, the
// sing-box inbounds): JSON calls with the CSRF token, the list read from its route and drawn as
// table rows and phone cards, the rows' controls, an action that tells its reply and reads the
// list again, and their create-or-edit dialogs with the servers' checkboxes. After a change the user dialogs
// read their choices again. Everything from the data is put in as text.
(function () {
  "use strict";

  if (!window.UserRows || !window.DomKit) return;
  const { el } = window.DomKit;
  const { notify, failure, succeeded, send } = window.UserRows;

  // A JSON route; { ok, status, url, body } as UserRows.send.
  function call(method, url, data) {
    return send(() => Panel.sendJson(method, url, data));
  }

  // The user dialogs offer the active instances and inbounds: they read them again on their
  // next opening.
  function choicesChanged() {
    document.dispatchEvent(new Event("server-choices-changed"));
  }

  const bump = (element, key) => { element.dataset[key] = String(Number(element.dataset[key] || 0) + 1); };

  // One list view. `options`: view (its <section>), url and key (the route and the list in its
  // reply), rows and cards (where the table rows and the phone cards go), row(item) and
  // card(item), holder (the selector of both) and
  // idKey (the data- attribute of both that holds the item's id, as a dataset key), empty (the text of
  // an empty list), columns (of the table), noun ([one, many]), count and active (the elements
  // of the two figures), isActive(item) (what the active figure counts; is_active unless
  // given), loading and reply (the spinner and the place of a read failure).
  function listView(options) {
    const { view, rows, cards } = options;
    let items = [];

    function draw() {
      if (items.length === 0) {
        rows.replaceChildren(el("tr", { class: "list-empty" },
          el("td", { colspan: String(options.columns), class: "text-center text-body-secondary py-4", text: options.empty })));
        cards.replaceChildren(el("div", { class: "list-empty card card-body text-center text-body-secondary", text: options.empty }));
      } else {
        rows.replaceChildren(...items.map(options.row));
        cards.replaceChildren(...items.map(options.card));
      }
      const [one, many] = options.noun;
      options.count.textContent = items.length === 1 ? `1 ${one}` : `${items.length} ${many}`;
      const isActive = options.isActive || ((i) => i.is_active);
      options.active.textContent = String(items.filter(isActive).length);
    }

    async function load() {
      view.setAttribute("aria-busy", "true");
      const reply = await call("GET", options.url);
      view.removeAttribute("aria-busy");
      options.loading.classList.add("d-none");
      if (!succeeded(reply) || !Array.isArray(reply.body[options.key])) {
        options.reply.replaceChildren(el("div", { class: "alert alert-danger py-2 text-break", role: "alert",
          text: `The ${options.noun[1]} could not be read: ${failure(reply)}` }));
        return false;
      }
      options.reply.replaceChildren();
      items = reply.body[options.key];
      draw();
      bump(view, "loaded");
      return true;
    }

    // Runs `open(item, button)` when a control of class `cls` in an item's row or card is clicked.
    function onControl(cls, open) {
      view.addEventListener("click", (event) => {
        const button = event.target.closest(`.${cls}`);
        const holder = button && button.closest(options.holder);
        const item = holder && items.find((i) => String(i.id) === holder.dataset[options.idKey]);
        if (item) open(item, button);
      });
    }

    // Runs one row action: its reply told, the list read again, the user dialogs' choices too.
    async function act(button, request) {
      button.disabled = true;
      const reply = await request();
      button.disabled = false;
      if (succeeded(reply)) notify("success", reply.body.message);
      else notify("danger", failure(reply));
      await load();
      choicesChanged();
      bump(view, "acted");
    }

    return { load, onControl, act, items: () => items };
  }

  // Fills `box` with one checkbox (class `cls`, ids from `idPrefix`) per server: the main server,
  // each node, then the servers in `current` that are not listed now (named from `display`), so
  // that a save does not drop them unseen; those in `current` are ticked.
  function drawServers(box, cls, idPrefix, nodes, current, display) {
    const choices = [{ value: "main", label: Panel.mainServerName },
      ...nodes.map((n) => ({ value: `node_${n.id}`, label: `Node: ${n.name}` }))];
    for (const value of current) {
      if (choices.some((c) => c.value === value)) continue;
      const shown = display.find((d) => d.id === value);
      choices.push({ value, label: shown ? shown.name : value });
    }
    box.replaceChildren(...choices.map((choice, i) => {
      const id = `${idPrefix}-${i}`;
      return el("div", { class: "form-check" },
        el("input", { class: `form-check-input ${cls}`, type: "checkbox", id, value: choice.value,
          checked: current.includes(choice.value) }),
        el("label", { class: "form-check-label", for: id, text: choice.label }));
    }));
  }

  // The values of the ticked checkboxes of class `cls` inside `root`.
  function ticked(root, cls) {
    return [...root.querySelectorAll(`.${cls}`)].filter((box) => box.checked).map((box) => box.value);
  }

  // A create-or-edit dialog of an item that runs on servers. `parts`: modal, form, fields (shown
  // once it is filled), loading, result (where it tells), submit, title and summary (elements),
  // createOnly (the selector of the fields only a creation has), servers (the checkboxes' box),
  // serverClass and idPrefix (of the checkboxes).
  function serverDialog(parts) {
    const { modal, form, fields, result, submit } = parts;
    let opened = 0;

    function say(kind, text) {
      result.className = `alert alert-${kind} mt-3 mb-0 text-break`;
      result.textContent = text;
      result.scrollIntoView({ block: "nearest" });
    }

    const servers = (nodes, current, display) =>
      drawServers(parts.servers, parts.serverClass, parts.idPrefix, nodes, current, display);

    // Opens it, reset, with `title` and `summary`, for `editing` (a creation when false): then
    // `url` (the item or the suggestion) and the nodes are read, and `fill(reply, nodes)` fills
    // it (false: the dialog stays unusable, its failure told). Then it is ready: its fields shown,
    // data-ready set to `mark`. A reply to an earlier opening is dropped.
    async function open({ editing, title, summary, url, fill, mark }) {
      const mine = ++opened;
      form.reset();
      delete modal.dataset.ready;
      result.className = "alert mt-3 mb-0 d-none text-break";
      fields.classList.add("d-none");
      parts.loading.classList.remove("d-none");
      parts.title.textContent = title;
      parts.summary.textContent = summary;
      for (const part of form.querySelectorAll(parts.createOnly)) part.classList.toggle("d-none", editing);
      submit.textContent = editing ? "Save" : "Create";
      submit.disabled = true;
      bootstrap.Modal.getOrCreateInstance(modal).show();

      const [first, nodesReply] = await Promise.all([call("GET", url), call("GET", "/get_nodes")]);
      if (mine !== opened) return;
      parts.loading.classList.add("d-none");
      const nodes = succeeded(nodesReply) && Array.isArray(nodesReply.body.nodes) ? nodesReply.body.nodes : [];
      if (fill(first, nodes) === false) return;
      if (!succeeded(nodesReply)) say("warning", `The nodes could not be read: ${failure(nodesReply)}`);
      fields.classList.remove("d-none");
      submit.disabled = false;
      modal.dataset.ready = mark;
    }

    // Sends it (`request()`, with `progress` told meanwhile): a refusal is told in the dialog; a
    // success closes it, tells its message (a warning when it names warnings) and runs `reload()`.
    async function save(progress, request, reload) {
      submit.disabled = true;
      say("info", progress);
      const reply = await request();
      submit.disabled = false;
      if (!succeeded(reply)) {
        say("danger", failure(reply));
        return false;
      }
      bootstrap.Modal.getOrCreateInstance(modal).hide();
      notify(/warnings/.test(reply.body.message) ? "warning" : "success", reply.body.message);
      await reload();
      choicesChanged();
      return true;
    }

    // On a submit that is not waiting for a reply: refused without a ticked server (the routes
    // store other fields before they look at the servers), else `send()`.
    function onSubmit(send) {
      form.addEventListener("submit", (event) => {
        event.preventDefault();
        if (submit.disabled) return;
        if (ticked(form, parts.serverClass).length === 0) say("danger", "Select at least one server");
        else send();
      });
    }

    // Sets a field from a stored value (null and absent: empty).
    function set(selector, value) {
      form.querySelector(selector).value = value === null || value === undefined ? "" : String(value);
    }

    return { say, open, save, servers, onSubmit, set, ticked: () => ticked(form, parts.serverClass) };
  }

  window.AdminList = { call, choicesChanged, listView, drawServers, ticked, serverDialog };
})();
