// A number typed by hand: checked against its range as it is typed, marked
// invalid in place with the reason, and read as a number only when valid, so
// an empty or out-of-range field is never sent (an empty one is not 0).
import type { JSX } from "preact";
import { useState } from "preact/hooks";

export interface NumberRule {
  min?: number;
  max?: number;
  integer?: boolean;
}

function wanted({ min, max, integer }: NumberRule): string {
  const kind = integer ? "a whole number" : "a number";
  if (min !== undefined && max !== undefined) return `${kind} from ${min} to ${max}`;
  if (min !== undefined) return `${kind} of at least ${min}`;
  if (max !== undefined) return `${kind} of at most ${max}`;
  return kind;
}

// Why the text is not a number the rule takes, or null when it is.
export function numberProblem(text: string, rule: NumberRule): string | null {
  const trimmed = text.trim();
  const value = Number(trimmed);
  if (trimmed === "") return `Empty: needs ${wanted(rule)}.`;
  if (!Number.isFinite(value)) return `Not a number: needs ${wanted(rule)}.`;
  const inRange =
    (rule.min === undefined || value >= rule.min) &&
    (rule.max === undefined || value <= rule.max) &&
    (!rule.integer || Number.isInteger(value));
  return inRange ? null : `Needs ${wanted(rule)}.`;
}

// The number the text stands for, or null while it is invalid.
export function readNumber(text: string, rule: NumberRule): number | null {
  return numberProblem(text, rule) === null ? Number(text.trim()) : null;
}

type InputProps = Omit<JSX.HTMLAttributes<HTMLInputElement>, "value" | "onInput" | "min" | "max" | "step">;

export function NumberField(
  props: NumberRule &
    InputProps & {
      id: string;
      value: string;
      onText: (text: string) => void;
      step?: number | "any";
      // Empty because there is nothing to show yet, not because it was emptied:
      // not marked until the person leaves it or presses Enter in it.
      awaiting?: boolean;
    },
) {
  const { min, max, integer, value, onText, step, id, awaiting, ...rest } = props;
  const [tried, setTried] = useState(false);
  const quiet = awaiting && !tried && value.trim() === "";
  const problem = quiet ? null : numberProblem(value, { min, max, integer });
  return (
    <span class="number-input" data-invalid={problem ? "true" : undefined}>
      <input
        {...rest}
        id={id}
        type="number"
        min={min}
        max={max}
        step={step ?? (integer ? 1 : "any")}
        value={value}
        aria-invalid={problem ? "true" : "false"}
        aria-describedby={problem ? `${id}-reason` : undefined}
        onInput={(e) => onText((e.target as HTMLInputElement).value)}
        onBlur={() => setTried(true)}
        onKeyDown={(e) => e.key === "Enter" && setTried(true)}
      />
      {problem ? (
        <span class="field-reason" id={`${id}-reason`} data-reason-for={id}>
          {problem}
        </span>
      ) : null}
    </span>
  );
}
