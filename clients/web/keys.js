// What a certificate's key can do on this page: its type, read from the
// certificate's DER, and the hashes and token calls that sign with it. Pure
// functions, no DOM, so Node can check them too.

const OID = {
  rsaEncryption: '2a864886f70d010101', // 1.2.840.113549.1.1.1
  ecPublicKey: '2a8648ce3d0201', // 1.2.840.10045.2.1
  sm2: '2a811ccf5501822d', // 1.2.156.10197.1.301 (as curve or as algorithm)
};

/** One DER element at `pos`: {tag, start, end} of its contents, or null when it does not fit. */
function element(der, pos, limit) {
  if (pos + 2 > limit) return null;
  const tag = der[pos];
  let len = der[pos + 1];
  let start = pos + 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    if (n === 0 || n > 4 || start + n > limit) return null;
    len = 0;
    for (let i = 0; i < n; i += 1) len = len * 256 + der[start + i];
    start += n;
  }
  const end = start + len;
  return end > limit ? null : { tag, start, end };
}

/** The children of a constructed element, or null when one does not fit. */
function children(der, parent) {
  const out = [];
  for (let pos = parent.start; pos < parent.end;) {
    const child = element(der, pos, parent.end);
    if (!child) return null;
    out.push(child);
    pos = child.end;
  }
  return out;
}

const SEQUENCE = 0x30;
const OBJECT_ID = 0x06;
const hex = (der, el) => Array.from(der.subarray(el.start, el.end), (b) => b.toString(16).padStart(2, '0')).join('');

/** The algorithm of a SubjectPublicKeyInfo element: 'RSA', 'SM2', 'EC' or 'unknown'. */
function spkiType(der, spki) {
  const [alg] = children(der, spki) ?? [];
  if (alg?.tag !== SEQUENCE) return 'unknown';
  const [oid, params] = children(der, alg) ?? [];
  if (oid?.tag !== OBJECT_ID) return 'unknown';
  const id = hex(der, oid);
  if (id === OID.rsaEncryption) return 'RSA';
  if (id === OID.sm2) return 'SM2';
  if (id === OID.ecPublicKey) return params?.tag === OBJECT_ID && hex(der, params) === OID.sm2 ? 'SM2' : 'EC';
  return 'unknown';
}

/**
 * The key type of a certificate (or of a bare SubjectPublicKeyInfo), given
 * as DER bytes or Base64: 'SM2', 'RSA', 'EC' (another curve) or 'unknown'.
 * The public key's own algorithm decides, not any OID found elsewhere in the
 * certificate (an SM2 key may be certified by an RSA CA, and the reverse).
 * @param {Uint8Array | string} input
 */
export function keyType(input) {
  let der;
  try {
    der = typeof input === 'string' ? Uint8Array.from(atob(input), (c) => c.charCodeAt(0)) : input;
  } catch {
    return 'unknown';
  }
  const top = der ? element(der, 0, der.length) : null;
  if (top?.tag !== SEQUENCE) return 'unknown';
  const [first] = children(der, top) ?? [];
  if (first?.tag !== SEQUENCE) return 'unknown';
  const inner = children(der, first) ?? [];
  // A SubjectPublicKeyInfo starts with its AlgorithmIdentifier (OID first).
  if (inner[0]?.tag === OBJECT_ID) return spkiType(der, top);
  // Certificate: tbsCertificate = [0] version?, serial, signature, issuer,
  // validity, subject, subjectPublicKeyInfo, ...
  const fields = inner[0]?.tag === 0xa0 ? inner.slice(1) : inner;
  const spki = fields[5];
  return spki?.tag === SEQUENCE ? spkiType(der, spki) : 'unknown';
}

export const PROVIDER_SKF = 3;
export const PROVIDER_PKCS11 = 4;

/**
 * The hashes (flags & 0x0F) offered for a key, in the order shown. SM2 keys
 * sign only with SM3: on an SKF token any other value signs with RSA, which
 * an SM2 key cannot do. On an SKF token RSA keys are offered SHA-256 alone:
 * the service's SHA-1 and MD5 values there sign a SHA-256 digest while
 * naming SHA-1 or MD5, so those signatures never verify. PKCS#11 modules
 * sign RSA with each of the three. MD2, MD4 and the second SHA-1 value add
 * nothing a person needs.
 * @param {string} type keyType()
 * @param {number} provider 3 SKF, 4 PKCS#11
 * @returns {Array<{value: number, label: string}>}
 */
export function hashChoices(type, provider) {
  if (type === 'SM2') return [{ value: 5, label: 'SM3' }];
  if (type !== 'RSA') return [];
  if (provider === PROVIDER_SKF) return [{ value: 6, label: 'SHA-256' }];
  return [{ value: 6, label: 'SHA-256' }, { value: 0, label: 'SHA-1 (old)' }, { value: 3, label: 'MD5 (old, weak)' }];
}

/**
 * The ways the token may be asked to sign (flags 0x2000, 0x4000), in the
 * order shown. Only SKF libraries have them. The one-call signature is an
 * SM2 call; the digest-on-token call signs with SM2 on the demo token but
 * fails for its RSA key, so RSA keys keep the standard call.
 * @param {string} type keyType()
 * @param {number} provider
 * @returns {Array<{value: number, label: string}>}
 */
export function callChoices(type, provider) {
  const standard = { value: 0, label: 'Standard' };
  if (provider !== PROVIDER_SKF || type !== 'SM2') return [standard];
  return [standard, { value: 0x2000, label: 'Token hashes and signs in one step' },
    { value: 0x4000, label: 'Token computes the digest, then signs it' }];
}
