// Drives the client's Sequences, Mixes and Controls views, the modes the page
// started and the engine's lack of an audio device in headless Chromium
// against the real server executable, one case per run, with the helpers and
// the command line of client_support.mjs:
//   node client_session.mjs <client dir> <chromium> <server> <scratch dir> <alsa config> <case>
import { writeFileSync } from "node:fs";
import {
  check, killServer, openClient, origin, runCases, sentInTurn, serverGone, sleep, startServer, within,
} from "./client_support.mjs";

// Browser-made console lines a case provokes on purpose.
const refused = /Failed to load resource: the server responded with a status of 500/;
const expectedConsole = {
  "sequences-error": refused,
  "controls-error": /Failed to load resource: the server responded with a status of (500|400)/,
  modes: serverGone,
};

const NO_OUTPUT = "The engine has no audio output device: nothing can be heard";

// Each mode the engine does not report: where it is started, and how its
// view shows it on and off.
const MODES = [
  {
    mode: "sequence-recording", tab: "Sequences",
    start: (page) => page.getByRole("button", { name: "Record", exact: true }).click(),
    on: 'button[aria-pressed="true"]:text-is("Stop recording")',
    off: 'button[aria-pressed="false"]:text-is("Record")',
  },
  {
    mode: "mixer-recording", tab: "Mixes",
    start: (page) => page.getByRole("button", { name: "Start recording" }).click(),
    on: 'button:text-is("Stop recording"):enabled',
    off: 'button:text-is("Stop recording"):disabled',
  },
  {
    mode: "swapping", tab: "Random",
    start: async (page) => {
      await page.locator("#swap-interval").fill("2");
      await page.getByRole("button", { name: "Start swapping" }).click();
    },
    on: '#swap-state:has-text("Swapping every 2 s")',
    off: '#swap-state:text-is("Not swapping.")',
  },
  {
    mode: "mic-sampling", tab: "Samples",
    start: (page) => page.getByRole("button", { name: "Start sampling" }).click(),
    on: '[data-testid="mic-state"][data-stage="sampling"]',
    off: '[data-testid="mic-state"][data-stage="idle"]',
  },
  {
    mode: "learn", tab: "Controls",
    start: (page) => page.getByRole("button", { name: "Learn", exact: true }).click(),
    on: 'button:text-is("Stop learning")',
    off: 'button:text-is("Learn")',
  },
];

const shows = (page, selector) => within(page.waitForSelector(selector, { timeout: 15000 }));
const inBar = (page, mode) => page.locator(`.modes-bar [data-mode="${mode}"]`);
const toTab = (page, name) => page.getByRole("tab", { name, exact: true }).click();

const textOf = async (locator) => ((await locator.textContent()) ?? "").trim();
const waitFor = (page, fn, arg) => within(page.waitForFunction(fn, arg, { timeout: 15000 }));

// A key record as the kernel writes it to /dev/input/eventN (64-bit Linux).
function pressOnInputDevice(code, value) {
  const record = Buffer.alloc(24);
  record.writeUInt16LE(1, 16); // a key
  record.writeUInt16LE(code, 18);
  record.writeInt32LE(value, 20);
  writeFileSync(process.env.INPUT_EVENT_PIPE, record, { flag: "a" });
}

const cases = {
  // A recording made from the computer keyboard comes back as a sequence,
  // plays back on its voice, and its steps are edited in place.
  async sequences(browser) {
    const { page, notes, finish } = await openClient(browser, "sequences");
    await page.getByRole("button", { name: "Record", exact: true }).click();
    check("the page says it records",
      await within(page.waitForSelector('button[aria-pressed="true"]:has-text("Stop recording")', { timeout: 10000 })));
    await page.keyboard.down("h");
    check("H plays A4 into the recording", await sentInTurn(notes, ["on 69"]), notes.join(","));
    await sleep(600);
    await page.keyboard.up("h");
    check("and is let go", await sentInTurn(notes, ["on 69", "off 69"]), notes.join(","));
    await page.getByRole("button", { name: "Stop recording", exact: true }).click();
    const detail = page.locator("[data-sequence-detail]");
    check("the recording shows as a new sequence", await within(detail.waitFor({ timeout: 10000 })));
    check("with one step", /1 step,/.test(await textOf(detail.locator(".row").first())), await textOf(detail.locator(".row").first()));
    const firstNote = detail.getByLabel("Note 1 number");
    check("holding A4", (await firstNote.inputValue()) === "69", await firstNote.inputValue());
    const held = Number(await detail.getByLabel("Note 1 duration in milliseconds").inputValue());
    check("for as long as it was held", held >= 550 && held < 5000, String(held));

    // The engine's tree does not show the playing voice long enough to be
    // seen here, so the request itself is checked: the recorded sequence, on voice 1.
    const played = page.waitForRequest((r) => new URL(r.url()).pathname === "/playSequence");
    await detail.getByRole("button", { name: "Play on voice 1" }).click();
    const sent = JSON.parse((await played).postData());
    check("Play sends the recorded sequence to voice 1",
      sent.voiceIndex === 0 && sent.sequenceId === (await detail.getAttribute("data-sequence-detail")), JSON.stringify(sent));
    check("and the engine takes it", await within((await played).response().then((r) => r.json()).then((j) => {
      if (!j.isSuccessful) throw new Error("refused");
    })));

    // Editing: a second step with a note, its rest, a changed and a deleted note.
    await detail.getByRole("button", { name: "Add step" }).click();
    check("a step is added", await within(page.waitForSelector('.time-step[data-step="1"]', { timeout: 10000 })));
    check("and chosen", await waitFor(page, () => /^Step 2/.test(document.getElementById("step-title").textContent)));
    await detail.getByLabel("New note number").fill("72");
    await detail.getByLabel("New note duration in milliseconds").fill("150");
    await detail.getByRole("button", { name: "Add note" }).click();
    check("a note is added to it", await within(detail.getByLabel("Note 1 number").waitFor({ timeout: 10000 })));
    check("the one sent", (await detail.getByLabel("Note 1 number").inputValue()) === "72");
    await detail.getByRole("button", { name: "Add note" }).click();
    check("a second note", await within(detail.getByLabel("Note 2 number").waitFor({ timeout: 10000 })));
    await detail.getByLabel("Note 2 number").fill("76");
    await detail.locator('[data-child="1"]').getByRole("button", { name: "Change" }).click();
    check("a note is changed",
      await waitFor(page, () => document.querySelector('[data-child="1"] .small')?.textContent === "E5"));
    await detail.getByRole("button", { name: "Delete note 1" }).click();
    check("a note is deleted", await waitFor(page, () => document.querySelectorAll("[data-child]").length === 1));
    check("the others move up", (await detail.getByLabel("Note 1 number").inputValue()) === "76");
    await detail.getByLabel("Rest in milliseconds").fill("40");
    await detail.getByRole("button", { name: "Set rest" }).click();
    check("the rest is set", await waitFor(page, () => /at \d+ ms/.test(document.querySelector(".time-step[data-step='1']").getAttribute("aria-label")) &&
      document.querySelector('[aria-label="Rest in milliseconds before the step"]').value === "40"));
    check("the rest is named as a wait before its step",
      /^Rest before the step/.test(await textOf(detail.locator("label", { has: page.locator("#step-rest") }))));
    // A rest that sounds the first step after the second's start: drawn as a
    // wait, with no block over another's number.
    await detail.locator('.time-step[data-step="0"]').click();
    await detail.getByLabel("Rest in milliseconds").fill("900");
    await detail.getByRole("button", { name: "Set rest" }).click();
    check("a long rest is drawn as a wait before its step",
      await within(detail.locator('.time-rest[data-rest-for="0"]').waitFor({ timeout: 10000 })));
    const blocks = await page.$$eval(".time-step", (all) => all.map((b) => {
      const box = b.getBoundingClientRect();
      const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return { box: [box.left, box.top, box.right, box.bottom], number: top === b || b.contains(top) };
    }));
    const [a, b] = blocks.map((k) => k.box);
    check("no step is drawn over another", a[2] <= b[0] || b[2] <= a[0] || a[3] <= b[1] || b[3] <= a[1], JSON.stringify(blocks));
    check("and every step's number shows", blocks.every((k) => k.number), JSON.stringify(blocks));
    await detail.getByLabel("Rest in milliseconds").fill("0");
    await detail.getByRole("button", { name: "Set rest" }).click();
    await detail.locator('.time-step[data-step="1"]').click();

    const fromStep = page.waitForRequest((r) => new URL(r.url()).pathname === "/playSequenceOnVoiceFromStep");
    await detail.getByRole("button", { name: "Play from this step" }).click();
    check("it plays from the second step", JSON.parse((await fromStep).postData()).stepIndex === 1);
    await detail.getByRole("button", { name: "Stop voice 1" }).click();
    await within(page.waitForResponse((r) => new URL(r.url()).pathname === "/stopPlayback"));
    check("nothing went wrong on the way", (await page.locator(".error-note").count()) === 0,
      (await page.locator(".error-note").allTextContents()).join(" | "));

    await detail.getByRole("button", { name: "Delete sequence" }).click();
    await detail.getByRole("button", { name: "Yes, delete" }).click();
    check("a deleted sequence leaves the list", await within(page.waitForSelector("[data-sequence]", { state: "detached", timeout: 10000 })));
    await finish();
  },

  async "sequences-error"(browser) {
    const { page, finish } = await openClient(browser, "sequences");
    await page.getByRole("button", { name: "New sequence" }).click();
    const detail = page.locator("[data-sequence-detail]");
    check("a new sequence is shown", await within(detail.waitFor({ timeout: 10000 })));
    await page.route("**/playSequence", (route) => route.fulfill({ status: 500, body: "player gone" }));
    await detail.getByRole("button", { name: "Play on voice 1" }).click();
    const note = page.locator('.error-note[data-error-for="sequence"]');
    check("the failure shows beside the sequence", await within(note.waitFor({ timeout: 10000 })));
    check("in words", /\(500.*player gone/.test(await textOf(note)), await textOf(note));
    await page.unroute("**/playSequence");
    await page.route("**/addStep", (route) =>
      route.fulfill({ status: 200, body: '{"isSuccessful":false,"error":"SEQUENCE_NOT_FOUND"}' }));
    await detail.getByRole("button", { name: "Add step" }).click();
    check("a refused edit names what is missing",
      await waitFor(page, () => /sequence is not there/.test(document.querySelector('.error-note[data-error-for="sequence"]')?.textContent ?? "")));
    await finish();
  },

  // The engine's output recorded into a mix: its outline drawn, played in slot 1.
  async mixes(browser) {
    const { page, notes, finish } = await openClient(browser, "mixes");
    await page.getByRole("button", { name: "Start recording" }).click();
    check("the page says it records",
      await waitFor(page, () => /^Recording/.test(document.querySelector('[data-testid="recording-state"]').textContent)));
    await page.keyboard.down("h");
    check("a note is played", await sentInTurn(notes, ["on 69"]), notes.join(","));
    await sleep(700);
    await page.keyboard.up("h");
    await sleep(300);
    await page.getByRole("button", { name: "Stop recording" }).click();
    check("and stops", await waitFor(page, () => document.querySelector('[data-testid="recording-state"]').textContent === "Not recording"));
    await page.getByRole("button", { name: "Keep as a mix" }).click();
    const mix = page.locator("[data-mix]");
    check("the mix is listed", await within(mix.waitFor({ timeout: 10000 })));
    check("with its outline drawn",
      await waitFor(page, () => {
        const outline = document.querySelector("[data-mix] .mix-outline");
        return outline && outline.dataset.peaks === "512" && Number(outline.dataset.loudest) > 0.01;
      }));
    const seconds = await textOf(mix.locator(".small").first());
    check("and its length", /^[1-9]\.\d\d s$|^0\.[5-9]\d s$/.test(seconds), seconds);

    await mix.getByRole("button", { name: "Play in slot" }).click();
    const slot = page.locator('[data-slot="0"]');
    check("slot 1 holds it and plays", await within(page.waitForSelector('[data-slot="0"][data-active="true"]', { timeout: 10000 })));
    check("its outline is drawn there too", await within(slot.locator('.mix-outline[data-peaks="512"]').waitFor({ timeout: 10000 })));
    check("the playing position moves",
      await waitFor(page, () => Number(document.querySelector('[data-slot="0"] [data-testid="position"]').dataset.frames) > 0));
    await slot.getByRole("button", { name: "Pause" }).click();
    check("it pauses", await within(page.waitForSelector('[data-slot="0"][data-active="false"]', { timeout: 10000 })));

    await mix.getByRole("button", { name: "Delete" }).click();
    await mix.getByRole("button", { name: "Really delete" }).click();
    check("a deleted mix leaves the list", await within(mix.waitFor({ state: "detached", timeout: 10000 })));
    check("and its slot", await waitFor(page, () => /empty/.test(document.querySelector('[data-slot="0"]').textContent)));
    check("an engine with an output device raises no notice", (await page.locator("#device-notice").count()) === 0);
    await finish();
  },

  async "mixes-error"(browser) {
    const { page, finish } = await openClient(browser, "mixes");
    check("nothing to stop before a start", await page.isDisabled('button:has-text("Stop recording")'));
    await page.getByRole("button", { name: "Keep as a mix" }).click();
    const note = page.locator('.error-note[data-error-for="mixer-recording"]');
    check("keeping nothing says so", await within(note.waitFor({ timeout: 10000 })));
    check("in words", /Nothing has been recorded/.test(await textOf(note)), await textOf(note));
    check("no mix appears", (await page.locator("[data-mix]").count()) === 0);
    await finish();
  },

  // Each mode stays on across view switches and a reload of the tab, ends
  // from any view, and is dropped once the engine has restarted.
  async modes(browser, server) {
    const { page, finish } = await openClient(browser, "play");
    for (const m of MODES) {
      await toTab(page, m.tab);
      await m.start(page);
      check(`${m.mode}: the view shows it on`, await shows(page, m.on));
      await toTab(page, "Play");
      check(`${m.mode}: another view shows it`, await within(inBar(page, m.mode).waitFor({ timeout: 10000 })));
      await toTab(page, m.tab);
      check(`${m.mode}: back in its view it is still on`, await shows(page, m.on));
    }
    await page.reload();
    await page.waitForSelector('#connection[data-state="live"]');
    const bar = (await page.locator(".modes-bar").textContent()) ?? "";
    check("after a reload the page says it only believes them", /as far as this page knows/.test(bar), bar);
    for (const m of MODES) check(`${m.mode}: kept over a reload`, (await inBar(page, m.mode).count()) === 1);

    // Ended from the bar on another view, the view knows it ended.
    await toTab(page, "Play");
    await page.getByRole("button", { name: "End the swapping" }).click();
    check("swapping ends from another view", await within(inBar(page, "swapping").waitFor({ state: "detached", timeout: 10000 })));
    await toTab(page, "Random");
    check("and its own view says so", await shows(page, '#swap-state:text-is("Not swapping.")'));

    await killServer(server);
    await within(page.waitForSelector('#connection[data-state="reconnecting"]', { timeout: 10000 }));
    await toTab(page, "Play");
    await page.keyboard.down("a");
    await page.keyboard.up("a");
    const unreachable = '.error-note[data-error-for="play"]:has-text("cannot be reached")';
    check("a note played meanwhile cannot reach the engine", await shows(page, unreachable));
    const next = await startServer();
    check("the page reconnects", await shows(page, '#connection[data-state="live"]'));
    check("and the outage's message goes", await within(page.waitForSelector(unreachable, { state: "detached", timeout: 15000 })));
    check("and says the modes were dropped", await shows(page, '.modes-bar [data-mode="reset"]'));
    for (const m of MODES) {
      check(`${m.mode}: gone after a restart`, (await inBar(page, m.mode).count()) === 0);
      await toTab(page, m.tab);
      check(`${m.mode}: its view shows it off`, await shows(page, m.off));
    }
    await finish();
    return next;
  },

  // Two tabs of one browser share the modes: a tab opened later learns what
  // is on, a mode started in one shows in the other (whose view then offers
  // to stop it rather than start another), and one ended anywhere is off in both.
  async "modes-tabs"(browser) {
    const { page: first, finish } = await openClient(browser, "sequences");
    const [recording, mixing] = MODES;
    await recording.start(first);
    check("tab 1 records", await shows(first, recording.on));
    const second = await first.context().newPage();
    await second.goto(`${origin}/#sequences`);
    await second.waitForSelector('#connection[data-state="live"]');
    check("a tab opened later shows the recording", await within(inBar(second, recording.mode).waitFor({ timeout: 10000 })));
    check("and offers to stop it, not to record again", await shows(second, recording.on));
    await toTab(second, mixing.tab);
    await mixing.start(second);
    check("a mode started in tab 2 shows in tab 1", await within(inBar(first, mixing.mode).waitFor({ timeout: 10000 })));
    for (const [ender, m] of [[first, mixing], [second, recording]]) {
      await ender.getByRole("button", { name: m.mode === "mixer-recording" ? "End the mixer recording" : "End the sequence recording" }).click();
      for (const [name, page] of [["tab 1", first], ["tab 2", second]])
        check(`${m.mode} ended in one tab is off in ${name}`,
          await within(inBar(page, m.mode).waitFor({ state: "detached", timeout: 10000 })));
    }
    await second.close();
    await finish();
  },

  // The sequence and voice chosen in Sequences outlast a view switch and a
  // reload; a recording on a muted voice is warned of before it starts.
  async "sequences-kept"(browser) {
    const { page, finish } = await openClient(browser, "sequences");
    await page.getByRole("button", { name: "New sequence" }).click();
    const detail = page.locator("[data-sequence-detail]");
    await detail.waitFor({ timeout: 10000 });
    const id = await detail.getAttribute("data-sequence-detail");
    const warning = page.locator('[data-warning="muted-recording"]');
    // [voice, its state on a fresh engine, warned]
    for (const [voice, state, warned] of [[1, "ACTIVE", false], [2, "MUTED", true]]) {
      await page.locator("#sequence-voice").selectOption(String(voice - 1));
      const tree = await page.evaluate(async () => (await (await fetch("/serverTree")).json()).serverTree);
      check(`voice ${voice} is ${state}`, tree.voiceSnapshots.find((v) => v.voiceIndex === voice - 1)?.voiceState === state);
      check(`voice ${voice}: ${warned ? "warned" : "no warning"}`, warned
        ? /Voice 2 is muted: a recording ended on it leaves it sounding/.test(await textOf(warning))
        : (await warning.count()) === 0);
    }
    for (const how of ["a view switch", "a reload"]) {
      if (how === "a reload") {
        await page.reload();
        await page.waitForSelector('#connection[data-state="live"]');
      } else {
        await toTab(page, "Play");
        await toTab(page, "Sequences");
      }
      check(`the chosen sequence outlasts ${how}`,
        await within(page.locator(`[data-sequence-detail="${id}"]`).waitFor({ timeout: 10000 })));
      check(`and the chosen voice`, (await page.locator("#sequence-voice").inputValue()) === "1");
    }
    // A recording ended on muted voice 2 leaves it sounding: its card says so
    // until it is muted again.
    await page.getByRole("button", { name: "Record", exact: true }).click();
    await page.getByRole("button", { name: "Stop recording", exact: true }).click();
    await page.getByRole("button", { name: "Record", exact: true }).waitFor({ timeout: 10000 });
    await toTab(page, "Voices");
    const card = page.locator('[data-voice="1"]');
    check("the muted voice's card says it sounds", await shows(page, '[data-voice="1"][data-state="MUTED"][data-sounding="true"]'));
    check("in words", /^Sounding: a recording ended on this voice/.test(await textOf(card.locator('[data-warning="muted-sounding"]'))));
    check("and its mute is not shown pressed", (await card.getByRole("button", { name: "Mute", exact: true }).getAttribute("aria-pressed")) === "false");
    await card.getByRole("button", { name: "Mute", exact: true }).click();
    check("muted again, it no longer says so", await within(card.locator('[data-warning="muted-sounding"]').waitFor({ state: "detached", timeout: 10000 })));
    check("and reads muted", (await textOf(card.locator(".state-badge"))) === "muted");
    await finish();
  },

  // No audio output device: the note's answer and the missing load reports
  // both say so, on every view, and what needs sound does not pretend.
  async "no-device"(browser) {
    const { page, finish } = await openClient(browser, "engine");
    const notice = `#device-notice:text-is("${NO_OUTPUT}")`;
    check("no load report: the notice shows", await shows(page, notice));
    for (const tab of ["Play", "Sequences", "Mixes", "Samples", "Controls"]) {
      await toTab(page, tab);
      check(`on ${tab} too`, await page.locator(notice).isVisible());
    }
    await toTab(page, "Mixes");
    await page.getByRole("button", { name: "Start recording" }).click();
    check("Mixes does not claim to record",
      await shows(page, '[data-testid="recording-state"]:has-text("no audio output device: nothing is recorded")'));

    const second = await openClient(browser, "play");
    const answer = second.page.waitForResponse((r) => new URL(r.url()).pathname === "/midiNoteOn");
    await second.page.keyboard.down("a");
    const said = await (await answer).json();
    check("the engine refuses the note", said.error === "AUDIO_DEVICE_ERROR", JSON.stringify(said));
    check("and a fresh page shows the notice", await shows(second.page, notice));
    await second.page.keyboard.up("a");
    await second.finish();
    await finish();
  },

  // Mappings, keyboard as MIDI and peers, each shown once the tree comes back.
  async controls(browser) {
    const { page, finish } = await openClient(browser, "controls");
    await page.getByLabel("Trigger kind").selectOption("KeyboardKey");
    await page.getByLabel("Trigger number").fill("30");
    await page.getByLabel("New mapping's action").selectOption("SelectVoice3");
    await page.getByRole("button", { name: "Add mapping" }).click();
    check("the mapping shows in the table",
      await within(page.waitForSelector('tr[data-mapping="Key 30"][data-action="SelectVoice3"]', { timeout: 10000 })));
    await page.getByLabel("Action of Key 30", { exact: true }).selectOption("ToggleMuteCursoredVoice");
    check("its action changes",
      await within(page.waitForSelector('tr[data-mapping="Key 30"][data-action="ToggleMuteCursoredVoice"]', { timeout: 10000 })));
    await page.getByLabel("Release action of Key 30").selectOption("ArmBankWrite");
    check("a release action is set",
      await waitFor(page, () => document.querySelector('[aria-label="Release action of Key 30"]').value === "ArmBankWrite"));

    await page.getByLabel("Computer keyboard plays as MIDI").click();
    check("keyboard as MIDI shows on after the push",
      await waitFor(page, () => document.getElementById("keyboard-as-midi").checked));

    await page.getByLabel("Peer name").fill("Studio");
    await page.getByLabel("Peer address").fill("http://10.0.0.7:8080");
    await page.getByRole("button", { name: "Add peer" }).click();
    check("the peer is listed", await within(page.waitForSelector('[data-peer="Studio"]', { timeout: 10000 })));
    check("no master", /none/.test(await textOf(page.locator('[data-testid="master"]'))));
    check("the cursor is shown", (await textOf(page.locator('[data-testid="arm-state"]'))) === "idle");

    await page.getByRole("button", { name: "Learn", exact: true }).click();
    check("learn asks for a key",
      await waitFor(page, () => /Press a key/.test(document.querySelector('[data-testid="learned"]').textContent)));
    await page.getByRole("button", { name: "Stop learning" }).click();
    check("and stops", await within(page.getByRole("button", { name: "Learn", exact: true }).waitFor({ timeout: 10000 })));

    await page.getByRole("button", { name: "Remove Key 30" }).click();
    check("a removed mapping leaves the table", await within(page.waitForSelector('tr[data-mapping="Key 30"]', { state: "detached", timeout: 10000 })));
    check("and the peer stays", (await page.locator("[data-peer]").count()) === 1);
    await finish();
  },

  // Learn through the engine's input device reader (INPUT_EVENT_PIPE is the
  // device it reads).
  async learn(browser) {
    const { page, finish } = await openClient(browser, "controls");
    check("nothing learned at first", (await textOf(page.locator('[data-testid="learned"]'))) === "Nothing learned.");
    await page.getByRole("button", { name: "Learn", exact: true }).click();
    check("learn asks for a key",
      await waitFor(page, () => /Press a key/.test(document.querySelector('[data-testid="learned"]').textContent)));
    pressOnInputDevice(30, 1);
    pressOnInputDevice(30, 0);
    check("the key pressed appears",
      await within(page.waitForSelector('[data-testid="learned"][data-trigger="Key 30"]', { timeout: 10000 })));
    await page.getByLabel("Action for the learned trigger").selectOption("SelectVoice5");
    await page.getByRole("button", { name: "Map it" }).click();
    check("mapped, it shows in the table",
      await within(page.waitForSelector('tr[data-mapping="Key 30"][data-action="SelectVoice5"]', { timeout: 10000 })));
    check("and beside what was learned", /mapped to Select voice 6/.test(await textOf(page.locator('[data-testid="learned"]'))));
    await finish();
  },

  // The view names triggers by key, note and controller, counts voices,
  // mix slots and bank slots from 1 (the wire from 0), and asks before a
  // trigger already mapped is mapped again.
  async "controls-names"(browser) {
    const { page, finish } = await openClient(browser, "controls");
    const TRIGGERS = [
      { kind: "KeyboardKey", number: "30", id: "Key 30", shows: "Key A (code 30)" },
      { kind: "HidButton", number: "304", id: "Button 304", shows: "Button A (south) (code 304)" },
      { kind: "MidiNote", number: "60", id: "MIDI note 60", shows: "MIDI note C4 (60)" },
      { kind: "MidiCC", number: "7", id: "MIDI CC 7", shows: "MIDI CC 7 (volume)" },
    ];
    for (const t of TRIGGERS) {
      await page.getByLabel("Trigger kind").selectOption(t.kind);
      await page.getByLabel("Trigger number").fill(t.number);
      await page.getByLabel("New mapping's action").selectOption("SelectVoice0");
      await page.getByRole("button", { name: "Add mapping" }).click();
      const row = page.locator(`tr[data-mapping="${t.id}"][data-action="SelectVoice0"]`);
      check(`${t.id} is mapped`, await within(row.waitFor({ timeout: 10000 })));
      check(`${t.id} is named`, (await textOf(row.locator("td").first())) === t.shows, await textOf(row.locator("td").first()));
      check(`${t.id}'s action counts from 1`,
        (await textOf(row.locator(`select[aria-label="Action of ${t.id}"] option:checked`))) === "Select voice 1");
    }

    await page.getByLabel("Trigger kind").selectOption("KeyboardKey");
    await page.getByLabel("Trigger number").fill("30");
    await page.getByLabel("New mapping's action").selectOption("SelectMixVoice7");
    const question = page.getByRole("group", { name: "Replace the mapping of Key A (code 30)?" });
    for (const answer of ["Keep it", "Yes, replace"]) {
      await page.getByRole("button", { name: "Add mapping" }).click();
      check("a mapped key asks to be replaced", /already mapped to Select voice 1\. Replace it\?/.test(await textOf(question)));
      await question.getByRole("button", { name: answer }).click();
      if (answer === "Keep it")
        check("kept, the question goes", await within(page.getByRole("button", { name: "Add mapping" }).waitFor({ timeout: 10000 })));
    }
    check("replaced, in its place",
      await within(page.waitForSelector('tr[data-mapping="Key 30"][data-action="SelectMixVoice7"]', { timeout: 10000 })));
    check("once", (await page.locator('tr[data-mapping="Key 30"]').count()) === 1 && (await page.locator("tr[data-mapping]").count()) === 4);
    check("the mix slot counts from 1",
      (await textOf(page.locator('select[aria-label="Action of Key 30"] option:checked'))) === "Select mix slot 8");
    const kinds = await page.getByLabel("Trigger kind").locator("option").allTextContents();
    check("trigger kinds are named as a musician names them",
      kinds.join(",") === "Computer key,Button of a game pad or other device,MIDI knob or slider (CC),MIDI key (note)", kinds.join(","));
    const actions = await page.getByLabel("New mapping's action").locator("option").allTextContents();
    check("and actions", actions[0] === "Choose the voice by knob or slider" && actions.includes("Mute or unmute the selected voice") &&
      !actions.some((a) => /cursored|ccvalue/i.test(a)), actions.slice(0, 5).join(","));

    const banks = await page.locator(".bank-table thead th").allTextContents();
    check("bank slots count from 1", banks.join(",") === "Bank,1,2,3,4,5,6,7,8", banks.join(","));
    check("learn says it can hear nothing without an input device",
      /does not report[^]*hears nothing/.test(await textOf(page.locator('[data-testid="learn-devices"]'))));
    check("keyboard as MIDI is the engine machine's keyboard",
      /engine's machine/.test(await textOf(page.locator('label:has(#keyboard-as-midi)'))));
    await finish();
  },

  async "controls-error"(browser) {
    const { page, finish } = await openClient(browser, "controls");
    // [kind, a code past its range, its range as said]
    for (const [kind, code, range] of [["KeyboardKey", "256", "0 to 255"], ["HidButton", "768", "256 to 767"], ["HidButton", "30", "256 to 767"]]) {
      await page.getByLabel("Trigger kind").selectOption(kind);
      await page.getByLabel("Trigger number").fill(code);
      check(`${kind} ${code} is refused, naming the range`,
        new RegExp(`from ${range}\\.`).test(await textOf(page.locator('[data-reason-for="trigger-number"]'))));
      check(`${kind} ${code} cannot be added`, await page.isDisabled('button:has-text("Add mapping")'));
    }
    await page.getByLabel("Peer name").fill("Studio");
    for (const address of ["https://10.0.0.7:8080", "http://10.0.0.7:8080/", "http://10.0.0.7:99999"]) {
      await page.getByLabel("Peer address").fill(address);
      check(`a peer at ${address} cannot be added`, await page.isDisabled('button:has-text("Add peer")'));
      check(`and says why`, /contacts a peer at http:\/\/ and its host/.test(await textOf(page.locator('[data-reason-for="peer-address"]'))));
    }
    // The engine keeps one another client sends, as sent, and never contacts it.
    const answer = await page.evaluate(async () => {
      const r = await fetch("/setControlMapping", { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ config: { mappings: [], peers: [{ address: "https://10.0.0.7:8080", name: "Studio" }] } }) });
      return { status: r.status, text: await r.text() };
    });
    check("the engine keeps a peer it never contacts, as sent",
      answer.status === 200 && answer.text === '{"isSuccessful":true,"error":null}', JSON.stringify(answer));
    await page.getByLabel("Trigger number").fill("300");
    await page.getByLabel("Trigger kind").selectOption("MidiCC");
    check("an out-of-range MIDI number is named", /0 to 127/.test(await textOf(page.locator('form[aria-label="New mapping"]'))));
    check("and cannot be added", await page.isDisabled('button:has-text("Add mapping")'));
    await page.getByLabel("Trigger number").fill("7");
    await page.route("**/setControlMapping", (route) => route.fulfill({ status: 500, body: "mapping store broken" }));
    await page.getByRole("button", { name: "Add mapping" }).click();
    const note = page.locator('.error-note[data-error-for="mappings"]');
    check("the failure shows beside the table", await within(note.waitFor({ timeout: 10000 })));
    check("in words", /\(500.*mapping store broken/.test(await textOf(note)), await textOf(note));
    check("no mapping appears", (await page.locator("tr[data-mapping]").count()) === 0);
    await finish();
  },
};

await runCases(cases, expectedConsole);
