// The client's browser entry: no Node imports, so a bundler can build it for
// a page as it is. Node programs import index.js (the package's "node"
// condition), which adds the node:https transport.

export { K, M, encryptCommand, randomRankey, aesEcbEncrypt, aesEcbDecrypt } from './cipher.js';
export {
  buildEnvelope, parseReply, jsonpPath, InterfaceType, ResultCode,
} from './envelope.js';
export {
  postCommand, jsonpCommand, DEFAULT_HOST, DEFAULT_PORT, DEFAULT_TIMEOUT_MS,
} from './transport.js';
export { VaultlineClient, DEFAULT_PROMPT_TIMEOUT_MS } from './client.js';
export { VaultlineError } from './errors.js';
export { SignFlags, ProviderType, describeCode } from './codes.js';
export { toBase64 } from './base64.js';
export { PERMISSION_NAMES, queryLocalNetworkPermission } from './permission.js';
