// The page client's API used the way clients/js/README.md and the top-level
// README show it, type-checked against index.d.ts by
// client-declarations.test.mjs (tsc --strict, once as a bundled page, once
// under Node resolution without the DOM library). The @ts-expect-error lines
// are misuses the declarations must keep rejecting: a declaration that
// loosened to `any` would let them through and fail the check.

import {
  VaultlineClient, VaultlineError, ProviderType, SignFlags, ResultCode, InterfaceType, describeCode,
  K, M, buildEnvelope, encryptCommand, randomRankey, jsonpPath, parseReply, postCommand, jsonpCommand,
  aesEcbEncrypt, aesEcbDecrypt, toBase64, queryLocalNetworkPermission, PERMISSION_NAMES,
  DEFAULT_HOST, DEFAULT_PORT, DEFAULT_TIMEOUT_MS, DEFAULT_PROMPT_TIMEOUT_MS,
} from 'vaultline-client';
import type {
  Result, ClientOptions, CertInfo, CertListEntry, CsrInfo, Bytes, TransportOptions, VaultlineErrorCode,
  LocalNetworkPermissionState, PermissionsLike, PermissionStatusLike,
} from 'vaultline-client';
import { VaultlineClient as BrowserEntryClient } from 'vaultline-client/browser';
import { VaultlineClient as NodeEntryClient } from 'vaultline-client/node';

// No @types/node here: what a Node program's readFileSync returns, as far as the client cares.
declare function readFileSync(path: string): Uint8Array;
declare function show(text: string): void;

export async function readmeFlow(libraryPath: string, text: string): Promise<string> {
  const vault = new VaultlineClient(); // https://127.0.0.1:5426, POST, random session id
  const { data } = await vault.version();
  const version: string = data;

  const { code, pid } = await vault.openProvider(libraryPath, ProviderType.SKF);
  if (code !== ResultCode.OK && code !== ResultCode.PROVIDER_ALREADY_OPEN) throw new Error(describeCode(code));
  const list = await vault.listCertificates(pid, {});
  const first: CertListEntry | undefined = list.certlist?.[0];
  const count: number = list.certnumber;
  await vault.listCertificates(pid);
  await vault.listCertificates(pid, { CN: 'Alice', nkeys: 1 });
  await vault.selectCertificate(pid, 1, 1);
  await vault.selectCertificate(pid, 1);
  const info = await vault.getCertificateInfo(pid);
  if (info.code !== ResultCode.CERT_INFO_OK) show(describeCode(info));
  const subject: string = info.certinfo.subject;

  const s = await vault.sign(pid, 'text to sign', SignFlags.SM3 | SignFlags.DETACHED);
  const signed: string = s.signed;
  await vault.sign(pid, new Uint8Array([1, 2, 3]), SignFlags.SHA256 | SignFlags.RAW | SignFlags.SKF_SIGN_HASH);
  await vault.sign(pid, new ArrayBuffer(4), SignFlags.SM3 | SignFlags.ATTACHED | SignFlags.SM2_DER_SIGNATURE);
  const v = await vault.verify(pid, s.signed, SignFlags.SM3 | SignFlags.DETACHED, 'text to sign');
  if (v.code !== ResultCode.OK) show(describeCode(v)); // "the signature does not verify"
  const r = await vault.sign(pid, text, SignFlags.SM3 | SignFlags.ATTACHED);
  if (r.code !== ResultCode.OK) show(`${r.code}: ${describeCode(r)}`);
  const v2 = await vault.verify(pid, r.signed, SignFlags.SM3 | SignFlags.ATTACHED);
  if (v2.code === ResultCode.OK && v2.selected !== 1) show(`signed by someone else: ${v2.signer.subject} (${v2.signer.sn})`);
  const verified: 0 | 1 = v2.verify;

  const e = await vault.encrypt(pid, 'plain text');
  const d = await vault.decrypt(pid, e.cipher, 0);
  const plain: string = d.plain;
  if (e.code === ResultCode.ENCRYPT_UNSUPPORTED || d.code === ResultCode.DECRYPT_UNSUPPORTED) show(describeCode(d.code, d));

  const csrinfo: CsrInfo = { CN: 'Alice', O: 'Example', C: 'CN', hash: 6, keySize: 256 };
  const req = await vault.generateRequest(pid, csrinfo);
  const csr: string = req.csr;
  await vault.importCertificate(pid, 'MIIB...', 0);
  await vault.importCertificate(pid, 'MIIB...');
  const exported = await vault.exportCertificate(pid, 1, '12345678');
  await vault.exportCertificate(pid, 1);
  const exportedData: string = exported.data;
  await vault.deleteCertificate(pid, exported.certid);
  const pin = await vault.setPin(pid, '12345678');
  const cp = await vault.setCodePage(936);
  const codes: number[] = [pin.code, cp.code, cp.pid];

  const raw: Result | null = await vault.invoke({ pcode: 7, pid });
  const sent: Result | null = await vault.send(buildEnvelope({ interfacetype: InterfaceType.VERSION, id: vault.id }));

  // @ts-expect-error sign needs its flags
  await vault.sign(pid, 'text');
  // @ts-expect-error data is text or bytes, not a number
  await vault.sign(pid, 42, SignFlags.SM3);
  // @ts-expect-error the provider name is a string
  await vault.openProvider(3, ProviderType.SKF);
  // @ts-expect-error a signature is no result member of version()
  void (await vault.version()).signed.length;
  return [version, first?.name, count, subject, signed, verified, plain, csr, exportedData, codes, raw, sent].join();
}

export async function options(pem: Uint8Array): Promise<void> {
  // In Node, the service's root certificate, as the README shows it.
  const node = new VaultlineClient({ ca: readFileSync('certs/vaultline-root.pem') });
  const all: ClientOptions = {
    host: DEFAULT_HOST, port: DEFAULT_PORT, id: 'page-1', transport: 'jsonp', timeout: DEFAULT_TIMEOUT_MS,
    promptTimeout: DEFAULT_PROMPT_TIMEOUT_MS, ca: [pem, 'PEM text'], permissions: null,
  };
  const vault = new VaultlineClient(all);
  const transport: 'post' | 'jsonp' = vault.transport;
  // @ts-expect-error two transports only
  new VaultlineClient({ transport: 'websocket' });
  // @ts-expect-error ca is PEM text or bytes
  new VaultlineClient({ ca: 42 });

  const state: LocalNetworkPermissionState | 'unsupported' = await vault.localNetworkPermission();
  if (state === 'prompt') show('allow it in the browser\'s prompt');
  const permissions: PermissionsLike = {
    query: async () => ({ state: 'granted', addEventListener() {}, removeEventListener() {} }),
  };
  const status: PermissionStatusLike | null = await queryLocalNetworkPermission(permissions);
  await queryLocalNetworkPermission(null);
  const names: readonly string[] = PERMISSION_NAMES;
  new BrowserEntryClient({ permissions });
  new NodeEntryClient({ ca: pem, permissions: null });

  try {
    await node.version();
  } catch (err) {
    if (err instanceof VaultlineError) {
      const code: VaultlineErrorCode | string = err.code;
      if (err.code === 'PERMISSION_DENIED') show(err.message);
      if (err.code === 'HTTP_400' || err.code === 'HTTP_STATUS') show(`${err.status ?? ''} ${err.body ?? ''} ${code}`);
    }
  }
  void [transport, status?.state, names];
}

export async function lowerLevel(): Promise<string> {
  const keyText: string = K + M;
  const envelope = buildEnvelope({ interfacetype: InterfaceType.RUN, id: 'page-1', data: { pcode: 7, pid: 0 } });
  const str = await encryptCommand(envelope, { rankey: randomRankey() });
  await encryptCommand(envelope);
  const target: string = jsonpPath('cb', str);
  const reply: Result | null = parseReply('cb({"code":0})', { callback: 'cb' });
  parseReply('{"code":0}');
  const options: TransportOptions = { host: '::1', port: 5427, timeout: 1000, callback: 'cb', rankey: randomRankey() };
  const posted: Result | null = await postCommand(envelope, options);
  const viaJsonp: Result | null = await jsonpCommand(envelope, { port: 5426 });
  const block = new Uint8Array(16);
  const enc: Uint8Array = await aesEcbEncrypt(new Uint8Array(32), block);
  const dec: Uint8Array = await aesEcbDecrypt(new Uint8Array(32), enc);
  const bytes: Bytes[] = ['text', block, block.buffer];
  const b64: string[] = bytes.map((b) => toBase64(b, 'data'));
  const err = new VaultlineError('INVALID_ARGUMENT', 'bad', { cause: new Error('x'), status: 400, body: '' });
  const info: CertInfo | undefined = undefined;
  // @ts-expect-error AES takes bytes, not text
  await aesEcbEncrypt('key', block);
  return [keyText, target, reply?.code, posted, viaJsonp, dec.length, b64, err.code, info].join();
}
