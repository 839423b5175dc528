// Bundles the client (src/main.tsx and the styles it imports) into
// <out dir>/app.js and <out dir>/app.css, which the executable embeds.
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

await build({
  entryPoints: { app: path.join(here, "src/main.tsx") },
  outdir,
  bundle: true,
  minify: true,
  format: "esm",
  target: ["es2020"],
  jsx: "automatic",
  jsxImportSource: "preact",
  legalComments: "none",
  logLevel: "warning",
});
