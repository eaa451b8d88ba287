// The custom admin path control: saves the path and its switch as JSON and shows the reply.
(function () {
  "use strict";

  const form = document.getElementById("admin-path-form");
  if (!form) return;
  const input = document.getElementById("admin-path-input");
  const enabled = document.getElementById("admin-path-enabled");
  const save = document.getElementById("admin-path-save");
  const reply = document.getElementById("admin-path-reply");

  // Shows one message as an alert; the text is never read as markup.
  function show(kind, message, link) {
    reply.replaceChildren();
    const box = document.createElement("div");
    box.className = `alert alert-${kind} mb-0 text-break`;
    box.textContent = message;
    if (link) {
      box.append(" ");
      const a = document.createElement("a");
      a.href = link;
      a.className = "alert-link";
      a.textContent = link;
      box.append(a);
    }
    reply.append(box);
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    save.disabled = true;
    show("info", "Saving…");
    try {
      const answer = await window.Panel.postJson("/update_admin_path",
        { path: input.value, enabled: enabled.checked });
      const body = answer.body;
      if (answer.ok && body && body.success) {
        input.value = body.path;
        const home = enabled.checked ? `/${body.path}/` : "/";
        show("success", "Saved. The panel is restarting; in a few seconds it answers at", home);
      } else if (body && typeof body === "object" && body.message) {
        show("danger", body.message);
      } else if (answer.url && new URL(answer.url).pathname.endsWith("/login")) {
        show("danger", "Your session has ended. Sign in again to change this setting.");
      } else {
        show("danger", `The panel refused the change (status ${answer.status}).`);
      }
    } catch (error) {
      show("danger", "The panel could not be reached. Check the connection and try again.");
    } finally {
      save.disabled = false;
    }
  });
})();
