// HTTP rules of the listener: how headers are found (by name at the start
// of a line, any case, optional whitespace), the framing it refuses rather
// than guesses (Transfer-Encoding, two lengths), the Host it requires,
// CORS preflights, and the JSONP callback names it will write into a script.
// A refused request gets exactly the 400 reply and runs nothing; "runs
// nothing" is checked by opening a token library, which a second open in
// the same session reports as already open.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { encryptCommand } from '../../clients/js/src/index.js';
import { startService } from './service.mjs';
import { makeSkfDemo, SOFTSKF_LIB } from './tokens.mjs';
import {
  BAD_REQUEST, exchange, expectedVersionText, JSONP_HEAD, parseReply, POST_HEAD, postRequest, rawRequest,
} from './wire.mjs';

const VERSION_BODY = '{"interfacetype":1,"id":"rules"}';
const VERSION = JSON.stringify({ code: 0, data: expectedVersionText() });
const VERSION_REPLY = POST_HEAD + VERSION;
const LEN = `${VERSION_BODY.length}`;

let token;
let service;
let where;
before(async () => {
  token = makeSkfDemo();
  service = await startService({ env: token.env });
  where = { host: '127.0.0.1', port: service.port4 };
});
after(async () => {
  await service?.stop();
  token?.remove();
});

const openCommand = (session) => JSON.stringify({ interfacetype: 0, id: session, data: { pcode: 0, name: SOFTSKF_LIB, type: 3 } });
const OPENED = `${POST_HEAD}{"code":0,"pcode":0,"pid":0}`;
const ALREADY_OPEN = `${POST_HEAD}{"code":6,"pcode":0,"pid":0}`;

/** The provider open in `session` never ran before: the first POST open succeeds, a second says already open. */
async function nothingRanIn(session) {
  assert.equal(await exchange(where, postRequest(openCommand(session))), OPENED, `an open already ran in ${session}`);
  assert.equal(await exchange(where, postRequest(openCommand(session))), ALREADY_OPEN);
}

const post = (headers, body = VERSION_BODY) => rawRequest('POST / HTTP/1.1', headers, body);

describe('headers', () => {
  const served = [
    ['lower-case content-length', ['Host: 127.0.0.1', `content-length: ${LEN}`]],
    ['upper-case CONTENT-LENGTH and lower-case host', ['host: 127.0.0.1', `CONTENT-LENGTH: ${LEN}`]],
    ['Content-Length without a space', ['Host: 127.0.0.1', `Content-Length:${LEN}`]],
    ['Content-Length with spaces and tabs around the value', ['Host: 127.0.0.1', `Content-Length: \t ${LEN} \t `]],
    ['Host: localhost:5426', ['Host: localhost:5426', `Content-Length: ${LEN}`]],
    ['Host: localhost', ['Host: localhost', `Content-Length: ${LEN}`]],
    ['Host: 127.0.0.1', ['Host: 127.0.0.1', `Content-Length: ${LEN}`]],
    ['Host: 127.0.0.1 with the listener port', ['HOST: 127.0.0.1:PORT', `Content-Length: ${LEN}`]],
    ['Host: [::1]:5426', ['Host: [::1]:5426', `Content-Length: ${LEN}`]],
    ['Host: [::1]', ['Host: [::1]', `Content-Length: ${LEN}`]],
    ['"Content-Length: 999" inside another header\'s value', ['Host: 127.0.0.1', 'X-Note: sent with Content-Length: 999', `Content-Length: ${LEN}`]],
    ['Content-Type: application/json', ['Host: 127.0.0.1', 'Content-Type: application/json', `Content-Length: ${LEN}`]],
  ];
  for (const [name, headers] of served) {
    test(`served: ${name}`, async () => {
      const lines = headers.map((h) => h.replace('PORT', String(service.port4)));
      assert.equal(await exchange(where, post(lines)), VERSION_REPLY);
    });
  }

  const refused = [
    ['Transfer-Encoding: chunked', ['Host: 127.0.0.1', 'Transfer-Encoding: chunked'], `${VERSION_BODY.length.toString(16)}\r\n${VERSION_BODY}\r\n0\r\n\r\n`],
    ['Transfer-Encoding beside Content-Length', ['Host: 127.0.0.1', `Content-Length: ${LEN}`, 'transfer-encoding: identity']],
    ['two equal Content-Length', ['Host: 127.0.0.1', `Content-Length: ${LEN}`, `Content-Length: ${LEN}`]],
    ['two different Content-Length', ['Host: 127.0.0.1', `Content-Length: ${LEN}`, 'content-length: 5']],
    ['only "Content-Length: N" inside another header\'s value', ['Host: 127.0.0.1', `X-Note: Content-Length: ${LEN}`]],
    ['no Host', [`Content-Length: ${LEN}`]],
    ['"Host: 127.0.0.1" only inside another header\'s value', ['X-Forwarded: Host: 127.0.0.1', `Content-Length: ${LEN}`]],
    ['an empty Host', ['Host: ', `Content-Length: ${LEN}`]],
    ['Host: evil.example', ['Host: evil.example', `Content-Length: ${LEN}`]],
    ['Host: 127.0.0.1.evil.example', ['Host: 127.0.0.1.evil.example', `Content-Length: ${LEN}`]],
    ['Host: localhost.evil.example:5426', ['Host: localhost.evil.example:5426', `Content-Length: ${LEN}`]],
    ['Host: evil.example with 127.0.0.1 as user part', ['Host: 127.0.0.1@evil.example', `Content-Length: ${LEN}`]],
    ['Host: 127.0.0.2', ['Host: 127.0.0.2', `Content-Length: ${LEN}`]],
    ['two Host lines', ['Host: 127.0.0.1', 'Host: 127.0.0.1', `Content-Length: ${LEN}`]],
    ['two Host lines, the second elsewhere', ['Host: 127.0.0.1', 'host: evil.example', `Content-Length: ${LEN}`]],
  ];
  for (const [name, headers, body] of refused) {
    test(`400: ${name}`, async () => {
      assert.equal(await exchange(where, post(headers, body)), BAD_REQUEST);
    });
  }

  test('a GET without Host is refused and runs nothing', async () => {
    const target = `/?jsoncallback=cb&str=${encodeURIComponent(await encryptCommand(openCommand('no-host')))}`;
    assert.equal(await exchange(where, rawRequest(`GET ${target} HTTP/1.1`, [])), BAD_REQUEST);
    await nothingRanIn('no-host');
  });
});

test('the IPv6 listener keeps the same rules', async () => {
  const where6 = { host: '::1', port: service.port6 };
  const cases = [
    [post(['Host: [::1]:PORT', `content-length: ${LEN}`]), VERSION_REPLY],
    [post([`Content-Length: ${LEN}`]), BAD_REQUEST],
    [post(['Host: [::2]', `Content-Length: ${LEN}`]), BAD_REQUEST],
    [post(['Host: [::1]', 'Transfer-Encoding: chunked', `Content-Length: ${LEN}`]), BAD_REQUEST],
    [rawRequest('GET /?jsoncallback=a..b&str=x HTTP/1.1', ['Host: [::1]']), BAD_REQUEST],
  ];
  for (const [request, expected] of cases) {
    assert.equal(await exchange(where6, request.replace('PORT', String(service.port6))), expected, JSON.stringify(request));
  }
  const preflight = await exchange(where6, rawRequest('OPTIONS / HTTP/1.1', ['Host: [::1]', 'Origin: https://page.example', 'Access-Control-Request-Method: POST']));
  assert.equal(parseReply(preflight).status, 'HTTP/1.1 204 No Content');
});

describe('CORS preflight', () => {
  const preflight = (extra, body = '') => rawRequest('OPTIONS / HTTP/1.1', [
    'Host: 127.0.0.1:5426', 'Origin: https://page.example', 'Access-Control-Request-Method: POST', ...extra,
  ], body);

  test('answered 204 with what the browser asked for', async () => {
    const { status, headers, body } = parseReply(await exchange(where, preflight(['Access-Control-Request-Headers: content-type'])));
    assert.equal(status, 'HTTP/1.1 204 No Content');
    assert.deepEqual(Object.fromEntries(headers), {
      'access-control-allow-origin': ['*'],
      'access-control-allow-methods': ['GET, POST'],
      'access-control-allow-headers': ['content-type'],
      'access-control-allow-private-network': ['true'],
      'access-control-max-age': ['600'],
      'content-length': ['0'],
    });
    assert.equal(body, '');
  });

  test('a list of request headers is echoed; none asked, none allowed', async () => {
    const listed = parseReply(await exchange(where, preflight([
      'Access-Control-Request-Headers: content-type, x-page-id', 'Access-Control-Request-Private-Network: true',
    ])));
    assert.equal(listed.status, 'HTTP/1.1 204 No Content');
    assert.deepEqual(listed.headers.get('access-control-allow-headers'), ['content-type, x-page-id']);
    assert.deepEqual(listed.headers.get('access-control-allow-private-network'), ['true']);

    const none = parseReply(await exchange(where, preflight([])));
    assert.equal(none.status, 'HTTP/1.1 204 No Content');
    assert.equal(none.headers.has('access-control-allow-headers'), false);
  });

  describe('request headers that are not a plain list get the 400 reply', () => {
    const cases = [
      ['a lone CR and a header after it', 'content-type\rSet-Cookie: a=b'],
      ['a semicolon', 'content-type;x'],
      ['a colon', 'content-type:x'],
      ['markup', 'content-type<script>'],
      ['quotes', '"content-type"'],
      ['a non-ASCII letter', 'content-typ\u00e9'],
    ];
    for (const [name, value] of cases) {
      test(name, async () => {
        const request = Buffer.from(preflight([`Access-Control-Request-Headers: ${value}`]), 'latin1');
        assert.equal(await exchange(where, request), BAD_REQUEST);
      });
    }
  });

  test('a lone LF in the request headers never becomes a reply header', async () => {
    // Whether the LF ends the line or not, "Set-Cookie" must not come back.
    const reply = await exchange(where, preflight(['Access-Control-Request-Headers: content-type\nSet-Cookie: a=b']));
    assert.doesNotMatch(reply, /set-cookie/i);
    assert.ok(reply === BAD_REQUEST || reply.startsWith('HTTP/1.1 204 No Content\r\n'), reply);
  });

  test('a preflight with a body runs nothing', async () => {
    const command = openCommand('preflight-body');
    const reply = await exchange(where, preflight([`Content-Length: ${command.length}`], command));
    assert.equal(parseReply(reply).status, 'HTTP/1.1 204 No Content');
    await nothingRanIn('preflight-body');
  });

  describe('other methods keep the 400 reply', () => {
    for (const method of ['PUT', 'DELETE', 'HEAD', 'PATCH', 'TRACE']) {
      test(method, async () => {
        assert.equal(await exchange(where, rawRequest(`${method} / HTTP/1.1`, ['Host: 127.0.0.1', `Content-Length: ${LEN}`], VERSION_BODY)), BAD_REQUEST);
      });
    }
  });
});

describe('JSONP callback names', () => {
  const target = async (callback, command) => `/?jsoncallback=${encodeURIComponent(callback)}&str=${encodeURIComponent(await encryptCommand(command))}`;
  const get = async (callback, command) => exchange(where, rawRequest(`GET ${await target(callback, command)} HTTP/1.1`, ['Host: 127.0.0.1']));

  const good = [
    ['a short name', 'cb'],
    ['a dollar sign', '$'],
    ['a dotted path', '_a.b$.c1'],
    ['the name jQuery gives', 'jQuery3600123456789_1700000000000'],
    ['128 characters', `a${'.b1'.repeat(42)}x`],
  ];
  for (const [name, callback] of good) {
    test(`written: ${name}`, async () => {
      assert.ok(callback.length <= 128);
      assert.equal(await get(callback, VERSION_BODY), `${JSONP_HEAD}${callback}(${VERSION})`);
    });
  }

  const bad = [
    ['markup', '</script><html>alert(1)//'],
    ['two dots', 'a..b'],
    ['a leading digit', '1abc'],
    ['a trailing dot', 'a.'],
    ['a leading dot', '.a'],
    ['a space', 'a b'],
    ['a call and a statement', 'alert(1);x'],
    ['a bracket', 'a[0]'],
    ['129 characters', `a${'.b1'.repeat(42)}xy`],
    ['empty', ''],
  ];
  for (const [i, [name, callback]] of bad.entries()) {
    test(`refused: ${name}`, async () => {
      const session = `jsonp-bad-${i}`;
      assert.equal(await get(callback, openCommand(session)), BAD_REQUEST);
      await nothingRanIn(session);
    });
  }
});
