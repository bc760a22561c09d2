// The page client as a web developer gets it: `npm pack` of clients/js,
// installed from the tarball into a fresh project, then bundled for a page
// with esbuild and type-checked with tsc the way a consumer's build would.
// The project has no @types/node, so declarations that lean on Node fail
// here. esbuild and typescript come from this directory's node_modules
// (tools/install-deps.sh runs npm ci here). No service needed.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { closedPort } from '../wire/wire.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const clientDir = resolve(here, '../../clients/js');
const bin = (name) => join(here, 'node_modules/.bin', name);
let project;

before(() => {
  for (const tool of ['esbuild', 'tsc']) {
    if (!existsSync(bin(tool))) throw new Error(`${tool} is not installed in tests/browser (run tools/install-deps.sh)`);
  }
  project = mkdtempSync(join(tmpdir(), 'vaultline-consumer-'));
  const npm = (args, cwd) => execFileSync('npm', [...args, '--no-audit', '--no-fund', '--no-update-notifier', '--loglevel=error'],
    { cwd, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  const packed = JSON.parse(npm(['pack', '--json', '--pack-destination', project], clientDir));
  writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true, type: 'module' }));
  npm(['install', '--offline', join(project, packed[0].filename)], project);
  writeFileSync(join(project, 'page.ts'), `
import { VaultlineClient, ResultCode, SignFlags, VaultlineError, describeCode } from 'vaultline-client';

export async function signText(text: string): Promise<string> {
  const vault = new VaultlineClient({ transport: 'jsonp', promptTimeout: 120000 });
  const permission: 'granted' | 'prompt' | 'denied' | 'unsupported' = await vault.localNetworkPermission();
  if (permission === 'denied') throw new Error('blocked');
  try {
    const r = await vault.sign(0, text, SignFlags.SM3 | SignFlags.DETACHED);
    if (r.code === ResultCode.ORIGIN_NOT_ALLOWED) return describeCode(r);
    return r.signed;
  } catch (err) {
    if (err instanceof VaultlineError && err.code === 'PERMISSION_DENIED') return err.message;
    throw err;
  }
}
`);
  writeFileSync(join(project, 'node-side.ts'), `
import { VaultlineClient } from 'vaultline-client';
declare const pem: Uint8Array;
export const vault = new VaultlineClient({ ca: [pem, 'PEM text'], permissions: null });
`);
});
after(() => { if (project) rmSync(project, { recursive: true, force: true }); });

test('the packed tarball holds the entries, the declarations and the README, and is installable', () => {
  const installed = join(project, 'node_modules/vaultline-client');
  for (const file of ['package.json', 'index.d.ts', 'README.md', 'src/browser.js', 'src/index.js', 'src/node.js']) {
    assert.ok(existsSync(join(installed, file)), file);
  }
  const pkg = JSON.parse(readFileSync(join(installed, 'package.json'), 'utf8'));
  assert.equal(pkg.private, undefined);
  assert.match(pkg.version, /^\d+\.\d+\.\d+$/);
});

test('esbuild bundles it for the browser without errors, and the bundle holds no node: import', () => {
  writeFileSync(join(project, 'page.js'), "import { VaultlineClient } from 'vaultline-client';\nwindow.vault = new VaultlineClient();\n");
  const out = join(project, 'bundle.js');
  const r = spawnSync(bin('esbuild'), ['page.js', '--bundle', '--platform=browser', '--format=esm', `--outfile=${out}`],
    { cwd: project, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.doesNotMatch(r.stderr, /warning/i);
  const bundle = readFileSync(out, 'utf8');
  assert.doesNotMatch(bundle, /node:/);
  assert.match(bundle, /targetAddressSpace/, 'the browser transport is in the bundle');
  assert.match(bundle, /loopback-network/, 'the permission check is in the bundle');
});

test('tsc compiles page and Node consumers against the declarations, with no @types/node', () => {
  assert.ok(!existsSync(join(project, 'node_modules/@types')), 'the consumer project has no @types');
  const configs = {
    // A page built by a bundler: DOM types, bundler resolution ("browser"/"default" entry).
    'tsconfig.page.json': { lib: ['es2022', 'dom'], module: 'esnext', moduleResolution: 'bundler', files: ['page.ts'] },
    // Node resolution ("node" entry) and no DOM library: nothing may need Buffer or DOM types.
    'tsconfig.node.json': { lib: ['es2022'], module: 'nodenext', moduleResolution: 'nodenext', files: ['node-side.ts'] },
  };
  for (const [name, { files, ...options }] of Object.entries(configs)) {
    writeFileSync(join(project, name), JSON.stringify({
      compilerOptions: { ...options, target: 'es2022', strict: true, noEmit: true, types: [], skipLibCheck: false },
      files,
    }));
    const r = spawnSync(bin('tsc'), ['-p', name], { cwd: project, encoding: 'utf8' });
    assert.equal(r.status, 0, `${name}:\n${r.stdout}${r.stderr}`);
  }
});

test('a type error in a consumer is caught (the check above can fail)', () => {
  writeFileSync(join(project, 'wrong.ts'), "import { VaultlineClient } from 'vaultline-client';\nnew VaultlineClient({ transport: 'websocket' });\n");
  writeFileSync(join(project, 'tsconfig.wrong.json'), JSON.stringify({
    compilerOptions: { lib: ['es2022', 'dom'], module: 'esnext', moduleResolution: 'bundler', strict: true, noEmit: true, types: [] },
    files: ['wrong.ts'],
  }));
  const r = spawnSync(bin('tsc'), ['-p', 'tsconfig.wrong.json'], { cwd: project, encoding: 'utf8' });
  assert.notEqual(r.status, 0);
  assert.match(r.stdout + r.stderr, /websocket/);
});

test('in Node the package resolves to the node:https transport, in a browser build to fetch', async () => {
  const port = await closedPort();
  const script = `import { postCommand } from 'vaultline-client';
postCommand('{"interfacetype":1,"id":"x"}', { port: ${port}, timeout: 3000 })
  .catch((err) => console.log(err.code));`;
  writeFileSync(join(project, 'node-use.mjs'), script);
  // node:https names a refused connection; fetch's error does not.
  assert.equal(execFileSync(process.execPath, ['node-use.mjs'], { cwd: project }).toString().trim(), 'CONNECTION_REFUSED');
  const r = spawnSync(bin('esbuild'), ['node-use.mjs', '--bundle', '--platform=node', '--format=esm', '--metafile=meta.json', '--outfile=node-bundle.mjs'],
    { cwd: project, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const inputs = Object.keys(JSON.parse(readFileSync(join(project, 'meta.json'), 'utf8')).inputs);
  assert.ok(inputs.some((f) => f.endsWith('vaultline-client/src/node.js')), inputs.join('\n'));
  assert.ok(readdirSync(project).includes('bundle.js'), 'the browser bundle of the earlier case exists');
  const browserInputs = spawnSync(bin('esbuild'), ['page.js', '--bundle', '--platform=browser', '--metafile=meta-b.json', '--outfile=b2.js'],
    { cwd: project, encoding: 'utf8' });
  assert.equal(browserInputs.status, 0, browserInputs.stderr);
  const bInputs = Object.keys(JSON.parse(readFileSync(join(project, 'meta-b.json'), 'utf8')).inputs);
  assert.ok(!bInputs.some((f) => f.endsWith('src/node.js')), bInputs.join('\n'));
});
