// The add-node form: the three needed fields checked here (not empty), the rest as typed to /add_node, whose
// refusals (a name or address in use, a failed SSH login, a malformed AllowedIPs or address) show
// in the dialog; a node added closes it and is read into the list, where its installation
// progress follows.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#add-node-modal");
  if (!modal || !window.NodeList || !window.UserRows) return;
  const form = $("#add-node-form");
  const result = $("#add-node-result");
  const submit = $("#add-node-submit");
  const { postForm, load } = window.NodeList;
  const { notify, failure, succeeded } = window.UserRows;

  const say = (kind, text) => window.NodeList.say(result, kind, text);

  modal.addEventListener("show.bs.modal", () => {
    form.reset();
    for (const e of form.querySelectorAll(".is-invalid")) e.classList.remove("is-invalid");
    result.className = "alert mt-3 mb-0 d-none text-break";
    result.textContent = "";
  });
  form.addEventListener("input", (event) => event.target.classList.remove("is-invalid"));
  modal.addEventListener("shown.bs.modal", () => $("#add-node-name").focus());

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const missing = [...form.querySelectorAll("[required]")].filter((e) => !e.value.trim());
    for (const e of form.querySelectorAll("[required]")) e.classList.toggle("is-invalid", missing.includes(e));
    if (missing.length) {
      missing[0].focus();
      return;
    }
    submit.disabled = true;
    say("info", "Logging in to the server…");
    const reply = await postForm("/add_node", form);
    submit.disabled = false;
    if (succeeded(reply)) {
      bootstrap.Modal.getOrCreateInstance(modal).hide();
      notify("success", `${$("#add-node-name").value}: ${reply.body.message}`);
      await load();
    } else {
      say("danger", failure(reply));
    }
  });
})();
