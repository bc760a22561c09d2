// PKCS#11 modules nobody here wrote, opened as a page opens them: p11-kit's
// trust module (a read-only token of the system's CA certificates), NSS's
// built-in roots (a token that never reports itself initialised), p11-kit's
// proxy in front of SoftHSM2, and the forwarding module in front of the same
// SoftHSM2 token refusing read-write sessions and hiding the combined RSA
// mechanisms. Listings are checked against pkcs11-tool's, signatures with
// OpenSSL and against each other.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { FOREIGN_SERVICE, startService } from './service.mjs';
import {
  makeRsaCa, makeSoftHsm, P11FORWARD, pageClient, runStatus, seedRsaKey, SOFTHSM_LIB, SYSTEM_LIB_DIR, tempDir,
} from './tokens.mjs';

const TRUST = `${SYSTEM_LIB_DIR}/pkcs11/p11-kit-trust.so`;
const NSS_ROOTS = `${SYSTEM_LIB_DIR}/libnssckbi.so`;
const PROXY = `${SYSTEM_LIB_DIR}/p11-kit-proxy.so`;
const CKM = { SHA1_RSA_PKCS: 0x06, MD5_RSA_PKCS: 0x05, SHA256_RSA_PKCS: 0x40 };
// The forwarding module as a token that writes nothing and hashes nothing.
const FORWARD_ENV = {
  P11FORWARD_RW_REFUSED: '0xE2', // CKR_TOKEN_WRITE_PROTECTED
  P11FORWARD_HIDE: Object.values(CKM).join(','),
};

const modules = [
  // pkcs11-tool lists the token the forwarding module passes on: it cannot
  // load the module of a sanitizer build, and the module shows that token.
  {
    name: 'forwarding module, read-only, no combined mechanisms', path: P11FORWARD, env: FORWARD_ENV, signs: true,
    toolPath: SOFTHSM_LIB,
  },
  { name: 'p11-kit proxy over SoftHSM2', path: PROXY, signs: true },
  { name: 'p11-kit trust module', path: TRUST },
  { name: 'NSS built-in roots', path: NSS_ROOTS },
];
// Raw signatures (form 0x20) with each hash the flags name.
const hashes = [
  { flags: 0x20, md: 'sha1' },
  { flags: 0x23, md: 'md5' },
  { flags: 0x26, md: 'sha256' },
];

let service;
let hsm;
let work;
let certDer;
let page;
const pid = new Map();

before(async () => {
  if (FOREIGN_SERVICE) return;
  hsm = makeSoftHsm({ label: 'modules' });
  work = tempDir('p11-modules');
  const ca = makeRsaCa(work.dir);
  ({ certDer } = seedRsaKey(hsm, ca, work.dir, '/O=Wire/CN=Module User'));

  service = await startService({ env: { ...hsm.env, ...FORWARD_ENV } });
  page = pageClient(service, 'modules');
  // The forwarding module logs the user in on the SoftHSM2 module it shares
  // with the proxy (as a vendor module's PIN dialog would), so it opens
  // first: the proxy's sessions then see the private key too.
  for (const m of modules) {
    if (!existsSync(m.path)) continue;
    const r = await page.invoke({ pcode: 0, name: m.path, type: 4 });
    assert.equal(r.code, 0, `${m.name}: ${JSON.stringify(r)}`);
    pid.set(m.path, r.pid);
  }
});

after(async () => {
  try {
    await service?.stop();
  } finally {
    hsm?.remove();
    work?.remove();
  }
});

const hexSerial = (s) => s.toUpperCase().replace(/^0+(?=.)/, '');

/** The serial numbers of the certificate objects pkcs11-tool lists, sorted. */
function toolSerials(m) {
  const r = runStatus('pkcs11-tool', ['--module', m.toolPath ?? m.path, '--list-objects', '--type', 'cert'],
    { env: { ...hsm.env, ...(m.toolPath ? {} : m.env ?? {}) } });
  assert.equal(r.status, 0, r.out);
  const blocks = r.out.split('Certificate Object').slice(1);
  return blocks.map((b) => hexSerial(/serial:\s+([0-9A-Fa-f]+)/.exec(b)?.[1] ?? 'none')).sort();
}

// One text for every module, so that signatures by one key compare.
const SIGNED = Buffer.from('the same text through every module');
const signatures = new Map();

describe('PKCS#11 modules as they are', { skip: FOREIGN_SERVICE }, () => {
  for (const m of modules) {
    describe(m.name, () => {
      const skip = !existsSync(m.path) && `${m.path} is not installed`;

      test('lists what pkcs11-tool lists, and exports and details each', { skip }, async () => {
        const id = pid.get(m.path);
        const list = await page.invoke({ pcode: 5, pid: id, query: {} });
        assert.equal(list.code, 0, JSON.stringify(list).slice(0, 300));
        const listed = list.certlist.map((c) => Buffer.from(c.pub, 'base64'));
        const serials = listed.map((der) => hexSerial(new crypto.X509Certificate(der).serialNumber)).sort();
        assert.deepEqual(serials, toolSerials(m));
        assert.equal(list.certnumber, listed.length);
        if (m.signs) assert.deepEqual(listed, [certDer]);

        const last = list.certnumber - 1;
        const exported = await page.invoke({ pcode: 3, pid: id, certid: last });
        assert.equal(exported.code, 0);
        assert.equal(Buffer.from(Buffer.from(exported.data, 'base64').toString(), 'base64').toString('base64'),
          list.certlist[last].pub);
        assert.equal((await page.invoke({ pcode: 6, pid: id, type: 1, certid: last })).code, 0);
        const info = await page.invoke({ ccode: 0, pid: id });
        assert.equal(info.code, 1);
        assert.equal(info.certinfo.pub, list.certlist[last].pub);
      });

      test(m.signs ? 'signs with each hash, verified by OpenSSL' : 'has no key to sign with', { skip }, async () => {
        const id = pid.get(m.path);
        assert.equal((await page.invoke({ pcode: 5, pid: id, query: {} })).code, 0);
        assert.equal((await page.invoke({ pcode: 6, pid: id, type: 1, certid: 0 })).code, 0);
        const data = SIGNED;
        for (const { flags, md } of hashes) {
          const r = await page.invoke({ ccode: 1, pid: id, sign: data.toString('base64'), flags });
          if (!m.signs) {
            assert.equal(r.code, -2, JSON.stringify(r));
            assert.equal(r.signed, '');
            continue;
          }
          assert.equal(r.code, 0, `${md}: ${JSON.stringify(r)}`);
          const sig = Buffer.from(r.signed, 'base64');
          const cert = new crypto.X509Certificate(certDer);
          assert.ok(crypto.verify(md, data, cert.publicKey, sig), `${md} verifies`);
          signatures.set(`${m.path} ${md}`, sig.subarray(0));
        }
      });
    });
  }

  test('the DigestInfo signed with CKM_RSA_PKCS is the combined mechanism\'s signature',
    { skip: !existsSync(PROXY) && `${PROXY} is not installed` }, () => {
      // The same key over the same data: PKCS#1 v1.5 gives the same bytes,
      // whether SoftHSM2 hashed (through the proxy) or the service did.
      for (const { md } of hashes) {
        const local = signatures.get(`${P11FORWARD} ${md}`);
        const combined = signatures.get(`${PROXY} ${md}`);
        assert.ok(local && combined, `${md}: both signed`);
        assert.equal(local.toString('hex'), combined.toString('hex'), md);
      }
    });

  test('a token that refuses read-write sessions makes no key pair and imports nothing', async () => {
    const id = pid.get(P11FORWARD);
    assert.equal((await page.invoke({ pcode: 5, pid: id, query: {} })).code, 0);
    const csr = await page.invoke({ pcode: 1, pid: id, csrinfo: { CN: 'refused', hash: 7 } });
    assert.deepEqual(csr, { code: -2, csr: '', pcode: 1, pid: id });
    const imported = await page.invoke({ pcode: 2, pid: id, data: certDer.toString('base64'), format: 0 });
    assert.equal(imported.code, -2);
    const keys = runStatus('pkcs11-tool', ['--module', '/usr/lib/softhsm/libsofthsm2.so', '--list-objects',
      '--type', 'privkey', '--login', '--pin', hsm.pin], { env: hsm.env });
    assert.equal(keys.out.split('Private Key Object').length - 1, 1, keys.out);
  });
});
