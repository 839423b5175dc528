// The control surface: the mapping configuration (triggers, actions, peers),
// input learn and keyboard-as-MIDI. The configuration, the cursors, the banks
// and the learned trigger come with the state tree.
import { post, type IoFault, type ResponseEnvelope } from "./envelope";
import { noteName } from "./notes";
import type { ControlMappingConfiguration, HardwareTrigger } from "./tree";

// Every action a trigger can be mapped to, in the engine's order.
export const MAPPED_ACTIONS = [
  "CycleCursoredVoiceByCCValue",
  "CycleCursoredInstrumentByCCValue",
  "CycleCursoredSequenceByCCValue",
  "CycleCursoredPeerByCCValue",
  ...[0, 1, 2, 3, 4, 5, 6, 7].map((i) => `SelectVoice${i}`),
  ...[0, 1, 2, 3, 4, 5, 6, 7].map((i) => `SelectInstrumentFromBankSlot${i}`),
  ...[0, 1, 2, 3, 4, 5, 6, 7].map((i) => `SelectSequenceFromBankSlot${i}`),
  ...[0, 1, 2, 3, 4, 5, 6, 7].map((i) => `SelectPeerFromBankSlot${i}`),
  "ArmBankWrite",
  "ArmMacroRecord",
  ...[0, 1, 2, 3, 4, 5, 6, 7].map((i) => `SelectMacroFromBankSlot${i}`),
  "ToggleMuteCursoredVoice",
  "ToggleGateLockCursoredVoice",
  "StartRecordingOnCursoredVoice",
  "StopRecordingOnCursoredVoice",
  "RecordOnCursoredVoiceWhileHolding",
  "StopPlaybackOnCursoredVoice",
  "AssignCursoredInstrumentToVoice",
  "PlayCursoredSequenceOnVoice",
  "SendInstrumentAtVoiceToCollection",
  ...[0, 1, 2, 3, 4, 5, 6, 7].map((i) => `SelectMixVoice${i}`),
  ...[0, 1, 2, 3, 4, 5, 6, 7].map((i) => `SelectMixFromBankSlot${i}`),
  "CycleCursoredMixByCCValue",
  "CycleCursoredMixVoiceByCCValue",
  "StartRecordingMix",
  "StopRecordingMix",
  "RecordMixWhileHolding",
  "SendMixToMixerVoice",
  "PlayMixOnMixerVoice",
  "StopPlayOnMixerVoice",
  "StartMicrophone",
  "StopMic",
  "MicrophoneWhileHolding",
  "CaptureSampleSustainStart",
  "CaptureSampleSustainEnd",
  "CaptureSustainWhileHolding",
  "FinalizeSamplerInstrumentFromMic",
  "TogglePassDirectlyToHoldOnCursoredVoice",
] as const;

// The mappings and peers replace the stored ones; the master address is not
// read (only a peer's subscription sets it).
export interface SetControlMappingRequest {
  config: ControlMappingConfiguration;
}
export const setControlMapping = post<SetControlMappingRequest, ResponseEnvelope<IoFault>>("/setControlMapping");

export const startInputLearn = post<Record<string, never>, ResponseEnvelope<IoFault>>("/startInputLearn");
export const stopInputLearn = post<Record<string, never>, ResponseEnvelope<IoFault>>("/stopInputLearn");

export interface SetKeyboardAsMidiRequest {
  enabled: boolean;
}
export const setKeyboardAsMidi = post<SetKeyboardAsMidiRequest, ResponseEnvelope<IoFault>>("/setKeyboardAsMidi");

// "Key 30", "Button 304", "MIDI CC 7", "MIDI note 60".
export function describeTrigger(trigger: HardwareTrigger): string {
  switch (trigger.type) {
    case "KeyboardKey":
      return `Key ${trigger.code}`;
    case "HidButton":
      return `Button ${trigger.code}`;
    case "MidiCC":
      return `MIDI CC ${trigger.number}`;
    case "MidiNote":
      return `MIDI note ${trigger.number}`;
  }
}

// Linux input codes of the keys and buttons a control surface usually has.
const KEY_NAMES: Record<number, string> = {
  1: "Esc", 12: "-", 13: "=", 14: "Backspace", 15: "Tab", 26: "[", 27: "]", 28: "Enter", 29: "Left Ctrl",
  39: ";", 40: "'", 41: "`", 42: "Left Shift", 43: "\\", 51: ",", 52: ".", 53: "/", 54: "Right Shift",
  55: "Keypad *", 56: "Left Alt", 57: "Space", 58: "Caps Lock", 69: "Num Lock", 70: "Scroll Lock",
  71: "Keypad 7", 72: "Keypad 8", 73: "Keypad 9", 74: "Keypad -", 75: "Keypad 4", 76: "Keypad 5", 77: "Keypad 6",
  78: "Keypad +", 79: "Keypad 1", 80: "Keypad 2", 81: "Keypad 3", 82: "Keypad 0", 83: "Keypad .", 87: "F11", 88: "F12",
  96: "Keypad Enter", 97: "Right Ctrl", 98: "Keypad /", 99: "Print Screen", 100: "Right Alt", 102: "Home", 103: "Up",
  104: "Page Up", 105: "Left", 106: "Right", 107: "End", 108: "Down", 109: "Page Down", 110: "Insert", 111: "Delete",
  113: "Mute", 114: "Volume Down", 115: "Volume Up", 119: "Pause", 125: "Left Super", 126: "Right Super", 127: "Menu",
  272: "Left mouse", 273: "Right mouse", 274: "Middle mouse", 275: "Side mouse", 276: "Extra mouse",
  304: "A (south)", 305: "B (east)", 306: "C", 307: "X (north)", 308: "Y (west)", 309: "Z", 310: "L1", 311: "R1",
  312: "L2", 313: "R2", 314: "Select", 315: "Start", 316: "Mode", 317: "Left stick", 318: "Right stick",
};
for (const [row, first] of [["1234567890", 2], ["QWERTYUIOP", 16], ["ASDFGHJKL", 30], ["ZXCVBNM", 44]] as const)
  [...row].forEach((key, i) => (KEY_NAMES[first + i] = key));
for (let i = 0; i < 10; i++) KEY_NAMES[59 + i] = `F${i + 1}`;
for (let i = 0; i < 10; i++) KEY_NAMES[256 + i] = `Button ${i}`;

const CC_NAMES: Record<number, string> = {
  1: "modulation", 2: "breath", 4: "foot", 7: "volume", 10: "pan", 11: "expression", 64: "sustain pedal",
  65: "portamento", 66: "sostenuto", 67: "soft pedal", 120: "all sound off", 121: "reset controllers", 123: "all notes off",
};

// As the page shows a trigger: "Key A (code 30)", "Button A (south) (code 304)",
// "MIDI note C4 (60)", "MIDI CC 7 (volume)". describeTrigger stays its identity.
export function triggerName(trigger: HardwareTrigger): string {
  switch (trigger.type) {
    case "KeyboardKey":
    case "HidButton": {
      const word = trigger.type === "KeyboardKey" ? "Key" : "Button";
      const name = KEY_NAMES[Number(trigger.code)];
      return name ? `${word} ${name} (code ${trigger.code})` : `${word} code ${trigger.code}`;
    }
    case "MidiCC":
      return `MIDI CC ${trigger.number}${CC_NAMES[trigger.number] ? ` (${CC_NAMES[trigger.number]})` : ""}`;
    case "MidiNote":
      return `MIDI note ${noteName(trigger.number)} (${trigger.number})`;
  }
}

export function sameTrigger(a: HardwareTrigger, b: HardwareTrigger): boolean {
  return describeTrigger(a) === describeTrigger(b);
}

// What each action does, as the page names it. Voices, mix slots and bank
// slots are counted from 1 on the page, from 0 on the wire; "selected" is
// what the control surface's cursor points at (the Cursor panel shows it).
const ACTION_WORDS: Record<string, string> = {
  CycleCursoredVoiceByCCValue: "Choose the voice by knob or slider",
  CycleCursoredInstrumentByCCValue: "Choose the instrument by knob or slider",
  CycleCursoredSequenceByCCValue: "Choose the sequence by knob or slider",
  CycleCursoredPeerByCCValue: "Choose the peer by knob or slider",
  ArmBankWrite: "Store the next choice in a bank slot",
  ArmMacroRecord: "Record a macro (again: drop it)",
  ToggleMuteCursoredVoice: "Mute or unmute the selected voice",
  ToggleGateLockCursoredVoice: "Gate lock the selected voice, or let it go",
  StartRecordingOnCursoredVoice: "Start recording a sequence on the selected voice",
  StopRecordingOnCursoredVoice: "Stop recording the sequence",
  RecordOnCursoredVoiceWhileHolding: "Record a sequence while held",
  StopPlaybackOnCursoredVoice: "Stop the sequence on the selected voice",
  AssignCursoredInstrumentToVoice: "Put the selected instrument on the selected voice",
  PlayCursoredSequenceOnVoice: "Play the selected sequence on the selected voice",
  SendInstrumentAtVoiceToCollection: "Keep the selected voice's instrument in the collection",
  CycleCursoredMixByCCValue: "Choose the mix by knob or slider",
  CycleCursoredMixVoiceByCCValue: "Choose the mix slot by knob or slider",
  StartRecordingMix: "Start recording the mixer",
  StopRecordingMix: "Stop recording the mixer",
  RecordMixWhileHolding: "Record the mixer while held",
  SendMixToMixerVoice: "Put the selected mix in the selected mix slot",
  PlayMixOnMixerVoice: "Play the selected mix slot",
  StopPlayOnMixerVoice: "Pause the selected mix slot",
  StartMicrophone: "Start sampling the microphone",
  StopMic: "Stop sampling the microphone",
  MicrophoneWhileHolding: "Sample the microphone while held",
  CaptureSampleSustainStart: "Mark where the sample's sustain starts",
  CaptureSampleSustainEnd: "Mark where the sample's sustain ends",
  CaptureSustainWhileHolding: "Mark the sample's sustain while held",
  FinalizeSamplerInstrumentFromMic: "Keep the microphone sample as a sampler",
  TogglePassDirectlyToHoldOnCursoredVoice: "Pass to hold on the selected voice, on or off",
};
const SLOT_WORDS: [RegExp, string][] = [
  [/^SelectVoice(\d)$/, "Select voice"],
  [/^SelectInstrumentFromBankSlot(\d)$/, "Instrument bank slot"],
  [/^SelectSequenceFromBankSlot(\d)$/, "Sequence bank slot"],
  [/^SelectPeerFromBankSlot(\d)$/, "Select peer"],
  [/^SelectMacroFromBankSlot(\d)$/, "Macro bank slot"],
  [/^SelectMixVoice(\d)$/, "Select mix slot"],
  [/^SelectMixFromBankSlot(\d)$/, "Mix bank slot"],
];

// "SelectVoice3" as "Select voice 4"; an action the page does not know, in
// words made from its name.
export function actionWords(action: string): string {
  if (Object.prototype.hasOwnProperty.call(ACTION_WORDS, action)) return ACTION_WORDS[action];
  for (const [pattern, words] of SLOT_WORDS) {
    const slot = pattern.exec(action);
    if (slot) return `${words} ${Number(slot[1]) + 1}`;
  }
  const words = action.replace(/([a-z])([A-Z0-9])/g, "$1 $2").toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}
