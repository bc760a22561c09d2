// Everything the Firefox tests know about the demo page (clients/web): its
// element ids, option values and the lines it shows while a step is still
// running, and the steps built on them, for a puppeteer-core page.

import assert from 'node:assert/strict';

export const PAGE = {
  /** The page, asking this test's service first: another person's service may hold a lower port. */
  url: (base, port) => `${base}?port=${port}`,
  connect: '#connect',
  serviceStatus: '#service-status',
  version: '#version',
  listener: '#listener',
  libPath: '#lib-path',
  libType: '#lib-type',
  open: '#open',
  openStatus: '#open-status',
  list: '#list',
  listStatus: '#list-status',
  certRows: '#cert-table tbody tr',
  /** The control in a certificate's row that selects it. */
  certPick: (cn) => `#cert-table tbody input[aria-label="select ${cn}"]`,
  certPicked: '#cert-table tbody input:checked',
  detailsStatus: '#details-status',
  signForm: '#sign-form',
  signText: '#sign-text',
  signKind: '#sign-kind',
  signHash: '#sign-hash',
  signStatus: '#sign-status',
  signed: '#signed',
  verify: '#verify',
  verifyStatus: '#verify-status',
  /** A status line that is not an answer yet. */
  unsettled: ['', 'working…'],
  /** The start of the hint a public page shows while the browser asks for local network access. */
  askingHint: 'Your browser is asking whether this page may reach the signing service',
  /** Where a step keeps its technical detail (codes, flags), shown on demand. */
  detail: (statusSel) => `${statusSel}-detail`,
};
export const LIB_TYPE = { skf: '3', pkcs11: '4' };
export const SIGN_KIND = { attached: '0', detached: '16' };
export const HASH = { sm3: '5', sha256: '6' };

/** The page's steps on a puppeteer-core page. */
export function demoSteps(page) {
  const text = (sel) => page.$eval(sel, (el) => el.textContent);
  const value = (sel) => page.$eval(sel, (el) => el.value);

  /** The status line of a step once it has settled: {text, ok}. */
  async function status(sel) {
    await page.waitForFunction((s, unsettled, hint) => {
      const t = document.querySelector(s)?.textContent;
      return t !== undefined && !unsettled.includes(t) && !t.startsWith(hint);
    }, { timeout: 30000 }, sel, PAGE.unsettled, PAGE.askingHint);
    return page.$eval(sel, (el) => ({ text: el.textContent, ok: el.classList.contains('ok') }));
  }

  /**
   * Runs a step and waits for its status. The old status is cleared first so
   * that a settled line from the step before cannot pass for this one's.
   */
  async function act(statusSel, action) {
    await page.$eval(statusSel, (el) => { el.textContent = ''; });
    await action();
    return status(statusSel);
  }

  const click = (sel) => () => page.click(sel);

  /** Selects a certificate in the table; one already selected is left as it is. */
  async function pick(cn) {
    const sel = PAGE.certPick(cn);
    if (await page.$eval(sel, (el) => el.checked)) return status(PAGE.detailsStatus);
    return act(PAGE.detailsStatus, click(sel));
  }

  async function fill(sel, v) {
    await page.locator(sel).fill(v);
    assert.equal(await value(sel), v, `${sel} holds what was typed`);
  }

  /** Submits the sign form and returns its status and the signed message. */
  async function sign() {
    const s = await act(PAGE.signStatus, () => page.$eval(PAGE.signForm, (f) => f.requestSubmit()));
    return { ...s, der: Buffer.from(await value(PAGE.signed), 'base64') };
  }

  return { text, value, status, act, click, pick, fill, sign };
}
