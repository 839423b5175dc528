// The computer keyboard as a piano, by physical key (KeyboardEvent.code):
// the home row from A plays the white keys from C, the row above it the black
// keys where a piano has them (none between E and F or B and C); Z and X
// shift the octave.

export const KEY_OFFSETS: Readonly<Record<string, number>> = {
  KeyA: 0, // C
  KeyW: 1,
  KeyS: 2,
  KeyE: 3,
  KeyD: 4,
  KeyF: 5,
  KeyT: 6,
  KeyG: 7,
  KeyY: 8,
  KeyH: 9, // A
  KeyU: 10,
  KeyJ: 11,
  KeyK: 12, // C
  KeyO: 13,
  KeyL: 14,
  KeyP: 15,
  Semicolon: 16,
};

export const OCTAVE_DOWN_KEY = "KeyZ";
export const OCTAVE_UP_KEY = "KeyX";

// The note of the A key: C4 at the start, C-1 to C9 by shifting, so every
// MIDI note can be reached; keys above G9 then play nothing.
export const DEFAULT_BASE = 60;
export const LOWEST_BASE = 0;
export const HIGHEST_BASE = 120;
export const HIGHEST_NOTE = 127;

// The home row and the row above it, in the order they are printed.
export const WHITE_ROW = ["KeyA", "KeyS", "KeyD", "KeyF", "KeyG", "KeyH", "KeyJ", "KeyK", "KeyL", "Semicolon"];
export const BLACK_ROW = ["KeyW", "KeyE", "KeyT", "KeyY", "KeyU", "KeyO", "KeyP"];

// The on-screen keyboard: five octaves and the C above them.
export const SCREEN_LOWEST = 36;
export const SCREEN_HIGHEST = 96;

// What is printed on a key: "A" for KeyA, ";" for Semicolon.
export function keyLabel(code: string): string {
  if (code.startsWith("Key")) return code.slice(3);
  return code === "Semicolon" ? ";" : code;
}

// The note `code` plays with the A key on `base`, if it is a MIDI note.
export function noteForKey(code: string, base: number): number | null {
  const offset = KEY_OFFSETS[code];
  if (offset === undefined || base + offset > HIGHEST_NOTE) return null;
  return base + offset;
}

// The computer key that plays `note` with the A key on `base`, if any.
export function keyForNote(note: number, base: number): string | null {
  for (const [code, offset] of Object.entries(KEY_OFFSETS)) if (base + offset === note) return code;
  return null;
}
