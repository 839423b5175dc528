// Sequences: record what a voice plays, list the stored sequences, play them
// (whole, from a step, one step once), and edit their steps on a time line.
import { Fragment } from "preact";
import { useEffect, useState } from "preact/hooks";
import { treeStore } from "../connection/live";
import { modesStore, setModes } from "../connection/modes";
import { tabStore, useStore } from "../connection/store";
import { recordingEnded } from "../connection/unreported";
import { noteName } from "../messages/notes";
import {
  absoluteStart,
  addStep,
  addStepChild,
  createSequence,
  deleteSequence,
  deleteStepChild,
  playSequence,
  playSequenceOnVoiceFromStep,
  playStepOneShot,
  recordingControl,
  replaceStepChild,
  sequenceLength,
  setRest,
  stopPlayback,
} from "../messages/sequences";
import type { InMemorySequence, Step } from "../messages/tree";
import { VOICE_COUNT, type VoiceSnapshot } from "../messages/voices";
import { ActionButton, ConfirmButton, ErrorNote, useAction } from "../ui/action";
import { NumberField, readNumber } from "../ui/NumberField";
import "./session.css";
import { VoiceSelect } from "../ui/VoiceSelect";

const DEFAULT_NOTE = 69;
const DEFAULT_DURATION_MS = 250;

function VoicePicker(props: { id: string; value: number; onChange: (voice: number) => void; label: string }) {
  return (
    <label for={props.id}>
      {props.label}{" "}
      <VoiceSelect id={props.id} value={props.value} onChange={props.onChange} />
    </label>
  );
}

// Notes are MIDI note numbers; times are whole milliseconds.
const NOTE_RULE = { min: 0, max: 127, integer: true };
const MS_RULE = { min: 0, integer: true };

// A step's block is at least this wide (in % of the line), so its number shows.
const STEP_MIN_WIDTH = 5;
const LANE_PX = 30;

// The steps as blocks on a line, placed where they sound when the whole
// sequence plays: a rest is a wait drawn before its step, from where the step
// starts to where it sounds. A step that would cover another goes in a lane
// below, so every block and its number shows.
function TimeLine({ steps, chosen, onChoose }: { steps: Step[]; chosen: number; onChoose: (i: number) => void }) {
  const length = Math.max(sequenceLength(steps), 1);
  const at = (ms: number) => (Math.max(0, ms) / length) * 100;
  const placed = steps.map((step, i) => {
    const longest = Math.max(0, ...step.children.map((c) => c.durationMs));
    const width = Math.max(STEP_MIN_WIDTH, (longest / length) * 100);
    // A block near the end stays within the line.
    const left = Math.min(at(absoluteStart(step)), 100 - width);
    const from = Math.min(at(step.startTime), left);
    return { step, i, from, left, width, lane: 0 };
  });
  // Left to right, each into the first lane free where it (with its rest) begins.
  const laneEnds: number[] = [];
  for (const p of [...placed].sort((a, b) => a.from - b.from)) {
    const lane = laneEnds.findIndex((end) => end <= p.from);
    p.lane = lane < 0 ? laneEnds.length : lane;
    laneEnds[p.lane] = p.left + p.width;
  }
  return (
    <div class="time-line" role="group" aria-label="Steps on the time line" style={{ height: `${6 + laneEnds.length * LANE_PX}px` }}>
      {placed.map(({ step, i, from, left, width, lane }) => (
        <Fragment key={i}>
          {step.restMs > 0 ? (
            <span
              class="time-rest"
              data-rest-for={i}
              title={`Step ${i + 1} waits ${step.restMs} ms before it sounds`}
              style={{ left: `${from}%`, width: `${left - from}%`, top: `${4 + lane * LANE_PX + 12}px` }}
            />
          ) : null}
          <button
            type="button"
            class="time-step"
            data-step={i}
            aria-pressed={i === chosen}
            aria-label={`Step ${i + 1} at ${absoluteStart(step)} ms${step.restMs ? ` (a rest of ${step.restMs} ms before it)` : ""}, ${step.children.length} notes`}
            style={{ left: `${left}%`, width: `${width}%`, top: `${4 + lane * LANE_PX}px` }}
            onClick={() => onChoose(i)}
          >
            {i + 1}
          </button>
        </Fragment>
      ))}
    </div>
  );
}

function StepEditor({ sequence, index, voice }: { sequence: InMemorySequence; index: number; voice: number }) {
  const [run, state] = useAction();
  const step = sequence.sequence.steps[index];
  const [note, setNote] = useState(String(DEFAULT_NOTE));
  const [duration, setDuration] = useState(String(DEFAULT_DURATION_MS));
  const [rest, setRestDraft] = useState<string | null>(null);
  if (!step) return null;
  const id = sequence.id;
  const restText = rest ?? String(step.restMs);
  const restMs = readNumber(restText, MS_RULE);
  const newNote = readNumber(note, NOTE_RULE);
  const newDuration = readNumber(duration, MS_RULE);
  return (
    <div class="step-editor" data-step-editor={index} aria-labelledby="step-title">
      <div class="row">
        <h3 id="step-title">
          Step {index + 1}: at {step.startTime} ms
        </h3>
        <label title="A wait added before this step sounds; the steps after it do not move">
          Rest before the step (ms){" "}
          <NumberField
            id="step-rest"
            class="short"
            aria-label="Rest in milliseconds before the step"
            {...MS_RULE}
            value={restText}
            onText={setRestDraft}
          />
        </label>
        <button
          type="button"
          disabled={restMs === null}
          onClick={async () => {
            if (restMs === null) return;
            const outcome = await run(setRest, { sequenceId: id, stepIndex: index, ms: restMs });
            if (outcome.ok) setRestDraft(null);
          }}
        >
          Set rest
        </button>
        <button type="button" onClick={() => run(playStepOneShot, { sequenceId: id, stepIndex: index, voiceIndex: voice })}>
          Play this step once
        </button>
        <button
          type="button"
          onClick={() => run(playSequenceOnVoiceFromStep, { sequenceId: id, voiceIndex: voice, stepIndex: index })}
        >
          Play from this step
        </button>
      </div>
      <table class="notes-table">
        <thead>
          <tr>
            <th scope="col">Note</th>
            <th scope="col">Duration (ms)</th>
            <th scope="col">
              <span class="visually-hidden">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {step.children.map((child, c) => (
            <NoteRow
              key={`${c}:${child.midiNote}:${child.durationMs}`}
              note={child.midiNote}
              duration={child.durationMs}
              position={c}
              onReplace={(n, d) =>
                run(replaceStepChild, { sequenceId: id, stepIndex: index, childIndex: c, note: n, durationMs: d })
              }
              onDelete={() => run(deleteStepChild, { sequenceId: id, stepIndex: index, childIndex: c })}
            />
          ))}
          {step.children.length === 0 ? (
            <tr>
              <td colSpan={3} class="small">
                No notes: a rest.
              </td>
            </tr>
          ) : null}
        </tbody>
      </table>
      <div class="row">
        <label>
          New note{" "}
          <NumberField
            id="new-note"
            class="short"
            aria-label="New note number"
            {...NOTE_RULE}
            value={note}
            onText={setNote}
          />
        </label>
        <label>
          for{" "}
          <NumberField
            id="new-duration"
            class="short"
            aria-label="New note duration in milliseconds"
            {...MS_RULE}
            value={duration}
            onText={setDuration}
          />{" "}
          ms
        </label>
        <ActionButton
          disabled={newNote === null || newDuration === null}
          onClick={() =>
            newNote !== null &&
            newDuration !== null &&
            run(addStepChild, { sequenceId: id, stepIndex: index, note: newNote, durationMs: newDuration })
          }
        >
          Add note
        </ActionButton>
      </div>
      <ErrorNote error={state.error} label="step" />
    </div>
  );
}

function NoteRow(props: {
  note: number;
  duration: number;
  position: number;
  onReplace: (note: number, duration: number) => void;
  onDelete: () => void;
}) {
  const [note, setNote] = useState(String(props.note));
  const [duration, setDuration] = useState(String(props.duration));
  const n = readNumber(note, NOTE_RULE);
  const d = readNumber(duration, MS_RULE);
  const changed = n !== props.note || d !== props.duration;
  return (
    <tr data-child={props.position}>
      <td>
        <NumberField
          id={`note-${props.position}`}
          class="short"
          aria-label={`Note ${props.position + 1} number`}
          {...NOTE_RULE}
          value={note}
          onText={setNote}
        />{" "}
        <span class="small">{noteName(n ?? props.note)}</span>
      </td>
      <td>
        <NumberField
          id={`duration-${props.position}`}
          class="short"
          aria-label={`Note ${props.position + 1} duration in milliseconds`}
          {...MS_RULE}
          value={duration}
          onText={setDuration}
        />
      </td>
      <td class="button-row">
        <button
          type="button"
          disabled={!changed || n === null || d === null}
          onClick={() => n !== null && d !== null && props.onReplace(n, d)}
        >
          Change
        </button>
        <button type="button" aria-label={`Delete note ${props.position + 1}`} onClick={props.onDelete}>
          Delete
        </button>
      </td>
    </tr>
  );
}

// The tree shows a playing voice by its active sequence (its state reads as
// muted meanwhile), and a recording voice not at all.
function playingOn(voices: VoiceSnapshot[], id: string): number[] {
  return voices
    .filter((v) => v.activeSequenceId === id)
    .map((v) => v.voiceIndex);
}

function SequenceDetail(props: {
  sequence: InMemorySequence;
  voice: number;
  voices: VoiceSnapshot[];
  // Present while a recording runs: it replaces this sequence's steps.
  onStopInto?: () => void;
}) {
  const { sequence, voice, voices, onStopInto } = props;
  const [run, state] = useAction();
  const [chosen, setChosen] = useState(0);
  const steps = sequence.sequence.steps;
  const index = Math.min(chosen, Math.max(0, steps.length - 1));
  const playing = playingOn(voices, sequence.id);
  const newStep = (): Step => {
    const last = steps[steps.length - 1];
    const longest = last ? Math.max(0, ...last.children.map((c) => c.durationMs)) : 0;
    return { startTime: last ? last.startTime + last.restMs + Math.max(longest, DEFAULT_DURATION_MS) : 0, children: [], restMs: 0 };
  };
  return (
    <section class="panel sequence-detail" aria-labelledby="sequence-title" data-sequence-detail={sequence.id}>
      <div class="row">
        <h3 id="sequence-title">{sequence.name}</h3>
        <span class="small">
          {steps.length} step{steps.length === 1 ? "" : "s"}, {sequenceLength(steps)} ms
        </span>
        <span class="small" data-testid="playing-on">
          {playing.length ? `Playing on voice ${playing.map((v) => v + 1).join(", ")}` : "Not playing"}
        </span>
      </div>
      <div class="button-row">
        <button type="button" onClick={() => run(playSequence, { sequenceId: sequence.id, voiceIndex: voice })}>
          Play on voice {voice + 1}
        </button>
        <button type="button" onClick={() => run(stopPlayback, { voiceIndex: voice })}>
          Stop voice {voice + 1}
        </button>
        <ActionButton
          onClick={async () => {
            const outcome = await run(addStep, { sequenceId: sequence.id, Step: newStep() });
            if (outcome.ok) setChosen(steps.length);
          }}
        >
          Add step
        </ActionButton>
        {onStopInto ? (
          <button type="button" onClick={onStopInto}>
            Stop recording into this
          </button>
        ) : null}
        <ConfirmButton
          label="Delete sequence"
          buttonClass="danger"
          question={`Delete ${sequence.name}?`}
          words={`Delete “${sequence.name}” and its steps?`}
          onYes={() => run(deleteSequence, { id: sequence.id })}
        />
      </div>
      <ErrorNote error={state.error} label="sequence" />
      <TimeLine steps={steps} chosen={index} onChoose={setChosen} />
      {steps.length ? (
        <StepEditor key={`${sequence.id}:${index}`} sequence={sequence} index={index} voice={voice} />
      ) : (
        <p class="small">No steps yet: record on a voice or add a step.</p>
      )}
    </section>
  );
}

// The voice and sequence chosen here outlast a view switch and a reload.
const chosenStore = tabStore<{ voice: number; sequence: string | null }>(
  "vantro.sequences.chosen",
  { voice: 0, sequence: null },
  (saved) => {
    const { voice, sequence } = (saved ?? {}) as { voice?: unknown; sequence?: unknown };
    return {
      voice: typeof voice === "number" && Number.isInteger(voice) && voice >= 0 && voice < VOICE_COUNT ? voice : 0,
      sequence: typeof sequence === "string" ? sequence : null,
    };
  },
);

export const MUTED_RECORDING_WARNING =
  "is muted: a recording ended on it leaves it sounding, though it still reads as muted until it is muted again.";

export function SequencesView() {
  const { tree } = useStore(treeStore);
  const { voice, sequence: selected } = useStore(chosenStore);
  const setVoice = (v: number) => chosenStore.update((c) => ({ ...c, voice: v }));
  const setSelected = (id: string | null) => chosenStore.update((c) => ({ ...c, sequence: id }));
  const [run, state] = useAction();
  // The ids there were when a recording stopped: the one that comes after is the recording.
  const [before, setBefore] = useState<ReadonlySet<string> | null>(null);
  // The engine does not show which voice records: this page knows what it started.
  const recordingOn = useStore(modesStore).sequenceRecordingVoice;
  const setRecordingOn = (voice: number | null) => setModes({ sequenceRecordingVoice: voice });
  useEffect(() => {
    if (!before || !tree) return;
    const made = Object.keys(tree.sequences).find((id) => !before.has(id));
    if (made) {
      setSelected(made);
      setBefore(null);
    }
  }, [tree, before]);
  if (!tree) return <p class="view">Waiting for the engine's state…</p>;
  const sequences = Object.values(tree.sequences);
  const voices = tree.voiceSnapshots;
  const recording = recordingOn !== null;
  const current = sequences.find((s) => s.id === selected) ?? null;
  // The engine sounds a voice again when a recording on it ends, but keeps
  // calling it muted: said before the recording starts and while it runs.
  const recordVoice = recordingOn ?? voice;
  const mutedVoice = voices.some((v) => v.voiceIndex === recordVoice && v.voiceState === "MUTED") ? recordVoice : null;

  const toggleRecording = async () => {
    const ids = new Set(Object.keys(tree.sequences));
    const on = recordingOn ?? voice;
    const sentAt = Date.now();
    const outcome = await run(recordingControl, { start: !recording, voiceIndex: on, sequenceId: null });
    if (!outcome.ok) return;
    setRecordingOn(recording ? null : on);
    if (!recording) return;
    setBefore(ids);
    recordingEnded(on, sentAt);
  };

  const stopInto = async (id: string) => {
    const on = recordingOn ?? voice;
    const sentAt = Date.now();
    const outcome = await run(recordingControl, { start: false, voiceIndex: on, sequenceId: id });
    if (!outcome.ok) return;
    setRecordingOn(null);
    recordingEnded(on, sentAt);
  };

  return (
    <section class="view sequences-view" aria-labelledby="sequences-title">
      <div class="row">
        <h2 id="sequences-title">Sequences</h2>
        <VoicePicker id="sequence-voice" label="Voice" value={voice} onChange={setVoice} />
        <button type="button" aria-pressed={recording} onClick={toggleRecording}>
          {recording ? "Stop recording" : "Record"}
        </button>
        <ActionButton
          onClick={async () => {
            const outcome = await run(createSequence, {});
            if (outcome.ok) setSelected(outcome.response.sequenceId);
          }}
        >
          New sequence
        </ActionButton>
        {recording ? (
          <span class="warning" role="status">
            Recording on voice {(recordingOn ?? 0) + 1}, as far as this page knows: play notes, then stop.
          </span>
        ) : null}
        {mutedVoice !== null ? (
          <span class="warning" role="status" data-warning="muted-recording">
            Voice {mutedVoice + 1} {MUTED_RECORDING_WARNING}
          </span>
        ) : null}
      </div>
      <ErrorNote error={state.error} label="sequences" />
      <div class="sequences-layout">
        <ul class="sequence-list" aria-label="Stored sequences">
          {sequences.length === 0 ? <li class="small">No sequences yet.</li> : null}
          {sequences.map((s) => (
            <li key={s.id}>
              <button
                type="button"
                data-sequence={s.id}
                aria-pressed={s.id === selected}
                onClick={() => setSelected(s.id)}
              >
                {s.name} <span class="small">({s.sequence.steps.length} steps)</span>
                {playingOn(voices, s.id).length ? <span class="small"> ▶</span> : null}
              </button>
            </li>
          ))}
        </ul>
        {current ? (
          <SequenceDetail
            key={current.id}
            sequence={current}
            voice={voice}
            voices={voices}
            onStopInto={recording ? () => stopInto(current.id) : undefined}
          />
        ) : (
          <p class="small">Choose a sequence to see and edit its steps.</p>
        )}
      </div>
    </section>
  );
}
