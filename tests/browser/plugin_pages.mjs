// Drives the plugin editor pages in headless Chromium.
//   node plugin_pages.mjs <client dir> <chromium> <cases.json>
// cases.json: {"origin": "http://127.0.0.1:<port>", "cases": [{"path", "code",
// "submitType", "noParameterCode", "noParameterError"}]}.
// Each page is shown in an iframe of a same-origin parent page (answered by
// request interception), so the messages it sends can be read there.
// Prints one line per failed check and exits 1 when any failed.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const [clientDir, chromiumPath, casesPath] = process.argv.slice(2);
const require = createRequire(path.resolve(clientDir, "package.json"));
const { chromium } = require("playwright-core");
const { origin, cases } = JSON.parse(readFileSync(casesPath, "utf8"));

const failures = [];
const check = (label, ok, detail) => {
  if (!ok) failures.push(`${label}: ${detail}`);
};

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  for (const c of cases) {
    const label = c.path;
    const context = await browser.newContext();
    const outside = [];
    await context.route("**/*", (route) => {
      const url = route.request().url();
      if (url === `${origin}/__parent.html`) {
        return route.fulfill({
          contentType: "text/html",
          body: `<!DOCTYPE html><html><body style="margin:0">
<iframe id="editor" src="${c.path}" style="width:1000px;height:700px;border:0"></iframe>
<script>window.received = []; window.addEventListener("message", (e) => window.received.push({origin: e.origin, data: e.data}));</script>
</body></html>`,
        });
      }
      if (!url.startsWith(origin + "/") && !url.startsWith("data:") && !url.startsWith("blob:")) {
        outside.push(url);
        return route.abort();
      }
      return route.continue();
    });
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.goto(`${origin}/__parent.html`);
    const frame = await (await page.waitForSelector("#editor")).contentFrame();
    await frame.waitForFunction(() => window.pluginEditor !== undefined, null, { timeout: 60000 });

    const text = (selector) => frame.$eval(selector, (e) => e.textContent);
    const submitDisabled = () => frame.$eval("#submit-btn", (e) => e.disabled);
    const received = () => page.evaluate(() => window.received);

    // The editor takes its text once its model is ready: wait for it, then compare.
    const shown = await frame
      .waitForFunction((code) => window.pluginEditor.getValue() === code, c.code, { timeout: 30000 })
      .then(() => true, () => false);
    check(label, shown, "the editor does not show the stored code unchanged: " +
          JSON.stringify(await frame.evaluate(() => window.pluginEditor.getValue())));
    check(label, (await text("#result-window")) === "Ready to test...", "result window does not start ready");
    check(label, await submitDisabled(), "Submit is enabled before a test");

    await frame.click("#test-btn");
    const passed = await text("#result-window");
    check(label, passed.startsWith("Running validation tests...") && passed.endsWith("All Tests Passed!"),
          `test of the given code did not pass: ${JSON.stringify(passed)}`);
    check(label, passed.includes("Ran in this browser. The engine runs plugins without a page (no document, no window)"),
          `a pass does not say where it ran: ${JSON.stringify(passed)}`);
    check(label, (await text("#status-icon")) === "\u2713", "no \u2713 after a passing test");
    check(label, !(await submitDisabled()), "Submit stays disabled after a passing test");

    await frame.click("#submit-btn");
    await page.waitForFunction(() => window.received.length > 0);
    const [submitted] = await received();
    check(label, submitted.origin === origin && submitted.data.type === c.submitType && submitted.data.code === c.code,
          `submit message ${JSON.stringify(submitted)}`);

    // An edit tells the parent and takes back the permission to submit.
    await frame.evaluate((code) => window.pluginEditor.getModel().setValue(code), c.noParameterCode);
    const afterEdit = await received();
    const change = afterEdit[afterEdit.length - 1];
    check(label, change.data.type === "code_change" && change.data.code === c.noParameterCode,
          `edit message ${JSON.stringify(change)}`);
    check(label, await submitDisabled(), "Submit stays enabled after an edit");
    check(label, (await text("#status-icon")) === "", "the status mark is not cleared by an edit");

    await frame.click("#test-btn");
    const failed = await text("#result-window");
    check(label, failed.endsWith("Validation Error: " + c.noParameterError),
          `failing test wrote ${JSON.stringify(failed)}`);
    check(label, (await text("#status-icon")) === "\u2717", "no \u2717 after a failing test");
    check(label, await submitDisabled(), "Submit is enabled after a failing test");

    // Escape typed into the editor asks the page around it to close it.
    await frame.evaluate(() => window.pluginEditor.focus());
    await frame.press(".monaco-editor textarea", "Escape");
    const closed = await page
      .waitForFunction(() => window.received.some((m) => m.data.type === "close"), null, { timeout: 10000 })
      .then(() => true, () => false);
    check(label, closed, "Escape in the editor does not ask to close it");

    check(label, outside.length === 0, `requests left the origin: ${outside.join(", ")}`);
    check(label, pageErrors.length === 0, `page errors: ${pageErrors.join(" | ")}`);
    await context.close();
  }
} finally {
  await browser.close();
}
for (const f of failures) console.log(f);
process.exit(failures.length ? 1 : 0);
