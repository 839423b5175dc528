// The whole client-visible state, as "/ws" pushes it. The client keeps no
// copy of what this tree holds.
import type { EffectsCatalogue, PrimitivesCatalogue, TransformationsCatalogue } from "./catalogues";
import type { DiagramDescription, NodeDescription } from "./descriptions";
import type { VoiceSnapshot } from "./voices";

export type CollectionMember =
  | { type: "Standard"; id: string; name: string; diagram: NodeDescription } // the root node
  | { type: "OneShot"; id: string; name: string; cacheId: string; midiNotes?: number[] }
  | { type: "Sampler"; id: string; name: string; cacheId: string };

export interface StepChild {
  midiNote: number;
  durationMs: number;
}
export interface Step {
  startTime: number;
  children: StepChild[];
  restMs: number;
}
export interface InMemorySequence {
  name: string;
  id: string;
  sequence: { clockTime: number; steps: Step[] };
}

export interface TreeBuilderMacroNode extends NodeDescription {
  terminus?: boolean;
}
export interface TreeBuilderMacro {
  id: string;
  name: string;
  node: TreeBuilderMacroNode;
}

export type HardwareTrigger =
  | { type: "MidiCC"; number: number }
  | { type: "MidiNote"; number: number }
  | { type: "KeyboardKey"; code: string }
  | { type: "HidButton"; code: number };

export interface ControlMapping {
  trigger: HardwareTrigger;
  action: string;
  releaseAction?: string | null;
}
export interface PeerConfig {
  address: string;
  name: string;
}
export interface ControlMappingConfiguration {
  mappings: ControlMapping[];
  peers: PeerConfig[];
  masterAddress: string | null;
}

export interface CursorState {
  cursoredVoiceIndex: number;
  cursoredInstrumentId: string | null;
  cursoredSequenceId: string | null;
  cursoredPeerIndex: number;
  armState: string;
  cursoredMixVoiceIndex: number;
  cursoredMixId: string | null;
  keyboardAsMidi: boolean;
  guidanceMessage: string | null;
}

export type Bank = Record<string, unknown>;
export interface BankState {
  instrumentBank: Bank;
  sequenceBank: Bank;
  mixBank: Bank;
  macroBank: Bank;
}

export interface GeneratorConfiguration {
  voiceIndex: number;
  meanDepth: number;
  wobble: number;
  womp: number;
  attackMin: number;
  attackMax: number;
  decayMin: number;
  decayMax: number;
  sustainMin: number;
  sustainMax: number;
  releaseMin: number;
  releaseMax: number;
  neverUse: unknown;
  alwaysUse: unknown;
  loadingRandom?: boolean;
}

export interface MixDescription {
  id: string;
  lengthInFrames: number;
  name?: string | null;
}
export interface MixVoiceSnapshot {
  slotIndex: number;
  mixId: string | null;
}

export interface ServerTree {
  collection: Record<string, CollectionMember>;
  sequences: Record<string, InMemorySequence>;
  lastTen: Record<string, DiagramDescription>;
  primitivesCatalogue: PrimitivesCatalogue;
  effectsCatalogue: EffectsCatalogue;
  transformationsCatalogue: TransformationsCatalogue;
  voiceSnapshots: VoiceSnapshot[];
  treeBuilderMacros: Record<string, TreeBuilderMacro>;
  controlMapping: ControlMappingConfiguration;
  cursorState: CursorState;
  bankState: BankState;
  learnedTrigger: HardwareTrigger | null;
  generatorConfiguration: GeneratorConfiguration;
  mixes: Record<string, MixDescription>;
  mixVoices: MixVoiceSnapshot[];
}
