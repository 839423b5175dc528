// Sends one operation's request and turns every way it can fail into words:
// the engine unreachable, a 4xx/5xx status, an unreadable answer, or
// "isSuccessful": false with its error entry.
import type { Operation, ResponseEnvelope } from "../messages/envelope";
import { answeredNoDevice } from "./device";
import { describeError, describeStatus, UNREACHABLE, UNREADABLE } from "./errorWords";
import { jsonBody, PIECE, piecesOf, skeletonOf, withSamplesAsNumbers } from "./jsonBody";

export type Outcome<Res> = { ok: true; response: Res } | { ok: false; message: string };

// How much of a request's body has gone, in bytes.
export type OnProgress = (sent: number, total: number) => void;

// A request as the page hands it over: its sample arrays (number[]) may be
// Float32Array, sent as their values with six decimals (connection/jsonBody.ts).
export type WithSamples<T> = T extends number[]
  ? T | Float32Array
  : T extends readonly unknown[]
    ? T
    : T extends object
      ? { [K in keyof T]: WithSamples<T[K]> }
      : T;

// Served beside app.js (client/build.mjs).
const BODY_WORKER = "/body-worker.js";

interface Answer {
  ok: boolean;
  status: number;
  statusText: string;
  text: string;
  retryAfter: string | null;
}

// With `onProgress`, a POST goes by XMLHttpRequest, the one way a page can
// follow its upload: for bodies large enough to take a while, whose text the
// body worker writes, so that the page answers all the while.
export async function call<Req, Res extends ResponseEnvelope>(
  operation: Operation<Req, Res>,
  body: WithSamples<Req>,
  onProgress?: OnProgress,
): Promise<Outcome<Res>> {
  const answer =
    onProgress && operation.method === "POST"
      ? await postFollowed(operation.route, await writtenOffThePage(body), onProgress)
      : await fetched(operation, body);
  if (!answer) return { ok: false, message: UNREACHABLE };
  if (!answer.ok) return { ok: false, message: describeStatus(answer.status, answer.statusText, answer.text, answer.retryAfter) };
  let response: Res;
  try {
    response = JSON.parse(answer.text) as Res;
  } catch {
    return { ok: false, message: UNREADABLE };
  }
  if (typeof response !== "object" || response === null || typeof response.isSuccessful !== "boolean")
    return { ok: false, message: UNREADABLE };
  if (response.error === "AUDIO_DEVICE_ERROR") answeredNoDevice();
  if (!response.isSuccessful && !(response.error !== null && operation.doneDespite?.includes(response.error)))
    return { ok: false, message: describeError(response.error) };
  return { ok: true, response };
}

async function fetched<Req, Res extends ResponseEnvelope>(
  operation: Operation<Req, Res>,
  body: WithSamples<Req>,
): Promise<Answer | null> {
  try {
    const answer =
      operation.method === "GET"
        ? await fetch(operation.route)
        : await fetch(operation.route, {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify(body, withSamplesAsNumbers),
          });
    return {
      ok: answer.ok,
      status: answer.status,
      statusText: answer.statusText,
      text: await answer.text(),
      retryAfter: answer.headers.get("Retry-After"),
    };
  } catch {
    return null;
  }
}

// The body's JSON text as a Blob, written by a worker of its own; on the page
// itself only where no worker can start. The sample arrays go over in
// pieces, one task each, so that the page answers between them.
async function writtenOffThePage(body: unknown): Promise<Blob> {
  const { body: skeleton, arrays } = skeletonOf(body);
  let worker: Worker;
  try {
    worker = new Worker(BODY_WORKER);
  } catch {
    return jsonBody(skeleton, piecesOf(arrays));
  }
  const written = new Promise<Blob | null>((resolve) => {
    worker.onmessage = (event: MessageEvent<Blob>) => resolve(event.data);
    worker.onerror = () => resolve(null);
  });
  worker.postMessage(skeleton);
  for (const samples of arrays)
    for (let at = 0; at < samples.length; at += PIECE) {
      await new Promise((next) => setTimeout(next, 0));
      const piece = samples.slice(at, at + PIECE);
      worker.postMessage(piece, [piece.buffer]);
    }
  const blob = await written;
  worker.terminate();
  return blob ?? jsonBody(skeleton, piecesOf(arrays));
}

function postFollowed(route: string, body: Blob, onProgress: OnProgress): Promise<Answer | null> {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open("POST", route);
    request.setRequestHeader("Content-Type", "application/json");
    request.upload.onprogress = (event) => {
      if (event.lengthComputable) onProgress(event.loaded, event.total);
    };
    request.onload = () =>
      resolve({
        ok: request.status >= 200 && request.status < 300,
        status: request.status,
        statusText: request.statusText,
        text: request.responseText,
        retryAfter: request.getResponseHeader("Retry-After"),
      });
    request.onerror = () => resolve(null);
    request.onabort = () => resolve(null);
    request.send(body);
  });
}
