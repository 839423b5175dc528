// Random instruments: the generator's configuration as a form, and swapping
// a fresh random instrument onto its voice once or every few seconds.
import { useEffect, useState } from "preact/hooks";
import { treeStore } from "../connection/live";
import { modesStore, setModes } from "../connection/modes";
import { useStore } from "../connection/store";
import {
  RANGES,
  setGeneratorConfig,
  settingsOf,
  stopSwap,
  swapInstrument,
  type DiagramElements,
  type GeneratorSettings,
} from "../messages/random";
import type { ServerTree } from "../messages/tree";
import { ErrorNote, useAction } from "../ui/action";
import { NumberField, numberProblem, readNumber, type NumberRule } from "../ui/NumberField";
import { VoiceSelect } from "../ui/VoiceSelect";

type Group = keyof DiagramElements;
type NumberKey = "meanDepth" | "wobble" | "womp" | (typeof RANGES)[number][1] | (typeof RANGES)[number][2];

// What each number of the form takes: the depth is whole, chances and the
// sustain level fractions, times milliseconds.
const RULES: Record<NumberKey, NumberRule> = {
  meanDepth: { min: 1, max: 12, integer: true },
  wobble: { min: 0, max: 1 },
  womp: { min: 0, max: 1 },
  ...Object.fromEntries(
    RANGES.flatMap(([, lo, hi, min, max]) => [
      [lo, { min, max }],
      [hi, { min, max }],
    ]),
  ),
} as Record<NumberKey, NumberRule>;
const INTERVAL_RULE = { min: 1, max: 3600, integer: true };

function problemsOf(s: GeneratorSettings): string[] {
  const out: string[] = [];
  for (const [label, lo, hi] of RANGES) if (s[lo] > s[hi]) out.push(`${label}: the lowest is above the highest.`);
  for (const g of ["primitives", "transformations", "effects"] as const)
    for (const name of s.neverUse[g]) if (s.alwaysUse[g].includes(name)) out.push(`${name} is both never and always used.`);
  if (s.meanDepth < 1) out.push("The mean depth is at least 1.");
  return out;
}

// Primitives or transformations all marked "never": the generator would
// have none to choose from, so it ignores the marks and uses them all.
// (Effects all marked "never" leave the effects out, as asked.)
function neverAllWarnings(s: GeneratorSettings, tree: ServerTree): string[] {
  const groups: [Group, string, string[]][] = [
    ["primitives", "primitive", Object.keys(tree.primitivesCatalogue)],
    ["transformations", "transformation", Object.keys(tree.transformationsCatalogue)],
  ];
  return groups
    .filter(([g, , keys]) => keys.length > 0 && keys.every((k) => s.neverUse[g].includes(k)))
    .map(([, word]) => `Every ${word} is marked "Never": the generator leaves none out and uses them all.`);
}

function ElementTable({ tree, draft, onToggle }: { tree: ServerTree; draft: GeneratorSettings; onToggle: (list: "neverUse" | "alwaysUse", g: Group, name: string) => void }) {
  const groups: [Group, string, { key: string; name: string }[]][] = [
    ["primitives", "Primitives", Object.values(tree.primitivesCatalogue).map((p) => ({ key: p.key, name: p.displayName }))],
    ["transformations", "Transformations", Object.values(tree.transformationsCatalogue).map((t) => ({ key: t.key, name: t.displayName }))],
    ["effects", "Effects", Object.values(tree.effectsCatalogue).map((e) => ({ key: e.slideableKey, name: e.displayName }))],
  ];
  return (
    <div class="element-tables">
      {groups.map(([g, title, rows]) => (
        <table class="element-table" key={g}>
          <caption>{title}</caption>
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Never</th>
              <th scope="col">Always</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.key}>
                <th scope="row">{r.name}</th>
                {(["neverUse", "alwaysUse"] as const).map((list) => (
                  <td key={list}>
                    <input
                      type="checkbox"
                      aria-label={`${list === "neverUse" ? "Never use" : "Always use"} ${r.name}`}
                      checked={draft[list][g].includes(r.key)}
                      onChange={() => onToggle(list, g, r.key)}
                    />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      ))}
    </div>
  );
}

export function RandomView() {
  const { tree } = useStore(treeStore);
  const [run, state] = useAction();
  const [runSwap, swapState] = useAction();
  const current = tree ? settingsOf(tree.generatorConfiguration) : null;
  // The form's edits, until saved; a changed configuration from the engine starts them again.
  const [draft, setDraft] = useState<GeneratorSettings | null>(null);
  const [interval, setIntervalText] = useState("10");
  // Whether swapping runs is not in the state tree: this page remembers what it asked.
  const swappingEvery = useStore(modesStore).swappingEvery;
  const setSwappingEvery = (every: number | null) => setModes({ swappingEvery: every });
  // The number fields as typed, while they differ from the form's numbers.
  const [texts, setTexts] = useState<Partial<Record<NumberKey, string>>>({});
  const [saved, setSaved] = useState(false);
  const [swapped, setSwapped] = useState<{ voice: number; before: string } | null>(null);
  const currentText = current ? JSON.stringify({ ...current, loadingRandom: false }) : "";
  useEffect(() => {
    setDraft(null);
    setTexts({});
  }, [currentText]);
  if (!tree || !current) return <p>Waiting for the engine's state…</p>;
  const form = draft ?? current;
  const edit = (change: Partial<GeneratorSettings>) => {
    setSaved(false);
    setDraft({ ...form, ...change });
  };
  const toggle = (list: "neverUse" | "alwaysUse", g: Group, name: string) => {
    const names = form[list][g];
    edit({ [list]: { ...form[list], [g]: names.includes(name) ? names.filter((n) => n !== name) : [...names, name] } });
  };
  const typed = (key: NumberKey, text: string) => {
    setTexts({ ...texts, [key]: text });
    const value = readNumber(text, RULES[key]);
    if (value !== null) edit({ [key]: value });
    else setSaved(false);
  };
  const invalidTyped = (Object.keys(texts) as NumberKey[]).some((k) => numberProblem(texts[k] ?? "", RULES[k]) !== null);
  const field = (key: NumberKey, label?: string) => (
    <NumberField
      id={`gen-${key}`}
      aria-label={label}
      {...RULES[key]}
      step={RULES[key].integer ? 1 : key === "wobble" || key === "womp" || key.startsWith("sustain") ? 0.01 : 1}
      value={texts[key] ?? String(form[key])}
      onText={(text) => typed(key, text)}
    />
  );
  const problems = problemsOf(form);
  const warnings = neverAllWarnings(form, tree);
  const save = async () => {
    const outcome = await run(setGeneratorConfig, { configuration: { ...form, loadingRandom: false } });
    if (outcome.ok) setSaved(true);
  };
  // What the voice played before a single swap: the instrument that replaces it is the swapped one.
  const voiceNow = (i: number) => tree.voiceSnapshots.find((v) => v.voiceIndex === i);
  const swapOnce = async () => {
    const voice = current.voiceIndex;
    const before = voiceNow(voice);
    setSwapped(null);
    if (!(await runSwap(swapInstrument, { intervalDurationSeconds: 0 })).ok) return;
    setSwappingEvery(null);
    setSwapped({ voice, before: before ? `${before.instrumentCacheId}/${before.instrumentName}` : "" });
  };
  const swappedOn = swapped ? voiceNow(swapped.voice) : undefined;
  const swappedWords =
    swapped && swappedOn && `${swappedOn.instrumentCacheId}/${swappedOn.instrumentName}` !== swapped.before
      ? `Voice ${swapped.voice + 1} now plays the random instrument "${swappedOn.instrumentName ?? swappedOn.instrumentCacheId}".`
      : null;
  const seconds = readNumber(interval, INTERVAL_RULE);
  const intervalOk = seconds !== null;
  const loading = tree.generatorConfiguration.loadingRandom === true;
  const number = (key: "meanDepth" | "wobble" | "womp", label: string) => (
    <label class="number-field">
      <span>{label}</span>
      {field(key, label)}
    </label>
  );
  return (
    <div class="random-grid">
      <section class="panel" aria-labelledby="generator-title">
        <h2 id="generator-title">Generator</h2>
        <div class="row">
          <label class="number-field">
            <span>Voice</span>
            <VoiceSelect id="gen-voice" value={form.voiceIndex} onChange={(voiceIndex) => edit({ voiceIndex })} />
          </label>
          {number("meanDepth", "Mean depth")}
          {number("wobble", "LFO chance (wobble)")}
          {number("womp", "Envelope chance (womp)")}
        </div>
        <table class="range-table">
          <thead>
            <tr>
              <th scope="col">Range</th>
              <th scope="col">Lowest</th>
              <th scope="col">Highest</th>
            </tr>
          </thead>
          <tbody>
            {RANGES.map(([label, lo, hi]) => (
              <tr key={lo}>
                <th scope="row">{label}</th>
                {[lo, hi].map((k) => (
                  <td key={k}>{field(k, `${label} ${k === lo ? "lowest" : "highest"}`)}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
        <ElementTable tree={tree} draft={form} onToggle={toggle} />
        {[...problems, ...warnings].map((p) => (
          <p class="warning" key={p}>
            {p}
          </p>
        ))}
        <div class="row">
          <button type="button" disabled={!draft || invalidTyped || problems.length > 0 || state.busy} onClick={save}>
            Save settings
          </button>
          <button
            type="button"
            disabled={!draft && Object.keys(texts).length === 0}
            onClick={() => {
              setDraft(null);
              setTexts({});
            }}
          >
            Discard changes
          </button>
          {saved && !draft && !state.error ? <span class="ok-note">Saved.</span> : null}
        </div>
        <ErrorNote error={state.error} label="generator" />
      </section>
      <section class="panel" aria-labelledby="swap-title">
        <h2 id="swap-title">Swap</h2>
        <p class="small">A fresh random instrument goes on voice {current.voiceIndex + 1} and into the recents.</p>
        <div class="row">
          <button type="button" onClick={swapOnce}>
            Swap once
          </button>
        </div>
        <div class="row">
          <label>
            Every <NumberField id="swap-interval" aria-label="Swap every so many seconds" {...INTERVAL_RULE} value={interval} onText={setIntervalText} /> seconds
          </label>
          <button
            type="button"
            disabled={!intervalOk}
            onClick={async () => {
              if (seconds === null) return;
              setSwapped(null);
              if ((await runSwap(swapInstrument, { intervalDurationSeconds: seconds })).ok) setSwappingEvery(seconds);
            }}
          >
            Start swapping
          </button>
          <button type="button" onClick={async () => (await runSwap(stopSwap, { stop: true })).ok && setSwappingEvery(null)}>
            Stop
          </button>
        </div>
        <p id="swap-state" role="status">
          {swappingEvery !== null ? `Swapping every ${swappingEvery} s, as far as this page knows.` : "Not swapping."}
        </p>
        {loading ? (
          <p id="random-loading">
            <progress aria-label="A random instrument is rendering" /> Making a random instrument…
          </p>
        ) : null}
        {swappedWords && !swapState.error ? (
          <p class="ok-note" role="status" data-testid="swapped">
            {swappedWords}
          </p>
        ) : null}
        <ErrorNote error={swapState.error} label="swap" />
      </section>
    </div>
  );
}
