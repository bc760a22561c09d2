// opencryptoki's software token, a real PKCS#11 module that signs with
// CKM_RSA_PKCS and CKM_SHA1_RSA_PKCS but has no CKM_SHA256_RSA_PKCS, opened
// by path as a page opens it: listing checked against pkcs11-tool's, and
// every signature against OpenSSL with the same key and the certificate.
//
// The module talks to its slot daemon and keeps its tokens under /var/lib,
// with no way to point it elsewhere, so this runs as root only, on the
// system's soft token: it starts the daemon if it is not running, sets the
// token up when nobody else has, and at the end stops what it started and
// removes every file it made. A soft token someone else initialised is
// left alone (the tests skip).
//
// The module has no PIN dialog of its own. The forwarding module, pointed
// at it and opened first in the same service process, logs the user in on
// it as a vendor module's dialog would; the service's own sessions on the
// module then see the private key.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { FOREIGN_SERVICE, startService } from './service.mjs';
import {
  certPubPem, makeRsaCa, openssl, opensslCmsVerify, P11FORWARD, pageClient, parseSignedData, run, runStatus,
  seedRsaKey, SYSTEM_LIB_DIR, tempDir, verifiedBySelected,
} from './tokens.mjs';

const OCK = `${SYSTEM_LIB_DIR}/pkcs11/libopencryptoki.so`;
const SLOTD = '/usr/sbin/pkcsslotd';
const CONF = '/etc/opencryptoki/opencryptoki.conf';
const PIDFILE = '/var/run/pkcsslotd.pid';
const SOCKET = '/var/run/pkcsslotd.socket';
const SWTOK = '/var/lib/opencryptoki/swtok';
// A fresh soft token's SO PIN; this test never changes it, so that a token
// a killed run left behind can be set up again.
const SO_PIN = '87654321';
const PIN = '24681357';
const LABEL = 'vaultline-wire';
const SUBJECT_CN = 'Soft Token User';
const OID = { sha1: '2b0e03021a', sha256: '608648016503040201' };

const unavailable = FOREIGN_SERVICE ? FOREIGN_SERVICE
  : !existsSync(OCK) || !existsSync(SLOTD) ? 'opencryptoki is not installed'
  : process.getuid() !== 0 ? 'needs root: opencryptoki\'s slot daemon and its directories belong to root and group pkcs11'
    : false;

/** Every path below the places the module, its daemon and its tools write to. */
function footprint() {
  const paths = new Set();
  const walk = (p) => {
    if (!existsSync(p)) return;
    paths.add(p);
    if (statSync(p).isDirectory()) for (const e of readdirSync(p)) walk(join(p, e));
  };
  ['/var/lib/opencryptoki', '/var/lock/opencryptoki', '/var/log/opencryptoki', PIDFILE, SOCKET].forEach(walk);
  for (const e of readdirSync('/dev/shm')) if (e.startsWith('var.lib.opencryptoki')) paths.add(join('/dev/shm', e));
  return paths;
}

/** The pid of a running slot daemon, or 0. */
function daemonPid() {
  try {
    const pid = Number(readFileSync(PIDFILE, 'utf8').trim());
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const alive = !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
    return alive && stat.includes('(pkcsslotd)') ? pid : 0;
  } catch {
    return 0;
  }
}

async function until(what, ok, ms = 5000) {
  const end = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > end) throw new Error(`${what} within ${ms} ms`);
    await sleep(20);
  }
}

/** The slot of the software token, as the configuration file names it. */
function softSlot() {
  const m = /slot\s+(\d+)\s*\{[^}]*stdll\s*=\s*libpkcs11_sw\.so/.exec(readFileSync(CONF, 'utf8'));
  assert.ok(m, `no software token slot in ${CONF}`);
  return m[1];
}

/** pkcs11-tool's -L block of the slot: its token's label and state. */
function tokenState(slot) {
  const out = run('pkcs11-tool', ['--module', OCK, '-L']).toString();
  const block = out.split(/^Slot /m).find((b) => b.includes(`(0x${Number(slot).toString(16)})`)) ?? '';
  return { label: /token label\s*:\s*(.*?)\s*$/m.exec(block)?.[1], uninitialised: /uninitialized/.test(block) };
}

let found;
let startedPid = 0;
let foreign = false;
let setUp = false;
let slot;
let work;
let service;
let page;
let certDer;
let keyFile;
const PID = { forward: 0, ock: 1 };

describe('opencryptoki soft token (no combined SHA-256 mechanism)', { skip: unavailable }, () => {
  before(async () => {
    found = footprint();
    if (!daemonPid()) {
      execFileSync(SLOTD, { stdio: 'pipe' });
      await until('pkcsslotd did not start', () => daemonPid() && existsSync(SOCKET));
      startedPid = daemonPid();
    }
    slot = softSlot();
    const token = tokenState(slot);
    if (!token.uninitialised && token.label !== LABEL) {
      foreign = `the soft token in slot ${slot} is someone's ("${token.label}"); not touching it`;
      return;
    }
    const tool = ['--module', OCK, '--slot', slot];
    setUp = true;
    run('pkcs11-tool', [...tool, '--init-token', '--label', LABEL, '--so-pin', SO_PIN]);
    run('pkcs11-tool', [...tool, '--login', '--login-type', 'so', '--so-pin', SO_PIN, '--init-pin', '--pin', PIN]);

    work = tempDir('ock');
    const ca = makeRsaCa(work.dir);
    const softToken = { p11: (args) => run('pkcs11-tool', [...tool, '--login', '--pin', PIN, ...args]) };
    let keyPem;
    ({ certDer, keyPem } = seedRsaKey(softToken, ca, work.dir, `/O=Wire/CN=${SUBJECT_CN}`));
    keyFile = join(work.dir, 'signer.pem');
    writeFileSync(keyFile, keyPem);

    // The soft token never frees some of what it allocates at start and at
    // login (its lock files' set-up, its objects and keys). In a
    // sanitizer build of the service, leaks with the module's code on their
    // stack pass, so that one of the service's own still fails the run; the
    // full unwinder follows stacks through the module, which is built
    // without frame pointers.
    const suppressions = join(work.dir, 'lsan-suppressions');
    writeFileSync(suppressions, 'leak:libpkcs11_sw.so\nleak:libopencryptoki.so\n');
    const lsan = [process.env.LSAN_OPTIONS, `suppressions=${suppressions}`, 'print_suppressions=0',
      'fast_unwind_on_malloc=0']
      .filter(Boolean).join(':');
    service = await startService({ env: { P11FORWARD_MODULE: OCK, P11FORWARD_PIN: PIN, LSAN_OPTIONS: lsan } });
    page = pageClient(service, 'ock');
    for (const [name, pid] of [[P11FORWARD, PID.forward], [OCK, PID.ock]]) {
      assert.deepEqual(await page.invoke({ pcode: 0, name, type: 4 }), { code: 0, pcode: 0, pid }, name);
    }
    // The forwarding module's session logs the user in.
    assert.equal((await page.invoke({ pcode: 5, pid: PID.forward, query: {} })).code, 0);
  });

  after(async () => {
    try {
      await service?.stop();
    } finally {
      work?.remove();
      if (startedPid) {
        process.kill(startedPid, 'SIGTERM');
        await until('pkcsslotd did not end', () => !daemonPid());
      }
      if (setUp) {
        // The token was unset or a killed run's: unset again, with the
        // module's shared cache of its objects.
        for (const e of readdirSync(SWTOK)) if (e !== 'TOK_OBJ') rmSync(join(SWTOK, e), { recursive: true, force: true });
        for (const e of readdirSync(join(SWTOK, 'TOK_OBJ'))) rmSync(join(SWTOK, 'TOK_OBJ', e), { force: true });
        rmSync('/dev/shm/var.lib.opencryptoki.swtok', { force: true });
      }
      // Deepest first; what was there before stays as it was.
      const made = [...footprint()].filter((p) => !found.has(p)).sort((a, b) => b.length - a.length);
      for (const p of made) rmSync(p, { recursive: true, force: true });
    }
  });

  const skipForeign = (t) => {
    if (foreign) t.skip(foreign);
    return Boolean(foreign);
  };

  test('the token lacks CKM_SHA256_RSA_PKCS and has CKM_RSA_PKCS and CKM_SHA1_RSA_PKCS', (t) => {
    if (skipForeign(t)) return;
    const mechs = run('pkcs11-tool', ['--module', OCK, '--slot', slot, '-M']).toString();
    const has = (name) => new RegExp(`^\\s*${name},`, 'm').test(mechs);
    assert.deepEqual({ 'RSA-PKCS': has('RSA-PKCS'), 'SHA1-RSA-PKCS': has('SHA1-RSA-PKCS'),
      'SHA256-RSA-PKCS': has('SHA256-RSA-PKCS') },
    { 'RSA-PKCS': true, 'SHA1-RSA-PKCS': true, 'SHA256-RSA-PKCS': false }, mechs);
  });

  test('lists what pkcs11-tool lists, exports, selects and details it', async (t) => {
    if (skipForeign(t)) return;
    const r = runStatus('pkcs11-tool', ['--module', OCK, '--slot', slot, '--list-objects', '--type', 'cert']);
    assert.equal(r.status, 0, r.out);
    const toolSerials = [...r.out.matchAll(/serial:\s+([0-9A-Fa-f]+)/g)].map((m) => m[1].toUpperCase());

    const list = await page.invoke({ pcode: 5, pid: PID.ock, query: {} });
    assert.equal(list.code, 0, JSON.stringify(list).slice(0, 300));
    assert.deepEqual(list.certlist, [{ certid: 0, name: SUBJECT_CN, pub: certDer.toString('base64') }]);
    assert.deepEqual([new crypto.X509Certificate(certDer).serialNumber.replace(/^0+(?=.)/, '')],
      toolSerials.map((s) => s.replace(/^0+(?=.)/, '')));

    const exported = await page.invoke({ pcode: 3, pid: PID.ock, certid: 0 });
    assert.equal(exported.code, 0);
    assert.equal(Buffer.from(exported.data, 'base64').toString(), certDer.toString('base64'));
    assert.equal((await page.invoke({ pcode: 6, pid: PID.ock, type: 1, certid: 0 })).code, 0);
    const info = await page.invoke({ ccode: 0, pid: PID.ock });
    assert.equal(info.code, 1, JSON.stringify(info));
    assert.equal(info.certinfo.pub, certDer.toString('base64'));
    assert.equal(info.certinfo.cn, SUBJECT_CN);
    assert.equal(info.certinfo.o, 'Wire');
  });

  describe('signs in each form, checked by OpenSSL', () => {
    const message = Buffer.from('signed on a token without SHA256-RSA-PKCS\n');
    const cases = [
      { flags: 0x26, form: 'raw', md: 'sha256' },
      { flags: 0x20, form: 'raw', md: 'sha1' },
      { flags: 0x06, form: 'attached', md: 'sha256' },
      { flags: 0x16, form: 'detached', md: 'sha256' },
      { flags: 0x00, form: 'attached', md: 'sha1' },
    ];
    for (const { flags, form, md } of cases) {
      test(`flags 0x${flags.toString(16)} (${form}, ${md})`, async (t) => {
        if (skipForeign(t)) return;
        assert.equal((await page.invoke({ pcode: 5, pid: PID.ock, query: {} })).code, 0);
        assert.equal((await page.invoke({ pcode: 6, pid: PID.ock, type: 1, certid: 0 })).code, 0);
        const r = await page.invoke({ ccode: 1, pid: PID.ock, sign: message.toString('base64'), flags });
        assert.equal(r.code, 0, JSON.stringify(r));
        const signed = Buffer.from(r.signed, 'base64');
        const file = (name, data) => {
          const f = join(work.dir, `${name}-${flags}`);
          writeFileSync(f, data);
          return f;
        };

        if (form === 'raw') {
          // PKCS#1 v1.5 is deterministic: OpenSSL with the same key gives the same bytes.
          const expected = openssl(['dgst', `-${md}`, '-sign', keyFile, file('msg', message)]);
          assert.equal(signed.toString('hex'), expected.toString('hex'));
          const pub = file('pub', certPubPem(work.dir, certDer));
          const v = runStatus('openssl', ['dgst', `-${md}`, '-verify', pub, '-signature', file('sig', signed),
            file('msg', message)]);
          assert.match(v.out, /Verified OK/, v.out);
        } else {
          const p = parseSignedData(signed);
          assert.equal(p.digestAlg, OID[md]);
          const v = opensslCmsVerify(work.dir, signed, form === 'detached' ? message : undefined);
          assert.ok(v.ok, v.out);
          if (form === 'attached') assert.deepEqual(p.content, message);
        }
        const { certinfo } = await page.invoke({ ccode: 0, pid: PID.ock });
        const withMsg = form === 'attached' ? {} : { msg: message.toString('base64') };
        assert.deepEqual(await page.invoke({ ccode: 2, pid: PID.ock, signed: r.signed, flags, ...withMsg }),
          verifiedBySelected(work.dir, PID.ock, certinfo));
      });
    }
  });
});
