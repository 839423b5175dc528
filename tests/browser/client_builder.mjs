// Drives the Builder, Collection and Random views and the Samples graphs in headless Chromium
// against the real server executable, one case per run; see
// client_support.mjs for the arguments.
import { check, openClient, origin, runCases, screenshot, sentInTurn, sleep, within } from "./client_support.mjs";

// Browser-made console lines a case provokes on purpose.
const refused = /Failed to load resource: the server responded with a status of 500/;
const expectedConsole = {
  "builder-error": refused,
  "collection-error": refused,
  "random-error": /Failed to load resource: the server responded with a status of 50[03]/,
};

// Posts one request from the page, as the client would, and answers its JSON.
const send = (page, route, body) =>
  page.evaluate(async ([r, b]) => {
    const answer = await fetch(r, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(b) });
    return answer.json();
  }, [route, body]);

const SINE_DIAGRAM = (name) => ({ id: "", name, node: { primitive: { key: "Sine" }, children: [], effects: [] } });

// True when the canvas has any drawn pixel.
const drawn = (page, selector) =>
  page.$eval(selector, (canvas) => {
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
    return false;
  });

const shows = (page, selector, timeout = 10000) => within(page.waitForSelector(selector, { timeout }));

const serverTree = (page) => page.evaluate(async () => (await (await fetch("/serverTree")).json()).serverTree);
const topOf = (page) => page.textContent('[data-path=""]');
const primitive = (page, name) => page.getByRole("group", { name: "Primitives" }).getByRole("button", { name }).click();

async function reload(page) {
  await page.reload();
  await page.waitForSelector('#connection[data-state="live"]');
  await page.waitForSelector('[data-path=""]');
}

// Double-clicks a button that makes something and answers how many requests
// went to its route and how many things the engine holds before and after:
// the count once it has moved (or after 10 s), read from the engine's state
// as the other cases read it, not from a single read that follows the answer.
async function doubleClick(page, button, route, count) {
  const before = count(await serverTree(page));
  let sent = 0;
  const seen = (r) => new URL(r.url()).pathname === route && sent++;
  page.on("request", seen);
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === route);
  await button.dblclick();
  await answered;
  await page.waitForFunction((b) => b.getAttribute("aria-busy") !== "true", await button.elementHandle());
  let after = count(await serverTree(page));
  for (let waited = 0; after === before && waited < 10000; waited += 100) {
    await sleep(100);
    after = count(await serverTree(page));
  }
  page.off("request", seen);
  return { sent, before, after };
}

const cases = {
  // Saw into FM with Sine, a gain envelope on top: previewed, set on voice 1,
  // kept in the collection, saved as a macro, and loaded back from the voice.
  async builder(browser) {
    const { page, finish } = await openClient(browser, "builder");
    const primitives = page.getByRole("group", { name: "Primitives" });
    const transformations = page.getByRole("group", { name: "Transformations" });
    await primitives.getByRole("button", { name: "Saw" }).click();
    await transformations.getByRole("button", { name: "FM" }).click();
    check("FM takes the Saw as its first input and gets an empty second",
      (await page.textContent('[data-path="0"]')) === "Saw" && (await page.textContent('[data-path="1"]')) === "empty");
    await page.click('[data-path="1"]');
    await primitives.getByRole("button", { name: "Sine" }).click();
    await page.click('[data-path=""]');
    check("FM's depth is offered with its bound", (await page.getAttribute('input[type="number"][max="20"]', "min")) === "0");
    await page.selectOption("#effect-choice", { label: "Gain" });
    await page.getByRole("button", { name: "Add effect" }).click();
    await page.locator('[data-effect="SlideableGain"] select').selectOption("Envelope");
    await page.getByLabel("Attack (ms)").fill("50");
    await page.getByLabel("Attack (ms)").press("Tab");
    check("the envelope curve is drawn with its values",
      /50 ms attack/.test((await page.getAttribute('[data-effect="SlideableGain"] svg.curve', "aria-label")) ?? ""));
    check("the outline shows the tree", (await page.textContent('[data-path=""]')) === "FM · Gain");
    await page.fill("#diagram-name", "Buzz FM");

    const answered = page.waitForResponse((r) => r.url().endsWith("/makeWaveTable"));
    const noteLife = page.waitForRequest((r) => r.url().endsWith("/singleNoteLife"));
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    const sent = JSON.parse((await answered).request().postData());
    check("the preview sends the tree",
      sent.nodeDescription.transformation.key === "FM" && sent.nodeDescription.children[1].primitive.key === "Sine" &&
      sent.nodeDescription.effects[0].slidesKey === "Envelope", JSON.stringify(sent));
    const table = (await (await answered).json()).waveTable;
    await page.waitForSelector('[data-region="onset"]');
    const counts = await page.$$eval(".frame-strip", (all) => all.map((f) => Number(f.dataset.frames)));
    const exit = table.waveTable.length - table.onset - table.hold;
    check("the frame counts are the server's", counts.join(",") === [table.onset, table.hold, exit].join(","),
      `${counts} vs ${table.onset},${table.hold},${exit}`);
    check("the counts are shown", (await page.textContent('[data-region="hold"] .frame-count')) === String(table.hold));
    const filled = table.onset > 0 ? "onset" : "hold";
    check("the canvas is not blank", await drawn(page, `[data-region="${filled}"] canvas`));
    await screenshot(page, "preview");
    check("the note life plays after the table", JSON.parse((await noteLife).postData()).nodeDescription === null);

    await page.getByRole("button", { name: "Set on voice 1" }).click();
    check("set on voice 1 says so", await shows(page, '.keep-panel .ok-note:has-text("Set on voice 1.")'));
    await page.getByRole("button", { name: "Add to collection" }).click();
    check("added to the collection", await shows(page, '.keep-panel .ok-note:has-text("added to the collection")'));

    await page.click('[data-path="1"]');
    await page.fill("#macro-name", "sine leaf");
    await page.getByRole("button", { name: "Save subtree as macro" }).click();
    check("the macro comes back in the tree", await shows(page, '[data-macro="sine leaf"]'));
    await page.getByRole("button", { name: "New", exact: true }).click();
    await page.getByRole("button", { name: "Insert macro sine leaf" }).click();
    check("inserting the macro puts its Sine in", (await page.textContent('[data-path=""]')) === "Sine");

    await page.getByRole("button", { name: "Load from voice 1" }).click();
    await page.getByRole("button", { name: "Replace it" }).click();
    check("the voice's diagram loads back",
      await within(page.waitForFunction(() => document.querySelector('[data-path=""]')?.textContent === "FM · Gain")),
      await page.textContent(".keep-panel"));
    check("with its name", (await page.inputValue("#diagram-name")) === "Buzz FM");

    await page.getByRole("tab", { name: "Voices" }).click();
    check("voice 1 plays it", await shows(page, '[data-voice="0"] .instrument-name:has-text("Buzz FM")'));
    await page.getByRole("tab", { name: "Collection" }).click();
    check("it is in the collection as standard", await shows(page, '[data-member="Buzz FM"][data-kind="Standard"]'));
    await finish();
  },

  // The draft is kept across a reload, its edits undo and redo by keys and
  // buttons, a text field keeps its own undo, and an unreadable stored draft
  // is set aside.
  async draft(browser) {
    const { page, finish } = await openClient(browser, "builder");
    await primitive(page, "Saw");
    await page.getByRole("group", { name: "Transformations" }).getByRole("button", { name: "FM" }).click();
    await page.fill("#diagram-name", "Kept FM");
    await reload(page);
    check("the draft survives a reload",
      (await topOf(page)) === "FM" && (await page.textContent('[data-path="0"]')) === "Saw" &&
      (await page.inputValue("#diagram-name")) === "Kept FM");
    check("as unsaved work", (await page.textContent('[data-testid="draft-state"]')) === "Unsaved changes");
    await page.getByRole("button", { name: "Undo", exact: true }).click();
    check("its undo history survives too", (await page.inputValue("#diagram-name")) === "New instrument", await page.inputValue("#diagram-name"));
    await page.getByRole("button", { name: "Redo", exact: true }).click();
    check("and its redo", (await page.inputValue("#diagram-name")) === "Kept FM");

    // A second tab starts from the draft last changed, then keeps its own:
    // reloading either brings back its own draft.
    const other = await page.context().newPage();
    await other.goto(`${origin}/#builder`);
    await other.waitForSelector("#diagram-name");
    check("a new tab starts from the last draft", (await other.inputValue("#diagram-name")) === "Kept FM");
    await other.fill("#diagram-name", "Tab two");
    for (const [name, tab, own] of [["tab 1", page, "Kept FM"], ["tab 2", other, "Tab two"]]) {
      await reload(tab);
      check(`${name} reloads with its own draft`, (await tab.inputValue("#diagram-name")) === own, await tab.inputValue("#diagram-name"));
    }
    await other.close();

    await page.click('[data-path="1"]');
    await primitive(page, "Square");
    const second = () => page.textContent('[data-path="1"]');
    const steps = [
      ["Control+z", "empty"], ["Control+Shift+Z", "Square"], ["Control+z", "empty"], ["Control+y", "Square"],
      ["Meta+z", "empty"], ["Meta+Shift+Z", "Square"], ["Undo", "empty"], ["Redo", "Square"],
    ];
    for (const [how, expected] of steps) {
      if (/^[A-Z][a-z]+$/.test(how)) await page.getByRole("button", { name: how, exact: true }).click();
      else await page.keyboard.press(how);
      check(`${how} gives ${expected}`, (await second()) === expected, await second());
    }
    await page.click('[data-path="1"]');
    await primitive(page, "Sine");
    for (let i = 0; i < 3; i++) await page.keyboard.press("Control+z");
    // The third reaches back past the reload, to the name typed before it.
    check("undo walks back edits in turn", (await topOf(page)) === "FM" && (await second()) === "empty" &&
      (await page.inputValue("#diagram-name")) === "New instrument", await second());
    await page.keyboard.press("Control+y");
    await page.keyboard.press("Control+y");
    await page.focus("#diagram-name");
    await page.keyboard.type("!");
    await page.keyboard.press("Control+z");
    check("Ctrl+Z in a text field leaves the diagram", (await second()) === "Square", await second());

    await page.evaluate(() => sessionStorage.setItem("vantro.builder.draft", "{not json"));
    await reload(page);
    check("an unreadable draft is set aside", await shows(page, '.warning:has-text("could not be read")'));
    check("for a new one", (await topOf(page)) === "empty" && (await page.inputValue("#diagram-name")) === "New instrument");
    check("and kept out of the way",
      (await page.evaluate(() => localStorage.getItem("vantro.builder.draft.unreadable"))) === "{not json");
    await finish();
  },

  // New, Load from voice and Open in builder ask before they replace unsaved
  // work, and replace saved work at once.
  async replace(browser) {
    const { page, finish } = await openClient(browser, "builder");
    await send(page, "/setAsInstrument", { id: null, instrumentType: "STANDARD", voiceIndex: 0,
      concreteInstrumentSpec: { type: "Standard", diagram: SINE_DIAGRAM("Voice Sine") } });
    await send(page, "/addToCollection", { diagram: SINE_DIAGRAM("Kept Sine") });
    const replacers = [
      ["New", "empty", "New instrument", () => page.getByRole("button", { name: "New", exact: true }).click()],
      ["Load from voice", "Sine", "Voice Sine", () => page.getByRole("button", { name: "Load from voice 1" }).click()],
      ["Open in builder", "Sine", "Kept Sine", async () => {
        await page.getByRole("tab", { name: "Collection" }).click();
        await page.locator('[data-member="Kept Sine"]').getByRole("button", { name: "Open in builder" }).click();
      }],
    ];
    const question = page.getByRole("group", { name: "Replace the unsaved draft?" });
    for (const [what, top, name, replace] of replacers) {
      await page.click('[data-path=""]');
      await primitive(page, "Square");
      await replace();
      check(`${what} asks first`, await within(question.waitFor({ timeout: 10000 })));
      await page.getByRole("button", { name: "Keep the draft" }).click();
      check(`${what}: keeping the draft keeps it`, (await topOf(page)) === "Square" && (await question.count()) === 0);
      await replace();
      await page.getByRole("button", { name: "Replace it" }).click();
      check(`${what} replaces after a yes`,
        await within(page.waitForFunction(([t, n]) => document.querySelector('[data-path=""]')?.textContent === t &&
          document.getElementById("diagram-name")?.value === n, [top, name])), await topOf(page));
      check(`${what}: what replaced it counts as saved`, (await page.textContent('[data-testid="draft-state"]')) === "Saved");
    }
    await page.getByRole("button", { name: "New", exact: true }).click();
    check("a saved draft is replaced without asking", (await topOf(page)) === "empty" && (await question.count()) === 0);
    await finish();
  },

  // Each button that makes something makes one thing on a double click; a
  // sequence is deleted only after asking.
  async once(browser) {
    const { page, finish } = await openClient(browser, "builder");
    await send(page, "/setAsInstrument", { id: null, instrumentType: "STANDARD", voiceIndex: 5,
      concreteInstrumentSpec: { type: "Standard", diagram: SINE_DIAGRAM("Recent Sine") } });
    const members = (t) => Object.keys(t.collection).length;
    const steps = (t) => Object.values(t.sequences).reduce((n, q) => n + q.sequence.steps.length, 0);
    const makers = [
      ["a member from the builder", "Builder", () => primitive(page, "Sine"), "Add to collection", "/addToCollection", members],
      ["a macro", "Builder", () => page.fill("#macro-name", "once"), "Save subtree as macro", "/addTreeBuilderMacro",
        (t) => Object.keys(t.treeBuilderMacros).length],
      ["a member from the recents", "Collection", () => page.locator('[data-recent="Recent Sine"]').waitFor({ timeout: 10000 }),
        "Add Recent Sine to the collection", "/addToCollection", members],
      ["a sequence", "Sequences", null, "New sequence", "/createSequence", (t) => Object.keys(t.sequences).length],
      ["a step", "Sequences", () => page.locator("[data-sequence-detail]").waitFor({ timeout: 10000 }), "Add step", "/addStep", steps],
      ["a primitive", "Samples", () => page.getByLabel("Primitive name").fill("Once"), "Make from amplitude graph",
        "/makePrimitiveFromAmplitudeGraph", (t) => Object.keys(t.primitivesCatalogue).length],
    ];
    for (const [what, view, prepare, label, route, count] of makers) {
      await page.getByRole("tab", { name: view }).click();
      if (prepare) await prepare();
      const made = await doubleClick(page, page.getByRole("button", { name: label, exact: true }), route, count);
      check(`a double click makes one ${what}`, made.sent === 1 && made.after === made.before + 1, JSON.stringify(made));
    }

    await page.getByRole("tab", { name: "Sequences" }).click();
    await page.locator("[data-sequence]").click();
    const detail = page.locator("[data-sequence-detail]");
    await detail.getByRole("button", { name: "Delete sequence" }).click();
    const asked = detail.getByRole("group", { name: /^Delete .*\?$/ });
    check("deleting a sequence asks first", await within(asked.waitFor({ timeout: 5000 })));
    await asked.getByRole("button", { name: "Keep it" }).click();
    check("keeping it keeps it", Object.keys((await serverTree(page)).sequences).length === 1 && (await detail.count()) === 1);
    await detail.getByRole("button", { name: "Delete sequence" }).click();
    await asked.getByRole("button", { name: "Yes, delete" }).click();
    check("yes deletes it", await within(page.waitForSelector("[data-sequence]", { state: "detached", timeout: 10000 })));
    await finish();
  },

  // A recorded mix kept on a double click: one mix, and a second press says
  // it is kept already. Every mix in no slot is marked as not listed after a
  // restart, across a view switch, with a free slot offered at once.
  async "keep-mix"(browser) {
    const { page, notes, finish } = await openClient(browser, "mixes");
    const take = async () => {
      await page.getByRole("button", { name: "Start recording" }).click();
      await page.waitForSelector('[data-testid="recording-state"]:has-text("Recording")');
      await page.keyboard.down("h");
      check("a note is played", await sentInTurn(notes, ["on 69"]), notes.join(","));
      await sleep(500);
      await page.keyboard.up("h");
      await page.getByRole("button", { name: "Stop recording" }).click();
      await page.waitForSelector('[data-testid="recording-state"]:has-text("Not recording")');
    };
    await take();
    const made = await doubleClick(page, page.getByRole("button", { name: "Keep as a mix" }), "/finalizeMixerRecordingAsMix",
      (t) => Object.keys(t.mixes).length);
    check("a double click keeps one mix", made.sent === 1 && made.before === 0 && made.after === 1, JSON.stringify(made));
    let finals = 0;
    page.on("request", (r) => new URL(r.url()).pathname === "/finalizeMixerRecordingAsMix" && finals++);
    await page.getByRole("button", { name: "Keep as a mix" }).click();
    check("keeping the same take again says it is kept", await shows(page, '.ok-note:has-text("This take is already kept as")'));
    check("and keeps no copy", finals === 0 && Object.keys((await serverTree(page)).mixes).length === 1);
    // The engine's one take, kept from one tab, is kept for the other tabs too.
    const second = await page.context().newPage();
    second.on("request", (r) => new URL(r.url()).pathname === "/finalizeMixerRecordingAsMix" && finals++);
    await second.goto(`${origin}/#mixes`);
    await second.waitForSelector('#connection[data-state="live"]');
    await second.getByRole("button", { name: "Keep as a mix" }).click();
    check("a second tab says the take is kept already", await shows(second, '.ok-note:has-text("This take is already kept as")'));
    check("and keeps no copy either", finals === 0 && Object.keys((await serverTree(page)).mixes).length === 1);
    await second.close();
    await take();
    await page.getByRole("button", { name: "Keep as a mix" }).click();
    check("a new take is kept", await within(page.waitForFunction(async () =>
      Object.keys((await (await fetch("/serverTree")).json()).serverTree.mixes).length === 2)));

    await page.getByRole("tab", { name: "Play" }).click();
    await page.getByRole("tab", { name: "Mixes" }).click();
    const marked = page.locator('[data-mix][data-unslotted="true"] .unslotted');
    check("after a view switch both mixes in no slot are marked", await within(page.waitForFunction(() =>
      document.querySelectorAll('[data-mix][data-unslotted="true"] .unslotted').length === 2)));
    const words = (await marked.first().textContent()) ?? "";
    check("as not listed after a restart", /not listed after a restart \(its file stays\)/.test(words), words);
    const mixId = await marked.first().evaluate((e) => e.closest("[data-mix]").dataset.mix);
    await marked.first().getByRole("button", { name: "Put it in slot 1" }).click();
    check("the mix goes into the free slot", await within(page.waitForFunction(async (id) =>
      (await (await fetch("/serverTree")).json()).serverTree.mixVoices.some((v) => v.slotIndex === 0 && v.mixId === id), mixId)));
    check("its mark goes", await within(page.locator(`[data-mix="${mixId}"][data-unslotted="false"]`).waitFor({ timeout: 10000 })));
    check("the other keeps its mark, offering the next slot",
      await within(marked.getByRole("button", { name: "Put it in slot 2" }).waitFor({ timeout: 10000 })) && (await marked.count()) === 1);
    await finish();
  },

  // A diagram with an empty node is not sent: the buttons that send it wait,
  // naming the node. Failures show in words in place.
  async "builder-error"(browser) {
    const { page, finish } = await openClient(browser, "builder");
    const sent = [];
    page.on("request", (r) => ["/makeWaveTable", "/setAsInstrument", "/addToCollection"].includes(new URL(r.url()).pathname) &&
      sent.push(new URL(r.url()).pathname));
    const blocked = page.getByTestId("send-blocked");
    const senders = ["Preview", "Set on voice 1", "Add to collection"];
    // [what is done, the node named as empty (null: none)]
    const steps = [
      [async () => {}, "The root"],
      [() => page.getByRole("group", { name: "Transformations" }).getByRole("button", { name: "Sum" }).click(), "Node 1"],
      [async () => {
        await page.click('[data-path="0"]');
        await page.getByRole("group", { name: "Primitives" }).getByRole("button", { name: "Sine" }).click();
      }, "Node 2"],
      [async () => {
        await blocked.getByRole("button", { name: "Show it" }).click();
        await page.getByRole("group", { name: "Primitives" }).getByRole("button", { name: "Saw" }).click();
      }, null],
    ];
    for (const [act, empty] of steps) {
      await act();
      for (const name of senders) {
        const button = page.getByRole("button", { name, exact: true });
        check(`${name} ${empty ? `waits while ${empty} is empty` : "goes once no node is empty"}`,
          (await button.isDisabled()) === (empty !== null));
        if (empty) await button.click({ force: true });
      }
      check(empty ? `${empty} is named as empty` : "and nothing is named", empty
        ? new RegExp(`^${empty} is empty: give it a primitive or a transformation`).test((await blocked.textContent()) ?? "")
        : (await blocked.count()) === 0, (await blocked.count()) ? await blocked.textContent() : "");
    }
    check("no request left for an unfinished diagram", sent.length === 0, sent.join(","));

    await page.route("**/makeWaveTable", (route) => route.fulfill({ status: 500, body: "renderer jammed" }));
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    const note = page.locator('.error-note[data-error-for="preview"]');
    check("a failed preview shows in place", await within(note.waitFor({ timeout: 15000 })));
    check("in words", /The engine failed while doing this \(500.*renderer jammed/.test((await note.textContent()) ?? ""), await note.textContent());
    check("no frames are drawn", (await page.locator(".frame-strip").count()) === 0);
    await page.getByRole("button", { name: "New", exact: true }).click();
    await page.getByRole("button", { name: "Replace it" }).click();

    await page.route("**/setAsInstrument", (route) =>
      route.fulfill({ status: 200, body: '{"isSuccessful":false,"error":"PROBLEM"}' }));
    await page.getByRole("group", { name: "Primitives" }).getByRole("button", { name: "Square" }).click();
    await page.getByRole("button", { name: "Set on voice 1" }).click();
    const keep = page.locator('.error-note[data-error-for="keep"]');
    check("a refused set shows its error", await within(keep.waitFor({ timeout: 10000 })));
    check("named in words", /no instrument/i.test((await keep.textContent()) ?? ""), await keep.textContent());
    await page.selectOption("#builder-voice", { value: "1" });
    await page.getByRole("button", { name: "Load from voice 2" }).click();
    check("a voice on the built-in instrument has nothing to load",
      await shows(page, '.keep-panel .ok-note:has-text("no diagram to load")'));
    check("and the draft stays", (await page.textContent('[data-path=""]')) === "Square");
    await finish();
  },

  // Members of the three kinds, placed, auditioned, deleted after asking;
  // a recent instrument kept.
  async collection(browser) {
    const { page, finish } = await openClient(browser, "collection");
    await send(page, "/addToCollection", { diagram: SINE_DIAGRAM("Soft Sine") });
    await send(page, "/addOneShotInstrumentFromMap", { sampleMap: { 62: Array(480).fill(0.5) }, sampleRates: [48000], name: "x" });
    await send(page, "/addSamplerFromSample", { samples: Array(4800).fill(0.25), name: "y", sustainStartSec: 0, sustainEndSec: null, sampleRate: 48000 });
    await send(page, "/setAsInstrument", { id: null, instrumentType: "STANDARD", voiceIndex: 5,
      concreteInstrumentSpec: { type: "Standard", diagram: SINE_DIAGRAM("Recent Sine") } });
    check("three members are listed", await within(page.waitForFunction(() => document.querySelectorAll("[data-member]").length === 3)));
    const kinds = await page.$$eval("[data-member] .kind-badge", (all) => all.map((b) => b.textContent).sort());
    check("with their kinds", kinds.join(",") === "one-shot,sampler,standard", kinds.join(","));

    const soft = page.locator('[data-member="Soft Sine"]');
    await soft.getByLabel("Voice for Soft Sine").selectOption({ value: "2" });
    await soft.getByRole("button", { name: "Place Soft Sine on voice 3" }).click();
    check("placing says so", await within(soft.locator('.ok-note:has-text("On voice 3.")').waitFor({ timeout: 10000 })));

    const oneShot = page.locator('[data-kind="OneShot"]');
    const audition = page.waitForRequest((r) => r.url().endsWith("/playPreview"));
    await oneShot.getByRole("button", { name: /^Audition/ }).click();
    const asked = JSON.parse((await audition).postData());
    check("a one-shot is auditioned on its own note", asked.instrumentType === "ONE_SHOT" && asked.midiNote === 62, JSON.stringify(asked));
    const stop = page.waitForRequest((r) => r.url().endsWith("/stopPreview"));
    await oneShot.getByRole("button", { name: /^Stop auditioning/ }).click();
    await stop;

    const recent = page.locator('[data-recent="Recent Sine"]');
    check("the recent instrument is listed", await within(recent.waitFor({ timeout: 10000 })));
    await recent.getByRole("button", { name: "Add Recent Sine to the collection" }).click();
    check("and kept in the collection", await shows(page, '[data-member="Recent Sine"][data-kind="Standard"]'));

    await soft.getByRole("button", { name: "Delete Soft Sine" }).click();
    const question = soft.getByRole("group", { name: "Delete Soft Sine?" });
    check("deleting asks first", await within(question.waitFor({ timeout: 5000 })));
    check("saying what becomes of the voice that plays it",
      /Voice 3 plays it and goes back to the default saw, muted\./.test((await question.textContent()) ?? ""), await question.textContent());
    await soft.getByRole("button", { name: "Keep it" }).click();
    check("keeping it keeps it", (await page.locator('[data-member="Soft Sine"]').count()) === 1);
    await soft.getByRole("button", { name: "Delete Soft Sine" }).click();
    await soft.getByRole("button", { name: "Yes, delete" }).click();
    check("the deleted member goes", await within(page.waitForSelector('[data-member="Soft Sine"]', { state: "detached", timeout: 10000 })));

    await page.getByRole("tab", { name: "Voices" }).click();
    check("the voice that played it is reset and muted", await shows(page, '[data-voice="2"][data-state="MUTED"] .instrument-name:has-text("Saw")'));
    await page.getByRole("tab", { name: "Collection" }).click();
    await page.locator('[data-member="Recent Sine"]').getByRole("button", { name: "Open in builder" }).click();
    check("a standard member opens in the builder",
      (await page.getAttribute("#tab-builder", "aria-selected")) === "true" &&
      (await page.textContent('[data-path=""]')) === "Sine" && (await page.inputValue("#diagram-name")) === "Recent Sine");
    await finish();
  },

  async "collection-error"(browser) {
    const { page, finish } = await openClient(browser, "collection");
    await send(page, "/addToCollection", { diagram: SINE_DIAGRAM("Soft Sine") });
    const soft = page.locator('[data-member="Soft Sine"]');
    await soft.waitFor({ timeout: 10000 });
    await page.route("**/placeCollectionItem", (route) =>
      route.fulfill({ status: 200, body: '{"isSuccessful":false,"error":"NOT_FOUND"}' }));
    await soft.getByRole("button", { name: /^Place/ }).click();
    const note = soft.locator(".error-note");
    check("a refused place shows on its row", await within(note.waitFor({ timeout: 10000 })));
    check("in words", /not in the collection/.test((await note.textContent()) ?? ""), await note.textContent());
    await page.route("**/deleteCollectionItem", (route) => route.fulfill({ status: 500, body: "cache locked" }));
    await soft.getByRole("button", { name: "Delete Soft Sine" }).click();
    await soft.getByRole("button", { name: "Yes, delete" }).click();
    check("a failed delete says why",
      await within(page.waitForFunction(() => /\(500.*cache locked/.test(document.querySelector('[data-member="Soft Sine"] .error-note')?.textContent ?? ""))));
    check("and the member stays", (await page.locator('[data-member="Soft Sine"]').count()) === 1);
    await finish();
  },

  // The configuration saved from the form comes back; one swap shows its
  // progress and lands on the configured voice; swapping runs and stops.
  async random(browser) {
    const { page, finish } = await openClient(browser, "random");
    await page.selectOption("#gen-voice", { value: "3" });
    await page.fill("#gen-attackMin", "20");
    await page.getByLabel("Never use Square").check();
    await page.getByLabel("Always use Saw").check();
    await page.getByRole("button", { name: "Save settings" }).click();
    check("saved", await shows(page, '.ok-note:has-text("Saved.")'));
    const config = await page.evaluate(async () => (await (await fetch("/serverTree")).json()).serverTree.generatorConfiguration);
    check("the engine holds the form's configuration",
      config.voiceIndex === 3 && config.attackMin === 20 && config.neverUse.primitives.join() === "Square" &&
      config.alwaysUse.primitives.join() === "Saw", JSON.stringify(config));
    check("the form shows it back", (await page.inputValue("#gen-voice")) === "3" && (await page.inputValue("#gen-attackMin")) === "20");

    await screenshot(page, "form");
    // Remember whether the progress ever showed: it lasts as long as one render.
    await page.evaluate(() => {
      window.sawLoading = false;
      new MutationObserver(() => { if (document.getElementById("random-loading")) window.sawLoading = true; })
        .observe(document.body, { childList: true, subtree: true });
    });
    await page.getByRole("button", { name: "Swap once" }).click();
    check("the render shows as progress", await within(page.waitForFunction(() => window.sawLoading, null, { timeout: 15000 })));
    check("and goes away", await shows(page, "#random-loading", 15000).then(() =>
      within(page.waitForSelector("#random-loading", { state: "detached", timeout: 15000 }))));
    const lastTen = async () => Object.keys(await page.evaluate(async () => (await (await fetch("/serverTree")).json()).serverTree.lastTen)).length;
    check("one random instrument in the recents", (await lastTen()) === 1);
    const [swappedName] = Object.values((await serverTree(page)).lastTen).map((d) => d.name);
    check("the page says what went on the voice",
      await shows(page, `[data-testid="swapped"]:text-is('Voice 4 now plays the random instrument "${swappedName}".')`),
      await page.textContent("#view"));

    await page.fill("#swap-interval", "1");
    await page.getByRole("button", { name: "Start swapping" }).click();
    const swapping = "Swapping every 1 s, as far as this page knows.";
    check("swapping shows", (await page.textContent("#swap-state")) === swapping ||
      await shows(page, `#swap-state:has-text("${swapping}")`));
    let grew = false;
    for (let i = 0; i < 100 && !grew; i++) {
      grew = (await lastTen()) >= 3;
      if (!grew) await sleep(200);
    }
    check("instruments keep arriving", grew);
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    check("stopped", await shows(page, '#swap-state:has-text("Not swapping.")'));

    await page.getByRole("tab", { name: "Voices" }).click();
    check("voice 4 plays a random instrument, unmuted", await shows(page, '[data-voice="3"][data-state="ACTIVE"]'));
    await finish();
  },

  async "random-error"(browser) {
    const { page, finish } = await openClient(browser, "random");
    await page.fill("#gen-decayMin", "900");
    await page.fill("#gen-decayMax", "100");
    await page.press("#gen-decayMax", "Tab");
    check("a reversed range is named", await shows(page, '.warning:has-text("Decay (ms): the lowest is above the highest.")'));
    check("and cannot be saved", await page.isDisabled('button:has-text("Save settings")'));
    await page.fill("#swap-interval", "0");
    check("a zero interval cannot start swapping", await page.isDisabled('button:has-text("Start swapping")'));
    for (const box of await page.getByRole("table", { name: "Primitives" }).getByLabel(/^Never use /).all()) await box.check();
    check("never on every primitive is warned of", await within(page.waitForFunction(() => [...document.querySelectorAll(".warning")]
      .some((w) => w.textContent === 'Every primitive is marked "Never": the generator leaves none out and uses them all.'))));
    await page.route("**/swapInstrument", (route) => route.fulfill({ status: 500, body: "generator jammed" }));
    await page.getByRole("button", { name: "Swap once" }).click();
    const note = page.locator('.error-note[data-error-for="swap"]');
    check("a failed swap shows in place", await within(note.waitFor({ timeout: 10000 })));
    check("in words", /\(500.*generator jammed/.test((await note.textContent()) ?? ""), await note.textContent());
    await page.unroute("**/swapInstrument");
    await page.route("**/swapInstrument", (route) =>
      route.fulfill({ status: 503, headers: { "Retry-After": "5" }, body: "Busy: too much at once. Try again later." }));
    await page.getByRole("button", { name: "Swap once" }).click();
    check("a busy engine's answer says when to try again",
      await within(page.waitForFunction(() => /too busy .*\(503.*\): try again in 5 s\./.test(document.querySelector('.error-note[data-error-for="swap"]')?.textContent ?? ""))),
      await note.textContent());
    await finish();
  },

  // A press just above a dot raises that dot and no other, on both graphs and at
  // both ends, though the graph is letterboxed inside its box.
  async draw(browser) {
    const { page, finish } = await openClient(browser, "samples");
    const levels = (graph) => graph.locator(".drawn-point").evaluateAll((all) => all.map((p) => Number(p.getAttribute("aria-valuenow"))));
    for (const [label, point] of [["Amplitude graph", 1], ["Amplitude graph", 3], ["Amplitude graph", 16], ["Spectral envelope", 3]]) {
      const graph = page.getByRole("group", { name: label });
      const before = await levels(graph);
      await graph.scrollIntoViewIfNeeded();
      const dot = await graph.locator(".drawn-point").nth(point - 1).boundingBox();
      await page.mouse.click(dot.x + dot.width / 2, dot.y + dot.height / 2 - 8);
      const after = await levels(graph);
      const moved = after.flatMap((l, i) => (l !== before[i] ? [i + 1] : []));
      check(`${label}: pressing over point ${point} raises it alone`,
        moved.join(",") === String(point) && after[point - 1] > before[point - 1], `moved ${moved}: ${before} -> ${after}`);
    }
    await finish();
  },
};

await runCases(cases, expectedConsole);
