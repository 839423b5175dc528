// Running a request from a control and showing its failure beside it.
import { useCallback, useRef, useState } from "preact/hooks";
import type { Operation, ResponseEnvelope } from "../messages/envelope";
import { call, type Outcome } from "../connection/request";

export interface ActionState {
  busy: boolean;
  error: string | null;
}

export function useAction(): [
  <Req, Res extends ResponseEnvelope>(operation: Operation<Req, Res>, body: Req) => Promise<Outcome<Res>>,
  ActionState,
  () => void,
] {
  const [state, setState] = useState<ActionState>({ busy: false, error: null });
  const latest = useRef(0);
  const run = useCallback(async <Req, Res extends ResponseEnvelope>(operation: Operation<Req, Res>, body: Req) => {
    const ticket = ++latest.current;
    setState((s) => ({ ...s, busy: true }));
    const outcome = await call(operation, body);
    // Only the latest request of this control speaks.
    if (ticket === latest.current) setState({ busy: false, error: outcome.ok ? null : outcome.message });
    return outcome;
  }, []);
  const clear = useCallback(() => setState({ busy: false, error: null }), []);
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
