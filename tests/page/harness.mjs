// Runs the boot page in headless Chromium under the window's policy, against a stand-in
// bridge and a fake gateway on loopback, with the page's clock under the test's control.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { buildPage, constants, freshNonce, servedWithNonce, sourceDir } from './page_build.mjs';

export const CN = constants.kCloudOriginCn;
export const US = constants.kCloudOriginUs;
export const VERSION = constants.kAppVersion;
const WAIT_MS = 5000;
const CLOCK_START = Date.parse('2026-12-21T09:00:00Z');

export function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

async function until(check, what, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// One loopback HTTP server: it can serve the built page, answer scripted gateway routes, and
// stands in for the workspace web app on every other path.
export class FakeSite {
  constructor({ page = null, routes = {} } = {}) {
    this.page = page;
    this.routes = { ...routes };
    this.requests = [];
    this.workspaceLoads = [];
    this.server = createServer((req, res) => this.#serve(req, res));
  }

  async listen() {
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(r));
  }

  // Gateway calls seen so far, as "METHOD /path".
  calls(key) {
    return this.requests.filter((r) => `${r.method} ${r.path}` === key);
  }

  waitFor(key, count = 1, ms = WAIT_MS) {
    return until(() => this.calls(key).length >= count && this.calls(key)[count - 1], `${count} x ${key}`, ms);
  }

  waitForWorkspace(target, ms = WAIT_MS) {
    return until(() => this.workspaceLoads.includes(target), `workspace load ${target}`, ms);
  }

  async #serve(req, res) {
    const url = new URL(req.url, 'http://host');
    let body = '';
    for await (const chunk of req) body += chunk;
    // Fresh connections keep a dropped request from being retried on a reused one.
    const cors = { Connection: 'close', ...(req.headers.origin ? { 'Access-Control-Allow-Origin': req.headers.origin, Vary: 'origin' } : {}) };
    if (req.method === 'OPTIONS') {
      res.writeHead(200, { ...cors, 'Access-Control-Allow-Methods': '*', 'Access-Control-Allow-Headers': '*' }).end();
      return;
    }
    if (this.page && (url.pathname === '/' || url.pathname === '/index.html')) {
      const { html, policy } = servedWithNonce(this.page, freshNonce());
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': policy }).end(html);
      return;
    }
    if (this.page && url.pathname === '/logo.webp') {
      res.writeHead(200, { 'Content-Type': 'image/webp' }).end(readFileSync(join(sourceDir, 'shell-ui/logo.webp')));
      return;
    }
    if (!url.pathname.startsWith('/_core/')) {
      this.workspaceLoads.push(url.pathname + url.search);
      res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>workspace</title>');
      return;
    }
    const record = { method: req.method, path: url.pathname, headers: req.headers, body: parseBody(body) };
    this.requests.push(record);
    const route = this.routes[`${req.method} ${url.pathname}`];
    const answer = typeof route === 'function' ? await route(record) : route;
    if (answer === undefined) {
      res.writeHead(404, { ...cors, 'Content-Type': 'application/json' }).end('{"error":"NOT_SCRIPTED"}');
    } else if (answer === 'drop') {
      req.socket.destroy();
    } else {
      const { status = 200, json } = answer && 'json' in answer ? answer : { json: answer };
      res.writeHead(status, { ...cors, 'Content-Type': 'application/json' }).end(typeof json === 'string' ? json : JSON.stringify(json));
    }
  }
}

function parseBody(text) {
  try {
    return text ? JSON.parse(text) : undefined;
  } catch {
    return text;
  }
}

let browserPromise = null;

function browser() {
  // Playwright gives the browser a fresh temporary profile and passes --no-sandbox itself.
  browserPromise ??= chromium.launch({
    executablePath: process.env.TERNIVALDO_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return browserPromise;
}

export async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// Answers of the gateway in the shapes it writes them.
export const answers = {
  status: (stage) => ({
    ok: true, engine: 'ternivaldo-core', version: VERSION, gateway_url: 'http://127.0.0.1:1', api_upstream: 'http://127.0.0.1:3200',
    api_reachable: stage !== 'waiting-services', web_reachable: stage === 'ready', boot_stage: stage, web_mode: 'upstream-proxy',
    supports_desktop: true, supports_browser: true, supports_websocket_proxy: true,
    update_manifest_url: `${constants.kUpdateHost}/ternivaldo/latest.json`, uptime_secs: 3,
  }),
  models: ({ running = true, installed = [], recommended = ['qwen3.5:4b'] } = {}) => ({
    hardware: {
      arch: 'x86_64', chip: 'AMD Ryzen 7 7840U', os: 'windows', ram_gb: 32, tier: 'pro-32gb',
      recommended_models: recommended.map((id, i) => ({
        id, size: `${2 + i}.5 GB`, reason_zh: `${id} 中文理由`, reason_en: `${id} reason`, required: true, role: 'chat',
      })),
    },
    has_recommended: installed.some((m) => m.startsWith('qwen')),
    models: installed,
    ok: true,
    ollama_running: running,
    ollama_url: 'http://127.0.0.1:11434',
    recommended_model: 'qwen3.5:4b',
  }),
  downloadState: (fields = {}) => ({
    status: 'idle', version: null, downloaded_bytes: 0, total_bytes: 0, percent: 0, file_path: null, filename: null,
    sha256: null, error: null, updated_at: 1700000000000, ...fields,
  }),
  updateCheck: (fields = {}) => ({
    ok: true, current_version: VERSION, latest_version: '0.4.0', update_available: true,
    download_url: `${constants.kUpdateHost}/ternivaldo/Ternivaldo-0.4.0-setup.exe`,
    sha256: 'a3f5c0ffee0123456789abcdef0123456789abcdef0123456789abcdef012345', release_date: '2026-12-01',
    notes: 'Faster start <b>and</b> fixes', error: null, web_bundle: null, download_state: answers.downloadState(), size: 83886080,
    ...fields,
  }),
  noUpdate: () => answers.updateCheck({ latest_version: VERSION, update_available: false }),
};

// The gateway of a machine whose models are ready and which has no update.
export function readyRoutes() {
  return {
    'GET /_core/status': answers.status('ready'),
    'GET /_core/models/status': answers.models({ installed: ['qwen3.5:4b'] }),
    'GET /_core/update-check': answers.noUpdate(),
  };
}

const BOOT_ROUTES = new Set(['GET /_core/status', 'GET /_core/models/status', 'POST /_core/models/pull', 'GET /_core/update-check',
  'POST /_core/update-download', 'GET /_core/update-status', 'POST /_core/update-install']);

const RECORDER = () => {
  window.__cspViolations = [];
  window.__navigations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(`${e.violatedDirective}: ${e.blockedURI || 'inline'} ${e.sample || ''}`);
  });
  // The navigate event fires as soon as the page asks to leave, before any request is made.
  window.navigation?.addEventListener('navigate', (e) => window.__navigations.push(e.destination.url));
};

const BRIDGE = () => {
  window.__TERNIVALDO__ = { core: { invoke: (cmd, args) => window.__bridgeInvoke(cmd, args ?? {}) } };
};

/**
 * Opens the boot page. Options:
 *   bridge: true (default) for the stand-in shell bridge, false for a page opened outside the shell;
 *   reject: shell commands the stand-in bridge rejects;
 *   routes: the fake gateway's answers by "METHOD /path" (a value, {status, json}, "drop" or a function);
 *   query, locale, storage ({key: value} in local storage), allowConsole (expected console errors);
 *   tamper: serve a script that no longer matches its hash;
 *   desktopInfo: a deferred that holds the answer of get_desktop_info; storageBlocked: local storage throws;
 *   viewport (the window's inner size by default) and colorScheme.
 */
async function openBootPage({ bridge = true, reject = [], routes = readyRoutes(), query = '', locale = 'zh-CN',
  storage = {}, allowConsole = [], tamper = false, desktopInfo = null, storageBlocked = false, viewport = { width: 1360, height: 880 }, colorScheme = 'light' } = {}) {
  const built = buildPage();
  // A script changed after its hash was taken, as a stale build would serve it.
  if (tamper) built.html = built.html.replace("'use strict';", "'use strict'; ");
  // The page's own origin answers the gateway routes too, for pages that never learn gateway_url.
  const site = await new FakeSite({ page: built, routes }).listen();
  const gateway = bridge ? await new FakeSite({ routes }).listen() : site;
  const context = await (await browser()).newContext({
    locale,
    viewport,
    colorScheme,
    storageState: { cookies: [], origins: [{ origin: site.origin, localStorage: Object.entries(storage).map(([name, value]) => ({ name, value })) }] },
  });
  context.setDefaultTimeout(WAIT_MS);
  const session = { site, gateway, context, bridgeCalls: [], external: [], consoleErrors: [] };

  // Nothing leaves the machine: the cloud origins answer as a stand-in workspace, anything else is recorded.
  await context.route((url) => !url.host.startsWith('127.0.0.1'), (route) => {
    const url = route.request().url();
    if (!url.startsWith(CN) && !url.startsWith(US)) session.external.push(url);
    return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>elsewhere</title>' });
  });
  await context.addInitScript(RECORDER);
  // Storage that refuses every access, as a browser with site data blocked does.
  if (storageBlocked) {
    await context.addInitScript(() => Object.defineProperty(window, 'localStorage', {
      get() { throw new DOMException('The operation is insecure.', 'SecurityError'); },
    }));
  }
  if (bridge) {
    await context.exposeFunction('__bridgeInvoke', (cmd, args) => {
      session.bridgeCalls.push({ cmd, args });
      if (reject.includes(cmd)) throw new Error(`${cmd} rejected`);
      if (cmd === 'get_desktop_info') {
        if (desktopInfo) return desktopInfo.promise.then(() => desktopInfoAnswer());
        return desktopInfoAnswer();
      }
      return null;
    });
    const desktopInfoAnswer = () => ({
      version: VERSION, engine: 'ternivaldo-core', gateway_url: gateway.origin, runtime_execute_url: `${gateway.origin}/v1/runtime/execute`,
      supports_desktop: true, supports_browser: true, supports_websocket_proxy: true, supports_unified_runtime: true,
    });
    await context.addInitScript(BRIDGE);
  }

  const page = await context.newPage();
  session.page = page;
  page.on('console', (msg) => { if (msg.type() === 'error') session.consoleErrors.push(msg.text()); });
  page.on('pageerror', (err) => session.consoleErrors.push(`uncaught: ${err.message}`));
  // Time stands still from the first line of the page on; tests move it with runFor.
  await page.clock.install({ time: CLOCK_START });
  await page.clock.pauseAt(CLOCK_START + 1000);
  await page.goto(`${site.origin}/index.html${query}`);

  session.bridgeCall = (cmd) => until(() => session.bridgeCalls.findLast((c) => c.cmd === cmd), `shell command ${cmd}`);
  session.consoleError = (re) => until(() => session.consoleErrors.find((t) => re.test(t)), `console error ${re}`);
  session.text = (selector) => page.locator(selector).innerText();
  session.navigations = () => page.evaluate(() => window.__navigations);
  session.dispose = async () => {
    await context.close();
    await site.close();
    if (gateway !== site) await gateway.close();
  };
  session.close = async () => {
    try {
      if (page.url().startsWith(site.origin + '/index.html')) {
        assert.deepEqual(await page.evaluate(() => window.__cspViolations), [], 'policy violations');
      }
      const unexpected = session.consoleErrors.filter((text) => !allowConsole.some((re) => re.test(text)));
      assert.deepEqual(unexpected, [], 'console errors');
      const seen = [...site.requests, ...(gateway === site ? [] : gateway.requests)];
      const stray = seen.map((r) => `${r.method} ${r.path}`).filter((key) => !BOOT_ROUTES.has(key));
      assert.deepEqual(stray, [], 'requests to routes the page must not call');
    } finally {
      await session.dispose();
    }
  };
  return session;
}

// Runs a scenario on a fresh page and checks it stayed clean (policy, console, routes).
export async function withBootPage(options, body) {
  const session = await openBootPage(options);
  let failed = true;
  try {
    await body(session);
    failed = false;
  } finally {
    if (failed) await session.dispose().catch(() => {});
    else await session.close();
  }
}
