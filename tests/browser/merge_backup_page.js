// The merge page of backups sent in parts, against the real tarvocore: on the desktop run a real
// archive cut in three parts is chosen (in a shuffled order) and joined, the link downloads the
// very archive once and is refused the second time, a lone second part is refused with the
// lists of parts and a part chosen twice under two names is refused naming both; on the phone the page and its refusal of no chosen file are seen. The upload
// carries the CSRF token.
"use strict";
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest } = require("./harness");

const fetched = (page, url) => page.evaluate(async (u) => {
  const r = await fetch(u);
  const bytes = new Uint8Array(await r.arrayBuffer());
  return { status: r.status, type: r.headers.get("content-type"),
    disposition: r.headers.get("content-disposition"), bytes: Array.from(bytes) };
}, url);

async function join(page, files) {
  const before = await page.$eval("#merge-form", (f) => Number(f.dataset.done || 0));
  if (files.length) await (await page.$("#merge-files")).uploadFile(...files);
  await page.click("#merge-submit");
  await page.waitForFunction((n) => Number(document.querySelector("#merge-form").dataset.done || 0) > n, {}, before);
  return page.$eval("#merge-reply .alert", (a) => ({
    kind: [...a.classList].find((c) => c.startsWith("alert-") && c !== "alert").slice(6), text: a.textContent }));
}

pageTest("merge_backup", async (panel) => {
  const work = panel.sys("/tmp/parts");
  fs.mkdirSync(work, { recursive: true });
  fs.writeFileSync(path.join(work, "data.txt"), "x".repeat(200000) + Math.random());
  const archive = path.join(work, "manual_backup_20250301_043000.tar.gz");
  execFileSync("tar", ["-czf", archive, "-C", work, "data.txt"]);
  const bytes = fs.readFileSync(archive);
  const third = Math.ceil(bytes.length / 3);
  const parts = [1, 2, 3].map((n) => {
    const file = `${archive}.part${n}`;
    fs.writeFileSync(file, bytes.subarray((n - 1) * third, n * third));
    return file;
  });

  await panel.eachView(async (page, view) => {
    await panel.signInAsAdmin(page);
    const csrf = await page.$eval('meta[name="csrf-token"]', (m) => m.content);
    const posted = [];
    page.on("request", (r) => {
      if (r.method() === "POST") posted.push(r.headers()["x-csrftoken"] || "");
    });
    await panel.goto(page, "/margebacktel");
    assert.equal(await page.$eval("#merge-title", (t) => t.textContent), "Join a backup sent in parts");
    if (view.name !== "phone") {
      assert.deepEqual(await join(page, [parts[2], parts[0], parts[1]]),
        { kind: "success", text: "The archive is joined and checked. Download it now: the link works once." });
      assert.equal(await page.$$eval("#merge-chosen li", (l) => l.length), 3);
      const href = await page.$eval("#merge-download", (a) => a.href);
      assert.match(href, /\/download_temp\/[0-9a-f-]{36}$/);
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "joined");
      const file = await fetched(page, href);
      assert.equal(file.status, 200);
      assert.equal(file.type, "application/gzip");
      assert.equal(file.disposition, "attachment; filename=manual_backup_20250301_043000.tar.gz");
      assert.ok(Buffer.from(file.bytes).equals(bytes), "the joined archive is the original");
      panel.allowStatus(page, 404, "/download_temp/");
      assert.equal((await fetched(page, href)).status, 404, "the link works once");
      panel.allowStatus(page, 400, "/margebacktel");
      assert.deepEqual(await join(page, [parts[1]]),
        { kind: "danger", text: "Missing parts. Expected: [1], Found: [2]" });
      assert.equal(await page.$eval("#merge-download", (a) => a.classList.contains("d-none")), true);
      // The second part chosen twice, under two names: refused, naming both, with no link.
      const again = `${archive}.part02`;
      fs.copyFileSync(parts[1], again);
      const base = path.basename(archive);
      assert.deepEqual(await join(page, [parts[0], parts[1], again]),
        { kind: "danger", text: `Part 2 is given twice: ${base}.part2 and ${base}.part02` });
      assert.equal(await page.$eval("#merge-download", (a) => a.classList.contains("d-none")), true);
      assert.equal(await page.$$eval("#merge-chosen li", (l) => l.length), 3);
    } else {
      assert.deepEqual(await join(page, []), { kind: "warning", text: "Choose the part files first." });
      await panel.expectInViewport(page, "#merge-submit");
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "empty");
    }
    assert.deepEqual(posted.filter((token) => token !== csrf), [], "the upload carries the token");
  });
});
