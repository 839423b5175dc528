// Small drawings of what a slide does to an effect value over a note's life.
import type { Envelope, PeriodDuration } from "../messages/descriptions";

const W = 160;
const H = 48;

// Periods per second of the LFO, at 120 beats a minute.
const PERIODS_PER_BEAT: Record<PeriodDuration, number> = { EIGHTH: 2, QUARTER: 1, HALF: 0.5, WHOLE: 0.25, DOUBLE: 0.125 };

function Plot({ points, label }: { points: [number, number][]; label: string }) {
  const text = points.map(([x, y]) => `${x.toFixed(1)},${(H - 2 - y * (H - 4)).toFixed(1)}`).join(" ");
  return (
    <svg class="curve" viewBox={`0 0 ${W} ${H}`} width={W} height={H} role="img" aria-label={label}>
      <polyline points={text} />
    </svg>
  );
}

// Attack, decay, a held stretch at the sustain level, then the release.
export function EnvelopeCurve({ envelope }: { envelope: Envelope }) {
  const hold = 300;
  const total = Math.max(1, envelope.attack + envelope.decay + hold + envelope.release);
  const x = (ms: number) => (ms / total) * W;
  const s = Math.min(1, Math.max(0, envelope.sustain));
  const a = envelope.attack;
  const d = a + envelope.decay;
  const h = d + hold;
  const points: [number, number][] = [[0, 0], [x(a), 1], [x(d), s], [x(h), s], [W, 0]];
  return <Plot points={points} label={`Envelope: ${envelope.attack} ms attack, ${envelope.decay} ms decay, sustain ${s}, ${envelope.release} ms release`} />;
}

// Two seconds of the LFO swinging between the value and the target.
export function LfoCurve({ period }: { period: PeriodDuration }) {
  const cycles = 2 * PERIODS_PER_BEAT[period] * 2;
  const points: [number, number][] = [];
  for (let i = 0; i <= 64; i++) points.push([(i / 64) * W, 0.5 - 0.5 * Math.cos((i / 64) * cycles * 2 * Math.PI)]);
  return <Plot points={points} label={`LFO, one period per ${period.toLowerCase()} note`} />;
}
