// What this page sent that the engine has not shown back (yet): the note that
// says so, and a switch that holds its clicked state until the engine reports.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

export function SentNote({ id, words }: { id: string; words: string }) {
  return (
    <p class="small sent-note" data-sent-for={id} role="status">
      {words}
    </p>
  );
}

interface Held {
  value: boolean;
  // Once answered: the report on show when the answer came.
  answered: { over: unknown } | null;
}

// A switch whose state the engine reports (`reported`, from `report`: each
// report a new object, so a new one is told apart even when it says the
// same). Reports that left the engine before it took a click still carry the
// old state: the switch holds the clicked state, marked as sent, until the
// request is answered and a report agrees or a later one arrives. A report
// after the answer that disagrees, or a failed request, shows the engine's
// state again.
export function ReportedSwitch(props: {
  id: string;
  reported: boolean;
  report: unknown;
  disabled?: boolean;
  send: (on: boolean) => Promise<{ ok: boolean }>;
  children: ComponentChildren;
}) {
  const [held, setHeld] = useState<Held | null>(null);
  const tickets = useRef(0);
  // A report renders in the task that brought it, before any answer is read.
  const onShow = useRef<unknown>(props.report);
  onShow.current = props.report;
  const holding =
    held !== null &&
    !(held.answered !== null && (props.reported === held.value || props.report !== held.answered.over));
  useEffect(() => {
    if (held && !holding) setHeld(null);
  }, [held, holding]);
  const click = async (on: boolean) => {
    const ticket = ++tickets.current;
    setHeld({ value: on, answered: null });
    const { ok } = await props.send(on);
    // A later click speaks for the switch.
    if (ticket !== tickets.current) return;
    setHeld(ok ? { value: on, answered: { over: onShow.current } } : null);
  };
  const shown = holding ? held.value : props.reported;
  return (
    <>
      <label class="switch">
        <input
          type="checkbox"
          id={props.id}
          checked={shown}
          disabled={props.disabled}
          data-sent={holding ? "true" : undefined}
          onChange={(e) => void click((e.target as HTMLInputElement).checked)}
        />{" "}
        {props.children}
      </label>
      {holding ? <SentNote id={props.id} words={`${shown ? "On" : "Off"} sent; waiting for the engine to report it.`} /> : null}
    </>
  );
}
