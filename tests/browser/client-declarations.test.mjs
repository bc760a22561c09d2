// The page client's hand-written declarations (clients/js/index.d.ts) held
// against what its modules export at run time, for every entry a consumer can
// import: each subpath of package.json "exports" with each of its conditions,
// and the "main" and "browser" fields. The declared side is read by the
// TypeScript checker (typescript's API, from this directory's node_modules),
// resolving 'vaultline-client/...' through the package's own exports map as a
// consumer's build would; the run-time side is the modules' namespaces in
// Node. Then client-usage.ts, the README's calls, must type-check with tsc
// --strict against the declarations. No service needed.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const clientDir = resolve(here, '../../clients/js');
const usageFile = join(here, 'client-usage.ts');
const tsc = join(here, 'node_modules/.bin/tsc');
const pkg = JSON.parse(readFileSync(join(clientDir, 'package.json'), 'utf8'));

/**
 * What a consumer can import: {specifier, label, types (the declaration
 * file), runtime (the modules a resolver may pick)}.
 * Conditions nest; every string target but "types" is a module a resolver may
 * pick, so all of them must match the one declaration file.
 */
function entries() {
  const out = [];
  const targets = (node, into) => {
    if (typeof node === 'string') into.push(node);
    else if (node && typeof node === 'object') for (const v of Object.values(node)) targets(v, into);
  };
  for (const [subpath, target] of Object.entries(pkg.exports)) {
    if (typeof target === 'string' && target.endsWith('.json')) continue; // ./package.json
    // Without a "types" condition TypeScript looks for the .d.ts beside the module.
    const types = typeof target === 'object' ? target.types : target.replace(/\.m?js$/, '.d.ts');
    const runtime = [];
    if (typeof target === 'object') {
      for (const [condition, v] of Object.entries(target)) if (condition !== 'types') targets(v, runtime);
    } else {
      targets(target, runtime);
    }
    const specifier = subpath === '.' ? pkg.name : `${pkg.name}/${subpath.slice(2)}`;
    out.push({ specifier, label: `exports["${subpath}"]`, types, runtime: [...new Set(runtime)] });
  }
  // Old resolvers ignore "exports" and read these; "types" stands for both.
  for (const field of ['main', 'browser']) {
    if (typeof pkg[field] === 'string') {
      out.push({ specifier: pkg.name, label: `"${field}"`, types: pkg.types, runtime: [pkg[field]], viaField: true });
    }
  }
  return out;
}

/** The kind a consumer sees: class, function, object, array, string, number, boolean. */
function runtimeKind(value) {
  if (typeof value === 'function') {
    return /^class[\s{]/.test(Function.prototype.toString.call(value)) ? 'class' : 'function';
  }
  if (Array.isArray(value)) return 'array';
  return value === null ? 'null' : typeof value;
}

let ts; // typescript's synchronous API
let api;
let project;
let checker;
let consumer;

before(async () => {
  if (!existsSync(tsc)) throw new Error('typescript is not installed in tests/browser (run tools/install-deps.sh)');
  ts = await import('typescript/unstable/sync');
  // A consumer project with the client "installed" as a link, so that both
  // tsc and the checker resolve the package name through its exports map.
  consumer = mkdtempSync(join(tmpdir(), 'vaultline-declarations-'));
  mkdirSync(join(consumer, 'node_modules'));
  symlinkSync(clientDir, join(consumer, 'node_modules', pkg.name), 'dir');
  writeFileSync(join(consumer, 'package.json'), JSON.stringify({ name: 'consumer', private: true, type: 'module' }));
  // Each package specifier, and each declaration file by its own path (what
  // the "main" and "browser" fields lead to).
  const specifiers = [...new Set(entries().flatMap((e) => (e.viaField ? [typesPath(e.types)] : [e.specifier])))];
  writeFileSync(join(consumer, 'probe.ts'), specifiers.map((s, i) => `import * as entry${i} from '${s}';\n`).join(''));
  writeFileSync(join(consumer, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      lib: ['es2022'], module: 'esnext', moduleResolution: 'bundler', target: 'es2022', strict: true, noEmit: true, types: [],
    },
    files: ['probe.ts'],
  }));
  api = new ts.API({ cwd: consumer });
  project = api.updateSnapshot({ openProjects: [join(consumer, 'tsconfig.json')] }).getProjects()[0];
  checker = project.checker;
});
after(() => {
  api?.close();
  if (consumer) rmSync(consumer, { recursive: true, force: true });
});

/** An import specifier for a declaration file itself: its path, as the .js it describes. */
function typesPath(types) {
  return join(clientDir, types).replace(/\.d\.ts$/, '.js');
}

/** The module symbol the checker resolved `specifier` to, from probe.ts. */
function declaredModule(specifier) {
  const probe = project.program.getSourceFile(join(consumer, 'probe.ts'));
  const statement = probe.statements.find((s) => s.moduleSpecifier?.text === specifier);
  const symbol = checker.getSymbolAtLocation(statement.moduleSpecifier);
  assert.ok(symbol, `TypeScript cannot resolve '${specifier}'`);
  return symbol;
}

/** Number of parameters a signature can take (Infinity with a rest parameter). */
function arity(signature) {
  return signature.hasRestParameter ? Infinity : signature.getParameters().length;
}

/** Number of arguments a signature insists on: parameters without "?", default or "...". */
function required(signature) {
  const node = signature.declaration?.resolve();
  if (!node?.parameters) return signature.getParameters().length;
  return node.parameters.filter((p) => !p.questionToken && !p.initializer && !p.dotDotDotToken).length;
}

/**
 * How a declared call differs from the function's length (its parameters
 * before the first default): a declaration that takes fewer cannot be called
 * right, one that requires more refuses calls the function takes.
 */
function arityDifference(signatures, fn) {
  const most = Math.max(...signatures.map(arity));
  const least = Math.min(...signatures.map(required));
  if (most < fn.length) return `the function takes ${fn.length} parameters, index.d.ts at most ${most}`;
  if (least > fn.length) return `the function can be called with ${fn.length} arguments, index.d.ts requires ${least}`;
  return null;
}

/**
 * The declared kind of an exported symbol, and what else the comparison needs:
 * its type (constants), its call or construct signatures (functions, classes).
 */
function declared(symbol) {
  let s = symbol;
  if (s.flags & ts.SymbolFlags.Alias) s = checker.getAliasedSymbol(s);
  if (!(s.flags & ts.SymbolFlags.Value)) return { kind: 'type' };
  if (s.flags & ts.SymbolFlags.Class) {
    const type = checker.getTypeOfSymbol(s);
    return { kind: 'class', symbol: s, signatures: checker.getSignaturesOfType(type, ts.SignatureKind.Construct) };
  }
  if (s.flags & ts.SymbolFlags.Function) {
    const type = checker.getTypeOfSymbol(s);
    return { kind: 'function', signatures: checker.getSignaturesOfType(type, ts.SignatureKind.Call) };
  }
  if (s.flags & ts.SymbolFlags.Enum) return { kind: 'object', type: checker.getTypeOfSymbol(s) };
  const type = checker.getTypeOfSymbol(s);
  if (type.flags & ts.TypeFlags.StringLike) return { kind: 'string', type };
  if (type.flags & ts.TypeFlags.NumberLike) return { kind: 'number', type };
  if (type.flags & ts.TypeFlags.BooleanLike) return { kind: 'boolean', type };
  if (checker.isArrayType(type) || checker.isTupleType(type)) return { kind: 'array', type };
  const construct = checker.getSignaturesOfType(type, ts.SignatureKind.Construct);
  if (construct.length) return { kind: 'class', signatures: construct };
  const call = checker.getSignaturesOfType(type, ts.SignatureKind.Call);
  if (call.length) return { kind: 'function', signatures: call };
  return { kind: 'object', type };
}

/** A literal type's value, or undefined for a wider type (string, number). */
function literalValue(type) {
  return type.flags & (ts.TypeFlags.StringLiteral | ts.TypeFlags.NumberLiteral) ? type.value : undefined;
}

/**
 * Everything that differs between the declarations and one run-time module,
 * as sentences naming the export (the caller adds which module).
 */
function differences(moduleSymbol, namespace) {
  const problems = [];
  const decl = new Map(checker.getExportsOfModule(moduleSymbol).map((s) => [s.name, declared(s)]));
  for (const [name, value] of Object.entries(namespace)) {
    const kind = runtimeKind(value);
    const d = decl.get(name);
    if (!d || d.kind === 'type') {
      problems.push(`${name}: exported as a ${kind}, index.d.ts declares ${d ? 'only a type' : 'nothing'} by that name`);
      continue;
    }
    if (d.kind !== kind) {
      problems.push(`${name}: exported as a ${kind}, index.d.ts declares a ${d.kind}`);
      continue;
    }
    const arityProblem = d.signatures?.length ? arityDifference(d.signatures, value) : null;
    if (arityProblem) problems.push(`${name}: ${arityProblem}`);
    if (kind === 'class') problems.push(...methodDifferences(name, d.symbol, value));
    if (kind === 'string' || kind === 'number') {
      const literal = literalValue(d.type);
      if (literal !== undefined && literal !== value) {
        problems.push(`${name}: ${JSON.stringify(value)} at run time, ${JSON.stringify(literal)} in index.d.ts`);
      }
    }
    if (kind === 'object') problems.push(...memberDifferences(name, d.type, value));
  }
  for (const [name, d] of decl) {
    if (d.kind !== 'type' && !(name in namespace)) {
      problems.push(`${name}: index.d.ts declares a ${d.kind}, the module does not export it`);
    }
  }
  return problems;
}

/** Members and their values of a constant object such as SignFlags or ResultCode. */
function memberDifferences(name, type, value) {
  const problems = [];
  const declaredMembers = new Map(checker.getPropertiesOfType(type).map((p) => [p.name, checker.getTypeOfSymbol(p)]));
  for (const [member, v] of Object.entries(value)) {
    if (!declaredMembers.has(member)) {
      problems.push(`${name}.${member}: at run time, not in index.d.ts`);
      continue;
    }
    const literal = literalValue(declaredMembers.get(member));
    if (literal !== undefined && literal !== v) {
      problems.push(`${name}.${member}: ${JSON.stringify(v)} at run time, ${JSON.stringify(literal)} in index.d.ts`);
    }
  }
  for (const member of declaredMembers.keys()) {
    if (!Object.hasOwn(value, member)) problems.push(`${name}.${member}: in index.d.ts, not at run time`);
  }
  return problems;
}

/** Methods of a class: its prototype against the class's own declared methods. */
function methodDifferences(name, classSymbol, cls) {
  if (!classSymbol) return [];
  const problems = [];
  const methods = new Map();
  for (const m of classSymbol.getMembers().values()) {
    if (m.flags & ts.SymbolFlags.Method) methods.set(m.name, m);
  }
  const runtime = Object.getOwnPropertyNames(cls.prototype).filter((m) => m !== 'constructor'
    && typeof Object.getOwnPropertyDescriptor(cls.prototype, m).value === 'function');
  for (const m of runtime) {
    const d = methods.get(m);
    if (!d) {
      problems.push(`${name}.${m}(): at run time, not declared in index.d.ts`);
      continue;
    }
    const signatures = checker.getSignaturesOfType(checker.getTypeOfSymbol(d), ts.SignatureKind.Call);
    const arityProblem = arityDifference(signatures, cls.prototype[m]);
    if (arityProblem) problems.push(`${name}.${m}(): ${arityProblem}`);
  }
  for (const m of methods.keys()) {
    if (!runtime.includes(m)) problems.push(`${name}.${m}(): declared in index.d.ts, not at run time`);
  }
  return problems;
}

test('every entry a consumer can import has a declaration file, and TypeScript finds it through the package', () => {
  const all = entries();
  const labels = all.map((e) => e.label);
  for (const want of ['exports["."]', 'exports["./browser"]', 'exports["./node"]', '"main"', '"browser"']) {
    assert.ok(labels.includes(want), `${want} is among the checked entries: ${labels.join(', ')}`);
  }
  for (const entry of all) {
    assert.ok(entry.types, `${entry.label} names no declaration file`);
    assert.ok(existsSync(join(clientDir, entry.types)), `${entry.label}: ${entry.types} does not exist`);
    assert.ok(entry.runtime.length > 0, `${entry.label} names no module`);
    for (const file of entry.runtime) assert.ok(existsSync(join(clientDir, file)), `${entry.label}: ${file} does not exist`);
    if (entry.viaField) continue;
    // The module TypeScript resolved the specifier to is the file "types" names.
    const files = declaredModule(entry.specifier).declarations.map((n) => n.path);
    assert.deepEqual(files.map((f) => relative(clientDir, f)), [entry.types.replace(/^\.\//, '')], entry.label);
  }
});

test('each entry exports at run time exactly what index.d.ts declares, of the same kind', async () => {
  const problems = new Map(); // sentence -> the entries and modules it holds for
  for (const entry of entries()) {
    const moduleSymbol = declaredModule(entry.viaField ? typesPath(entry.types) : entry.specifier);
    for (const file of entry.runtime) {
      const namespace = await import(pathToFileURL(join(clientDir, file)).href);
      assert.ok(Object.keys(namespace).length > 0, `${file} exports nothing`);
      for (const problem of differences(moduleSymbol, namespace)) {
        problems.set(problem, [...(problems.get(problem) ?? []), `${entry.label} ${file}`]);
      }
    }
  }
  if (problems.size > 0) {
    assert.fail(`index.d.ts and the exports differ:\n${[...problems]
      .map(([problem, where]) => `  ${problem}\n    in ${where.join(', ')}`).join('\n')}`);
  }
});

test('the README\'s calls type-check with tsc --strict, in a bundled page and under Node resolution', () => {
  writeFileSync(join(consumer, 'client-usage.ts'), readFileSync(usageFile, 'utf8'));
  const configs = {
    'tsconfig.page.json': { lib: ['es2022', 'dom'], module: 'esnext', moduleResolution: 'bundler' },
    // No DOM library and no @types/node: the declarations need neither.
    'tsconfig.node.json': { lib: ['es2022'], module: 'nodenext', moduleResolution: 'nodenext' },
  };
  const failures = [];
  for (const [name, options] of Object.entries(configs)) {
    writeFileSync(join(consumer, name), JSON.stringify({
      compilerOptions: { ...options, target: 'es2022', types: [], skipLibCheck: false },
      files: ['client-usage.ts'],
    }));
    const r = spawnSync(tsc, ['-p', name, '--noEmit', '--strict'], { cwd: consumer, encoding: 'utf8' });
    if (r.status !== 0) failures.push(`${name} (exit ${r.status}):\n${r.stdout}${r.stderr}`);
  }
  if (failures.length > 0) assert.fail(failures.join('\n'));
});
