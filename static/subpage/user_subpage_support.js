// The Support section of the user's subscription page: the user's tickets with their unread
// answers, a new ticket, one ticket with its replies and the reply box, and the live channel's
// news for this user. Like the rest of the page it may run sandboxed: every request names the
// user and token and sends no cookie. Stored texts are put in as text.
(function () {
  "use strict";

  const section = document.getElementById("sp-support");
  if (!section || !window.Subpage) return;
  const { el } = window.DomKit;
  const { t, token, username } = window.Subpage;
  const $ = (selector) => document.querySelector(selector);
  const enc = encodeURIComponent;
  const auth = `token=${enc(token)}&username=${enc(username)}`;
  const state = { tickets: [], open: null, wanted: null, replies: [], loads: 0, asked: 0, reads: 0, shown: 0, live: null };
  const STATUS_TONE = { open: "success", in_progress: "warning", closed: "secondary" };

  // A ticket time in the server's zone, with the zone's name.
  const when = (iso) => (iso ? window.Subpage.formatTime(iso) : "");

  const statusText = (status) => t(`status_${status}`);
  const departmentText = (department) => (`dept_${department}` in window.SubpageTexts.en
    ? t(`dept_${department}`) : department);

  async function call(url, method = "GET", data = undefined) {
    const options = { method, credentials: "omit", cache: "no-store", headers: { Accept: "application/json" } };
    if (data !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify({ ...data, token, username });
    }
    const reply = await fetch(url, options);
    const body = await reply.json().catch(() => null);
    if (!reply.ok || !body || body.success !== true) throw new Error((body && body.message) || String(reply.status));
    return body;
  }

  // ---- The list ----

  function item(ticket) {
    const unread = Number(ticket.unread_count) || 0;
    return el("button", { type: "button", class: "list-group-item list-group-item-action px-0 sp-ticket",
      "data-ticket": ticket.ticket_id },
    el("div", { class: "d-flex align-items-center gap-2" },
      el("span", { class: "fw-medium flex-grow-1 sp-value sp-ticket-subject", text: ticket.subject }),
      unread ? el("span", { class: "badge rounded-pill text-bg-danger sp-ticket-unread", title: t("new_replies"),
        text: window.Subpage.digits(unread) }) : null,
      el("span", { class: `badge text-bg-${STATUS_TONE[ticket.status] || "light"}`, text: statusText(ticket.status) })),
    el("div", { class: "small text-body-secondary" },
      el("span", { class: "font-monospace", dir: "ltr", text: ticket.ticket_id }), " · ", el("bdi", { text: when(ticket.updated_at) })));
  }

  function renderList() {
    $('[data-sp="tickets"]').replaceChildren(...state.tickets.map(item));
    const info = $("#sp-tickets-state");
    if (!state.failed) info.textContent = state.tickets.length ? "" : t("no_tickets");
    const unread = state.tickets.filter((ticket) => Number(ticket.unread_count) > 0).length;
    const badge = $("#sp-support-unread");
    badge.textContent = window.Subpage.digits(unread);
    badge.classList.toggle("d-none", unread === 0);
  }

  // Lists asked for one after another may be answered out of order: only the newest is shown.
  async function loadList() {
    const asked = ++state.asked;
    let tickets = null;
    try {
      tickets = (await call(`/api/v1/subpage/tickets?${auth}`)).tickets || [];
    } catch {
      tickets = null;
    }
    if (asked !== state.asked) return;
    if (tickets) {
      state.tickets = tickets;
      state.failed = false;
    } else {
      state.failed = true;
      $("#sp-tickets-state").textContent = t("tickets_failed");
    }
    renderList();
    state.loads += 1;
    section.dataset.loads = String(state.loads);
  }

  // ---- One ticket ----

  function bubble(reply) {
    const staff = reply.is_staff === true;
    return el("div", { class: `sp-bubble ${staff ? "sp-staff" : "sp-mine"}`, "data-reply": reply.id },
      el("div", { class: "sp-meta mb-1" }, el("span", { class: "fw-semibold", text: staff ? t("support_team") : t("you") }),
        " · ", el("bdi", { text: when(reply.created_at) })),
      el("div", { class: "sp-message", dir: "auto", text: reply.message }));
  }

  function renderTicket() {
    const ticket = state.open;
    $("#sp-ticket-detail").classList.toggle("d-none", !ticket);
    $("#sp-tickets").classList.toggle("d-none", Boolean(ticket));
    if (!ticket) return;
    $("#sp-ticket-subject").textContent = ticket.subject;
    $("#sp-ticket-id").textContent = ticket.ticket_id;
    $("#sp-ticket-department-text").textContent = departmentText(ticket.department);
    const status = $("#sp-ticket-status");
    status.className = `badge text-bg-${STATUS_TONE[ticket.status] || "light"}`;
    status.textContent = statusText(ticket.status);
    $("#sp-ticket-closed").classList.toggle("d-none", ticket.status !== "closed");
    const thread = $("#sp-ticket-replies");
    thread.replaceChildren(...state.replies.map(bubble));
    thread.scrollTop = thread.scrollHeight;
  }

  // The open ticket's room; the section names it once the channel has taken the join.
  function joinTicketRoom(ticketId) {
    delete section.dataset.ticketRoom;
    state.live.emit("join_ticket_room", { ticket_id: ticketId, username, token }, () => {
      if (state.open && state.open.ticket_id === ticketId) section.dataset.ticketRoom = ticketId;
    });
  }

  // Reads one ticket and shows it. The user's own choice (`chosen`) names the ticket wanted; a
  // live change only reads the wanted ticket again. Reads may be answered out of order and after
  // the user went back to the list: a read is shown only while its ticket is still wanted, and
  // never over a newer one.
  async function openTicket(ticketId, chosen = true) {
    if (chosen) state.wanted = ticketId;
    else if (state.wanted !== ticketId) return;
    const asked = ++state.reads;
    try {
      const body = await call(`/api/v1/subpage/tickets/${enc(ticketId)}?${auth}`);
      if (asked < state.shown || state.wanted !== ticketId) return;
      state.shown = asked;
      const previous = state.open && state.open.ticket_id;
      state.open = body.ticket;
      state.replies = body.replies || [];
      if (state.live && previous !== ticketId) joinTicketRoom(ticketId);
      $("#sp-reply-state").textContent = "";
      renderTicket();
      section.dataset.openTicket = ticketId;
      const listed = state.tickets.find((ticket) => ticket.ticket_id === ticketId);
      if (listed && listed.unread_count) loadList();
    } catch {
      if (state.wanted === ticketId) $("#sp-tickets-state").textContent = t("tickets_failed");
    } finally {
      // Every read is counted once it ends, shown or not.
      section.dataset.ticketReads = String(Number(section.dataset.ticketReads || 0) + 1);
    }
  }

  function closeTicket() {
    if (state.open && state.live) state.live.emit("leave_ticket_room", { ticket_id: state.open.ticket_id, username, token });
    state.open = null;
    state.wanted = null;
    delete section.dataset.ticketRoom;
    delete section.dataset.openTicket;
    renderTicket();
    loadList();
  }

  async function sendReply(event) {
    event.preventDefault();
    const box = $("#sp-reply-text");
    const message = box.value.trim();
    if (!message || !state.open) return;
    $("#sp-reply-send").disabled = true;
    try {
      const body = await call(`/api/v1/subpage/tickets/${enc(state.open.ticket_id)}/reply`, "POST", { message });
      box.value = "";
      if (!state.replies.some((reply) => reply.id === body.reply.id)) state.replies.push(body.reply);
      if (state.open.status === "closed") state.open.status = "open";
      renderTicket();
    } catch {
      $("#sp-reply-state").textContent = t("reply_failed");
    }
    $("#sp-reply-send").disabled = false;
  }

  // ---- A new ticket ----

  function showForm(shown) {
    $("#sp-ticket-form").classList.toggle("d-none", !shown);
    $("#sp-ticket-form-state").textContent = "";
    if (shown) {
      if (state.open || state.wanted) closeTicket();
      $("#sp-new-subject").focus();
    }
  }

  async function sendTicket(event) {
    event.preventDefault();
    const subject = $("#sp-new-subject").value.trim();
    const message = $("#sp-new-message").value.trim();
    if (!subject || !message) return;
    $("#sp-ticket-send").disabled = true;
    try {
      const body = await call("/api/v1/tickets", "POST", {
        subject, message, department: $("#sp-new-department").value });
      $("#sp-new-subject").value = "";
      $("#sp-new-message").value = "";
      showForm(false);
      await loadList();
      await openTicket(body.ticket.ticket_id);
    } catch {
      $("#sp-ticket-form-state").textContent = t("ticket_failed");
    }
    $("#sp-ticket-send").disabled = false;
  }

  // ---- Live ----

  function connectLive() {
    if (typeof io !== "function") return;
    const socket = io({ transports: ["websocket", "polling"], withCredentials: false });
    state.live = socket;
    // Joined once the channel has taken every join (their acknowledgements).
    socket.on("connect", () => {
      socket.emit("join_user_room", { username, token }, () => {
        section.dataset.live = "joined";
        // Back after a lost connection: what changed meanwhile is read again.
        if (state.rejoined) {
          loadList();
          if (state.open) openTicket(state.open.ticket_id, false);
        }
        state.rejoined = true;
      });
      if (state.open) joinTicketRoom(state.open.ticket_id);
    });
    // A new ticket, an answer or a change of one of this user's tickets.
    socket.on("ticket_notification", (data) => {
      if (state.open && data && data.ticket_id === state.open.ticket_id) {
        if (data.reply && data.reply.is_staff) openTicket(state.open.ticket_id, false);
        else if (data.new_status) {
          state.open.status = data.new_status;
          renderTicket();
        }
        return;
      }
      loadList();
    });
    socket.on("ticket_reply", (data) => {
      // An answer to the open ticket is read at once (opening it marks it seen).
      if (state.open && data && data.is_staff && data.ticket_id === state.open.ticket_id) openTicket(state.open.ticket_id, false);
    });
    const changed = (field) => (data) => {
      if (!state.open || !data || data.ticket_id !== state.open.ticket_id) return;
      state.open[field] = data[`new_${field}`];
      renderTicket();
    };
    socket.on("ticket_status_change", changed("status"));
    socket.on("ticket_department_change", changed("department"));
  }

  // ---- Wiring ----

  $("#sp-ticket-new").addEventListener("click", () => showForm(true));
  $("#sp-ticket-cancel").addEventListener("click", () => showForm(false));
  $("#sp-ticket-form").addEventListener("submit", sendTicket);
  $("#sp-reply-form").addEventListener("submit", sendReply);
  $("#sp-ticket-back").addEventListener("click", closeTicket);
  $('[data-sp="tickets"]').addEventListener("click", (event) => {
    const entry = event.target.closest("[data-ticket]");
    if (entry) openTicket(entry.dataset.ticket);
  });
  document.addEventListener("subpage:language", () => {
    renderList();
    renderTicket();
  });

  connectLive();
  loadList();
})();
