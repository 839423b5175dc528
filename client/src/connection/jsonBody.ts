// A request's JSON body written in parts, for bodies of megabytes (a long
// sample is 8.6 million numbers): the body worker (bodyWorker.ts) writes them
// off the page's thread and hands them to the request as one Blob. The text is
// JSON.stringify's for the same plain data, with every Float32Array written as
// the array of its values rounded to six decimals (finer than a 16-bit step,
// and a smaller request).
//
// The page hands a body over as its skeleton, each Float32Array in it replaced
// by a marker, and then the arrays' values in pieces, in the order of the
// markers: each piece is a copy handed over whole, so that no single step on
// the page copies megabytes.

const sixDecimals = (v: number): number => Math.round(v * 1e6) / 1e6;

// The same text for the one-piece bodies sent by fetch.
export const withSamplesAsNumbers = (_key: string, value: unknown): unknown =>
  value instanceof Float32Array ? Array.from(value, sixDecimals) : value;

// Where a Float32Array stood in a skeleton, with its length.
const MARKER = "\u0000samples";
interface Marker {
  [MARKER]: true;
  length: number;
}
const isMarker = (value: unknown): value is Marker =>
  value !== null && typeof value === "object" && MARKER in (value as object);

export interface Skeleton {
  body: unknown;
  arrays: Float32Array[];
}

// The body with its Float32Arrays set apart, in the order the text holds them.
export function skeletonOf(body: unknown): Skeleton {
  const arrays: Float32Array[] = [];
  const strip = (value: unknown): unknown => {
    if (value instanceof Float32Array) {
      arrays.push(value);
      return { [MARKER]: true, length: value.length };
    }
    if (Array.isArray(value)) return value.map(strip);
    if (value !== null && typeof value === "object")
      return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, strip(item)]));
    return value;
  };
  return { body: strip(body), arrays };
}

// Samples per piece handed over: 4 MB.
export const PIECE = 1 << 20;

// The pieces of the skeleton's arrays, in order.
export type NextPiece = () => Promise<Float32Array>;

const CHUNK = 1 << 20;
// The most one number takes: a sign, 16 digits, a point, an exponent, a comma.
const LONGEST_NUMBER = 32;
const COMMA = 44;
const MINUS = 45;
const POINT = 46;
const ZERO = 48;

// Where the text of an array stands: full chunks in `parts`, the one being
// filled, and how many values are written.
interface Writing {
  parts: BlobPart[];
  chunk: Uint8Array<ArrayBuffer>;
  at: number;
  written: number;
}

// Writes each value as String(sixDecimals(v)) does (as JSON.stringify writes
// it), without making a string per value: for |v| below 10^9 the rounded value
// is k millionths for an integer k, whose shortest decimal form is k's digits
// around the point with the trailing zeros dropped. Larger values, NaN and the
// infinities go through String (a non-finite one as null, as JSON has it).
function writePiece(samples: Float32Array, w: Writing): void {
  let { chunk, at } = w;
  for (let i = 0; i < samples.length; ++i) {
    if (at > CHUNK - LONGEST_NUMBER) {
      w.parts.push(chunk.subarray(0, at));
      chunk = new Uint8Array(CHUNK);
      at = 0;
    }
    if (w.written + i > 0) chunk[at++] = COMMA;
    let k = Math.round(samples[i] * 1e6);
    if (!(Math.abs(k) < 1e15)) {
      const v = k / 1e6;
      const text = Number.isFinite(v) ? String(v) : "null";
      for (let c = 0; c < text.length; ++c) chunk[at++] = text.charCodeAt(c);
      continue;
    }
    // -0 is written 0, as String writes it.
    if (k < 0) {
      chunk[at++] = MINUS;
      k = -k;
    }
    const whole = Math.floor(k / 1e6);
    let fraction = k - whole * 1e6;
    if (whole < 10) chunk[at++] = ZERO + whole;
    else {
      const digits = String(whole);
      for (let c = 0; c < digits.length; ++c) chunk[at++] = digits.charCodeAt(c);
    }
    if (fraction > 0) {
      chunk[at++] = POINT;
      for (let place = 100000; fraction > 0; place /= 10) {
        const digit = Math.floor(fraction / place);
        chunk[at++] = ZERO + digit;
        fraction -= digit * place;
      }
    }
  }
  w.chunk = chunk;
  w.at = at;
  w.written += samples.length;
}

async function writeSamples(length: number, nextPiece: NextPiece, parts: BlobPart[]): Promise<void> {
  parts.push("[");
  const w: Writing = { parts, chunk: new Uint8Array(CHUNK), at: 0, written: 0 };
  while (w.written < length) {
    const samples = await nextPiece();
    if (samples.length === 0) break;
    writePiece(samples, w);
  }
  parts.push(w.chunk.subarray(0, w.at), "]");
}

async function write(value: unknown, nextPiece: NextPiece, parts: BlobPart[]): Promise<void> {
  if (isMarker(value)) return writeSamples(value.length, nextPiece, parts);
  if (Array.isArray(value)) {
    parts.push("[");
    for (const [i, item] of value.entries()) {
      if (i > 0) parts.push(",");
      // JSON writes what it cannot hold, inside an array, as null.
      if (item === undefined || typeof item === "function") parts.push("null");
      else await write(item, nextPiece, parts);
    }
    parts.push("]");
    return;
  }
  if (value !== null && typeof value === "object") {
    parts.push("{");
    let first = true;
    for (const [key, item] of Object.entries(value)) {
      if (item === undefined || typeof item === "function") continue;
      parts.push(`${first ? "" : ","}${JSON.stringify(key)}:`);
      first = false;
      await write(item, nextPiece, parts);
    }
    parts.push("}");
    return;
  }
  parts.push(JSON.stringify(value) ?? "null");
}

// The body's JSON text, from its skeleton and the pieces of its arrays. For
// plain data: objects, arrays, strings, numbers, booleans and null.
export async function jsonBody(skeleton: unknown, nextPiece: NextPiece): Promise<Blob> {
  const parts: BlobPart[] = [];
  await write(skeleton, nextPiece, parts);
  return new Blob(parts, { type: "application/json" });
}

// The pieces of arrays at hand, for writing on the page itself.
export function piecesOf(arrays: Float32Array[]): NextPiece {
  const pieces = arrays.flatMap((a) =>
    Array.from({ length: Math.ceil(a.length / PIECE) }, (_, i) => a.subarray(i * PIECE, (i + 1) * PIECE)),
  );
  return async () => pieces.shift() ?? new Float32Array(0);
}
