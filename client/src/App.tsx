// The page: the connection state, the view tabs and the view shown.
import { useState } from "preact/hooks";
import { midiStatusStore, treeStore } from "./connection/live";
import { useStore } from "./connection/store";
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

export function App() {
  const [view, setView] = useState<ViewId>(() => {
    const wanted = location.hash.slice(1);
    return VIEWS.some((v) => v.id === wanted) ? (wanted as ViewId) : "play";
  });
  const { status } = useStore(treeStore);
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
      <main id="view" role="tabpanel" aria-labelledby={`tab-${view}`}>
        {current.render()}
      </main>
    </div>
  );
}
