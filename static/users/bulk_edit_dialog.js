// The bulk extension dialog: days and gigabytes added to every user of the viewer's own, the
// reply told in the dialog and as a notice, and the list's current page loaded again.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#bulk-edit-modal");
  if (!modal || !window.UserRows) return;
  const form = $("#bulk-edit-form", modal);
  const result = $("#bulk-edit-result", modal);
  const submit = $("#bulk-edit-submit", modal);

  function say(kind, text) {
    result.className = `alert mt-3 mb-0 alert-${kind}`;
    result.textContent = text;
  }

  modal.addEventListener("show.bs.modal", () => {
    form.reset();
    result.classList.add("d-none");
  });

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const days = $("#bulk-edit-days", form).value.trim();
    const data = $("#bulk-edit-data", form).value.trim();
    submit.disabled = true;
    const reply = await UserRows.send(() => Panel.postJson(form.getAttribute("action"),
      { days_to_add: days, data_to_add: data }));
    submit.disabled = false;
    if (!UserRows.succeeded(reply)) {
      say("danger", UserRows.failure(reply));
      return;
    }
    // A run that stopped part of the way tells what it stored and why it stopped.
    const kind = UserRows.partly(reply) ? "warning" : "success";
    say(kind, reply.body.message);
    UserRows.notify(kind, reply.body.message);
    UserRows.changed();
    if (window.UserListLoader) window.UserListLoader.reload();
    bootstrap.Modal.getOrCreateInstance(modal).hide();
  });
})();
