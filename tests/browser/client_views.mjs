// Drives the Play, Voices and Engine views (and reconnecting) in headless
// Chromium against the real server executable, one case per run; see
// client_support.mjs for the arguments.
import { cpSync, readFileSync } from "node:fs";
import path from "node:path";
import {
  check, killServer, openClient, origin, runCases, scratchDir, sentInTurn, serverGone, sleep, startServer, viewScreenshot,
  voiceState,
  within,
} from "./client_support.mjs";

// Browser-made console lines a case provokes on purpose.
const expectedConsole = {
  "play-error": /Failed to load resource: the server responded with a status of 500/,
  "voices-error": /Failed to load resource: the server responded with a status of 500/,
  reconnect: serverGone,
  "voices-kept": serverGone,
  "restart-voice": serverGone,
  // It restarts the engine at its end, and submits a plugin the engine refuses.
  engine: new RegExp(`${serverGone.source}|Failed to load resource: the server responded with a status of 400`),
};

const lit = (page, note, on) =>
  page
    .waitForSelector(`.screen-keyboard [data-note="${note}"][data-sounding="${on}"]`, { timeout: 10000 })
    .then(() => true, () => false);

// ---- the cases ----------------------------------------------------------------

const cases = {
  // The computer keyboard, the mouse, touch and a lost focus, each echoed back.
  async play(browser) {
    const { page, notes, finish } = await openClient(browser, "play");
    await page.keyboard.down("h");
    check("H sends note-on 69", await sentInTurn(notes, ["on 69"]), notes.join(","));
    check("the /ws/midi echo lights A4", await lit(page, 69, true));
    // This engine has no output device: the note is sent, not heard.
    check("the no-output notice shows", await within(page.waitForSelector("#device-notice", { timeout: 10000 })));
    check("A4 lights as sent, not heard", (await page.getAttribute('[data-note="69"]', "data-heard")) === "false");
    const line = (await page.textContent(".sounding-list")) ?? "";
    check("the page does not say it sounds", line === "Sent, not heard (no audio output device): A4", line);
    await page.keyboard.up("h");
    check("releasing H sends note-off 69", await sentInTurn(notes, ["on 69", "off 69"]), notes.join(","));
    check("A4 goes dark", await lit(page, 69, false));

    await page.keyboard.press("x");
    check("X shifts an octave up", (await page.textContent("#base-note")) === "C5");
    await page.keyboard.down("k");
    check("K then sends note-on 84, the C above", await sentInTurn(notes, ["on 84"]), notes.join(","));
    await page.keyboard.up("k");
    check("and note-off 84", await sentInTurn(notes, ["on 84", "off 84"]), notes.join(","));
    await page.keyboard.press("z");

    // Press E4 with the mouse and slide onto F4.
    const e4 = await page.locator('[data-note="64"]').boundingBox();
    const f4 = await page.locator('[data-note="65"]').boundingBox();
    await page.mouse.move(e4.x + e4.width / 2, e4.y + e4.height - 10);
    await page.mouse.down();
    check("the mouse plays E4", await lit(page, 64, true));
    await page.mouse.move(f4.x + f4.width / 2, f4.y + f4.height - 10, { steps: 4 });
    await page.mouse.up();
    check("sliding plays F4 after E4", await sentInTurn(notes, ["on 64", "off 64", "on 65", "off 65"]), notes.join(","));

    await page.locator('[data-note="67"]').tap();
    check("a touch plays G4", await sentInTurn(notes, ["on 67", "off 67"]), notes.join(","));

    // A held key is let go when the page loses focus.
    await page.keyboard.down("l");
    check("L holds D5", await sentInTurn(notes, ["on 74"]), notes.join(","));
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    check("losing focus releases D5", await sentInTurn(notes, ["on 74", "off 74"]), notes.join(","));
    check("D5 goes dark", await lit(page, 74, false));
    await page.keyboard.up("l");
    check("nothing is sent twice", notes.filter((n) => n === "off 74").length === 1, notes.join(","));
    await finish();
  },

  // The layout from C4, the octave kept within MIDI notes, text fields typing.
  async keys(browser) {
    const { page, notes, finish } = await openClient(browser, "play");
    const hint = (await page.textContent("#computer-keys")) ?? "";
    check("the page names the keys", /A S D F G H J K L ;.*W E T Y U O P/.test(hint), hint);
    // [octave shifts first, key, note it plays (null: none), octave shown]
    const table = [
      ["", "a", 60, "octave 4"], ["", "w", 61], ["", "s", 62], ["", "e", 63], ["", "d", 64], ["", "f", 65],
      ["", "t", 66], ["", "g", 67], ["", "y", 68], ["", "h", 69], ["", "u", 70], ["", "j", 71], ["", "k", 72],
      ["", "o", 73], ["", "l", 74], ["", "p", 75], ["", ";", 76],
      ["x", "a", 72, "octave 5"],
      ["zzzzzzz", "a", 0, "octave -1"],
      ["xxxxxxxxxxxx", "g", 127, "octave 9"],
      ["", "h", null],
    ];
    let last = null;
    for (const [shifts, key, note, octave] of table) {
      for (const s of shifts) await page.keyboard.press(s);
      if (octave) check(`shown as ${octave}`, (await page.textContent("#octave")) === octave);
      await page.keyboard.press(key);
      if (note === null) continue;
      const sent = [...(last === null ? [] : [`on ${last}`, `off ${last}`]), `on ${note}`, `off ${note}`];
      check(`${shifts}${key} plays ${note} and nothing between`, await sentInTurn(notes, sent), notes.join(","));
      last = note;
    }
    await page.evaluate(() => {
      const field = document.createElement("input");
      field.id = "typing";
      document.querySelector(".play-view").append(field);
    });
    await page.fill("#typing", "");
    await page.keyboard.type("asdf");
    check("typing goes into the field", (await page.inputValue("#typing")) === "asdf");
    await page.locator("#typing").blur();
    await page.keyboard.press("g");
    check("and plays nothing", await sentInTurn(notes, ["on 127", "off 127", "on 127", "off 127"]), notes.join(","));
    await finish();
  },

  async "play-error"(browser) {
    const { page, finish } = await openClient(browser, "play");
    await page.route("**/midiNoteOn", (route) => route.fulfill({ status: 500, body: "no notes today" }));
    await page.keyboard.press("a");
    const shown = await within(page.waitForSelector('.error-note[data-error-for="play"]', { timeout: 10000 }));
    const text = shown ? await page.textContent('.error-note[data-error-for="play"]') : "";
    check("a 500 shows in words", /failed while doing this \(500.*no notes today/.test(text), text);
    await page.unroute("**/midiNoteOn");
    await page.route("**/midiNoteOn", (route) =>
      route.fulfill({ status: 200, body: '{"isSuccessful":false,"error":"IO_FAULT_CLIENT"}' }));
    await page.keyboard.press("a");
    check("a refused note shows its error in words",
      await within(page.waitForFunction(() => /could not read or write/.test(
        document.querySelector('.error-note[data-error-for="play"]')?.textContent ?? ""))));
    await page.unroute("**/midiNoteOn");
    await page.keyboard.press("a");
    check("the next note that goes through clears it",
      await within(page.waitForSelector('.error-note[data-error-for="play"]', { state: "detached", timeout: 10000 })));
    await finish();
  },

  // Toggles, gain and what a voice plays, each shown once the tree comes back.
  async voices(browser) {
    const { page, finish } = await openClient(browser, "voices");
    check("eight voices", (await page.locator("[data-voice]").count()) === 8);
    check("voice 1 starts active, voice 2 muted", (await voiceState(page, 0, "ACTIVE")) && (await voiceState(page, 1, "MUTED")));
    const card = page.locator('[data-voice="1"]');
    await card.getByRole("button", { name: "Mute", exact: true }).click();
    check("unmuted voice 2 shows active after the push", await voiceState(page, 1, "ACTIVE"));
    check("its mute button is not pressed", (await card.getByRole("button", { name: "Mute", exact: true }).getAttribute("aria-pressed")) === "false");
    await card.getByRole("button", { name: "Mute", exact: true }).click();
    check("muted voice 2 shows muted after the push", await voiceState(page, 1, "MUTED"));
    check("the state is named", (await card.locator(".state-badge").textContent()) === "muted");
    await card.getByRole("button", { name: "Gate lock" }).click();
    check("gate lock shows after the push", await voiceState(page, 1, "GATE"));
    check("gate lock is pressed", (await card.getByRole("button", { name: "Gate lock" }).getAttribute("aria-pressed")) === "true");

    await page.focus("#gain-1");
    await page.keyboard.press("ArrowRight");
    check("gain stepped by a key comes back from the engine",
      await within(page.waitForFunction(() => document.querySelector('output[for="gain-1"]').textContent === "1.05")));

    check("pass-to-hold is offered to samplers only", await page.locator('[data-voice="3"]').getByLabel("Pass to hold").isDisabled());

    await page.locator('[data-voice="0"]').getByRole("button", { name: "What is playing on voice 1" }).click();
    check("voice 1 says what it plays",
      await within(page.waitForSelector('[data-voice="0"] .playing:has-text("The built-in Saw")', { timeout: 10000 })));
    await finish();
  },

  // What the engine takes but does not report shows as sent, with the tree's
  // value kept on the control; a mute that spreads the pans says so by them.
  async "voices-sent"(browser) {
    const { page, finish } = await openClient(browser, "voices");
    const card = (i) => page.locator(`[data-voice="${i}"]`);
    const note = (id) => page.locator(`[data-sent-for="${id}"]`);
    const unison = (i) => card(i).locator('[data-switch="unison"]');
    // A fresh engine keeps no record of voice 3; a mute and an unmute make one for voice 2.
    await card(1).getByRole("button", { name: "Mute", exact: true }).click();
    check("voice 2 unmuted", await voiceState(page, 1, "ACTIVE"));
    await card(1).getByRole("button", { name: "Mute", exact: true }).click();
    check("and muted again", await voiceState(page, 1, "MUTED"));
    const shows = (id, text) => () =>
      page.waitForFunction(([id, text]) => document.querySelector(`output[for="${id}"]`).textContent === text, [id, text]);
    // [what, act, the note's id (null: the tree shows it), its words, the control then shows]
    // A value the engine does not report stays where it was set from here.
    const table = [
      ["pan on voice 3", () => page.focus("#pan-2").then(() => page.keyboard.press("ArrowRight")), "pan-2",
        "Sent 0.05; the engine does not report this value.", shows("pan-2", "0.05")],
      ["gain on voice 3", () => page.focus("#gain-2").then(() => page.keyboard.press("ArrowLeft")), "gain-2",
        "Sent 0.95; the engine does not report this value.", shows("gain-2", "0.95")],
      ["unison on voice 3", () => unison(2).click(), "unison-2",
        "Unison on sent; the engine does not report this value.", () => unison(2).isChecked()],
      ["unison on voice 2", () => unison(1).click(), null, null,
        () => page.waitForFunction(() => document.querySelector('[data-voice="1"] [data-switch="unison"]').checked)],
    ];
    for (const [what, act, id, words, shows] of table) {
      const answered = page.waitForResponse((r) => ["/voicePan", "/voiceGain", "/voiceEffect"].includes(new URL(r.url()).pathname));
      await act();
      check(`${what} is taken`, (await (await answered).json()).isSuccessful === true);
      check(`${what}: the control shows the engine's value`, await within(Promise.resolve(shows()).then((ok) => {
        if (ok === false) throw new Error("not shown");
      })));
      if (id === null) {
        check(`${what}: no "sent" note`, (await note("unison-1").count()) === 0);
        continue;
      }
      check(`${what}: says it was sent`, await within(note(id).waitFor({ timeout: 10000 })));
      check(`${what}: in words`, (await note(id).textContent()) === words, await note(id).textContent());
    }

    // A drag, then keys: each key steps from where the drag left the pan.
    const pans = [];
    page.on("request", (r) => new URL(r.url()).pathname === "/voicePan" && pans.push(JSON.parse(r.postData()).pan.toFixed(2)));
    await page.locator("#pan-2").fill("0.9");
    check("the dragged pan is marked as sent", await within(page.locator('[data-sent-for="pan-2"]:text-is("Sent 0.90; the engine does not report this value.")').waitFor({ timeout: 10000 })));
    check("and stands where it was dragged", (await page.textContent('output[for="pan-2"]')) === "0.90");
    for (let k = 0; k < 4; k++) await page.keyboard.press("ArrowLeft");
    check("the keys step down from it", await within(shows("pan-2", "0.70")()));
    check("one step at a time", await sentInTurn(pans, ["0.90", "0.85", "0.80", "0.75", "0.70"]), pans.join(","));

    await card(3).getByRole("button", { name: "Mute", exact: true }).click();
    check("unmuted voice 4", await voiceState(page, 3, "ACTIVE"));
    const spread = "A mute or an instrument change spread the pans of the unmuted voices again.";
    for (const [i, shown] of [[0, true], [3, true], [2, false], [1, false]])
      check(`the spread is ${shown ? "" : "not "}named on voice ${i + 1}`, shown
        ? await within(page.locator(`[data-sent-for="pan-${i}-spread"]:text-is("${spread}")`).waitFor({ timeout: 10000 }))
        : (await note(`pan-${i}-spread`).count()) === 0);
    await page.focus("#pan-3");
    await page.keyboard.press("ArrowLeft");
    check("a pan sent on voice 4 replaces its spread note",
      await within(note("pan-3-spread").waitFor({ state: "detached", timeout: 10000 })));
    check("with its own", await within(note("pan-3").waitFor({ timeout: 10000 })));
    await finish();
  },

  // What the engine takes without reporting stands where it was set across a
  // view switch, a reload and a second tab, the keys step from there, and a
  // restarted engine drops it.
  async "voices-kept"(browser, server) {
    const { page, finish } = await openClient(browser, "voices");
    const card = (p) => p.locator('[data-voice="2"]');
    const answered = () => page.waitForResponse((r) => ["/voicePan", "/voiceGain", "/voiceEffect"].includes(new URL(r.url()).pathname));
    // A fresh engine keeps no record of voice 3: none of these come back in its tree.
    for (const [act, what] of [
      [() => page.locator("#pan-2").fill("0.8"), "pan"],
      [() => page.locator("#gain-2").fill("0.75"), "gain"],
      [() => page.locator("#flange-2").fill("0.3"), "flange"],
      [() => card(page).locator('[data-switch="unison"]').click(), "unison"],
    ]) {
      const answer = answered();
      await act();
      check(`${what} is taken`, (await (await answer).json()).isSuccessful === true);
    }
    // [the control, what it shows] as last set
    const expected = [["pan-2", "0.80"], ["gain-2", "0.75"], ["flange-2", "0.30"]];
    const standing = async (p, how) => {
      // The view shows them once it has the engine's state.
      await within(p.waitForFunction((expected) => expected.every(([id, value]) =>
        document.querySelector(`output[for="${id}"]`)?.textContent === value &&
        document.querySelector(`[data-sent-for="${id}"]`)) && document.querySelector('[data-sent-for="unison-2"]'),
      expected, { timeout: 20000 }));
      for (const [id, value] of expected) {
        check(`${id} stands at ${value} after ${how}`, (await p.textContent(`output[for="${id}"]`)) === value,
          await p.textContent(`output[for="${id}"]`));
        check(`${id} says it was sent after ${how}`, (await p.locator(`[data-sent-for="${id}"]`).count()) === 1);
      }
      check(`unison stays on after ${how}`, await card(p).locator('[data-switch="unison"]').isChecked());
    };
    await page.getByRole("tab", { name: "Play" }).click();
    await page.getByRole("tab", { name: "Voices" }).click();
    await standing(page, "a view switch");
    await page.reload();
    await page.waitForSelector('#connection[data-state="live"]');
    await standing(page, "a reload");
    const second = await page.context().newPage();
    await second.goto(`${origin}/#voices`);
    await second.waitForSelector('#connection[data-state="live"]');
    await standing(second, "opening a second tab");
    await second.close();

    const pan = page.waitForRequest((r) => new URL(r.url()).pathname === "/voicePan");
    await page.focus("#pan-2");
    await page.keyboard.press("ArrowRight");
    const sent = JSON.parse((await pan).postData()).pan;
    check("the next key steps on from the pan set", Math.abs(sent - 0.85) < 1e-6, String(sent));

    await killServer(server);
    await page.waitForSelector('#connection[data-state="reconnecting"]', { timeout: 10000 });
    const next = await startServer();
    check("the page is back", await within(page.waitForSelector('#connection[data-state="live"]', { timeout: 20000 })));
    check("a restarted engine's voice shows its own pan",
      await within(page.waitForFunction(() => document.querySelector('output[for="pan-2"]')?.textContent === "0.00", null, { timeout: 20000 })));
    check("and nothing as sent", (await page.locator('[data-voice="2"] [data-sent-for]').count()) === 0);
    await finish();
    return next;
  },

  // Every number field of Sequences and Random: empty or out of range is
  // marked in place and nothing is sent; a valid number is sent as typed.
  async numbers(browser) {
    const { page, finish } = await openClient(browser, "sequences");
    const sent = [];
    // Reads ("/get…") follow what the page shows on their own time; only what asks for a change counts.
    page.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (r.method() === "POST" && !path.startsWith("/get")) sent.push({ path, body: JSON.parse(r.postData() ?? "null") });
    });
    await page.getByRole("button", { name: "New sequence" }).click();
    const detail = page.locator("[data-sequence-detail]");
    await detail.getByRole("button", { name: "Add step" }).click();
    await detail.locator("[data-step-editor]").waitFor({ timeout: 10000 });
    const note1 = detail.locator('[data-child="0"]');
    const byLabel = (label) => () => detail.getByLabel(label, { exact: true });
    const saved = () => page.locator('.ok-note:has-text("Saved.")').waitFor({ timeout: 10000 });
    const save = () => page.getByRole("button", { name: "Save settings" });
    // [view, field, bad texts, the button, a good text, the route, what it carries, what shows once it is taken]
    const table = [
      ["Sequences", byLabel("New note number"), ["", "128", "-1", "60.5"], () => detail.getByRole("button", { name: "Add note" }),
        "72", "/addStepChild", (b) => b.note === 72 && b.durationMs === 250, () => note1.waitFor({ timeout: 10000 })],
      ["Sequences", byLabel("New note duration in milliseconds"), ["", "-5", "1.5"], () => detail.getByRole("button", { name: "Add note" }),
        "150", "/addStepChild", (b) => b.note === 72 && b.durationMs === 150,
        () => detail.locator('[data-child="1"]').waitFor({ timeout: 10000 })],
      ["Sequences", byLabel("Rest in milliseconds before the step"), ["", "-1"], () => detail.getByRole("button", { name: "Set rest" }),
        "40", "/setRest", (b) => b.ms === 40, () => null],
      ["Sequences", byLabel("Note 1 number"), ["", "200"], () => note1.getByRole("button", { name: "Change" }),
        "76", "/replaceStepChild", (b) => b.childIndex === 0 && b.note === 76,
        () => note1.locator('.small:text-is("E5")').waitFor({ timeout: 10000 })],
      ["Sequences", byLabel("Note 1 duration in milliseconds"), ["", "-1"], () => note1.getByRole("button", { name: "Change" }),
        "300", "/replaceStepChild", (b) => b.childIndex === 0 && b.durationMs === 300, () => null],
      ["Random", () => page.locator("#gen-meanDepth"), ["", "0", "13", "2.5"], save,
        "5", "/setGeneratorConfig", (b) => b.configuration.meanDepth === 5, saved],
      ["Random", () => page.locator("#gen-wobble"), ["", "1.5", "-0.1"], save,
        "0.25", "/setGeneratorConfig", (b) => b.configuration.wobble === 0.25, saved],
      ["Random", () => page.locator("#gen-sustainMax"), ["", "2"], save,
        "0.9", "/setGeneratorConfig", (b) => b.configuration.sustainMax === 0.9, saved],
      ["Random", () => page.locator("#gen-attackMin"), ["", "-1", "10001"], save,
        "20", "/setGeneratorConfig", (b) => b.configuration.attackMin === 20, saved],
      ["Random", () => page.locator("#swap-interval"), ["", "0", "3601", "1.5"], () => page.getByRole("button", { name: "Start swapping" }),
        "5", null, null, null],
    ];
    for (const [view, field, bad, button, good, route, carries, taken] of table) {
      if (view === "Random" && !(await page.locator("#gen-meanDepth").count())) await page.getByRole("tab", { name: "Random" }).click();
      const input = field();
      await input.waitFor({ timeout: 10000 });
      const id = await input.getAttribute("id");
      const what = `${view} ${id}`;
      // Another change first, so the form could be saved but for this field.
      if (route === "/setGeneratorConfig") {
        const voice = Number(await page.inputValue("#gen-voice"));
        await page.selectOption("#gen-voice", String((voice + 1) % 8));
        check(`${what}: the form can be saved before`, await save().isEnabled());
      }
      for (const text of bad) {
        const before = sent.length;
        await input.fill(text);
        await input.press("Enter");
        check(`${what} "${text}" is marked`, (await input.getAttribute("aria-invalid")) === "true");
        const reason = (await page.locator(`[data-reason-for="${id}"]`).textContent().catch(() => "")) ?? "";
        check(`${what} "${text}" says why`, /^(Empty|Not a number|Needs)/.test(reason) && /number/.test(reason), reason);
        check(`${what} "${text}" cannot be sent`, await button().isDisabled());
        check(`${what} "${text}" sent nothing`, sent.length === before, JSON.stringify(sent.slice(before)));
      }
      await input.fill(good);
      check(`${what} "${good}" is valid`, (await input.getAttribute("aria-invalid")) === "false" &&
        (await page.locator(`[data-reason-for="${id}"]`).count()) === 0);
      if (!route) {
        check(`${what} "${good}" can be sent`, await button().isEnabled());
        continue;
      }
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === route);
      await button().click();
      check(`${what} "${good}" is taken`, (await (await answered).json()).isSuccessful === true);
      const body = sent.filter((r) => r.path === route).at(-1)?.body;
      check(`${what} "${good}" is sent as typed`, body !== undefined && carries(body), JSON.stringify(body));
      check(`${what} "${good}" comes back`, await within(Promise.resolve(taken())));
    }
    await finish();
  },

  async "voices-error"(browser) {
    const { page, finish } = await openClient(browser, "voices");
    await page.route("**/toggleMute", (route) => route.fulfill({ status: 500, body: "voice store broken" }));
    await page.locator('[data-voice="3"]').getByRole("button", { name: "Mute", exact: true }).click();
    const note = page.locator('[data-voice="3"] .error-note');
    check("the failure shows on that voice", await within(note.waitFor({ timeout: 10000 })));
    check("in words", /\(500.*voice store broken/.test((await note.textContent()) ?? ""));
    check("the voice stays muted", await voiceState(page, 3, "MUTED"));
    check("no other voice shows it", (await page.locator(".error-note").count()) === 1);
    await finish();
  },

  // The live meter, the switches as the reports carry them back, and a plugin
  // written in the editor page landing in the list.
  async engine(browser, server) {
    const { page, finish } = await openClient(browser, "engine");
    check("reports arrive and are plotted",
      await within(page.waitForFunction(() => Number(document.querySelector(".history-plot").dataset.reports) >= 3)));
    check("the load is shown", /%$/.test((await page.textContent("#load-text")) ?? ""));
    check("the plot has lines", ((await page.getAttribute(".load-line", "points")) ?? "").split(" ").length >= 3);

    await page.fill("#cutoff-input", "5");
    await page.press("#cutoff-input", "Enter");
    check("the cutoff set comes back in the report",
      await within(page.waitForFunction(() => document.getElementById("cutoff-text").textContent === "5")));
    // The switches show what the reports say, so a click shows once the next report does.
    await page.getByLabel("Four-wide vector paths").click();
    check("the vector paths switch off",
      await within(page.waitForFunction(() => !document.getElementById("vector-paths").checked &&
        document.getElementById("vector-paths").disabled === false)));
    await page.getByLabel("Adjust the cutoff to the load").click();
    check("adjusting to the load switches on",
      await within(page.waitForFunction(() => document.getElementById("adjust-dynamically").checked)));

    check("no plugins at first", (await page.locator("[data-plugin]").count()) === 0);
    const openNewEffect = async () => {
      await page.getByRole("button", { name: "New effect plugin" }).click();
      const frame = await (await page.waitForSelector("iframe")).contentFrame();
      await frame.waitForFunction(() => window.pluginEditor !== undefined && window.pluginEditor.getValue() !== "",
        null, { timeout: 60000 });
      return frame;
    };
    const testAndSubmit = async (frame, code) => {
      await frame.evaluate((c) => window.pluginEditor.getModel().setValue(c), code);
      await frame.click("#test-btn");
      check(`the plugin passes its test: ${code.slice(0, 80)}`, await within(frame.waitForFunction(
        () => document.getElementById("status-icon").textContent === "\u2713", null, { timeout: 30000 })),
        await frame.textContent("#result-window"));
      await frame.click("#submit-btn");
    };
    let frame = await openNewEffect();
    const starter = await frame.evaluate(() => window.pluginEditor.getValue());
    // A plugin the engine refuses (its name past the bound of stored texts), and the editor says why.
    const refused = starter.replace('"My Effect"', `"${"Long".repeat(300)}"`);
    await testAndSubmit(frame, refused);
    const refusal = page.locator('.editor-box .error-note[data-error-for="plugin-submit"]');
    if (check("a plugin the engine refuses is refused in the editor", await within(refusal.waitFor({ timeout: 15000 }))))
      check("in words", /A stored text holds at most 1024 bytes, not 1200/.test((await refusal.textContent()) ?? ""));
    // Its code is kept through a close of the editor.
    await page.getByRole("button", { name: "Close editor" }).click();
    frame = await openNewEffect();
    check("unsaved code is back when the editor opens again",
      (await frame.evaluate(() => window.pluginEditor.getValue())) === refused);

    // A built-in's name is the plugin's own: kept under a key of its own.
    await testAndSubmit(frame, starter.replace('"My Effect"', '"Gain"'));
    check("the submitted plugin says so", await within(page.waitForSelector(".ok-note", { timeout: 15000 })));
    check("and is listed with a link to its editor",
      await within(page.waitForSelector('[data-plugin] a[href^="/editPlugin?pluginType=effect&pluginId="]', { timeout: 10000 })));
    await page.getByRole("button", { name: "Close editor" }).click();
    check("the editor closes", (await page.locator("iframe").count()) === 0);
    // Saved code is no draft: a new plugin starts from the starter again.
    frame = await openNewEffect();
    check("a new plugin starts from the starter once the last one is saved",
      (await frame.evaluate(() => window.pluginEditor.getValue())) === starter);
    await page.getByRole("button", { name: "Close editor" }).click();

    // The load history of an engine that is gone is not shown as the new one's.
    const seen = Number(await page.getAttribute(".history-plot", "data-reports"));
    await killServer(server);
    const next = await startServer();
    check("after a restart the history starts again from the new engine's reports",
      await within(page.waitForFunction((before) => {
        const now = Number(document.querySelector(".history-plot")?.dataset.reports);
        return now >= 1 && now < before;
      }, seen, { timeout: 20000 })), `${seen} reports before`);
    await finish();
    return next;
  },

  async "engine-error"(browser) {
    const { page, finish } = await openClient(browser, "engine");
    await page.fill("#cutoff-input", "40");
    check("an out-of-range cutoff is named", /whole number from 1 to 16/.test(await page.textContent(".settings-panel")));
    check("and cannot be sent", await page.isDisabled('button:has-text("Set cutoff")'));
    await page.route("**/setPolyphonyCutoff", (route) =>
      route.fulfill({ status: 200, body: '{"isSuccessful":false,"error":"IO_FAULT_CLIENT"}' }));
    await page.fill("#cutoff-input", "4");
    await page.press("#cutoff-input", "Enter");
    const note = page.locator('.error-note[data-error-for="engine-settings"]');
    check("a refused cutoff shows in words", await within(note.waitFor({ timeout: 10000 })));
    check("its words", /could not read or write/.test((await note.textContent()) ?? ""));
    await finish();
  },

  // A killed server: "reconnecting" shows; a new one's tree replaces the old.
  async reconnect(browser, server) {
    const { page, notes, finish } = await openClient(browser, "voices");
    await page.locator('[data-voice="2"]').getByRole("button", { name: "Mute", exact: true }).click();
    check("voice 3 active on the first server", await voiceState(page, 2, "ACTIVE"));
    await killServer(server);
    check("the page says it is reconnecting",
      await within(page.waitForSelector('#connection[data-state="reconnecting"]:has-text("reconnecting")', { timeout: 10000 })));
    const next = await startServer();
    check("it reconnects", await within(page.waitForSelector('#connection[data-state="live"]', { timeout: 20000 })));
    check("and shows the new server's tree", await voiceState(page, 2, "MUTED"));
    await page.waitForFunction(() => document.getElementById("connection").textContent === "Connected", null, { timeout: 20000 });
    await page.getByRole("tab", { name: "Play" }).click();
    await page.keyboard.down("h");
    check("notes go through again", await sentInTurn(notes, ["on 69"]), notes.join(","));
    check("and the note channel lights them", await lit(page, 69, true));
    await page.keyboard.up("h");
    await finish();
    return next;
  },

  // A diagram set on a voice directly lives in the engine's memory only: after
  // a restart (the same storage) the voice's record still names it, and the
  // card shows what the engine plays instead, its default saw.
  async "restart-voice"(browser, server) {
    const post = async (route, body) =>
      (await fetch(origin + route, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })).json();
    const diagram = { id: "", name: "Kept Sine", node: { primitive: { key: "Sine" }, children: [], effects: [] } };
    check("a diagram goes on voice 1", (await post("/setAsInstrument",
      { id: null, instrumentType: "STANDARD", concreteInstrumentSpec: { type: "Standard", diagram }, voiceIndex: 0 })).isSuccessful);
    const { page, finish } = await openClient(browser, "voices");
    const card = page.locator('[data-voice="0"]');
    check("voice 1 shows it", await within(card.locator('.instrument-name:text-is("Kept Sine")').waitFor({ timeout: 10000 })));
    const root = path.join(scratchDir, "root-0");
    // The voices' record is written a moment after the change.
    const stored = () => {
      try {
        return readFileSync(path.join(root, "VantroEngine", "voices"), "utf8").includes("transient_0");
      } catch {
        return false;
      }
    };
    for (let i = 0; i < 100 && !stored(); i++) await sleep(100);
    check("and it is stored", stored());
    server.child.kill("SIGTERM");
    await server.exited;
    await page.waitForSelector('#connection[data-state="reconnecting"]', { timeout: 10000 });
    cpSync(root, path.join(scratchDir, "root-1"), { recursive: true });
    const next = await startServer();
    check("the page is back", await within(page.waitForSelector('#connection[data-state="live"]', { timeout: 20000 })));
    check("voice 1 shows the default saw the engine plays",
      await within(card.locator('.instrument-name:text-is("default saw")').waitFor({ timeout: 10000 })));
    check("and says why", /holds no transient_0 .*restarted/.test((await card.locator("[data-lost-for]").textContent()) ?? ""));
    await card.getByRole("button", { name: "What is playing on voice 1" }).click();
    check("What is playing? names the default saw",
      await within(card.locator('.playing:has-text("default saw")').waitFor({ timeout: 10000 })));
    await finish();
    return next;
  },

  // A first visit claims nothing it does not know: a note from another
  // client on a page too new to know whether the engine is heard is not
  // "Sounding". A link to "#<view>" chooses that view, which has its heading
  // and no field or note marked as an error before any input.
  async "first-visit"(browser) {
    const { page, finish } = await openClient(browser, "play");
    const post = (route, body) =>
      fetch(origin + route, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    await post("/midiNoteOn", { note: 69 });
    check("the other client's note lights", await lit(page, 69, true));
    const line = (await page.textContent(".sounding-list")) ?? "";
    const known = await page.locator("#device-notice").count();
    check("and is not claimed to sound", known > 0 || (!/^Sounding/.test(line) &&
      (await page.getAttribute('[data-note="69"]', "data-heard")) === "false"), line);
    await post("/midiNoteOff", { note: 69 });

    const views = [["voices", "Voices"], ["builder", "Builder"], ["collection", "Collection"], ["random", "Generator"],
                   ["sequences", "Sequences"], ["mixes", "Mixes"], ["samples", "Samples"], ["controls", "Controls"],
                   ["engine", "Engine"], ["play", "Play"]];
    for (const [id, title] of views) {
      await page.evaluate((id) => {
        const link = Object.assign(document.createElement("a"), { href: `#${id}` });
        document.body.append(link);
        link.click();
        link.remove();
      }, id);
      check(`a link to #${id} chooses it`,
        await within(page.waitForSelector(`#tab-${id}[aria-selected="true"]`, { timeout: 10000 })));
      check(`${title} has its heading`, await within(page.locator("#view h2", { hasText: title }).first().waitFor({ timeout: 10000 })));
      const marked = await page.locator('#view [aria-invalid="true"], #view .error-note, #view .field-reason').count();
      check(`${title} marks nothing as an error on a first visit`, marked === 0, String(marked));
    }
    await finish();
  },

  // Every view at 1024x768: nothing past the right edge, control edges at
  // least 3:1 against the page, disabled controls looking disabled, a lit key
  // set apart by more than its hue. Saves each view's picture. A member with a
  // long unbroken name, also on voice 1, tries the lists and cards.
  async layout(browser) {
    const post = async (route, body) => {
      const headers = { "Content-Type": "application/json" };
      return (await fetch(origin + route, { method: "POST", headers, body: JSON.stringify(body) })).json();
    };
    const sine = (name) => ({ id: "", name, node: { primitive: { key: "Sine" }, children: [], effects: [] } });
    const longName = "Warm-pad-with-a-slow-attack-and-a-long-release-for-the-second-verse";
    for (const name of ["Soft Sine", longName])
      check(`${name} goes into the collection`, (await post("/addToCollection", { diagram: sine(name) })).isSuccessful);
    const { collection } = (await (await fetch(origin + "/serverTree")).json()).serverTree;
    const member = Object.values(collection).find((m) => m.name === longName);
    const placed = await post("/placeCollectionItem", { collectionId: member?.id, voiceIndex: 0 });
    check("it goes on voice 1", placed.isSuccessful);
    const views = ["play", "voices", "builder", "collection", "random", "sequences", "mixes", "samples", "controls",
                   "engine"];
    for (const view of views) {
      const { page, finish } = await openClient(browser, view, { viewport: { width: 1024, height: 768 }, shot: false });
      await page.waitForSelector("#view > *");
      const seen = await page.evaluate(() => {
        const rgba = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
        const luminance = ([r, g, b]) => {
          const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
        };
        const ratio = (a, b) => {
          const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
          return (x + 0.05) / (y + 0.05);
        };
        const page = rgba(getComputedStyle(document.body).backgroundColor);
        // What a control stands on: the first fill just left of it (a black key stands on white keys), else the page.
        const backdrop = (control) => {
          const box = control.getBoundingClientRect();
          const x = box.left - 2, y = box.top + box.height / 2;
          if (x < 0) return page;
          for (const under of document.elementsFromPoint(x, y)) {
            if (control.contains(under)) continue;
            const fill = rgba(getComputedStyle(under).backgroundColor);
            if (fill[3] !== 0) return fill;
          }
          return page;
        };
        const shown = (e) => {
          const box = e.getBoundingClientRect();
          return box.width > 1 && box.height > 1 && getComputedStyle(e).visibility !== "hidden";
        };
        const overflowing = [...document.querySelectorAll("body *")]
          .filter((e) => shown(e) && e.getBoundingClientRect().right > innerWidth + 0.5)
          .map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join(".")} to ${Math.round(e.getBoundingClientRect().right)}`);
        // A box that scrolls sideways hides part of what it holds.
        const scrolling = [...document.querySelectorAll("#view *")]
          .filter((e) => /auto|scroll/.test(getComputedStyle(e).overflowX) && e.scrollWidth > e.clientWidth + 1)
          .map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join(".")} ${e.scrollWidth} in ${e.clientWidth}`);
        // A control's edge is its border, or its own fill, against what it stands on.
        const weak = [];
        const notDisabledLooking = [];
        const kinds = 'button, select, textarea, input:not([type]), input[type="text"], input[type="number"], input[type="search"]';
        for (const control of document.querySelectorAll(kinds)) {
          if (!shown(control)) continue;
          const style = getComputedStyle(control);
          const name = control.textContent || control.getAttribute("aria-label") || control.id;
          const label = `${control.tagName.toLowerCase()} "${name.trim().slice(0, 30)}"`;
          if (control.disabled) {
            if (!(Number(style.opacity) < 1 && style.cursor === "not-allowed")) notDisabledLooking.push(label);
            continue;
          }
          const ground = backdrop(control);
          const fill = rgba(style.backgroundColor);
          const border = rgba(style.borderTopColor);
          const edge = Math.max(parseFloat(style.borderTopWidth) > 0 && border[3] !== 0 ? ratio(border, ground) : 1,
                                fill[3] !== 0 ? ratio(fill, ground) : 1);
          if (edge < 3) weak.push(`${label} ${edge.toFixed(2)}`);
        }
        // A key lit against the same key unlit: a luminance step and a mark, not only a colour.
        const keys = [];
        for (const key of document.querySelectorAll(".key.white, .key.black")) {
          if (keys.some((k) => k.kind === key.classList.contains("white"))) continue;
          const litKey = key.cloneNode(true);
          litKey.classList.add("sounding");
          litKey.classList.remove("held");
          key.parentElement.append(litKey);
          const off = getComputedStyle(key), on = getComputedStyle(litKey);
          keys.push({
            kind: key.classList.contains("white"),
            step: ratio(rgba(off.backgroundColor), rgba(on.backgroundColor)),
            marked: on.boxShadow !== off.boxShadow && getComputedStyle(litKey, "::before").content !== "none",
          });
          litKey.remove();
        }
        const scrollWidth = document.documentElement.scrollWidth;
        return { scrollWidth, innerWidth, overflowing, scrolling, weak, notDisabledLooking, keys };
      });
      check(`${view}: no sideways scrolling at 1024 px`, seen.scrollWidth <= seen.innerWidth, `${seen.scrollWidth}`);
      check(`${view}: nothing past the right edge`, seen.overflowing.length === 0, seen.overflowing.slice(0, 8).join(", "));
      check(`${view}: no box scrolls sideways`, seen.scrolling.length === 0, seen.scrolling.join(", "));
      check(`${view}: control edges at least 3:1`, seen.weak.length === 0, seen.weak.slice(0, 8).join(", "));
      check(`${view}: disabled controls look disabled`, seen.notDisabledLooking.length === 0,
        seen.notDisabledLooking.join(", "));
      for (const key of seen.keys)
        check(`a lit ${key.kind ? "white" : "black"} key differs in luminance and shape`, key.step >= 1.5 && key.marked,
          JSON.stringify(key));
      if (view === "play") check("the play view has keys to check", seen.keys.length === 2);
      await viewScreenshot(page, view);
      await finish();
    }
  },
};

await runCases(cases, expectedConsole);
