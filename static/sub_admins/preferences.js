// A sub-admin's own card: the support contact read from /get_sub_admin_contact and saved, and
// the calendar saved as soon as it is chosen (the page is then read again, so its dates follow).
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const card = $("#my-preferences-card");
  if (!card || !window.Panel) return;

  function say(form, kind, text) {
    const place = $(".my-reply", form);
    const alert = document.createElement("div");
    alert.className = `alert alert-${kind} py-2 px-3 mb-0 small text-break`;
    alert.textContent = text;
    place.replaceChildren(alert);
    form.dataset.replied = String(Number(form.dataset.replied || 0) + 1);
  }

  function message(reply) {
    if (reply.body && typeof reply.body === "object" && reply.body.message) return reply.body.message;
    return `The panel answered ${reply.status}.`;
  }

  async function send(form, post) {
    try {
      const reply = await post();
      const done = reply.ok && reply.body && reply.body.success === true;
      say(form, done ? "success" : "danger", message(reply));
      return done;
    } catch {
      say(form, "danger", "The panel could not be reached.");
      return false;
    }
  }

  const contactForm = $("#my-contact-form");
  const contact = $("#my-contact");
  const controls = [contact, $("button", contactForm)];

  (async () => {
    try {
      const reply = await Panel.sendJson("GET", "/get_sub_admin_contact");
      if (reply.ok && reply.body && reply.body.success) contact.value = reply.body.telegram_id || "";
      else say(contactForm, "danger", message(reply));
    } catch {
      say(contactForm, "danger", "The panel could not be reached.");
    }
    controls.forEach((c) => { c.disabled = false; });
    card.dataset.ready = "true";
  })();

  contactForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    controls.forEach((c) => { c.disabled = true; });
    if (await send(contactForm, () => Panel.postJson("/update_sub_admin_contact", { telegram_id: contact.value.trim() }))) {
      contact.value = contact.value.trim();
    }
    controls.forEach((c) => { c.disabled = false; });
  });

  const calendarForm = $("#my-calendar-form");
  calendarForm.addEventListener("submit", (event) => event.preventDefault());
  $("#my-calendar").addEventListener("change", async (event) => {
    if (await send(calendarForm, () => Panel.postJson("/save_sub_admin_calendar_system", { system: event.target.value }))) {
      setTimeout(() => location.reload(), 800);
    }
  });
})();
