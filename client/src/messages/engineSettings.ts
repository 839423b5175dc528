// Engine switches and the "/ws/performance" report that carries them back.
import { post, type IoFault, type ResponseEnvelope } from "./envelope";

export interface PerformanceReport {
  averageUsage: number; // mean audio callback time as a share of one block
  polyphonyCutoff: number;
  adjustDynamically: boolean;
  simdOptimization: boolean;
}

export interface SwitchRequest {
  on: boolean;
}
export interface SetPolyphonyCutoffRequest {
  value: number;
}

export const setAdjustDynamically = post<SwitchRequest, ResponseEnvelope<IoFault>>("/setAdjustDynamically");
export const setSIMDOptimization = post<SwitchRequest, ResponseEnvelope<IoFault>>("/setSIMDOptimization");
export const setPolyphonyCutoff = post<SetPolyphonyCutoffRequest, ResponseEnvelope<IoFault>>("/setPolyphonyCutoff");

// The engine keeps the cutoff within these.
export const MIN_CUTOFF = 1;
export const MAX_CUTOFF = 16;
