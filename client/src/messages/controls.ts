// The control surface: the mapping configuration (triggers, actions, peers),
// input learn and keyboard-as-MIDI. The configuration, the cursors, the banks
// and the learned trigger come with the state tree.
import { post, type IoFault, type ResponseEnvelope } from "./envelope";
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

export function sameTrigger(a: HardwareTrigger, b: HardwareTrigger): boolean {
  return describeTrigger(a) === describeTrigger(b);
}

// "SelectVoice3" as "Select voice 3".
export function actionWords(action: string): string {
  const words = action.replace(/([a-z])([A-Z0-9])/g, "$1 $2").toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1).replace(/\bcc\b/g, "CC");
}
