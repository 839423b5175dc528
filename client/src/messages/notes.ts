// The live note road: note-on and note-off requests and the "/ws/midi" frame.
import { post, type IoFault, type ResponseEnvelope } from "./envelope";

export interface MidiNoteOnRequest {
  note: number;
}
export interface MidiNoteOffRequest {
  note: number;
}
export type MidiNoteError = "AUDIO_DEVICE_ERROR" | IoFault;
export type MidiNoteOnResponse = ResponseEnvelope<MidiNoteError>;
export type MidiNoteOffResponse = ResponseEnvelope<MidiNoteError>;

// The engine answers AUDIO_DEVICE_ERROR to every note, after it has started
// or released it: that answer means done.
const noteDone = ["AUDIO_DEVICE_ERROR"] as const;
export const midiNoteOn = post<MidiNoteOnRequest, MidiNoteOnResponse>("/midiNoteOn", noteDone);
export const midiNoteOff = post<MidiNoteOffRequest, MidiNoteOffResponse>("/midiNoteOff", noteDone);

// One frame of "/ws/midi".
export interface ClientMidiBroadcast {
  on: boolean;
  note: number;
}

export const LOWEST_NOTE = 0;
export const HIGHEST_NOTE = 127;
const NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];

// "C4" for 60, "A4" for 69.
export function noteName(note: number): string {
  return NAMES[note % 12] + String(Math.floor(note / 12) - 1);
}

export function isBlackKey(note: number): boolean {
  return NAMES[note % 12].length > 1;
}
