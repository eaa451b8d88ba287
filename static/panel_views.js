// The views of the main admin's panel page besides the users (Nodes, WireGuard instances, ...):
// each is a <section> shown for its own address (#nodes, #wg-instances) in place of the users,
// with its navigation link marked; "Users" goes back without reading the page again. A view
// registers itself with PanelViews.add while the page's scripts run; the address is applied once
// they all have.
(function () {
  "use strict";

  const views = [];

  function setLink(selector, on) {
    const link = selector && document.querySelector(selector);
    if (!link) return;
    link.classList.toggle("active", on);
    if (on) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }

  function apply() {
    const menu = document.querySelector("#panel-menu.show");
    if (menu) bootstrap.Collapse.getOrCreateInstance(menu).hide();
    const shown = views.find((v) => v.hash === location.hash) || null;
    const users = document.getElementById("users-view");
    if (users) users.classList.toggle("d-none", shown !== null);
    setLink("#open-users", shown === null);
    let title = document.title;
    for (const v of views) {
      v.section.classList.toggle("d-none", v !== shown);
      setLink(v.link, v === shown);
      if (title.startsWith(`${v.title} · `)) title = title.slice(v.title.length + 3);
    }
    document.title = shown ? `${shown.title} · ${title}` : title;
    if (shown && shown.onShow) shown.onShow();
  }

  // { hash: "#nodes", section: <section>, link: "#open-nodes", title: "Nodes", onShow() }
  function add(view) {
    views.push(view);
  }

  // The view shown now, or null for the users.
  function current() {
    return views.find((v) => v.hash === location.hash) || null;
  }

  document.addEventListener("DOMContentLoaded", () => {
    if (views.length === 0) return;
    window.addEventListener("hashchange", apply);
    window.addEventListener("popstate", apply);
    const usersLink = document.getElementById("open-users");
    if (usersLink) {
      usersLink.addEventListener("click", (event) => {
        if (!current()) return;
        event.preventDefault();
        history.pushState(null, "", location.pathname + location.search);
        apply();
      });
    }
    apply();
  });

  window.PanelViews = { add, current };
})();
