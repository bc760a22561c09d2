// A page's session against the packaged service in the booted container, run
// in the container's network namespace: opens the packaged software token
// library by its installed path, lists and selects both demo certificates,
// signs with each and has OpenSSL check the signatures.
// Usage: node booted-session.mjs ROOT_CA_PEM LIBRARY_PATH CA_DIR WORK_DIR
//   CA_DIR holds the demo token's exported sm2-ca.pem and rsa-ca.pem.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { VaultlineClient } from '../../clients/js/src/index.js';
import {
  certPubPem, opensslSm2Verify, parseSignedData, rawSm2ToDer, runStatus,
} from '../wire/tokens.mjs';

const [rootCaPath, library, caDir, work] = process.argv.slice(2);
const OID_GM_SIGNED = '2a811ccf550601040202'; // 1.2.156.10197.6.1.4.2.2
const OID_PKCS7_SIGNED = '2a864886f70d010702'; // 1.2.840.113549.1.7.2
// Not 32 bytes long: the software token's SM2 data signing takes 32 bytes
// as a finished digest.
const message = Buffer.from('packaged service on a booted system\n');
const changed = Buffer.from('packaged service on a booted system!\n');

const page = new VaultlineClient({ port: 5426, ca: readFileSync(rootCaPath, 'utf8') });

assert.deepEqual(await page.invoke({ pcode: 0, name: library, type: 3 }), { code: 0, pcode: 0, pid: 0 },
  'the packaged library opens');
const list = await page.invoke({ pcode: 5, pid: 0, query: {} });
assert.equal(list.code, 0);
assert.equal(list.certnumber, 2, JSON.stringify(list));

// Position 1 is the SM2 container (GM/T 0010 signed data), 2 the RSA one
// (PKCS#7 signed data with SHA-256); both with the message attached.
for (const { pos, flags, oid } of [{ pos: 1, flags: 0x05, oid: OID_GM_SIGNED }, { pos: 2, flags: 0x06, oid: OID_PKCS7_SIGNED }]) {
  assert.equal((await page.invoke({ pcode: 6, pid: 0, type: 1, certid: pos })).code, 0);
  const r = await page.invoke({ ccode: 1, pid: 0, sign: message.toString('base64'), flags });
  assert.equal(r.code, 0, JSON.stringify(r));
  const signed = Buffer.from(r.signed, 'base64');
  const parts = parseSignedData(signed);
  assert.equal(parts.contentTypeOid, oid);
  assert.deepEqual(parts.content, message);
  const certDer = Buffer.from(list.certlist[pos - 1].pub, 'base64');
  if (oid === OID_GM_SIGNED) {
    const pub = certPubPem(work, certDer);
    const sig = rawSm2ToDer(parts.signature);
    assert.ok(opensslSm2Verify(work, pub, message, sig), 'OpenSSL verifies the SM2 signature');
    assert.ok(!opensslSm2Verify(work, pub, changed, sig), 'OpenSSL rejects it for another message');
  } else {
    // The signer's certificate must chain to the demo CA the token's owner
    // made in the container, not merely carry a matching key.
    const p7 = join(work, 'rsa.p7');
    writeFileSync(p7, signed);
    const v = runStatus('openssl', ['cms', '-verify', '-binary', '-inform', 'DER', '-in', p7,
      '-CAfile', join(caDir, 'rsa-ca.pem'), '-purpose', 'any', '-out', join(work, 'rsa.content')]);
    assert.ok(v.status === 0 && /Verification successful/.test(v.out), v.out);
    assert.deepEqual(readFileSync(join(work, 'rsa.content')), message);
  }
  console.log(`signed and verified: position ${pos}, flags 0x${flags.toString(16)}, ${signed.length} bytes`);
}
