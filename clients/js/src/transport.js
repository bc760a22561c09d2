// The two request forms. In a browser POST uses fetch and JSONP a <script>
// element. This module imports nothing from Node, so that bundlers can build
// it for a page; the Node entry (index.js) plugs in node.js's exchange.

import { encryptCommand } from './cipher.js';
import { checkResult, jsonpPath, parseReply } from './envelope.js';
import { VaultlineError } from './errors.js';

export const DEFAULT_HOST = '127.0.0.1';
export const DEFAULT_PORT = 5426;
/**
 * Commands run one at a time with a short pause between them, and a
 * listener may still be one that serves connections in turn and waits up to
 * 10 s for a stalled one: allow a request that long and a little more.
 */
export const DEFAULT_TIMEOUT_MS = 15000;

/**
 * @typedef {object} TransportOptions
 * @property {string} [host] default 127.0.0.1; an IPv6 address without brackets
 * @property {number} [port] default 5426
 * @property {number} [timeout] milliseconds for the whole request, default 15000
 * @property {string | Uint8Array | Array<string | Uint8Array>} [ca] Node only:
 *   the service's root certificate (PEM); browsers use their own trust store
 * @property {string} [callback] JSONP only: callback name, random by default
 * @property {string} [rankey] JSONP only: R for the encryption, random by default
 */

/**
 * @typedef {{host: string, port: number, ca?: TransportOptions['ca'], timeout: number,
 *   method: string, path: string, body?: string}} ExchangeRequest
 * @typedef {(request: ExchangeRequest) => Promise<{status: number, body: string}>} Exchange
 */

/** @type {Exchange | null} set by the Node entry */
let nodeExchange = null;

/**
 * Makes both request forms go through `exchange` (one HTTPS request, one
 * reply) instead of fetch and <script>. The Node entry calls it.
 * @param {Exchange | null} exchange
 */
export function setExchange(exchange) {
  nodeExchange = exchange;
}

/**
 * Hosts a browser counts as loopback: fetch may say so up front
 * (targetAddressSpace), which Chromium's Local Network Access needs to prompt.
 * @param {string} host
 */
function isLoopback(host) {
  return host === 'localhost' || host === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

/** @param {string} host */
function hostForUrl(host) {
  return host.includes(':') ? `[${host}]` : host;
}

/** @param {string} host @param {number} port */
export function serviceUrl(host, port) {
  return `https://${hostForUrl(host)}:${port}`;
}

function randomName() {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(8));
  return `vaultline_cb_${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

/**
 * @param {number} status
 * @param {string} body
 * @param {string} where
 */
function checkStatus(status, body, where) {
  if (status === 400) {
    throw new VaultlineError('HTTP_400', `${where} rejected the request as malformed (HTTP 400)`, { status, body });
  }
  if (status !== 200) {
    throw new VaultlineError('HTTP_STATUS', `${where} answered HTTP ${status}`, { status, body });
  }
}

/**
 * Sends the envelope text as the body of a POST.
 * @param {string} envelopeText
 * @param {TransportOptions} [options]
 * @returns {Promise<import('./envelope.js').Result | null>}
 */
export async function postCommand(envelopeText, options = {}) {
  const { host = DEFAULT_HOST, port = DEFAULT_PORT, timeout = DEFAULT_TIMEOUT_MS, ca } = options;
  if (typeof envelopeText !== 'string' || envelopeText === '') {
    // The service answers an empty body with 400; say why here instead.
    throw new VaultlineError('INVALID_ARGUMENT', 'the envelope must be non-empty JSON text');
  }
  const where = serviceUrl(host, port);
  const reply = nodeExchange
    ? await nodeExchange({ host, port, ca, timeout, method: 'POST', path: '/', body: envelopeText })
    : await browserPost(where, envelopeText, timeout, isLoopback(host));
  checkStatus(reply.status, reply.body, where);
  return parseReply(reply.body);
}

/**
 * Encrypts the envelope text and sends it as a JSONP GET.
 * @param {string} envelopeText
 * @param {TransportOptions} [options]
 * @returns {Promise<import('./envelope.js').Result | null>}
 */
export async function jsonpCommand(envelopeText, options = {}) {
  const {
    host = DEFAULT_HOST, port = DEFAULT_PORT, timeout = DEFAULT_TIMEOUT_MS, ca,
    callback = randomName(), rankey,
  } = options;
  const str = await encryptCommand(envelopeText, rankey === undefined ? {} : { rankey });
  const path = jsonpPath(callback, str);
  const where = serviceUrl(host, port);
  if (!nodeExchange) return browserJsonp(where + path, callback, timeout, where);
  const reply = await nodeExchange({ host, port, ca, timeout, method: 'GET', path });
  checkStatus(reply.status, reply.body, where);
  return parseReply(reply.body, { callback });
}

/**
 * @param {string} where
 * @param {string} body
 * @param {number} timeout
 * @param {boolean} loopback
 */
async function browserPost(where, body, timeout, loopback) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeout);
  try {
    // text/plain keeps this a simple request: no preflight round trip
    // (and services before the event-loop listener answered OPTIONS with 400).
    // targetAddressSpace: Chromium checks the Local Network Access permission
    // against it; other browsers ignore the member.
    const res = await fetch(`${where}/`, /** @type {RequestInit} */ ({
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body,
      signal: abort.signal,
      cache: 'no-store',
      ...(loopback ? { targetAddressSpace: 'loopback' } : {}),
    }));
    return { status: res.status, body: await res.text() };
  } catch (err) {
    if (abort.signal.aborted) {
      throw new VaultlineError('TIMEOUT', `${where} did not answer within ${timeout} ms`, { cause: err });
    }
    throw new VaultlineError('NETWORK',
      `could not reach ${where} (service not running, its certificate not trusted by the browser, or the browser's local network access permission not given)`, { cause: err });
  } finally {
    clearTimeout(timer);
  }
}

/**
 * @param {string} url
 * @param {string} callback
 * @param {number} timeout
 * @param {string} where
 * @returns {Promise<import('./envelope.js').Result | null>}
 */
function browserJsonp(url, callback, timeout, where) {
  if (typeof document === 'undefined') {
    return Promise.reject(new VaultlineError('NO_TRANSPORT',
      'JSONP needs a page (document); in Node import the package\'s Node entry'));
  }
  return new Promise((resolve, reject) => {
    const script = document.createElement('script');
    /** @type {Record<string, unknown>} */
    const global = /** @type {any} */ (globalThis);
    let settled = false;
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      script.remove();
      fn(value);
    };
    global[callback] = (/** @type {unknown} */ result) => {
      delete global[callback];
      try {
        // cb() is the empty result.
        settle(resolve, result === undefined ? null : checkResult(result));
      } catch (err) {
        settle(reject, err);
      }
    };
    // Runs after the script did, so a reply that called back is settled by now.
    script.onload = () => {
      delete global[callback];
      settle(reject, new VaultlineError('BAD_REPLY',
        `${where} answered without calling ${callback} (not a JSONP reply)`));
    };
    script.onerror = () => {
      delete global[callback];
      // Browsers report a 400 reply to a script load as an error too.
      settle(reject, new VaultlineError('NETWORK',
        `could not load ${where} (service not running, its certificate not trusted by the browser, the browser's local network access permission not given, or the request rejected)`));
    };
    const timer = setTimeout(() => {
      // A late reply may still run; let it call a no-op instead of failing.
      global[callback] = () => { delete global[callback]; };
      settle(reject, new VaultlineError('TIMEOUT', `${where} did not answer within ${timeout} ms`));
    }, timeout);
    script.src = url;
    document.head.appendChild(script);
  });
}
