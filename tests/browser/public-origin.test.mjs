// The demo page served from an origin Chromium counts as public, as a shop's
// site would be: https://shop.test (mapped to 127.0.0.1 by the resolver,
// its address space overridden to public), with a certificate made here and
// trusted in the test's own NSS database beside the service's root. From
// such an origin Chromium's Local Network Access permission gates every
// request to the service. Screenshots go where demo-page.test.mjs puts its.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { VaultlineClient } from '../../clients/js/src/index.js';
import { rootCa, startService } from '../wire/service.mjs';
import { makeSkfDemo, run, SOFTSKF_LIB, tempDir } from '../wire/tokens.mjs';
import { startShop, startWebServer } from './webserver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const CHROMIUM = process.env.VAULTLINE_CHROMIUM ?? '/usr/bin/chromium';
const build = process.env.VAULTLINE_BUILD_DIR ?? join(repo, 'build');
const shots = join(process.env.VAULTLINE_ARTIFACTS || join(build, 'test-artifacts'), 'browser');
const SITE = 'shop.test';

let chromium;
let token;
let home;
let service;
let web;
let shop;
let origin;
const contexts = [];

before(async () => {
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (err) {
    throw new Error(`playwright-core is not installed in tests/browser (run tools/install-deps.sh): ${err.message}`);
  }
  token = makeSkfDemo();
  home = tempDir('browser-public');
  mkdirSync(shots, { recursive: true });
  const nssdb = join(home.dir, '.pki/nssdb');
  run('sh', [join(repo, 'tools/trust-root.sh'), 'install', '--nssdb', nssdb], { env: { HOME: home.dir } });
  const key = join(home.dir, 'shop-key.pem');
  const cert = join(home.dir, 'shop-cert.pem');
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-keyout', key, '-out', cert, '-subj', `/CN=${SITE}`, '-addext', `subjectAltName=DNS:${SITE}`,
    '-addext', 'basicConstraints=critical,CA:FALSE', '-addext', 'extendedKeyUsage=serverAuth']);
  run('certutil', ['-d', `sql:${nssdb}`, '-A', '-t', 'P,,', '-n', SITE, '-i', cert]);

  service = await startService({ env: token.env });
  web = await startWebServer({ library: SOFTSKF_LIB });
  shop = await startShop(readFileSync(key), readFileSync(cert), web.url);
  origin = `https://${SITE}:${shop.address().port}`;
});

after(async () => {
  try {
    for (const c of contexts) await c.close();
    shop?.close();
    await web?.stop();
    await service?.stop();
  } finally {
    token?.remove();
    home?.remove();
  }
});

/** A fresh browser profile whose Chromium sees the shop as a public site. */
async function browse(name) {
  const context = await chromium.launchPersistentContext(join(home.dir, `profile-${name}`), {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=MAP ${SITE} 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${shop.address().port}=public`],
    env: { ...process.env, HOME: home.dir },
    viewport: { width: 1280, height: 900 },
  });
  contexts.push(context);
  const page = context.pages()[0] ?? await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  const toService = [];
  page.on('request', (r) => {
    if (new URL(r.url()).hostname === '127.0.0.1') toService.push({ method: r.method(), type: r.resourceType(), url: r.url() });
  });
  return { context, page, errors, toService };
}

/** The status line of a step once it has settled (not working, not waiting for the person): {text, ok}. */
async function status(page, id) {
  await page.waitForFunction((el) => el.textContent !== '' && el.textContent !== 'working…'
    && !el.classList.contains('wait'), await page.$(`#${id}`), { timeout: 30000 });
  return page.$eval(`#${id}`, (el) => ({ text: el.textContent, ok: el.classList.contains('ok') }));
}

/** Records every state the service's status line goes through, from the page's first moment. */
async function recordServiceStatus(page) {
  await page.addInitScript(() => {
    window.statusLog = [];
    document.addEventListener('DOMContentLoaded', () => {
      const el = document.getElementById('service-status');
      new MutationObserver(() => window.statusLog.push({ text: el.textContent, state: el.className }))
        .observe(el, { childList: true, subtree: true, characterData: true, attributes: true });
    });
  });
  return () => page.evaluate(() => window.statusLog);
}

/** The words a person needs once the site is blocked, the code behind them on demand. */
async function assertRefusedInWords(page) {
  const s = await status(page, 'service-status');
  assert.equal(s.ok, false);
  assert.match(s.text, /^Your browser blocks this site from reaching the signing service on this computer\. To allow it: /);
  assert.match(s.text, /“Local network access”/);
  assert.match(s.text, /to Allow, then reload the page\.$/);
  assert.match(await page.textContent('#service-status-detail'), /PERMISSION_DENIED/);
}

async function signAndVerify(page) {
  await page.selectOption('#sign-kind', '0');
  await page.click('#sign-button');
  const signed = await status(page, 'sign-status');
  assert.ok(signed.ok, signed.text);
  assert.ok((await page.inputValue('#signed')).length > 100);
  await page.click('#verify');
  assert.deepEqual(await status(page, 'verify-status'), { text: 'the signature verifies', ok: true });
}

test('permission granted: the page signs and verifies over POST and over JSONP', async () => {
  const { context, page, errors, toService } = await browse('granted');
  await context.grantPermissions(['local-network-access'], { origin });
  await page.goto(`${origin}/?port=${service.port4}`);
  assert.equal(await page.evaluate(() => navigator.permissions.query({ name: 'loopback-network' }).then((s) => s.state)), 'granted');
  const s = await status(page, 'service-status');
  assert.deepEqual(s, { text: `the service answered on port ${service.port4}`, ok: true });

  await page.click('#open');
  assert.ok((await status(page, 'open-status')).ok);
  assert.deepEqual(await status(page, 'list-status'), { text: '2 certificate(s)', ok: true });
  assert.deepEqual(await status(page, 'details-status'), { text: 'selected 测试用户', ok: true });
  await signAndVerify(page);
  assert.ok(toService.some((r) => r.method === 'POST' && r.type === 'fetch'), JSON.stringify(toService));
  assert.ok(!toService.some((r) => r.type === 'script'), 'no JSONP yet');
  await page.screenshot({ path: join(shots, 'public-01-granted-post.png'), fullPage: true });

  // The same session over the other form: the opened token and selection stay.
  await page.selectOption('#transport', 'jsonp');
  assert.deepEqual(await status(page, 'service-status'), { text: `the service answered on port ${service.port4}`, ok: true });
  const before = toService.length;
  await signAndVerify(page);
  const jsonp = toService.slice(before);
  assert.ok(jsonp.length >= 2 && jsonp.every((r) => r.method === 'GET' && r.type === 'script' && r.url.includes('jsoncallback=')),
    JSON.stringify(jsonp));
  await page.screenshot({ path: join(shots, 'public-02-granted-jsonp.png'), fullPage: true });
  assert.deepEqual(errors, []);
});

test('permission denied: the page says how to allow the site again, and sends nothing', async () => {
  const { context, page, errors, toService } = await browse('denied');
  const cdp = await context.newCDPSession(page);
  // As a person's Block does: every name Chromium keeps the permission under.
  for (const name of ['local-network-access', 'local-network', 'loopback-network']) {
    await cdp.send('Browser.setPermission', { permission: { name }, setting: 'denied', origin });
  }
  await page.goto(`${origin}/?port=${service.port4}`);
  await assertRefusedInWords(page);
  assert.deepEqual(toService, [], 'a denied page opens no request to the service');
  await page.screenshot({ path: join(shots, 'public-03-denied.png'), fullPage: true });
  assert.deepEqual(errors, []);
});

/**
 * A page left undecided, watched from the start of its load until Chromium
 * is seen holding a connection to the service or the page has settled.
 * Returns what browse() does, the status log and the `ss` line of the held
 * connection ('' when Chromium opened none).
 */
async function undecidedPage(name) {
  const b = await browse(name);
  const log = await recordServiceStatus(b.page);
  let settled = false;
  const loaded = b.page.goto(`${origin}/?port=${service.port4}`)
    .then(() => b.page.waitForFunction(() => {
      const el = document.querySelector('#service-status');
      return el.textContent !== '' && el.textContent !== 'working…' && !el.classList.contains('wait');
    }, null, { timeout: 30000 }))
    .finally(() => { settled = true; });
  const heldNow = () => run('ss', ['-Htnp', 'state', 'established', 'dst', `127.0.0.1:${service.port4}`]).toString();
  let held = '';
  while (!settled && !/chrom/.test(held)) {
    held = heldNow();
    await new Promise((r) => { setTimeout(r, 50); });
  }
  // A connection opened just before the page settled stays open: one last look.
  if (!/chrom/.test(held)) held = heldNow();
  return { ...b, log, loaded, held };
}

test('no decision given: another client is served while Chromium holds its connection', async (t) => {
  // Headless Chromium cannot show the prompt; it answers it with a denial by
  // itself. Mostly it has opened its TCP and TLS connection to the service
  // by then and leaves it idle, as it does while a real prompt is on
  // screen; the service must not make everyone else wait behind it. Now and
  // then (5 loads in 40 here) it decides before connecting: such a
  // load is tried again in a fresh profile, three times at most.
  const node = new VaultlineClient({ port: service.port4, ca: rootCa() });
  let u;
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    u = await undecidedPage(`undecided-${attempt}`);
    if (/chrom/.test(u.held)) break;
    await u.loaded;
    t.diagnostic(`load ${attempt}: Chromium decided without connecting to the service`);
  }
  const { page, errors, toService, log, loaded, held } = u;
  assert.match(held, /chrom/, `Chromium holds no connection to the service:\n${held}`);
  const started = performance.now();
  const r = await node.version();
  const ms = performance.now() - started;
  assert.equal(r.code, 0);
  t.diagnostic(`Node client answered in ${ms.toFixed(1)} ms while Chromium held: ${held.trim()}`);
  await loaded;
  await page.waitForFunction(() => document.querySelector('#service-status').textContent !== '');

  // While the browser asks (here: until it decides alone), the page says so.
  const asking = (await log()).filter((e) => e.state.includes('wait'));
  assert.ok(asking.some((e) => /^Your browser is asking whether this page may reach the signing service on this computer\. Choose “Allow”/.test(e.text)),
    JSON.stringify(await log()));
  await assertRefusedInWords(page);
  assert.ok(toService.length >= 1, 'the page did try the service');
  await page.screenshot({ path: join(shots, 'public-04-undecided.png'), fullPage: true });
  assert.deepEqual(errors, []);
  // A service that waited for that connection would answer after its 10 s
  // handshake limit; one that does not answers at once (176 ms at worst seen
  // on a loaded 2-core machine with Chromium busy, which a 150 ms bound failed).
  assert.ok(ms < 2000, `the Node client waited ${ms.toFixed(0)} ms behind the page's idle connection`);
});
