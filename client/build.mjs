// Bundles the client (src/main.tsx and the styles it imports) into
// <out dir>/app.js and <out dir>/app.css, and the worker that writes large
// request bodies (src/connection/bodyWorker.ts) into <out dir>/body-worker.js,
// which the executable embeds.
//   node build.mjs <out dir>
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const outdir = process.argv[2];
if (!outdir) {
  console.error("usage: node build.mjs <out dir>");
  process.exit(2);
}

let build;
try {
  ({ build } = await import("esbuild"));
} catch {
  console.error("esbuild is not installed in client/node_modules: run scripts/setup.sh");
  process.exit(1);
}

const common = { outdir, bundle: true, minify: true, target: ["es2020"], legalComments: "none", logLevel: "warning" };
await build({
  ...common,
  entryPoints: { app: path.join(here, "src/main.tsx") },
  format: "esm",
  jsx: "automatic",
  jsxImportSource: "preact",
});
// A classic script: the page starts it as a worker without the module option.
await build({ ...common, entryPoints: { "body-worker": path.join(here, "src/connection/bodyWorker.ts") }, format: "iife" });
