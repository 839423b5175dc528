// What this page started and the engine does not report back: recording a
// sequence, recording the mixer, swapping every N seconds, sampling the
// microphone, learning. Held here rather than in a view, so leaving a view
// forgets none of it, and in sessionStorage, so a reload of this tab does not
// either. Tabs of this browser share it. It stays the page's belief: another
// browser, or the engine on its own (a recording that ran out, a restart), may
// have changed it.
import { sharedStore, Store } from "./store";

export type MicStage = "idle" | "sampling" | "stopped";
export interface MicMarks {
  start: boolean;
  end: boolean;
}

export interface Modes {
  // The voice a sequence recording was started on.
  sequenceRecordingVoice: number | null;
  mixerRecording: boolean;
  swappingEvery: number | null;
  mic: { stage: MicStage; marks: MicMarks };
  learning: boolean;
}

export const NO_MODES: Modes = {
  sequenceRecordingVoice: null,
  mixerRecording: false,
  swappingEvery: null,
  mic: { stage: "idle", marks: { start: false, end: false } },
  learning: false,
};

const wholeOrNull = (value: unknown): number | null =>
  typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : null;

// Whatever is stored (or told by another tab) is read field by field: a bad
// entry is no mode.
function readModes(value: unknown): Modes {
  const saved = (value && typeof value === "object" ? value : {}) as Partial<Record<keyof Modes, unknown>>;
  const mic = (saved.mic ?? {}) as { stage?: unknown; marks?: { start?: unknown; end?: unknown } };
  const stage: MicStage = mic.stage === "sampling" || mic.stage === "stopped" ? mic.stage : "idle";
  return {
    sequenceRecordingVoice: wholeOrNull(saved.sequenceRecordingVoice),
    mixerRecording: saved.mixerRecording === true,
    swappingEvery: wholeOrNull(saved.swappingEvery),
    mic: { stage, marks: { start: mic.marks?.start === true, end: mic.marks?.end === true } },
    learning: saved.learning === true,
  };
}

// The engine has one recorder, one swapper and one microphone take for the
// whole browser: the tabs of this browser tell each other what they started,
// so a second tab shows a recording the first one runs instead of starting
// another over it.
export const modesStore = sharedStore<Modes>("vantro.modes", readModes);

export function setModes(change: Partial<Modes>): void {
  modesStore.update((modes) => ({ ...modes, ...change }));
}

export function anyMode(modes: Modes): boolean {
  return (
    modes.sequenceRecordingVoice !== null ||
    modes.mixerRecording ||
    modes.swappingEvery !== null ||
    modes.mic.stage !== "idle" ||
    modes.learning
  );
}

// Set when a new engine dropped modes this page had started, until dismissed.
export const modesResetStore = new Store<boolean>(false);

// A restarted engine records nothing, swaps nothing, holds no microphone
// sample and does not learn: the page stops believing it does.
export function forgetModesOfEarlierEngine(): void {
  if (anyMode(modesStore.get())) modesResetStore.set(true);
  modesStore.set(NO_MODES);
}
