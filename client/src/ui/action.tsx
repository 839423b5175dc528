// Running a request from a control and showing its failure beside it.
import type { JSX } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { Operation, ResponseEnvelope } from "../messages/envelope";
import { call, type OnProgress, type Outcome, type WithSamples } from "../connection/request";
import { UNREACHABLE } from "../connection/errorWords";
import { reconnectsStore } from "../connection/live";
import { useStore } from "../connection/store";

export interface ActionState {
  busy: boolean;
  error: string | null;
}

// A view shows its success note only while its action's latest request has
// not failed (`!state.error`): a later failure replaces it.
export function useAction(): [
  <Req, Res extends ResponseEnvelope>(
    operation: Operation<Req, Res>,
    body: WithSamples<Req>,
    onProgress?: OnProgress,
  ) => Promise<Outcome<Res>>,
  ActionState,
  () => void,
] {
  const [state, setState] = useState<ActionState>({ busy: false, error: null });
  const latest = useRef(0);
  const run = useCallback(async <Req, Res extends ResponseEnvelope>(
    operation: Operation<Req, Res>,
    body: WithSamples<Req>,
    onProgress?: OnProgress,
  ) => {
    const ticket = ++latest.current;
    setState((s) => ({ ...s, busy: true }));
    const outcome = await call(operation, body, onProgress);
    // Only the latest request of this control speaks.
    if (ticket === latest.current) setState({ busy: false, error: outcome.ok ? null : outcome.message });
    return outcome;
  }, []);
  const clear = useCallback(() => setState({ busy: false, error: null }), []);
  // Once the engine is back, "cannot be reached" from before the outage is no longer true.
  const reconnects = useStore(reconnectsStore);
  useEffect(() => {
    setState((s) => (s.error === UNREACHABLE ? { ...s, error: null } : s));
  }, [reconnects]);
  return [run, state, clear];
}

export function ErrorNote({ error, label }: { error: string | null; label?: string }) {
  if (!error) return null;
  return (
    <p class="error-note" role="alert" data-error-for={label}>
      {error}
    </p>
  );
}

type ButtonProps = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, "onClick"> & { onClick: () => unknown };

// A button whose click sends a request: disabled while what it started runs,
// so a double click (or a second click before the answer) makes one, not two.
// The second click of a double click is dropped as well, for a request that
// is answered between the two.
export function ActionButton({ onClick, disabled, ...rest }: ButtonProps) {
  const running = useRef(false);
  const mounted = useRef(true);
  const [busy, setBusy] = useState(false);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const click = async (event: MouseEvent) => {
    if (running.current || event.detail > 1) return;
    running.current = true;
    setBusy(true);
    try {
      await onClick();
    } finally {
      running.current = false;
      if (mounted.current) setBusy(false);
    }
  };
  return <button type="button" {...rest} disabled={Boolean(disabled) || busy} aria-busy={busy} onClick={click} />;
}

// Asks before a step that cannot be taken back: the button becomes the
// question with its two answers.
export function ConfirmButton(props: {
  label: string;
  question: string;
  words: string;
  yes?: string;
  no?: string;
  buttonLabel?: string;
  buttonClass?: string;
  onYes: () => unknown;
}) {
  const [confirming, setConfirming] = useState(false);
  if (!confirming)
    return (
      <button type="button" class={props.buttonClass} onClick={() => setConfirming(true)} aria-label={props.buttonLabel}>
        {props.label}
      </button>
    );
  return (
    <span class="confirm" role="group" aria-label={props.question}>
      {props.words}{" "}
      <ActionButton
        onClick={async () => {
          await props.onYes();
          setConfirming(false);
        }}
      >
        {props.yes ?? "Yes, delete"}
      </ActionButton>
      <button type="button" onClick={() => setConfirming(false)}>
        {props.no ?? "Keep it"}
      </button>
    </span>
  );
}
