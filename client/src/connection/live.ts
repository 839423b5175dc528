// The three channels the client follows: the state tree ("/ws"), note events
// ("/ws/midi") and performance reports ("/ws/performance").
import type { PerformanceReport } from "../messages/engineSettings";
import type { ClientMidiBroadcast } from "../messages/notes";
import type { ServerTree } from "../messages/tree";
import { reportsArriving } from "./device";
import { forgetModesOfEarlierEngine } from "./modes";
import { ReconnectingSocket, type ChannelStatus } from "./socket";
import { Store } from "./store";

export interface LiveTree {
  tree: ServerTree | null;
  status: ChannelStatus;
}

export interface Performance {
  status: ChannelStatus;
  // Oldest first, at most HISTORY_LENGTH reports (one every 250 ms).
  history: PerformanceReport[];
}

export const HISTORY_LENGTH = 120;
// Reports come every 250 ms: this long without one, the engine has no output.
export const SILENT_ENGINE_MS = 3000;

export const treeStore = new Store<LiveTree>({ tree: null, status: "connecting" });
// Notes sounding by "/ws/midi", from this page, a MIDI keyboard or a master peer.
export const soundingStore = new Store<ReadonlySet<number>>(new Set());
export const midiStatusStore = new Store<ChannelStatus>("connecting");
export const performanceStore = new Store<Performance>({ status: "connecting", history: [] });
// Counts the trees that came after a lost connection: a failure to reach the
// engine from before one of them is old news.
export const reconnectsStore = new Store<number>(0);

function parse<T>(text: string): T | null {
  try {
    return JSON.parse(text) as T;
  } catch {
    return null;
  }
}

export function applyMidiEvent(sounding: ReadonlySet<number>, event: ClientMidiBroadcast): ReadonlySet<number> {
  const next = new Set(sounding);
  if (event.on) next.add(event.note);
  else next.delete(event.note);
  return next;
}

export function startLive(): () => void {
  // The tree channel closed after it was live: the tree that comes next is
  // the initial tree of an engine that may have restarted.
  let lost = false;
  let silence: number | undefined;
  const awaitReport = () => {
    window.clearTimeout(silence);
    silence = window.setTimeout(() => reportsArriving(false), SILENT_ENGINE_MS);
  };
  const sockets = [
    new ReconnectingSocket("/ws", {
      onText: (text) => {
        const tree = parse<ServerTree>(text);
        if (!tree) return;
        if (lost) {
          lost = false;
          forgetModesOfEarlierEngine();
          treeStore.set({ tree, status: "live" });
          reconnectsStore.update((n) => n + 1);
          return;
        }
        treeStore.set({ tree, status: "live" });
      },
      onStatus: (status) => {
        if (status === "reconnecting" && treeStore.get().tree) lost = true;
        treeStore.update((live) => ({ ...live, status }));
      },
    }),
    new ReconnectingSocket("/ws/midi", {
      onText: (text) => {
        const event = parse<ClientMidiBroadcast>(text);
        if (event && typeof event.note === "number") soundingStore.update((s) => applyMidiEvent(s, event));
      },
      onStatus: (status) => {
        // Note-offs sent while away are lost: start again from silence.
        if (status !== "live") soundingStore.set(new Set());
        midiStatusStore.set(status);
      },
    }),
    new ReconnectingSocket("/ws/performance", {
      onText: (text) => {
        const report = parse<PerformanceReport>(text);
        if (!report || typeof report.averageUsage !== "number") return;
        reportsArriving(true);
        awaitReport();
        performanceStore.update((p) => ({ ...p, history: [...p.history, report].slice(-HISTORY_LENGTH) }));
      },
      onStatus: (status) => {
        // A new connection may be to a new engine: the load shown starts again.
        if (status === "live") awaitReport();
        else window.clearTimeout(silence);
        performanceStore.update((p) => ({ status, history: status === "live" ? [] : p.history }));
      },
    }),
  ];
  for (const socket of sockets) socket.start();
  return () => {
    window.clearTimeout(silence);
    sockets.forEach((socket) => socket.stop());
  };
}
