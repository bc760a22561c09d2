// The client's one Base64 encoder: the command functions encode what a page
// passes (text as UTF-8, or bytes), and the JSONP encryption encodes its key
// and cipher bytes. Standard alphabet, "=" padding, no line breaks; the same
// in browsers and Node (btoa, no Buffer).

import { VaultlineError } from './errors.js';

/**
 * @param {string | Uint8Array | ArrayBuffer} value
 * @param {string} [name] argument name for the error message
 * @returns {string} standard Base64 with padding
 */
export function toBase64(value, name = 'value') {
  let bytes;
  if (typeof value === 'string') bytes = new TextEncoder().encode(value);
  else if (value instanceof Uint8Array) bytes = value;
  else if (value instanceof ArrayBuffer) bytes = new Uint8Array(value);
  else {
    throw new VaultlineError('INVALID_ARGUMENT', `${name} must be text or bytes, got ${typeof value}`);
  }
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    // In slices: String.fromCharCode takes its bytes as arguments, and an
    // argument list of a whole message would overflow the stack.
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}
