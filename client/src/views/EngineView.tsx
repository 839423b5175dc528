// Engine: the load and polyphony cutoff as reported every 250 ms, the engine
// switches, and the user plugins with their editor pages.
import { useEffect, useState } from "preact/hooks";
import { HISTORY_LENGTH, performanceStore, treeStore } from "../connection/live";
import { useStore } from "../connection/store";
import {
  MAX_CUTOFF,
  MIN_CUTOFF,
  setAdjustDynamically,
  setPolyphonyCutoff,
  setSIMDOptimization,
  type PerformanceReport,
} from "../messages/engineSettings";
import {
  editorPage,
  submitPlugin,
  submitTransformationPlugin,
  USER_ICON_KEY,
  type EditorMessage,
  type PluginKind,
  type SavedMessage,
} from "../messages/plugins";
import { ErrorNote, useAction } from "../ui/action";
import { NumberField, readNumber } from "../ui/NumberField";
import { ReportedSwitch } from "../ui/sent";

const CUTOFF_RULE = { min: MIN_CUTOFF, max: MAX_CUTOFF, integer: true };

const PLOT_WIDTH = 480;
const PLOT_HEIGHT = 90;

function points(history: PerformanceReport[], value: (r: PerformanceReport) => number): string {
  const step = PLOT_WIDTH / (HISTORY_LENGTH - 1);
  const offset = HISTORY_LENGTH - history.length;
  return history
    .map((r, i) => {
      // Two units of margin keep a line at 0 or 1 inside the frame.
      const y = PLOT_HEIGHT - 2 - Math.min(1, Math.max(0, value(r))) * (PLOT_HEIGHT - 4);
      return `${((offset + i) * step).toFixed(1)},${y.toFixed(1)}`;
    })
    .join(" ");
}

function HistoryPlot({ history }: { history: PerformanceReport[] }) {
  return (
    <svg
      class="history-plot"
      viewBox={`0 0 ${PLOT_WIDTH} ${PLOT_HEIGHT}`}
      preserveAspectRatio="none"
      role="img"
      aria-label="Load and polyphony cutoff over the last 30 seconds"
      data-reports={history.length}
    >
      <line x1="0" y1={PLOT_HEIGHT / 2} x2={PLOT_WIDTH} y2={PLOT_HEIGHT / 2} class="grid" />
      <polyline class="cutoff-line" points={points(history, (r) => r.polyphonyCutoff / MAX_CUTOFF)} />
      <polyline class="load-line" points={points(history, (r) => r.averageUsage)} />
    </svg>
  );
}

function Meter() {
  const { history, status } = useStore(performanceStore);
  const latest = history.length ? history[history.length - 1] : null;
  const load = latest ? latest.averageUsage : 0;
  return (
    <div class="panel meter-panel">
      <h3>Load</h3>
      <div class="meter-row">
        <meter
          id="load-meter"
          min={0}
          max={1}
          low={0.5}
          high={0.8}
          optimum={0}
          value={Math.min(1, load)}
          aria-label="Audio load"
        />
        <span id="load-text">{latest ? `${(load * 100).toFixed(1)} %` : "no report yet (the engine reports while audio runs)"}</span>
        <span>
          Polyphony cutoff: <strong id="cutoff-text">{latest ? latest.polyphonyCutoff : "?"}</strong>
        </span>
      </div>
      <HistoryPlot history={history} />
      <p class="small legend">
        <span class="load-key">load</span> <span class="cutoff-key">cutoff (of {MAX_CUTOFF})</span>
        {status === "reconnecting" ? <span class="warning"> — reports lost, reconnecting</span> : null}
      </p>
    </div>
  );
}

function Settings() {
  const { history } = useStore(performanceStore);
  const latest = history.length ? history[history.length - 1] : null;
  const [run, state] = useAction();
  // Until something is typed the field shows the reported cutoff.
  const [typed, setTyped] = useState<string | null>(null);
  const cutoff = typed ?? (latest ? String(latest.polyphonyCutoff) : "");
  const value = readNumber(cutoff, CUTOFF_RULE);
  const submitCutoff = (event: Event) => {
    event.preventDefault();
    if (value !== null) void run(setPolyphonyCutoff, { value });
  };
  return (
    <div class="panel settings-panel">
      <h3>Settings</h3>
      <form class="row" onSubmit={submitCutoff}>
        <label for="cutoff-input">Polyphony cutoff (notes per voice)</label>
        <NumberField
          id="cutoff-input"
          {...CUTOFF_RULE}
          value={cutoff}
          onText={setTyped}
          awaiting={typed === null}
        />
        <button type="submit" disabled={value === null}>
          Set cutoff
        </button>
      </form>
      <ReportedSwitch
        id="adjust-dynamically"
        reported={latest?.adjustDynamically ?? false}
        report={latest}
        disabled={!latest}
        send={(on) => run(setAdjustDynamically, { on })}
      >
        Adjust the cutoff to the load
      </ReportedSwitch>
      <ReportedSwitch
        id="vector-paths"
        reported={latest?.simdOptimization ?? true}
        report={latest}
        disabled={!latest}
        send={(on) => run(setSIMDOptimization, { on })}
      >
        Four-wide vector paths
      </ReportedSwitch>
      <ErrorNote error={state.error} label="engine-settings" />
    </div>
  );
}

interface Editing {
  kind: PluginKind;
  key: string | null;
  name: string;
}

function PluginEditor({ editing, onClose }: { editing: Editing; onClose: () => void }) {
  const [run, state] = useAction();
  const [saved, setSaved] = useState<string | null>(null);
  useEffect(() => {
    const receive = async (event: MessageEvent) => {
      if (event.origin !== location.origin) return;
      const message = event.data as EditorMessage;
      if (message?.type === "close") return onClose();
      if (message?.type !== "submit" && message?.type !== "submit_transformation") return;
      setSaved(null);
      const operation = message.type === "submit" ? submitPlugin : submitTransformationPlugin;
      const outcome = await run(operation, { code: message.code });
      if (!outcome.ok) return;
      setSaved("Saved: the plugin is in the catalogue.");
      const saved: SavedMessage = { type: "saved", code: message.code };
      (event.source as Window | null)?.postMessage(saved, location.origin);
    };
    window.addEventListener("message", receive);
    return () => window.removeEventListener("message", receive);
  }, [run, onClose]);
  useEffect(() => {
    const escape = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", escape);
    return () => window.removeEventListener("keydown", escape);
  }, [onClose]);
  return (
    <div class="editor-overlay" role="dialog" aria-modal="true" aria-labelledby="editor-title">
      <div class="editor-box">
        <header class="row">
          <h3 id="editor-title">{editing.name}</h3>
          {saved && !state.error ? <span class="ok-note">{saved}</span> : null}
          <button type="button" onClick={onClose}>
            Close editor
          </button>
        </header>
        <ErrorNote error={state.error} label="plugin-submit" />
        <iframe title={`Plugin editor: ${editing.name}`} src={editorPage(editing.kind, editing.key)} />
      </div>
    </div>
  );
}

function Plugins() {
  const { tree } = useStore(treeStore);
  const [editing, setEditing] = useState<Editing | null>(null);
  const effects = Object.values(tree?.effectsCatalogue ?? {}).filter((e) => e.iconKey === USER_ICON_KEY);
  const transformations = Object.values(tree?.transformationsCatalogue ?? {}).filter(
    (t) => t.iconKey === USER_ICON_KEY,
  );
  const plugins = [
    ...effects.map((e) => ({ kind: "effect" as const, key: e.slideableKey, name: e.displayName })),
    ...transformations.map((t) => ({ kind: "transformation" as const, key: t.key, name: t.displayName })),
  ];
  return (
    <div class="panel plugins-panel">
      <h3>Plugins</h3>
      {plugins.length === 0 ? <p class="small">No user plugins yet.</p> : null}
      <ul class="plugin-list">
        {plugins.map((p) => (
          <li key={`${p.kind}:${p.key}`} data-plugin={p.key}>
            <span>{p.name}</span> <span class="small">({p.kind})</span>{" "}
            <a
              href={editorPage(p.kind, p.key)}
              onClick={(e) => {
                e.preventDefault();
                setEditing({ kind: p.kind, key: p.key, name: `Edit ${p.name}` });
              }}
            >
              Edit {p.name}
            </a>
          </li>
        ))}
      </ul>
      <div class="button-row">
        <button type="button" onClick={() => setEditing({ kind: "effect", key: null, name: "New effect plugin" })}>
          New effect plugin
        </button>
        <button
          type="button"
          onClick={() => setEditing({ kind: "transformation", key: null, name: "New transformation plugin" })}
        >
          New transformation plugin
        </button>
      </div>
      {editing ? <PluginEditor editing={editing} onClose={() => setEditing(null)} /> : null}
    </div>
  );
}

export function EngineView() {
  return (
    <section class="view engine-view" aria-labelledby="engine-title">
      <h2 id="engine-title">Engine</h2>
      <div class="engine-grid">
        <Meter />
        <Settings />
        <Plugins />
      </div>
    </section>
  );
}
