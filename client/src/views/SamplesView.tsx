// Samples: sample the engine's microphone into the collection, make samplers
// and one-shots from sample files, trim a sampler or one-shot on its outline,
// remap a one-shot's notes, and make primitives
// from a drawn amplitude graph, a drawn spectral envelope or this computer's
// microphone.
import { useEffect, useRef, useState } from "preact/hooks";
import { noOutputStore } from "../connection/device";
import { decodeSampleFile, ENGINE_RATE, READABLE, type DecodedSample } from "../audio/sampleFile";
import { reconnectsStore, treeStore } from "../connection/live";
import { modesStore, setModes, type MicMarks, type MicStage } from "../connection/modes";
import { call } from "../connection/request";
import { UNREACHABLE } from "../connection/errorWords";
import { useStore } from "../connection/store";
import {
  addOneShotInstrumentFromMap,
  addSamplerFromSample,
  captureSampleSustainEnd,
  captureSampleSustainStart,
  getInstrumentAmplitude,
  makePrimitiveFromAmplitudeGraph,
  makePrimitiveFromMic,
  makePrimitiveFromSpectralEnvelope,
  MAX_HARMONICS,
  remapOneShotNote,
  sendMicSampleToCollection,
  startSamplingFromMic,
  stopSamplingFromMic,
  trimInstrument,
  type PrimitivePoint,
} from "../messages/samples";
import { MEMBER_TYPE } from "../messages/collection";
import type { PrimitiveFacade, PrimitivesCatalogue } from "../messages/catalogues";
import type { CollectionMember } from "../messages/tree";
import { ActionButton, ConfirmButton, ErrorNote, useAction } from "../ui/action";
import { NumberField, readNumber, type NumberRule } from "../ui/NumberField";
import "./session.css";

type SampleMember = Extract<CollectionMember, { type: "Sampler" | "OneShot" }>;
const isSampleMember = (m: CollectionMember): m is SampleMember => m.type !== "Standard";
const memberName = (m: CollectionMember) => m.name || m.id;

// ---- an outline of 512 peaks, with an optional kept range --------------------

function PeakOutline({ peaks, keep, label }: { peaks: number[]; keep?: [number, number]; label: string }) {
  const top = Math.max(1e-6, ...peaks);
  const upper = peaks.map((v, i) => `${i},${20 - (v / top) * 19}`).join(" ");
  const lower = peaks.map((v, i) => `${i},${20 + (v / top) * 19}`).reverse().join(" ");
  const width = Math.max(peaks.length - 1, 1);
  return (
    <svg
      class="mix-outline"
      viewBox={`0 0 ${width} 40`}
      preserveAspectRatio="none"
      role="img"
      aria-label={label}
      data-peaks={peaks.length}
    >
      {peaks.length ? <polygon class="outline-shape" points={`${upper} ${lower}`} /> : null}
      {keep ? (
        <>
          <rect class="trim-cut" x={0} y={0} width={keep[0] * width} height={40} />
          <rect class="trim-cut" x={keep[1] * width} y={0} width={(1 - keep[1]) * width} height={40} />
        </>
      ) : null}
    </svg>
  );
}

// Asks for a member's outline whenever it (or the note looked at) changes,
// and again once the engine is back after a lost connection.
function useAmplitude(member: SampleMember | null, note: number | null, version: number) {
  const reconnects = useStore(reconnectsStore);
  const [result, setResult] = useState<{ peaks: number[]; count: number } | string | null>(null);
  useEffect(() => {
    if (!member) return setResult(null);
    let live = true;
    setResult(null);
    void call(getInstrumentAmplitude, {
      cacheId: member.cacheId,
      instrumentType: MEMBER_TYPE[member.type],
      midiNote: member.type === "OneShot" ? note : null,
    }).then((o) => live && setResult(o.ok ? { peaks: o.response.amplitudes, count: o.response.sampleCount } : o.message));
    return () => {
      live = false;
    };
  }, [member?.cacheId, note, version, reconnects]);
  return result;
}

// ---- microphone sampling -----------------------------------------------------

// How long a sent take may take to show in the collection before the page
// says nothing was kept.
const MIC_SAMPLE_WAIT_MS = 8000;
export const MIC_NOTHING_KEPT =
  "Nothing was kept: no new sampler reached the collection. The engine may have no microphone (an input device) to sample.";

function MicSampling({ samplers }: { samplers: SampleMember[] }) {
  const [run, state] = useAction();
  const { stage, marks } = useStore(modesStore).mic;
  const noOutput = useStore(noOutputStore);
  const setStage = (next: MicStage) => setModes({ mic: { ...modesStore.get().mic, stage: next } });
  const setMarks = (change: (m: MicMarks) => MicMarks) =>
    setModes({ mic: { ...modesStore.get().mic, marks: change(modesStore.get().mic.marks) } });
  // Samplers present when the sample was sent: the new one is the one not among them.
  const [before, setBefore] = useState<Set<string> | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const made = before ? samplers.find((m) => !before.has(m.id)) ?? null : null;
  const outline = useAmplitude(made, null, 0);
  // The engine answers every microphone request with success, device or not:
  // only a new sampler in the collection shows a take was kept.
  const [gaveUp, setGaveUp] = useState(false);
  const waiting = before !== null && made === null;
  useEffect(() => {
    setGaveUp(false);
    if (!waiting) return;
    const timer = window.setTimeout(() => setGaveUp(true), MIC_SAMPLE_WAIT_MS);
    return () => window.clearTimeout(timer);
  }, [waiting, before]);

  // The state line says where sampling stands; `words` adds what a mark did.
  const step = async (what: Promise<{ ok: boolean }>, next: MicStage | null, words: string | null) => {
    setNote(null);
    if ((await what).ok) {
      if (next) setStage(next);
      setNote(words);
      return true;
    }
    return false;
  };
  return (
    <section class="panel" aria-labelledby="mic-title">
      <div class="row">
        <h3 id="mic-title">Microphone sampling</h3>
        <span class={stage === "sampling" ? "warning" : "small"} role="status" data-testid="mic-state" data-stage={stage}>
          {stage === "sampling"
            ? noOutput
              ? "Asked to sample, but the engine has no audio device: nothing is sampled"
              : "Sampling the engine's microphone (as far as this page knows)"
            : stage === "stopped"
              ? noOutput
                ? "Stopped: with no audio device, nothing was sampled"
                : "Sampling stopped: send the take to the collection to keep it"
              : "Not sampling"}
        </span>
      </div>
      <div class="button-row">
        <button
          type="button"
          disabled={stage === "sampling"}
          onClick={() => {
            setMarks(() => ({ start: false, end: false }));
            setBefore(null);
            void step(run(startSamplingFromMic, {}), "sampling", null);
          }}
        >
          Start sampling
        </button>
        <button
          type="button"
          disabled={stage !== "sampling"}
          aria-pressed={marks.start}
          onClick={async () => {
            if (await step(run(captureSampleSustainStart, {}), null, "The sustain starts here."))
              setMarks((m) => ({ ...m, start: true }));
          }}
        >
          Mark sustain start
        </button>
        <button
          type="button"
          disabled={stage !== "sampling"}
          aria-pressed={marks.end}
          onClick={async () => {
            if (await step(run(captureSampleSustainEnd, {}), null, "The sustain ends here."))
              setMarks((m) => ({ ...m, end: true }));
          }}
        >
          Mark sustain end
        </button>
        <button
          type="button"
          disabled={stage !== "sampling"}
          onClick={() => void step(run(stopSamplingFromMic, {}), "stopped", null)}
        >
          Stop sampling
        </button>
        <ActionButton
          disabled={stage !== "stopped"}
          onClick={async () => {
            const known = new Set(samplers.map((m) => m.id));
            setBefore(null);
            if (await step(run(sendMicSampleToCollection, {}), null, "Asked the engine to keep the take as a sampler."))
              setBefore(known);
          }}
        >
          Send to collection
        </ActionButton>
      </div>
      {note && !gaveUp && !state.error ? <p class="ok-note">{note}</p> : null}
      {made ? (
        typeof outline === "string" ? (
          <ErrorNote error={outline} label="mic-outline" />
        ) : (
          <div data-mic-sample={made.id}>
            <p class="small">{memberName(made)}{outline ? `, ${outline.count} samples` : ""}</p>
            <PeakOutline peaks={outline?.peaks ?? []} label={`Captured sample ${memberName(made)}`} />
          </div>
        )
      ) : gaveUp ? (
        <p class="warning" role="status" data-testid="mic-nothing-kept">
          {MIC_NOTHING_KEPT}
        </p>
      ) : before ? (
        <p class="small">Waiting for the new sampler in the collection…</p>
      ) : null}
      <ErrorNote error={state.error} label="mic" />
    </section>
  );
}

// ---- samplers and one-shots from sample files ------------------------------

const NOTE_RULE: NumberRule = { min: 0, max: 127, integer: true };
const HARMONICS_RULE: NumberRule = { min: 1, max: MAX_HARMONICS, integer: true };

// The first note of a one-shot, null while the field says why not, or why the
// files do not fit above it.
const parseNote = (text: string, count: number): number | string | null => {
  const note = readNumber(text, NOTE_RULE);
  if (note !== null && note + count - 1 > 127) return `${count} files take notes ${note} to ${note + count - 1}: the last note is 127.`;
  return note;
};
const seconds = (s: DecodedSample) => (s.samples.length / ENGINE_RATE).toFixed(2);
const megabytes = (bytes: number) => (bytes / 1e6).toFixed(1);
// Samplers and one-shots hold their samples at the engine's rate.
const inSeconds = (samples: number) => (samples / ENGINE_RATE).toFixed(3);

// How a send ended; `notMade` names what a failure left unmade.
type Sending = { ok: boolean; message?: string; notMade?: string };

function FromSampleFiles({ members, onMade }: { members: SampleMember[]; onMade: (id: string) => void }) {
  const [decoded, setDecoded] = useState<DecodedSample[]>([]);
  const [unreadable, setUnreadable] = useState<string[]>([]);
  const [reading, setReading] = useState(false);
  const [over, setOver] = useState(false);
  const [noteText, setNoteText] = useState("60");
  const [run, state] = useAction();
  // Members present when a request was sent: the new one is the one not among them.
  const [sent, setSent] = useState<{ known: Set<string>; kind: SampleMember["type"]; words: string } | null>(null);
  const made = sent ? members.find((m) => m.type === sent.kind && !sent.known.has(m.id)) ?? null : null;
  const note = parseNote(noteText, Math.max(decoded.length, 1));
  // A long file is megabytes of request: how much of the one being sent has gone.
  const [upload, setUpload] = useState<{ what: string; sent: number; total: number } | null>(null);
  const sending = (what: string) => {
    setUpload({ what, sent: 0, total: 0 });
    return (sent: number, total: number) => setUpload({ what, sent, total });
  };

  const take = async (files: FileList | null) => {
    if (!files?.length) return;
    setSent(null);
    setReading(true);
    const read = await Promise.allSettled([...files].map(decodeSampleFile));
    setReading(false);
    setDecoded(read.flatMap((r) => (r.status === "fulfilled" ? [r.value] : [])));
    setUnreadable(read.flatMap((r) => (r.status === "rejected" ? [String((r.reason as Error)?.message ?? r.reason)] : [])));
  };
  // What a lost connection cut off: the "cannot be reached" note goes once
  // the engine is back, but what was being sent was not made, and stays said
  // until the next attempt.
  const [cut, setCut] = useState<string | null>(null);
  const send = async (kind: SampleMember["type"], what: () => Promise<Sending>, words: string) => {
    const known = new Set(members.map((m) => m.id));
    setSent(null);
    setCut(null);
    try {
      const outcome = await what();
      if (outcome.ok) setSent({ known, kind, words });
      else if (outcome.message === UNREACHABLE)
        setCut(`${outcome.notMade} was not made: the engine could not be reached while it was sent (it may have restarted). Make it again.`);
    } finally {
      setUpload(null);
    }
  };
  // The instrument just made is the one to trim or remap below.
  useEffect(() => {
    if (made) onMade(made.id);
  }, [made?.id]);
  const first = decoded[0];
  return (
    <section class="panel" aria-labelledby="files-title">
      <h3 id="files-title">From sample files</h3>
      <div
        class={over ? "drop-zone drop-over" : "drop-zone"}
        data-testid="sample-drop"
        onDragOver={(e) => {
          e.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => {
          e.preventDefault();
          setOver(false);
          void take(e.dataTransfer?.files ?? null);
        }}
      >
        <label>
          Sample files{" "}
          <input
            type="file"
            accept="audio/*,.wav"
            multiple
            onChange={(e) => {
              const input = e.target as HTMLInputElement;
              void take(input.files).then(() => (input.value = ""));
            }}
          />
        </label>
        <span class="small"> or drop them here ({READABLE})</span>
      </div>
      {reading ? <p class="small">Reading…</p> : null}
      {decoded.length ? (
        <ul class="small" data-testid="decoded-files">
          {decoded.map((d) => (
            <li key={d.fileName} data-file={d.fileName} data-samples={d.samples.length}>
              {d.fileName}: {seconds(d)} s, {d.channels === 1 ? "mono" : `${d.channels} channels mixed to one`}, {d.fileRate} Hz,{" "}
              {d.samples.length} samples at 48 kHz
              {d.warnings.map((words) => (
                <p key={words} class="warning" data-warning-for={d.fileName}>
                  {words}
                </p>
              ))}
            </li>
          ))}
        </ul>
      ) : null}
      {unreadable.map((words) => (
        <ErrorNote key={words} error={words} label="sample-file" />
      ))}
      <div class="row">
        <ActionButton
          disabled={!decoded.length}
          onClick={() =>
            send(
              "Sampler",
              async (): Promise<Sending> => {
                // One sampler per file; the first refusal stops the rest.
                for (const [i, d] of decoded.entries()) {
                  const outcome = await run(
                    addSamplerFromSample,
                    {
                      samples: d.samples,
                      name: "",
                      sustainStartSec: 0,
                      sustainEndSec: null,
                      sampleRate: ENGINE_RATE,
                    },
                    sending(d.fileName),
                  );
                  if (!outcome.ok)
                    return { ...outcome, notMade: `The sampler from ${d.fileName}${i ? ` (the ${i} before it were made)` : ""}` };
                }
                return { ok: true };
              },
              decoded.length === 1 ? `A sampler from ${first.fileName}` : `${decoded.length} samplers`,
            )
          }
        >
          Make {decoded.length > 1 ? "samplers" : "a sampler"}
        </ActionButton>
        <label>
          First note <NumberField id="first-note" aria-label="First note" {...NOTE_RULE} value={noteText} onText={setNoteText} />
        </label>
        <ActionButton
          disabled={!decoded.length || typeof note !== "number"}
          onClick={() => {
            if (typeof note !== "number") return;
            const sampleMap = Object.fromEntries(decoded.map((d, i) => [String(note + i), d.samples]));
            return send(
              "OneShot",
              async () => ({
                ...(await run(
                  addOneShotInstrumentFromMap,
                  { sampleMap, sampleRates: decoded.map(() => ENGINE_RATE), name: "" },
                  sending(decoded.length === 1 ? first.fileName : `${decoded.length} files`),
                )),
                notMade: "The one-shot",
              }),
              `A one-shot on note${decoded.length > 1 ? `s ${note} to ${note + decoded.length - 1}` : ` ${note}`}`,
            );
          }}
        >
          Make a one-shot
        </ActionButton>
      </div>
      {upload ? (
        <p class="small" role="status" data-testid="upload">
          {/* Moving on its own while the request is written, before a byte goes. */}
          {upload.total ? (
            <progress max={upload.total} value={upload.sent} aria-label={`Sending ${upload.what}`} />
          ) : (
            <progress aria-label={`Sending ${upload.what}`} />
          )}{" "}
          {upload.total
            ? `Sending ${upload.what}: ${megabytes(upload.sent)} of ${megabytes(upload.total)} MB`
            : `Sending ${upload.what}…`}
          {upload.total && upload.sent >= upload.total ? "; the engine is taking it in…" : ""}
        </p>
      ) : null}
      {typeof note === "string" ? <ErrorNote error={note} label="first-note" /> : null}
      {sent && !state.error ? (
        <p class="ok-note" role="status" data-made={made?.id ?? ""}>
          {made
            ? `${sent.words} is in the collection as ${memberName(made)}${sent.kind === "OneShot" ? "; remap its notes below" : ""}.`
            : `${sent.words} was made; waiting for it in the collection…`}
        </p>
      ) : null}
      <ErrorNote error={cut ?? state.error} label="sample-files" />
    </section>
  );
}

// ---- trim and remap ----------------------------------------------------------

function TrimAndRemap({ members, chosenId, setChosenId }: { members: SampleMember[]; chosenId: string; setChosenId: (id: string) => void }) {
  const member = members.find((m) => m.id === chosenId) ?? members[0] ?? null;
  const notes = member?.type === "OneShot" ? member.midiNotes ?? [] : [];
  const [noteChoice, setNoteChoice] = useState<number | null>(null);
  const note = member?.type === "OneShot" ? (noteChoice !== null && notes.includes(noteChoice) ? noteChoice : notes[0] ?? null) : null;
  const [version, setVersion] = useState(0);
  const outline = useAmplitude(member, note, version);
  const [keep, setKeep] = useState<[number, number]>([0, 1]);
  const [toText, setToText] = useState("60");
  const toNote = readNumber(toText, NOTE_RULE);
  const [run, state] = useAction();
  const [done, setDone] = useState<string | null>(null);
  useEffect(() => setKeep([0, 1]), [member?.id, note, version]);

  if (!member)
    return (
      <section class="panel" aria-labelledby="trim-title">
        <h3 id="trim-title">Trim and remap</h3>
        <p class="small">No sampler or one-shot in the collection yet: sample the microphone, make one from a sample file or record a mix.</p>
      </section>
    );
  const count = typeof outline === "object" && outline ? outline.count : 0;
  const asSamples = (f: number) => Math.round(f * count);
  const percent = (f: number) => Math.round(f * 1000) / 10;
  return (
    <section class="panel" aria-labelledby="trim-title" data-trim-member={member.id}>
      <h3 id="trim-title">Trim and remap</h3>
      <div class="row">
        <label>
          Instrument{" "}
          <select value={member.id} onChange={(e) => setChosenId((e.target as HTMLSelectElement).value)}>
            {members.map((m) => (
              <option key={m.id} value={m.id}>
                {memberName(m)} ({m.type === "OneShot" ? "one-shot" : "sampler"})
              </option>
            ))}
          </select>
        </label>
        {member.type === "OneShot" ? (
          <label>
            Note{" "}
            <select value={note ?? ""} onChange={(e) => setNoteChoice(Number((e.target as HTMLSelectElement).value))}>
              {notes.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
        ) : null}
      </div>
      {typeof outline === "string" ? (
        <ErrorNote error={outline} label="trim-outline" />
      ) : (
        <PeakOutline
          peaks={outline?.peaks ?? []}
          keep={keep}
          label={outline ? `Outline of ${memberName(member)}, ${count} samples` : "Outline loading"}
        />
      )}
      <div class="row">
        <label>
          Keep from{" "}
          <input
            type="range"
            min={0}
            max={1000}
            value={keep[0] * 1000}
            onInput={(e) => {
              const v = Number((e.target as HTMLInputElement).value) / 1000;
              setKeep(([, end]) => [Math.min(v, end - 0.001), end]);
            }}
          />
        </label>
        <label>
          Keep to{" "}
          <input
            type="range"
            min={0}
            max={1000}
            value={keep[1] * 1000}
            onInput={(e) => {
              const v = Number((e.target as HTMLInputElement).value) / 1000;
              setKeep(([start]) => [start, Math.max(v, start + 0.001)]);
            }}
          />
        </label>
        <span class="small" data-testid="trim-range">
          {inSeconds(asSamples(keep[0]))} s to {inSeconds(asSamples(keep[1]))} s of {inSeconds(count)} s ({percent(keep[0])} % to{" "}
          {percent(keep[1])} %, samples {asSamples(keep[0])} to {asSamples(keep[1])})
        </span>
        {count ? (
          <ConfirmButton
            label="Trim"
            question="Trim the sample?"
            words={`Keep ${inSeconds(asSamples(keep[0]))} s to ${inSeconds(asSamples(keep[1]))} s of ${memberName(member)}${
              note !== null ? ` note ${note}` : ""
            } and cut the rest for good?`}
            yes="Yes, trim"
            no="Keep it whole"
            onYes={async () => {
            setDone(null);
            const outcome = await run(trimInstrument, {
              cacheId: member.cacheId,
              instrumentType: MEMBER_TYPE[member.type],
              trimStart: asSamples(keep[0]),
              trimEnd: asSamples(keep[1]),
              midiNote: note,
            });
            if (outcome.ok) {
              setDone("Trimmed.");
              setVersion((v) => v + 1);
            }
          }}
          />
        ) : (
          <button type="button" disabled>
            Trim
          </button>
        )}
      </div>
      {member.type === "OneShot" && note !== null ? (
        <div class="row">
          <label>
            Move note {note} to{" "}
            <NumberField id="remap-to" aria-label={`Move note ${note} to`} {...NOTE_RULE} value={toText} onText={setToText} />
          </label>
          <button
            type="button"
            disabled={toNote === null}
            onClick={async () => {
              if (toNote === null) return;
              setDone(null);
              const outcome = await run(remapOneShotNote, { cacheId: member.cacheId, fromNote: note, toNote });
              if (outcome.ok) {
                setDone(`Note ${note} now sounds on ${toNote}.`);
                setNoteChoice(toNote);
                setVersion((v) => v + 1);
              }
            }}
          >
            Remap note
          </button>
        </div>
      ) : null}
      {done && !state.error ? <p class="ok-note">{done}</p> : null}
      <ErrorNote error={state.error} label="trim" />
    </section>
  );
}

// ---- a graph drawn with the pointer or the arrow keys --------------------------

const GRAPH_POINTS = 16;

function DrawnGraph({ levels, setLevels, label }: { levels: number[]; setLevels: (l: number[]) => void; label: string }) {
  const box = useRef<SVGSVGElement>(null);
  const drawing = useRef(false);
  const setAt = (index: number, level: number) => {
    const next = [...levels];
    next[index] = Math.min(1, Math.max(0, Math.round(level * 100) / 100));
    setLevels(next);
  };
  const stepX = 100 / (GRAPH_POINTS - 1);
  // Through the SVG's own transform: the points are drawn in 0..100 x 0..50 inside
  // a viewBox margin, letterboxed into whatever size the page gives the box.
  const fromPointer = (e: PointerEvent) => {
    const svg = box.current!;
    const toPlot = svg.getScreenCTM()?.inverse();
    if (!toPlot) return;
    const at = new DOMPoint(e.clientX, e.clientY).matrixTransform(toPlot);
    setAt(Math.min(GRAPH_POINTS - 1, Math.max(0, Math.round(at.x / stepX))), 1 - at.y / 50);
  };
  return (
    <svg
      ref={box}
      class="drawn-graph"
      viewBox="-3 -3 106 56"
      role="group"
      aria-label={label}
      onPointerDown={(e) => {
        drawing.current = true;
        (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
        fromPointer(e);
      }}
      onPointerMove={(e) => drawing.current && fromPointer(e)}
      onPointerUp={() => (drawing.current = false)}
    >
      <polyline class="drawn-line" points={levels.map((l, i) => `${i * stepX},${50 - l * 50}`).join(" ")} />
      {levels.map((l, i) => (
        <circle
          key={i}
          class="drawn-point"
          cx={i * stepX}
          cy={50 - l * 50}
          r={2}
          // Lower case: on an SVG element the attribute is taken as written.
          tabindex={0}
          role="slider"
          aria-label={`${label}, point ${i + 1}`}
          aria-valuemin={0}
          aria-valuemax={1}
          aria-valuenow={l}
          onKeyDown={(e) => {
            const by = e.shiftKey ? 0.1 : 0.05;
            if (e.key === "ArrowUp") setAt(i, l + by);
            else if (e.key === "ArrowDown") setAt(i, l - by);
            else return;
            e.preventDefault();
          }}
        />
      ))}
    </svg>
  );
}

const asPoints = (levels: number[]): PrimitivePoint[] =>
  levels.map((second, i) => ({ first: i / (levels.length - 1), second }));

// One sample a second long from this computer's microphone, mono.
async function recordHere(seconds: number): Promise<number[]> {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  try {
    const recorder = new MediaRecorder(stream);
    const parts: Blob[] = [];
    recorder.ondataavailable = (e) => parts.push(e.data);
    const stopped = new Promise((resolve) => (recorder.onstop = resolve));
    recorder.start();
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    recorder.stop();
    await stopped;
    const context = new AudioContext();
    try {
      const audio = await context.decodeAudioData(await new Blob(parts).arrayBuffer());
      return Array.from(audio.getChannelData(0));
    } finally {
      void context.close();
    }
  } finally {
    stream.getTracks().forEach((t) => t.stop());
  }
}

// The built-in primitive a name would clash with (by name or key, in any
// case): the built-in wins, so a user primitive by that name never shows.
function builtInNamed(catalogue: PrimitivesCatalogue, name: string): PrimitiveFacade | null {
  const wanted = name.trim().toLowerCase();
  if (!wanted) return null;
  return (
    Object.values(catalogue).find(
      (p) => p.iconKey !== "user" && (p.displayName.toLowerCase() === wanted || p.key.toLowerCase() === wanted),
    ) ?? null
  );
}

function PrimitiveMaker({ catalogue }: { catalogue: PrimitivesCatalogue }) {
  const [name, setName] = useState("");
  const [wave, setWave] = useState(() => Array.from({ length: GRAPH_POINTS }, (_, i) => 0.5 + 0.5 * Math.sin((2 * Math.PI * i) / (GRAPH_POINTS - 1))));
  const [spectrum, setSpectrum] = useState(() => Array.from({ length: GRAPH_POINTS }, (_, i) => 1 / (i + 1)));
  const [harmonicsText, setHarmonicsText] = useState("32");
  const harmonics = readNumber(harmonicsText, HARMONICS_RULE);
  const [run, state] = useAction();
  const [local, setLocal] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [listening, setListening] = useState(false);
  const trimmed = name.trim();
  const finish = async (what: Promise<{ ok: boolean }>, how: string) => {
    setDone(null);
    if ((await what).ok) setDone(`Primitive "${trimmed}" made from ${how}: it shows in the builder's primitives.`);
  };
  const clash = builtInNamed(catalogue, trimmed);
  const clashWords = clash
    ? `"${trimmed}" is the name of the built-in primitive ${clash.displayName}: the built-in would win and the new one never show. Choose another name.`
    : null;
  // A user primitive of that name is replaced by the new one: asked first.
  const existing = Object.values(catalogue).find((p) => p.iconKey === "user" && p.key === trimmed) ?? null;
  const [asking, setAsking] = useState<(() => Promise<unknown>) | null>(null);
  const replacing = (make: () => Promise<unknown>) => (existing ? setAsking(() => make) : make());
  const needName = () => {
    if (clashWords) {
      setLocal(clashWords);
      return true;
    }
    if (trimmed) return false;
    setLocal("Give the primitive a name first.");
    return true;
  };
  return (
    <section class="panel" aria-labelledby="primitive-title">
      <h3 id="primitive-title">Make a primitive</h3>
      <label>
        Primitive name{" "}
        <input
          type="text"
          value={name}
          onInput={(e) => {
            setName((e.target as HTMLInputElement).value);
            setLocal(null);
            setAsking(null);
          }}
        />
      </label>
      <div class="primitive-grid">
        <div>
          <h4>Amplitude graph (one period)</h4>
          <DrawnGraph levels={wave} setLevels={setWave} label="Amplitude graph" />
          <ActionButton
            onClick={() =>
              !needName() &&
              replacing(() =>
                finish(run(makePrimitiveFromAmplitudeGraph, { name: trimmed, amplitudeGraph: asPoints(wave) }), "the amplitude graph"),
              )
            }
          >
            Make from amplitude graph
          </ActionButton>
        </div>
        <div>
          <h4>Spectral envelope (harmonic levels)</h4>
          <DrawnGraph levels={spectrum} setLevels={setSpectrum} label="Spectral envelope" />
          <div class="row">
            <label>
              Harmonics <NumberField id="harmonics" aria-label="Harmonics" {...HARMONICS_RULE} value={harmonicsText} onText={setHarmonicsText} />
            </label>
            <ActionButton
              disabled={harmonics === null}
              onClick={() => {
                if (needName() || harmonics === null) return;
                return replacing(() =>
                  finish(
                    run(makePrimitiveFromSpectralEnvelope, { name: trimmed, spectralEnvelope: asPoints(spectrum), cutoffFrequency: harmonics }),
                    "the spectral envelope",
                  ),
                );
              }}
            >
              Make from spectral envelope
            </ActionButton>
          </div>
        </div>
      </div>
      <div class="row">
        <ActionButton
          disabled={listening}
          onClick={() => !needName() && replacing(async () => {
            setLocal(null);
            setListening(true);
            let sample: number[];
            try {
              sample = await recordHere(1);
            } catch (error) {
              setListening(false);
              return setLocal(`This computer's microphone could not be used: ${(error as Error)?.message ?? error}`);
            }
            setListening(false);
            await finish(run(makePrimitiveFromMic, { name: trimmed, micSample: sample }), "this computer's microphone");
          })}
        >
          {listening ? "Listening for a second…" : "Make from this computer's microphone"}
        </ActionButton>
      </div>
      {asking ? (
        <p class="confirm warning" role="group" aria-label={`Replace the primitive ${trimmed}?`}>
          A primitive named "{trimmed}" is there already, made on this engine before. Replace it with the new one?{" "}
          <ActionButton
            onClick={async () => {
              const make = asking;
              setAsking(null);
              await make();
            }}
          >
            Yes, replace
          </ActionButton>
          <button type="button" onClick={() => setAsking(null)}>
            Keep it
          </button>
        </p>
      ) : null}
      {done && !state.error ? <p class="ok-note" role="status">{done}</p> : null}
      <ErrorNote error={local ?? clashWords} label="primitive-input" />
      <ErrorNote error={state.error} label="primitive" />
    </section>
  );
}

export function SamplesView() {
  const { tree } = useStore(treeStore);
  // The instrument chosen for trimming and remapping.
  const [chosenId, setChosenId] = useState("");
  if (!tree) return <p class="view">Waiting for the engine's state…</p>;
  const members = Object.values(tree.collection).filter(isSampleMember);
  return (
    <section class="view samples-view" aria-labelledby="samples-title">
      <h2 id="samples-title">Samples</h2>
      <MicSampling samplers={members.filter((m) => m.type === "Sampler")} />
      <FromSampleFiles members={members} onMade={setChosenId} />
      <TrimAndRemap members={members} chosenId={chosenId} setChosenId={setChosenId} />
      <PrimitiveMaker catalogue={tree.primitivesCatalogue} />
    </section>
  );
}
