// Sample files the person picks or drops, decoded in the browser to one
// channel at the engine's rate: the engine takes one-shot samples only at
// 48,000 a second, so both kinds are sent that way.
export const ENGINE_RATE = 48000;

export interface DecodedSample {
  fileName: string;
  // Mono, at ENGINE_RATE.
  samples: Float32Array;
  // What the file said of itself, for the page to show.
  fileRate: number;
  channels: number;
}

const UNREADABLE = "could not be read as a sound file (a WAV of 8, 16 or 24-bit PCM or 32-bit float, mono or stereo, is)";

export async function decodeSampleFile(file: File): Promise<DecodedSample> {
  const bytes = await file.arrayBuffer();
  if (bytes.byteLength === 0) throw new Error(`${file.name} is empty.`);
  const fileRate = wavRate(bytes);
  // An offline context decodes at its own rate, so the sound comes out resampled.
  const context = new OfflineAudioContext(1, 1, ENGINE_RATE);
  let audio: AudioBuffer;
  try {
    audio = await context.decodeAudioData(bytes);
  } catch {
    throw new Error(`${file.name} ${UNREADABLE}.`);
  }
  if (audio.length === 0) throw new Error(`${file.name} holds no sound.`);
  const samples = new Float32Array(audio.length);
  for (let c = 0; c < audio.numberOfChannels; ++c) {
    const channel = audio.getChannelData(c);
    for (let i = 0; i < samples.length; ++i) samples[i] += channel[i] / audio.numberOfChannels;
  }
  return { fileName: file.name, samples, fileRate: fileRate ?? audio.sampleRate, channels: audio.numberOfChannels };
}

// The rate a WAV header states (RIFF "fmt " chunk), or null for other files.
function wavRate(bytes: ArrayBuffer): number | null {
  const view = new DataView(bytes);
  const tag = (at: number) => String.fromCharCode(...new Uint8Array(bytes, at, 4));
  if (bytes.byteLength < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") return null;
  for (let at = 12; at + 8 <= bytes.byteLength; at += 8 + view.getUint32(at + 4, true) + (view.getUint32(at + 4, true) % 2)) {
    if (tag(at) === "fmt " && at + 16 <= bytes.byteLength) return view.getUint32(at + 12, true);
  }
  return null;
}

// Six decimals are finer than a 16-bit step and keep the request small.
export const asSentSamples = (samples: Float32Array): number[] =>
  Array.from(samples, (v) => Math.round(v * 1e6) / 1e6);
