// The demo page in Debian's Chromium, headless, against a real service and a
// fresh demo token: the browser trusts the service's root through its NSS
// database, as a user's browser would after tools/trust-root.sh, and the page
// does everything through the page client. Screenshots of each step go to
// $VAULTLINE_ARTIFACTS/browser, else test-artifacts/browser in the build
// directory ($VAULTLINE_BUILD_DIR, default build/); layout-*.png show the
// whole page at three screen widths.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startService } from '../wire/service.mjs';
import {
  makeSkfDemo, opensslCmsVerify, parseSignedData, run, runStatus, SM2_ID, SOFTSKF_LIB, SOFTSKF_TOOL, tempDir,
} from '../wire/tokens.mjs';
import { startWebServer } from './webserver.mjs';
import { keyType } from '../../clients/web/keys.js';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const CHROMIUM = process.env.VAULTLINE_CHROMIUM ?? '/usr/bin/chromium';
const build = process.env.VAULTLINE_BUILD_DIR ?? join(repo, 'build');
const shots = join(process.env.VAULTLINE_ARTIFACTS || join(build, 'test-artifacts'), 'browser');

const OID_PKCS7_SIGNED = '2a864886f70d010702'; // 1.2.840.113549.1.7.2
const OID_GMT0010_SIGNED = '2a811ccf550601040202'; // 1.2.156.10197.6.1.4.2.2
const TEXT = 'Browser test: 签名 text from the demo page';

let chromium;
let token;
let home;
let service;
let web;
let context;
let page;
const others = []; // stops more browser profiles and servers at the end
const pageErrors = [];
const serials = {}; // OU of each demo certificate -> serial number

before(async () => {
  // Missing playwright-core is a failure of this test, never a skip.
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (err) {
    throw new Error(`playwright-core is not installed in tests/browser (run tools/install-deps.sh): ${err.message}`);
  }
  token = makeSkfDemo();
  for (const m of run(SOFTSKF_TOOL, ['list'], { env: token.env }).toString().matchAll(/OU=([^,]+),.*serial=([0-9A-F]+)/g)) {
    serials[m[1]] = m[2];
  }
  home = tempDir('browser-home');
  mkdirSync(shots, { recursive: true });

  // Chromium on Linux reads the user's trust settings from $HOME/.pki/nssdb.
  run('sh', [join(repo, 'tools/trust-root.sh'), 'install', '--nssdb', join(home.dir, '.pki/nssdb')],
    { env: { HOME: home.dir } });

  service = await startService({ env: token.env });
  web = await startWebServer({ library: SOFTSKF_LIB });
  ({ context, page } = await browse('profile', home.dir));
});

/** A Chromium profile; `userHome` decides which NSS database, so which roots, it trusts. */
async function browse(name, userHome) {
  const ctx = await chromium.launchPersistentContext(join(home.dir, name), {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    env: { ...process.env, HOME: userHome },
    viewport: { width: 1280, height: 900 },
  });
  const p = ctx.pages()[0] ?? await ctx.newPage();
  p.on('pageerror', (err) => pageErrors.push(err.message));
  return { context: ctx, page: p };
}

after(async () => {
  try {
    for (const stop of others.reverse()) await stop();
    await context?.close();
    await web?.stop();
    await service?.stop();
  } finally {
    token?.remove();
    home?.remove();
  }
});

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });

/** The status line of a step once it has settled: {text, ok}. */
async function status(id, on = page) {
  await on.waitForFunction((el) => el.textContent !== '' && el.textContent !== 'working…',
    await on.$(`#${id}`), { timeout: 30000 });
  return on.$eval(`#${id}`, (el) => ({ text: el.textContent, ok: el.classList.contains('ok') }));
}

/** The technical detail behind a status line ('' when there is none). */
const detail = (id, on = page) => on.$eval(`#${id}-detail`, (el) => (el.hidden ? '' : el.textContent));

/** The values a select offers, in order. */
const offered = (id) => page.$$eval(`#${id} option`, (os) => os.map((o) => o.value));

/** Key containers on the demo token, as its own tool lists them. */
const containers = () => run(SOFTSKF_TOOL, ['list'], { env: token.env }).toString().match(/^ {4}container /gm)?.length ?? 0;

/** Submits a form or clicks a button and waits for the step's status. */
async function act(selector, statusId) {
  await page.click(selector);
  return status(statusId);
}

test('the page shows the version and the listener that answered', async () => {
  // ?port: this test's service first, whichever port it got beside others' on the shared machine.
  await page.goto(`${web.url}?port=${service.port4}`);
  const s = await status('service-status');
  assert.ok(s.ok, s.text);
  assert.match(await page.textContent('#version'), /^\d+\.\d+\.\d+\.\d+$/);
  assert.equal(await page.textContent('#listener'), `https://127.0.0.1:${service.port4}/`);
  // The run command's library is offered by default.
  assert.equal(await page.inputValue('#lib-path'), SOFTSKF_LIB);
  await shot('01-service');
});

test('a library that cannot be loaded is reported with its code in words', async () => {
  await page.fill('#lib-path', '/nonexistent/libnotatoken.so');
  const s = await act('#open', 'open-status');
  assert.equal(s.ok, false);
  assert.match(s.text, /^This token software could not be opened: the file is missing, is not an SKF device library, or is not allowed/);
  assert.match(await detail('open-status'), /code 2, the token library could not be loaded or used/);
  await shot('02-open-error');
});

test('opening the demo token lists its certificates with subject fields and serial numbers', async () => {
  await page.fill('#lib-path', SOFTSKF_LIB);
  const s = await act('#open', 'open-status');
  assert.deepEqual(s, { text: 'the token software is open', ok: true });
  assert.match(await detail('open-status'), /^Technical details\s*provider index 0 \(code 0: success\)/);
  const listed = await status('list-status');
  assert.deepEqual(listed, { text: '2 certificate(s)', ok: true });
  const rows = await page.$$eval('#cert-table tbody tr',
    (trs) => trs.map((tr) => [...tr.cells].slice(1).map((td) => td.textContent)));
  assert.deepEqual(rows, [
    ['测试用户', 'Vaultline Demo', 'SM2 Signing', 'CN', '', serials['SM2 Signing'], 'SM2'],
    ['Vaultline Demo User', 'Vaultline Demo', 'RSA Signing', 'CN', 'demo@vaultline.example', serials['RSA Signing'], 'RSA'],
  ]);
  assert.ok(serials['SM2 Signing'] && serials['RSA Signing'], JSON.stringify(serials));
  // The first one is selected after the listing.
  assert.deepEqual(await status('details-status'), { text: 'selected 测试用户', ok: true });
  await shot('03-certificates');
});

test('the SM2 certificate signs GM/T 0010 signed data that verifies', async () => {
  await page.check('#cert-table input[aria-label="select 测试用户"]');
  assert.deepEqual(await status('details-status'), { text: 'selected 测试用户', ok: true });
  assert.match(await page.textContent('#cert-details'), /Unit\s*SM2 Signing/);
  await page.fill('#sign-text', TEXT);
  await page.selectOption('#sign-kind', '0');
  await page.selectOption('#sign-call', '0');
  assert.equal(await page.inputValue('#sign-hash'), '5', 'an SM2 certificate signs with SM3');
  assert.equal(await page.textContent('#flags'), '0x05');

  const signed = await act('#sign-button', 'sign-status');
  assert.ok(signed.ok, signed.text);
  const der = Buffer.from(await page.inputValue('#signed'), 'base64');
  const msg = parseSignedData(der);
  assert.equal(msg.contentTypeOid, OID_GMT0010_SIGNED);
  assert.equal(msg.content.toString('utf8'), TEXT);

  assert.deepEqual(await act('#verify', 'verify-status'), { text: 'the signature verifies', ok: true });
  assert.equal(msg.signature.length, 64, 'by default the signer carries r‖s');
  await shot('04-sm2-gmt0010-signed');

  // For other GM/T 0010 software: the signer carries SEQUENCE { r, s }.
  await page.check('#sign-der');
  assert.equal(await page.textContent('#flags'), '0x8005');
  const derSigned = await act('#sign-button', 'sign-status');
  assert.ok(derSigned.ok, derSigned.text);
  const sig = parseSignedData(Buffer.from(await page.inputValue('#signed'), 'base64')).signature;
  assert.equal(sig[0], 0x30, 'a DER SEQUENCE');
  assert.equal(sig.length, sig[1] + 2);
  assert.deepEqual(await act('#verify', 'verify-status'), { text: 'the signature verifies', ok: true });
  await page.uncheck('#sign-der');
});

test('the RSA certificate signs a detached PKCS#7 message that verifies, and not against other text', async () => {
  await page.check('#cert-table input[aria-label="select Vaultline Demo User"]');
  assert.deepEqual(await status('details-status'), { text: 'selected Vaultline Demo User', ok: true });
  await page.selectOption('#sign-kind', '16');
  assert.equal(await page.inputValue('#sign-hash'), '6', 'an RSA certificate signs with SHA-256');
  assert.ok(await page.isDisabled('#sign-der'), 'the DER signature choice is for SM2 only');
  assert.equal(await page.textContent('#flags'), '0x16');

  const signed = await act('#sign-button', 'sign-status');
  assert.ok(signed.ok, signed.text);
  const der = Buffer.from(await page.inputValue('#signed'), 'base64');
  const msg = parseSignedData(der);
  assert.equal(msg.contentTypeOid, OID_PKCS7_SIGNED);
  assert.equal(msg.content, null, 'detached: no content inside');
  const cms = opensslCmsVerify(home.dir, der, Buffer.from(TEXT, 'utf8'));
  assert.ok(cms.ok, cms.out);

  assert.deepEqual(await act('#verify', 'verify-status'), { text: 'the signature verifies', ok: true });
  await shot('05-rsa-pkcs7-signed');

  await page.fill('#sign-text', `${TEXT}!`);
  const other = await act('#verify', 'verify-status');
  assert.equal(other.ok, false);
  assert.match(other.text, /^The signature does not match: the text or the signature was changed/);
  assert.match(await detail('verify-status'), /code 3, the signature does not verify, flags 0x16/);
  await shot('06-rsa-verify-other-text');
});

test('only the hashes and token calls that sign with the selected key are offered, and each of them signs', async () => {
  // SM2 on an SKF token: SM3 only (any other value signs with RSA and fails);
  // RSA: SHA-256 (the SHA-1 and MD5 values make signatures that never verify there).
  const cases = [
    { cn: '测试用户', hashes: ['5'], calls: ['0', '8192', '16384'] },
    { cn: 'Vaultline Demo User', hashes: ['6'], calls: ['0'] },
  ];
  await page.fill('#sign-text', TEXT);
  for (const { cn, hashes, calls } of cases) {
    await page.check(`#cert-table input[aria-label="select ${cn}"]`);
    assert.deepEqual(await status('details-status'), { text: `selected ${cn}`, ok: true });
    assert.deepEqual(await offered('sign-hash'), hashes, cn);
    assert.deepEqual(await offered('sign-call'), calls, cn);
    for (const call of calls) {
      for (const form of ['0', '16', '32']) {
        await page.selectOption('#sign-call', call);
        await page.selectOption('#sign-kind', form);
        const f = `0x${(Number(hashes[0]) | Number(call) | Number(form)).toString(16).padStart(2, '0')}`;
        assert.equal(await page.textContent('#flags'), f);
        const signed = await act('#sign-button', 'sign-status');
        assert.ok(signed.ok, `${cn} ${f}: ${signed.text}`);
        assert.deepEqual(await act('#verify', 'verify-status'), { text: 'the signature verifies', ok: true }, `${cn} ${f}`);
      }
    }
  }
  await page.selectOption('#sign-call', '0');
  await page.selectOption('#sign-kind', '16');
});

test('the key type comes from the certificate\'s public key, whatever else the certificate holds', () => {
  const dir = home.dir;
  const ossl = (args) => run('openssl', args);
  const key = (name, alg) => {
    ossl(['genpkey', ...alg, '-out', join(dir, `${name}.key`)]);
    return join(dir, `${name}.key`);
  };
  const cert = (name, subjectKey, signer = subjectKey) => {
    const out = join(dir, `${name}.der`);
    if (signer === subjectKey) {
      ossl(['req', '-x509', '-new', '-key', subjectKey, '-subj', `/CN=${name}`, '-days', '1', '-outform', 'DER', '-out', out]);
    } else {
      const csr = join(dir, `${name}.csr`);
      const ca = join(dir, `${name}-ca.pem`);
      ossl(['req', '-x509', '-new', '-key', signer, '-subj', '/CN=ca', '-days', '1', '-out', ca]);
      ossl(['req', '-new', '-key', subjectKey, '-subj', `/CN=${name}`, '-out', csr]);
      ossl(['x509', '-req', '-in', csr, '-CA', ca, '-CAkey', signer, '-days', '1', '-outform', 'DER', '-out', out]);
    }
    return readFileSync(out);
  };
  const spki = (k) => run('openssl', ['pkey', '-in', k, '-pubout', '-outform', 'DER']);
  const rsa = key('rsa', ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:1024']);
  const sm2 = key('sm2', ['-algorithm', 'SM2']);
  const p256 = key('p256', ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256']);
  const sm2Cert = cert('sm2-self', sm2);
  const cases = [
    ['SM2 key, SM2 signature', sm2Cert, 'SM2'],
    ['SM2 key certified by an RSA CA', cert('sm2-by-rsa', sm2, rsa), 'SM2'],
    ['RSA key certified by an SM2 CA', cert('rsa-by-sm2', rsa, sm2), 'RSA'],
    ['P-256 key: an EC key that is not SM2', cert('p256', p256), 'EC'],
    ['bare SubjectPublicKeyInfo, SM2', spki(sm2), 'SM2'],
    ['bare SubjectPublicKeyInfo, RSA', spki(rsa), 'RSA'],
    ['certificate cut short', sm2Cert.subarray(0, 200), 'unknown'],
    ['not DER', Buffer.from('not a certificate'), 'unknown'],
  ];
  for (const [name, der, want] of cases) {
    assert.equal(keyType(new Uint8Array(der)), want, name);
    assert.equal(keyType(der.toString('base64')), want, `${name} (Base64)`);
  }
  assert.equal(keyType('%%%'), 'unknown', 'not Base64');
});

test('enrolment asks first in the page: cancel makes nothing on the token, confirm makes a key pair and a request', async () => {
  await page.fill('#enrol-cn', 'Browser Enrolment');
  await page.selectOption('#enrol-key', 'sm2');
  const before = containers();

  await page.click('#enrol-button');
  await page.waitForSelector('#enrol-confirm[open]');
  const question = await page.textContent('#enrol-confirm');
  assert.match(question, /A new SM2 key pair is made on the token, in a new key container/);
  assert.match(question, /“Browser Enrolment” of “Vaultline Demo”/);
  assert.ok(question.includes(`Token software: ${SOFTSKF_LIB}`), question);
  await shot('07-enrolment-question');
  await page.click('#enrol-cancel');
  assert.deepEqual(await status('enrol-status'), { text: 'cancelled: nothing was made on the token', ok: true });
  assert.equal(await page.$('#enrol-confirm[open]'), null);
  assert.equal(await page.textContent('#csr'), '');
  assert.equal(containers(), before, 'cancel left the token as it was');

  // Escape closes the question too, and is a no.
  await page.click('#enrol-button');
  await page.waitForSelector('#enrol-confirm[open]');
  await page.keyboard.press('Escape');
  assert.deepEqual(await status('enrol-status'), { text: 'cancelled: nothing was made on the token', ok: true });
  assert.equal(containers(), before, 'Escape left the token as it was');

  await page.click('#enrol-button');
  await page.waitForSelector('#enrol-confirm[open]');
  await page.click('#enrol-go');
  const s = await status('enrol-status');
  assert.deepEqual(s, { text: 'key pair made; the request is below', ok: true });
  assert.equal(containers(), before + 1, 'confirm made one new key container');
  const pem = await page.textContent('#csr');
  assert.match(pem, /^-----BEGIN CERTIFICATE REQUEST-----\n[A-Za-z0-9+/=\n]+-----END CERTIFICATE REQUEST-----\n?$/);
  const check = runStatus('openssl', ['req', '-verify', '-noout', '-subject', '-vfyopt', `distid:${SM2_ID}`], { input: pem });
  assert.match(check.out, /verify OK/, check.out);
  assert.match(check.out, /CN ?= ?Browser Enrolment/, check.out);
  await shot('07-enrolment');

  // The new key pair has no certificate yet: the selected certificate still
  // signs, and listing still shows the two certificates without an error.
  assert.equal(await page.textContent('#flags'), '0x16');
  await page.fill('#sign-text', TEXT);
  const signed = await act('#sign-button', 'sign-status');
  assert.ok(signed.ok, signed.text);
  assert.deepEqual(await act('#verify', 'verify-status'), { text: 'the signature verifies', ok: true });
  assert.deepEqual(await act('#list', 'list-status'), { text: '2 certificate(s)', ok: true });
  await page.waitForSelector('#cert-table input:checked');  // the page selects the first again
  assert.deepEqual(await status('details-status'), { text: 'selected 测试用户', ok: true });
  await shot('08-signed-after-enrolment');
});

test('the page fits every width from 360 px: no sideways scrolling, certificates as cards on narrow screens', async () => {
  await page.click('#sign-button');
  assert.ok((await status('sign-status')).ok);
  for (const width of [360, 390, 800, 1280]) {
    await page.setViewportSize({ width, height: 800 });
    const m = await page.evaluate(() => ({
      scroll: document.scrollingElement.scrollWidth,
      inner: window.innerWidth,
      // Anything reaching past the right edge, even inside a box that clips it.
      wide: [...document.querySelectorAll('main *')].filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5)
        .map((el) => el.id || el.tagName).slice(0, 5),
      cards: getComputedStyle(document.querySelector('#cert-table tbody tr')).display === 'block',
      tableBox: [document.querySelector('.table-box').scrollWidth, document.querySelector('.table-box').clientWidth],
    }));
    if (width <= 390) {
      assert.ok(m.scroll <= m.inner, `${width} px: the page is ${m.scroll} px wide`);
      assert.deepEqual(m.wide, [], `${width} px: past the right edge`);
      assert.ok(m.cards, `${width} px: certificates as cards`);
    } else {
      assert.ok(m.scroll <= m.inner, `${width} px: the page is ${m.scroll} px wide`);
      assert.ok(!m.cards, `${width} px: certificates as a table`);
      assert.ok(m.tableBox[0] <= m.tableBox[1], `${width} px: the table needs ${m.tableBox[0]} px of its box's ${m.tableBox[1]}`);
    }
    if (width !== 360) await page.screenshot({ path: join(shots, `layout-${width}.png`), fullPage: true });
  }
  // The enrolment question fits a phone screen too.
  await page.setViewportSize({ width: 360, height: 700 });
  const before = containers();
  await page.click('#enrol-button');
  await page.waitForSelector('#enrol-confirm[open]');
  const box = await page.$eval('#enrol-confirm', (d) => [d.getBoundingClientRect().left, d.getBoundingClientRect().right, innerWidth]);
  assert.ok(box[0] >= 0 && box[1] <= box[2], `the question spans ${box[0]}..${box[1]} of ${box[2]} px`);
  await page.screenshot({ path: join(shots, 'layout-360-question.png') });
  await page.click('#enrol-cancel');
  assert.deepEqual(await status('enrol-status'), { text: 'cancelled: nothing was made on the token', ok: true });
  assert.equal(containers(), before);
  await page.setViewportSize({ width: 1280, height: 900 });
});

/** A port nothing listens on (taken and given back at once). */
async function freePort() {
  const server = net.createServer();
  await new Promise((ok) => { server.listen(0, '127.0.0.1', ok); });
  const { port } = server.address();
  await new Promise((ok) => { server.close(ok); });
  return port;
}

test('a service that does not answer is explained in words: not running, or its certificate not trusted', async () => {
  // Not running: the page and its server's check look where nothing listens.
  const port = await freePort();
  const empty = await startWebServer({ library: SOFTSKF_LIB, args: ['--service-ports', `${port}-${port}`] });
  others.push(empty.stop);
  const p1 = await context.newPage();
  p1.on('pageerror', (err) => pageErrors.push(err.message));
  await p1.goto(empty.url);
  const down = await status('service-status', p1);
  assert.equal(down.ok, false);
  assert.match(down.text, /^The signing service is not running on this computer\. Start it, then press “Look again”\./);
  assert.match(down.text, /installed package: systemctl --user start vaultline/);
  assert.match(down.text, /source folder: sh tools\/run\.sh/);
  assert.doesNotMatch(down.text, /\d{4}/, 'no port number in the words');
  assert.match(await detail('service-status', p1), new RegExp(`${port}: NETWORK[\\s\\S]*${port} closed`));
  await p1.setViewportSize({ width: 390, height: 700 });
  await p1.screenshot({ path: join(shots, '09-not-running-390.png'), fullPage: true });
  await p1.close();

  // Not trusted: a browser whose NSS database lacks the service's root.
  const bare = tempDir('browser-untrusted');
  others.push(() => bare.remove());
  {
    const untrusting = await browse('profile-untrusted', bare.dir);
    others.push(() => untrusting.context.close());
    await untrusting.page.goto(`${web.url}?port=${service.port4}`);
    const s = await status('service-status', untrusting.page);
    assert.equal(s.ok, false);
    assert.match(s.text, /^The signing service is running \(port 54(2[6-9]|30)\), but this browser does not trust its certificate\. /);
    assert.match(s.text, /installed package: \/usr\/share\/vaultline\/trust-root\.sh install/);
    assert.match(s.text, /source folder: sh tools\/trust-root\.sh install/);
    assert.match(await detail('service-status', untrusting.page), new RegExp(`${service.port4} service`));
    await untrusting.page.screenshot({ path: join(shots, '10-not-trusted.png'), fullPage: true });
  }
});

test('the page raised no script errors', () => {
  assert.deepEqual(pageErrors, []);
});
