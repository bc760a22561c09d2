// The key pairs PKCS#11 enrolment makes are labelled with ids the token can
// tell apart: each enrolment, in one service or in services started one
// after the other, gets an id of its own.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { VaultlineClient } from '../../clients/js/src/index.js';
import { rootCa, startService } from './service.mjs';
import { makeSoftHsm, P11FORWARD } from './tokens.mjs';

let hsm;

before(() => {
  hsm = makeSoftHsm({ label: 'enrol-ids' });
});

after(() => hsm?.remove());

/** Starts a service, enrols `count` times in one session, stops it. */
async function enrolIn(count, tag) {
  const service = await startService({ env: hsm.env });
  try {
    const page = new VaultlineClient({ port: service.port4, ca: rootCa(), id: `ids-${tag}` });
    assert.deepEqual(await page.invoke({ pcode: 0, name: P11FORWARD, type: 4 }), { code: 0, pcode: 0, pid: 0 });
    // Enrolment works on the session a listing opens (nothing is listed yet).
    await page.invoke({ pcode: 5, pid: 0, query: {} });
    for (let i = 0; i < count; i++) {
      const r = await page.invoke({ pcode: 1, pid: 0, csrinfo: { CN: `Wire Ids ${tag} ${i}`, hash: 7 } });
      assert.equal(r.code, 0, JSON.stringify(r));
      assert.ok(r.csr.length > 0, 'a request');
    }
  } finally {
    await service.stop();
  }
}

test('two enrolments in one service and one in a second service: three ids', async () => {
  await enrolIn(2, 'first');
  await enrolIn(1, 'second');
  const listing = hsm.p11(['--list-objects', '--type', 'pubkey']).toString();
  const ids = [...listing.matchAll(/^\s*ID:\s*([0-9a-f]+)\s*$/gm)].map((m) => m[1]);
  assert.equal(ids.length, 3, listing);
  for (const id of ids) assert.equal(id.length, 40, `a 20-byte id: ${id}`);
  assert.equal(new Set(ids).size, 3, listing);
});
