// Drives the plugin editor pages in headless Chromium.
//   node plugin_pages.mjs <client dir> <chromium> <cases.json>
// cases.json: {"origin": "http://127.0.0.1:<port>", and any of
//   "cases": [{"path", "code", "submitType", "noParameterCode", "noParameterError"}],
//   "reach": {"path", "code"}: a plugin that tries to reach out of its test,
//   "failing": [{"path", "code", "shows", "watchMs"}]: plugins whose test must
//     not pass, the page they are tested on, the words their test ends with,
//     and how long the page is watched at least,
//   "drafts": {"path", "starter", "storedPath", "storedCode"}: a new plugin's
//     page with its starter code, and a stored plugin's page with its code}.
// Each page is shown in an iframe of a same-origin parent page (answered by
// request interception), so the messages it sends can be read there.
// Prints one line per failed check and exits 1 when any failed.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const [clientDir, chromiumPath, casesPath] = process.argv.slice(2);
const require = createRequire(path.resolve(clientDir, "package.json"));
const { chromium } = require("playwright-core");
const { origin, cases, reach, failing, drafts } = JSON.parse(readFileSync(casesPath, "utf8"));

const failures = [];
const check = (label, ok, detail) => {
  if (!ok) failures.push(`${label}: ${detail}`);
};
// Whether the promise settles within `ms`; a page whose thread is held never answers.
const answersWithin = (promise, ms) =>
  Promise.race([promise.then(() => true, () => true), new Promise((resolve) => setTimeout(resolve, ms, false))]);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const parentUrl = (page) => `${origin}/__parent.html?page=${encodeURIComponent(page)}`;

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});

// A context whose parent page holds the editor page it is opened with.
async function openContext() {
  const context = await browser.newContext();
  const outside = [];
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.origin === origin && url.pathname === "/__parent.html") {
      return route.fulfill({
        contentType: "text/html",
        body: `<!DOCTYPE html><html><body style="margin:0">
<iframe id="editor" src="${url.searchParams.get("page").replace(/[&"<]/g, (c) => `&#${c.charCodeAt(0)};`)}"
  style="width:1000px;height:700px;border:0"></iframe>
<script>window.received = []; window.addEventListener("message", (e) => window.received.push({origin: e.origin, data: e.data}));</script>
</body></html>`,
      });
    }
    if (url.origin !== origin && url.protocol !== "data:" && url.protocol !== "blob:") {
      outside.push(url.href);
      return route.abort();
    }
    return route.continue();
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  const finish = async (label) => {
    check(label, outside.length === 0, `requests left the origin: ${outside.join(", ")}`);
    check(label, pageErrors.length === 0, `page errors: ${pageErrors.join(" | ")}`);
    await answersWithin(context.close(), 30000);
  };
  return { page, finish };
}

// The editor frame of the parent page, once its editor is up.
async function editorFrame(page) {
  const frame = await (await page.waitForSelector("#editor")).contentFrame();
  await frame.waitForFunction(() => window.pluginEditor !== undefined, null, { timeout: 60000 });
  return frame;
}

const editorText = (frame) => frame.evaluate(() => window.pluginEditor.getValue());
const setCode = (frame, code) => frame.evaluate((c) => window.pluginEditor.getModel().setValue(c), code);
const text = (frame, selector) => frame.$eval(selector, (e) => e.textContent);
// Clicks Test and waits for its answer: the result window's text.
async function runTest(frame) {
  await frame.click("#test-btn");
  await frame.waitForFunction(() => !document.getElementById("test-btn").disabled, null, { timeout: 30000 });
  return text(frame, "#result-window");
}

// Runs one part; what it throws is a failure of that part.
async function step(label, body) {
  try {
    await body(label);
  } catch (error) {
    failures.push(`${label}: ${error?.stack ?? error}`);
  }
}

try {
  for (const c of cases ?? []) {
    const label = c.path;
    const { page, finish } = await openContext();
    await page.goto(parentUrl(c.path));
    const frame = await editorFrame(page);

    const submitDisabled = () => frame.$eval("#submit-btn", (e) => e.disabled);
    const received = () => page.evaluate(() => window.received);

    // The editor takes its text once its model is ready: wait for it, then compare.
    const shown = await frame
      .waitForFunction((code) => window.pluginEditor.getValue() === code, c.code, { timeout: 30000 })
      .then(() => true, () => false);
    check(label, shown, "the editor does not show the stored code unchanged: " + JSON.stringify(await editorText(frame)));
    check(label, (await text(frame, "#result-window")) === "Ready to test...", "result window does not start ready");
    check(label, await submitDisabled(), "Submit is enabled before a test");

    const passed = await runTest(frame);
    check(label, passed.startsWith("Running validation tests...") && passed.endsWith("All Tests Passed!"),
          `test of the given code did not pass: ${JSON.stringify(passed)}`);
    check(label, passed.includes("Ran in this browser") &&
                 passed.includes("The engine runs plugins without a page (no document, no window)"),
          `a pass does not say where it ran: ${JSON.stringify(passed)}`);
    check(label, (await text(frame, "#status-icon")) === "\u2713", "no \u2713 after a passing test");
    check(label, !(await submitDisabled()), "Submit stays disabled after a passing test");

    await frame.click("#submit-btn");
    await page.waitForFunction(() => window.received.length > 0);
    const [submitted] = await received();
    check(label, submitted.origin === origin && submitted.data.type === c.submitType && submitted.data.code === c.code,
          `submit message ${JSON.stringify(submitted)}`);

    // An edit tells the parent and takes back the permission to submit.
    await setCode(frame, c.noParameterCode);
    const afterEdit = await received();
    const change = afterEdit[afterEdit.length - 1];
    check(label, change.data.type === "code_change" && change.data.code === c.noParameterCode,
          `edit message ${JSON.stringify(change)}`);
    check(label, await submitDisabled(), "Submit stays enabled after an edit");
    check(label, (await text(frame, "#status-icon")) === "", "the status mark is not cleared by an edit");

    const failed = await runTest(frame);
    check(label, failed.endsWith("Validation Error: " + c.noParameterError),
          `failing test wrote ${JSON.stringify(failed)}`);
    check(label, (await text(frame, "#status-icon")) === "\u2717", "no \u2717 after a failing test");
    check(label, await submitDisabled(), "Submit is enabled after a failing test");

    // Escape typed into the editor asks the page around it to close it.
    await frame.evaluate(() => window.pluginEditor.focus());
    await frame.press(".monaco-editor textarea", "Escape");
    const closed = await page
      .waitForFunction(() => window.received.some((m) => m.data.type === "close"), null, { timeout: 10000 })
      .then(() => true, () => false);
    check(label, closed, "Escape in the editor does not ask to close it");
    await finish(label);
  }

  // A tested plugin reaches nothing: the caller checks the engine afterwards.
  if (reach) await step(`${reach.path}: a plugin reaching out`, async (label) => {
    const { page, finish } = await openContext();
    await page.goto(parentUrl(reach.path));
    const frame = await editorFrame(page);
    await setCode(frame, reach.code);
    const before = (await page.evaluate(() => window.received)).length;
    const ran = await answersWithin(runTest(frame), 40000);
    check(label, ran, "the test did not end");
    if (ran) {
      check(label, (await text(frame, "#status-icon")) === "\u2713",
            `the plugin's test did not run through: ${JSON.stringify(await text(frame, "#result-window"))}`);
      const messages = (await page.evaluate(() => window.received)).slice(before);
      check(label, messages.length === 0, `the test posted to the page around: ${JSON.stringify(messages)}`);
      check(label, page.url() === parentUrl(reach.path), `the page around was navigated to ${page.url()}`);
      check(label, !frame.isDetached(), "the editor left the page around");
    }
    await finish(label);
  });

  // Plugins whose test must not pass, tested one after the other, on one page
  // as long as the path stays. From the click on, the page is probed every
  // 250 ms and answers each probe within 1 s, until the test has ended and at
  // least the row's watchMs have passed: a plugin that held the page for more
  // than a second fails. Each test ends saying why, with no pass, and Submit
  // stays disabled. The 30 s for a test to end only leave room for a slow
  // machine, where a click and its answers take seconds.
  let open = null;
  for (const row of failing ?? []) {
    await step(`${row.path}: ${row.shows}`, async (label) => {
      if (open?.path !== row.path) {
        if (open) await open.finish(open.label);
        open = { path: row.path, label, ...(await openContext()) };
        await open.page.goto(parentUrl(row.path));
        open.frame = await editorFrame(open.page);
      }
      const { frame } = open;
      await setCode(frame, row.code);
      const clicked = Date.now();
      const since = () => Date.now() - clicked;
      const clickAnswered = await answersWithin(frame.click("#test-btn"), 30000);
      check(label, clickAnswered, "the page does not answer a click on Test");
      if (!clickAnswered) return;
      let ended = false;
      for (let at = 0; ; at += 250) {
        await sleep(Math.max(0, at - since()));
        const sent = since();
        const probe = frame.evaluate(() => !document.getElementById("test-btn").disabled);
        const answered = await answersWithin(probe.then((done) => { ended = done; }), 1000);
        if (!answered) {
          check(label, false, `the page did not answer within 1 s a probe ${sent} ms after the click`);
          return;
        }
        if (ended && since() >= row.watchMs) break;
        if (since() > 30000) break;
      }
      const shown = await text(frame, "#result-window");
      check(label, ended, `the test had not ended 30 s after the click: ${JSON.stringify(shown.slice(-600))}`);
      if (!ended) return;
      check(label, shown.includes(row.shows) && !shown.includes("All Tests Passed!"),
            `the test ended with ${JSON.stringify(shown.slice(-600))}`);
      check(label, (await text(frame, "#status-icon")) === "\u2717", "no \u2717 after the test");
      check(label, await frame.$eval("#submit-btn", (e) => e.disabled), "Submit is enabled after the test");
      // The test's frame is gone; the one ready for the next test stays.
      check(label, frame.childFrames().length === 1, `${frame.childFrames().length} test frames after the test`);
    });
  }
  if (open) await open.finish(open.label);

  // Unsaved code stays through a reload and a close of the editor, per plugin,
  // until it is discarded or saved.
  if (drafts) await step(`${drafts.path}: unsaved code`, async (label) => {
    const { page, finish } = await openContext();
    const draft = drafts.starter.replace("My Effect", "My Draft");
    await page.goto(parentUrl(drafts.path));
    let frame = await editorFrame(page);
    // Undefined where the button is missing.
    const discardDisabled = () => frame.$eval("#discard-btn", (e) => e.disabled).catch(() => undefined);
    check(label, (await editorText(frame)) === drafts.starter, "the page does not start from its starter code");
    check(label, (await discardDisabled()) === true, "Discard changes is enabled with nothing to discard");
    await setCode(frame, draft);

    await page.reload();
    frame = await editorFrame(page);
    check(label, (await editorText(frame)) === draft, "a reload drops the unsaved code");
    check(label, (await text(frame, "#result-window")).includes("Your unsaved changes are back"),
          "a kept draft is not said to be back");
    check(label, (await discardDisabled()) === false, "Discard changes is disabled with a draft shown");

    await frame.evaluate(() => window.pluginEditor.focus());
    await frame.press(".monaco-editor textarea", "Escape");
    await page.waitForFunction(() => window.received.some((m) => m.data.type === "close"));
    await page.evaluate(() => {
      const closed = document.getElementById("editor");
      const reopened = closed.cloneNode();
      closed.remove();
      document.body.appendChild(reopened);
    });
    frame = await editorFrame(page);
    check(label, (await editorText(frame)) === draft, "closing the editor drops the unsaved code");

    await page.goto(parentUrl(drafts.storedPath));
    frame = await editorFrame(page);
    check(label, (await editorText(frame)) === drafts.storedCode, "another plugin's editor shows this one's draft");

    await page.goto(parentUrl(drafts.path));
    frame = await editorFrame(page);
    await frame.click("#discard-btn");
    check(label, (await editorText(frame)) === drafts.starter, "Discard changes does not bring the saved code back");
    await page.reload();
    frame = await editorFrame(page);
    check(label, (await editorText(frame)) === drafts.starter, "a discarded draft comes back");

    // Once the page around has saved the code, a new plugin starts from the starter again.
    await setCode(frame, draft);
    await page.evaluate((code) => document.getElementById("editor").contentWindow.postMessage(
      { type: "saved", code }, location.origin), draft);
    await frame.waitForFunction(() => document.getElementById("discard-btn").disabled, null, { timeout: 10000 })
      .catch(() => check(label, false, "the saved code is still held as a draft"));
    await page.reload();
    frame = await editorFrame(page);
    check(label, (await editorText(frame)) === drafts.starter, "saved code comes back as a draft");
    await finish(label);
  });
} finally {
  await answersWithin(browser.close(), 30000);
}
for (const f of failures) console.log(f);
process.exit(failures.length ? 1 : 0);
