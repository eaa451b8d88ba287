// The sub-admin forms: on both the add dialog and the edit page, a notice while no server is
// ticked and the traffic quota read-only under pay as you go; the add dialog (its wallet fields
// only for pay-as-you-go, and sent only then) and the delete and reset-usage forms of the cards,
// each sent only after the admin confirms it. The add dialog and the edit page post from here,
// one post at a time: the panel decides, and a refusal is told beside the field it names (the
// dialog stays open, every entry as typed) until that field is edited; a stored post opens the
// page the panel names, which says so.
(function () {
  "use strict";

  // Adds `id` to the ids that describe `field`, or takes it away.
  function describedBy(field, id, on) {
    const ids = (field.getAttribute("aria-describedby") || "").split(/\s+/)
      .filter((one) => one && one !== id);
    if (on) ids.unshift(id);
    if (ids.length) field.setAttribute("aria-describedby", ids.join(" "));
    else field.removeAttribute("aria-describedby");
  }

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
        describedBy(quota, off.id, credit);
      }
    };
    mode.addEventListener("change", sync);
    form.addEventListener("reset", () => setTimeout(sync));
    sync();
  }

  // ---- Posting a form, and its refusal beside the field ----

  function formAlert(form) {
    return form.querySelector(".sa-form-alert");
  }

  function clearFieldRefusal(field) {
    if (field.getAttribute("aria-invalid") !== "true") return;
    field.classList.remove("is-invalid");
    field.removeAttribute("aria-invalid");
    const message = document.getElementById(`${field.id}-error`);
    if (!message) return;
    message.textContent = "";
    describedBy(field, message.id, false);
  }

  function clearRefusals(form) {
    for (const field of form.querySelectorAll('[aria-invalid="true"]')) clearFieldRefusal(field);
    const alert = formAlert(form);
    alert.textContent = "";
    alert.classList.add("d-none");
  }

  function sayOnForm(form, text) {
    const alert = formAlert(form);
    alert.textContent = text;
    alert.classList.remove("d-none");
    alert.scrollIntoView({ block: "nearest" });
  }

  // The refusal beside the field it names; one of the form as a whole, or of a field the form
  // does not show, above the form.
  function showRefusal(form, name, text) {
    const field = name ? form.elements.namedItem(name) : null;
    const message = field instanceof HTMLElement && field.id
      ? document.getElementById(`${field.id}-error`) : null;
    if (!message || field.disabled || field.getClientRects().length === 0) {
      sayOnForm(form, text);
      return;
    }
    field.classList.add("is-invalid");
    field.setAttribute("aria-invalid", "true");
    message.textContent = text;
    describedBy(field, message.id, true);
    field.focus();
    field.scrollIntoView({ block: "center" });
  }

  // Posts `form` through the panel's request (its token, marked as a script's) and asks for
  // JSON; the submit button is off while the post runs. data-answers counts the answers told.
  function postFromHere(form, submit) {
    form.addEventListener("input", (event) => clearFieldRefusal(event.target));
    form.addEventListener("change", (event) => clearFieldRefusal(event.target));
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (submit.disabled) return;
      clearRefusals(form);
      submit.disabled = true;
      form.setAttribute("aria-busy", "true");
      try {
        const reply = await Panel.postForm(form.action, form);
        const body = reply.body;
        if (body && typeof body === "object" && body.success === true) {
          window.location.assign(body.redirect || window.location.href);
          return;
        }
        if (body && typeof body === "object" && typeof body.message === "string") {
          showRefusal(form, body.field, body.message);
        } else if (reply.url && new URL(reply.url).pathname !== new URL(form.action).pathname) {
          // Sent elsewhere (a session that ended goes to the login page).
          window.location.assign(reply.url);
          return;
        } else {
          sayOnForm(form, `The panel answered with status ${reply.status}; your entries are kept.`);
        }
      } catch {
        sayOnForm(form, "The panel did not answer, so this may not be saved; your entries are kept.");
      }
      submit.disabled = false;
      form.removeAttribute("aria-busy");
      form.dataset.answers = String(Number(form.dataset.answers || 0) + 1);
    });
  }

  const addForm = document.getElementById("add-sub-admin-form");
  if (addForm) {
    const mode = addForm.elements.allocation_mode;
    // The wallet fields belong to pay as you go: hidden and not sent under the quota plan.
    const showCredit = () => {
      const credit = mode.value === "credit";
      for (const block of addForm.querySelectorAll(".sa-add-credit")) {
        block.classList.toggle("d-none", !credit);
        for (const field of block.querySelectorAll("input")) {
          field.disabled = !credit;
          if (!credit) clearFieldRefusal(field);
        }
      }
    };
    mode.addEventListener("change", showCredit);
    addForm.addEventListener("reset", () => setTimeout(showCredit));
    showCredit();
    const modal = document.getElementById("add-sub-admin-modal");
    modal.addEventListener("shown.bs.modal", () => addForm.elements.username.focus());
    if (window.Panel) postFromHere(addForm, document.getElementById("sa-add-submit"));
  }

  const editForm = document.getElementById("edit-sub-admin-form");
  if (editForm && window.Panel) postFromHere(editForm, document.getElementById("edit-sub-admin-save"));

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
