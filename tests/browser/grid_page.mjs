// Opens one page in headless Chromium and prints where it ended up and its DOM.
//   node grid_page.mjs <client dir> <chromium> <url>
// Prints "url: " + the final URL, then the page's HTML once loaded; exits 1 on a
// page error or a failed request.
import { createRequire } from "node:module";
import path from "node:path";

const [clientDir, chromiumPath, url] = process.argv.slice(2);
const require = createRequire(path.resolve(clientDir, "package.json"));
const { chromium } = require("playwright-core");

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const problems = [];
try {
  const page = await browser.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e}`));
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`answer ${r.status()} for ${r.url()}`);
  });
  await page.goto(url, { waitUntil: "load" });
  console.log(`url: ${page.url()}`);
  console.log(await page.content());
} finally {
  await browser.close();
}
for (const p of problems) console.log(p);
process.exit(problems.length ? 1 : 0);
