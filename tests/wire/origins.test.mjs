// The optional origin policy: a root-owned file listing the origins that
// may use the service. A POST is judged by its Origin, a JSONP GET by the
// origin of its Referer; anything else gets {"code":-3} and runs nothing.
// A file that others could have written is no policy at all. The file's
// place comes from VAULTLINE_ORIGINS_FILE here; the service needs root to
// see a root-owned file, which the test run has in CI.

import assert from 'node:assert/strict';
import { chmodSync, chownSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { encryptCommand } from '../../clients/js/src/index.js';
import { startService } from './service.mjs';
import { makeSkfDemo, SOFTSKF_LIB, tempDir } from './tokens.mjs';
import { exchange, expectedVersionText, parseReply, rawRequest } from './wire.mjs';

const asRoot = process.getuid?.() === 0;
const skip = asRoot ? false : 'needs root: the policy file must be owned by uid 0';

const SHOP = 'https://shop.example';
const SHOP_8443 = 'https://shop.example:8443';
const POLICY = `# pages allowed to sign\n\n${SHOP}\n  \n${SHOP_8443}\n`;
const VERSION = JSON.stringify({ code: 0, data: expectedVersionText() });
const REFUSED = '{"code":-3}';

let token;
before(() => { if (asRoot) token = makeSkfDemo(); });
after(() => token?.remove());

/** A service whose policy file is written (and prepared) before it starts. */
function withService(text, prepare = () => {}) {
  const ctx = {};
  before(async () => {
    ctx.dir = tempDir('origins');
    ctx.file = join(ctx.dir.dir, 'origins');
    writeFileSync(ctx.file, text, { mode: 0o644 });
    chmodSync(ctx.file, 0o644);
    prepare(ctx.file);
    ctx.service = await startService({ env: { ...token.env, VAULTLINE_ORIGINS_FILE: ctx.file } });
    ctx.where = { host: '127.0.0.1', port: ctx.service.port4 };
  });
  after(async () => {
    await ctx.service?.stop();
    ctx.dir?.remove();
  });
  return ctx;
}

const version = (session) => JSON.stringify({ interfacetype: 1, id: session });
const openCommand = (session) => JSON.stringify({ interfacetype: 0, id: session, data: { pcode: 0, name: SOFTSKF_LIB, type: 3 } });

function postFrom(ctx, headers, body) {
  return exchange(ctx.where, rawRequest('POST / HTTP/1.1', ['Host: 127.0.0.1', ...headers, `Content-Length: ${Buffer.byteLength(body)}`], body))
    .then(parseReply);
}

async function getFrom(ctx, headers, command) {
  const target = `/?jsoncallback=cb&str=${encodeURIComponent(await encryptCommand(command))}`;
  return parseReply(await exchange(ctx.where, rawRequest(`GET ${target} HTTP/1.1`, ['Host: 127.0.0.1', ...headers])));
}

/** A provider open that was refused did not run: a POST open from an allowed origin is the first. */
async function nothingRanIn(ctx, session) {
  const { body } = await postFrom(ctx, [`Origin: ${SHOP}`], openCommand(session));
  assert.equal(body, '{"code":0,"pcode":0,"pid":0}', `an open already ran in ${session}`);
}

describe('origin policy in force', { skip }, () => {
  const ctx = withService(POLICY);

  describe('POST by its Origin', () => {
    for (const origin of [SHOP, SHOP_8443]) {
      test(`allowed: ${origin}`, async () => {
        const { status, headers, body } = await postFrom(ctx, [`Origin: ${origin}`], version('allowed'));
        assert.equal(status, 'HTTP/1.1 200 OK');
        assert.equal(body, VERSION);
        assert.deepEqual(headers.get('access-control-allow-origin'), [origin]);
        assert.deepEqual(headers.get('vary'), ['Origin']);
      });
    }

    const refused = [
      ['another origin', ['Origin: https://evil.example']],
      ['an allowed name under another host', ['Origin: https://shop.example.evil.example']],
      ['another scheme', ['Origin: http://shop.example']],
      ['another port', ['Origin: https://shop.example:8444']],
      ['the opaque origin', ['Origin: null']],
      ['no Origin', []],
    ];
    for (const [i, [name, headers]] of refused.entries()) {
      test(`refused: ${name}`, async () => {
        const session = `post-refused-${i}`;
        const { status, body } = await postFrom(ctx, headers, openCommand(session));
        assert.equal(status, 'HTTP/1.1 200 OK');
        assert.equal(body, REFUSED);
        await nothingRanIn(ctx, session);
      });
    }
  });

  describe('JSONP GET by its Referer', () => {
    for (const referer of [`${SHOP}/checkout/pay.html?x=1#top`, `${SHOP_8443}/`, SHOP]) {
      test(`allowed: ${referer}`, async () => {
        const { status, headers, body } = await getFrom(ctx, [`Referer: ${referer}`], version('get-allowed'));
        assert.equal(status, 'HTTP/1.1 200 OK');
        assert.equal(body, `cb(${VERSION})`);
        assert.deepEqual(headers.get('content-type'), ['application/javascript']);
      });
    }

    const refused = [
      ['another origin', 'https://evil.example/page'],
      ['an allowed origin only in the path', `https://evil.example/${SHOP}/`],
      ['an allowed name as the user part', 'https://shop.example@evil.example/'],
      ['another port', 'https://shop.example:444/'],
      ['another scheme', 'http://shop.example/'],
    ];
    for (const [i, [name, referer]] of refused.entries()) {
      test(`refused: ${name}`, async () => {
        const session = `get-refused-${i}`;
        const { status, body } = await getFrom(ctx, [`Referer: ${referer}`], openCommand(session));
        assert.equal(status, 'HTTP/1.1 200 OK');
        assert.equal(body, `cb(${REFUSED})`);
        await nothingRanIn(ctx, session);
      });
    }

    test('refused: no Referer', async () => {
      const { body } = await getFrom(ctx, [], openCommand('get-no-referer'));
      assert.equal(body, `cb(${REFUSED})`);
      await nothingRanIn(ctx, 'get-no-referer');
    });
  });

  test('a preflight from an allowed origin echoes it', async () => {
    const reply = parseReply(await exchange(ctx.where, rawRequest('OPTIONS / HTTP/1.1', [
      'Host: 127.0.0.1', `Origin: ${SHOP}`, 'Access-Control-Request-Method: POST',
    ])));
    assert.equal(reply.status, 'HTTP/1.1 204 No Content');
    assert.deepEqual(reply.headers.get('access-control-allow-origin'), [SHOP]);
    assert.deepEqual(reply.headers.get('vary'), ['Origin']);
  });

  test('the file is read again when it changes', async () => {
    const NEW = 'https://new.example';
    const ask = async (origin) => (await postFrom(ctx, [`Origin: ${origin}`], version('reread'))).body;
    assert.equal(await ask(NEW), REFUSED);
    await sleep(20);
    writeFileSync(ctx.file, `${NEW}\n`); // adds one origin and drops the others
    assert.equal(await ask(NEW), VERSION);
    assert.equal(await ask(SHOP), REFUSED);
    await sleep(20);
    writeFileSync(ctx.file, POLICY);
    assert.equal(await ask(SHOP), VERSION);
    assert.equal(await ask(NEW), REFUSED);
  });
});

describe('a policy file others could have written is ignored', { skip }, () => {
  const cases = [
    ['owned by nobody', (file) => chownSync(file, 65534, 65534)],
    ['group-writable', (file) => chmodSync(file, 0o664)],
    ['writable by anyone', (file) => chmodSync(file, 0o646)],
  ];
  for (const [name, prepare] of cases) {
    describe(name, () => {
      const ctx = withService(POLICY, prepare);
      test('every origin is served, as with no policy', async () => {
        const post = await postFrom(ctx, ['Origin: https://evil.example'], version('ignored'));
        assert.equal(post.body, VERSION);
        assert.deepEqual(post.headers.get('access-control-allow-origin'), ['*']);
        assert.equal((await getFrom(ctx, [], version('ignored'))).body, `cb(${VERSION})`);
      });
    });
  }
});
