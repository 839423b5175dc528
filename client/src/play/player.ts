// Notes this page holds, by source (a computer key, a pointer, a focused
// on-screen key), sent as note-on and note-off in the order they happen.
import { call } from "../connection/request";
import { Store } from "../connection/store";
import { midiNoteOff, midiNoteOn } from "../messages/notes";
import {
  DEFAULT_BASE,
  HIGHEST_BASE,
  KEY_OFFSETS,
  LOWEST_BASE,
  noteForKey,
  OCTAVE_DOWN_KEY,
  OCTAVE_UP_KEY,
} from "./layout";

export const baseStore = new Store<number>(DEFAULT_BASE);
export const heldStore = new Store<ReadonlyMap<string, number>>(new Map());
export const playErrorStore = new Store<string | null>(null);

// One request at a time, so a quick tap's note-off never overtakes its note-on.
let queue: Promise<void> = Promise.resolve();
function send(on: boolean, note: number): void {
  queue = queue.then(async () => {
    const outcome = await call(on ? midiNoteOn : midiNoteOff, { note });
    // A failure stays shown until a note starts again.
    if (!outcome.ok) playErrorStore.set(outcome.message);
    else if (on) playErrorStore.set(null);
  });
}

export function press(source: string, note: number): void {
  const held = heldStore.get();
  const before = held.get(source);
  if (before === note) return;
  const next = new Map(held);
  if (before !== undefined) send(false, before);
  next.set(source, note);
  heldStore.set(next);
  send(true, note);
}

export function release(source: string): void {
  const held = heldStore.get();
  const note = held.get(source);
  if (note === undefined) return;
  const next = new Map(held);
  next.delete(source);
  heldStore.set(next);
  send(false, note);
}

export function releaseAll(): void {
  for (const source of [...heldStore.get().keys()]) release(source);
}

export function shiftOctave(by: number): void {
  baseStore.update((base) => Math.min(HIGHEST_BASE, Math.max(LOWEST_BASE, base + 12 * by)));
}

function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement)
    return true;
  if (target instanceof HTMLInputElement)
    return !["range", "checkbox", "radio", "button", "submit", "reset"].includes(target.type);
  return false;
}

// The computer keyboard plays on every view; typing in a text field does not.
export function installComputerKeyboard(): () => void {
  const down = (event: KeyboardEvent) => {
    if (event.ctrlKey || event.metaKey || event.altKey || isTextEntry(event.target)) return;
    if (event.code === OCTAVE_DOWN_KEY || event.code === OCTAVE_UP_KEY) {
      event.preventDefault();
      if (!event.repeat) shiftOctave(event.code === OCTAVE_UP_KEY ? 1 : -1);
      return;
    }
    if (KEY_OFFSETS[event.code] === undefined) return;
    event.preventDefault();
    const note = noteForKey(event.code, baseStore.get());
    if (!event.repeat && note !== null) press(`key:${event.code}`, note);
  };
  const up = (event: KeyboardEvent) => {
    if (KEY_OFFSETS[event.code] !== undefined) release(`key:${event.code}`);
  };
  // A key released while the page had no focus never sends its keyup.
  const away = () => releaseAll();
  const hidden = () => {
    if (document.visibilityState === "hidden") releaseAll();
  };
  window.addEventListener("keydown", down);
  window.addEventListener("keyup", up);
  window.addEventListener("blur", away);
  document.addEventListener("visibilitychange", hidden);
  return () => {
    window.removeEventListener("keydown", down);
    window.removeEventListener("keyup", up);
    window.removeEventListener("blur", away);
    document.removeEventListener("visibilitychange", hidden);
  };
}
