// The page: the connection state, the view tabs and the view shown.
import { useEffect, useState } from "preact/hooks";
import { NO_OUTPUT_NOTICE, noOutputStore } from "./connection/device";
import { midiStatusStore, reconnectsStore, treeStore } from "./connection/live";
import { anyMode, modesResetStore, modesStore, setModes, type Modes } from "./connection/modes";
import { call } from "./connection/request";
import { describeError, UNREACHABLE } from "./connection/errorWords";
import { useStore } from "./connection/store";
import { recordingEnded } from "./connection/unreported";
import { stopInputLearn } from "./messages/controls";
import { mixerRecordingControl } from "./messages/mixes";
import { stopSwap } from "./messages/random";
import { stopSamplingFromMic } from "./messages/samples";
import { recordingControl } from "./messages/sequences";
import { playErrorStore } from "./play/player";
import { BuilderView } from "./views/BuilderView";
import { CollectionView } from "./views/CollectionView";
import { ControlsView } from "./views/ControlsView";
import { EngineView } from "./views/EngineView";
import { MixesView } from "./views/MixesView";
import { PlayView } from "./views/PlayView";
import { RandomView } from "./views/RandomView";
import { SamplesView } from "./views/SamplesView";
import { SequencesView } from "./views/SequencesView";
import { VoicesView } from "./views/VoicesView";

// One entry per view; a new view is one more line here.
const VIEWS = [
  { id: "play", title: "Play", render: () => <PlayView /> },
  { id: "voices", title: "Voices", render: () => <VoicesView /> },
  { id: "builder", title: "Builder", render: () => <BuilderView /> },
  { id: "collection", title: "Collection", render: () => <CollectionView /> },
  { id: "random", title: "Random", render: () => <RandomView /> },
  { id: "sequences", title: "Sequences", render: () => <SequencesView /> },
  { id: "mixes", title: "Mixes", render: () => <MixesView /> },
  { id: "samples", title: "Samples", render: () => <SamplesView /> },
  { id: "controls", title: "Controls", render: () => <ControlsView /> },
  { id: "engine", title: "Engine", render: () => <EngineView /> },
] as const;

type ViewId = (typeof VIEWS)[number]["id"];

function ConnectionBanner() {
  const { status } = useStore(treeStore);
  const midi = useStore(midiStatusStore);
  const text =
    status === "live"
      ? midi === "live"
        ? "Connected"
        : "Connected; note events reconnecting…"
      : status === "connecting"
        ? "Connecting to the engine…"
        : "Connection lost: reconnecting…";
  return (
    <p id="connection" class={`connection ${status}`} data-state={status} role="status">
      {text}
    </p>
  );
}

// Shown on every view for as long as it holds.
function DeviceNotice() {
  const noOutput = useStore(noOutputStore);
  if (!noOutput) return null;
  return (
    <p id="device-notice" class="device-notice" role="alert">
      {NO_OUTPUT_NOTICE}
    </p>
  );
}

interface ModeLine {
  id: string;
  words: string;
  stopLabel: string;
  stop: () => Promise<{ ok: boolean; message?: string }>;
}

// Nothing to stop any more is as good as stopped.
const GONE = [describeError("NO_RECORDING_IN_PROGRESS"), describeError("SWAP_NOT_IN_PROGRESS")];

function modeLines(modes: Modes): ModeLine[] {
  const lines: ModeLine[] = [];
  const stopping = async (outcome: Promise<{ ok: true } | { ok: false; message: string }>, done: Partial<Modes>) => {
    const result = await outcome;
    if (result.ok || GONE.includes(result.message)) setModes(done);
    return result;
  };
  const voice = modes.sequenceRecordingVoice;
  if (voice !== null)
    lines.push({
      id: "sequence-recording",
      words: `Recording a sequence on voice ${voice + 1}`,
      stopLabel: "End the sequence recording",
      stop: async () => {
        const sentAt = Date.now();
        const outcome = await stopping(call(recordingControl, { start: false, voiceIndex: voice, sequenceId: null }), {
          sequenceRecordingVoice: null,
        });
        if (outcome.ok) recordingEnded(voice, sentAt);
        return outcome;
      },
    });
  if (modes.mixerRecording)
    lines.push({
      id: "mixer-recording",
      words: "Recording the mixer",
      stopLabel: "End the mixer recording",
      stop: () => stopping(call(mixerRecordingControl, { start: false, stereo: true }), { mixerRecording: false }),
    });
  if (modes.swappingEvery !== null)
    lines.push({
      id: "swapping",
      words: `Swapping every ${modes.swappingEvery} s`,
      stopLabel: "End the swapping",
      stop: () => stopping(call(stopSwap, { stop: true }), { swappingEvery: null }),
    });
  if (modes.mic.stage === "sampling")
    lines.push({
      id: "mic-sampling",
      words: "Sampling the engine's microphone",
      stopLabel: "End the microphone sampling",
      stop: () =>
        stopping(call(stopSamplingFromMic, {}), { mic: { stage: "stopped", marks: modesStore.get().mic.marks } }),
    });
  if (modes.learning)
    lines.push({
      id: "learn",
      words: "Learning a control",
      stopLabel: "End the learn mode",
      stop: () => stopping(call(stopInputLearn, {}), { learning: false }),
    });
  return lines;
}

// The modes this page started, on every view, each with its way out. The
// engine does not report them, so this is what the page believes.
function ModesBar() {
  const modes = useStore(modesStore);
  const reset = useStore(modesResetStore);
  const [error, setError] = useState<string | null>(null);
  const reconnects = useStore(reconnectsStore);
  useEffect(() => setError((e) => (e === UNREACHABLE ? null : e)), [reconnects]);
  // Once a mode is on again, the note on those forgotten is old news.
  const on = anyMode(modes);
  useEffect(() => {
    if (on) modesResetStore.set(false);
  }, [on]);
  const lines = modeLines(modes);
  if (!lines.length && !reset && !error) return null;
  return (
    <section class="modes-bar" aria-label="Modes">
      {lines.length ? <span class="small">On, as far as this page knows:</span> : null}
      {lines.map((line) => (
        <span class="mode" key={line.id} data-mode={line.id}>
          {line.words}{" "}
          <button
            type="button"
            aria-label={line.stopLabel}
            onClick={async () => {
              const outcome = await line.stop();
              setError(outcome.ok ? null : (outcome.message ?? null));
            }}
          >
            End
          </button>
        </span>
      ))}
      {reset ? (
        <span class="mode notice" data-mode="reset" role="status">
          The engine came back after the connection was lost: the modes this page had started are shown off, since a
          restarted engine forgets them.{" "}
          <button type="button" aria-label="Dismiss the note on forgotten modes" onClick={() => modesResetStore.set(false)}>
            OK
          </button>
        </span>
      ) : null}
      {error ? (
        <p class="error-note" role="alert" data-error-for="modes">
          {error}
        </p>
      ) : null}
    </section>
  );
}

// The view a "#engine"-style address names, or null for any other.
function viewOfHash(): ViewId | null {
  const wanted = location.hash.slice(1);
  return VIEWS.some((v) => v.id === wanted) ? (wanted as ViewId) : null;
}

export function App() {
  const [view, setView] = useState<ViewId>(() => viewOfHash() ?? "play");
  const { status } = useStore(treeStore);
  // A link to "#engine" on this page, or the address edited, chooses the view too.
  useEffect(() => {
    const follow = () => {
      const wanted = viewOfHash();
      if (wanted) setView(wanted);
    };
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);
  // A note that could not reach the engine before an outage says nothing now.
  useEffect(
    () =>
      reconnectsStore.subscribe(() => {
        if (playErrorStore.get() === UNREACHABLE) playErrorStore.set(null);
      }),
    [],
  );
  const choose = (id: ViewId) => {
    setView(id);
    history.replaceState(null, "", `#${id}`);
  };
  const onTabKey = (event: KeyboardEvent) => {
    if (event.key !== "ArrowRight" && event.key !== "ArrowLeft") return;
    event.preventDefault();
    const at = VIEWS.findIndex((v) => v.id === view);
    const next = VIEWS[(at + (event.key === "ArrowRight" ? 1 : VIEWS.length - 1)) % VIEWS.length];
    choose(next.id);
    document.getElementById(`tab-${next.id}`)?.focus();
  };
  const current = VIEWS.find((v) => v.id === view)!;
  return (
    <div class={`app ${status === "live" ? "" : "stale"}`}>
      <header class="top-bar">
        <h1>Vantro</h1>
        <nav role="tablist" aria-label="Views" onKeyDown={onTabKey}>
          {VIEWS.map((v) => (
            <button
              type="button"
              role="tab"
              id={`tab-${v.id}`}
              key={v.id}
              aria-selected={v.id === view}
              aria-controls="view"
              tabIndex={v.id === view ? 0 : -1}
              onClick={() => choose(v.id)}
            >
              {v.title}
            </button>
          ))}
        </nav>
        <ConnectionBanner />
      </header>
      <DeviceNotice />
      <ModesBar />
      <main id="view" role="tabpanel" aria-labelledby={`tab-${view}`}>
        {current.render()}
      </main>
    </div>
  );
}
