// The listener's TLS settings seen from a client: which protocol versions,
// suites and groups it accepts, whose order wins, renegotiation, and the
// certificate it presents. Refusals must come from the service as a TLS
// alert, so a client that could not even offer the suite does not pass.
// The credentials themselves (root constraints, leaf extensions) are read
// with the openssl command line, independent of the code under test.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';
import { ROOT_CA_PATH, rootCa, startService } from './service.mjs';

// Alerts the service sends: a version below its floor, and no suite or group
// in common. Local failures (a client unable to offer something) have other codes.
const PROTOCOL_ALERT = 'ERR_SSL_TLSV1_ALERT_PROTOCOL_VERSION';
const HANDSHAKE_ALERT = 'ERR_SSL_SSLV3_ALERT_HANDSHAKE_FAILURE';

let service;
before(async () => { service = await startService(); });
after(() => service?.stop());

/**
 * One handshake with the IPv4 listener; the connection is closed right after.
 * @returns {Promise<{ok: true, protocol: string, cipher: string, group: string, cert: import('node:crypto').X509Certificate}
 *   | {ok: false, code: string, message: string}>}
 */
function handshake(options, port = service.port4, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = tls.connect({ host, port, rejectUnauthorized: false, ...options });
    const timer = setTimeout(() => {
      socket.destroy();
      resolve({ ok: false, code: 'TIMEOUT', message: 'no handshake result within 5 s' });
    }, 5000);
    socket.once('secureConnect', () => {
      clearTimeout(timer);
      const result = {
        ok: true,
        protocol: socket.getProtocol(),
        cipher: socket.getCipher().name,
        group: socket.getEphemeralKeyInfo()?.name,
        cert: socket.getPeerX509Certificate(),
      };
      socket.destroy();
      resolve(result);
    });
    socket.once('error', (err) => {
      clearTimeout(timer);
      socket.destroy();
      resolve({ ok: false, code: err.code, message: err.message });
    });
  });
}

function tls12(ciphers, extra = {}) {
  // SECLEVEL=0 so that the client really offers old suites and versions;
  // whatever is refused is then refused by the service.
  return { minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2', ciphers: `${ciphers}:@SECLEVEL=0`, ...extra };
}

describe('protocol versions and suites', () => {
  const refused = [
    { name: 'TLS 1.0', options: { minVersion: 'TLSv1', maxVersion: 'TLSv1', ciphers: 'DEFAULT:@SECLEVEL=0' }, code: PROTOCOL_ALERT },
    { name: 'TLS 1.1', options: { minVersion: 'TLSv1.1', maxVersion: 'TLSv1.1', ciphers: 'DEFAULT:@SECLEVEL=0' }, code: PROTOCOL_ALERT },
    { name: 'TLS 1.2 static RSA, AES256-GCM-SHA384', options: tls12('AES256-GCM-SHA384'), code: HANDSHAKE_ALERT },
    { name: 'TLS 1.2 static RSA, AES128-SHA', options: tls12('AES128-SHA'), code: HANDSHAKE_ALERT },
    { name: 'TLS 1.2 finite-field DHE, DHE-RSA-AES256-GCM-SHA384', options: tls12('DHE-RSA-AES256-GCM-SHA384'), code: HANDSHAKE_ALERT },
    { name: 'TLS 1.2 ECDHE with CBC, ECDHE-RSA-AES128-SHA', options: tls12('ECDHE-RSA-AES128-SHA'), code: HANDSHAKE_ALERT },
    { name: 'TLS 1.2 ECDHE with CBC, ECDHE-RSA-AES256-SHA384', options: tls12('ECDHE-RSA-AES256-SHA384'), code: HANDSHAKE_ALERT },
  ];
  for (const { name, options, code } of refused) {
    test(`refused: ${name}`, async () => {
      const r = await handshake(options);
      assert.equal(r.ok, false, `${name} was accepted with ${r.protocol} ${r.cipher}`);
      assert.equal(r.code, code, r.message);
    });
  }

  const accepted = [
    { name: 'TLS 1.2 ECDHE-RSA-AES256-GCM-SHA384', options: tls12('ECDHE-RSA-AES256-GCM-SHA384'), protocol: 'TLSv1.2', cipher: 'ECDHE-RSA-AES256-GCM-SHA384' },
    { name: 'TLS 1.2 ECDHE-RSA-CHACHA20-POLY1305', options: tls12('ECDHE-RSA-CHACHA20-POLY1305'), protocol: 'TLSv1.2', cipher: 'ECDHE-RSA-CHACHA20-POLY1305' },
    { name: 'TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256', options: tls12('ECDHE-RSA-AES128-GCM-SHA256'), protocol: 'TLSv1.2', cipher: 'ECDHE-RSA-AES128-GCM-SHA256' },
    { name: 'TLS 1.3 TLS_AES_128_GCM_SHA256', options: { minVersion: 'TLSv1.3', ciphers: 'TLS_AES_128_GCM_SHA256' }, protocol: 'TLSv1.3', cipher: 'TLS_AES_128_GCM_SHA256' },
    { name: 'TLS 1.3 TLS_CHACHA20_POLY1305_SHA256', options: { minVersion: 'TLSv1.3', ciphers: 'TLS_CHACHA20_POLY1305_SHA256' }, protocol: 'TLSv1.3', cipher: 'TLS_CHACHA20_POLY1305_SHA256' },
    // A client offering everything it has gets the best of both sides.
    { name: 'a default client', options: {}, protocol: 'TLSv1.3', cipher: 'TLS_AES_256_GCM_SHA384' },
  ];
  for (const { name, options, protocol, cipher } of accepted) {
    test(`accepted: ${name}`, async () => {
      const r = await handshake(options);
      assert.equal(r.ok, true, `${name}: ${r.code} ${r.message}`);
      assert.deepEqual({ protocol: r.protocol, cipher: r.cipher }, { protocol, cipher });
    });
  }
});

describe("the service's order wins", () => {
  const cases = [
    { offer: tls12('ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384'), cipher: 'ECDHE-RSA-AES256-GCM-SHA384' },
    { offer: tls12('ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305'), cipher: 'ECDHE-RSA-CHACHA20-POLY1305' },
    { offer: tls12('ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384'), cipher: 'ECDHE-RSA-AES256-GCM-SHA384' },
    { offer: { minVersion: 'TLSv1.3', ciphers: 'TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384' }, cipher: 'TLS_AES_256_GCM_SHA384' },
  ];
  for (const { offer, cipher } of cases) {
    test(`client prefers ${offer.ciphers.split(':')[0]}, gets ${cipher}`, async () => {
      const r = await handshake(offer);
      assert.equal(r.ok, true, `${r.code} ${r.message}`);
      assert.equal(r.cipher, cipher);
    });
  }
});

describe('key exchange groups', () => {
  const cases = [
    { group: 'X25519', version: 'TLSv1.3', ok: true },
    { group: 'P-256', version: 'TLSv1.2', ok: true },
    { group: 'P-384', version: 'TLSv1.3', ok: true },
    { group: 'P-521', version: 'TLSv1.3', ok: false },
    { group: 'P-521', version: 'TLSv1.2', ok: false },
  ];
  for (const { group, version, ok } of cases) {
    test(`${version} offering only ${group}: ${ok ? 'accepted' : 'refused'}`, async () => {
      const r = await handshake({ minVersion: version, maxVersion: version, ecdhCurve: group });
      if (ok) {
        assert.equal(r.ok, true, `${r.code} ${r.message}`);
        assert.equal(r.group, group === 'P-256' ? 'prime256v1' : group === 'P-384' ? 'secp384r1' : group);
      } else {
        assert.equal(r.ok, false, `accepted with ${r.group}`);
        assert.equal(r.code, HANDSHAKE_ALERT, r.message);
      }
    });
  }
});

test('client-initiated renegotiation is refused', async () => {
  const socket = tls.connect({ host: '127.0.0.1', port: service.port4, ca: rootCa(), maxVersion: 'TLSv1.2' });
  try {
    await new Promise((resolve, reject) => {
      socket.once('secureConnect', resolve);
      socket.once('error', reject);
    });
    const outcome = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve({ done: 'nothing within 5 s' }), 5000);
      socket.once('error', (err) => { clearTimeout(timer); resolve({ error: err.code }); });
      const started = socket.renegotiate({}, (err) => {
        clearTimeout(timer);
        resolve(err ? { error: err.code } : { done: 'renegotiated' });
      });
      if (!started) resolve({ error: 'not started' });
    });
    // OpenSSL's client turns the service's no_renegotiation alert into this.
    assert.deepEqual(outcome, { error: 'ERR_SSL_NO_RENEGOTIATION' });
  } finally {
    socket.destroy();
  }
});

/**
 * Extensions of a PEM certificate as openssl prints them, in a fixed order:
 * {'X509v3 Key Usage: critical': 'Digital Signature, Key Encipherment', ...}.
 */
function extensions(pem, names) {
  const lines = execFileSync('openssl', ['x509', '-noout', '-ext', names], { input: pem, encoding: 'utf8' })
    .split('\n').map((l) => l.trim()).filter(Boolean);
  const found = {};
  let current;
  for (const line of lines) {
    if (line.startsWith('X509v3 ')) found[current = line] = [];
    else found[current].push(line);
  }
  return Object.fromEntries(Object.entries(found).map(([k, v]) => [k, v.join(' ')]).sort());
}

describe('the certificate the service presents', () => {
  test('is an RSA 2048 server certificate for exactly localhost, 127.0.0.1 and ::1', async () => {
    const r = await handshake({});
    assert.equal(r.ok, true, `${r.code} ${r.message}`);
    const pem = r.cert.toString();
    assert.deepEqual(extensions(pem, 'subjectAltName,extendedKeyUsage,keyUsage,basicConstraints'), {
      'X509v3 Basic Constraints: critical': 'CA:FALSE',
      'X509v3 Extended Key Usage:': 'TLS Web Server Authentication',
      'X509v3 Key Usage: critical': 'Digital Signature, Key Encipherment',
      'X509v3 Subject Alternative Name:': 'DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1',
    });
    assert.equal(r.cert.publicKey.asymmetricKeyType, 'rsa');
    assert.equal(r.cert.publicKey.asymmetricKeyDetails.modulusLength, 2048);
    for (const check of [['-verify_hostname', 'localhost'], ['-verify_ip', '127.0.0.1'], ['-verify_ip', '::1']]) {
      const out = execFileSync('openssl', ['verify', '-CAfile', ROOT_CA_PATH, '-purpose', 'sslserver', ...check],
        { input: pem, encoding: 'utf8' });
      assert.equal(out.trim(), 'stdin: OK', check.join(' '));
    }
  });

  // Full verification by OpenSSL through node: chain, validity, the root's
  // name constraints and the name the client asked for.
  const names = [
    { what: '127.0.0.1', port: () => service.port4, host: '127.0.0.1', servername: undefined, ok: true },
    { what: '::1', port: () => service.port6, host: '::1', servername: undefined, ok: true },
    { what: 'localhost', port: () => service.port4, host: '127.0.0.1', servername: 'localhost', ok: true },
    { what: 'example.com (no wildcard)', port: () => service.port4, host: '127.0.0.1', servername: 'example.com', ok: false },
    { what: 'localhost.localdomain', port: () => service.port4, host: '127.0.0.1', servername: 'localhost.localdomain', ok: false },
  ];
  for (const { what, port, host, servername, ok } of names) {
    test(`a client trusting the root ${ok ? 'accepts' : 'refuses'} it for ${what}`, async () => {
      const r = await handshake({ ca: rootCa(), rejectUnauthorized: true, servername }, port(), host);
      if (ok) assert.equal(r.ok, true, `${r.code} ${r.message}`);
      else assert.deepEqual({ ok: r.ok, code: r.code }, { ok: false, code: 'ERR_TLS_CERT_ALTNAME_INVALID' });
    });
  }
});

test('the root is a CA for one level only, constrained to the loopback names', () => {
  assert.deepEqual(extensions(rootCa(), 'basicConstraints,keyUsage,nameConstraints'), {
    'X509v3 Basic Constraints: critical': 'CA:TRUE, pathlen:0',
    'X509v3 Key Usage: critical': 'Certificate Sign, CRL Sign',
    'X509v3 Name Constraints: critical':
      'Permitted: DNS:localhost IP:127.0.0.0/255.0.0.0 IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF',
  });
});
