// Checks that the layers depend on each other one way only: SM, formats,
// tokens, providers, service, each using only itself and the layers below.
//
//   node tools/check-layers.mjs <build>/layers.txt
//
// layers.txt is written by CMake (src/CMakeLists.txt): one line per layer,
// "<rank> <name> <library file> <source dir> <source;source;...>", the
// sources including the layer's headers. Two checks:
//   - includes: every #include "..." of a layer's file that names a file of
//     another layer names one of a lower layer; every header under src/ is
//     some layer's, so a new file cannot slip past unassigned;
//   - symbols: no layer's library needs a symbol that only a higher layer's
//     library defines (a declaration below, its definition above).
// Exit status 1 with one line per violation, 0 when the layers hold.

import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';

const mapFile = process.argv[2];
if (!mapFile) {
  console.error('usage: node tools/check-layers.mjs <build>/layers.txt');
  process.exit(2);
}

const layers = readFileSync(mapFile, 'utf8').split('\n').filter((l) => l.trim() !== '').map((line) => {
  const [rank, name, library, sourceDir, list] = line.split(' ');
  const files = list.split(';').filter((f) => f !== '').map((f) => resolve(sourceDir, f));
  return { rank: Number(rank), name, library, files };
});

const srcRoot = resolve(dirname(layers.find((l) => l.name === 'sm').files[0]), '..');
const layerOf = new Map();
const problems = [];
for (const layer of layers) {
  for (const f of layer.files) {
    const known = layerOf.get(f);
    if (known && known !== layer) problems.push(`${relative(srcRoot, f)}: listed in both ${known.name} and ${layer.name}`);
    layerOf.set(f, layer);
  }
}

// Every header and source under src/ belongs to a layer.
const walk = (dir) => readdirSync(dir).flatMap((e) => {
  const p = join(dir, e);
  return statSync(p).isDirectory() ? walk(p) : [p];
});
for (const f of walk(srcRoot)) {
  if (/\.(h|cpp|inc)$/.test(f) && !layerOf.has(f)) problems.push(`${relative(srcRoot, f)}: in no layer's source list`);
}

// Includes, resolved as the compiler does for quoted names: next to the
// including file first, then from src/.
const includeRe = /^\s*#\s*include\s+"([^"]+)"/;
for (const [file, layer] of layerOf) {
  if (!existsSync(file)) continue;
  readFileSync(file, 'utf8').split('\n').forEach((text, i) => {
    const m = includeRe.exec(text);
    if (!m) return;
    const target = [resolve(dirname(file), m[1]), resolve(srcRoot, m[1])].find((p) => layerOf.has(p));
    if (!target) return; // outside the layers (a generated file, a test's own header)
    const to = layerOf.get(target);
    if (to.rank > layer.rank) {
      problems.push(`${relative(srcRoot, file)}:${i + 1}: ${layer.name} includes ${m[1]} of ${to.name}, a higher layer`);
    }
  });
}

// Symbols: what each library leaves undefined and only a higher one defines.
function symbols(library) {
  const out = execFileSync('nm', ['--format=posix', library], { encoding: 'utf8', maxBuffer: 256 << 20 });
  const defined = new Set();
  const undefinedSyms = new Set();
  for (const line of out.split('\n')) {
    const parts = line.trim().split(/\s+/);
    if (parts.length < 2 || parts[0].endsWith(':') || parts[0].endsWith(']:')) continue;
    const [name, type] = parts;
    if (type === 'U') undefinedSyms.add(name);
    else if (/^[TtDdBbRrWwVvu]$/.test(type)) defined.add(name);
  }
  return { defined, undefinedSyms };
}
const table = layers.map((l) => ({ ...l, ...symbols(l.library) }));
const demangle = (name) => {
  try {
    return execFileSync('c++filt', [name], { encoding: 'utf8' }).trim();
  } catch {
    return name;
  }
};
for (const lower of table) {
  for (const sym of lower.undefinedSyms) {
    if (table.some((l) => l.rank <= lower.rank && l.defined.has(sym))) continue;
    const higher = table.find((l) => l.rank > lower.rank && l.defined.has(sym));
    if (higher) problems.push(`${lower.name} needs ${demangle(sym)}, defined only in ${higher.name}, a higher layer`);
  }
}

if (problems.length) {
  for (const p of problems) console.error(p);
  console.error(`layers: ${problems.length} violation(s)`);
  process.exit(1);
}
console.log(`layers: ${layers.map((l) => `${l.name} (${l.files.length} files)`).join(' < ')} hold`);
