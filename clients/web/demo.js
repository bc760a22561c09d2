// The demo page. Everything it asks of the service goes through the page
// client; the rest of this file reads the form and fills in the page, in
// words a person can act on, with the codes behind each message on demand.

import {
  VaultlineClient, ProviderType, ResultCode, SignFlags, describeCode,
} from './client/browser.js';
import { callChoices, hashChoices, keyType } from './keys.js';

const $ = (id) => document.getElementById(id);

let vault = null; // the client of the listener that answered
// One session for the page, whichever request form it uses.
const session = new VaultlineClient().id;
let pid = -1; // the opened library's provider index
let kind = ProviderType.SKF;
let certs = []; // the last listing: [{ certid, pub, info }]
let selectedKey = null; // keyType() of the selected certificate
let servicePorts = [5426, 5427, 5428, 5429, 5430];

const TRUST_SOURCE = 'sh tools/trust-root.sh install';
const TRUST_PACKAGE = '/usr/share/vaultline/trust-root.sh install';

// ---- Talking to the service ---------------------------------------------

/** Pages served from this machine are never asked for local network access. */
const servedFromLoopback = ['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname);

/** The service takes the first free port of 5426..5430: ask each in turn. */
async function connect() {
  vault = null;
  $('version').textContent = '—';
  $('listener').textContent = '—';
  const permission = await new VaultlineClient().localNetworkPermission();
  if (permission === 'denied') return permissionRefused();
  if (permission === 'prompt' && !servedFromLoopback) {
    show('service-status', 'wait', [
      'Your browser is asking whether this page may reach the signing service on this computer. ',
      'Choose “Allow” in the browser’s question next to the address bar.']);
  }
  const tried = [];
  // ?port=N: ask that port first (a second service on this machine).
  const first = Number(new URLSearchParams(location.search).get('port'));
  const ports = [...servicePorts].sort((a, b) => (b === first) - (a === first));
  for (const port of ports) {
    const client = new VaultlineClient({ port, id: session, timeout: 5000, transport: $('transport').value });
    let r;
    try {
      r = await client.version();
    } catch (err) {
      // A blocked site is blocked on every port.
      if (err.code === 'PERMISSION_DENIED') return permissionRefused(err);
      tried.push(`${port}: ${err.code} ${err.message}`);
      continue;
    }
    if (r.code === ResultCode.ORIGIN_NOT_ALLOWED) {
      return fail('service-status', 'This computer’s administrator has not allowed this site to use the signing service.',
        codeDetail(r));
    }
    vault = client;
    $('version').textContent = r.data.trim();
    $('listener').textContent = `https://127.0.0.1:${port}/`;
    return ok('service-status', `the service answered on port ${port}`);
  }
  return unreachable(tried);
}

/**
 * A browser does not tell a page why a request failed: no service, an
 * untrusted certificate and a blocked site all look the same. The
 * permission tells the blocked site apart; the demo's own server looks at
 * the service's ports from outside the browser for the rest.
 */
async function unreachable(tried) {
  const detail = `Each port tried:\n${tried.join('\n')}`;
  if (await new VaultlineClient().localNetworkPermission() === 'denied') return permissionRefused();
  const check = await fetch('service-check.json', { cache: 'no-store' })
    .then((r) => (r.ok ? r.json() : null)).catch(() => null);
  const running = check?.ports?.find((p) => p.state === 'service');
  const busy = (check?.ports ?? []).filter((p) => p.state === 'other').map((p) => p.port);
  const checked = check ? `\n\nThe demo's server found: ${check.ports.map((p) => `${p.port} ${p.state}`).join(', ')}` : '';
  const start = [cmd('installed package', 'systemctl --user start vaultline'), cmd('source folder', 'sh tools/run.sh')];
  const trust = [cmd('installed package', TRUST_PACKAGE), cmd('source folder', TRUST_SOURCE)];
  if (check && !running) {
    return fail('service-status', [
      'The signing service is not running on this computer. Start it, then press “Look again”.',
      busy.length ? ` (Other programs use port${busy.length > 1 ? 's' : ''} ${busy.join(', ')}.)` : '', ...start,
    ], detail + checked);
  }
  if (running && (await new VaultlineClient().localNetworkPermission()) === 'prompt' && !servedFromLoopback) {
    return fail('service-status', [
      'The signing service is running, but your browser has not let this page reach it yet. ',
      'Answer the browser’s question with “Allow”, then press “Look again”.'], detail + checked);
  }
  if (running) {
    return fail('service-status', [
      `The signing service is running (port ${running.port}), but this browser does not trust its certificate. `,
      'Trust it with the command below, then reload this page (restart the browser if it still fails).', ...trust,
    ], detail + checked);
  }
  return fail('service-status', [
    'The signing service did not answer. Either it is not running: start it, ', ...start,
    'or this browser does not trust its certificate: trust it, then reload this page.', ...trust], detail);
}

function permissionRefused(err) {
  return fail('service-status', [
    'Your browser blocks this site from reaching the signing service on this computer. To allow it: ',
    'click the icon left of the address (the lock or the settings icon), set “Local network access” ',
    '(in some versions “Apps on this device”; Firefox: “Access other apps and services on this device”) ',
    'to Allow, then reload the page.'], err ? `${err.code}: ${err.message}` : 'PERMISSION_DENIED: the browser\'s local network access permission reads "denied"');
}

async function openLibrary() {
  kind = Number($('lib-type').value);
  const r = await service().openProvider($('lib-path').value.trim(), kind);
  if (r.code !== ResultCode.OK && r.code !== ResultCode.PROVIDER_ALREADY_OPEN) {
    pid = -1;
    if (r.code === ResultCode.LIBRARY_UNUSABLE) {
      const what = kind === ProviderType.SKF ? 'an SKF device library' : 'a PKCS#11 module';
      return fail('open-status', `This token software could not be opened: the file is missing, is not ${what}, `
        + 'or is not allowed (it must belong to root, be writable by nobody else, and lie on this computer\'s own disk).',
      codeDetail(r));
    }
    return failed('open-status', r);
  }
  pid = r.pid;
  ok('open-status', r.code === ResultCode.PROVIDER_ALREADY_OPEN ? 'the token software was already open' : 'the token software is open',
    `provider index ${pid} (code ${r.code}: ${describeCode(r)})`);
  await listCertificates();
}

// SKF tokens select by position (from 1), PKCS#11 modules by the listed certid.
const idOf = (entry, i) => (kind === ProviderType.SKF ? i + 1 : entry.certid);

async function listCertificates() {
  const list = await service().listCertificates(pid);
  if (list.code !== ResultCode.OK) return failed('list-status', list);
  certs = [];
  for (const [i, entry] of (list.certlist ?? []).entries()) {
    // The listing names each certificate; its details need a selection.
    const certid = idOf(entry, i);
    const sel = await vault.selectCertificate(pid, 1, certid);
    const info = sel.code === ResultCode.OK ? await vault.getCertificateInfo(pid) : sel;
    certs.push({ certid, pub: entry.pub, info: info.code === ResultCode.CERT_INFO_OK ? info.certinfo : null });
  }
  showCertificates();
  ok('list-status', `${certs.length} certificate(s)`);
  if (certs.length > 0) await selectCertificate(0);
  else setKey(null);
}

async function selectCertificate(index) {
  const cert = certs[index];
  // Any listing, by any page, renumbers the shared list: list everything
  // again right before selecting, and check the position still holds it.
  const list = await service().listCertificates(pid);
  if (list.code !== ResultCode.OK) return failed('details-status', list);
  const now = (list.certlist ?? []).find((e, i) => idOf(e, i) === cert.certid);
  if (now?.pub !== cert.pub) return fail('details-status', 'The certificates on the token changed: list them again.');
  const sel = await vault.selectCertificate(pid, 1, cert.certid);
  if (sel.code !== ResultCode.OK) return failed('details-status', sel);
  const info = await vault.getCertificateInfo(pid);
  if (info.code !== ResultCode.CERT_INFO_OK) return failed('details-status', info);
  showDetails(info.certinfo);
  document.querySelectorAll('#cert-table input')[index].checked = true;
  setKey(keyType(info.certinfo.pub));
  ok('details-status', `selected ${info.certinfo.cn || `certificate ${cert.certid}`}`);
}

/** Offers only the hashes and token calls that sign with this key. */
function setKey(type) {
  selectedKey = type;
  const hashes = type ? hashChoices(type, kind) : [];
  fillSelect($('sign-hash'), hashes);
  fillSelect($('sign-call'), type ? callChoices(type, kind) : []);
  // Only SM2 signed messages have the DER signature form.
  $('sign-der').disabled = type !== 'SM2';
  if (type !== 'SM2') $('sign-der').checked = false;
  $('sign-button').disabled = hashes.length === 0;
  $('key-note').textContent = type
    ? `${type} key on ${kind === ProviderType.SKF ? 'an SKF' : 'a PKCS#11'} token: ${hashes.map((h) => `${h.label} = ${h.value}`).join(', ') || 'none'}`
    : '—';
  showFlags();
}

function fillSelect(select, choices) {
  const keep = select.value;
  if (choices.length === 0) {
    select.replaceChildren(new Option(selectedKey ? 'none for this key' : 'select a certificate first', ''));
    select.disabled = true;
    return;
  }
  select.replaceChildren(...choices.map(({ value, label }) => new Option(label, String(value))));
  if (choices.some((c) => String(c.value) === keep)) select.value = keep;
  select.disabled = false;
}

/** The flags word: hash | form | token call | DER signature. */
const flags = () => Number($('sign-hash').value) | Number($('sign-kind').value) | Number($('sign-call').value)
  | ($('sign-der').checked ? SignFlags.SM2_DER_SIGNATURE : 0);

async function sign() {
  $('signed').value = '';
  clear('verify-status');
  if (!selectedKey || $('sign-hash').disabled) {
    return fail('sign-status', selectedKey
      ? `This certificate's key (${selectedKey}) cannot sign here.` : 'Select a certificate first (step 3).');
  }
  const f = flags();
  const r = await service().sign(pid, $('sign-text').value, f);
  if (r.code !== ResultCode.OK) {
    if (r.code === ResultCode.BAD_COMMAND) {
      return fail('sign-status', $('sign-text').value === '' ? 'There is no text to sign.'
        : 'The token did not sign. Check that it is still plugged in, open the token software again and select the certificate.',
      codeDetail(r, f));
    }
    return failed('sign-status', r, f);
  }
  $('signed').value = r.signed;
  ok('sign-status', 'signed: the signature is below', `flags 0x${hex2(f)}, code 0, ${r.signed.length} Base64 characters`);
}

async function verify() {
  const f = flags();
  // Attached signed data carries the text; detached and bare signatures need it.
  const text = (f & SignFlags.FORM_MASK) === SignFlags.ATTACHED ? undefined : $('sign-text').value;
  const r = await service().verify(pid, $('signed').value.trim(), f, text);
  if (r.code === ResultCode.VERIFY_FAILED) {
    return fail('verify-status', 'The signature does not match: the text or the signature was changed, '
      + 'or it was made with another certificate or other settings.', codeDetail(r, f));
  }
  if (r.code !== ResultCode.OK) return failed('verify-status', r, f);
  // A signed message carries its own certificate: a sound signature may be
  // someone else's, under the user's very names.
  if (r.selected !== 1) {
    return fail('verify-status', `the signature verifies, but not by the selected certificate: signed by ${r.signer.subject} (serial ${r.signer.sn})`,
      codeDetail(r, f));
  }
  ok('verify-status', 'the signature verifies', `flags 0x${hex2(f)}, code 0, signer ${r.signer.subject}`);
}

// ---- Enrolment: asked first, in the page ---------------------------------

function enrolRequest() {
  const sm2 = $('enrol-key').value === 'sm2';
  return {
    sm2,
    csrinfo: { CN: $('enrol-cn').value, O: $('enrol-o').value, ...(sm2 ? { hash: 6 } : { hash: 7, keySize: 2048 }) },
  };
}

/** Says what the token will get, and resolves true only on the person's yes. */
function confirmEnrolment() {
  const { sm2, csrinfo } = enrolRequest();
  const dialog = $('enrol-confirm');
  const keyName = sm2 ? 'SM2 key pair' : 'RSA 2048 key pair';
  const items = [
    `A new ${keyName} is made on the token, in a new key container with a random name${kind === ProviderType.SKF ? ' in the application the token software opened' : ''}.`,
    'Its private key stays on the token and cannot be read out. The token may ask for its PIN.',
    `A certificate request naming “${csrinfo.CN}”${csrinfo.O ? ` of “${csrinfo.O}”` : ''} is signed with the new key and shown on this page.`,
    'The certificates and keys already on the token stay as they are. The new key has no certificate '
      + 'until one issued for the request is imported; this page cannot remove it again (the token maker\'s tool can).',
  ];
  const list = document.createElement('ul');
  list.append(...items.map((text) => Object.assign(document.createElement('li'), { textContent: text })));
  $('enrol-confirm-text').replaceChildren(
    Object.assign(document.createElement('p'), { textContent: `Token software: ${$('lib-path').value.trim() || '—'}` }),
    list,
  );
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'go'), { once: true });
  });
}

async function enrol() {
  service();
  if (pid < 0) return fail('enrol-status', 'Open the token software first (step 2).');
  clear('enrol-status'); // the question is on screen, not work
  if (!(await confirmEnrolment())) return ok('enrol-status', 'cancelled: nothing was made on the token');
  show('enrol-status', 'ok', 'working…');
  const { csrinfo } = enrolRequest();
  const r = await service().generateRequest(pid, csrinfo);
  if (r.code !== ResultCode.OK) return failed('enrol-status', r);
  $('csr').textContent = atob(r.csr); // Base64 of the PEM text
  ok('enrol-status', 'key pair made; the request is below', `code 0, request info ${JSON.stringify(csrinfo)}`);
}

// ---- Showing results -----------------------------------------------------

function service() {
  if (!vault) throw Object.assign(new Error('The page is not connected to the signing service: see step 1.'), { plain: true });
  return vault;
}

const hex2 = (n) => n.toString(16).padStart(2, '0');
/** A command on a line of its own, to copy: "where: command". */
function cmd(where, text) {
  const line = document.createElement('span');
  line.className = 'cmd';
  line.append(`${where}: `, Object.assign(document.createElement('code'), { textContent: text }));
  return line;
}

/**
 * Sets a step's status line (`message`: text, or text and elements) and the
 * technical detail kept behind it.
 */
function show(id, state, message, detail = '') {
  const el = $(id);
  el.replaceChildren(...[message].flat());
  el.className = `status ${state}`;
  const more = $(`${id}-detail`);
  if (more) {
    more.hidden = detail === '';
    more.querySelector('pre').textContent = detail;
  }
}
const ok = (id, message, detail) => show(id, 'ok', message, detail);
const fail = (id, message, detail) => show(id, 'error', message, detail);
const clear = (id) => show(id, '', '');

function codeDetail(result, f) {
  const parts = [`code ${result.code}`];
  if (result.code > 6 || result.code < -3) parts[0] += ` (0x${(result.code >>> 0).toString(16).toUpperCase()})`;
  parts.push(describeCode(result));
  if (f !== undefined) parts.push(`flags 0x${hex2(f)}`);
  return parts.join(', ');
}

/** A result that is not the command's success, in words, its code behind it. */
function failed(id, result, f) {
  const c = result.code >>> 0;
  const words = {
    [ResultCode.ERROR >>> 0]: 'The service could not carry this out.',
    [ResultCode.BAD_COMMAND >>> 0]: 'The token software is not open in this page any more, or no certificate is selected: open it again (step 2).',
    [ResultCode.ORIGIN_NOT_ALLOWED >>> 0]: 'This computer’s administrator has not allowed this site to use the signing service.',
    0x0a000024: 'The token refused the PIN.',
    0xa0: 'The token refused the PIN.',
    0x0a000025: 'The token’s PIN is locked: unlock it with the token maker’s tool.',
    0xa4: 'The token’s PIN is locked: unlock it with the token maker’s tool.',
    0x0a000023: 'The token was removed: plug it in and open the token software again.',
    0xe0: 'There is no token: plug it in and open the token software again.',
    0x32: 'The token was removed: plug it in and open the token software again.',
  };
  fail(id, words[c] ?? 'The token reported an error.', codeDetail(result, f));
}

// One step at a time: the service keeps one selection per page, so two
// steps of the same page must not interleave (a click during a listing).
let queue = Promise.resolve();

/** Queues a step; an error that comes instead of a result is shown too. */
function run(statusId, action) {
  show(statusId, 'ok', 'working…');
  queue = queue.then(action).catch((err) => {
    if (err.plain) return fail(statusId, err.message);
    if (err.code === 'PERMISSION_DENIED') return permissionRefused(err);
    return fail(statusId, 'The signing service did not answer: press “Look again” in step 1.', `${err.code ?? 'ERROR'}: ${err.message}`);
  });
}

function onAction(id, statusId, action) {
  $(id).addEventListener(id.endsWith('form') ? 'submit' : 'click', (event) => {
    event.preventDefault();
    run(statusId, action);
  });
}

const COLUMNS = ['Common name', 'Organisation', 'Unit', 'Country', 'E-mail', 'Serial number', 'Key'];

function showCertificates() {
  const rows = certs.map(({ info, pub }, i) => {
    const tr = document.createElement('tr');
    const pick = Object.assign(document.createElement('input'), { type: 'radio', name: 'cert', value: i });
    pick.setAttribute('aria-label', `select ${info?.cn ?? i + 1}`);
    pick.addEventListener('change', () => run('details-status', () => selectCertificate(i)));
    const use = Object.assign(document.createElement('label'), { className: 'pick' });
    use.append(pick, Object.assign(document.createElement('span'), { className: 'card-only', textContent: 'Use this certificate' }));
    tr.append(cell(use, 'Use'));
    const fields = info ? [info.cn, info.o, info.ou, info.c, info.e, info.sn] : ['(details not readable)', '', '', '', '', ''];
    [...fields, keyType(pub)].forEach((text, c) => tr.append(cell(text, COLUMNS[c])));
    return tr;
  });
  $('cert-table').tBodies[0].replaceChildren(...rows);
}

function cell(content, label) {
  const td = document.createElement('td');
  td.dataset.label = label;
  if (content) td.append(content);
  return td;
}

function showDetails(info) {
  const names = [['Common name', info.cn], ['Organisation', info.o], ['Unit', info.ou], ['Country', info.c],
    ['E-mail', info.e], ['Serial number', info.sn], ['Key', keyType(info.pub)]];
  $('cert-details').replaceChildren(...names.flatMap(([name, value]) => {
    const dt = document.createElement('dt');
    const dd = document.createElement('dd');
    dt.textContent = name;
    dd.textContent = value || '—';
    return [dt, dd];
  }));
  const lines = info.pub.match(/.{1,64}/g) ?? [];
  $('cert-pem').textContent = `-----BEGIN CERTIFICATE-----\n${lines.join('\n')}\n-----END CERTIFICATE-----\n`;
}

function showFlags() {
  $('flags').textContent = `0x${hex2(flags())}`;
}

// ---- Wiring --------------------------------------------------------------

onAction('connect', 'service-status', connect);
// Another form is another client: look for the service again with it.
$('transport').addEventListener('change', () => run('service-status', connect));
onAction('open-form', 'open-status', openLibrary);
onAction('list', 'list-status', listCertificates);
onAction('sign-form', 'sign-status', sign);
onAction('verify', 'verify-status', verify);
onAction('enrol-form', 'enrol-status', enrol);
$('sign-form').addEventListener('change', showFlags);

const config = await fetch('config.json').then((r) => r.json()).catch(() => ({}));
if (Array.isArray(config.servicePorts) && config.servicePorts.length > 0) servicePorts = config.servicePorts;
$('lib-path').value = new URLSearchParams(location.search).get('lib') ?? config.library ?? '';
$('lib-type').value = String(config.libraryType ?? ProviderType.SKF);
$('transport').value = new URLSearchParams(location.search).get('transport') === 'jsonp' ? 'jsonp' : 'post';
setKey(null);
run('service-status', connect);
