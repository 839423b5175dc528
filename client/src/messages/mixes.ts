// The mixer recording and the mixes: recording the engine's output, turning
// it into a mix, a sampler on a voice or a sampler in the collection, and the
// eight mix slots. Mixes and slots come with the state tree.
import { get, post, type IoFault, type ResponseEnvelope } from "./envelope";

export const MIX_SLOT_COUNT = 8;
export const FRAMES_PER_SECOND = 48000;

type NoRecording = "NO_RECORDING_AVAILABLE";

// "stereo" is required; the engine always keeps both channels.
export interface MixerRecordingControlRequest {
  start: boolean;
  stereo: boolean;
}
export const mixerRecordingControl = post<
  MixerRecordingControlRequest,
  ResponseEnvelope<"NO_RECORDING_IN_PROGRESS" | IoFault>
>("/mixerRecordingControl");

export interface FinalizeMixerRecordingAsMixResponse extends ResponseEnvelope<NoRecording | IoFault> {
  mixId: string | null;
}
export const finalizeMixerRecordingAsMix = get<FinalizeMixerRecordingAsMixResponse>("/finalizeMixerRecordingAsMix");

// Sustain points index the recording at 48,000 a second; a null end is its end.
export interface ConvertMixerRecordingToSampleRequest {
  voiceIndex: number;
  sustainStart: number;
  sustainEnd: number | null;
}
export const convertMixerRecordingToSample = post<
  ConvertMixerRecordingToSampleRequest,
  ResponseEnvelope<NoRecording | IoFault>
>("/convertMixerRecordingToSample");

// "name" is required but the engine names the new member itself.
export interface FinalizeMixerRecordingAsSampleRequest {
  name: string;
  sustainStart: number;
  sustainEnd: number | null;
}
export const finalizeMixerRecordingAsSample = post<
  FinalizeMixerRecordingAsSampleRequest,
  ResponseEnvelope<NoRecording | IoFault>
>("/finalizeMixerRecordingAsSample");

export interface ConcreteMixSpec {
  left: number[];
  right: number[];
}
// Both keys present, either may be null; a carried mix is stored as a new one.
export interface SendMixToMixVoiceRequest {
  mixId: string | null;
  concreteMixSpec: ConcreteMixSpec | null;
  slotIndex: number;
}
export const sendMixToMixVoice = post<SendMixToMixVoiceRequest, ResponseEnvelope<"MIX_NOT_FOUND" | IoFault>>(
  "/sendMixToMixVoice",
);

// Starts or pauses the slot where it stands.
export interface ControlPlayOfMixRequest {
  slotIndex: number;
  start: boolean;
}
export const controlPlayOfMix = post<ControlPlayOfMixRequest, ResponseEnvelope<IoFault>>("/controlPlayOfMix");

export interface DeleteMixRequest {
  id: string;
}
export const deleteMix = post<DeleteMixRequest, ResponseEnvelope<IoFault>>("/deleteMix");

// 512 peak values over the whole mix (none for an empty one).
export interface GetMixAmplitudesResponse extends ResponseEnvelope<"NOT_FOUND"> {
  amplitudes: number[];
  lengthInFrames: number;
}
export const getMixAmplitudes = post<{ id: string }, GetMixAmplitudesResponse>("/getMixAmplitudes");

// No "error" key: a slot outside 0 to 7 answers only "isSuccessful" false.
export interface GetMixPlaybackPositionResponse {
  isSuccessful: boolean;
  error: null;
  positionFrames: number;
  active: boolean;
}
export const getMixPlaybackPosition = post<{ slotIndex: number }, GetMixPlaybackPositionResponse>(
  "/getMixPlaybackPosition",
);

export function framesAsSeconds(frames: number): string {
  return `${(frames / FRAMES_PER_SECOND).toFixed(2)} s`;
}
