// Probes for loopback.sh, run inside a network namespace:
//   control PORT            listen on every address and accept
//   connect HOST PORT       exit 0 when a TCP connection opens
//   refused HOST PORT       exit 0 when the connection is refused
//   version HOST PORT       exit 0 when the service answers its version query
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { VaultlineClient } from '../../clients/js/src/index.js';

const [mode, a, b] = process.argv.slice(2);
const ca = process.env.VAULTLINE_ROOT_CA;

function tcp(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port: Number(port), timeout: 3000 });
    s.once('connect', () => { s.destroy(); resolve('connected'); });
    s.once('timeout', () => { s.destroy(); resolve('timeout'); });
    s.once('error', (e) => resolve(e.code));
  });
}

if (mode === 'control') {
  const server = net.createServer((s) => { s.on('error', () => {}); s.end('ok'); });
  server.listen({ port: Number(a), host: '::' }, () => console.log('control listening'));
} else if (mode === 'connect' || mode === 'refused') {
  // A new veth link takes a moment before IPv6 traffic flows: the control
  // probes (which run first) retry, so that later refusals mean something.
  let got = await tcp(a, b);
  for (let i = 0; mode === 'connect' && got !== 'connected' && i < 50; i += 1) {
    await new Promise((r) => setTimeout(r, 100));
    got = await tcp(a, b);
  }
  const want = mode === 'connect' ? 'connected' : 'ECONNREFUSED';
  console.log(`${a} port ${b}: ${got} (want ${want})`);
  process.exit(got === want ? 0 : 1);
} else if (mode === 'version') {
  const client = new VaultlineClient({ host: a, port: Number(b), ca: readFileSync(ca, 'utf8'), timeout: 5000 });
  const r = await client.version().catch((e) => ({ error: e.message }));
  console.log(`${a} port ${b}: ${JSON.stringify(r)}`);
  process.exit(r.code === 0 ? 0 : 1);
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
