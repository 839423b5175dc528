// Drives the client's Samples view (and a mix slot) in headless Chromium
// against the real server executable, one case per run, with the helpers and
// the command line of client_support.mjs:
//   node client_samples.mjs <client dir> <chromium> <server> <scratch dir> <alsa config> <case>
import { cpSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import {
  check, killServer, openClient, origin, runCases, scratchDir, serverGone, sleep, startServer, within,
} from "./client_support.mjs";

// Browser-made console lines a case provokes on purpose.
const refused = /Failed to load resource: the server responded with a status of 500/;
const expectedConsole = {
  "samples-error": refused,
  "reconnect-outlines": serverGone,
  "upload-cut": serverGone,
};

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

// A tone (0.1 s at half scale unless told) as a WAV file: PCM of 8, 16 or 24 bits, or float.
function wavFile({ bits, float = false, rate, channels, seconds = 0.1, level = 0.5 }) {
  const frames = Math.round(rate * seconds);
  const width = bits / 8;
  const data = Buffer.alloc(frames * channels * width);
  for (let i = 0; i < frames; i++) {
    const v = level * Math.sin((2 * Math.PI * 440 * i) / rate);
    for (let c = 0; c < channels; c++) {
      const at = (i * channels + c) * width;
      if (float) data.writeFloatLE(v, at);
      else if (bits === 8) data.writeUInt8(Math.round(128 + v * 127), at);
      else if (bits === 16) data.writeInt16LE(Math.round(v * 32767), at);
      else data.writeIntLE(Math.round(v * 8388607), at, 3);
    }
  }
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(float ? 3 : 1, 20);
  head.writeUInt16LE(channels, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * channels * width, 28);
  head.writeUInt16LE(channels * width, 32);
  head.writeUInt16LE(bits, 34);
  head.write("data", 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

// Drops files on the drop zone as a person dragging them from a file manager would.
async function dropFiles(page, files) {
  const transfer = await page.evaluateHandle((files) => {
    const t = new DataTransfer();
    for (const f of files) t.items.add(new File([Uint8Array.from(atob(f.base64), (ch) => ch.charCodeAt(0))], f.name));
    return t;
  }, files.map((f) => ({ name: f.name, base64: f.buffer.toString("base64") })));
  await page.getByTestId("sample-drop").dispatchEvent("drop", { dataTransfer: transfer });
}

// The body the page has always sent for a file's samples: decoded in the
// page at 48 kHz, its channels mixed to one, each sample with six decimals by
// JSON.stringify, in place of the "SAMPLES" of `shape`.
const wireText = (page, buffer, shape) =>
  page.evaluate(async ([base64, shape]) => {
    const bytes = Uint8Array.from(atob(base64), (ch) => ch.charCodeAt(0));
    const audio = await new OfflineAudioContext(1, 1, 48000).decodeAudioData(bytes.buffer);
    const mono = new Float32Array(audio.length);
    for (let c = 0; c < audio.numberOfChannels; ++c) {
      const channel = audio.getChannelData(c);
      for (let i = 0; i < mono.length; ++i) mono[i] += channel[i] / audio.numberOfChannels;
    }
    return JSON.stringify(shape).replace('"SAMPLES"', JSON.stringify(Array.from(mono, (v) => Math.round(v * 1e6) / 1e6)));
  }, [buffer.toString("base64"), shape]);

// Each file: how it reaches the page, and 0.1 s of it is 4800 samples at 48 kHz.
const SAMPLE_FILES = [
  { name: "tone-16bit-44k.wav", via: "pick", wav: { bits: 16, rate: 44100, channels: 1 } },
  { name: "tone-float-48k.wav", via: "drop", wav: { bits: 32, float: true, rate: 48000, channels: 2 } },
  { name: "tone-24bit-96k.wav", via: "pick", wav: { bits: 24, rate: 96000, channels: 2 } },
  { name: "tone-8bit-8k.wav", via: "drop", wav: { bits: 8, rate: 8000, channels: 1 } },
];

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
    // A built-in's name (in any case) would hide the new primitive: said as it is typed, and nothing is sent.
    let made = 0;
    page.on("request", (r) => new URL(r.url()).pathname.startsWith("/makePrimitive") && made++);
    await page.getByLabel("Primitive name").fill("sine");
    check("a built-in's name is refused as it is typed", /"sine" is the name of the built-in primitive Sine/.test(await textOf(input)), await textOf(input));
    await page.getByRole("button", { name: "Make from amplitude graph" }).click();
    check("and not sent", made === 0 && (await page.locator(".samples-view .ok-note").count()) === 0);
    await page.getByLabel("Primitive name").fill("Drawn wave");
    check("another name clears it", (await input.count()) === 0);
    await page.getByRole("button", { name: "Make from amplitude graph" }).click();
    check("the page says it was made",
      await waitFor(page, () => /Drawn wave.*made/.test(document.querySelector(".samples-view .ok-note")?.textContent ?? "")));
    // The same name again would replace it: asked first, and "keep" sends nothing.
    made = 0;
    await page.getByRole("button", { name: "Make from amplitude graph" }).click();
    const replace = page.getByRole("group", { name: "Replace the primitive Drawn wave?" });
    check("a name made before asks before it is replaced", await within(replace.waitFor({ timeout: 10000 })));
    await replace.getByRole("button", { name: "Keep it" }).click();
    check("kept, nothing is sent", made === 0 && (await replace.count()) === 0);
    await page.getByRole("button", { name: "Make from amplitude graph" }).click();
    const replaced = page.waitForResponse((r) => new URL(r.url()).pathname === "/makePrimitiveFromAmplitudeGraph");
    await replace.getByRole("button", { name: "Yes, replace" }).click();
    check("replaced, it is sent", (await (await replaced).json()).isSuccessful === true && made === 1);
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
    const range = await textOf(page.getByTestId("trim-range"));
    check("the kept range is shown in seconds and samples", /^0\.000 s to 0\.050 s of 0\.100 s .*samples 0 to 2400/.test(range), range);
    // Trimming cuts for good: it asks first, and "no" sends nothing.
    let trims = 0;
    page.on("request", (r) => new URL(r.url()).pathname === "/trimInstrument" && trims++);
    const asked = page.getByRole("group", { name: "Trim the sample?" });
    await page.getByRole("button", { name: "Trim", exact: true }).click();
    check("Trim asks first, naming the range", /Keep 0\.000 s to 0\.050 s of .* and cut the rest/.test(await textOf(asked)), await textOf(asked));
    await asked.getByRole("button", { name: "Keep it whole" }).click();
    check("no leaves the sample whole", trims === 0 && (await asked.count()) === 0);
    await page.getByRole("button", { name: "Trim", exact: true }).click();
    await asked.getByRole("button", { name: "Yes, trim" }).click();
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

  // Sample files picked or dropped become samplers and one-shots; a one-shot
  // made so is remapped like any other; an unreadable file says so in place.
  async "sample-files"(browser) {
    const { page, finish } = await openClient(browser, "samples");
    const picker = page.getByLabel("Sample files", { exact: true });
    const made = () => textOf(page.locator('.samples-view .ok-note[data-made]'));
    for (const [i, file] of SAMPLE_FILES.entries()) {
      const buffer = wavFile(file.wav);
      if (file.via === "pick") await picker.setInputFiles({ name: file.name, mimeType: "audio/wav", buffer });
      else await dropFiles(page, [{ name: file.name, buffer }]);
      const decoded = page.locator(`[data-testid="decoded-files"] li[data-file="${file.name}"]`);
      check(`${file.name} is decoded`, await within(decoded.waitFor({ timeout: 15000 })));
      const count = Number(await decoded.getAttribute("data-samples"));
      check(`${file.name} is 4800 samples at 48 kHz`, Math.abs(count - 4800) <= 2, String(count));
      check(`${file.name} states its rate`, (await textOf(decoded)).includes(`${file.wav.rate} Hz`), await textOf(decoded));

      const request = page.waitForRequest((r) => new URL(r.url()).pathname === "/addSamplerFromSample");
      await page.getByRole("button", { name: "Make a sampler" }).click();
      const text = (await request).postData();
      check(`${file.name}'s samples go as the text they always did`, text === await wireText(page, buffer,
        { samples: "SAMPLES", name: "", sustainStartSec: 0, sustainEndSec: null, sampleRate: 48000 }), text?.slice(0, 200));
      check(`${file.name} makes a sampler in the collection`,
        await waitFor(page, () => /sampler .*is in the collection/.test(document.querySelector(".samples-view .ok-note[data-made]")?.textContent ?? "")),
        await made());
      await page.getByLabel("First note").fill(String(60 + i));
      await page.getByRole("button", { name: "Make a one-shot" }).click();
      check(`${file.name} makes a one-shot on note ${60 + i}`,
        await waitFor(page, (n) => new RegExp(`one-shot on note ${n} is in the collection`).test(document.querySelector(".samples-view .ok-note[data-made]")?.textContent ?? ""), 60 + i),
        await made());
      check(`${file.name}'s one-shot is the one to remap below`, await waitFor(page, () =>
        document.querySelector("[data-trim-member]")?.dataset.trimMember === document.querySelector(".samples-view .ok-note[data-made]")?.dataset.made));
    }

    const lastOneShot = await page.locator('.samples-view .ok-note[data-made]').getAttribute("data-made");
    check("the last one-shot is named", !!lastOneShot);
    await page.getByLabel("First note").fill("");
    check("an empty first note is invalid", (await page.getByLabel("First note").getAttribute("aria-invalid")) === "true");
    check("and sends nothing", await page.getByRole("button", { name: "Make a one-shot" }).isDisabled());
    await page.getByLabel("First note").fill("60");

    await picker.setInputFiles({ name: "broken.wav", mimeType: "audio/wav", buffer: Buffer.from("RIFF this is no sound at all") });
    const unreadable = page.locator('.error-note[data-error-for="sample-file"]');
    check("an unreadable file is refused in place", await within(unreadable.waitFor({ timeout: 15000 })));
    check("in words", /broken\.wav could not be read/.test(await textOf(unreadable)), await textOf(unreadable));
    check("and nothing can be made of it", await page.getByRole("button", { name: "Make a sampler" }).isDisabled());

    // Odd files: [file, what the page says of it, as a refusal (else a warning beside it)]
    const odd = [
      [{ name: "tone-1k.wav", buffer: wavFile({ bits: 16, rate: 1000, channels: 1, seconds: 1 }) },
        /tone-1k\.wav is at 1,000 Hz: files at 8,000 to 192,000 Hz are read/, true],
      [{ name: "cut.wav", buffer: wavFile({ bits: 16, rate: 48000, channels: 1 }).subarray(0, 44 + 4800) },
        /cut\.wav is cut short: its header promises 0\.10 s, the file holds 0\.05 s/, false],
      [{ name: "loud.wav", buffer: wavFile({ bits: 32, float: true, rate: 48000, channels: 1, level: 2 }) },
        /loud\.wav peaks at \+6\.0 dBFS, above full scale/, false],
    ];
    for (const [file, words, refused] of odd) {
      await picker.setInputFiles({ name: file.name, mimeType: "audio/wav", buffer: file.buffer });
      const said = page.locator(refused ? '.error-note[data-error-for="sample-file"]' : `[data-warning-for="${file.name}"]`);
      check(`${file.name} is spoken of`, await waitFor(page, ([sel, source]) =>
        new RegExp(source).test(document.querySelector(sel)?.textContent ?? ""),
      [refused ? '.error-note[data-error-for="sample-file"]' : `[data-warning-for="${file.name}"]`, words.source]), await textOf(said.first()));
      if (!refused)
        check(`${file.name} is still read`, (await page.locator(`li[data-file="${file.name}"]`).count()) === 1);
    }
    check("the drop zone names the rates read", /8,000 to 192,000 Hz/.test(await textOf(page.getByTestId("sample-drop"))));


    // The one-shot of the last file is remapped with the existing remap.
    const instrument = page.getByLabel("Instrument");
    const oneShots = await instrument.locator("option", { hasText: "one-shot" }).evaluateAll((os) => os.map((o) => o.value));
    check("every file made a one-shot", oneShots.length === SAMPLE_FILES.length, String(oneShots.length));
    await instrument.selectOption(lastOneShot);
    check("its outline is drawn from the file's samples",
      await waitFor(page, () => /Outline of .*, 48\d\d samples/.test(document.querySelector('svg[aria-label^="Outline of"]')?.getAttribute("aria-label") ?? "")));
    const from = 60 + SAMPLE_FILES.length - 1;
    await page.getByLabel(`Move note ${from} to`).fill("90");
    await page.getByRole("button", { name: "Remap note" }).click();
    check("its note is remapped", await waitFor(page, (n) => new RegExp(`Note ${n} now sounds on 90`).test(document.querySelector(".samples-view .ok-note")?.textContent ?? ""), from));

    await page.getByRole("tab", { name: "Collection" }).click();
    const kinds = async (kind) => page.locator(`li.member[data-kind="${kind}"]`).count();
    check("the collection lists the samplers",
      await waitFor(page, (n) => document.querySelectorAll('li.member[data-kind="Sampler"]').length === n, SAMPLE_FILES.length), String(await kinds("Sampler")));
    check("and the one-shots", (await kinds("OneShot")) === SAMPLE_FILES.length, String(await kinds("OneShot")));

    await page.getByRole("tab", { name: "Samples" }).click();
    // A long file shows its upload as it goes.
    await picker.setInputFiles({ name: "long.wav", mimeType: "audio/wav", buffer: wavFile({ bits: 16, rate: 48000, channels: 2, seconds: 5 }) });
    await page.locator('li[data-file="long.wav"]').waitFor({ timeout: 15000 });
    await page.evaluate(() => {
      window.uploadSeen = [];
      new MutationObserver(() => {
        const line = document.querySelector('[data-testid="upload"]');
        if (line) window.uploadSeen.push(line.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole("button", { name: "Make a sampler" }).click();
    check("the long file makes a sampler",
      await waitFor(page, () => /long\.wav is in the collection/.test(document.querySelector(".samples-view .ok-note[data-made]")?.textContent ?? "")));
    const seen = await page.evaluate(() => window.uploadSeen);
    check("its upload was shown in megabytes", seen.some((t) => /^Sending long\.wav: [\d.]+ of \d+\.\d MB/.test(t.trim())), seen.join(" | "));
    check("and is gone once done", (await page.getByTestId("upload").count()) === 0);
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

  // No audio device at all: the engine answers every step with success, but
  // no sampler comes, and the page says nothing was kept rather than wait.
  async "microphone-none"(browser) {
    const { page, finish } = await openClient(browser, "samples");
    check("the page learns the engine has no audio device", await within(page.locator("#device-notice").waitFor({ timeout: 15000 })));
    const stage = (s) => waitFor(page, (s) => document.querySelector('[data-testid="mic-state"]').dataset.stage === s, s);
    await page.getByRole("button", { name: "Start sampling" }).click();
    check("the page says it was asked to sample", await stage("sampling"));
    await page.getByRole("button", { name: "Stop sampling" }).click();
    check("and stops", await stage("stopped"));
    const said = await textOf(page.locator(".samples-view section").first());
    check("claiming no sound and no sample", !/sound into the microphone|Sample taken/.test(said), said);
    await page.getByRole("button", { name: "Send to collection" }).click();
    const nothing = page.getByTestId("mic-nothing-kept");
    check("it says nothing was kept", await within(nothing.waitFor({ timeout: 20000 })));
    check("in words", /^Nothing was kept/.test(await textOf(nothing)), await textOf(nothing));
    check("with no claim of a sampler sent or awaited",
      (await page.locator('.samples-view :text("Sent to the collection"), .samples-view :text("Waiting for the new sampler")').count()) === 0);
    check("and no sampler in the collection",
      Object.values((await (await fetch(origin + "/serverTree")).json()).serverTree.collection).every((m) => m.type !== "Sampler"));
    await finish();
  },

  // A slot that played its mix to the end says so, and Play starts it again
  // from the start rather than resuming at the end.
  async "slot-end"(browser) {
    const frames = 72000;
    const tone = Array.from({ length: frames }, (_, i) => Math.round(Math.sin(i / 20) * 100) / 1000);
    check("a 1.5 s mix plays in slot 1",
      (await postJson("/sendMixToMixVoice", { mixId: null, concreteMixSpec: { left: tone, right: tone }, slotIndex: 0 })).isSuccessful);
    const { page, finish } = await openClient(browser, "mixes");
    const slot = page.locator('li.mix-slot[data-slot="0"]');
    const atEnd = slot.getByTestId("slot-at-end");
    check("the slot says it is at the end", await within(atEnd.waitFor({ timeout: 15000 })));
    check("at the mix's last frame", Number(await slot.getByTestId("position").getAttribute("data-frames")) === frames);
    await slot.getByRole("button", { name: "Play", exact: true }).click();
    check("Play starts it again",
      await waitFor(page, (n) => {
        const s = document.querySelector('li.mix-slot[data-slot="0"]');
        return s.dataset.active === "true" && Number(s.querySelector('[data-testid="position"]').dataset.frames) < n;
      }, frames));
    check("and the end note is gone while it plays", (await atEnd.count()) === 0);
    check("it plays to its end again", await within(atEnd.waitFor({ timeout: 15000 })));
    await finish();
  },

  // Outlines are asked for again once the page is back with a restarted
  // engine (the same storage, copied): the one on show, and a mix's outline
  // fetched before the outage.
  async "reconnect-outlines"(browser, server) {
    check("a mix is in slot 1",
      (await postJson("/sendMixToMixVoice", { mixId: null, concreteMixSpec: { left: ramp(4800), right: ramp(4800) }, slotIndex: 0 })).isSuccessful);
    check("a sampler is added",
      (await postJson("/addSamplerFromSample", { samples: ramp(4800), name: "", sustainStartSec: 0, sustainEndSec: null, sampleRate: 48000 })).isSuccessful);
    const { page, finish } = await openClient(browser, "samples");
    const asked = { "/getInstrumentAmplitude": 0, "/getMixAmplitudes": 0 };
    page.on("request", (r) => {
      const route = new URL(r.url()).pathname;
      if (route in asked) asked[route]++;
    });
    const drawn = (selector) => within(page.locator(selector).first().waitFor({ timeout: 15000 }));
    check("the sampler's outline is drawn", await drawn('svg[aria-label$="4800 samples"]'));
    await page.getByRole("tab", { name: "Mixes" }).click();
    check("the mix's outline is drawn", await drawn('svg[aria-label^="Outline, loudest"]'));
    await page.getByRole("tab", { name: "Samples" }).click();
    check("the sampler's outline is drawn again", await drawn('svg[aria-label$="4800 samples"]'));

    // The mix file is written a moment after the mix is made.
    const root = path.join(scratchDir, "root-0");
    const stored = () => readdirSync(root, { recursive: true }).some((f) => /(^|\/)mix_(?!voices)/.test(String(f)));
    for (let i = 0; i < 100 && !stored(); i++) await sleep(100);
    check("the mix is stored", stored());
    server.child.kill("SIGTERM");
    await server.exited;
    check("the page sees the engine gone", await drawn('#connection[data-state="reconnecting"]'));
    const before = { ...asked };
    cpSync(root, path.join(scratchDir, "root-1"), { recursive: true });
    const next = await startServer();
    check("the page is back", await drawn('#connection[data-state="live"]'));
    check("the sampler's outline is asked for again",
      await waitFor(page, () => /4800 samples/.test(document.querySelector('svg[aria-label^="Outline of"]')?.getAttribute("aria-label") ?? "")) &&
      asked["/getInstrumentAmplitude"] > before["/getInstrumentAmplitude"], JSON.stringify({ before, asked }));
    await page.getByRole("tab", { name: "Mixes" }).click();
    check("the mix's outline is drawn", await drawn('svg[aria-label^="Outline, loudest"]'));
    check("after asking for it again", asked["/getMixAmplitudes"] > before["/getMixAmplitudes"], JSON.stringify({ before, asked }));
    await finish();
    return next;
  },

  // A sampler whose upload a restart of the engine cuts off: the page says it
  // was not made, also once the engine is back, until the next attempt.
  async "upload-cut"(browser, server) {
    const { page, finish } = await openClient(browser, "samples");
    await page.getByLabel("Sample files", { exact: true }).setInputFiles({ name: "tone.wav", mimeType: "audio/wav",
      buffer: wavFile({ bits: 16, rate: 48000, channels: 1 }) });
    await page.locator('[data-testid="decoded-files"] li').waitFor({ timeout: 15000 });
    await page.route("**/addSamplerFromSample", async (route) => {
      await killServer(server);
      await route.abort("connectionreset");
    });
    await page.getByRole("button", { name: "Make a sampler" }).click();
    const cut = page.locator('.error-note[data-error-for="sample-files"]');
    const words = /^The sampler from tone\.wav was not made: the engine could not be reached while it was sent/;
    check("the cut upload is reported", await waitFor(page, (source) =>
      new RegExp(source).test(document.querySelector('.error-note[data-error-for="sample-files"]')?.textContent ?? ""), words.source));
    check("the page sees the engine gone", await within(page.waitForSelector('#connection[data-state="reconnecting"]', { timeout: 10000 })));
    const next = await startServer();
    check("the page reconnects", await within(page.waitForFunction(() => document.getElementById("connection").textContent === "Connected", null, { timeout: 20000 })));
    await sleep(500);
    check("and still says the sampler was not made", words.test(await textOf(cut)), await textOf(cut));
    await page.unroute("**/addSamplerFromSample");
    await page.getByRole("button", { name: "Make a sampler" }).click();
    check("the next attempt clears it and makes it",
      await waitFor(page, () => /tone\.wav is in the collection/.test(document.querySelector(".samples-view .ok-note[data-made]")?.textContent ?? "")) &&
      (await cut.count()) === 0);
    await finish();
    return next;
  },

  // A long file (180 s of 16-bit stereo at 48 kHz: 34 MB, an 81 MB request)
  // makes a sampler while the page answers throughout, its upload shown at
  // once: the request's text is written off the page's thread. (Requests are
  // not intercepted: an intercepted body travels to this driver whole, and
  // would hold up its probes.)
  async "long-file"(browser) {
    const { page, finish } = await openClient(browser, "samples", { intercept: false });
    const long = path.join(scratchDir, "long.wav");
    writeFileSync(long, wavFile({ bits: 16, rate: 48000, channels: 2, seconds: 180 }));
    await page.getByLabel("Sample files", { exact: true }).setInputFiles(long);
    check("the long file is decoded", await within(page.locator('li[data-file="long.wav"]').waitFor({ timeout: 60000 })));
    // The click and the first sight of the upload, in the page's own time: a
    // page held up notes both late.
    await page.evaluate(() => {
      window.uploadShown = new Promise((resolve) => {
        document.addEventListener("click", () => {
          const clicked = performance.now();
          new MutationObserver((_, observer) => {
            if (!document.querySelector('[data-testid="upload"]')) return;
            observer.disconnect();
            resolve(performance.now() - clicked);
          }).observe(document.body, { subtree: true, childList: true });
        }, { capture: true, once: true });
      });
    });
    // A probe every 250 ms from the click until the sampler is made: how long each took to be answered.
    const probes = [];
    let probing = true;
    const prober = (async () => {
      const answered = [];
      while (probing) {
        const start = Date.now();
        answered.push(page.evaluate(() => 0).then(() => probes.push(Date.now() - start), () => {}));
        await sleep(250);
      }
      await Promise.all(answered);
    })();
    let made = false;
    try {
      // A page held up takes the click late: the probes say how late.
      await page.getByRole("button", { name: "Make a sampler" }).click({ timeout: 180000 });
      made = await within(page.waitForFunction(() => /long\.wav is in the collection/.test(
        document.querySelector(".samples-view .ok-note[data-made]")?.textContent ?? ""), null, { timeout: 180000 }));
    } finally {
      probing = false;
      await prober;
    }
    check("the long file makes a sampler", made);
    const shownAfter = await page.evaluate(() => window.uploadShown);
    check("its upload shows within a second of the click", shownAfter < 1000, `${Math.round(shownAfter)} ms`);
    check("the page answers every probe within a second", probes.length > 0 && Math.max(...probes) < 1000,
      `${probes.length} probes, the slowest answered after ${Math.max(...probes)} ms`);
    check("with all 8,640,000 samples", await waitFor(page, () =>
      /, 8640000 samples/.test(document.querySelector('svg[aria-label^="Outline of"]')?.getAttribute("aria-label") ?? "")));
    check("and the upload line is gone once done", (await page.getByTestId("upload").count()) === 0);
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
    const reason = page.locator('[data-reason-for="harmonics"]');
    check("too many harmonics are refused in words", /1 to 2048/.test(await textOf(reason)), await textOf(reason));
    check("and cannot be sent", await page.getByRole("button", { name: "Make from spectral envelope" }).isDisabled());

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

  // Every number field of the Samples, Builder and Engine views: an empty or
  // out-of-range text stays, marked with its reason, and sends or changes
  // nothing; a valid one is sent, or taken into the Builder's draft.
  async numbers(browser) {
    const { page, finish } = await openClient(browser, "samples");
    const sent = [];
    // Reads ("/get…") follow what the page shows on their own time; only what asks for a change counts.
    page.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (r.method() === "POST" && !path.startsWith("/get"))
        sent.push({ path, text: r.postData(), body: JSON.parse(r.postData() ?? "null") });
    });
    check("a one-shot is added",
      (await postJson("/addOneShotInstrumentFromMap", { sampleMap: { 60: ramp(960) }, sampleRates: [48000], name: "" })).isSuccessful);
    const instrument = page.getByLabel("Instrument");
    check("the one-shot can be chosen", await waitFor(page, () => [...document.querySelectorAll("select option")].some((o) => /one-shot/.test(o.textContent))));
    await instrument.selectOption(await instrument.locator("option", { hasText: "one-shot" }).first().getAttribute("value"));
    const tone = wavFile({ bits: 16, rate: 48000, channels: 1 });
    await page.getByLabel("Sample files", { exact: true }).setInputFiles({ name: "tone.wav", mimeType: "audio/wav", buffer: tone });
    check("a file is decoded", await within(page.locator('[data-testid="decoded-files"] li').waitFor({ timeout: 15000 })));
    await page.getByLabel("Primitive name").fill("Checked");

    // The Builder's fields: Saw and Sine into FM, a Filter, and a Gain on an envelope.
    const toBuilder = async () => {
      await page.getByRole("tab", { name: "Builder" }).click();
      await page.getByRole("group", { name: "Primitives" }).getByRole("button", { name: "Saw" }).click();
      await page.getByRole("group", { name: "Transformations" }).getByRole("button", { name: "FM" }).click();
      await page.click('[data-path="1"]');
      await page.getByRole("group", { name: "Primitives" }).getByRole("button", { name: "Sine" }).click();
      await page.click('[data-path=""]');
      for (const effect of ["Filter", "Gain"]) {
        await page.selectOption("#effect-choice", { label: effect });
        await page.getByRole("button", { name: "Add effect" }).click();
      }
      await page.locator('[data-effect="SlideableGain"] select').selectOption("Envelope");
    };
    const root = () => page.evaluate(() => JSON.parse(sessionStorage.getItem("vantro.builder.draft") ?? "null")?.draft.root ?? null);
    const effect = (r, key) => r.effects.find((e) => e.slideableKey === key);
    const button = (name) => () => page.getByRole("button", { name, exact: true });
    const byLabel = (label) => () => page.getByLabel(label, { exact: true });
    const byId = (id) => () => page.locator(`#${id}`);
    // A button's state follows the field within a render or two: wait for it rather than read it once.
    const buttonState = (name, state) =>
      within(page.getByRole("button", { name, exact: true }).and(page.locator(`:${state}`)).waitFor({ timeout: 10000 }));
    // [view, before the row, field, bad texts, its button (null: taken by the draft), a good text, the route, what it carries]
    const table = [
      ["Samples", null, byId("remap-to"), ["", "128", "-1", "60.5"], button("Remap note"), "64", "/remapOneShotNote",
        (b) => b.fromNote === 60 && b.toNote === 64],
      ["Samples", null, byId("first-note"), ["", "128", "-3"], button("Make a one-shot"), "70", "/addOneShotInstrumentFromMap",
        (b) => Object.keys(b.sampleMap).join() === "70"],
      ["Samples", null, byId("harmonics"), ["", "0", "2049", "1.5"], button("Make from spectral envelope"), "16",
        "/makePrimitiveFromSpectralEnvelope", (b) => b.cutoffFrequency === 16],
      ["Builder", toBuilder, byLabel("Cutoff Index"), ["", "51", "-1"], null, "20", null,
        (r) => effect(r, "SlideableFilterValues").values[0] === 20],
      ["Builder", null, byLabel("FM Depth"), ["", "21", "-0.5"], null, "3", null,
        (r) => r.transformation.boundParameter.values[0] === 3],
      ["Builder", null, byLabel("Attack (ms)"), ["", "-1"], null, "30", null, (r) => effect(r, "SlideableGain").envelope.attack === 30],
      ["Builder", null, byLabel("Sustain (0\u20131)"), ["", "1.5", "-0.1"], null, "0.25", null,
        (r) => effect(r, "SlideableGain").envelope.sustain === 0.25],
      ["Engine", () => page.getByRole("tab", { name: "Engine" }).click(), byId("cutoff-input"), ["", "0", "17", "2.5"],
        button("Set cutoff"), "5", "/setPolyphonyCutoff", (b) => b.value === 5],
    ];
    for (const [view, prepare, field, bad, send, good, route, carries] of table) {
      if (prepare) await prepare();
      const input = field();
      await input.waitFor({ timeout: 10000 });
      const id = await input.getAttribute("id");
      const what = `${view} ${id}`;
      const draftBefore = JSON.stringify(await root());
      for (const text of bad) {
        const before = sent.length;
        await input.fill(text);
        await input.press("Enter");
        check(`${what} "${text}" is marked`, (await input.getAttribute("aria-invalid")) === "true");
        check(`${what} "${text}" stays as typed`, (await input.inputValue()) === text);
        const reason = (await page.locator(`[data-reason-for="${id}"]`).textContent().catch(() => "")) ?? "";
        check(`${what} "${text}" says why`, /^(Empty|Not a number|Needs)/.test(reason) && /number/.test(reason), reason);
        if (send) check(`${what} "${text}" cannot be sent`, await send().isDisabled());
        else {
          check(`${what} "${text}" leaves the draft as it was`, JSON.stringify(await root()) === draftBefore);
          // Nor does the draft go anywhere while the field shows what it does not hold.
          for (const name of ["Preview", "Add to collection", "Set on voice 1"])
            check(`${what} "${text}" blocks ${name}`, await buttonState(name, "disabled"));
        }
        check(`${what} "${text}" sent nothing`, sent.length === before, JSON.stringify(sent.slice(before)));
      }
      await input.fill(good);
      check(`${what} "${good}" is valid`, (await input.getAttribute("aria-invalid")) === "false" &&
        (await page.locator(`[data-reason-for="${id}"]`).count()) === 0);
      if (!send) {
        check(`${what} "${good}" is taken into the draft`, carries(await root()), JSON.stringify(await root()));
        for (const name of ["Preview", "Add to collection", "Set on voice 1"])
          check(`${what} "${good}" lets ${name} go`, await buttonState(name, "enabled"));
        continue;
      }
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === route);
      await send().click();
      check(`${what} "${good}" is taken`, (await (await answered).json()).isSuccessful === true);
      const body = sent.filter((r) => r.path === route).at(-1)?.body;
      check(`${what} "${good}" is sent as typed`, body !== undefined && carries(body), JSON.stringify(body)?.slice(0, 200));
    }
    // A one-shot's samples go as the engine has always been sent them.
    const oneShot = sent.filter((r) => r.path === "/addOneShotInstrumentFromMap").at(-1)?.text;
    check("the one-shot's body is the text it always was", oneShot ===
      await wireText(page, tone, { sampleMap: { 70: "SAMPLES" }, sampleRates: [48000], name: "" }), oneShot?.slice(0, 200));
    await finish();
  },
};

await runCases(cases, expectedConsole);
