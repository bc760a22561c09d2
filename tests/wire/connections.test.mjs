// Many connections at once: idle and trickling ones do not slow a page's
// request, the per-listener cap of 64 makes room by closing the oldest idle
// connections, and commands still run one at a time with a 100 ms pause
// between them (a CORS preflight runs no command and waits for no pause).

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startService, TIME_SCALE } from './service.mjs';
import {
  exchange, expectedVersionText, POST_HEAD, postRequest, rawRequest, tlsConnect, trickle, whenClosed,
} from './wire.mjs';

const MAX_CONNECTIONS = 64;
const PAUSE_MS = 100;
const VERSION_REPLY = POST_HEAD + JSON.stringify({ code: 0, data: expectedVersionText() });

let service;
let where;
before(async () => {
  service = await startService();
  where = { host: '127.0.0.1', port: service.port4 };
});
after(() => service?.stop());

/** Handshaken connections opened one after another, oldest first. */
async function openIdle(count) {
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const s = await tlsConnect(where);
    s.on('error', () => {});
    s.resume(); // reading, so that a close by the service shows
    sockets.push(s);
  }
  return sockets;
}

async function closeAll(sockets) {
  for (const s of sockets) s.destroy();
  await sleep(300); // the service sees them go before the next test counts
}

/** Writes `request` on an open connection; resolves with the reply and when it ended. */
function send(socket, request) {
  const closed = whenClosed(socket, Date.now(), 5000);
  socket.write(request);
  return closed.then(({ data }) => ({ reply: data.toString(), at: Date.now() }));
}

test('20 idle and 2 trickling connections do not delay a version query', async () => {
  const idle = await openIdle(20);
  const tricklers = await openIdle(2);
  const long = postRequest(`{"interfacetype":1,"pad":"${'x'.repeat(500)}"}`);
  const stops = tricklers.map((s) => trickle(s, long, 250));
  try {
    await sleep(500);
    const times = [];
    for (let i = 0; i < 8; i++) {
      await sleep(PAUSE_MS + 20); // the pause after the previous sample is not counted
      const t0 = Date.now();
      assert.equal(await exchange(where, postRequest('{"interfacetype":1,"id":"crowd"}')), VERSION_REPLY);
      times.push(Date.now() - t0);
    }
    assert.ok(times.every((ms) => ms < 150 * TIME_SCALE), `version query times ${times.join(', ')} ms`);
    assert.ok([...idle, ...tricklers].every((s) => !s.destroyed), 'a crowd connection was closed');
  } finally {
    stops.forEach((stop) => stop());
    await closeAll([...idle, ...tricklers]);
  }
});

test('past 64 connections the oldest idle ones are closed, and a request is still served', async () => {
  const sockets = await openIdle(MAX_CONNECTIONS + 6);
  // Nothing here destroys them before the checks, so a destroyed one was closed by the service.
  const closedInOrder = () => sockets.flatMap((s, i) => (s.destroyed ? [i] : []));
  try {
    await sleep(500);
    assert.deepEqual(closedInOrder(), [0, 1, 2, 3, 4, 5], 'connections closed, by opening order');

    // The request's own connection makes room by closing the next oldest.
    assert.equal(await exchange(where, postRequest('{"interfacetype":1,"id":"capped"}')), VERSION_REPLY);
    await sleep(300);
    assert.deepEqual(closedInOrder(), [0, 1, 2, 3, 4, 5, 6], 'connections closed after the request');
  } finally {
    await closeAll(sockets);
  }
});

test('commands run one at a time, in arrival order, 100 ms apart', async () => {
  const cases = [
    ['{"interfacetype":1,"id":"a"}', VERSION_REPLY],
    ['{"interfacetype":0,"id":"b","data":{"pcode":9}}', `${POST_HEAD}{"code":-2,"pid":9}`],
    ['{"interfacetype":0,"id":"c","data":{"pcode":7}}', `${POST_HEAD}{"code":-1,"pid":7}`],
  ];
  const sockets = await openIdle(cases.length);
  await sleep(PAUSE_MS + 50);
  const t0 = Date.now();
  const replies = [];
  for (const [i, [body]] of cases.entries()) {
    replies.push(send(sockets[i], postRequest(body)));
    await sleep(10);
  }
  const done = await Promise.all(replies);
  done.forEach(({ reply }, i) => assert.equal(reply, cases[i][1], `reply ${i}`));
  const at = done.map((d) => d.at - t0);
  for (let i = 1; i < at.length; i++) {
    // A little under 100 ms for the gap between the service's write and our close event.
    assert.ok(at[i] - at[i - 1] >= PAUSE_MS - 10, `replies ended at ${at.join(', ')} ms`);
  }
  assert.ok(at[at.length - 1] < 1000, `replies ended at ${at.join(', ')} ms`);
});

test('a preflight right after a command is answered without waiting for the pause', async () => {
  const preflight = rawRequest('OPTIONS / HTTP/1.1', [
    'Host: 127.0.0.1', 'Origin: https://page.example', 'Access-Control-Request-Method: POST',
  ]);
  const timeAfterCommand = async (request) => {
    const [first, second] = await openIdle(2);
    await sleep(PAUSE_MS + 50);
    await send(first, postRequest('{"interfacetype":1,"id":"before"}'));
    const t0 = Date.now();
    const { reply, at } = await send(second, request);
    return { reply, ms: at - t0 };
  };
  const options = await timeAfterCommand(preflight);
  assert.match(options.reply, /^HTTP\/1\.1 204 No Content\r\n/);
  assert.ok(options.ms < 50, `preflight answered after ${options.ms} ms`);
  // The same position with a command does wait, so the timing above can tell.
  const post = await timeAfterCommand(postRequest('{"interfacetype":1,"id":"after"}'));
  assert.equal(post.reply, VERSION_REPLY);
  assert.ok(post.ms >= PAUSE_MS - 15, `second command answered after ${post.ms} ms`);
});
