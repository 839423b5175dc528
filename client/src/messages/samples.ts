// Sampling the engine's microphone, looking at and trimming the sample of a
// sampler or one-shot, remapping a one-shot's notes, and making primitives.
// What these change reaches the page through the pushed collection and
// primitives catalogue.
import { get, post, type IoFault, type ResponseEnvelope } from "./envelope";
import type { InstrumentType } from "./voices";

// The five microphone operations carry no fields either way.
type Empty = Record<string, never>;
export const startSamplingFromMic = post<Empty, ResponseEnvelope<IoFault>>("/startSamplingFromMic");
export const captureSampleSustainStart = get<ResponseEnvelope<IoFault>>("/captureSampleSustainStart");
export const captureSampleSustainEnd = get<ResponseEnvelope<IoFault>>("/captureSampleSustainEnd");
export const stopSamplingFromMic = get<ResponseEnvelope<IoFault>>("/stopSamplingFromMic");
export const sendMicSampleToCollection = get<ResponseEnvelope<IoFault>>("/sendMicSampleToCollection");

// 512 peaks, bin 0 first, and the sample's length; a one-shot names its note.
export interface GetInstrumentAmplitudeRequest {
  cacheId: string;
  instrumentType: InstrumentType;
  midiNote: number | null;
}
export interface GetInstrumentAmplitudeResponse extends ResponseEnvelope<"NOT_FOUND" | IoFault> {
  amplitudes: number[];
  sampleCount: number;
}
export const getInstrumentAmplitude = post<GetInstrumentAmplitudeRequest, GetInstrumentAmplitudeResponse>(
  "/getInstrumentAmplitude",
);

// Keeps samples trimStart up to trimEnd (exclusive).
export interface TrimInstrumentRequest {
  cacheId: string;
  instrumentType: InstrumentType;
  trimStart: number;
  trimEnd: number;
  midiNote: number | null;
}
export const trimInstrument = post<TrimInstrumentRequest, ResponseEnvelope<"NOT_FOUND" | IoFault>>("/trimInstrument");

export interface RemapOneShotNoteRequest {
  cacheId: string;
  fromNote: number;
  toNote: number;
}
export const remapOneShotNote = post<
  RemapOneShotNoteRequest,
  ResponseEnvelope<"NOT_FOUND" | "NOTE_NOT_FOUND" | IoFault>
>("/remapOneShotNote");

// A drawn point: "first" the position, "second" the level.
export interface PrimitivePoint {
  first: number;
  second: number;
}
export interface MakePrimitiveFromAmplitudeGraphRequest {
  name: string;
  amplitudeGraph: PrimitivePoint[];
}
export interface MakePrimitiveFromSpectralEnvelopeRequest {
  name: string;
  spectralEnvelope: PrimitivePoint[];
  // Harmonics of the period, 1 to 2,048.
  cutoffFrequency: number;
}
export interface MakePrimitiveFromMicRequest {
  name: string;
  micSample: number[];
}
export const makePrimitiveFromAmplitudeGraph = post<MakePrimitiveFromAmplitudeGraphRequest, ResponseEnvelope<IoFault>>(
  "/makePrimitiveFromAmplitudeGraph",
);
export const makePrimitiveFromSpectralEnvelope = post<
  MakePrimitiveFromSpectralEnvelopeRequest,
  ResponseEnvelope<IoFault>
>("/makePrimitiveFromSpectralEnvelope");
export const makePrimitiveFromMic = post<MakePrimitiveFromMicRequest, ResponseEnvelope<IoFault>>(
  "/makePrimitiveFromMic",
);

export const MAX_HARMONICS = 2048;

// Every key is required; the engine names the new member itself. Samples at
// "sampleRate" (resampled to 48,000 by the engine), sustain points in seconds,
// a null end runs the sustain to the end.
export interface AddSamplerFromSampleRequest {
  samples: number[];
  name: string;
  sustainStartSec: number;
  sustainEndSec: number | null;
  sampleRate: number;
}
export const addSamplerFromSample = post<AddSamplerFromSampleRequest, ResponseEnvelope<IoFault>>(
  "/addSamplerFromSample",
);

// Note numbers (as keys) to samples at 48,000 a second; "sampleRates" and
// "name" must be there but are not used.
export interface AddOneShotInstrumentFromMapRequest {
  sampleMap: Record<string, number[]>;
  sampleRates: number[];
  name: string;
}
export const addOneShotInstrumentFromMap = post<AddOneShotInstrumentFromMapRequest, ResponseEnvelope<IoFault>>(
  "/addOneShotInstrumentFromMap",
);
