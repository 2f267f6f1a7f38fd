// The boot page in WebKitGTK, the engine of the Linux window, under an X server of its own.
// The page is served under the window's policy without the shell's bridge; what it does shows
// in the requests it makes, and a screenshot is kept under the build folder.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { answers, deferred, FakeSite, readyRoutes } from './harness.mjs';
import { buildPage } from './page_build.mjs';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const WAIT_MS = 20000;
const shotDir = join(process.env.TERNIVALDO_BINARY_DIR ?? 'build', 'page-screenshots');
let xvfb = null;
let display = null;

before(async () => {
  // -displayfd picks a free display and reports its number once the server listens.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x950x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const ready = deferred();
  let text = '';
  xvfb.stdio[3].on('data', (chunk) => {
    text += chunk;
    if (text.includes('\n')) ready.resolve(`:${text.trim()}`);
  });
  const timer = setTimeout(() => ready.resolve(null), WAIT_MS);
  display = await ready.promise;
  clearTimeout(timer);
  assert.ok(display, 'Xvfb did not report a display');
});

after(() => xvfb?.kill());

function successGreenPixels(png) {
  const count = execFileSync('convert', [png, '-fuzz', '12%', '-transparent', '#047857', '-alpha', 'extract', '-negate',
    '-format', '%[fx:round(mean*w*h)]', 'info:']);
  return Number(String(count));
}

async function withWebKit(routes, query, body) {
  const site = await new FakeSite({ page: buildPage(), routes }).listen();
  // A group of its own, so that the browser's web and network processes end with it.
  const browser = spawn(MINIBROWSER, [`${site.origin}/index.html${query}`], {
    detached: true, stdio: 'ignore', env: { ...process.env, DISPLAY: display, WEBKIT_DISABLE_COMPOSITING_MODE: '1', LANGUAGE: 'en' },
  });
  try {
    await body(site);
  } finally {
    try { process.kill(-browser.pid, 'SIGTERM'); } catch { /* already gone */ }
    await site.close();
  }
}

describe('WebKitGTK', { skip: !existsSync(MINIBROWSER) && 'WebKitGTK MiniBrowser is not installed' }, () => {
  test('the hashed script runs under the policy, asks the gateway and opens the board by itself', async () => {
    await withWebKit(readyRoutes(), '', async (site) => {
      for (const key of ['GET /_core/status', 'GET /_core/models/status', 'GET /_core/update-check']) await site.waitFor(key, 1, WAIT_MS);
      await site.waitForWorkspace('/studio/board?guest=1', WAIT_MS);
    });
  });

  test('banner and model box as WebKit draws them', async () => {
    const routes = {
      ...readyRoutes(),
      'GET /_core/models/status': answers.models({ installed: ['qwen3.5:4b'], recommended: ['qwen3.5:4b', 'bge-m3'] }),
      'GET /_core/update-check': answers.updateCheck({
        download_state: answers.downloadState({ status: 'ready', downloaded_bytes: 80 * 1024 * 1024, percent: 100, sha256: answers.updateCheck().sha256 }),
      }),
    };
    await withWebKit(routes, '?launcher=1', async (site) => {
      await site.waitFor('GET /_core/update-check', 1, WAIT_MS);
      await site.waitFor('GET /_core/models/status', 1, WAIT_MS);
      mkdirSync(shotDir, { recursive: true });
      const shot = join(shotDir, 'webkit-en.png');
      // The success green shows only once the answers are drawn: the hint, "Installed" and the SHA badge.
      const deadline = Date.now() + WAIT_MS;
      let green = 0;
      while (green < 300 && Date.now() < deadline) {
        execFileSync('import', ['-display', display, '-window', 'root', shot]);
        green = successGreenPixels(shot);
      }
      assert.ok(green >= 300, `the answers never showed on screen (${green} green pixels)`);
    });
  });
});
