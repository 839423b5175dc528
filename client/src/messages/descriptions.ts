// The JSON form of diagrams and complete instruments.

export interface Envelope {
  attack: number; // ms
  decay: number; // ms
  sustain: number; // 0 to 1
  release: number; // ms
}

export type PeriodDuration = "EIGHTH" | "QUARTER" | "HALF" | "WHOLE" | "DOUBLE";

export interface PrimitiveDescription {
  key: string;
}

export interface BoundParameterDescription {
  slideableKey: string;
  values: number[];
}

export interface TransformationDescription {
  key: string;
  boundParameter: BoundParameterDescription | null;
}

export interface EffectDescription {
  slideableKey: string;
  values: number[];
  slidesKey?: string | null;
  targetValues?: number[] | null;
  envelope?: Envelope | null;
  periodDuration?: PeriodDuration | null;
}

export interface NodeDescription {
  children?: NodeDescription[];
  transformation?: TransformationDescription | null;
  primitive?: PrimitiveDescription | null;
  effects?: EffectDescription[];
}

export interface DiagramDescription {
  id: string;
  name: string;
  node: NodeDescription;
}

// A complete instrument as sent to and answered by the engine.
export type ConcreteInstrumentSpec =
  | { type: "Standard"; diagram: DiagramDescription }
  | { type: "Sampler"; table: number[]; fundamentalHz: number; sustainStart: number; sustainEnd: number | null }
  | { type: "OneShot"; sampleMap: Record<string, number[]> };

// The number of nodes of a diagram tree.
export function countNodes(node: NodeDescription): number {
  return 1 + (node.children ?? []).reduce((sum, child) => sum + countNodes(child), 0);
}
