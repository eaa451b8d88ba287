// Each user's live-connection badge on the list opens the user's connections at this moment
// (protocol and server, from /get_user_connections), read when the badge is opened and never
// polled; the count the reply gives is written back on the user's badges.
(function () {
  "use strict";

  if (!window.UserRows || !window.DomKit) return;
  const { el } = window.DomKit;

  function header(text) {
    return el("div", { class: "dropdown-header small fw-semibold border-bottom", text });
  }

  function line(text, cls) {
    return el("div", { class: `px-3 py-2 small ${cls}`, text });
  }

  function connectionItem(entry) {
    return el("li", { class: "list-group-item d-flex align-items-center gap-2 py-2 live-connection",
      "data-protocol": entry.protocol },
    el("span", { class: "badge text-bg-primary flex-shrink-0", text: entry.protocol_label }),
    el("span", { class: "small flex-grow-1 text-break", text: entry.name || entry.protocol_label }),
    entry.transport_type ? el("span", { class: "small text-body-secondary", text: entry.transport_type }) : null);
  }

  async function load(button, menu, username) {
    menu.replaceChildren(header(`${username} · live`), line("Loading…", "text-body-secondary"));
    const reply = await UserRows.getJson(UserRows.userUrl("/get_user_connections", username));
    if (!UserRows.succeeded(reply)) {
      menu.replaceChildren(header(`${username} · live`), line(UserRows.failure(reply), "text-danger"));
      menu.dataset.loaded = "failed";
    } else {
      const connections = Array.isArray(reply.body.connections) ? reply.body.connections : [];
      const count = connections.length;
      menu.replaceChildren(header(`${username} · ${count} live connection${count === 1 ? "" : "s"}`),
        count ? el("ul", { class: "list-group list-group-flush" }, ...connections.map(connectionItem))
          : line("Not connected right now.", "text-body-secondary"));
      UserRows.applyOnline({ username, active: count });
      menu.dataset.loaded = "true";
    }
    const dropdown = bootstrap.Dropdown.getInstance(button);
    if (dropdown) dropdown.update();
  }

  UserRows.list.addEventListener("show.bs.dropdown", (event) => {
    const button = event.target.closest(".user-live");
    const holder = button && button.closest("[data-username]");
    if (!holder) return;
    const menu = button.parentElement.querySelector(".user-live-menu");
    delete menu.dataset.loaded;
    load(button, menu, holder.dataset.username);
  });
})();
