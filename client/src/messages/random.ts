// Random instruments: the generator's configuration, and swapping a fresh
// random instrument onto the configured voice once or every few seconds.
import { post, type IoFault, type ResponseEnvelope } from "./envelope";
import type { GeneratorConfiguration } from "./tree";

// Names of catalogue entries to leave out of, or force into, every diagram.
export interface DiagramElements {
  transformations: string[];
  primitives: string[];
  effects: string[];
}

export type GeneratorSettings = Omit<GeneratorConfiguration, "neverUse" | "alwaysUse"> & {
  neverUse: DiagramElements;
  alwaysUse: DiagramElements;
};

export interface SetGeneratorConfigRequest {
  configuration: GeneratorSettings;
}
// 0: one swap now (and any running swapping stops); n: every n seconds (at least 1).
export interface SwapInstrumentRequest {
  intervalDurationSeconds: number;
}
export interface StopSwapRequest {
  stop: boolean;
}

export const setGeneratorConfig = post<SetGeneratorConfigRequest, ResponseEnvelope<IoFault>>("/setGeneratorConfig");
export const swapInstrument = post<SwapInstrumentRequest, ResponseEnvelope<"INSTRUMENT_NOT_FOUND" | IoFault>>(
  "/swapInstrument",
);
export const stopSwap = post<StopSwapRequest, ResponseEnvelope<"SWAP_NOT_IN_PROGRESS" | IoFault>>("/stopSwap");

function elementsOf(value: unknown): DiagramElements {
  const v = (value ?? {}) as Partial<DiagramElements>;
  const list = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === "string") : []);
  return { transformations: list(v.transformations), primitives: list(v.primitives), effects: list(v.effects) };
}

export function settingsOf(config: GeneratorConfiguration): GeneratorSettings {
  return { ...config, neverUse: elementsOf(config.neverUse), alwaysUse: elementsOf(config.alwaysUse) };
}

// The ranges the form edits: [label, min key, max key, lowest, highest, step].
export const RANGES = [
  ["Attack (ms)", "attackMin", "attackMax", 0, 10000, 1],
  ["Decay (ms)", "decayMin", "decayMax", 0, 10000, 1],
  ["Sustain (level)", "sustainMin", "sustainMax", 0, 1, 0.01],
  ["Release (ms)", "releaseMin", "releaseMax", 0, 10000, 1],
] as const;
