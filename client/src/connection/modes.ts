// What this page started and the engine does not report back: recording a
// sequence, recording the mixer, swapping every N seconds, sampling the
// microphone, learning. Held here rather than in a view, so leaving a view
// forgets none of it, and in sessionStorage, so a reload of this tab does not
// either. Tabs of this browser share it. It stays the page's belief: another
// browser, or the engine on its own (a recording that ran out, a restart), may
// have changed it.
import { Store } from "./store";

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

const KEY = "vantro.modes";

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

// When the modes last changed, here or in another tab: the later word wins.
let changedAt = 0;

function load(): Modes {
  try {
    const saved = JSON.parse(sessionStorage.getItem(KEY) ?? "{}") ?? {};
    changedAt = typeof saved.changedAt === "number" ? saved.changedAt : 0;
    return readModes(saved);
  } catch {
    return NO_MODES;
  }
}

export const modesStore = new Store<Modes>(load());

// The engine has one recorder, one swapper and one microphone take for the
// whole browser: the tabs of this browser tell each other what they started,
// so a second tab shows a recording the first one runs instead of starting
// another over it.
const tabs = typeof BroadcastChannel === "function" ? new BroadcastChannel("vantro.modes") : null;
let told = false;
modesStore.subscribe((modes) => {
  if (!told) changedAt = Date.now();
  try {
    sessionStorage.setItem(KEY, JSON.stringify({ ...modes, changedAt }));
  } catch {
    // No storage: the modes still last while the page does.
  }
  if (!told) tabs?.postMessage({ modes, changedAt });
});
if (tabs) {
  tabs.onmessage = (event: MessageEvent) => {
    const data = event.data as { ask?: boolean; modes?: unknown; changedAt?: unknown } | null;
    if (data?.ask) return tabs.postMessage({ modes: modesStore.get(), changedAt });
    if (typeof data?.changedAt !== "number" || data.changedAt <= changedAt) return;
    changedAt = data.changedAt;
    told = true;
    try {
      modesStore.set(readModes(data.modes));
    } finally {
      told = false;
    }
  };
  // A new tab (or a reloaded one) asks what the others have on.
  tabs.postMessage({ ask: true });
}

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
