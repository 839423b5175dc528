// The rendered frames of a previewed diagram: one canvas per region, each
// frame one period wide, at most MAX_SHOWN frames spread over the region.
import { useEffect, useRef } from "preact/hooks";

const MAX_SHOWN = 12;

function picked(frames: number[][]): number[][] {
  if (frames.length <= MAX_SHOWN) return frames;
  return Array.from({ length: MAX_SHOWN }, (_, i) => frames[Math.round((i * (frames.length - 1)) / (MAX_SHOWN - 1))]);
}

export function FrameStrip({ title, frames, id }: { title: string; frames: number[][]; id: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = canvas.current;
    const g = c?.getContext("2d");
    if (!c || !g) return;
    g.clearRect(0, 0, c.width, c.height);
    const shown = picked(frames);
    if (shown.length === 0) return;
    const slot = c.width / shown.length;
    const mid = c.height / 2;
    const peak = Math.max(1e-6, ...shown.map((f) => f.reduce((m, v) => Math.max(m, Math.abs(v)), 0)));
    g.strokeStyle = "#5a4d3b";
    g.beginPath();
    g.moveTo(0, mid);
    g.lineTo(c.width, mid);
    g.stroke();
    g.strokeStyle = "#e8a33d";
    g.lineWidth = 1.5;
    shown.forEach((frame, k) => {
      if (frame.length === 0) return;
      g.beginPath();
      const step = Math.max(1, Math.floor(frame.length / slot / 2));
      for (let i = 0; i < frame.length; i += step) {
        const x = k * slot + (i / frame.length) * (slot - 4) + 2;
        const y = mid - (frame[i] / peak) * (mid - 3);
        if (i === 0) g.moveTo(x, y);
        else g.lineTo(x, y);
      }
      g.stroke();
    });
  }, [frames]);
  return (
    <figure class="frame-strip" data-region={id} data-frames={frames.length}>
      <figcaption>
        {title}: <span class="frame-count">{frames.length}</span> frame{frames.length === 1 ? "" : "s"}
        {frames.length > MAX_SHOWN ? ` (${MAX_SHOWN} shown)` : ""}
      </figcaption>
      <canvas ref={canvas} width={380} height={90} aria-label={`${title} frames, one period each`} />
    </figure>
  );
}
