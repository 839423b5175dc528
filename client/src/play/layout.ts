// The computer keyboard as a piano, by physical key (KeyboardEvent.code):
// the home row plays the white keys from A, the row above it the black keys
// where a piano has them (none between B and C); Z and X shift the octave.

export const KEY_OFFSETS: Readonly<Record<string, number>> = {
  KeyA: 0, // A
  KeyW: 1,
  KeyS: 2,
  KeyD: 3, // C
  KeyR: 4,
  KeyF: 5,
  KeyT: 6,
  KeyG: 7,
  KeyH: 8,
  KeyU: 9,
  KeyJ: 10,
  KeyI: 11,
  KeyK: 12, // A
  KeyO: 13,
  KeyL: 14,
  Semicolon: 15, // C
};

export const OCTAVE_DOWN_KEY = "KeyZ";
export const OCTAVE_UP_KEY = "KeyX";

// The note of the A key: A4 at the start, A1 to A7 by shifting.
export const DEFAULT_BASE = 69;
export const LOWEST_BASE = 33;
export const HIGHEST_BASE = 105;

// The on-screen keyboard: five octaves and the C above them.
export const SCREEN_LOWEST = 36;
export const SCREEN_HIGHEST = 96;

// What is printed on a key: "A" for KeyA, ";" for Semicolon.
export function keyLabel(code: string): string {
  if (code.startsWith("Key")) return code.slice(3);
  return code === "Semicolon" ? ";" : code;
}

// The computer key that plays `note` with the A key on `base`, if any.
export function keyForNote(note: number, base: number): string | null {
  for (const [code, offset] of Object.entries(KEY_OFFSETS)) if (base + offset === note) return code;
  return null;
}
