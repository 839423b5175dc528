// Play: the on-screen keyboard (mouse, touch, keyboard focus) and the
// computer keyboard; keys light from the engine's note events ("/ws/midi":
// notes sent to its note routes, MIDI input and the keyboard played as MIDI).
// With no audio output those notes are sent, not heard, and light as such.
import { useRef, useState } from "preact/hooks";
import { noOutputStore, outputKnownStore } from "../connection/device";
import { soundingStore } from "../connection/live";
import { useStore } from "../connection/store";
import { isBlackKey, noteName } from "../messages/notes";
import {
  BLACK_ROW,
  HIGHEST_NOTE,
  keyForNote,
  keyLabel,
  KEY_OFFSETS,
  SCREEN_HIGHEST,
  SCREEN_LOWEST,
  WHITE_ROW,
} from "../play/layout";
import { baseStore, heldStore, playErrorStore, press, release, shiftOctave } from "../play/player";
import { ErrorNote } from "../ui/action";

const NOTES = Array.from({ length: SCREEN_HIGHEST - SCREEN_LOWEST + 1 }, (_, i) => SCREEN_LOWEST + i);
const WHITE_COUNT = NOTES.filter((n) => !isBlackKey(n)).length;

function noteAt(x: number, y: number): number | null {
  const element = document.elementFromPoint(x, y);
  const key = element instanceof Element ? element.closest<HTMLElement>("[data-note]") : null;
  return key ? Number(key.dataset.note) : null;
}

function ScreenKeyboard() {
  const sounding = useStore(soundingStore);
  const noOutput = useStore(noOutputStore);
  const known = useStore(outputKnownStore);
  const heard = known && !noOutput;
  const held = useStore(heldStore);
  const base = useStore(baseStore);
  const [focused, setFocused] = useState(60);
  const pointers = useRef(new Set<number>());
  const keysRef = useRef<HTMLDivElement>(null);
  const heldNotes = new Set(held.values());

  const onPointerDown = (event: PointerEvent) => {
    const note = noteAt(event.clientX, event.clientY);
    if (note === null) return;
    event.preventDefault();
    (event.currentTarget as HTMLElement).setPointerCapture(event.pointerId);
    pointers.current.add(event.pointerId);
    press(`pointer:${event.pointerId}`, note);
  };
  // Sliding across the keys plays each one in turn.
  const onPointerMove = (event: PointerEvent) => {
    if (!pointers.current.has(event.pointerId)) return;
    const note = noteAt(event.clientX, event.clientY);
    if (note === null) release(`pointer:${event.pointerId}`);
    else press(`pointer:${event.pointerId}`, note);
  };
  const onPointerEnd = (event: PointerEvent) => {
    pointers.current.delete(event.pointerId);
    release(`pointer:${event.pointerId}`);
  };

  const focusNote = (note: number) => {
    const clamped = Math.min(SCREEN_HIGHEST, Math.max(SCREEN_LOWEST, note));
    setFocused(clamped);
    keysRef.current?.querySelector<HTMLElement>(`[data-note="${clamped}"]`)?.focus();
  };
  const onKeyDown = (event: KeyboardEvent, note: number) => {
    if (event.key === "ArrowRight" || event.key === "ArrowLeft") {
      event.preventDefault();
      focusNote(note + (event.key === "ArrowRight" ? 1 : -1));
    } else if (event.key === "Home" || event.key === "End") {
      event.preventDefault();
      focusNote(event.key === "Home" ? SCREEN_LOWEST : SCREEN_HIGHEST);
    } else if (event.key === " " || event.key === "Enter") {
      event.preventDefault();
      if (!event.repeat) press("focus", note);
    }
  };
  const onKeyUp = (event: KeyboardEvent) => {
    if (event.key === " " || event.key === "Enter") release("focus");
  };

  let whiteIndex = 0;
  return (
    <div
      class="screen-keyboard"
      ref={keysRef}
      role="group"
      aria-label="On-screen keyboard: arrow keys move, Space or Enter plays"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
      onLostPointerCapture={onPointerEnd}
    >
      {NOTES.map((note) => {
        const black = isBlackKey(note);
        const left = black ? (whiteIndex / WHITE_COUNT) * 100 : (whiteIndex++ / WHITE_COUNT) * 100;
        const code = keyForNote(note, base);
        const name = noteName(note);
        const classes = ["key", black ? "black" : "white"];
        if (sounding.has(note)) classes.push(heard ? "sounding" : "sent");
        if (heldNotes.has(note)) classes.push("held");
        return (
          <button
            type="button"
            key={note}
            class={classes.join(" ")}
            style={
              black
                ? { left: `calc(${left}% - ${30 / WHITE_COUNT}%)`, width: `${60 / WHITE_COUNT}%` }
                : { left: `${left}%`, width: `${100 / WHITE_COUNT}%` }
            }
            data-note={note}
            data-sounding={sounding.has(note) ? "true" : "false"}
            data-heard={sounding.has(note) && heard ? "true" : "false"}
            tabIndex={note === focused ? 0 : -1}
            aria-label={code ? `${name}, computer key ${keyLabel(code)}` : name}
            aria-pressed={heldNotes.has(note)}
            onFocus={() => setFocused(note)}
            onKeyDown={(event) => onKeyDown(event, note)}
            onKeyUp={onKeyUp}
            onBlur={() => release("focus")}
          >
            <span class="key-text" aria-hidden="true">
              {code ? <span class="key-letter">{keyLabel(code)}</span> : null}
              {note % 12 === 0 ? <span class="key-name">{name}</span> : null}
            </span>
          </button>
        );
      })}
    </div>
  );
}

export function PlayView() {
  const base = useStore(baseStore);
  const error = useStore(playErrorStore);
  const sounding = useStore(soundingStore);
  const noOutput = useStore(noOutputStore);
  const known = useStore(outputKnownStore);
  const top = Math.min(HIGHEST_NOTE, base + Math.max(...Object.values(KEY_OFFSETS)));
  const soundingNames = [...sounding].sort((a, b) => a - b).map(noteName);
  const row = (codes: string[]) =>
    codes.flatMap((code, i) => [i ? " " : "", <kbd key={code}>{keyLabel(code)}</kbd>]);
  return (
    <section class="view play-view" aria-labelledby="play-title">
      <h2 id="play-title">Play</h2>
      <div class="row">
        <p class="hint" id="computer-keys">
          Computer keyboard: {row(WHITE_ROW)} play the white keys from <strong id="base-note">{noteName(base)}</strong>{" "}
          up to {noteName(top)}, {row(BLACK_ROW)} the black keys between them. <kbd>Z</kbd> and <kbd>X</kbd> shift the
          octave, now <strong id="octave">octave {Math.floor(base / 12) - 1}</strong>. Keys typed in a text field do
          not play.
        </p>
        <div class="button-row">
          <button type="button" onClick={() => shiftOctave(-1)}>
            Octave down
          </button>
          <button type="button" onClick={() => shiftOctave(1)}>
            Octave up
          </button>
        </div>
      </div>
      <ScreenKeyboard />
      <p class="sounding-list" aria-live="polite" data-heard={known && !noOutput ? "true" : "false"}>
        {!known
          ? "Sent (whether the engine can be heard is not known yet): "
          : noOutput
            ? "Sent, not heard (no audio output device): "
            : "Sounding: "}
        <span id="sounding-notes">{soundingNames.length ? soundingNames.join(", ") : "nothing"}</span>
      </p>
      <ErrorNote error={error} label="play" />
    </section>
  );
}
