// The browsers' Local Network Access permission, as a page can read it.
//
// Chromium and Firefox ask the person before a page from a public origin may
// reach loopback. While the prompt is up the request simply waits; after a
// denial it fails exactly like an unreachable service. Reading the permission
// is what lets the client tell those cases apart.

/**
 * Permission names to ask for, most specific first: the service is on
 * loopback. A browser rejects names it does not know (TypeError), and which
 * ones it knows differs between browsers and versions.
 */
export const PERMISSION_NAMES = Object.freeze(['loopback-network', 'local-network-access', 'local-network']);

/**
 * The PermissionStatus of the first name the browser knows, or null when the
 * Permissions API is missing or knows none of them.
 * @param {Permissions | undefined | null} permissions
 * @returns {Promise<PermissionStatus | null>}
 */
export async function queryLocalNetworkPermission(permissions) {
  if (!permissions || typeof permissions.query !== 'function') return null;
  for (const name of PERMISSION_NAMES) {
    try {
      // eslint-disable-next-line no-await-in-loop
      const status = await permissions.query(/** @type {any} */ ({ name }));
      if (status && ['granted', 'prompt', 'denied'].includes(status.state)) return status;
    } catch {
      // A name this browser does not know: try the next one.
    }
  }
  return null;
}

/**
 * Resolves with the state once it is no longer 'prompt', or with 'prompt'
 * after `ms` milliseconds without a decision.
 * @param {PermissionStatus} status
 * @param {number} ms
 * @returns {Promise<PermissionState>}
 */
export function waitForDecision(status, ms) {
  if (status.state !== 'prompt' || ms <= 0) return Promise.resolve(status.state);
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      status.removeEventListener('change', onChange);
      resolve(status.state);
    };
    const onChange = () => {
      if (status.state !== 'prompt') done();
    };
    const timer = setTimeout(done, ms);
    status.addEventListener('change', onChange);
  });
}

/**
 * The words a person needs after the browser blocked this site's access.
 * @param {string} where the service's address
 */
export function permissionDeniedMessage(where) {
  return `the browser blocks this site from reaching the Vaultline service on this device (${where}): `
    + 'its local network access permission is denied. To allow it again, click the site information icon '
    + 'left of the address (the lock or the settings icon), set "Local network access" or "Apps on this device" '
    + '(Firefox: "Access other apps and services on this device") to Allow, then reload the page.';
}
