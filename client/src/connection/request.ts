// Sends one operation's request and turns every way it can fail into words:
// the engine unreachable, a 4xx/5xx status, an unreadable answer, or
// "isSuccessful": false with its error entry.
import type { Operation, ResponseEnvelope } from "../messages/envelope";
import { answeredNoDevice } from "./device";
import { describeError, describeStatus, UNREACHABLE, UNREADABLE } from "./errorWords";

export type Outcome<Res> = { ok: true; response: Res } | { ok: false; message: string };

export async function call<Req, Res extends ResponseEnvelope>(
  operation: Operation<Req, Res>,
  body: Req,
): Promise<Outcome<Res>> {
  let answer: Response;
  try {
    answer =
      operation.method === "GET"
        ? await fetch(operation.route)
        : await fetch(operation.route, {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify(body),
          });
  } catch {
    return { ok: false, message: UNREACHABLE };
  }
  let text: string;
  try {
    text = await answer.text();
  } catch {
    return { ok: false, message: UNREACHABLE };
  }
  if (!answer.ok) return { ok: false, message: describeStatus(answer.status, answer.statusText, text) };
  let response: Res;
  try {
    response = JSON.parse(text) as Res;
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
