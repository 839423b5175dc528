// Voices: the eight mixer voices as the state tree shows them, with their
// toggles, pan, gain and voice effect, and what each one plays.
import { useEffect, useRef, useState } from "preact/hooks";
import { reconnectsStore, treeStore } from "../connection/live";
import { call } from "../connection/request";
import { describeError } from "../connection/errorWords";
import { useStore } from "../connection/store";
import { countNodes, type ConcreteInstrumentSpec } from "../messages/descriptions";
import {
  DEFAULT_INSTRUMENT_ID,
  fetchInstrumentAtVoice,
  INSTRUMENT_TYPE_WORDS,
  samplerEffectsOf,
  STATE_WORDS,
  toggleGateLock,
  toggleMute,
  voiceEffect,
  voiceGain,
  voicePan,
  type VoiceSnapshot,
} from "../messages/voices";
import { ErrorNote, useAction } from "../ui/action";
import { SentNote } from "../ui/sent";
import { markTaken, forget, unreportedStore, unreportedValue, type UnreportedKind } from "../connection/unreported";

function describeInstrument(spec: ConcreteInstrumentSpec): string {
  switch (spec.type) {
    case "Standard": {
      const nodes = countNodes(spec.diagram.node);
      return `Standard instrument "${spec.diagram.name}": a diagram of ${nodes} node${nodes === 1 ? "" : "s"}.`;
    }
    case "Sampler":
      return `Sampler: ${(spec.table.length / 48000).toFixed(2)} s of sample at ${spec.fundamentalHz.toFixed(1)} Hz.`;
    case "OneShot": {
      const notes = Object.keys(spec.sampleMap).length;
      return `One-shot instrument with ${notes} mapped note${notes === 1 ? "" : "s"}.`;
    }
  }
}

export const UNREPORTED = "the engine does not report this value";
export const SOUNDING_WORDS =
  "Sounding: a recording ended on this voice, which plays again though the engine still calls it muted. Mute mutes it.";
export const RESPREAD_NOTE = "A mute or an instrument change spread the pans of the unmuted voices again.";

// The value this page last sent that the engine took without reporting,
// while the tree still shows what it showed then; else null.
function useUnreported(kind: UnreportedKind, voice: number, shown: number | boolean | string) {
  return unreportedValue(useStore(unreportedStore), kind, voice, shown);
}

// A slider that sends its value when let go (or stepped by keys). It shows
// what is being moved or sent, then the tree's value, or the value last sent
// from here when the engine does not report it; keys step from what it shows.
function Slider(props: {
  label: string;
  kind: UnreportedKind;
  voice: number;
  min: number;
  max: number;
  step: number;
  value: number;
  onCommit: (value: number) => Promise<boolean>;
}) {
  const [draft, setDraft] = useState<number | null>(null);
  const id = `${props.kind}-${props.voice}`;
  const unreported = useUnreported(props.kind, props.voice, props.value) as number | null;
  const shown = draft ?? unreported ?? props.value;
  // Keys pressed quickly send while earlier values are on their way: the
  // slider stays on the latest until its own answer, and an earlier answer
  // never marks an older value as the one sent.
  const sentTickets = useRef({ latest: 0, taken: 0 });
  const commit = async (value: number) => {
    const ticket = ++sentTickets.current.latest;
    setDraft(value);
    const sentAt = Date.now();
    const ok = await props.onCommit(value);
    if (ok && ticket > sentTickets.current.taken) {
      sentTickets.current.taken = ticket;
      markTaken(props.kind, props.voice, value, sentAt);
    }
    if (ticket === sentTickets.current.latest) setDraft(null);
  };
  return (
    <>
      <label class="slider" for={id}>
        <span>{props.label}</span>
        <input
          id={id}
          type="range"
          min={props.min}
          max={props.max}
          step={props.step}
          value={shown}
          onInput={(e) => setDraft(Number((e.target as HTMLInputElement).value))}
          onChange={(e) => void commit(Number((e.target as HTMLInputElement).value))}
        />
        <output for={id}>{shown.toFixed(2)}</output>
      </label>
      {unreported !== null && draft === null ? (
        <SentNote id={id} words={`Sent ${unreported.toFixed(2)}; ${UNREPORTED}.`} />
      ) : null}
    </>
  );
}

const DEFAULT_WORDS = "default saw";

// A voice given a diagram or a sample directly plays a "transient_" instrument
// the engine keeps in memory only: after a restart its record still names it,
// but the engine plays its default saw and hands out nothing for it. Asked
// whenever such a voice changes or the engine comes back; true while the
// engine answers it has nothing there.
function useLostTransient(voice: VoiceSnapshot, reconnects: number): boolean {
  const [lost, setLost] = useState(false);
  const transient = voice.instrumentCacheId.startsWith("transient_");
  useEffect(() => {
    if (!transient) return setLost(false);
    let live = true;
    void call(fetchInstrumentAtVoice, { voiceIndex: voice.voiceIndex }).then((o) => {
      if (!live) return;
      if (o.ok) setLost(o.response.concreteInstrumentSpec === null);
      else if (o.message === describeError("VOICE_EMPTY")) setLost(true);
    });
    return () => {
      live = false;
    };
    // A lost one is asked again on any change of the voice: a new instrument
    // sent whole may come under the same id, kind and (no) name.
  }, [voice.instrumentCacheId, voice.instrumentName, voice.instrumentType, transient, reconnects, lost ? voice : null]);
  return transient && lost;
}

function VoiceCard({ voice, respread, onPanSent }: { voice: VoiceSnapshot; respread: boolean; onPanSent: () => void }) {
  const [run, state] = useAction();
  const [playing, setPlaying] = useState<string | null>(null);
  const i = voice.voiceIndex;
  const unisonUnreported = useUnreported("unison", i, voice.voiceEffect?.unison ?? false) as boolean | null;
  const holdUnreported = useUnreported("hold", i, samplerEffectsOf(voice)?.passDirectlyToHold ?? false) as boolean | null;
  const sounding = useUnreported("sounding", i, voice.voiceState) === true;
  const reconnects = useStore(reconnectsStore);
  // What was asked of an earlier instrument (or an engine since restarted) no longer holds.
  useEffect(() => setPlaying(null), [voice.instrumentCacheId, reconnects]);
  const lost = useLostTransient(voice, reconnects);
  const effect = voice.voiceEffect;
  const sampler = samplerEffectsOf(voice);
  // The engine plays a muted voice again when a recording on it ends, and
  // mutes it at the next toggle, while its tree calls it muted throughout.
  const muted = voice.voiceState === "MUTED" && !sounding;
  const gated = voice.voiceState === "GATE";
  const name = lost ? DEFAULT_WORDS : (voice.instrumentName ?? voice.instrumentCacheId);

  // The effect is replaced whole: what is not changed goes as the card shows it.
  const flangeUnreported = useUnreported("flange", i, effect?.flange ?? 0) as number | null;
  const sendEffect = async (change: { flange?: number; unison?: boolean; passDirectlyToHold?: boolean }) => {
    const hold = change.passDirectlyToHold ?? holdUnreported;
    const sentAt = Date.now();
    const outcome = await run(voiceEffect, {
      voiceIndex: i,
      flange: change.flange ?? flangeUnreported ?? effect?.flange ?? null,
      unison: change.unison ?? unisonUnreported ?? effect?.unison ?? false,
      samplerEffects:
        hold === null || sampler === null ? (effect?.samplerEffects ?? null) : { ...sampler, passDirectlyToHold: hold },
    });
    if (outcome.ok && change.unison !== undefined) markTaken("unison", i, change.unison, sentAt);
    if (outcome.ok && change.passDirectlyToHold !== undefined) markTaken("hold", i, change.passDirectlyToHold, sentAt);
    return outcome.ok;
  };

  const whatIsPlaying = async () => {
    if (lost) return setPlaying(`The engine's ${DEFAULT_WORDS}: it has no diagram to hand out.`);
    const outcome = await run(fetchInstrumentAtVoice, { voiceIndex: i });
    if (outcome.ok && outcome.response.concreteInstrumentSpec)
      setPlaying(describeInstrument(outcome.response.concreteInstrumentSpec));
    else if (outcome.ok)
      setPlaying(
        voice.instrumentCacheId === DEFAULT_INSTRUMENT_ID
          ? `The built-in ${name}: it has no diagram to hand out.`
          : "The engine has no instrument to hand out for this voice.",
      );
    else setPlaying(null);
  };

  return (
    <li
      class={`voice-card state-${voice.voiceState.toLowerCase()}`}
      data-voice={i}
      data-state={voice.voiceState}
      data-sounding={sounding ? "true" : undefined}
      aria-labelledby={`voice-${i}-title`}
    >
      <header>
        <h3 id={`voice-${i}-title`}>Voice {i + 1}</h3>
        <span class="state-badge" data-testid="state">
          {sounding ? "sounding" : STATE_WORDS[voice.voiceState]}
        </span>
      </header>
      {sounding ? (
        <p class="warning" role="status" data-warning="muted-sounding">
          {SOUNDING_WORDS}
        </p>
      ) : null}
      <p class="instrument" title={voice.instrumentCacheId}>
        <span class="instrument-name">{name}</span>{" "}
        <span class="instrument-kind">({lost ? "standard" : INSTRUMENT_TYPE_WORDS[voice.instrumentType]})</span>
      </p>
      {lost ? (
        <p class="small" data-lost-for={i}>
          The engine holds no {voice.instrumentCacheId} (it keeps such an instrument in memory only, and restarted): it
          plays its {DEFAULT_WORDS}.
        </p>
      ) : null}
      {voice.activeSequenceId ? <p class="small">Sequence {voice.activeSequenceId}</p> : null}
      <div class="button-row">
        <button
          type="button"
          aria-pressed={muted}
          onClick={async () => (await run(toggleMute, { voiceIndex: i })).ok && forget("sounding", i)}
        >
          Mute
        </button>
        <button type="button" aria-pressed={gated} onClick={() => run(toggleGateLock, { voiceIndex: i })}>
          Gate lock
        </button>
        <button type="button" onClick={whatIsPlaying} aria-label={`What is playing on voice ${i + 1}`}>
          What is playing?
        </button>
      </div>
      <Slider
        kind="pan"
        voice={i}
        label="Pan"
        min={-1}
        max={1}
        step={0.05}
        value={voice.panBias}
        onCommit={async (pan) => {
          onPanSent();
          return (await run(voicePan, { voiceIndex: i, pan })).ok;
        }}
      />
      {respread ? <SentNote id={`pan-${i}-spread`} words={RESPREAD_NOTE} /> : null}
      <Slider
        kind="gain"
        voice={i}
        label="Gain"
        min={0}
        max={2}
        step={0.05}
        value={voice.gain ?? 1}
        onCommit={async (gain) => (await run(voiceGain, { voiceIndex: i, gain })).ok}
      />
      <Slider
        kind="flange"
        voice={i}
        label="Flange"
        min={0}
        max={1}
        step={0.05}
        value={effect?.flange ?? 0}
        onCommit={(flange) => sendEffect({ flange })}
      />
      <div class="checks">
        <label>
          <input
            type="checkbox"
            data-switch="unison"
            checked={unisonUnreported ?? effect?.unison ?? false}
            onChange={(e) => sendEffect({ unison: (e.target as HTMLInputElement).checked })}
          />{" "}
          Unison
        </label>
        <label title={sampler ? "Sampler notes start in their sustain region" : "Only samplers pass to hold"}>
          <input
            type="checkbox"
            data-switch="pass-to-hold"
            disabled={sampler === null}
            checked={holdUnreported ?? sampler?.passDirectlyToHold ?? false}
            onChange={(e) => sendEffect({ passDirectlyToHold: (e.target as HTMLInputElement).checked })}
          />{" "}
          Pass to hold
        </label>
      </div>
      {unisonUnreported !== null ? (
        <SentNote id={`unison-${i}`} words={`Unison ${unisonUnreported ? "on" : "off"} sent; ${UNREPORTED}.`} />
      ) : null}
      {holdUnreported !== null ? (
        <SentNote id={`hold-${i}`} words={`Pass to hold ${holdUnreported ? "on" : "off"} sent; ${UNREPORTED}.`} />
      ) : null}
      {effect?.samplerEffects ? (
        <p class="small">
          Sampler: attack {effect.samplerEffects.envelope.attack} ms, release {effect.samplerEffects.envelope.release}{" "}
          ms{effect.samplerEffects.loopInRelease ? ", loops in release" : ""}
          {effect.samplerEffects.chipmunk ? ", chipmunk" : ""}
        </p>
      ) : null}
      {playing ? (
        <p class="small playing" aria-live="polite">
          {playing}
        </p>
      ) : null}
      <ErrorNote error={state.error} label={`voice-${i}`} />
    </li>
  );
}

// Where each voice sits between left and right.
function PanSpread({ voices }: { voices: VoiceSnapshot[] }) {
  return (
    <figure class="pan-spread" aria-label="Pan spread of the voices">
      <div class="pan-line">
        {[...voices.filter((v) => v.voiceState === "MUTED"), ...voices.filter((v) => v.voiceState !== "MUTED")].map((v) => (
          <span
            key={v.voiceIndex}
            class={`pan-dot ${v.voiceState === "MUTED" ? "muted" : ""}`}
            style={{ left: `${((Math.max(-1, Math.min(1, v.panBias)) + 1) / 2) * 100}%` }}
            title={`Voice ${v.voiceIndex + 1}: pan ${v.panBias.toFixed(2)}`}
          >
            {v.voiceIndex + 1}
          </span>
        ))}
      </div>
      <figcaption>
        <span>left</span>
        <span>pan spread</span>
        <span>right</span>
      </figcaption>
    </figure>
  );
}

// A voice muted or unmuted, or given another instrument, between two trees of
// the same engine: the engine then spreads the pans of the unmuted voices.
function respreads(before: VoiceSnapshot[], after: VoiceSnapshot[]): boolean {
  return after.some((v) => {
    const was = before.find((b) => b.voiceIndex === v.voiceIndex);
    return (
      was !== undefined &&
      ((was.voiceState === "MUTED") !== (v.voiceState === "MUTED") || was.instrumentCacheId !== v.instrumentCacheId)
    );
  });
}

export function VoicesView() {
  const { tree } = useStore(treeStore);
  const reconnects = useStore(reconnectsStore);
  // The voices whose pan the engine spread since this page last sent theirs.
  const [spread, setSpread] = useState<ReadonlySet<number>>(new Set());
  const last = useRef<{ reconnects: number; voices: VoiceSnapshot[] } | null>(null);
  useEffect(() => {
    if (!tree) return;
    const before = last.current;
    last.current = { reconnects, voices: tree.voiceSnapshots };
    // A tree after a reconnect may be another engine's: nothing was spread here.
    if (!before || before.reconnects !== reconnects) return setSpread(new Set());
    if (respreads(before.voices, tree.voiceSnapshots))
      setSpread(new Set(tree.voiceSnapshots.filter((v) => v.voiceState !== "MUTED").map((v) => v.voiceIndex)));
  }, [tree, reconnects]);
  if (!tree) return <p class="view">Waiting for the engine's state…</p>;
  const voices = [...tree.voiceSnapshots].sort((a, b) => a.voiceIndex - b.voiceIndex);
  return (
    <section class="view voices-view" aria-labelledby="voices-title">
      <div class="row">
        <h2 id="voices-title">Voices</h2>
        <PanSpread voices={voices} />
      </div>
      <ul class="voice-grid">
        {voices.map((voice) => (
          <VoiceCard
            key={voice.voiceIndex}
            voice={voice}
            respread={spread.has(voice.voiceIndex)}
            onPanSent={() =>
              setSpread((now) => new Set([...now].filter((v) => v !== voice.voiceIndex)))
            }
          />
        ))}
      </ul>
    </section>
  );
}
