// The demo page in Debian's Firefox ESR, headless, over WebDriver BiDi,
// against a real service and a fresh demo token. Firefox trusts the
// service's root only because tools/trust-root.sh put it into the profile
// Firefox made for itself (see firefox.mjs). Screenshots of each step go to
// $VAULTLINE_ARTIFACTS/firefox, else test-artifacts/firefox in the build
// directory ($VAULTLINE_BUILD_DIR, default build/).

import assert from 'node:assert/strict';
import https from 'node:https';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startService } from '../wire/service.mjs';
import {
  makeSkfDemo, opensslCmsVerify, parseSignedData, run, SOFTSKF_LIB, SOFTSKF_TOOL, tempDir,
} from '../wire/tokens.mjs';
import { launchFirefox, makeTrustingProfile } from './firefox.mjs';
import { demoSteps, HASH, LIB_TYPE, PAGE, SIGN_KIND } from './firefox-page.mjs';
import { startWebServer } from './webserver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const build = process.env.VAULTLINE_BUILD_DIR ?? join(repo, 'build');
const shots = join(process.env.VAULTLINE_ARTIFACTS || join(build, 'test-artifacts'), 'firefox');

const OID_PKCS7_SIGNED = '2a864886f70d010702'; // 1.2.840.113549.1.7.2
const OID_GMT0010_SIGNED = '2a811ccf550601040202'; // 1.2.156.10197.6.1.4.2.2
const TEXT = 'Firefox test: 签名 text from the demo page';
const SM2_CN = '测试用户';
const RSA_CN = 'Vaultline Demo User';

let token;
let home;
let trust;
let profile; // the profile Firefox runs with
let service;
let web;
let browser;
let page;
let untrusted;
// The page's steps (firefox-page.mjs), bound to the page in before().
let text, value, status, act, click, pick, fill, sign;
const pageErrors = [];
const serials = {}; // OU of each demo certificate -> serial number

before(async () => {
  token = makeSkfDemo();
  for (const m of run(SOFTSKF_TOOL, ['list'], { env: token.env }).toString().matchAll(/OU=([^,]+),.*serial=([0-9A-F]+)/g)) {
    serials[m[1]] = m[2];
  }
  home = tempDir('firefox-home');
  mkdirSync(shots, { recursive: true });
  ({ trust, profile } = makeTrustingProfile(home.dir));

  // An https server on loopback whose certificate no root in the profile vouches for.
  const key = join(home.dir, 'untrusted-key.pem');
  const cert = join(home.dir, 'untrusted-cert.pem');
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert]);
  untrusted = https.createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => res.end('ok'));
  await new Promise((ok) => { untrusted.listen(0, '127.0.0.1', ok); });

  service = await startService({ env: token.env });
  web = await startWebServer({ library: SOFTSKF_LIB });
  browser = await launchFirefox({ home: home.dir, profile });
  page = (await browser.pages())[0] ?? await browser.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  ({ text, value, status, act, click, pick, fill, sign } = demoSteps(page));
});

after(async () => {
  try {
    await browser?.close();
    await new Promise((ok) => { if (untrusted) untrusted.close(ok); else ok(); });
    await web?.stop();
    await service?.stop();
  } finally {
    token?.remove();
    home?.remove();
  }
});

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
test('Firefox made its own profile and the trust script trusted the root in it', () => {
  assert.ok(profile.startsWith(`${home.dir}/`), profile);
  assert.ok(trust.split('\n').includes(`trusted in ${profile}`), trust);
});

test('the page reaches the service over https and nothing else whose certificate is not trusted', async () => {
  await page.goto(PAGE.url(web.url, service.port4));
  const s = await status(PAGE.serviceStatus);
  assert.ok(s.ok, s.text);
  assert.match(await text(PAGE.version), /^\d+\.\d+\.\d+\.\d+$/);
  assert.equal(await text(PAGE.listener), `https://127.0.0.1:${service.port4}/`);
  assert.equal(await value(PAGE.libPath), SOFTSKF_LIB, 'the run command\'s library is offered');
  await shot('01-service');

  // Certificate checking is on: the same fetch from the page reaches the
  // service and fails against a loopback server with a self-made certificate.
  const reach = (url) => page.evaluate(
    (u) => fetch(u, { mode: 'no-cors', cache: 'no-store' }).then(() => 'reached', (e) => `failed: ${e.name}`), url);
  for (const [url, want] of [
    [`https://127.0.0.1:${service.port4}/`, 'reached'],
    [`https://127.0.0.1:${untrusted.address().port}/`, 'failed: TypeError'],
  ]) {
    assert.equal(await reach(url), want, url);
  }

  // Looking again answers the same.
  assert.equal((await act(PAGE.serviceStatus, click(PAGE.connect))).ok, true);
});

test('a library that cannot be loaded is reported with its code in words', async () => {
  await fill(PAGE.libPath, '/nonexistent/libnotatoken.so');
  await page.select(PAGE.libType, LIB_TYPE.skf);
  const s = await act(PAGE.openStatus, click(PAGE.open));
  assert.equal(s.ok, false);
  assert.match(s.text, /^This token software could not be opened: the file is missing, is not an SKF device library, or is not allowed/);
  assert.match(await text(PAGE.detail(PAGE.openStatus)), /code 2, the token library could not be loaded or used/);
  await shot('02-open-error');
});

test('opening the demo token lists its certificates and selects the first', async () => {
  await fill(PAGE.libPath, SOFTSKF_LIB);
  const opened = await act(PAGE.openStatus, click(PAGE.open));
  assert.ok(opened.ok, opened.text);
  assert.deepEqual(await status(PAGE.listStatus), { text: '2 certificate(s)', ok: true });
  const rows = await page.$$eval(PAGE.certRows,
    (trs) => trs.map((tr) => [...tr.cells].slice(1).map((td) => td.textContent)));
  assert.ok(serials['SM2 Signing'] && serials['RSA Signing'], JSON.stringify(serials));
  assert.deepEqual(rows, [
    [SM2_CN, 'Vaultline Demo', 'SM2 Signing', 'CN', '', serials['SM2 Signing'], 'SM2'],
    [RSA_CN, 'Vaultline Demo', 'RSA Signing', 'CN', 'demo@vaultline.example', serials['RSA Signing'], 'RSA'],
  ]);
  assert.deepEqual(await status(PAGE.detailsStatus), { text: `selected ${SM2_CN}`, ok: true });

  // Listing again gives the same rows, and the first is selected again.
  assert.deepEqual(await act(PAGE.listStatus, click(PAGE.list)), { text: '2 certificate(s)', ok: true });
  await page.waitForSelector(PAGE.certPicked);
  assert.equal(await page.$eval(PAGE.certPicked, (el) => el.getAttribute('aria-label')), `select ${SM2_CN}`);
  await shot('03-certificates');
});

// Each case selects a certificate in the table, signs the text through the
// sign form and checks the message the page shows: its type and content,
// and for PKCS#7 OpenSSL's verdict; then the page verifies it.
const SIGNINGS = [
  { name: 'the SM2 certificate signs attached GM/T 0010 signed data', cn: SM2_CN, kind: 'attached',
    hash: HASH.sm3, oid: OID_GMT0010_SIGNED, shot: '04-sm2-gmt0010-attached' },
  { name: 'the SM2 certificate signs detached GM/T 0010 signed data', cn: SM2_CN, kind: 'detached',
    hash: HASH.sm3, oid: OID_GMT0010_SIGNED, shot: '05-sm2-gmt0010-detached' },
  { name: 'the RSA certificate signs an attached PKCS#7 message that OpenSSL verifies', cn: RSA_CN, kind: 'attached',
    hash: HASH.sha256, oid: OID_PKCS7_SIGNED, openssl: true, shot: '06-rsa-pkcs7-attached' },
  { name: 'the RSA certificate signs a detached PKCS#7 message that OpenSSL verifies', cn: RSA_CN, kind: 'detached',
    hash: HASH.sha256, oid: OID_PKCS7_SIGNED, openssl: true, shot: '07-rsa-pkcs7-detached' },
];

for (const c of SIGNINGS) {
  test(c.name, async () => {
    assert.deepEqual(await pick(c.cn), { text: `selected ${c.cn}`, ok: true });
    await fill(PAGE.signText, TEXT);
    await page.select(PAGE.signKind, SIGN_KIND[c.kind]);
    assert.equal(await value(PAGE.signHash), c.hash, 'the page picks the hash that goes with the key');

    const { der, ...signed } = await sign();
    assert.ok(signed.ok, signed.text);
    const msg = parseSignedData(der);
    assert.equal(msg.contentTypeOid, c.oid);
    if (c.kind === 'attached') assert.equal(msg.content?.toString('utf8'), TEXT);
    else assert.equal(msg.content, null, 'detached: no content inside');
    if (c.openssl) {
      const cms = opensslCmsVerify(home.dir, der, c.kind === 'detached' ? Buffer.from(TEXT, 'utf8') : undefined);
      assert.ok(cms.ok, cms.out);
    }

    assert.deepEqual(await act(PAGE.verifyStatus, click(PAGE.verify)), { text: 'the signature verifies', ok: true });
    await shot(c.shot);
  });
}

test('a detached signature does not verify against other text', async () => {
  // Left by the last signing: the RSA certificate's detached PKCS#7 message.
  await fill(PAGE.signText, `${TEXT}!`);
  const s = await act(PAGE.verifyStatus, click(PAGE.verify));
  assert.equal(s.ok, false);
  assert.match(await text(PAGE.detail(PAGE.verifyStatus)), /code 3, the signature does not verify/);
  await shot('08-verify-other-text');
});

test('the page raised no script errors', () => {
  assert.deepEqual(pageErrors, []);
});
