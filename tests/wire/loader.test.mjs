// Library names a page must not be able to load: system libraries that are
// no token library (among them the sanitizer runtime, whose constructor
// ends a process that was not started with it), text files, a damaged copy
// of a token, and each token library opened as the other interface. Each is
// refused on both listeners with code 2, nothing of it is mapped into either
// process, and both go on serving; a real token still opens afterwards.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { VaultlineClient } from '../../clients/js/src/index.js';
import { rootCa, startService } from './service.mjs';
import { makeSkfDemo, SOFTHSM_LIB, SOFTSKF_LIB, SYSTEM_LIB_DIR, tempDir } from './tokens.mjs';
import { expectedVersionText } from './wire.mjs';

const VERSION = { code: 0, data: expectedVersionText() };
const SYSTEM = SYSTEM_LIB_DIR;

/** The files mapped into a process, by resolved path. */
function mappedFiles(pid) {
  const files = new Set();
  for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const path = line.split(/\s+/).slice(5).join(' ');
    if (path.startsWith('/')) files.add(path.replace(/ \(deleted\)$/, ''));
  }
  return files;
}

let token;
let work;
let service;
before(async () => {
  token = makeSkfDemo();
  work = tempDir('loader');
  chmodSync(work.dir, 0o755);
  service = await startService({ env: token.env });
});
after(async () => {
  await service?.stop();
  token?.remove();
  work?.remove();
});

test('libraries that are no token of the asked kind are refused and never mapped', async () => {
  const truncated = `${work.dir}/libcut.so`;
  writeFileSync(truncated, readFileSync(SOFTSKF_LIB).subarray(0, 4096), { mode: 0o755 });
  const text = `${work.dir}/libnotes.so`;
  writeFileSync(text, 'not a library\n', { mode: 0o755 });
  const refused = [
    ...['libasan.so.8', 'libz.so.1', 'libm.so.6', 'libubsan.so.1']
      .map((n) => `${SYSTEM}/${n}`).filter(existsSync)
      .flatMap((path) => [{ path, type: 3 }, { path, type: 4 }]),
    { path: `${SYSTEM}/libc.so`, type: 4 },   // a linker script (libm.so is one only on some architectures)
    { path: '/etc/passwd', type: 3 },
    { path: truncated, type: 3 },
    { path: text, type: 4 },
    { path: SOFTSKF_LIB, type: 4 },           // an SKF token is no PKCS#11 module
    { path: SOFTHSM_LIB, type: 3 },           // and the reverse
  ];
  assert.ok(refused.some((r) => r.path.includes('libz')), 'libz is on this machine');

  const pids = [service.pid4, service.pid6];
  const before = pids.map(mappedFiles);
  for (const [host, port] of [['127.0.0.1', service.port4], ['::1', service.port6]]) {
    const page = new VaultlineClient({ host, port, ca: rootCa(), id: `loader-${host}` });
    for (const { path, type } of refused) {
      const r = await page.invoke({ pcode: 0, name: path, type });
      assert.equal(r.code, 2, `${path} as type ${type} on ${host}: ${JSON.stringify(r)}`);
    }
  }
  for (const [i, pid] of pids.entries()) {
    const now = mappedFiles(pid);
    for (const { path } of refused) {
      const real = realpathSync(path);
      if (before[i].has(real)) continue;  // part of the service itself (the sanitizer build's runtime)
      assert.ok(!now.has(real), `${real} is mapped into ${pid}`);
    }
  }

  // Both listeners are the same processes, serving, and a real token opens.
  for (const [host, port, pid] of [['127.0.0.1', service.port4, service.pid4], ['::1', service.port6, service.pid6]]) {
    const page = new VaultlineClient({ host, port, ca: rootCa(), id: `loader-after-${host}` });
    assert.deepEqual(await page.version(), VERSION);
    const opened = await page.invoke({ pcode: 0, name: SOFTSKF_LIB, type: 3 });
    assert.equal(opened.code, 0, `the SKF token on ${host}: ${JSON.stringify(opened)}`);
    process.kill(pid, 0);
    assert.equal(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] !== 'Z', true);
  }
});
