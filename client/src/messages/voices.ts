// The eight mixer voices: their snapshots in the state tree and the requests
// that change them.
import type { ConcreteInstrumentSpec, Envelope } from "./descriptions";
import { post, type IoFault, type ResponseEnvelope } from "./envelope";

export const VOICE_COUNT = 8;
// The cache id of the built-in instrument a voice plays when given nothing else.
export const DEFAULT_INSTRUMENT_ID = "default_saw";

export type VoiceState = "ACTIVE" | "MUTED" | "GATE" | "RECORDING" | "PLAYING_SEQUENCE";
export type InstrumentType = "STANDARD" | "ONE_SHOT" | "SAMPLER";

export interface SamplerEffects {
  envelope: Envelope;
  sustainStart: number; // ms from the start of the sample
  sustainEnd: number | null; // ms; null: the end of the sample
  loopInRelease: boolean;
  chipmunk: boolean;
  passDirectlyToHold?: boolean;
}

export interface VoiceEffect {
  flange: number;
  unison?: boolean;
  samplerEffects?: SamplerEffects | null;
}

export interface VoiceSnapshot {
  voiceIndex: number;
  voiceState: VoiceState;
  instrumentCacheId: string;
  instrumentType: InstrumentType;
  panBias: number;
  gain?: number;
  voiceEffect: VoiceEffect | null;
  instrumentName: string | null;
  activeSequenceId: string | null;
  sustainStart?: number | null; // sample index
  sustainEnd?: number | null; // sample index
  sampleLength?: number | null; // seconds
}

export interface VoiceIndexRequest {
  voiceIndex: number;
}
export interface VoicePanRequest {
  voiceIndex: number;
  pan: number;
}
export interface VoiceGainRequest {
  voiceIndex: number;
  gain: number;
}
// Replaces the voice's effect whole: send the sampler effects along to keep them.
export interface VoiceEffectRequest {
  voiceIndex: number;
  flange: number | null;
  unison: boolean;
  samplerEffects: SamplerEffects | null;
}

export type VoiceError = "VOICE_NOT_FOUND" | IoFault;

export const toggleMute = post<VoiceIndexRequest, ResponseEnvelope<IoFault>>("/toggleMute");
export const toggleGateLock = post<VoiceIndexRequest, ResponseEnvelope<IoFault>>("/toggleGateLock");
export const voicePan = post<VoicePanRequest, ResponseEnvelope<VoiceError>>("/voicePan");
export const voiceGain = post<VoiceGainRequest, ResponseEnvelope<VoiceError>>("/voiceGain");
export const voiceEffect = post<VoiceEffectRequest, ResponseEnvelope<VoiceError>>("/voiceEffect");

export interface FetchInstrumentAtVoiceResponse extends ResponseEnvelope<"VOICE_EMPTY" | IoFault> {
  concreteInstrumentSpec: ConcreteInstrumentSpec | null;
}
// VOICE_EMPTY: the voice plays the built-in default, which has no description.
export const fetchInstrumentAtVoice = post<VoiceIndexRequest, FetchInstrumentAtVoiceResponse>(
  "/fetchInstrumentAtVoice",
  ["VOICE_EMPTY"],
);

// The sampler defaults the engine itself starts from (envelope, and sustain
// points from samples at 48 per millisecond).
export const DEFAULT_SAMPLER_ENVELOPE: Envelope = { attack: 0, decay: 0, sustain: 1, release: 100 };
const SAMPLES_PER_MS = 48;

export function samplerEffectsOf(snapshot: VoiceSnapshot): SamplerEffects | null {
  const present = snapshot.voiceEffect?.samplerEffects;
  if (present) return present;
  if (snapshot.instrumentType !== "SAMPLER") return null;
  return {
    envelope: DEFAULT_SAMPLER_ENVELOPE,
    sustainStart: Math.trunc((snapshot.sustainStart ?? 0) / SAMPLES_PER_MS),
    sustainEnd: snapshot.sustainEnd == null ? null : Math.trunc(snapshot.sustainEnd / SAMPLES_PER_MS),
    loopInRelease: false,
    chipmunk: false,
    passDirectlyToHold: false,
  };
}

export const STATE_WORDS: Record<VoiceState, string> = {
  ACTIVE: "active",
  MUTED: "muted",
  GATE: "gate lock",
  RECORDING: "recording",
  PLAYING_SEQUENCE: "playing a sequence",
};

export const INSTRUMENT_TYPE_WORDS: Record<InstrumentType, string> = {
  STANDARD: "standard",
  ONE_SHOT: "one-shot",
  SAMPLER: "sampler",
};
