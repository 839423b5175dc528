// The designer's previews on the mixer's preview voice: a diagram rendered
// for display (and put on the preview voice), one note through its whole
// life, and a cached instrument auditioned until stopped.
import type { NodeDescription } from "./descriptions";
import { post, type IoFault, type ResponseEnvelope } from "./envelope";
import type { InstrumentType } from "./voices";

// Frames in play order: onset, hold, then exit (the rest).
export interface DisplayWaveTable {
  waveTable: number[][];
  onset: number;
  hold: number;
}

export interface MakeWaveTableRequest {
  nodeDescription: NodeDescription;
}
export interface MakeWaveTableResponse extends ResponseEnvelope<"PROBLEM" | IoFault> {
  waveTable: DisplayWaveTable | null;
}

// No description: the preview voice's own instrument, held for the time the
// last rendered table's onset and hold take.
export interface SingleNoteLifeRequest {
  nodeDescription: NodeDescription | null;
}

export interface PlayPreviewRequest {
  cacheId: string;
  instrumentType: InstrumentType;
  midiNote: number;
}

export const makeWaveTable = post<MakeWaveTableRequest, MakeWaveTableResponse>("/makeWaveTable");
export const singleNoteLife = post<SingleNoteLifeRequest, ResponseEnvelope<"PROBLEM" | IoFault>>("/singleNoteLife");
export const playPreview = post<PlayPreviewRequest, ResponseEnvelope<"NOT_FOUND" | IoFault>>("/playPreview");
export const stopPreview = post<Record<string, never>, ResponseEnvelope<IoFault>>("/stopPreview");

export interface FrameRegions {
  onset: number[][];
  hold: number[][];
  exit: number[][];
}

export function regionsOf(table: DisplayWaveTable): FrameRegions {
  const onset = Math.max(0, Math.min(table.onset, table.waveTable.length));
  const hold = Math.max(0, Math.min(table.hold, table.waveTable.length - onset));
  return {
    onset: table.waveTable.slice(0, onset),
    hold: table.waveTable.slice(onset, onset + hold),
    exit: table.waveTable.slice(onset + hold),
  };
}
