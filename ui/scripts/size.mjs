// Prints the size of the built pages: the script, the stylesheet and the
// whole dist folder, raw and Brotli-compressed (as the program embeds them).
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

const dist = process.env.MO_UI_DIST_DIR ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'dist');

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    return statSync(full).isDirectory() ? filesUnder(full) : [full];
  });
}

const brotli = (bytes) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

let files;
try {
  files = filesUnder(dist);
} catch {
  console.error(`No built pages in ${dist}: run \`npm run build\` first.`);
  process.exit(1);
}
const sizes = files.map((file) => {
  const bytes = readFileSync(file);
  return { file: path.relative(dist, file), raw: bytes.length, brotli: brotli(bytes) };
});
const total = (list) => list.reduce((sum, f) => ({ raw: sum.raw + f.raw, brotli: sum.brotli + f.brotli }), { raw: 0, brotli: 0 });
const rows = [
  ['JS', total(sizes.filter((f) => f.file.endsWith('.js')))],
  ['CSS', total(sizes.filter((f) => f.file.endsWith('.css')))],
  [`dist (${sizes.length} files)`, total(sizes)],
];
const width = Math.max(...rows.map(([name]) => name.length));
for (const [name, { raw, brotli }] of rows) {
  console.log(`${name.padEnd(width)}  ${String(raw).padStart(9)} bytes raw  ${String(brotli).padStart(9)} bytes Brotli`);
}
