// The user list's bulk delete: every disabled user, or every user that has expired or used up
// its data, of the viewer's own users, after a confirmation. The reply shows as a notice, and the
// list is loaded again without the deleted rows (their servers are cleaned in the background).
(function () {
  "use strict";

  const holder = document.getElementById("bulk-delete");
  if (!holder || !window.UserRows) return;
  const R = window.UserRows;

  const QUESTIONS = {
    disabled: {
      title: "Delete every disabled user?",
      text: "Every disabled user of this list's owner is deleted, whatever the reason it was " +
        "disabled for, together with its devices and tickets, on the main server and every node. " +
        "This cannot be undone.",
      action: "Delete disabled users",
    },
    expired: {
      title: "Delete every expired user?",
      text: "Every user whose expiry date has passed or whose data limit is used up is deleted, " +
        "together with its devices and tickets, on the main server and every node. This cannot " +
        "be undone.",
      action: "Delete expired users",
    },
  };

  async function bulkDelete(type, button) {
    if (!(await R.confirm(QUESTIONS[type]))) return;
    button.disabled = true;
    const reply = await R.send(() => Panel.postJson(holder.dataset.url, { delete_type: type }));
    button.disabled = false;
    if (!R.succeeded(reply)) {
      R.notify("danger", R.failure(reply));
      return;
    }
    R.notify("success", reply.body.message);
    if (window.UserListLoader) await window.UserListLoader.load(1);
    R.changed();
  }

  holder.addEventListener("click", (event) => {
    const button = event.target.closest(".bulk-delete-choice");
    if (button) bulkDelete(button.dataset.deleteType, button);
  });
})();
