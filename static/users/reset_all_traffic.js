// The reset of all traffic of a group (templates/users/_reset_all_traffic_dialog.html): posts the
// chosen group to the reset route, tells the result, and reloads the list's rows and figures.
(function () {
  "use strict";

  const form = document.getElementById("reset-all-traffic-form");
  if (!form) return;
  const modal = document.getElementById("reset-all-traffic-modal");
  const submit = document.getElementById("reset-all-traffic-submit");
  const result = document.getElementById("reset-all-traffic-result");
  const group = document.getElementById("reset-all-traffic-group");
  const LABEL = submit.textContent;
  let running = false;

  function say(kind, text) {
    result.className = `alert mt-3 mb-0 alert-${kind}`;
    result.textContent = text;
  }

  function reloadList() {
    if (window.UserListLoader) {
      const page = Number(new URLSearchParams(location.search).get("page")) || 1;
      window.UserListLoader.load(page);
    }
    if (window.UserRows) window.UserRows.changed();
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (running) return;
    running = true;
    submit.disabled = true;
    submit.textContent = "Resetting…";
    result.classList.add("d-none");
    // A sub-admin's own users are reset whatever it names.
    const data = { admin_id: group ? group.value : "mine" };
    let reply;
    try {
      reply = await Panel.postJson(form.dataset.url, data);
    } catch {
      reply = { ok: false, status: 0, body: null };
    }
    running = false;
    submit.disabled = false;
    submit.textContent = LABEL;
    const body = reply.body;
    if (reply.ok && body && typeof body === "object" && body.success) {
      bootstrap.Modal.getOrCreateInstance(modal).hide();
      if (window.UserRows) window.UserRows.notify("success", body.message);
      reloadList();
    } else if (body && typeof body === "object" && body.message) {
      say("danger", body.message);
    } else {
      say("danger", reply.status === 0
        ? "The panel could not be reached. Check the connection and try again."
        : "Your session has ended. Reload the page and sign in again.");
    }
  });

  modal.addEventListener("hidden.bs.modal", () => {
    if (!running) result.classList.add("d-none");
  });
})();
