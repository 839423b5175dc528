// What the browser client's drivers share: the arguments, the server started
// on a scratch storage root, the page opened with its console and origin
// watched, small waits, and the runner of one case. A driver is run as
//   node <driver>.mjs <client dir> <chromium> <server> <scratch dir> <alsa config> <case>
// The server is started here (on port 8080, which the caller holds) with its
// storage under the scratch directory, so a case can kill and restart it.
// With CLIENT_SCREENSHOTS set to a directory, the page is saved there as <case>.png
// (a case that saves each view itself, as client-<view>.png, opens with shot: false).
// Prints one line per failed check and exits 1 when any failed.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdirSync, openSync, readFileSync } from "node:fs";
import path from "node:path";

export const [clientDir, chromiumPath, serverPath, scratchDir, alsaConfig, caseName] = process.argv.slice(2);
const require = createRequire(path.resolve(clientDir, "package.json"));
const { chromium } = require("playwright-core");

export const origin = "http://127.0.0.1:8080";
const failures = [];
export const check = (label, ok, detail = "") => {
  if (!ok) failures.push(`${caseName}: ${label}${detail ? ": " + detail : ""}`);
  return ok;
};
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const within = (promise) => promise.then(() => true, () => false);

// ---- the server ---------------------------------------------------------------

let serverCount = 0;
export async function startServer() {
  const root = path.join(scratchDir, `root-${serverCount++}`);
  mkdirSync(root, { recursive: true });
  const out = openSync(path.join(root, "server-out.txt"), "w");
  const child = spawn(serverPath, [], {
    env: { ...process.env, XDG_DATA_HOME: root, ALSA_CONFIG_PATH: alsaConfig },
    stdio: ["ignore", out, out],
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  for (let i = 0; i < 600; i++) {
    if (child.exitCode !== null || child.signalCode !== null)
      throw new Error(`the server ended at start (see ${root}/server-out.txt)`);
    try {
      await fetch(origin + "/");
      return { child, exited };
    } catch {
      await sleep(50);
    }
  }
  child.kill("SIGKILL");
  const said = readFileSync(path.join(root, "server-out.txt"), "utf8").split("\n").slice(-15).join("\n");
  throw new Error(`the server did not start serving; it said:\n${said}`);
}

// What the browser says of a killed server: its sockets fail, new requests are
// refused, and a request it was answering at the kill is reset.
export const serverGone = /WebSocket connection to 'ws:\/\/127\.0\.0\.1:8080\/ws[^']*' failed|ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET/;

export async function killServer(server) {
  if (server.child.exitCode === null) server.child.kill("SIGKILL");
  await server.exited;
}

// ---- the page -----------------------------------------------------------------

// Browser-made console lines the running case provokes on purpose (a refused
// request, a socket to a stopped server), set by runCases; anything else on
// the console fails it.
let allowedConsole = null;

// A request that would leave the origin is refused and noted; with intercept:
// false it is only noted, for a case whose request bodies are too large to
// pass through the driver (an intercepted body travels to it whole).
export async function openClient(browser, view, { viewport = { width: 1280, height: 800 }, shot = true, intercept = true } = {}) {
  const context = await browser.newContext({ viewport, hasTouch: true });
  const outside = [];
  const leaves = (url) => !url.startsWith(origin + "/") && !url.startsWith("data:") && !url.startsWith("blob:");
  if (intercept)
    await context.route("**/*", (route) => {
      const url = route.request().url();
      if (!leaves(url)) return route.continue();
      outside.push(url);
      return route.abort();
    });
  else context.on("request", (request) => leaves(request.url()) && outside.push(request.url()));
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    if (!allowedConsole || !allowedConsole.test(message.text())) consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
  page.on("websocket", (socket) => {
    if (!socket.url().startsWith("ws://127.0.0.1:8080/")) outside.push(socket.url());
  });
  // Every note request the page sends, in order, as "on 69" / "off 69".
  const notes = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname === "/midiNoteOn" || url.pathname === "/midiNoteOff")
      notes.push(`${url.pathname === "/midiNoteOn" ? "on" : "off"} ${JSON.parse(request.postData()).note}`);
  });
  await page.goto(`${origin}/#${view}`);
  await page.waitForSelector('#connection[data-state="live"]');
  await page.waitForFunction(() => document.getElementById("connection").textContent === "Connected");
  const finish = async () => {
    check("no request leaves the origin", outside.length === 0, outside.join(", "));
    check("no console error", consoleErrors.length === 0, consoleErrors.join(" | "));
    if (shot && process.env.CLIENT_SCREENSHOTS) await page.screenshot({ path: path.join(process.env.CLIENT_SCREENSHOTS, `${caseName}.png`) });
    await context.close();
  };
  return { page, notes, finish };
}

// Saves the page as <case>-<moment>.png when CLIENT_SCREENSHOTS is set.
export async function screenshot(page, moment) {
  if (process.env.CLIENT_SCREENSHOTS)
    await page.screenshot({ path: path.join(process.env.CLIENT_SCREENSHOTS, `${caseName}-${moment}.png`) });
}

// Saves the page as client-<view>.png, the picture of that view, when
// CLIENT_SCREENSHOTS is set (the README shows those kept in docs/).
export async function viewScreenshot(page, view) {
  if (process.env.CLIENT_SCREENSHOTS)
    await page.screenshot({ path: path.join(process.env.CLIENT_SCREENSHOTS, `client-${view}.png`) });
}

// Waits until `sent` holds `expected` as its last entries; false after 10 s.
export async function sentInTurn(notes, expected) {
  for (let i = 0; i < 200; i++) {
    if (notes.slice(-expected.length).join(",") === expected.join(",")) return true;
    await sleep(50);
  }
  return false;
}

export async function voiceState(page, index, state) {
  return within(page.waitForSelector(`[data-voice="${index}"][data-state="${state}"]`, { timeout: 10000 }));
}

// ---- run ------------------------------------------------------------------------

// Runs the case named on the command line and exits with its verdict. A case
// gets the browser and the server, and returns the server when it replaced it.
export async function runCases(cases, expectedConsole = {}) {
  if (!cases[caseName]) {
    console.log(`no such case: ${caseName}`);
    process.exit(2);
  }
  allowedConsole = expectedConsole[caseName] ?? null;
  let server = await startServer();
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  try {
    server = (await cases[caseName](browser, server)) ?? server;
  } catch (error) {
    failures.push(`${caseName}: ${error?.stack ?? error}`);
  } finally {
    await browser.close();
    await killServer(server);
  }
  for (const f of failures) console.log(f);
  process.exit(failures.length ? 1 : 0);
}
