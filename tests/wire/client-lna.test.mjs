// The page client under the browsers' Local Network Access permission: its
// browser entry run in Node with a stand-in for fetch and for
// navigator.permissions, so each permission state and each order of events
// (prompt answered before or after the held request failed) can be played
// exactly. No service needed; the real browser is in tests/browser.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import {
  describeCode, ResultCode, VaultlineClient,
} from '../../clients/js/src/browser.js';

const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });

/** A PermissionStatus whose state the test sets; setting fires 'change'. */
class FakeStatus extends EventTarget {
  constructor(state) {
    super();
    this.state = state;
  }

  set(state, afterMs = 0) {
    setTimeout(() => {
      this.state = state;
      this.dispatchEvent(new Event('change'));
    }, afterMs);
  }
}

/** navigator.permissions knowing only `names` (others throw, as browsers do). */
function fakePermissions(status, names = ['loopback-network', 'local-network-access', 'local-network']) {
  const asked = [];
  return {
    asked,
    async query({ name }) {
      asked.push(name);
      if (!names.includes(name)) throw new TypeError(`'${name}' is not a valid enum value of type PermissionName`);
      return status;
    },
  };
}

/**
 * fetch stand-in: each call takes the next planned outcome, an object
 * {after: ms, reply?: text, fail?: true}; aborts reject as fetch does.
 */
let calls;
let plan;
const realFetch = globalThis.fetch;
beforeEach(() => {
  calls = [];
  plan = [];
  globalThis.fetch = (url, init) => {
    calls.push({ url, init, at: Date.now() });
    const step = plan.shift() ?? { after: 0, fail: true };
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (step.fail) reject(new TypeError('Failed to fetch'));
        else resolve(new Response(step.reply, { status: 200 }));
      }, step.after);
      init.signal?.addEventListener('abort', () => {
        clearTimeout(timer);
        reject(new DOMException('The operation was aborted.', 'AbortError'));
      });
    });
  };
});
afterEach(() => { globalThis.fetch = realFetch; });

const VERSION = '{"code":0,"data":"1.0.0.2 "}';

function client(status, options = {}) {
  return new VaultlineClient({ permissions: fakePermissions(status), timeout: 300, promptTimeout: 5000, ...options });
}

describe('reading the permission', () => {
  const cases = [
    ['every name known: the loopback one is read', ['loopback-network', 'local-network-access'], 'denied', 'denied'],
    ['only local-network-access known', ['local-network-access'], 'granted', 'granted'],
    ['only local-network known', ['local-network'], 'prompt', 'prompt'],
    ['no name known', [], 'granted', 'unsupported'],
  ];
  for (const [name, names, state, want] of cases) {
    test(name, async () => {
      const permissions = fakePermissions(new FakeStatus(state), names);
      const vault = new VaultlineClient({ permissions });
      assert.equal(await vault.localNetworkPermission(), want);
      assert.equal(permissions.asked[0], 'loopback-network');
    });
  }

  test('no Permissions API (Node, older browsers): unsupported, and requests go out as before', async () => {
    const vault = new VaultlineClient({ permissions: null, timeout: 300 });
    assert.equal(await vault.localNetworkPermission(), 'unsupported');
    plan.push({ after: 0, reply: VERSION });
    assert.equal((await vault.version()).code, 0);
  });

  test('the state is live: a later denial is seen without asking again', async () => {
    const status = new FakeStatus('granted');
    const permissions = fakePermissions(status);
    const vault = new VaultlineClient({ permissions });
    assert.equal(await vault.localNetworkPermission(), 'granted');
    status.state = 'denied';
    assert.equal(await vault.localNetworkPermission(), 'denied');
    assert.equal(permissions.asked.length, 1);
  });
});

describe('requests under each permission state', () => {
  test('granted: one POST to loopback, declared as such, under the normal timeout', async () => {
    plan.push({ after: 0, reply: VERSION });
    const r = await client(new FakeStatus('granted')).version();
    assert.deepEqual(r, JSON.parse(VERSION));
    assert.equal(calls.length, 1);
    assert.equal(calls[0].url, 'https://127.0.0.1:5426/');
    assert.equal(calls[0].init.targetAddressSpace, 'loopback');
    assert.equal(calls[0].init.headers['Content-Type'], 'text/plain');
  });

  test('denied: nothing is sent, and the error says how to allow the site again', async () => {
    const err = await client(new FakeStatus('denied')).version().catch((e) => e);
    assert.equal(err.code, 'PERMISSION_DENIED');
    assert.match(err.message, /Local network access/);
    assert.match(err.message, /Allow, then reload/);
    assert.equal(calls.length, 0);
  });

  test('prompt: a request held while the person decides outlasts the normal timeout', async () => {
    const status = new FakeStatus('prompt');
    status.set('granted', 600);
    plan.push({ after: 700, reply: VERSION });
    const r = await client(status).version(); // timeout is 300 ms
    assert.equal(r.code, 0);
    assert.equal(calls.length, 1);
  });

  test('prompt: a held request that failed before Allow is sent once more after it', async () => {
    const status = new FakeStatus('prompt');
    plan.push({ after: 1100, fail: true }, { after: 0, reply: VERSION });
    status.set('granted', 1300); // after the failure: the client must wait for the change
    const r = await client(status).version();
    assert.equal(r.code, 0);
    assert.equal(calls.length, 2);
    assert.ok(calls[1].at - calls[0].at >= 1250, 'the retry waits for the decision');
  });

  test('prompt: a request that fails after the person chose Block reports the denial', async () => {
    const status = new FakeStatus('prompt');
    plan.push({ after: 1100, fail: true });
    status.set('denied', 1050);
    const err = await client(status).version().catch((e) => e);
    assert.equal(err.code, 'PERMISSION_DENIED');
    assert.equal(calls.length, 1);
  });

  test('prompt: an automatic denial (headless, iframe without allow=) comes back at once as the denial', async () => {
    const status = new FakeStatus('prompt');
    plan.push({ after: 5, fail: true });
    status.set('denied', 30);
    const err = await client(status).version().catch((e) => e);
    assert.equal(err.code, 'PERMISSION_DENIED');
  });

  test('prompt, but nothing listening (a loopback page is never asked): NETWORK without waiting for a decision', async () => {
    plan.push({ after: 5, fail: true });
    const started = Date.now();
    const err = await client(new FakeStatus('prompt')).version().catch((e) => e);
    assert.equal(err.code, 'NETWORK');
    assert.ok(Date.now() - started < 1000, `gave up after ${Date.now() - started} ms`);
    assert.equal(calls.length, 1);
  });

  test('prompt with no decision until promptTimeout: TIMEOUT that names the prompt', async () => {
    plan.push({ after: 10000, reply: VERSION });
    const err = await client(new FakeStatus('prompt'), { promptTimeout: 400 }).version().catch((e) => e);
    assert.equal(err.code, 'TIMEOUT');
    assert.match(err.message, /local network access prompt/);
  });

  test('a network failure is NETWORK while granted, PERMISSION_DENIED once the site was blocked meanwhile', async () => {
    for (const [later, want] of [['granted', 'NETWORK'], ['denied', 'PERMISSION_DENIED']]) {
      const status = new FakeStatus('granted');
      plan.push({ after: 20, fail: true });
      status.set(later, 5);
      // eslint-disable-next-line no-await-in-loop
      const err = await client(status).version().catch((e) => e);
      assert.equal(err.code, want, `permission ${later}`);
    }
  });
});

test('-3 is ORIGIN_NOT_ALLOWED and says that the machine\'s site list refused the page', () => {
  assert.equal(ResultCode.ORIGIN_NOT_ALLOWED, -3);
  assert.match(describeCode({ code: -3 }), /not on the list of sites/);
  assert.match(describeCode(-3), /nothing was done/);
});
