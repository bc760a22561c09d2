// Clients that stall at each stage of a connection. The listener serves
// many connections at once, so a staller must not hold up anyone else, and
// each stage has its own bound:
//   handshake: 10 s from accept, however slowly the bytes trickle in;
//   idle:      60 s from the end of the handshake to the first request byte
//              (a person may be reading the browser's permission prompt);
//   request:   10 s from the first request byte to the whole request.
// Every case checks both sides of its bound (dropped just after it, served
// just inside it) and, all the while, that a version query is answered at
// once. The cases run side by side, so the file takes about a minute.

import assert from 'node:assert/strict';
import net from 'node:net';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { rootCa, startService } from './service.mjs';
import {
  captureClientHello, exchange, expectedVersionText, inPieces, POST_HEAD, postRequest,
  tcpConnect, tlsConnect, trickle, whenClosed,
} from './wire.mjs';

const HANDSHAKE_MS = 10000;
const IDLE_MS = 60000;
const REQUEST_MS = 10000;
// Closed no earlier than the bound less this (clock and accept jitter) ...
const EARLY_MS = 200;
// ... and no later than the bound plus this.
const LATE_MS = 2500;
// What "at once" means for a version query while stallers are held.
const AT_ONCE_MS = 1000;

const VERSION_REPLY = POST_HEAD + JSON.stringify({ code: 0, data: expectedVersionText() });

let service;
let where;
let hello;
before(async () => {
  service = await startService();
  where = { host: '127.0.0.1', port: service.port4 };
  hello = await captureClientHello();
});
after(() => service?.stop());

// Version queries from the concurrent cases go one after another, so each
// one's time is its own and not its turn in a queue of probes.
let probeQueue = Promise.resolve();
function probe(label) {
  const run = probeQueue.then(async () => {
    const t0 = Date.now();
    const reply = await exchange(where, postRequest('{"interfacetype":1,"id":"probe"}'), { timeoutMs: 15000 });
    const ms = Date.now() - t0;
    assert.equal(reply, VERSION_REPLY, `probe ${label}`);
    assert.ok(ms < AT_ONCE_MS, `probe ${label} answered after ${ms} ms`);
  });
  probeQueue = run.catch(() => {});
  return run;
}

/** Probes 1 s after the start and then every 3 s until `closed` settles. */
async function probeUntil(closed, label) {
  let done = false;
  const settled = closed.finally(() => { done = true; });
  settled.catch(() => {});
  await sleep(1000);
  for (let i = 0; !done; i++) {
    await probe(`${label} #${i}`);
    await Promise.race([sleep(3000), settled.catch(() => {})]);
  }
}

async function droppedAt(closed, boundMs, label) {
  const [{ ms }] = await Promise.all([closed, probeUntil(closed, label)]);
  assert.ok(ms >= boundMs - EARLY_MS, `${label}: closed after ${ms} ms, before its ${boundMs} ms bound`);
  assert.ok(ms <= boundMs + LATE_MS, `${label}: closed after ${ms} ms, bound ${boundMs} ms`);
}

/**
 * A TLS connection through a local relay that holds the client's bytes
 * back for `holdMs` after it has connected to the service: the service
 * sees the handshake finish that long after its accept.
 */
async function slowHandshake(holdMs) {
  let acceptedAt;
  const relay = net.createServer((inbound) => {
    const outbound = net.connect(where, () => { acceptedAt = Date.now(); });
    const held = [];
    let holding = true;
    inbound.on('data', (d) => (holding ? held.push(d) : outbound.write(d)));
    setTimeout(() => {
      holding = false;
      for (const d of held) outbound.write(d);
    }, holdMs);
    outbound.pipe(inbound);
    const end = () => { inbound.destroy(); outbound.destroy(); };
    inbound.on('error', end).on('close', end);
    outbound.on('error', end).on('close', end);
  });
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  const socket = await new Promise((resolve, reject) => {
    const s = tls.connect({ host: '127.0.0.1', port: relay.address().port, servername: 'localhost', ca: rootCa() });
    s.once('secureConnect', () => resolve(s));
    s.once('error', reject);
  });
  return { socket, handshakeMs: Date.now() - acceptedAt, close: () => new Promise((r) => relay.close(r)) };
}

describe('stalling clients', { concurrency: true }, () => {
  test('a TCP client that never starts the handshake is dropped at the handshake bound', async () => {
    const socket = await tcpConnect(where);
    await droppedAt(whenClosed(socket, Date.now(), HANDSHAKE_MS + LATE_MS + 1000), HANDSHAKE_MS, 'silent TCP');
  });

  test('a ClientHello trickled a byte every 2 s is dropped at the handshake bound', async () => {
    const socket = await tcpConnect(where);
    const t0 = Date.now();
    trickle(socket, hello, 2000);
    await droppedAt(whenClosed(socket, t0, HANDSHAKE_MS + LATE_MS + 1000), HANDSHAKE_MS, 'trickled ClientHello');
  });

  test('a handshake that finishes after 8 s is served', async () => {
    const slow = await slowHandshake(8000);
    try {
      assert.ok(slow.handshakeMs >= 7800, `handshake took only ${slow.handshakeMs} ms`);
      const closed = whenClosed(slow.socket, Date.now(), 5000);
      slow.socket.write(postRequest('{"interfacetype":1,"id":"slow-handshake"}'));
      assert.equal((await closed).data.toString(), VERSION_REPLY);
    } finally {
      slow.socket.destroy();
      await slow.close();
    }
  });

  test('a handshaken connection that sends nothing is dropped at the idle bound', async () => {
    const socket = await tlsConnect(where);
    await droppedAt(whenClosed(socket, Date.now(), IDLE_MS + LATE_MS + 1000), IDLE_MS, 'idle');
  });

  test('a handshaken connection that sends its request after 15 s is served', async () => {
    // Past the handshake and request bounds, inside the idle one.
    const socket = await tlsConnect(where);
    const closed = whenClosed(socket, Date.now(), 20000);
    await sleep(15000);
    assert.ok(!socket.destroyed, 'closed while idle for 15 s');
    socket.write(postRequest('{"interfacetype":1,"id":"late"}'));
    assert.equal((await closed).data.toString(), VERSION_REPLY);
  });

  test('half a request, then silence, is dropped at the request bound', async () => {
    const socket = await tlsConnect(where);
    const request = postRequest('{"interfacetype":1,"id":"half"}');
    socket.write(request.slice(0, request.length - 10));
    await droppedAt(whenClosed(socket, Date.now(), REQUEST_MS + LATE_MS + 1000), REQUEST_MS, 'half request');
  });

  test('a request trickled a byte every 250 ms is dropped at the request bound', async () => {
    // Each byte is well inside any per-read limit; only the bound on the
    // whole request stops this one.
    const socket = await tlsConnect(where);
    const request = Buffer.from(postRequest(`{"interfacetype":1,"pad":"${'x'.repeat(200)}"}`));
    socket.write(request.subarray(0, 1));
    const t0 = Date.now();
    trickle(socket, request.subarray(1), 250);
    await droppedAt(whenClosed(socket, t0, REQUEST_MS + LATE_MS + 1000), REQUEST_MS, 'trickled request');
  });

  test('a request that takes 8 s to arrive is served', async () => {
    const request = postRequest('{"interfacetype":1,"id":"slow-request"}');
    const pieces = inPieces(request, Math.ceil(request.length / 17));
    // The last piece goes out 8 s after the first.
    const t0 = Date.now();
    assert.equal(await exchange(where, pieces, { pauseMs: 8000 / (pieces.length - 1) }), VERSION_REPLY);
    assert.ok(Date.now() - t0 >= 7800, 'the request did not take 8 s');
  });
});
