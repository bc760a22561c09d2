// Signed data between the service and other software, through the verify and
// sign commands on the software SKF demo token: messages other software made
// (tests/fixtures/signed, see its README) verify, and a changed byte does
// not; with sign flag 0x8000 a GM/T 0010 message carries the DER signature
// that OpenSSL checks, and without it the output keeps r || s.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { startService } from './service.mjs';
import {
  certPubPem, makeSkfDemo, opensslCmsVerify, opensslSm2Verify, pageClient, parseSignedData, rawSm2ToDer, SOFTSKF_LIB,
  tempDir,
} from './tokens.mjs';

const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'signed');
const fixture = (name) => readFileSync(join(fixtures, name));
const b64 = (b) => Buffer.from(b).toString('base64');
const OID_GM_SIGNED = '2a811ccf550601040202'; // 1.2.156.10197.6.1.4.2.2
const SM2_POS = 1; // the demo token lists its SM2 certificate first, then the RSA one
const RSA_POS = 2;

let service;
let token;
let work;
let page;
let certs;

before(async () => {
  token = makeSkfDemo();
  work = tempDir('interop');
  service = await startService({ env: token.env });
  page = pageClient(service);
  assert.equal((await page.invoke({ pcode: 0, name: SOFTSKF_LIB, type: 3 })).code, 0);
  certs = (await page.invoke({ pcode: 5, pid: 0, query: {} })).certlist;
  assert.ok(certs.length >= 2);
});

after(async () => {
  try {
    await service?.stop();
  } finally {
    token?.remove();
    work?.remove();
  }
});

async function select(pos) {
  assert.equal((await page.invoke({ pcode: 6, pid: 0, type: 1, certid: pos })).code, 0);
}

const verify = (signed, flags, msg) =>
  page.invoke({ ccode: 2, pid: 0, signed: b64(signed), flags, ...(msg ? { msg: b64(msg) } : {}) });

const flipped = (buf, at) => {
  const copy = Buffer.from(buf);
  copy[at] ^= 0x01;
  return copy;
};

// Each case: the message, the flags a page passes, which demo certificate is
// selected (verification uses the one the message carries either way) and,
// for detached messages, the file with the signed content.
const made = (file, pos, flags) => ({ file, pos, flags, content: 'content.txt' });
const published = (file, pos, flags, content) => ({ file: `published/${file}`, pos, flags, content: content && `published/${content}` });

describe('messages made by other software', () => {
  const cases = [
    // OpenSSL's signatures and CMS (tests/fixtures/signed/README.md)
    made('gm-der-attached.der', SM2_POS, 0x05),
    made('gm-der-detached.der', SM2_POS, 0x15),
    made('gm-der-attrs-attached.der', SM2_POS, 0x05),
    made('gm-der-attrs-detached.der', SM2_POS, 0x15),
    made('rsa-cms-attached.der', RSA_POS, 0x06),
    made('rsa-cms-detached.der', RSA_POS, 0x16),
    made('rsa-cms-tstinfo-attached.der', RSA_POS, 0x06),
    // published by others, unchanged (tests/fixtures/signed/published/README.md)
    published('ca-sdk-sm2-attached.der', SM2_POS, 0x05),
    published('ca-sdk-sm2-detached.der', SM2_POS, 0x15, 'ca-sdk-content.txt'),
    published('ca-sample-sm2-attached.der', SM2_POS, 0x05),
    published('tsa-token-sm2-attrs.der', SM2_POS, 0x05),
    published('go-pkcs7-rsa-attrs-attached.der', RSA_POS, 0x00),
    published('go-pkcs7-rsa-attrs-detached.der', RSA_POS, 0x10, 'go-pkcs7-detached-content.txt'),
  ];
  for (const { file, pos, flags, content: contentFile } of cases) {
    test(`${file} verifies; a changed byte of content or signature gives 3`, async () => {
      await select(pos);
      const signed = fixture(file);
      const detached = (flags & 0xf0) === 0x10;
      const msg = detached ? fixture(contentFile) : undefined;
      const ok = await verify(signed, flags, msg);
      assert.equal(ok.code, 0, JSON.stringify(ok));
      assert.equal(ok.verify, 1);

      const carried = parseSignedData(signed).content;
      assert.equal(carried === null || carried.length === 0, detached, 'attached messages carry their content');
      const changedContent = detached
        ? await verify(signed, flags, flipped(msg, 5))
        : await verify(flipped(signed, signed.indexOf(carried) + 5), flags);
      assert.deepEqual([changedContent.code, changedContent.verify], [3, 0], 'content');

      const sigAt = signed.lastIndexOf(parseSignedData(signed).signature);
      assert.ok(sigAt > 0);
      const changedSig = await verify(flipped(signed, sigAt + 12), flags, msg);
      assert.deepEqual([changedSig.code, changedSig.verify], [3, 0], 'signature');
    });
  }
});

describe('sign flag 0x8000', () => {
  const message = Buffer.from('签名 with the DER signature\n');
  const changed = Buffer.from('签名 with the DER signature!\n');

  for (const flags of [0x8005, 0x8015]) {
    test(`0x${flags.toString(16)}: the GM/T 0010 signer carries DER SEQUENCE { r, s }, checked by OpenSSL`, async () => {
      await select(SM2_POS);
      const r = await page.invoke({ ccode: 1, pid: 0, sign: b64(message), flags });
      assert.equal(r.code, 0, JSON.stringify(r));
      const signed = Buffer.from(r.signed, 'base64');
      const p = parseSignedData(signed);
      assert.equal(p.contentTypeOid, OID_GM_SIGNED);
      assert.deepEqual(p.content, flags === 0x8005 ? message : null);
      const sig = p.signature;
      assert.equal(sig[0], 0x30);
      assert.equal(sig[1] + 2, sig.length, 'one DER SEQUENCE, nothing after it');

      const pubPem = certPubPem(work.dir, Buffer.from(certs[SM2_POS - 1].pub, 'base64'));
      assert.ok(opensslSm2Verify(work.dir, pubPem, message, sig), 'OpenSSL SM2 verifies');
      assert.ok(!opensslSm2Verify(work.dir, pubPem, changed, sig), 'OpenSSL SM2 rejects another message');

      const detached = flags === 0x8015;
      const ok = await verify(signed, flags, detached ? message : undefined);
      assert.deepEqual([ok.code, ok.verify], [0, 1], JSON.stringify(ok));
      if (detached) assert.equal((await verify(signed, flags, changed)).code, 3);
    });
  }

  test('without it GM/T 0010 keeps r || s; bare SM2 and RSA messages ignore it', async () => {
    await select(SM2_POS);
    const gm = await page.invoke({ ccode: 1, pid: 0, sign: b64(message), flags: 0x05 });
    assert.equal(parseSignedData(Buffer.from(gm.signed, 'base64')).signature.length, 64);
    const raw = await page.invoke({ ccode: 1, pid: 0, sign: b64(message), flags: 0x8025 });
    assert.equal(Buffer.from(raw.signed, 'base64').length, 64);
    assert.equal((await page.invoke({ ccode: 2, pid: 0, signed: raw.signed, flags: 0x25, msg: b64(message) })).code, 0);
    // A bare signature from other SM2 software, DER SEQUENCE { r, s }, verifies too.
    const der = rawSm2ToDer(Buffer.from(raw.signed, 'base64'));
    assert.equal((await verify(der, 0x25, message)).code, 0);
    assert.equal((await verify(der, 0x25, changed)).code, 3);

    await select(RSA_POS);
    const rsa = await page.invoke({ ccode: 1, pid: 0, sign: b64(message), flags: 0x8006 });
    assert.equal(rsa.code, 0);
    const signed = Buffer.from(rsa.signed, 'base64');
    const v = opensslCmsVerify(work.dir, signed);
    assert.ok(v.ok, v.out);
    assert.equal(parseSignedData(signed).signature.length, 256, 'the RSA signature itself');
  });
});
