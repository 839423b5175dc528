// What the engine took from this page but does not report back: the pan of
// any voice, the gain and effect of a voice it keeps no record of, and a
// muted voice sounding again since a recording on it ended (the tree keeps
// calling it muted). Each value is held over the tree's reading it was sent
// against: once the tree's reading moves, the tree speaks for it again. Held
// by the page, not by a view, so a view switch or a reload forgets nothing;
// shared by the tabs of this browser; and per engine run, since a reconnect
// may be to a restarted engine that holds none of it.
import { samplerEffectsOf, type VoiceSnapshot } from "../messages/voices";
import { reconnectsStore, treeStore } from "./live";
import { sharedStore } from "./store";

type Reading = number | boolean | string;

// What each kind of value reads in a voice's snapshot.
const READINGS = {
  pan: (v: VoiceSnapshot) => v.panBias,
  gain: (v: VoiceSnapshot) => v.gain ?? 1,
  flange: (v: VoiceSnapshot) => v.voiceEffect?.flange ?? 0,
  unison: (v: VoiceSnapshot) => v.voiceEffect?.unison ?? false,
  hold: (v: VoiceSnapshot) => samplerEffectsOf(v)?.passDirectlyToHold ?? false,
  sounding: (v: VoiceSnapshot) => v.voiceState,
} satisfies Record<string, (v: VoiceSnapshot) => Reading>;

export type UnreportedKind = keyof typeof READINGS;

interface Entry {
  value: Reading;
  // The tree's reading when the value was taken.
  over: Reading;
  // When the request that set it was sent (Date.now()).
  at: number;
}
type Entries = Readonly<Record<string, Entry>>;

// Tree values are single-precision: the same step of a slider can come back a hair off.
export const same = (a: Reading, b: Reading) =>
  typeof a === "number" && typeof b === "number" ? Math.abs(a - b) < 1e-3 : a === b;

const isReading = (x: unknown): x is Reading => ["number", "boolean", "string"].includes(typeof x);
const keyOf = (kind: UnreportedKind, voice: number) => `${kind}-${voice}`;

function readEntries(saved: unknown): Entries {
  const out: Record<string, Entry> = {};
  if (!saved || typeof saved !== "object") return out;
  for (const [key, entry] of Object.entries(saved as Record<string, unknown>)) {
    const e = entry as Partial<Entry> | null;
    if (/^[a-z]+-\d$/.test(key) && e && isReading(e.value) && isReading(e.over) && typeof e.at === "number")
      out[key] = { value: e.value, over: e.over, at: e.at };
  }
  return out;
}

export const unreportedStore = sharedStore<Entries>("vantro.unreported", readEntries);

function readingOf(key: string): Reading | undefined {
  const [kind, voice] = key.split("-");
  const snapshot = treeStore.get().tree?.voiceSnapshots.find((v) => v.voiceIndex === Number(voice));
  if (!snapshot || !Object.prototype.hasOwnProperty.call(READINGS, kind)) return undefined;
  return READINGS[kind as UnreportedKind](snapshot);
}

// Keeps the entries `keep` answers true for; sets (and tells the tabs) only on a change.
function keepOnly(keep: (key: string, entry: Entry) => boolean): void {
  const entries = unreportedStore.get();
  const kept = Object.fromEntries(Object.entries(entries).filter(([key, entry]) => keep(key, entry)));
  if (Object.keys(kept).length !== Object.keys(entries).length) unreportedStore.set(kept);
}

// A value the engine took from a request sent at `sentAt`: held while the
// tree reads what it reads now. The sending time, not the answer's, tells
// which engine took it: an answer may be read after the page saw that
// engine go.
export function markTaken(kind: UnreportedKind, voice: number, value: Reading, sentAt: number): void {
  const key = keyOf(kind, voice);
  const over = readingOf(key);
  if (over === undefined) return;
  if (same(value, over)) return forget(kind, voice);
  unreportedStore.update((entries) => ({ ...entries, [key]: { value, over, at: sentAt } }));
}

export function forget(kind: UnreportedKind, voice: number): void {
  const key = keyOf(kind, voice);
  keepOnly((k) => k !== key);
}

// The value taken, while the tree still reads `shown` (what it read then), else null.
export function unreportedValue(entries: Entries, kind: UnreportedKind, voice: number, shown: Reading): Reading | null {
  const entry = entries[keyOf(kind, voice)];
  return entry && same(entry.over, shown) && !same(entry.value, shown) ? entry.value : null;
}

// A recording ended (by a request sent at `sentAt`) on a voice the tree calls
// muted: it sounds all the same.
export function recordingEnded(voice: number, sentAt: number): void {
  if (readingOf(keyOf("sounding", voice)) === "MUTED") markTaken("sounding", voice, true, sentAt);
}

// The tree's reading moved: it speaks for that value again.
treeStore.subscribe(({ tree }) => {
  if (!tree) return;
  keepOnly((key, entry) => {
    const now = readingOf(key);
    return now === undefined || same(now, entry.over);
  });
});

// Back after a lost connection: what was taken before the loss may be gone
// with the engine that took it. What another tab took since (from the new
// engine) stays.
let lostAt: number | null = null;
treeStore.subscribe(({ tree, status }) => {
  if (status === "reconnecting" && tree && lostAt === null) lostAt = Date.now();
});
reconnectsStore.subscribe(() => {
  const since = lostAt ?? Date.now();
  lostAt = null;
  keepOnly((_, entry) => entry.at >= since);
});
