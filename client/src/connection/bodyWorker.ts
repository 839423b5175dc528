// The body worker: takes a request's skeleton and then the pieces of its
// sample arrays (connection/jsonBody.ts), and answers the JSON text as a Blob,
// so that writing megabytes of samples never holds up the page. Bundled on
// its own as body-worker.js; one worker per body.
import { jsonBody } from "./jsonBody";

interface WorkerScope {
  onmessage: ((event: MessageEvent<unknown>) => void) | null;
  postMessage(message: Blob): void;
}
const scope = self as unknown as WorkerScope;

const pieces: Float32Array[] = [];
let arrived: (() => void) | null = null;
const nextPiece = async (): Promise<Float32Array> => {
  while (pieces.length === 0) await new Promise<void>((resolve) => (arrived = resolve));
  return pieces.shift() as Float32Array;
};

scope.onmessage = (event) => {
  // The skeleton comes first, then the pieces.
  scope.onmessage = (piece) => {
    pieces.push(piece.data as Float32Array);
    arrived?.();
  };
  void jsonBody(event.data, nextPiece).then((blob) => scope.postMessage(blob));
};
