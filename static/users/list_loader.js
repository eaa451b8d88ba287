// The user table's search, status and protocol filters, sort order, pages and the main admin's
// owner choice, loaded in place from /api/v1/users/list: the table rows, the phone cards and the
// pager are replaced, and the address is kept in step (history.replaceState) so that a reload
// shows the same view.
(function () {
  "use strict";

  const API = "/api/v1/users/list";
  const SEARCH_PAUSE_MS = 350;
  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const form = $("#list-filters");
  const list = $("#user-list");
  const holder = $("#list-pager-holder");
  if (!form || !list || !holder || !window.UserRows) return;

  const owner = $("#filter-owner", form);
  const search = $("#filter-search", form);
  const status = $("#filter-status", form);
  const choices = $$(".protocol-choice", form);
  const protocolButton = $("#filter-protocols", form);
  const sortSelect = $("#filter-sort", form);
  const directionButton = $("#filter-sort-direction", form);
  const clear = $("#filter-clear", form);

  // The direction a column starts in, and how each direction reads on a phone.
  const SORTS = {
    id: { first: "desc", asc: "Oldest first", desc: "Newest first" },
    username: { first: "asc", asc: "A to Z", desc: "Z to A" },
    expiryDate: { first: "asc", asc: "Soonest first", desc: "Latest first" },
    traffic: { first: "desc", asc: "Least first", desc: "Most first" },
    status: { first: "desc", asc: "Active first", desc: "Disabled first" },
  };

  const address = new URLSearchParams(location.search);
  const state = {
    sortBy: SORTS[address.get("sort_by")] ? address.get("sort_by") : "id",
    // The list sorts descending for "desc" exactly, or without a direction.
    direction: [null, "desc"].includes(address.get("sort_direction")) ? "desc" : "asc",
    page: Math.max(1, parseInt(address.get("page") || "1", 10) || 1),
  };
  let loads = 0;
  let searchTimer = null;

  const ticked = () => choices.filter((c) => c.checked).map((c) => c.value);

  function filtered() {
    return search.value.trim() !== "" || status.value !== "all" || ticked().length > 0;
  }

  // The list's arguments, those at their default left out.
  function query(page = state.page) {
    const q = new URLSearchParams();
    if (owner && owner.value !== "main") q.set("view_as_admin", owner.value);
    if (search.value.trim()) q.set("search", search.value.trim());
    if (status.value !== "all") q.set("status", status.value);
    if (ticked().length) q.set("protocol", ticked().join(","));
    if (state.sortBy !== "id") q.set("sort_by", state.sortBy);
    if (state.direction !== "desc") q.set("sort_direction", state.direction);
    if (page > 1) q.set("page", String(page));
    return q.toString();
  }

  const withQuery = (path, q) => path + (q ? `?${q}` : "");

  function showProtocols() {
    const names = choices.filter((c) => c.checked).map((c) => c.labels[0].textContent.trim());
    protocolButton.textContent = names.length ? names.join(", ") : "Any";
  }

  // The order as the headers, the phone's sort control and the pager's links show it.
  function showState() {
    for (const th of $$("th[data-sort]", list)) {
      const on = th.dataset.sort === state.sortBy;
      th.setAttribute("aria-sort", on ? (state.direction === "asc" ? "ascending" : "descending") : "none");
      $(".sort-mark", th).textContent = on ? (state.direction === "asc" ? " ▲" : " ▼") : "";
    }
    if (sortSelect) sortSelect.value = state.sortBy;
    if (directionButton) directionButton.textContent = SORTS[state.sortBy][state.direction];
    const direction = $("#filter-sort-value", form);
    if (direction) direction.value = state.direction;
    for (const link of $$("a[data-page]", holder)) {
      link.href = withQuery(location.pathname, query(Number(link.dataset.page)));
    }
    if (clear) clear.classList.toggle("d-none", !filtered());
  }

  // After a new owner: where new users belong and whose figures the cards count.
  function showOwner() {
    if (!owner) return;
    list.dataset.ownView = owner.value === "main" ? "1" : "";
    const figures = $("#live-figures");
    if (figures) figures.dataset.adminId = owner.value === "main" ? "" : owner.value;
    if (window.UserListLive) window.UserListLive.refreshFigures().catch(() => {});
  }

  // A sub-admin's count is of the users found.
  function showCount() {
    const count = $("#total-users-count");
    const showing = $("#list-showing", holder);
    if (!count || count.dataset.follows !== "list" || !showing) return;
    UserRows.showTotal(showing.dataset.total);
    const found = $("#total-users-found");
    if (found) found.textContent = filtered() ? " found" : "";
  }

  function put(body) {
    $("#user-rows").innerHTML = body.desktop_html || "";
    $("#user-cards").innerHTML = body.mobile_html || "";
    UserRows.fillEntries(list);
    if (!$(".user-row", list)) UserRows.markEmpty();
    holder.innerHTML = body.pagination_html || "";
    // The connections of the users now shown.
    if (window.UserListLive) window.UserListLive.refreshOnline().catch(() => {});
  }

  async function load(page = 1) {
    clearTimeout(searchTimer);
    state.page = page;
    const mine = ++loads;
    const q = query();
    history.replaceState(history.state, "", withQuery(location.pathname, q));
    showState();
    list.setAttribute("aria-busy", "true");
    let reply;
    try {
      const response = await Panel.request(withQuery(API, q), { headers: { Accept: "application/json" } });
      reply = { ok: response.ok, status: response.status, url: response.url,
        body: await Panel.replyBody(response) };
    } catch {
      reply = { ok: false, status: 0, body: null };
    }
    if (mine !== loads) return;
    list.removeAttribute("aria-busy");
    const body = reply.body;
    if (!reply.ok || !body || typeof body !== "object" || typeof body.desktop_html !== "string") {
      UserRows.notify("danger", UserRows.failure(reply));
      return;
    }
    put(body);
    showState();
    showCount();
    list.dispatchEvent(new Event("list-loaded", { bubbles: true }));
  }

  // Back to the top of the list when a new page starts above the screen.
  function toTop() {
    if (list.getBoundingClientRect().top < 0) form.scrollIntoView({ block: "start" });
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    load(1);
  });
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => load(1), SEARCH_PAUSE_MS);
  });
  status.addEventListener("change", () => load(1));
  choices.forEach((c) => c.addEventListener("change", () => {
    showProtocols();
    load(1);
  }));
  if (owner) {
    owner.addEventListener("change", () => {
      load(1);
      showOwner();
    });
  }
  if (clear) {
    clear.addEventListener("click", (event) => {
      event.preventDefault();
      search.value = "";
      status.value = "all";
      choices.forEach((c) => { c.checked = false; });
      showProtocols();
      load(1);
    });
  }

  function sortBy(key, direction) {
    state.sortBy = key;
    state.direction = direction || SORTS[key].first;
    load(1);
  }
  for (const button of $$("button.sort-header", list)) {
    button.addEventListener("click", () => {
      const key = button.dataset.sort;
      const flip = state.direction === "asc" ? "desc" : "asc";
      sortBy(key, key === state.sortBy ? flip : null);
    });
  }
  if (sortSelect) sortSelect.addEventListener("change", () => sortBy(sortSelect.value));
  if (directionButton) {
    directionButton.addEventListener("click", () =>
      sortBy(state.sortBy, state.direction === "asc" ? "desc" : "asc"));
  }
  holder.addEventListener("click", (event) => {
    const link = event.target.closest("a[data-page]");
    if (!link || event.ctrlKey || event.metaKey || event.shiftKey || event.button !== 0) return;
    event.preventDefault();
    load(Number(link.dataset.page)).then(toTop);
  });

  showProtocols();
  showState();
  window.UserListLoader = { load, query, reload: () => load(state.page) };
})();
