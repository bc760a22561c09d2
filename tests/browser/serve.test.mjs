// The demo page's static server: it serves the page, the page client and
// the generated config, and nothing outside those two directories, whatever
// the request line says; its check of the service's ports tells a closed port
// from one held by another program, and answers its own pages only.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import tls from 'node:tls';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { dirname, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startWebServer } from './webserver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
let web;

before(async () => {
  // The test file itself stands in for a library: it only has to exist.
  web = await startWebServer({ library: fileURLToPath(import.meta.url) });
});
after(() => web?.stop());

/** Sends the target as written (node:http does not normalise it): {status, type, body, headers}. */
function raw(method, target, { port = web.port, headers = {} } = {}) {
  return new Promise((ok, fail) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, agent: false, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => ok({
        status: res.statusCode, type: res.headers['content-type'] ?? '', body: Buffer.concat(chunks).toString('utf8'),
        headers: res.headers,
      }));
    });
    req.on('error', fail);
    req.end();
  });
}

test('the page, its files, the client and the config are served with their types', async () => {
  const cases = [
    ['/', 'clients/web/index.html', 'text/html'],
    ['/demo.js', 'clients/web/demo.js', 'text/javascript'],
    ['/style.css', 'clients/web/style.css', 'text/css'],
    ['/client/browser.js', 'clients/js/src/browser.js', 'text/javascript'],
    ['/client/client.js?v=1', 'clients/js/src/client.js', 'text/javascript'],
  ];
  for (const [target, file, type] of cases) {
    const r = await raw('GET', target);
    assert.equal(r.status, 200, target);
    assert.match(r.type, new RegExp(`^${type}`), target);
    assert.equal(r.body, readFileSync(resolve(repo, file), 'utf8'), target);
  }
  const config = await raw('GET', '/config.json');
  assert.equal(config.status, 200);
  assert.ok(config.body.includes(JSON.stringify(fileURLToPath(import.meta.url))), config.body);
});

test('nothing outside the two directories is reachable', async () => {
  const refused = [
    '/../js/src/index.js',
    '/client/../../../README.md',
    '/client/../../js/package.json',
    '/%2e%2e/js/src/index.js',
    '/client/%2E%2E/%2E%2E/%2E%2E/CMakeLists.txt',
    '/client/..%2F..%2F..%2Fsrc%2Fmain.cpp',
    '/..%5c..%5cREADME.md',
    '/./index.html',
    '/serve.mjs',
    '/index.html%00.js',
    '/%E0%A4%A.js',
    '//etc/passwd',
    '/client/',
    '/nothing-here.js',
  ];
  for (const target of refused) {
    const r = await raw('GET', target);
    assert.equal(r.status, 404, target);
    assert.equal(r.body, 'not found\n', target);
  }
});

test('only GET and HEAD', async () => {
  for (const method of ['POST', 'PUT', 'DELETE', 'OPTIONS']) {
    const r = await raw(method, '/');
    assert.equal(r.status, 405, method);
  }
  const head = await raw('HEAD', '/');
  assert.equal(head.status, 200);
  assert.equal(head.body, '');
});

test('it listens on loopback only', async () => {
  // Another loopback address reaches every socket bound to 0.0.0.0, but not this one.
  await assert.rejects(new Promise((ok, fail) => {
    const s = net.connect(web.port, '127.0.0.2', () => { s.destroy(); ok(); });
    s.on('error', fail);
  }), /ECONNREFUSED/);
});

/** Listens on a free loopback port until the test ends; resolves with the port. */
function listen(t, server) {
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => ok(server.address().port));
    t.after(() => server.close());
  });
}

test('the service check tells closed ports from other programs, and answers only pages of this server', async (t) => {
  // Another TLS program (a certificate not from the service's root, though it
  // names Vaultline), a program that is not TLS at all, one that accepts and
  // stays silent (the check gives up on it after 3 s), and a port nothing
  // listens on.
  const dir = mkdtempSync(join(tmpdir(), 'serve-check-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-keyout', join(dir, 'k.pem'), '-out', join(dir, 'c.pem'), '-subj', '/O=Vaultline/CN=127.0.0.1'], { stdio: 'ignore' });
  const otherTls = await listen(t, tls.createServer({ key: readFileSync(join(dir, 'k.pem')), cert: readFileSync(join(dir, 'c.pem')) },
    (s) => s.end()));
  const notTls = await listen(t, net.createServer((s) => s.end('hello\n')));
  const silent = net.createServer(() => {});
  const silentPort = await listen(t, silent);
  const closedServer = net.createServer();
  const closedPort = await new Promise((ok) => { closedServer.listen(0, '127.0.0.1', () => ok(closedServer.address().port)); });
  await new Promise((ok) => { closedServer.close(ok); });

  const ports = [otherTls, notTls, silentPort, closedPort];
  const checker = await startWebServer({ args: ['--service-ports', ports.join(',')] });
  t.after(() => checker.stop());
  const config = JSON.parse((await raw('GET', '/config.json', { port: checker.port })).body);
  assert.deepEqual(config.servicePorts, ports, 'the page looks where the check does');

  for (const host of [`127.0.0.1:${checker.port}`, `localhost:${checker.port}`]) {
    const r = await raw('GET', '/service-check.json', { port: checker.port, headers: { host } });
    assert.equal(r.status, 200, host);
    assert.match(r.type, /^application\/json/);
    assert.equal(r.headers['access-control-allow-origin'], undefined, 'no other site may read it');
    assert.deepEqual(JSON.parse(r.body), {
      ports: [{ port: otherTls, state: 'other' }, { port: notTls, state: 'other' }, { port: silentPort, state: 'other' },
        { port: closedPort, state: 'closed' }],
    }, host);
  }
  // A site that points its own name at 127.0.0.1 sends that name: refused.
  for (const host of [`rebind.example:${checker.port}`, '127.0.0.1', `127.0.0.1:${checker.port + 1}`]) {
    const r = await raw('GET', '/service-check.json', { port: checker.port, headers: { host } });
    assert.equal(r.status, 403, JSON.stringify(host));
  }
});

test('service ports that are not ports stop the server with the reason', async () => {
  for (const bad of ['5426-', 'abc', '0', '70000', '5430-5426', '1-100', '5426,,5427']) {
    await assert.rejects(startWebServer({ args: ['--service-ports', bad] }), /bad --service-ports/, bad);
  }
});
