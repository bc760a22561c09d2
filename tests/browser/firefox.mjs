// Debian's Firefox ESR for the browser tests, driven over WebDriver BiDi by
// puppeteer-core (tests/browser/node_modules), which speaks BiDi to a stock
// Firefox: no patched build, no browser download.
//
// The profile is made the way a user's is: Firefox starts once in a scratch
// HOME and creates its default profile, then tools/trust-root.sh trusts the
// service's root in it, as the README tells users to do. No preference turns
// certificate checking off, and insecure certificates are not accepted.

import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, isAbsolute, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
export const FIREFOX = process.env.VAULTLINE_FIREFOX ?? '/usr/bin/firefox-esr';

/**
 * What a program started for the scratch HOME sees: this process's
 * environment without anything that would point Firefox or the trust script
 * at the real user's folders or display.
 */
export function homeEnv(home) {
  const env = { ...process.env, HOME: home };
  for (const name of Object.keys(env)) {
    if (/^(XDG_|MOZ_)/.test(name) || ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS'].includes(name)) {
      delete env[name];
    }
  }
  return env;
}

/**
 * The profile Firefox uses by default for this HOME: the one its install
 * section names in profiles.ini, else the one marked Default=1.
 */
export function defaultProfile(home) {
  for (const root of [join(home, '.config/mozilla/firefox'), join(home, '.mozilla/firefox')]) {
    const ini = join(root, 'profiles.ini');
    if (!existsSync(ini)) continue;
    const sections = [];
    for (const line of readFileSync(ini, 'utf8').split(/\r?\n/)) {
      const head = /^\[(.+)\]$/.exec(line);
      if (head) sections.push({ name: head[1], keys: {} });
      const kv = /^([^=]+)=(.*)$/.exec(line);
      if (kv && sections.length) sections[sections.length - 1].keys[kv[1]] = kv[2];
    }
    const install = sections.find((s) => s.name.startsWith('Install') && s.keys.Default);
    const marked = sections.find((s) => s.name.startsWith('Profile') && s.keys.Default === '1');
    const path = install?.keys.Default ?? marked?.keys.Path;
    if (path) return isAbsolute(path) ? path : join(root, path);
  }
  throw new Error(`Firefox made no profile in ${home}`);
}

/**
 * Starts Firefox once in HOME the way a user's first start does (headless:
 * it takes a screenshot of a blank page and ends), then trusts the service's
 * root with tools/trust-root.sh. Returns the default profile's folder and
 * what the trust script printed.
 */
export function makeTrustingProfile(home) {
  const env = homeEnv(home);
  try {
    execFileSync(FIREFOX, ['--headless', '--no-remote', '--screenshot', join(home, 'first-start.png'), 'about:blank'],
      { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000 });
  } catch (err) {
    throw new Error(`${FIREFOX} did not start once (install firefox-esr, see tools/install-deps.sh): `
      + `${err.stderr?.toString() ?? err.message}`);
  }
  const profile = defaultProfile(home);
  const trust = execFileSync('sh', [join(repo, 'tools/trust-root.sh'), 'install'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  return { profile, trust };
}

/**
 * Launches headless Firefox on the profile over WebDriver BiDi.
 * @param {{home: string, profile: string, prefs?: Record<string, string|number|boolean>}} options
 *   prefs: preferences added for this run (puppeteer-core writes them to the profile's user.js)
 * @returns {Promise<import('puppeteer-core').Browser>}
 */
export async function launchFirefox({ home, profile, prefs = {} }) {
  // Missing puppeteer-core fails the test that asked for Firefox, never skips it.
  let puppeteer;
  try {
    ({ default: puppeteer } = await import('puppeteer-core'));
  } catch (err) {
    throw new Error(`puppeteer-core is not installed in tests/browser (run tools/install-deps.sh): ${err.message}`);
  }
  if (!existsSync(FIREFOX)) throw new Error(`no Firefox at ${FIREFOX} (install firefox-esr)`);
  return puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: FIREFOX,
    // Never hand the pages to a Firefox the user already runs.
    args: ['--no-remote'],
    headless: true,
    userDataDir: profile,
    acceptInsecureCerts: false,
    extraPrefsFirefox: prefs,
    env: homeEnv(home),
    defaultViewport: { width: 1280, height: 900 },
    timeout: 60000,
  });
}
