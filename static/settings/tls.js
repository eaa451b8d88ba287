// The panel's TLS certificate in the server settings view: a certificate and key file pair
// uploaded as a multipart form (/upload_ssl), the uploaded pair removed (/remove_manual_ssl) or
// the automatic certificate with its renewal (/remove_letsencrypt), each removal confirmed
// first. Every change restarts the panel a few seconds after its reply; the certificate name is
// read back from the settings.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  if (!window.ServerSettings) return;
  const { wire, run, text } = window.ServerSettings;

  const form = $("#set-tls-form");
  const cert = $("#set-tls-cert");
  const key = $("#set-tls-key");
  const fill = (s) => { $("#set-tls-name").textContent = text(s.ssl_domain) || "–"; };

  wire(form, {
    check: () => (cert.files.length && key.files.length ? "" : "Both certificate and key files are required"),
    post: () => {
      const files = new FormData();
      files.append("cert_file", cert.files[0], cert.files[0].name);
      files.append("key_file", key.files[0], key.files[0].name);
      return Panel.postForm("/upload_ssl", files);
    },
    progress: "Checking and installing the pair…",
    fill,
    done: () => {
      cert.value = "";
      key.value = "";
    },
  });

  function removal(button, url, asked) {
    button.addEventListener("click", () => run(form, {
      asked, fill, progress: "Removing…", post: () => Panel.sendJson("POST", url),
    }));
  }

  removal($("#set-tls-remove-manual"), "/remove_manual_ssl", { title: "Remove the uploaded certificate",
    text: "The uploaded certificate and key are deleted and the panel restarts. It then serves a domain certificate if it has one, else plain HTTP.",
    action: "Remove and restart" });
  removal($("#set-tls-remove-auto"), "/remove_letsencrypt", { title: "Remove the automatic certificate",
    text: "The certificate pair and its automatic renewal are deleted and the panel restarts. It then serves a domain certificate if it has one, else plain HTTP.",
    action: "Remove and restart" });
})();
