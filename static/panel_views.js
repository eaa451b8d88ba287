// The views of the panel page besides the users (Nodes, WireGuard instances, ...): each is a
// <section> shown for its own address (#nodes, #wg-instances) in place of the users, with its
// navigation link marked; "Users" goes back without reading the page again. A view registers
// itself with PanelViews.add while the page's scripts run; the address is applied once the page
// is read, again on every change of address, and for a view that registers later as it does.
//
// The navigation's dialog entries (data-panel-dialog) lead to the panel page's address of their
// dialog (#ports, #app-links) from every page. Here, where the dialogs are, such an address opens
// its dialog over the view that was shown and is not kept; a click on the entry opens it at once.
(function () {
  "use strict";

  const views = [];
  let started = false;
  // The page's own title (the users') and the panel's title that every title ends with.
  const usersTitle = document.title;
  const named = document.querySelector('meta[name="application-name"]');
  const product = named ? named.content : usersTitle;
  // The address of the view shown, which a dialog's address gives way to.
  let shownHash = "";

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
    const shown = current();
    shownHash = shown ? shown.hash : "";
    const users = document.getElementById("users-view");
    if (users) users.classList.toggle("d-none", shown !== null);
    setLink("#open-users", shown === null);
    for (const v of views) {
      v.section.classList.toggle("d-none", v !== shown);
      setLink(v.link, v === shown);
    }
    // Every title reads "<page> · <panel title>": the view's name in place of the users'.
    document.title = shown ? `${shown.title} · ${product}` : usersTitle;
    if (shown && shown.onShow) shown.onShow();
  }

  // { hash: "#nodes", section: <section>, link: "#open-nodes", title: "Nodes", onShow() }
  function add(view) {
    views.push(view);
    if (started && view.hash === location.hash) apply();
  }

  // The view shown now, or null for the users.
  function current() {
    return views.find((v) => v.hash === location.hash) || null;
  }

  // The dialog of this page that the navigation names for an address, or null.
  function dialogAt(hash) {
    if (!hash) return null;
    for (const link of document.querySelectorAll("#panel-menu a[data-panel-dialog]")) {
      const to = new URL(link.href, location.href);
      if (to.hash !== hash || to.pathname !== location.pathname) continue;
      return document.getElementById(link.dataset.panelDialog);
    }
    return null;
  }

  function openDialog(dialog) {
    const menu = document.querySelector("#panel-menu.show");
    if (menu) bootstrap.Collapse.getOrCreateInstance(menu).hide();
    bootstrap.Modal.getOrCreateInstance(dialog).show();
  }

  // A dialog's address: the dialog opened, the address back to the view beneath.
  function takeDialogAddress() {
    const dialog = dialogAt(location.hash);
    if (!dialog) return false;
    history.replaceState(null, "", location.pathname + location.search + shownHash);
    // After every script has set up its dialogs (their show handlers read what they hold).
    setTimeout(() => openDialog(dialog), 0);
    return true;
  }

  function route() {
    takeDialogAddress();
    apply();
  }

  document.addEventListener("DOMContentLoaded", () => {
    started = true;
    // A change of the fragment comes as a popstate and then a hashchange: the view is shown (and
    // read) once. A popstate alone (the link of the view shown, a step back) shows it again.
    let popped = null;
    window.addEventListener("popstate", () => {
      route();
      popped = location.href;
    });
    window.addEventListener("hashchange", () => {
      const same = popped === location.href;
      popped = null;
      if (!same) route();
    });
    const usersLink = document.getElementById("open-users");
    if (usersLink) {
      usersLink.addEventListener("click", (event) => {
        if (!current() || new URL(usersLink.href, location.href).pathname !== location.pathname) return;
        event.preventDefault();
        history.pushState(null, "", location.pathname + location.search);
        apply();
      });
    }
    const menu = document.getElementById("panel-menu");
    if (menu) {
      menu.addEventListener("click", (event) => {
        const link = event.target.closest("a[data-panel-dialog]");
        const dialog = link && dialogAt(new URL(link.href, location.href).hash);
        if (!dialog) return;
        event.preventDefault();
        openDialog(dialog);
      });
    }
    route();
  });

  window.PanelViews = { add, current };
})();
