// Error entries the engine answers, in words a musician reads.
const WORDS: Record<string, string> = {
  IO_FAULT_CLIENT: "The engine could not read or write what this needs.",
  AUDIO_DEVICE_ERROR: "The audio device did not take the note.",
  VOICE_NOT_FOUND: "There is no such voice.",
  VOICE_EMPTY: "Nothing is playing on this voice.",
  SERVER_WRITE_ERROR: "The engine could not write its log.",
  COMPILATION_ERROR: "The plugin's code does not compile.",
  RUNTIME_ERROR: "The plugin's code failed when it ran.",
  INSTRUMENT_NOT_FOUND: "That instrument is not there any more.",
  NOT_FOUND: "That instrument is not in the collection or the cache any more.",
  PROBLEM: "The engine was given no instrument to use.",
  NO_RECORDING_AVAILABLE: "Nothing has been recorded: start a recording and play a note first.",
  NO_RECORDING_IN_PROGRESS: "There is no recording to stop.",
  SEQUENCE_NOT_FOUND: "That sequence is not there any more.",
  MIX_NOT_FOUND: "That mix is not there any more.",
  NOTE_NOT_FOUND: "That one-shot has no sample on that note.",
};

export function describeError(entry: string | null): string {
  if (entry == null) return "The engine refused this without saying why.";
  if (entry in WORDS) return WORDS[entry];
  const words = entry.toLowerCase().replace(/_/g, " ");
  return `The engine refused this: ${words}.`;
}

// Retry-After in seconds from now: a number of seconds, or an HTTP date.
function secondsToWait(retryAfter: string | null): number | null {
  if (retryAfter === null) return null;
  const text = retryAfter.trim();
  if (/^\d+$/.test(text)) return Number(text);
  const at = Date.parse(text);
  return Number.isNaN(at) ? null : Math.max(0, Math.ceil((at - Date.now()) / 1000));
}

export function describeStatus(status: number, statusText: string, body: string, retryAfter: string | null = null): string {
  const reason = body.trim().slice(0, 200);
  const code = `${status}${statusText ? " " + statusText : ""}`;
  const wait = status === 503 ? secondsToWait(retryAfter) : null;
  const head =
    wait !== null
      ? `The engine is too busy to take this now (${code}): try again in ${wait} s.`
      : status >= 500
        ? `The engine failed while doing this (${code}).`
        : `The engine did not accept this request (${code}).`;
  return reason ? `${head} It said: ${reason}` : head;
}

export const UNREACHABLE = "The engine cannot be reached: is it running?";
export const UNREADABLE = "The engine's answer could not be read.";
