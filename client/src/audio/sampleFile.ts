// Sample files the person picks or drops, decoded in the browser to one
// channel at the engine's rate: the engine takes one-shot samples only at
// 48,000 a second, so both kinds are sent that way.
export const ENGINE_RATE = 48000;

// The rates the browser is known to decode a WAV at.
export const LOWEST_RATE = 8000;
export const HIGHEST_RATE = 192000;
export const READABLE =
  "WAV of 8, 16 or 24-bit PCM or 32-bit float, mono or stereo, at 8,000 to 192,000 Hz";

export interface DecodedSample {
  fileName: string;
  // Mono, at ENGINE_RATE.
  samples: Float32Array;
  // What the file said of itself, for the page to show.
  fileRate: number;
  channels: number;
  // What the page should say of it: cut short, or louder than full scale.
  warnings: string[];
}

const UNREADABLE = `could not be read as a sound file (a ${READABLE}, is)`;

const hz = (rate: number) => rate.toLocaleString("en-US");

export async function decodeSampleFile(file: File): Promise<DecodedSample> {
  const bytes = await file.arrayBuffer();
  if (bytes.byteLength === 0) throw new Error(`${file.name} is empty.`);
  const header = wavHeader(bytes);
  // An offline context decodes at its own rate, so the sound comes out resampled.
  const context = new OfflineAudioContext(1, 1, ENGINE_RATE);
  let audio: AudioBuffer;
  try {
    // decodeAudioData takes the buffer over: the header was read before.
    audio = await context.decodeAudioData(bytes);
  } catch {
    if (header && (header.rate < LOWEST_RATE || header.rate > HIGHEST_RATE))
      throw new Error(
        `${file.name} is at ${hz(header.rate)} Hz: files at ${hz(LOWEST_RATE)} to ${hz(HIGHEST_RATE)} Hz are read.`,
      );
    throw new Error(`${file.name} ${UNREADABLE}.`);
  }
  if (audio.length === 0) throw new Error(`${file.name} holds no sound.`);
  const samples = new Float32Array(audio.length);
  let peak = 0;
  for (let c = 0; c < audio.numberOfChannels; ++c) {
    const channel = audio.getChannelData(c);
    for (let i = 0; i < samples.length; ++i) {
      samples[i] += channel[i] / audio.numberOfChannels;
      peak = Math.max(peak, Math.abs(channel[i]));
    }
  }
  const warnings: string[] = [];
  if (header && header.promised > header.held)
    warnings.push(
      `${file.name} is cut short: its header promises ${header.promised.toFixed(2)} s, the file holds ${header.held.toFixed(2)} s; the ${header.held.toFixed(2)} s are used.`,
    );
  if (peak > 1)
    warnings.push(
      `${file.name} peaks at +${(20 * Math.log10(peak)).toFixed(1)} dBFS, above full scale: it is kept as it is and will clip when played loud.`,
    );
  return {
    fileName: file.name,
    samples,
    fileRate: header?.rate ?? audio.sampleRate,
    channels: audio.numberOfChannels,
    warnings,
  };
}

interface WavHeader {
  rate: number;
  // Seconds of sound the data chunk's size states, and those the file holds.
  promised: number;
  held: number;
}

// What a WAV's RIFF header states of its rate and length, or null for other files.
function wavHeader(bytes: ArrayBuffer): WavHeader | null {
  const view = new DataView(bytes);
  const tag = (at: number) => String.fromCharCode(...new Uint8Array(bytes, at, 4));
  if (bytes.byteLength < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") return null;
  let rate: number | null = null;
  let frameBytes = 0;
  for (let at = 12; at + 8 <= bytes.byteLength; ) {
    const size = view.getUint32(at + 4, true);
    if (tag(at) === "fmt " && at + 24 <= bytes.byteLength) {
      rate = view.getUint32(at + 12, true);
      frameBytes = view.getUint16(at + 20, true);
    } else if (tag(at) === "data" && rate) {
      const held = Math.max(0, bytes.byteLength - (at + 8));
      const perSecond = rate * Math.max(frameBytes, 1);
      // A writer that streams leaves the size 0 or all ones: it states no length.
      const promised = size === 0 || size === 0xffffffff ? held : size;
      return { rate, promised: promised / perSecond, held: Math.min(promised, held) / perSecond };
    }
    at += 8 + size + (size % 2);
  }
  return rate ? { rate, promised: 0, held: 0 } : null;
}
