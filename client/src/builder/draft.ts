// The diagram being built: edited in place by path (child indices from the
// root), kept across view changes, and loadable from a voice or the collection.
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
export const draftStore = new Store<Draft>({ name: "New instrument", root: EMPTY_NODE, selected: [] });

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

export function pathLabel(path: Path): string {
  return path.length === 0 ? "the root" : "node " + path.map((i) => i + 1).join(".");
}
