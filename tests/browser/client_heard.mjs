// Drives the client in headless Chromium against the real server playing into
// the ALSA tap: a diagram built in the builder is set on voice 1 and played
// from the computer keyboard, then a sequence recorded in the client is played
// back. The tap's length in bytes (it grows at real-time pace) is noted around
// each sound, one "from to" line per sound in <scratch>/heard-marks.txt, where
// the test reads the pitch.
// See client_support.mjs for the arguments.
import { statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, openClient, runCases, scratchDir, sentInTurn, sleep, within } from "./client_support.mjs";

const tapBytes = () => statSync(process.env.AUDIO_TAP_OUT).size;
const shows = (page, selector, timeout = 10000) => within(page.waitForSelector(selector, { timeout }));

// Holds H (A4, note 69) for `ms` and answers the tap's extent while it sounded.
async function holdA(page, notes, ms) {
  const from = tapBytes();
  await page.keyboard.down("h");
  check("H is sent", await sentInTurn(notes, ["on 69"]), notes.join(","));
  await sleep(ms);
  const to = tapBytes();
  await page.keyboard.up("h");
  check("H is let go", await sentInTurn(notes, ["on 69", "off 69"]), notes.join(","));
  return { from, to };
}

const cases = {
  async heard(browser) {
    const { page, notes, finish } = await openClient(browser, "builder");
    await page.getByRole("group", { name: "Primitives" }).getByRole("button", { name: "Sine" }).click();
    await page.fill("#diagram-name", "Heard Sine");
    await page.getByRole("button", { name: "Set on voice 1" }).click();
    check("set on voice 1 says so", await shows(page, '.keep-panel .ok-note:has-text("Set on voice 1.")'));
    await page.getByRole("tab", { name: "Voices" }).click();
    check("voice 1 plays it", await shows(page, '[data-voice="0"] .instrument-name:has-text("Heard Sine")'));

    await page.getByRole("tab", { name: "Play" }).click();
    await sleep(300);
    // The engine answers every note "AUDIO_DEVICE_ERROR": with reports arriving, that is not a missing device.
    await page.evaluate(() => {
      window.noticeSeen = false;
      new MutationObserver(() => { if (document.getElementById("device-notice")) window.noticeSeen = true; })
        .observe(document.body, { childList: true, subtree: true });
    });
    const heard = page.waitForFunction(() => document.querySelector(".sounding-list").textContent === "Sounding: A4" &&
      document.querySelector('[data-note="69"]').dataset.heard === "true", null, { timeout: 10000 });
    const played = await holdA(page, notes, 1200);
    check("A4 lights as sounding while held", await within(heard));
    check("no no-output notice while it sounds", !(await page.evaluate(() => window.noticeSeen)));
    await sleep(600);

    await page.getByRole("tab", { name: "Sequences" }).click();
    await page.getByRole("button", { name: "Record", exact: true }).click();
    check("the page says it records",
      await shows(page, 'button[aria-pressed="true"]:has-text("Stop recording")'));
    await holdA(page, notes, 1200);
    await page.getByRole("button", { name: "Stop recording", exact: true }).click();
    const detail = page.locator("[data-sequence-detail]");
    check("the recording shows as a sequence", await within(detail.waitFor({ timeout: 10000 })));
    await sleep(600);
    const from = tapBytes();
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/playSequence");
    await detail.getByRole("button", { name: "Play on voice 1" }).click();
    check("the engine takes the sequence", (await (await answered).json()).isSuccessful === true);
    await sleep(1500);
    const playedBack = { from, to: tapBytes() };

    writeFileSync(path.join(scratchDir, "heard-marks.txt"),
      [played, playedBack].map((m) => `${m.from} ${m.to}\n`).join(""));
    await finish();
  },
};

await runCases(cases);
