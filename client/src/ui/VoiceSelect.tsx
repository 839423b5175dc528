// A choice of one of the eight voices, by index; `label` names it where no
// visible label around it does.
import { VOICE_COUNT } from "../messages/voices";

export function VoiceSelect(props: { id?: string; label?: string; value: number; onChange: (voice: number) => void }) {
  return (
    <select
      id={props.id}
      aria-label={props.label}
      value={props.value}
      onChange={(e) => props.onChange(Number((e.target as HTMLSelectElement).value))}
    >
      {Array.from({ length: VOICE_COUNT }, (_, i) => (
        <option key={i} value={i}>
          Voice {i + 1}
        </option>
      ))}
    </select>
  );
}
