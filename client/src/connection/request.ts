// Sends one operation's request and turns every way it can fail into words:
// the engine unreachable, a 4xx/5xx status, an unreadable answer, or
// "isSuccessful": false with its error entry.
import type { Operation, ResponseEnvelope } from "../messages/envelope";
import { answeredNoDevice } from "./device";
import { describeError, describeStatus, UNREACHABLE, UNREADABLE } from "./errorWords";

export type Outcome<Res> = { ok: true; response: Res } | { ok: false; message: string };

// How much of a request's body has gone, in bytes.
export type OnProgress = (sent: number, total: number) => void;

interface Answer {
  ok: boolean;
  status: number;
  statusText: string;
  text: string;
  retryAfter: string | null;
}

// With `onProgress`, a POST goes by XMLHttpRequest, the one way a page can
// follow its upload: for bodies large enough to take a while.
export async function call<Req, Res extends ResponseEnvelope>(
  operation: Operation<Req, Res>,
  body: Req,
  onProgress?: OnProgress,
): Promise<Outcome<Res>> {
  const answer =
    onProgress && operation.method === "POST"
      ? await postFollowed(operation.route, JSON.stringify(body), onProgress)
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

async function fetched<Req, Res extends ResponseEnvelope>(operation: Operation<Req, Res>, body: Req): Promise<Answer | null> {
  try {
    const answer =
      operation.method === "GET"
        ? await fetch(operation.route)
        : await fetch(operation.route, {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify(body),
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

function postFollowed(route: string, body: string, onProgress: OnProgress): Promise<Answer | null> {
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
