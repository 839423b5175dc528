// Mixes: record the engine's output, keep it as a mix (or a sampler), and
// play mixes in the eight slots with their outlines and playing position.
import { useEffect, useState } from "preact/hooks";
import { noOutputStore } from "../connection/device";
import { reconnectsStore, treeStore } from "../connection/live";
import { modesStore, setModes } from "../connection/modes";
import { call } from "../connection/request";
import { sharedStore, useStore } from "../connection/store";
import {
  controlPlayOfMix,
  convertMixerRecordingToSample,
  deleteMix,
  finalizeMixerRecordingAsMix,
  finalizeMixerRecordingAsSample,
  framesAsSeconds,
  getMixAmplitudes,
  getMixPlaybackPosition,
  mixerRecordingControl,
  MIX_SLOT_COUNT,
  sendMixToMixVoice,
} from "../messages/mixes";
import type { MixDescription } from "../messages/tree";
import { ActionButton, ErrorNote, useAction } from "../ui/action";
import "./session.css";
import { VoiceSelect } from "../ui/VoiceSelect";

const POSITION_POLL_MS = 250;

// The 512 peaks of a mix, fetched once per mix and connection: an engine
// that came back may hold another mix under the same id (or none).
const outlines = new Map<string, Promise<number[] | string>>();
let outlinesOfConnection = 0;
function outlineOf(id: string, reconnects: number): Promise<number[] | string> {
  if (reconnects !== outlinesOfConnection) {
    outlines.clear();
    outlinesOfConnection = reconnects;
  }
  let known = outlines.get(id);
  if (!known) {
    known = call(getMixAmplitudes, { id }).then((o) => (o.ok ? o.response.amplitudes : o.message));
    outlines.set(id, known);
    // A failed fetch is tried again next time.
    void known.then((r) => typeof r === "string" && outlines.delete(id));
  }
  return known;
}

function Outline({ mixId, position, length }: { mixId: string; position?: number; length: number }) {
  const [peaks, setPeaks] = useState<number[] | string | null>(null);
  const reconnects = useStore(reconnectsStore);
  useEffect(() => {
    let live = true;
    void outlineOf(mixId, reconnects).then((r) => live && setPeaks(r));
    return () => {
      live = false;
    };
  }, [mixId, reconnects]);
  if (typeof peaks === "string") return <ErrorNote error={peaks} label="outline" />;
  const values = peaks ?? [];
  const top = Math.max(1e-6, ...values);
  const points = values.map((v, i) => `${i},${20 - (v / top) * 19}`).join(" ");
  const below = values.map((v, i) => `${i},${20 + (v / top) * 19}`).reverse().join(" ");
  const loudest = values.length ? Math.max(...values) : 0;
  return (
    <svg
      class="mix-outline"
      viewBox={`0 0 ${Math.max(values.length - 1, 1)} 40`}
      preserveAspectRatio="none"
      role="img"
      aria-label={peaks === null ? "Outline loading" : `Outline, loudest peak ${loudest.toFixed(2)}`}
      data-peaks={values.length}
      data-loudest={loudest}
    >
      {values.length ? <polygon class="outline-shape" points={`${points} ${below}`} /> : null}
      {position !== undefined && length > 0 ? (
        <line
          class="play-head"
          x1={(position / length) * (values.length - 1)}
          x2={(position / length) * (values.length - 1)}
          y1={0}
          y2={40}
        />
      ) : null}
    </svg>
  );
}

function MixSlot({ slot, mix }: { slot: number; mix: MixDescription | null }) {
  const [run, state] = useAction();
  const [where, setWhere] = useState<{ position: number; active: boolean } | null>(null);
  const held = mix?.id ?? null;
  const connected = useStore(treeStore).status === "live";
  // The position is not pushed: ask for it while the slot holds a mix and
  // the engine can be reached (an outage keeps the last position shown).
  useEffect(() => {
    if (!held) {
      setWhere(null);
      return;
    }
    if (!connected) return;
    let live = true;
    const ask = async () => {
      const outcome = await call(getMixPlaybackPosition, { slotIndex: slot });
      if (live && outcome.ok) setWhere({ position: outcome.response.positionFrames, active: outcome.response.active });
    };
    void ask();
    const timer = window.setInterval(ask, POSITION_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [held, slot, connected]);
  // A slot that played to its end stays there, stopped, and a resume would
  // end at once: Play puts the mix in the slot again, from its start.
  const atEnd = !!mix && !where?.active && mix.lengthInFrames > 0 && (where?.position ?? 0) >= mix.lengthInFrames;
  const play = () =>
    atEnd && mix
      ? run(sendMixToMixVoice, { mixId: mix.id, concreteMixSpec: null, slotIndex: slot })
      : run(controlPlayOfMix, { slotIndex: slot, start: !(where?.active ?? false) });
  return (
    <li class="mix-slot" data-slot={slot} data-active={where?.active ? "true" : "false"} aria-label={`Mix slot ${slot + 1}`}>
      <div class="row">
        <h3>Slot {slot + 1}</h3>
        <span class="small">{mix ? mix.name || mix.id : "empty"}</span>
        {mix ? (
          <span class="small" data-testid="position" data-frames={where?.position ?? 0}>
            {framesAsSeconds(where?.position ?? 0)} / {framesAsSeconds(mix.lengthInFrames)}
          </span>
        ) : null}
        <button
          type="button"
          disabled={!mix}
          aria-pressed={where?.active ?? false}
          onClick={play}
        >
          {where?.active ? "Pause" : "Play"}
        </button>
        {atEnd ? (
          <span class="small" data-testid="slot-at-end">
            At the end: Play starts it again from the start
          </span>
        ) : null}
      </div>
      {mix ? <Outline mixId={mix.id} position={where?.position ?? 0} length={mix.lengthInFrames} /> : null}
      <ErrorNote error={state.error} label={`slot-${slot}`} />
    </li>
  );
}

function StoredMix({ mix, unslotted }: { mix: MixDescription; unslotted: boolean }) {
  const [run, state] = useAction();
  const [slot, setSlot] = useState(0);
  const [confirming, setConfirming] = useState(false);
  return (
    <li class="stored-mix" data-mix={mix.id} data-unslotted={unslotted ? "true" : "false"}>
      <div class="row">
        <strong>{mix.name || mix.id}</strong>
        <span class="small">{framesAsSeconds(mix.lengthInFrames)}</span>
        <label>
          Slot{" "}
          <select
            aria-label={`Slot for ${mix.name || mix.id}`}
            value={slot}
            onChange={(e) => setSlot(Number((e.target as HTMLSelectElement).value))}
          >
            {Array.from({ length: MIX_SLOT_COUNT }, (_, i) => (
              <option key={i} value={i}>
                {i + 1}
              </option>
            ))}
          </select>
        </label>
        <button type="button" onClick={() => run(sendMixToMixVoice, { mixId: mix.id, concreteMixSpec: null, slotIndex: slot })}>
          Play in slot
        </button>
        {confirming ? (
          <>
            <button type="button" class="danger" onClick={() => run(deleteMix, { id: mix.id })}>
              Really delete
            </button>
            <button type="button" onClick={() => setConfirming(false)}>
              Keep
            </button>
          </>
        ) : (
          <button type="button" onClick={() => setConfirming(true)}>
            Delete
          </button>
        )}
      </div>
      {unslotted ? <Unslotted mixId={mix.id} /> : null}
      <Outline mixId={mix.id} length={mix.lengthInFrames} />
      <ErrorNote error={state.error} label="mix" />
    </li>
  );
}

export const UNSLOTTED_WORDS = "In no slot: a mix in no slot is not listed after a restart (its file stays).";

// Said of every listed mix that sits in no slot, for as long as it does,
// with the first free slot offered at once.
function Unslotted({ mixId }: { mixId: string }) {
  const { tree } = useStore(treeStore);
  const [run, state] = useAction();
  const slots = [...(tree?.mixVoices ?? [])].sort((a, b) => a.slotIndex - b.slotIndex);
  const free = slots.find((s) => !s.mixId);
  return (
    <div class="warning unslotted" role="status" data-unslotted-note={mixId}>
      {UNSLOTTED_WORDS}{" "}
      {free ? (
        <ActionButton onClick={() => run(sendMixToMixVoice, { mixId, concreteMixSpec: null, slotIndex: free.slotIndex })}>
          Put it in slot {free.slotIndex + 1}
        </ActionButton>
      ) : (
        "Every slot holds a mix: play it in one to keep it listed."
      )}
      <ErrorNote error={state.error} label="unslotted" />
    </div>
  );
}

// The mix the take since the last start was kept as: the engine would keep
// the same take again as another mix. The engine has one take for the whole
// browser, so its tabs share this.
const keptTakeStore = sharedStore<string | null>("vantro.mixes.keptTake", (saved) =>
  typeof saved === "string" ? saved : null,
);

// The engine does not report whether it records: this page knows what it asked.
function Recorder() {
  const [run, state] = useAction();
  const recording = useStore(modesStore).mixerRecording;
  const setRecording = (on: boolean) => setModes({ mixerRecording: on });
  const noOutput = useStore(noOutputStore);
  const [voice, setVoice] = useState(0);
  const [made, setMade] = useState<string | null>(null);
  const kept = useStore(keptTakeStore);
  const { tree } = useStore(treeStore);
  const control = async (start: boolean) => {
    const outcome = await run(mixerRecordingControl, { start, stereo: true });
    if (outcome.ok) setRecording(start);
    if (outcome.ok && start) keptTakeStore.set(null);
    // Nothing to stop: the recording ended by itself (it is 30 s at most).
    else if (!start) setRecording(false);
    setMade(null);
  };
  const keep = async (what: Promise<{ ok: boolean }>, words: string) => {
    setMade(null);
    if ((await what).ok) setMade(words);
  };
  const keptMix = kept ? tree?.mixes[kept] : undefined;
  const keepAsMix = async () => {
    setMade(null);
    if (keptMix) return setMade(`This take is already kept as ${keptMix.name || keptMix.id}: record again for another.`);
    const outcome = await run(finalizeMixerRecordingAsMix, {});
    if (!outcome.ok) return;
    setMade("Kept as a mix.");
    keptTakeStore.set(outcome.response.mixId);
  };
  return (
    <section class="panel recorder" aria-labelledby="recorder-title">
      <div class="row">
        <h3 id="recorder-title">Mixer recording</h3>
        <span class={recording ? "warning" : "small"} data-testid="recording-state" role="status">
          {!recording
            ? "Not recording"
            : noOutput
              ? "Asked to record, but the engine has no audio output device: nothing is recorded"
              : "Recording: it starts with the first note played (as far as this page knows)"}
        </span>
      </div>
      <div class="button-row">
        <button type="button" disabled={recording} onClick={() => control(true)}>
          Start recording
        </button>
        <button type="button" disabled={!recording} onClick={() => control(false)}>
          Stop recording
        </button>
        <ActionButton onClick={keepAsMix}>Keep as a mix</ActionButton>
        <ActionButton
          onClick={() =>
            keep(
              run(finalizeMixerRecordingAsSample, { name: "", sustainStart: 0, sustainEnd: null }),
              "Added to the collection as a sampler.",
            )
          }
        >
          Add to collection as a sampler
        </ActionButton>
        <label>
          <VoiceSelect label="Voice for the sampler" value={voice} onChange={setVoice} />
        </label>
        <ActionButton
          onClick={() =>
            keep(
              run(convertMixerRecordingToSample, { voiceIndex: voice, sustainStart: 0, sustainEnd: null }),
              `Voice ${voice + 1} plays the recording as a sampler.`,
            )
          }
        >
          Play as a sampler on voice {voice + 1}
        </ActionButton>
      </div>
      {made && !state.error ? <p class="ok-note" role="status">{made}</p> : null}
      <ErrorNote error={state.error} label="mixer-recording" />
    </section>
  );
}

export function MixesView() {
  const { tree } = useStore(treeStore);
  if (!tree) return <p class="view">Waiting for the engine's state…</p>;
  const mixes = Object.values(tree.mixes);
  const slots = [...tree.mixVoices].sort((a, b) => a.slotIndex - b.slotIndex);
  const slotted = new Set(slots.map((s) => s.mixId));
  return (
    <section class="view mixes-view" aria-labelledby="mixes-title">
      <h2 id="mixes-title">Mixes</h2>
      <Recorder />
      <div class="mixes-layout">
        <section aria-labelledby="stored-mixes-title">
          <h3 id="stored-mixes-title">Stored mixes</h3>
          <ul class="mix-list">
            {mixes.length === 0 ? <li class="small">No mixes yet: record one and keep it.</li> : null}
            {mixes.map((mix) => (
              <StoredMix key={mix.id} mix={mix} unslotted={!slotted.has(mix.id)} />
            ))}
          </ul>
        </section>
        <section aria-labelledby="slots-title">
          <h3 id="slots-title">Slots</h3>
          <ul class="slot-list">
            {slots.map((s) => (
              <MixSlot key={s.slotIndex} slot={s.slotIndex} mix={s.mixId ? (tree.mixes[s.mixId] ?? { id: s.mixId, lengthInFrames: 0 }) : null} />
            ))}
          </ul>
        </section>
      </div>
    </section>
  );
}
