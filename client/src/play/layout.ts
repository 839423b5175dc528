// The computer keyboard as a piano, by physical key (KeyboardEvent.code):
// the home row plays the white keys from C, the row above it the black keys;
// Z and X shift the octave.

export const KEY_OFFSETS: Readonly<Record<string, number>> = {
  KeyA: 0,
  KeyW: 1,
  KeyS: 2,
  KeyE: 3,
  KeyD: 4,
  KeyF: 5,
  KeyT: 6,
  KeyG: 7,
  KeyY: 8,
  KeyH: 9,
  KeyU: 10,
  KeyJ: 11,
  KeyK: 12,
  KeyO: 13,
  KeyL: 14,
  KeyP: 15,
  Semicolon: 16,
  Quote: 17,
};

export const OCTAVE_DOWN_KEY = "KeyZ";
export const OCTAVE_UP_KEY = "KeyX";

// The note of the A key: C4 at the start, C1 to C7 by shifting.
export const DEFAULT_BASE = 60;
export const LOWEST_BASE = 24;
export const HIGHEST_BASE = 96;

// The on-screen keyboard: five octaves and the C above them.
export const SCREEN_LOWEST = 36;
export const SCREEN_HIGHEST = 96;

// What is printed on a key: "A" for KeyA, ";" for Semicolon.
export function keyLabel(code: string): string {
  if (code.startsWith("Key")) return code.slice(3);
  return code === "Semicolon" ? ";" : code === "Quote" ? "'" : code;
}

// The computer key that plays `note` with the A key on `base`, if any.
export function keyForNote(note: number, base: number): string | null {
  for (const [code, offset] of Object.entries(KEY_OFFSETS)) if (base + offset === note) return code;
  return null;
}
