// The boot page the way the window serves it, and the shared constants the tests compare with.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

// From the file's URL: import.meta.dirname is newer than Debian 12's Node.
export const sourceDir = process.env.TERNIVALDO_SOURCE_DIR ?? fileURLToPath(new URL('../..', import.meta.url));

// The constants header is the one source of the origins in the policy.
function readConstants() {
  const header = readFileSync(join(sourceDir, 'core/common/constants.hpp'), 'utf8');
  const constants = {};
  for (const m of header.matchAll(/constexpr std::string_view (k\w+)\s*=\s*"([^"]*)"/g)) constants[m[1]] = m[2];
  const project = readFileSync(join(sourceDir, 'CMakeLists.txt'), 'utf8').match(/project\(\s*\w+\s+VERSION\s+([\d.]+)/);
  constants.kAppVersion = process.env.TERNIVALDO_VERSION ?? project?.[1];
  for (const name of ['kAppVersion', 'kCloudOriginCn', 'kCloudOriginUs', 'kUpdateHost']) {
    if (!constants[name]) throw new Error(`constant ${name} not found`);
  }
  return constants;
}

export const constants = readConstants();

// The page and its policy exactly as the window serves them, from the program's own embedded
// assets and policy (a tool built beside it). Served once with a marker nonce, which each
// response then replaces with a fresh one, in the policy and in the page alike.
const responseTool = process.env.TERNIVALDO_BOOT_PAGE_RESPONSE ?? join(sourceDir, 'build/dev/desktop/boot_page_response');
const MARKER_NONCE = '9007199254740993117';

let built = null;

export function buildPage() {
  built ??= servedPage();
  return { ...built };
}

function servedPage() {
  const served = JSON.parse(execFileSync(responseTool, [MARKER_NONCE], { stdio: ['ignore', 'pipe', 'inherit'] }).toString('utf8'));
  const html = served.body;
  const policy = served.content_security_policy;
  if (html.split('<script').length !== 2) throw new Error('the page must hold exactly one inline script');
  if (!html.includes(`nonce="${MARKER_NONCE}"`)) throw new Error('the style element carries no nonce');
  if (!policy.includes(`'nonce-${MARKER_NONCE}'`)) throw new Error('the policy names no style nonce');
  return { html, policy };
}

// The page and its policy for one response, with a fresh style nonce.
export function servedWithNonce(page, nonce) {
  return { html: page.html.replaceAll(MARKER_NONCE, nonce), policy: page.policy.replaceAll(MARKER_NONCE, nonce) };
}

export function freshNonce() {
  return randomBytes(8).readBigUInt64BE().toString();
}
