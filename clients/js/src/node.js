// Requests from Node, through node:https. The Node entry (index.js) imports
// this module, which plugs its exchange into transport.js; the browser entry
// never reaches it, so a bundle for a page holds no Node import.
//
// Node's fetch is not used: it writes header names in lower case, which
// listeners before the event-loop one did not recognise as Content-Length,
// and it cannot take the service's root certificate (`ca`) per request.
// node:https keeps the case it is given.

import https from 'node:https';
import { VaultlineError } from './errors.js';
import { serviceUrl, setExchange } from './transport.js';

/**
 * @param {{host: string, port: number, ca?: TransportOptions['ca'], timeout: number,
 *   method: string, path: string, body?: string}} request
 * @returns {Promise<{status: number, body: string}>}
 */
export async function nodeExchange({ host, port, ca, timeout, method, path, body }) {
  const where = serviceUrl(host, port);
  /** @type {Record<string, string | number>} */
  const headers = {};
  if (body !== undefined) {
    headers['Content-Type'] = 'text/plain';
    headers['Content-Length'] = Buffer.byteLength(body);
  }
  return new Promise((resolve, reject) => {
    let settled = false;
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn(value);
    };
    // One request per connection: no agent, so no keep-alive pool.
    const req = https.request({ host, port, method, path, headers, ca, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => settle(resolve, {
        status: res.statusCode ?? 0,
        body: Buffer.concat(chunks).toString('utf8'),
      }));
      res.on('error', (err) => settle(reject, nodeError(err, where)));
    });
    const timer = setTimeout(() => {
      settle(reject, new VaultlineError('TIMEOUT', `${where} did not answer within ${timeout} ms`));
      req.destroy();
    }, timeout);
    req.on('error', (err) => settle(reject, nodeError(err, where)));
    req.end(body);
  });
}

/**
 * @param {any} err
 * @param {string} where
 */
function nodeError(err, where) {
  const code = err?.code ?? '';
  if (code === 'ECONNREFUSED') {
    return new VaultlineError('CONNECTION_REFUSED', `nothing listens on ${where} (connection refused)`, { cause: err });
  }
  if (code === 'ECONNRESET' || code === 'EPIPE') {
    return new VaultlineError('CONNECTION_CLOSED', `${where} closed the connection without a reply`, { cause: err });
  }
  if (/CERT|SSL|TLS|SELF_SIGNED|UNABLE_TO_|HOSTNAME|ALTNAME/.test(code)) {
    return new VaultlineError('TLS', `TLS handshake with ${where} failed (${code}): ${err.message}`, { cause: err });
  }
  return new VaultlineError('NETWORK', `request to ${where} failed: ${err?.message ?? err}`, { cause: err });
}

setExchange(nodeExchange);
