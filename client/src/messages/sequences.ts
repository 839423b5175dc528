// Stored sequences: recording on a voice, playback, and step editing. The
// sequences themselves come with the state tree ("sequences").
import { get, post, type IoFault, type ResponseEnvelope } from "./envelope";
import type { InMemorySequence, Step } from "./tree";

type NotFound = "SEQUENCE_NOT_FOUND";
type StepNotFound = "STEP_NOT_FOUND";
type ChildNotFound = "CHILD_NOT_FOUND";

export interface CreateSequenceResponse extends ResponseEnvelope<IoFault> {
  sequenceId: string;
}
export const createSequence = get<CreateSequenceResponse>("/createSequence");

export interface AddSequenceRequest {
  sequence: InMemorySequence;
}
export const addSequence = post<AddSequenceRequest, ResponseEnvelope<IoFault>>("/addSequence");

export interface DeleteSequenceRequest {
  id: string;
}
export const deleteSequence = post<DeleteSequenceRequest, ResponseEnvelope<IoFault>>("/deleteSequence");

// "sequenceId" is read on a stop only: null stores the recording as a new sequence.
export interface RecordingControlRequest {
  start: boolean;
  voiceIndex: number;
  sequenceId: string | null;
}
export const recordingControl = post<
  RecordingControlRequest,
  ResponseEnvelope<"RECORDING_ALREADY_IN_PROGRESS" | "NO_RECORDING_IN_PROGRESS" | IoFault>
>("/recordingControl");

export interface PlaySequenceRequest {
  sequenceId: string;
  voiceIndex: number;
}
export const playSequence = post<PlaySequenceRequest, ResponseEnvelope<NotFound | IoFault>>("/playSequence");

export interface PlaySequenceOnVoiceFromStepRequest {
  sequenceId: string;
  voiceIndex: number;
  stepIndex: number;
}
export const playSequenceOnVoiceFromStep = post<
  PlaySequenceOnVoiceFromStepRequest,
  ResponseEnvelope<NotFound | StepNotFound | IoFault>
>("/playSequenceOnVoiceFromStep");

export interface PlayStepOneShotRequest {
  sequenceId: string;
  stepIndex: number;
  voiceIndex: number;
}
// AUDIO_DEVICE_ERROR: the notes were started all the same.
export const playStepOneShot = post<
  PlayStepOneShotRequest,
  ResponseEnvelope<NotFound | StepNotFound | "AUDIO_DEVICE_ERROR" | IoFault>
>("/playStepOneShot", ["AUDIO_DEVICE_ERROR"]);

export interface StopPlaybackRequest {
  voiceIndex: number;
}
export const stopPlayback = post<StopPlaybackRequest, ResponseEnvelope<"NO_PLAYBACK_IN_PROGRESS" | IoFault>>(
  "/stopPlayback",
);

// The one key spelled with a capital: "Step".
export interface AddStepRequest {
  sequenceId: string;
  Step: Step;
}
export const addStep = post<AddStepRequest, ResponseEnvelope<NotFound | IoFault>>("/addStep");

export interface AddStepChildRequest {
  sequenceId: string;
  stepIndex: number;
  note: number;
  durationMs: number;
}
export const addStepChild = post<AddStepChildRequest, ResponseEnvelope<NotFound | IoFault>>("/addStepChild");

export interface ReplaceStepChildRequest {
  sequenceId: string;
  stepIndex: number;
  childIndex: number;
  note: number;
  durationMs: number;
}
export const replaceStepChild = post<
  ReplaceStepChildRequest,
  ResponseEnvelope<NotFound | StepNotFound | ChildNotFound | IoFault>
>("/replaceStepChild");

export interface DeleteStepChildRequest {
  sequenceId: string;
  stepIndex: number;
  childIndex: number;
}
export const deleteStepChild = post<
  DeleteStepChildRequest,
  ResponseEnvelope<NotFound | StepNotFound | ChildNotFound | IoFault>
>("/deleteStepChild");

export interface SetRestRequest {
  sequenceId: string;
  stepIndex: number;
  ms: number;
}
export const setRest = post<SetRestRequest, ResponseEnvelope<NotFound | StepNotFound | IoFault>>("/setRest");

// Where a step sounds when the whole sequence plays: its start plus its rest.
export function absoluteStart(step: Step): number {
  return step.startTime + step.restMs;
}

// How long the sequence lasts: the latest end of any of its notes.
export function sequenceLength(steps: readonly Step[]): number {
  let end = 0;
  for (const step of steps)
    for (const child of step.children) end = Math.max(end, absoluteStart(step) + Math.max(0, child.durationMs));
  return Math.max(end, ...steps.map(absoluteStart), 0);
}
