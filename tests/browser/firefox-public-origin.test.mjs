// The demo page in Firefox ESR served from an origin Firefox counts as
// public, as a shop's site would be: https://shop.test, resolved to
// 127.0.0.1 by Firefox's own resolver settings, its address space
// overridden to public, with a certificate from a CA made here and trusted
// in the profile beside the service's root. From such an origin Firefox holds every
// request to the service until the person answers its "loopback-network"
// permission prompt. Screenshots go where firefox-demo.test.mjs puts its.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startService } from '../wire/service.mjs';
import { makeSkfDemo, parseSignedData, run, SOFTSKF_LIB, tempDir } from '../wire/tokens.mjs';
import { launchFirefox, makeTrustingProfile } from './firefox.mjs';
import { demoSteps, PAGE, SIGN_KIND } from './firefox-page.mjs';
import { startShop, startWebServer } from './webserver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const build = process.env.VAULTLINE_BUILD_DIR ?? join(repo, 'build');
const shots = join(process.env.VAULTLINE_ARTIFACTS || join(build, 'test-artifacts'), 'firefox');
const SITE = 'shop.test';
// What the page asks the browser about, and what Firefox keeps the answer under.
const PERMISSION = 'loopback-network';

let token;
let home;
let service;
let web;
let shop;
let origin;
let browser;
let page;
let steps;
const pageErrors = [];
const toService = []; // requests the page made to the service: {method, url}

before(async () => {
  token = makeSkfDemo();
  home = tempDir('firefox-public');
  mkdirSync(shots, { recursive: true });
  const { profile } = makeTrustingProfile(home.dir);

  // The shop's certificate comes from a CA made here that stands in for a
  // public one, trusted for web sites in the profile. (Firefox refuses a
  // self-signed site certificate even when it is trusted.)
  const f = (name) => join(home.dir, name);
  writeFileSync(f('shop.ext'), `subjectAltName=DNS:${SITE}\nbasicConstraints=critical,CA:FALSE\n`
    + 'extendedKeyUsage=serverAuth\n');
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-keyout', f('shop-ca-key.pem'), '-out', f('shop-ca.pem'), '-subj', '/CN=Shop Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  run('openssl', ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', f('shop-key.pem'), '-out', f('shop.csr'), '-subj', `/CN=${SITE}`]);
  run('openssl', ['x509', '-req', '-in', f('shop.csr'), '-CA', f('shop-ca.pem'), '-CAkey', f('shop-ca-key.pem'),
    '-CAcreateserial', '-days', '2', '-extfile', f('shop.ext'), '-out', f('shop-cert.pem')]);
  run('certutil', ['-d', `sql:${profile}`, '-A', '-t', 'C,,', '-n', 'Shop Test CA', '-i', f('shop-ca.pem')]);

  service = await startService({ env: token.env });
  web = await startWebServer({ library: SOFTSKF_LIB });
  shop = await startShop(readFileSync(f('shop-key.pem')), readFileSync(f('shop-cert.pem')), web.url);
  origin = `https://${SITE}:${shop.address().port}`;
  browser = await launchFirefox({
    home: home.dir,
    profile,
    prefs: {
      'network.dns.forceResolve': '127.0.0.1',
      'network.lna.address_space.public.override': `127.0.0.1:${shop.address().port}`,
    },
  });
  page = (await browser.pages())[0] ?? await browser.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('request', (r) => {
    if (new URL(r.url()).port === String(service.port4)) toService.push({ method: r.method(), url: r.url() });
  });
  steps = demoSteps(page);
});

after(async () => {
  try {
    await browser?.close();
    await new Promise((ok) => { if (shop) shop.close(ok); else ok(); });
    await web?.stop();
    await service?.stop();
  } finally {
    token?.remove();
    home?.remove();
  }
});

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
const permissionState = () => page.evaluate((name) => navigator.permissions.query({ name }).then((s) => s.state),
  PERMISSION);
const setPermission = (state) => page.browserContext().setPermission(origin, { permission: { name: PERMISSION }, state });

test('no decision yet: the page says it is asking, and Firefox holds its requests', async (t) => {
  await page.goto(PAGE.url(origin, service.port4));
  assert.equal(await permissionState(), 'prompt');
  await page.waitForFunction((sel, hint) => document.querySelector(sel).textContent.startsWith(hint),
    { timeout: 10000 }, PAGE.serviceStatus, PAGE.askingHint);
  // Nothing comes back while nobody answers the prompt.
  await new Promise((r) => { setTimeout(r, 1500); });
  assert.ok((await steps.text(PAGE.serviceStatus)).startsWith(PAGE.askingHint));
  assert.equal(await steps.text(PAGE.version), '—');
  const held = run('ss', ['-Htnp', 'state', 'established', 'dst', `127.0.0.1:${service.port4}`]).toString().trim();
  t.diagnostic(`connections to the service while the prompt waits: ${held || 'none'}`);
  await shot('public-01-asking');
});

test('permission denied: the page says how to allow the site again, and sends nothing', async () => {
  await setPermission('denied');
  toService.length = 0;
  await page.goto(PAGE.url(origin, service.port4));
  assert.equal(await permissionState(), 'denied');
  const s = await steps.status(PAGE.serviceStatus);
  assert.equal(s.ok, false);
  assert.match(s.text, /Firefox: “Access other apps and services on this device”\) to Allow, then reload the page\.$/);
  assert.match(await steps.text(PAGE.detail(PAGE.serviceStatus)), /PERMISSION_DENIED/);
  assert.deepEqual(toService, [], 'a denied page opens no request to the service');
  await shot('public-02-denied');
});

test('permission granted: the page opens the token, signs and verifies', async () => {
  await setPermission('granted');
  toService.length = 0;
  await page.goto(PAGE.url(origin, service.port4));
  assert.equal(await permissionState(), 'granted');
  assert.deepEqual(await steps.status(PAGE.serviceStatus),
    { text: `the service answered on port ${service.port4}`, ok: true });

  const opened = await steps.act(PAGE.openStatus, steps.click(PAGE.open));
  assert.ok(opened.ok, opened.text);
  assert.deepEqual(await steps.status(PAGE.listStatus), { text: '2 certificate(s)', ok: true });
  await page.select(PAGE.signKind, SIGN_KIND.attached);
  const { der, ...signed } = await steps.sign();
  assert.ok(signed.ok, signed.text);
  assert.ok(parseSignedData(der).content.length > 0, 'attached: the text is inside');
  assert.deepEqual(await steps.act(PAGE.verifyStatus, steps.click(PAGE.verify)),
    { text: 'the signature verifies', ok: true });
  assert.ok(toService.some((r) => r.method === 'POST'), JSON.stringify(toService));
  await shot('public-03-granted');
});

test('the page raised no script errors', () => {
  assert.deepEqual(pageErrors, []);
});
