// Drives the client's Samples view in headless Chromium against the real
// server executable, one case per run, with the helpers and the command line
// of client_support.mjs:
//   node client_samples.mjs <client dir> <chromium> <server> <scratch dir> <alsa config> <case>
import { check, openClient, origin, runCases, sleep, within } from "./client_support.mjs";

// Browser-made console lines a case provokes on purpose.
const refused = /Failed to load resource: the server responded with a status of 500/;
const expectedConsole = { "samples-error": refused };

const textOf = async (locator) => ((await locator.textContent()) ?? "").trim();
const waitFor = (page, fn, arg) => within(page.waitForFunction(fn, arg, { timeout: 15000 }));

// Puts instruments into the collection the way any client would.
async function postJson(route, body) {
  const answer = await fetch(origin + route, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return answer.json();
}
const ramp = (n) => Array.from({ length: n }, (_, i) => Math.sin(i / 7) * (1 - i / n));

const cases = {
  // A primitive drawn as an amplitude graph (with the keyboard and the
  // pointer) is made and shows in the builder's primitives.
  async primitives(browser) {
    const { page, finish } = await openClient(browser, "samples");
    const graph = page.getByRole("group", { name: "Amplitude graph" });
    const second = page.getByRole("slider", { name: "Amplitude graph, point 2" });
    const before = Number(await second.getAttribute("aria-valuenow"));
    await second.focus();
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    const after = Number(await second.getAttribute("aria-valuenow"));
    check("the arrow keys raise a point", after > before || after === 1, `${before} -> ${after}`);
    const box = await graph.boundingBox();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.9);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.9, { steps: 5 });
    await page.mouse.up();
    const low = Number(await page.getByRole("slider", { name: "Amplitude graph, point 10" }).getAttribute("aria-valuenow"));
    check("the pointer draws a point down", low < 0.3, String(low));

    await page.getByRole("button", { name: "Make from amplitude graph" }).click();
    const input = page.locator('.error-note[data-error-for="primitive-input"]');
    check("a nameless primitive is refused in words", /name/.test(await textOf(input)), await textOf(input));
    await page.getByLabel("Primitive name").fill("Drawn wave");
    await page.getByRole("button", { name: "Make from amplitude graph" }).click();
    check("the page says it was made",
      await waitFor(page, () => /Drawn wave.*made/.test(document.querySelector(".samples-view .ok-note")?.textContent ?? "")));
    await page.getByLabel("Primitive name").fill("Drawn spectrum");
    await page.getByRole("button", { name: "Make from spectral envelope" }).click();
    check("a spectral envelope makes one too",
      await waitFor(page, () => /Drawn spectrum.*made/.test(document.querySelector(".samples-view .ok-note")?.textContent ?? "")));

    await page.getByRole("tab", { name: "Builder" }).click();
    check("the builder's primitives list the drawn wave",
      await waitFor(page, () => [...document.querySelectorAll("button")].some((b) => /Drawn wave/.test(b.textContent))));
    check("and the drawn spectrum",
      await waitFor(page, () => [...document.querySelectorAll("button")].some((b) => /Drawn spectrum/.test(b.textContent))));
    await finish();
  },

  // A sampler is trimmed on its outline; a one-shot's note is remapped.
  async trim(browser) {
    check("a sampler is added",
      (await postJson("/addSamplerFromSample", { samples: ramp(4800), name: "", sustainStartSec: 0, sustainEndSec: null, sampleRate: 48000 })).isSuccessful);
    const { page, finish } = await openClient(browser, "samples");
    const outline = page.locator('svg[aria-label^="Outline of"]');
    check("the sampler's outline is drawn", await within(outline.waitFor({ timeout: 15000 })));
    check("from its 4800 samples", /4800 samples/.test(await outline.getAttribute("aria-label")), await outline.getAttribute("aria-label"));
    check("with 512 peaks", (await outline.getAttribute("data-peaks")) === "512");
    const keepTo = page.getByLabel("Keep to");
    await keepTo.fill("500");
    check("the kept range is shown", /samples 0 to 2400/.test(await textOf(page.getByTestId("trim-range"))), await textOf(page.getByTestId("trim-range")));
    await page.getByRole("button", { name: "Trim", exact: true }).click();
    check("the trimmed outline is drawn again",
      await waitFor(page, () => /2400 samples/.test(document.querySelector('svg[aria-label^="Outline of"]')?.getAttribute("aria-label") ?? "")));

    check("a one-shot is added",
      (await postJson("/addOneShotInstrumentFromMap", { sampleMap: { 60: ramp(960) }, sampleRates: [48000], name: "" })).isSuccessful);
    const instrument = page.getByLabel("Instrument");
    check("the one-shot can be chosen", await waitFor(page, () => document.querySelectorAll("select option").length >= 2));
    const oneShot = await instrument.locator("option", { hasText: "one-shot" }).getAttribute("value");
    await instrument.selectOption(oneShot);
    check("its note 60 is drawn",
      await waitFor(page, () => /960 samples/.test(document.querySelector('svg[aria-label^="Outline of"]')?.getAttribute("aria-label") ?? "")));
    await page.getByLabel("Move note 60 to").fill("64");
    await page.getByRole("button", { name: "Remap note" }).click();
    check("the note is remapped", await waitFor(page, () => /now sounds on 64/.test(document.querySelector(".samples-view .ok-note")?.textContent ?? "")));
    check("the map shows 64",
      await waitFor(page, () => [...document.querySelectorAll("select option")].some((o) => o.textContent === "64")));
    await finish();
  },

  // The engine's microphone (a 440 Hz tone file behind the capture device)
  // is sampled, marked, stopped and sent; its outline is drawn.
  async microphone(browser) {
    const { page, finish } = await openClient(browser, "samples");
    const stage = (s) => waitFor(page, (s) => document.querySelector('[data-testid="mic-state"]').dataset.stage === s, s);
    await page.getByRole("button", { name: "Start sampling" }).click();
    check("the page says it samples", await stage("sampling"));
    await sleep(400);
    await page.getByRole("button", { name: "Mark sustain start" }).click();
    await sleep(400);
    await page.getByRole("button", { name: "Mark sustain end" }).click();
    await sleep(300);
    await page.getByRole("button", { name: "Stop sampling" }).click();
    check("and stops", await stage("stopped"));
    await page.getByRole("button", { name: "Send to collection" }).click();
    const drawn = page.locator("[data-mic-sample] svg");
    check("the captured sample's outline is drawn", await within(drawn.waitFor({ timeout: 15000 })));
    check("with its peaks", await waitFor(page, () => Number(document.querySelector("[data-mic-sample] svg")?.dataset.peaks) > 0));
    check("and no failure", (await page.locator(".samples-view .error-note").count()) === 0);
    await finish();
  },

  // Failures show in words where they happened.
  async "samples-error"(browser) {
    const { page, finish } = await openClient(browser, "samples");
    await page.route("**/makePrimitiveFromAmplitudeGraph", (route) => route.fulfill({ status: 500, body: "disk full" }));
    await page.getByLabel("Primitive name").fill("Never made");
    await page.getByRole("button", { name: "Make from amplitude graph" }).click();
    const note = page.locator('.error-note[data-error-for="primitive"]');
    check("the failure shows beside the primitive", await within(note.waitFor({ timeout: 10000 })));
    check("in words", /\(500.*disk full/.test(await textOf(note)), await textOf(note));
    await page.getByLabel("Harmonics").fill("5000");
    await page.getByRole("button", { name: "Make from spectral envelope" }).click();
    const input = page.locator('.error-note[data-error-for="primitive-input"]');
    check("too many harmonics are refused in words", /1 to 2048/.test(await textOf(input)), await textOf(input));

    await page.route("**/startSamplingFromMic", (route) =>
      route.fulfill({ status: 200, body: '{"isSuccessful":false,"error":"IO_FAULT_CLIENT"}' }));
    await page.getByRole("button", { name: "Start sampling" }).click();
    const mic = page.locator('.error-note[data-error-for="mic"]');
    check("a refused start shows beside the microphone", await within(mic.waitFor({ timeout: 10000 })));
    check("in words", /could not read or write/.test(await textOf(mic)), await textOf(mic));
    check("and it does not claim to sample",
      (await page.getByTestId("mic-state").getAttribute("data-stage")) === "idle");
    await finish();
  },
};

await runCases(cases, expectedConsole);
