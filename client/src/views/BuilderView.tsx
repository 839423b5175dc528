// Instrument builder: a diagram tree edited from the three catalogues, with
// macros, a preview of its frames and a note, and the ways to keep it.
import { useEffect, useState } from "preact/hooks";
import { EnvelopeCurve, LfoCurve } from "../builder/curves";
import {
  answerReplacement,
  draftSetAside,
  draftStore,
  editDraft,
  EMPTY_NODE,
  emptyNodePath,
  historyStore,
  isUnsaved,
  markSaved,
  NEW_DRAFT,
  nodeAt,
  pathLabel,
  pendingStore,
  redo,
  removeAt,
  replaceAt,
  replaceDraft,
  selectNode,
  staticEffect,
  withPrimitive,
  withSlide,
  undo,
  withTransformation,
  type Draft,
  type Path,
} from "../builder/draft";
import { FrameStrip } from "../builder/frames";
import { treeStore } from "../connection/live";
import { Store, useStore } from "../connection/store";
import type { ParameterRow } from "../messages/catalogues";
import { addToCollection, setAsInstrument } from "../messages/collection";
import type { EffectDescription, NodeDescription, PeriodDuration } from "../messages/descriptions";
import { addTreeBuilderMacro, expandMacro, macroNodeOf } from "../messages/macros";
import { makeWaveTable, regionsOf, singleNoteLife, type FrameRegions } from "../messages/previews";
import type { ServerTree } from "../messages/tree";
import { DEFAULT_INSTRUMENT_ID, fetchInstrumentAtVoice } from "../messages/voices";
import { ActionButton, ErrorNote, useAction } from "../ui/action";
import { NumberField, readNumber, type NumberRule } from "../ui/NumberField";
import { VoiceSelect } from "../ui/VoiceSelect";

const PERIODS: PeriodDuration[] = ["EIGHTH", "QUARTER", "HALF", "WHOLE", "DOUBLE"];

// A kind makes the edits of one field in a row (its digits typed) undo as one.
const editNode = (path: Path, change: (n: NodeDescription) => NodeDescription, kind: string | null = null) =>
  editDraft((d) => ({ ...d, root: replaceAt(d.root, path, change) }), kind);

// The ids of a node's number fields, unique in the page.
const fieldIdOf = (path: Path) => `node${path.map((p) => `-${p}`).join("")}`;

function nodeTitle(node: NodeDescription, tree: ServerTree): string {
  if (node.primitive) return tree.primitivesCatalogue[node.primitive.key]?.displayName ?? node.primitive.key;
  if (node.transformation)
    return tree.transformationsCatalogue[node.transformation.key]?.displayName ?? node.transformation.key;
  return "empty";
}

function Outline({ node, path, tree, selected }: { node: NodeDescription; path: Path; tree: ServerTree; selected: Path }) {
  const isSelected = path.join(".") === selected.join(".");
  const effects = (node.effects ?? []).map((e) => tree.effectsCatalogue[e.slideableKey]?.displayName ?? e.slideableKey);
  return (
    <li>
      <button
        type="button"
        class={`tree-node ${node.primitive || node.transformation ? "" : "empty"}`}
        aria-pressed={isSelected}
        data-path={path.join(".")}
        onClick={() => selectNode(path)}
      >
        {nodeTitle(node, tree)}
        {effects.length ? <span class="node-effects"> · {effects.join(", ")}</span> : null}
      </button>
      {node.children && node.children.length > 0 ? (
        <ul>
          {node.children.map((child, i) => (
            <Outline key={i} node={child} path={[...path, i]} tree={tree} selected={selected} />
          ))}
        </ul>
      ) : null}
    </li>
  );
}

// The fields whose text is invalid now: while any is, nothing sends the
// draft, which would go without what the field shows.
const invalidFieldsStore = new Store<ReadonlySet<string>>(new Set());

function markField(id: string, invalid: boolean) {
  const fields = invalidFieldsStore.get();
  if (fields.has(id) === invalid) return;
  const next = new Set(fields);
  if (invalid) next.add(id);
  else next.delete(id);
  invalidFieldsStore.set(next);
}

// Why the draft cannot be sent now, or null: a field shows a value the draft
// does not hold, or a node is still empty (the engine cannot render it).
function useSendBlock(draft: Draft): { words: string; empty: Path | null } | null {
  const invalid = useStore(invalidFieldsStore).size > 0;
  if (invalid)
    return { words: "Correct the marked numbers first: the draft is not sent while a field shows a value it does not hold.", empty: null };
  const empty = emptyNodePath(draft.root);
  if (!empty) return null;
  const name = pathLabel(empty);
  return {
    words: `${name[0].toUpperCase()}${name.slice(1)} is empty: give it a primitive or a transformation first, since the engine cannot render an empty node.`,
    empty,
  };
}

function SendBlockedNote({ draft }: { draft: Draft }) {
  const block = useSendBlock(draft);
  return block ? (
    <p class="warning" role="status" data-testid="send-blocked">
      {block.words}{" "}
      {block.empty ? (
        <button type="button" onClick={() => selectNode(block.empty!)}>
          Show it
        </button>
      ) : null}
    </p>
  ) : null;
}

// A number of the draft in the shared field: the draft takes only valid
// values, so it keeps the last one while an invalid text stays, marked.
function DraftNumber(props: { id: string; label: string; value: number; rule: NumberRule; onChange: (v: number, kind: string) => void }) {
  const { id, label, value, rule, onChange } = props;
  const [text, setText] = useState(String(value));
  // Undo, redo or a load changed the value under the field: show it.
  useEffect(() => {
    if (readNumber(text, rule) !== value) setText(String(value));
  }, [value]);
  useEffect(() => {
    markField(id, readNumber(text, rule) === null);
  }, [id, text]);
  useEffect(() => () => markField(id, false), [id]);
  return (
    <label class="number-field">
      <span>{label}</span>
      <NumberField
        id={id}
        aria-label={label}
        {...rule}
        value={text}
        onText={(typed) => {
          setText(typed);
          const v = readNumber(typed, rule);
          // Marked at once, so the send buttons follow the text in the same render.
          markField(id, v === null);
          if (v !== null && v !== value) onChange(v, id);
        }}
      />
    </label>
  );
}

function ValueFields({ id, row, values, prefix, onChange }: { id: string; row: ParameterRow | undefined; values: number[]; prefix: string; onChange: (v: number[], kind: string) => void }) {
  return (
    <div class="value-fields">
      {values.map((v, i) => (
        <DraftNumber
          key={`${id}-${i}`}
          id={`${id}-${i}`}
          label={`${prefix}${row?.componentNames[i] ?? `Value ${i + 1}`}`}
          value={v}
          rule={{ min: row?.minValues[i], max: row?.maxValues[i] }}
          onChange={(x, kind) => onChange(values.map((old, k) => (k === i ? x : old)), kind)}
        />
      ))}
    </div>
  );
}

function EffectEditor({ id, effect, row, onChange, onRemove }: { id: string; effect: EffectDescription; row: ParameterRow | undefined; onChange: (e: EffectDescription, kind?: string) => void; onRemove: () => void }) {
  const slide = (effect.slidesKey ?? "") as "" | "Envelope" | "LFO";
  const name = row?.displayName ?? effect.slideableKey;
  return (
    <li class="effect" data-effect={effect.slideableKey}>
      <div class="row">
        <strong>{name}</strong>
        <label>
          Slide{" "}
          <select value={slide} onChange={(e) => onChange(withSlide(effect, row, (e.target as HTMLSelectElement).value as typeof slide))}>
            <option value="">none (static)</option>
            <option value="Envelope">Envelope</option>
            <option value="LFO">LFO</option>
          </select>
        </label>
        <button type="button" onClick={onRemove} aria-label={`Remove ${name}`}>
          Remove
        </button>
      </div>
      <div class="row">
        <ValueFields id={`${id}-from`} row={row} values={effect.values} prefix={slide ? "From " : ""} onChange={(values, kind) => onChange({ ...effect, values }, kind)} />
        {slide && effect.targetValues ? (
          <ValueFields id={`${id}-to`} row={row} values={effect.targetValues} prefix="To " onChange={(targetValues, kind) => onChange({ ...effect, targetValues }, kind)} />
        ) : null}
      </div>
      {slide === "Envelope" && effect.envelope ? (
        <div class="row">
          {(["attack", "decay", "sustain", "release"] as const).map((k) => (
            <DraftNumber
              key={`${id}-${k}`}
              id={`${id}-${k}`}
              label={k === "sustain" ? "Sustain (0–1)" : `${k[0].toUpperCase()}${k.slice(1)} (ms)`}
              value={effect.envelope![k]}
              rule={k === "sustain" ? { min: 0, max: 1 } : { min: 0 }}
              onChange={(v, kind) => onChange({ ...effect, envelope: { ...effect.envelope!, [k]: v } }, kind)}
            />
          ))}
          <EnvelopeCurve envelope={effect.envelope} />
        </div>
      ) : null}
      {slide === "LFO" && effect.periodDuration ? (
        <div class="row">
          <label>
            Period{" "}
            <select value={effect.periodDuration} onChange={(e) => onChange({ ...effect, periodDuration: (e.target as HTMLSelectElement).value as PeriodDuration })}>
              {PERIODS.map((p) => (
                <option key={p} value={p}>
                  {p.toLowerCase()}
                </option>
              ))}
            </select>
          </label>
          <LfoCurve period={effect.periodDuration} />
        </div>
      ) : null}
    </li>
  );
}

function NodeEditor({ tree, draft }: { tree: ServerTree; draft: Draft }) {
  const path = draft.selected;
  const node = nodeAt(draft.root, path) ?? EMPTY_NODE;
  const facade = node.transformation ? tree.transformationsCatalogue[node.transformation.key] : undefined;
  const bound = facade?.boundParameter ?? undefined;
  const [effectKey, setEffectKey] = useState("");
  const effects = node.effects ?? [];
  const rows = Object.values(tree.effectsCatalogue);
  return (
    <section class="panel node-editor" aria-labelledby="node-editor-title">
      <h3 id="node-editor-title">Editing {pathLabel(path)}: {nodeTitle(node, tree)}</h3>
      <div class="catalogue" role="group" aria-label="Primitives">
        <span class="small">Primitive</span>
        {Object.values(tree.primitivesCatalogue).map((p) => (
          <button type="button" key={p.key} aria-pressed={node.primitive?.key === p.key} onClick={() => editNode(path, (n) => withPrimitive(n, p.key))}>
            {p.displayName}
          </button>
        ))}
      </div>
      <div class="catalogue" role="group" aria-label="Transformations">
        <span class="small">Transformation</span>
        {Object.values(tree.transformationsCatalogue).map((t) => (
          <button type="button" key={t.key} aria-pressed={node.transformation?.key === t.key} onClick={() => editNode(path, (n) => withTransformation(n, t))}>
            {t.displayName}
          </button>
        ))}
      </div>
      {node.transformation && bound && bound.slideableKey ? (
        <ValueFields
          id={`${fieldIdOf(path)}-bound`}
          row={bound}
          values={node.transformation.boundParameter?.values ?? []}
          prefix=""
          onChange={(values, kind) =>
            editNode(path, (n) => ({ ...n, transformation: { ...n.transformation!, boundParameter: { slideableKey: bound.slideableKey, values } } }), kind)
          }
        />
      ) : null}
      <div class="button-row">
        {node.transformation && facade && !facade.binary ? (
          <button type="button" onClick={() => editNode(path, (n) => ({ ...n, children: [...(n.children ?? []), EMPTY_NODE] }))}>
            Add input
          </button>
        ) : null}
        {path.length > 0 ? (
          <button type="button" onClick={() => editDraft((d) => ({ ...d, root: removeAt(d.root, path), selected: path.slice(0, -1) }))}>
            Remove this node
          </button>
        ) : null}
        <button type="button" onClick={() => editNode(path, () => EMPTY_NODE)}>
          Clear this node
        </button>
      </div>
      <h3>Effects</h3>
      <ul class="effects">
        {effects.map((e, i) => (
          <EffectEditor
            key={i}
            id={`${fieldIdOf(path)}-fx${i}`}
            effect={e}
            row={tree.effectsCatalogue[e.slideableKey]}
            onChange={(changed, kind) => editNode(path, (n) => ({ ...n, effects: (n.effects ?? []).map((old, k) => (k === i ? changed : old)) }), kind)}
            onRemove={() => editNode(path, (n) => ({ ...n, effects: (n.effects ?? []).filter((_, k) => k !== i) }))}
          />
        ))}
      </ul>
      <div class="row">
        <label>
          Effect{" "}
          <select id="effect-choice" value={effectKey} onChange={(e) => setEffectKey((e.target as HTMLSelectElement).value)}>
            <option value="">choose…</option>
            {rows.map((r) => (
              <option key={r.slideableKey} value={r.slideableKey}>
                {r.displayName}
              </option>
            ))}
          </select>
        </label>
        <button
          type="button"
          disabled={!tree.effectsCatalogue[effectKey]}
          onClick={() => editNode(path, (n) => ({ ...n, effects: [...(n.effects ?? []), staticEffect(tree.effectsCatalogue[effectKey])] }))}
        >
          Add effect
        </button>
      </div>
    </section>
  );
}

function MacroPanel({ tree, draft }: { tree: ServerTree; draft: Draft }) {
  const [run, state] = useAction();
  const [name, setName] = useState("");
  const selected = nodeAt(draft.root, draft.selected) ?? EMPTY_NODE;
  const macros = Object.values(tree.treeBuilderMacros);
  const save = async () => {
    const outcome = await run(addTreeBuilderMacro, { macro: { id: "", name: name.trim(), node: macroNodeOf(selected) } });
    if (outcome.ok) setName("");
  };
  return (
    <section class="panel" aria-labelledby="macros-title">
      <h3 id="macros-title">Macros</h3>
      <div class="row">
        <label>
          Name <input id="macro-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <ActionButton disabled={!name.trim() || state.busy} onClick={save}>
          Save subtree as macro
        </ActionButton>
      </div>
      <ul class="macro-list">
        {macros.map((m) => (
          <li key={m.id} data-macro={m.name}>
            {m.name}{" "}
            <button
              type="button"
              aria-label={`Insert macro ${m.name}`}
              onClick={() => editNode(draft.selected, (n) => expandMacro(m.node, n))}
            >
              Insert
            </button>
          </li>
        ))}
      </ul>
      {macros.length === 0 ? <p class="small">No macros yet.</p> : null}
      <ErrorNote error={state.error} label="macros" />
    </section>
  );
}

function PreviewPanel({ draft }: { draft: Draft }) {
  const [run, state] = useAction();
  const blocked = useSendBlock(draft) !== null;
  const [regions, setRegions] = useState<FrameRegions | null>(null);
  const preview = async () => {
    const made = await run(makeWaveTable, { nodeDescription: draft.root });
    if (!made.ok || !made.response.waveTable) return;
    setRegions(regionsOf(made.response.waveTable));
    // The preview voice now holds the rendered instrument: play its note life.
    await run(singleNoteLife, { nodeDescription: null });
  };
  return (
    <section class="panel preview-panel" aria-labelledby="preview-title">
      <div class="row">
        <h3 id="preview-title">Preview</h3>
        <button type="button" onClick={preview} disabled={state.busy || blocked}>
          Preview
        </button>
        {state.busy ? <progress aria-label="Rendering" /> : null}
      </div>
      <ErrorNote error={state.error} label="preview" />
      {regions ? (
        <div class="frame-strips">
          <FrameStrip title="Onset" id="onset" frames={regions.onset} />
          <FrameStrip title="Hold" id="hold" frames={regions.hold} />
          <FrameStrip title="Exit" id="exit" frames={regions.exit} />
        </div>
      ) : (
        <p class="small">Preview renders the diagram, draws its frames and plays one note on the preview voice.</p>
      )}
    </section>
  );
}

function KeepPanel({ draft, tree }: { draft: Draft; tree: ServerTree }) {
  const [run, state] = useAction();
  const blocked = useSendBlock(draft) !== null;
  const [voice, setVoice] = useState(0);
  const [said, setSaid] = useState<string | null>(null);
  const diagram = { id: "", name: draft.name.trim() || "Untitled", node: draft.root };
  // What the engine now keeps is no longer unsaved work.
  const keepIt = async (what: () => Promise<{ ok: boolean }>, done: string) => {
    setSaid(null);
    const outcome = await what();
    if (!outcome.ok) return;
    markSaved(draft);
    setSaid(done);
  };
  const load = async () => {
    setSaid(null);
    const outcome = await run(fetchInstrumentAtVoice, { voiceIndex: voice });
    if (!outcome.ok) return;
    const spec = outcome.response.concreteInstrumentSpec;
    const builtIn = tree.voiceSnapshots.find((v) => v.voiceIndex === voice)?.instrumentCacheId === DEFAULT_INSTRUMENT_ID;
    if (!spec)
      setSaid(builtIn ? `Voice ${voice + 1} plays the built-in instrument: there is no diagram to load.` : `The engine has no diagram for voice ${voice + 1}.`);
    else if (spec.type !== "Standard") setSaid(`Voice ${voice + 1} plays a ${spec.type === "Sampler" ? "sampler" : "one-shot instrument"}: only diagrams load here.`);
    else if (replaceDraft({ name: spec.diagram.name, root: spec.diagram.node, selected: [] }, `"${spec.diagram.name}" from voice ${voice + 1}`))
      setSaid(`Loaded "${spec.diagram.name}" from voice ${voice + 1}.`);
  };
  return (
    <section class="panel keep-panel" aria-label="Keep and load">
      <div class="row">
        <label>
          Name <input id="diagram-name" value={draft.name} onInput={(e) => editDraft((d) => ({ ...d, name: (e.target as HTMLInputElement).value }), "name")} />
        </label>
        <label>
          Voice{" "}
          <VoiceSelect id="builder-voice" value={voice} onChange={setVoice} />
        </label>
        <ActionButton
          disabled={state.busy || blocked}
          onClick={() =>
            keepIt(
              () => run(setAsInstrument, { id: null, instrumentType: "STANDARD", concreteInstrumentSpec: { type: "Standard", diagram }, voiceIndex: voice }),
              `Set on voice ${voice + 1}.`,
            )
          }
        >
          Set on voice {voice + 1}
        </ActionButton>
        <ActionButton disabled={state.busy || blocked} onClick={() => keepIt(() => run(addToCollection, { diagram }), `"${diagram.name}" added to the collection.`)}>
          Add to collection
        </ActionButton>
        <ActionButton disabled={state.busy} onClick={load}>
          Load from voice {voice + 1}
        </ActionButton>
      </div>
      <SendBlockedNote draft={draft} />
      {said && !state.error ? <p class="ok-note" role="status">{said}</p> : null}
      <ErrorNote error={state.error} label="keep" />
    </section>
  );
}

// Asks before a replacement drops the draft's unsaved work.
function ReplaceQuestion() {
  const pending = useStore(pendingStore);
  if (!pending) return null;
  return (
    <p class="confirm warning" role="group" aria-label="Replace the unsaved draft?">
      The draft has unsaved changes. Replace it with {pending.what}?{" "}
      <button type="button" onClick={() => answerReplacement(true)}>
        Replace it
      </button>
      <button type="button" onClick={() => answerReplacement(false)}>
        Keep the draft
      </button>
    </p>
  );
}

// Ctrl+Z undoes, Ctrl+Shift+Z and Ctrl+Y redo (Cmd on a Mac); a text field
// keeps its own undo.
function onHistoryKey(event: KeyboardEvent) {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
  const target = event.target as HTMLElement | null;
  if (target && (target.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName))) return;
  const key = event.key.toLowerCase();
  if (key === "z" && !event.shiftKey) undo();
  else if ((key === "z" && event.shiftKey) || (key === "y" && !event.shiftKey)) redo();
  else return;
  event.preventDefault();
}

export function BuilderView() {
  const { tree } = useStore(treeStore);
  const draft = useStore(draftStore);
  const history = useStore(historyStore);
  useEffect(() => {
    window.addEventListener("keydown", onHistoryKey);
    return () => window.removeEventListener("keydown", onHistoryKey);
  }, []);
  if (!tree) return <p class="view">Waiting for the engine's state…</p>;
  return (
    <section class="view builder-view" aria-labelledby="builder-title">
      <h2 id="builder-title">Builder</h2>
      <div class="builder">
        <div class="builder-left">
          <section class="panel" aria-labelledby="tree-title">
            <div class="row">
              <h3 id="tree-title">Diagram</h3>
              <button type="button" onClick={() => replaceDraft(NEW_DRAFT, "a new instrument")}>
                New
              </button>
              <button type="button" disabled={history.undo === 0} onClick={undo} aria-keyshortcuts="Control+Z">
                Undo
              </button>
              <button type="button" disabled={history.redo === 0} onClick={redo} aria-keyshortcuts="Control+Shift+Z Control+Y">
                Redo
              </button>
              <span class="small" data-testid="draft-state">
                {isUnsaved(draft) ? "Unsaved changes" : "Saved"}
              </span>
            </div>
            {draftSetAside ? (
              <p class="warning" role="status">
                The draft kept in this browser could not be read: it was set aside and a new one started.
              </p>
            ) : null}
            <ReplaceQuestion />
            <ul class="outline">
              <Outline node={draft.root} path={[]} tree={tree} selected={draft.selected} />
            </ul>
          </section>
          <MacroPanel tree={tree} draft={draft} />
        </div>
        <div class="builder-right">
          <NodeEditor tree={tree} draft={draft} />
          <KeepPanel draft={draft} tree={tree} />
          <PreviewPanel draft={draft} />
        </div>
      </div>
    </section>
  );
}
