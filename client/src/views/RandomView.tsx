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
import { VoiceSelect } from "../ui/VoiceSelect";

type Group = keyof DiagramElements;

function problemsOf(s: GeneratorSettings): string[] {
  const out: string[] = [];
  for (const [label, lo, hi] of RANGES) if (s[lo] > s[hi]) out.push(`${label}: the lowest is above the highest.`);
  for (const g of ["primitives", "transformations", "effects"] as const)
    for (const name of s.neverUse[g]) if (s.alwaysUse[g].includes(name)) out.push(`${name} is both never and always used.`);
  if (s.meanDepth < 1) out.push("The mean depth is at least 1.");
  return out;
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
  const [saved, setSaved] = useState(false);
  const currentText = current ? JSON.stringify({ ...current, loadingRandom: false }) : "";
  useEffect(() => setDraft(null), [currentText]);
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
  const problems = problemsOf(form);
  const save = async () => {
    const outcome = await run(setGeneratorConfig, { configuration: { ...form, loadingRandom: false } });
    if (outcome.ok) setSaved(true);
  };
  const seconds = Number(interval);
  const intervalOk = Number.isInteger(seconds) && seconds >= 1 && seconds <= 3600;
  const loading = tree.generatorConfiguration.loadingRandom === true;
  const number = (key: "meanDepth" | "wobble" | "womp", label: string, min: number, max: number, step: number) => (
    <label class="number-field">
      <span>{label}</span>
      <input type="number" id={`gen-${key}`} min={min} max={max} step={step} value={form[key]} onChange={(e) => edit({ [key]: Number((e.target as HTMLInputElement).value) })} />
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
          {number("meanDepth", "Mean depth", 1, 12, 1)}
          {number("wobble", "LFO chance (wobble)", 0, 1, 0.05)}
          {number("womp", "Envelope chance (womp)", 0, 1, 0.05)}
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
            {RANGES.map(([label, lo, hi, min, max, step]) => (
              <tr key={lo}>
                <th scope="row">{label}</th>
                {[lo, hi].map((k) => (
                  <td key={k}>
                    <input
                      type="number"
                      id={`gen-${k}`}
                      aria-label={`${label} ${k === lo ? "lowest" : "highest"}`}
                      min={min}
                      max={max}
                      step={step}
                      value={form[k]}
                      onChange={(e) => edit({ [k]: Number((e.target as HTMLInputElement).value) })}
                    />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
        <ElementTable tree={tree} draft={form} onToggle={toggle} />
        {problems.map((p) => (
          <p class="warning" key={p}>
            {p}
          </p>
        ))}
        <div class="row">
          <button type="button" disabled={!draft || problems.length > 0 || state.busy} onClick={save}>
            Save settings
          </button>
          <button type="button" disabled={!draft} onClick={() => setDraft(null)}>
            Discard changes
          </button>
          {saved && !draft ? <span class="ok-note">Saved.</span> : null}
        </div>
        <ErrorNote error={state.error} label="generator" />
      </section>
      <section class="panel" aria-labelledby="swap-title">
        <h2 id="swap-title">Swap</h2>
        <p class="small">A fresh random instrument goes on voice {current.voiceIndex + 1} and into the recents.</p>
        <div class="row">
          <button type="button" onClick={async () => (await runSwap(swapInstrument, { intervalDurationSeconds: 0 })).ok && setSwappingEvery(null)}>
            Swap once
          </button>
        </div>
        <div class="row">
          <label>
            Every <input id="swap-interval" type="number" min={1} max={3600} step={1} value={interval} onInput={(e) => setIntervalText((e.target as HTMLInputElement).value)} /> seconds
          </label>
          <button
            type="button"
            disabled={!intervalOk}
            onClick={async () => (await runSwap(swapInstrument, { intervalDurationSeconds: seconds })).ok && setSwappingEvery(seconds)}
          >
            Start swapping
          </button>
          <button type="button" onClick={async () => (await runSwap(stopSwap, { stop: true })).ok && setSwappingEvery(null)}>
            Stop
          </button>
        </div>
        {!intervalOk ? <p class="warning">The interval is a whole number of seconds from 1 to 3600.</p> : null}
        <p id="swap-state" role="status">
          {swappingEvery !== null ? `Swapping every ${swappingEvery} s, as far as this page knows.` : "Not swapping."}
        </p>
        {loading ? (
          <p id="random-loading">
            <progress aria-label="A random instrument is rendering" /> Making a random instrument…
          </p>
        ) : null}
        <ErrorNote error={swapState.error} label="swap" />
      </section>
    </div>
  );
}
