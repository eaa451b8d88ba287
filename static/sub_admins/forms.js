// The sub-admin forms: on both the add dialog and the edit page, a notice while no server is
// ticked and the traffic quota read-only under pay as you go; the add dialog (its wallet fields only for pay-as-you-go, one post at a time) and the delete and reset-usage forms of the cards, each
// sent only after the admin confirms it. The forms are plain posts: the panel answers with a
// message on this page.
(function () {
  "use strict";

  // A form's "no server allowed" notice, shown while none of its server boxes is ticked.
  for (const notice of document.querySelectorAll(".sa-no-server-notice")) {
    const form = notice.closest("form");
    const boxes = () => form.querySelectorAll('input[name="allowed_servers"]');
    const sync = () => notice.classList.toggle("d-none", [...boxes()].some((b) => b.checked));
    form.addEventListener("change", (event) => {
      if (event.target.name === "allowed_servers") sync();
    });
    form.addEventListener("reset", () => setTimeout(sync));
    sync();
  }

  // A form's traffic quota while its plan is pay as you go: the wallet pays the traffic and no
  // quota applies, so the field is read-only (its value is kept) and says why.
  for (const form of document.querySelectorAll("form")) {
    const mode = form.elements.allocation_mode;
    const quota = form.elements.total_usage_quota_gb;
    if (!mode || !quota) continue;
    const sync = () => {
      const credit = mode.value === "credit";
      quota.readOnly = credit;
      quota.classList.toggle("bg-body-secondary", credit);
      for (const note of form.querySelectorAll(".sa-quota-off")) note.classList.toggle("d-none", !credit);
      for (const rule of form.querySelectorAll(".sa-quota-rule")) rule.classList.toggle("d-none", credit);
      const off = form.querySelector(".sa-quota-off");
      if (off) {
        if (!off.id) off.id = `${quota.id}-off`;
        if (credit) quota.setAttribute("aria-describedby", off.id);
        else quota.removeAttribute("aria-describedby");
      }
    };
    mode.addEventListener("change", sync);
    form.addEventListener("reset", () => setTimeout(sync));
    sync();
  }

  const addForm = document.getElementById("add-sub-admin-form");
  if (addForm) {
    const mode = addForm.elements.allocation_mode;
    const showCredit = () => {
      for (const field of addForm.querySelectorAll(".sa-add-credit")) {
        field.classList.toggle("d-none", mode.value !== "credit");
      }
    };
    mode.addEventListener("change", showCredit);
    showCredit();
    const modal = document.getElementById("add-sub-admin-modal");
    modal.addEventListener("shown.bs.modal", () => addForm.elements.username.focus());
    addForm.addEventListener("submit", () => {
      document.getElementById("sa-add-submit").disabled = true;
    });
  }

  const confirmModal = document.getElementById("sub-admin-confirm-modal");
  const grid = document.getElementById("sub-admin-grid");
  if (!confirmModal || !grid || !window.bootstrap) return;
  const dialog = bootstrap.Modal.getOrCreateInstance(confirmModal);
  const yes = document.getElementById("sub-admin-confirm-yes");
  let pending = null;

  // The cards are refilled by the filters: one listener on the grid serves them all.
  grid.addEventListener("submit", (event) => {
    const form = event.target.closest("form[data-confirm]");
    if (!form) return;
    event.preventDefault();
    pending = form;
    document.getElementById("sub-admin-confirm-title").textContent = form.dataset.confirmTitle || "Are you sure?";
    document.getElementById("sub-admin-confirm-body").textContent = form.dataset.confirm;
    yes.textContent = form.dataset.confirmButton || "Confirm";
    yes.className = form.classList.contains("sub-admin-delete-form") ? "btn btn-danger" : "btn btn-warning";
    dialog.show();
  });
  confirmModal.addEventListener("hidden.bs.modal", () => {
    pending = null;
  });
  yes.addEventListener("click", () => {
    if (!pending) return;
    const form = pending;
    yes.disabled = true;
    for (const button of form.querySelectorAll("button")) button.disabled = true;
    form.submit();
  });
})();
