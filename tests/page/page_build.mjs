// Builds the boot page the way the window serves it: the embedded page, its inline script's
// hash, and the window's content security policy.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sourceDir = process.env.TERNIVALDO_SOURCE_DIR ?? join(import.meta.dirname, '..', '..');
export const STYLE_NONCE_PLACEHOLDER = '__TERNIVALDO_STYLE_NONCE__';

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

// The page exactly as the build embeds it: the desktop's asset pipeline substitutes the shared
// constants and keeps the style-nonce placeholder for the server to fill.
const embedTool = process.env.TERNIVALDO_EMBED_ASSETS ?? join(sourceDir, 'build/dev/desktop/embed_assets');

let built = null;

export function buildPage() {
  built ??= runPipeline();
  return { ...built };
}

function runPipeline() {
  const workDir = mkdtempSync(join(tmpdir(), 'tnv-page-build-'));
  try {
    const out = join(workDir, 'index.html');
    execFileSync(embedTool, ['--substitute', join(sourceDir, 'shell-ui/index.html'), out], { stdio: ['ignore', 'ignore', 'inherit'] });
    const html = readFileSync(out, 'utf8');
    const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)];
    if (scripts.length !== 1 || html.split('<script').length !== 2) throw new Error('the page must hold exactly one inline script');
    if (!html.includes(STYLE_NONCE_PLACEHOLDER)) throw new Error('the style element carries no nonce placeholder');
    return { html, scriptHash: `'sha256-${createHash('sha256').update(scripts[0][1], 'utf8').digest('base64')}'` };
  } finally {
    rmSync(workDir, { recursive: true, force: true });
  }
}

// The window's policy, with the page's script hash and a per-response style nonce added.
export function contentSecurityPolicy(scriptHash, nonce) {
  const { kCloudOriginCn: cn, kCloudOriginUs: us, kUpdateHost: updates } = constants;
  const loopback = 'http://127.0.0.1:*';
  return [
    ['default-src', "'self'", loopback, cn, us],
    ['script-src', "'self'", "'unsafe-inline'", loopback, scriptHash],
    ['style-src', "'self'", "'unsafe-inline'", loopback, `'nonce-${nonce}'`],
    ['font-src', "'self'", 'data:', loopback],
    ['img-src', "'self'", 'data:', 'blob:', loopback, 'https:'],
    ['connect-src', "'self'", loopback, 'ws://127.0.0.1:*', updates, cn, us],
    ['media-src', "'self'", 'blob:', loopback],
    ['base-uri', "'self'"],
    ['form-action', "'self'", loopback, cn, us],
    ['frame-ancestors', "'none'"],
    ['object-src', "'none'"],
  ].map((directive) => directive.join(' ')).join('; ');
}

export function freshNonce() {
  return randomBytes(8).readBigUInt64BE().toString();
}
