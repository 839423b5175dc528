// The diagram being built: edited in place by path (child indices from the
// root), kept across view changes and reloads, with undo and redo, and
// loadable from a voice or the collection.
import { Store } from "../connection/store";
import type { ParameterRow, TransformationFacade } from "../messages/catalogues";
import type { EffectDescription, Envelope, NodeDescription } from "../messages/descriptions";

export type Path = readonly number[];

export interface Draft {
  name: string;
  root: NodeDescription;
  selected: Path;
}

export const EMPTY_NODE: NodeDescription = { children: [], effects: [] };
export const NEW_DRAFT: Draft = { name: "New instrument", root: EMPTY_NODE, selected: [] };

// Each tab keeps its own draft, with its undo history, in its sessionStorage,
// so a reload (or a crash of the tab) loses nothing and never brings another
// tab's draft. The browser's storage holds the draft last changed in any tab:
// a new tab, having none of its own, starts from it. With the draft goes what
// was last saved or loaded, which tells whether it holds unsaved work.
const KEY = "vantro.builder.draft";
const SET_ASIDE_KEY = "vantro.builder.draft.unreadable";
const HISTORY_LIMIT = 100;

interface Kept {
  draft: Draft;
  saved: string;
  past: Draft[];
  future: Draft[];
  setAside?: boolean;
}

const contentOf = (d: Draft) => JSON.stringify({ name: d.name, root: d.root });

function isNode(value: unknown): value is NodeDescription {
  if (!value || typeof value !== "object") return false;
  const node = value as NodeDescription;
  return (node.children === undefined || (Array.isArray(node.children) && node.children.every(isNode))) &&
    (node.effects === undefined || Array.isArray(node.effects));
}

function asDraft(value: unknown): Draft | null {
  const d = value as Draft | null;
  return d && typeof d === "object" && typeof d.name === "string" && isNode(d.root) ? { name: d.name, root: d.root, selected: [] } : null;
}

// Past drafts that do not read are dropped; the rest keep their order.
const asDrafts = (value: unknown): Draft[] =>
  Array.isArray(value) ? value.map(asDraft).filter((d): d is Draft => d !== null).slice(-HISTORY_LIMIT) : [];

function readKept(): Kept {
  const fresh = { draft: NEW_DRAFT, saved: contentOf(NEW_DRAFT), past: [], future: [] };
  let raw: string | null = null;
  try {
    raw = sessionStorage.getItem(KEY) ?? localStorage.getItem(KEY);
    if (raw === null) return fresh;
    const kept = JSON.parse(raw) as Partial<Kept> | null;
    const draft = asDraft(kept?.draft);
    if (draft && typeof kept?.saved === "string")
      return { draft, saved: kept.saved, past: asDrafts(kept.past), future: asDrafts(kept.future) };
  } catch {
    // Unreadable: set aside below.
  }
  // Kept for whoever wants to look at it, out of the way of the next draft.
  try {
    if (raw !== null) localStorage.setItem(SET_ASIDE_KEY, raw);
  } catch {
    // Storage refused: nothing more to do.
  }
  return { ...fresh, setAside: raw !== null };
}

const start = readKept();
let saved = start.saved;
// Whether a stored draft could not be read at start (and was set aside).
export const draftSetAside = start.setAside === true;
export const draftStore = new Store<Draft>(start.draft);

// Undo and redo of the draft's edits; choosing a node is not an edit.
const past: Draft[] = start.past;
const future: Draft[] = start.future;

function keep(): void {
  const draft = draftStore.get();
  try {
    sessionStorage.setItem(KEY, JSON.stringify({ draft, saved, past, future }));
  } catch {
    // Full or refused storage: the draft still lives in this page.
  }
  try {
    localStorage.setItem(KEY, JSON.stringify({ draft, saved }));
  } catch {
    // As above.
  }
}
draftStore.subscribe(keep);
if (draftSetAside) keep();

export const isUnsaved = (d: Draft) => contentOf(d) !== saved;

// The draft as it is now is what the engine keeps (set on a voice or in the collection).
export function markSaved(d: Draft): void {
  saved = contentOf(d);
  keep();
  draftStore.set({ ...draftStore.get() });
}

// Edits of one kind in a row (the letters typed into the name) undo as one.
let lastKind: string | null = null;
export const historyStore = new Store({ undo: past.length, redo: future.length });
const told = () => historyStore.set({ undo: past.length, redo: future.length });

export function editDraft(change: (d: Draft) => Draft, kind: string | null = null): void {
  const before = draftStore.get();
  const after = change(before);
  if (after === before) return;
  if (kind === null || kind !== lastKind) {
    past.push(before);
    if (past.length > HISTORY_LIMIT) past.shift();
  }
  lastKind = kind;
  future.length = 0;
  draftStore.set(after);
  told();
}

export function selectNode(path: Path): void {
  draftStore.update((d) => ({ ...d, selected: path }));
}

function travel(from: Draft[], to: Draft[]): void {
  const back = from.pop();
  if (!back) return;
  to.push(draftStore.get());
  lastKind = null;
  // The selection may point past the restored tree: keep it only where a node is.
  const current = draftStore.get().selected;
  draftStore.set({ ...back, selected: nodeAt(back.root, current) ? current : [] });
  told();
}
export const undo = () => travel(past, future);
export const redo = () => travel(future, past);

// A replacement of the draft that would drop unsaved work waits for a yes.
export interface PendingReplacement {
  draft: Draft;
  what: string;
}
export const pendingStore = new Store<PendingReplacement | null>(null);

function replaceNow(next: Draft): void {
  saved = contentOf(next);
  pendingStore.set(null);
  // Undoable, as one more safety net.
  editDraft(() => next);
}

// Replaces the draft at once when nothing unsaved would be lost, else asks
// first; answers whether it replaced.
export function replaceDraft(next: Draft, what: string): boolean {
  if (!isUnsaved(draftStore.get())) {
    replaceNow(next);
    return true;
  }
  pendingStore.set({ draft: next, what });
  return false;
}

export function answerReplacement(replace: boolean): void {
  const pending = pendingStore.get();
  if (replace && pending) replaceNow(pending.draft);
  else pendingStore.set(null);
}

export function nodeAt(root: NodeDescription, path: Path): NodeDescription | null {
  let node: NodeDescription | undefined = root;
  for (const i of path) node = node?.children?.[i];
  return node ?? null;
}

export function replaceAt(root: NodeDescription, path: Path, change: (node: NodeDescription) => NodeDescription): NodeDescription {
  if (path.length === 0) return change(root);
  const [head, ...rest] = path;
  const children = [...(root.children ?? [])];
  if (head >= children.length) return root;
  children[head] = replaceAt(children[head], rest, change);
  return { ...root, children };
}

export function removeAt(root: NodeDescription, path: Path): NodeDescription {
  if (path.length === 0) return EMPTY_NODE;
  const parent = path.slice(0, -1);
  const at = path[path.length - 1];
  return replaceAt(root, parent, (n) => ({ ...n, children: (n.children ?? []).filter((_, i) => i !== at) }));
}

export function withPrimitive(node: NodeDescription, key: string): NodeDescription {
  return { effects: node.effects ?? [], children: [], primitive: { key }, transformation: null };
}

// A transformation over what the node was: a primitive becomes its first
// input (its effects stay at this place in the tree); a binary one gets
// exactly two inputs.
export function withTransformation(node: NodeDescription, facade: TransformationFacade): NodeDescription {
  const bound = facade.boundParameter;
  const transformation = {
    key: facade.key,
    boundParameter: bound && bound.slideableKey ? { slideableKey: bound.slideableKey, values: [...bound.defaultValues] } : { slideableKey: "", values: [] },
  };
  let children: NodeDescription[];
  if (node.transformation) children = [...(node.children ?? [])];
  else if (node.primitive) children = [{ ...node, effects: [] }];
  else children = [];
  const wanted = facade.binary ? 2 : Math.max(2, children.length);
  while (children.length < wanted) children.push(EMPTY_NODE);
  if (facade.binary) children = children.slice(0, 2);
  return { effects: node.effects ?? [], children, transformation, primitive: null };
}

export function staticEffect(row: ParameterRow): EffectDescription {
  return { slideableKey: row.slideableKey, values: [...row.defaultValues], slidesKey: null, targetValues: null, envelope: null, periodDuration: null };
}

export const DEFAULT_ENVELOPE: Envelope = { attack: 20, decay: 200, sustain: 0.6, release: 300 };

// Slides move from the effect's values towards its target values.
export function withSlide(effect: EffectDescription, row: ParameterRow | undefined, slide: "" | "Envelope" | "LFO"): EffectDescription {
  if (slide === "") return { ...effect, slidesKey: null, targetValues: null, envelope: null, periodDuration: null };
  const targets = effect.targetValues ?? (row ? [...row.maxValues] : [...effect.values]);
  if (slide === "Envelope")
    return { ...effect, slidesKey: "Envelope", targetValues: targets, envelope: effect.envelope ?? DEFAULT_ENVELOPE, periodDuration: null };
  return { ...effect, slidesKey: "LFO", targetValues: targets, envelope: null, periodDuration: effect.periodDuration ?? "QUARTER" };
}

// The first node, depth first, with neither a primitive nor a transformation:
// the engine cannot render a diagram that holds one.
export function emptyNodePath(node: NodeDescription, path: Path = []): Path | null {
  if (!node.primitive && !node.transformation) return path;
  if (node.primitive) return null;
  for (const [i, child] of (node.children ?? []).entries()) {
    const empty = emptyNodePath(child, [...path, i]);
    if (empty) return empty;
  }
  return null;
}

export function pathLabel(path: Path): string {
  return path.length === 0 ? "the root" : "node " + path.map((i) => i + 1).join(".");
}
