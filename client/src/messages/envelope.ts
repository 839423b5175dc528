// The shape every operation shares: a request posted to its route and a
// response whose "isSuccessful" comes first and whose "error" (an entry of the
// operation's error list, by name) comes last, null on success.

export interface ResponseEnvelope<E extends string = string> {
  isSuccessful: boolean;
  error: E | null;
}

export interface Operation<Req, Res extends ResponseEnvelope> {
  route: string;
  method: "POST" | "GET";
  // Error entries the engine sends although the operation was carried out.
  doneDespite?: readonly string[];
  // Never set: ties the record types to the route for the type checker.
  readonly types?: { request: Req; response: Res };
}

export function post<Req, Res extends ResponseEnvelope>(
  route: string,
  doneDespite?: readonly string[],
): Operation<Req, Res> {
  return { route, method: "POST", doneDespite };
}

export function get<Res extends ResponseEnvelope>(route: string): Operation<Record<string, never>, Res> {
  return { route, method: "GET" };
}

// Every error list ends with this entry.
export type IoFault = "IO_FAULT_CLIENT";
