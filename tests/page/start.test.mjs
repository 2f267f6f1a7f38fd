// Start of the boot page: where the workspace opens, by itself or by a tile, and when it must not.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { answers, closeBrowser, CN, deferred, readyRoutes, US, VERSION, withBootPage } from './harness.mjs';

after(closeBrowser);

const BOARD = '/studio/board?guest=1';

// Waits until the model answer is on screen, so the 350 ms timer of the automatic road is armed.
async function modelsShown(s) {
  await s.page.locator('#hw-summary').filter({ hasNotText: '正在检测本机芯片与内存…' }).waitFor();
}

describe('automatic road', () => {
  test('ready models and a ready gateway open the board under gateway_url 350 ms after the model answer', async () => {
    await withBootPage({}, async (s) => {
      await modelsShown(s);
      await s.gateway.waitFor('GET /_core/status');
      await s.page.locator('#runtime-hint', { hasText: s.gateway.origin }).waitFor();
      await s.page.clock.runFor(349);
      assert.deepEqual(await s.navigations(), []);
      await s.page.clock.runFor(1);
      await s.page.waitForURL(s.gateway.origin + BOARD);
      assert.deepEqual(s.bridgeCalls, [{ cmd: 'get_desktop_info', args: {} }]);
      assert.equal(s.site.requests.length, 0, 'with the bridge every gateway request goes to gateway_url');
    });
  });

  const cloudCases = [
    { name: 'Chinese browser', locale: 'zh-CN', storage: {}, origin: CN },
    { name: 'English browser', locale: 'en-US', storage: {}, origin: US },
    { name: 'stored region us', locale: 'zh-CN', storage: { tnv_cloud_region: 'us' }, origin: US },
    { name: 'stored region of another value', locale: 'en-US', storage: { tnv_cloud_region: 'eu' }, origin: CN },
  ];
  for (const c of cloudCases) {
    test(`a gateway that is not ready sends the board to the cloud origin (${c.name})`, async () => {
      const routes = { ...readyRoutes(), 'GET /_core/status': answers.status('starting') };
      await withBootPage({ routes, locale: c.locale, storage: c.storage }, async (s) => {
        await modelsShown(s);
        await s.gateway.waitFor('GET /_core/status');
        await s.page.locator('#runtime-hint', { hasText: c.origin }).waitFor();
        await s.page.clock.runFor(350);
        await s.page.waitForURL(c.origin + BOARD);
      });
    });
  }

  test('a status answer that comes after the timer leaves the board on the cloud origin', async () => {
    const held = deferred();
    const routes = { ...readyRoutes(), 'GET /_core/status': () => held.promise };
    await withBootPage({ routes }, async (s) => {
      await modelsShown(s);
      await s.page.clock.runFor(350);
      await s.page.waitForURL(CN + BOARD);
      held.resolve(answers.status('ready'));
    });
  });

  test('launcher=1 keeps the page, while the tiles and the login button still open their routes', async () => {
    await withBootPage({ query: '?launcher=1' }, async (s) => {
      await modelsShown(s);
      await s.page.locator('#runtime-hint', { hasText: s.gateway.origin }).waitFor();
      await s.page.clock.runFor(5000);
      assert.deepEqual(await s.navigations(), []);
      await s.page.locator('.tile').nth(1).click();
      await s.page.waitForURL(`${s.gateway.origin}/workspace/messages?view=3d&guest=1`);
      await s.page.goBack();
      await s.page.locator('#login-btn', { hasText: '登录 / 注册云端同步' }).waitFor();
      await s.page.locator('#runtime-hint', { hasText: s.gateway.origin }).waitFor();
      await s.page.locator('#login-btn').click();
      await s.page.waitForURL(`${s.gateway.origin}/login`);
    });
  });

  const notReady = [
    { name: 'no recommendations', models: answers.models({ installed: ['qwen3.5:4b'], recommended: [] }) },
    { name: 'Ollama not running', models: answers.models({ running: false, installed: ['qwen3.5:4b'] }) },
    { name: 'one of two recommendations missing', models: answers.models({ installed: ['qwen3.5:4b'], recommended: ['qwen3.5:4b', 'bge-m3'] }) },
  ];
  for (const c of notReady) {
    test(`no automatic road: ${c.name}`, async () => {
      await withBootPage({ routes: { ...readyRoutes(), 'GET /_core/models/status': c.models } }, async (s) => {
        await modelsShown(s);
        await s.page.clock.runFor(5000);
        assert.deepEqual(await s.navigations(), []);
        assert.equal(await s.page.locator('#hw-box.ok').count(), 0);
        assert.match(await s.text('#hw-summary'), /^🧠/);
      });
    });
  }

  test('readiness matches the family before ":" while the row still offers the exact model', async () => {
    const models = answers.models({ installed: ['qwen3.5:9b', 'bge-m3:latest'], recommended: ['qwen3.5:4b', 'bge-m3'] });
    await withBootPage({ routes: { ...readyRoutes(), 'GET /_core/models/status': models } }, async (s) => {
      await modelsShown(s);
      assert.deepEqual(await s.page.locator('.hw-row button').allInnerTexts(), ['一键安装 qwen3.5:4b']);
      assert.deepEqual(await s.page.locator('.hw-row .hw-installed').allInnerTexts(), ['已安装 ✓']);
      assert.match(await s.text('#hw-summary'), /^✅/);
      await s.page.clock.runFor(350);
      await s.page.waitForURL(s.gateway.origin + BOARD);
    });
  });
});

describe('start-up', () => {
  test('the first render replaces the markup texts and asks each route once', async () => {
    const routes = { ...readyRoutes(), 'GET /_core/models/status': { status: 500, json: 'Internal Server Error' } };
    await withBootPage({ routes, query: '?launcher=1', allowConsole: [/status of 500/] }, async (s) => {
      await s.gateway.waitFor('GET /_core/update-check');
      await s.page.locator('#ver', { hasText: `当前版本 v${VERSION}（最新）` }).waitFor();
      assert.equal(await s.page.locator('.tile').count(), 6);
      // Without a model answer the box keeps its markup texts.
      assert.equal(await s.text('#hw-summary'), '正在检测本机芯片与内存…');
      assert.equal(await s.text('#hw-recheck-btn'), '刷新');
      await s.page.clock.runFor(60_000);
      for (const key of ['GET /_core/status', 'GET /_core/models/status', 'GET /_core/update-check']) {
        assert.equal(s.gateway.calls(key).length, 1, key);
      }
      // The recheck chip asks again and renders the answer that now comes.
      s.gateway.routes['GET /_core/models/status'] = answers.models({ installed: [] });
      await s.page.locator('#hw-recheck-btn').click();
      await s.page.locator('#hw-recheck-btn', { hasText: '刷新检测' }).waitFor();
      assert.match(await s.text('#hw-summary'), /AMD Ryzen 7 7840U · 32 GB/);
    });
  });

  test('a rejected get_desktop_info keeps the page origin as gateway and the built-in version', async () => {
    await withBootPage({ reject: ['get_desktop_info'], routes: { ...readyRoutes(), 'GET /_core/update-check': { ok: false } } }, async (s) => {
      await s.site.waitFor('GET /_core/update-check');
      await s.page.locator('#ver', { hasText: `当前版本 v${VERSION}` }).waitFor();
      await s.page.locator('#runtime-hint', { hasText: s.site.origin }).waitFor();
      assert.equal(s.gateway.requests.length, 0);
    });
  });

  test('a script that does not match its hash never runs under the policy', async () => {
    await withBootPage({ tamper: true, allowConsole: [/Content Security Policy/] }, async (s) => {
      await s.page.clock.runFor(1000);
      assert.equal(await s.text('#ver'), `v${VERSION}`);
      assert.equal(s.gateway.requests.length + s.site.requests.length, 0);
      const violations = await s.page.evaluate(() => window.__cspViolations);
      assert.ok(violations.some((v) => v.startsWith('script-src')), violations.join('\n'));
      await s.page.evaluate(() => { window.__cspViolations = []; });
    });
  });

  test('each load gets its own style nonce, the same in the header and in the style element', async () => {
    await withBootPage({}, async (s) => {
      const loads = [];
      s.page.on('response', async (r) => {
        if (r.url().includes('/index.html')) loads.push({ header: r.headers()['content-security-policy'], body: await r.text() });
      });
      await s.page.reload();
      await s.page.reload();
      await s.page.locator('#hw-box.ok').waitFor();
      const nonces = loads.map(({ header, body }) => {
        const fromHeader = header.match(/'nonce-(\d+)'/)[1];
        assert.equal(body.match(/<style nonce="(\d+)">/)[1], fromHeader);
        assert.match(header, /script-src [^;]*'sha256-[A-Za-z0-9+/]+={0,2}'/);
        return fromHeader;
      });
      assert.equal(nonces.length, 2);
      assert.notEqual(nonces[0], nonces[1]);
      // The sheet applies: the card is laid out by the nonced style element.
      assert.equal(await s.page.locator('#card').evaluate((n) => getComputedStyle(n).borderRadius), '20px');
    });
  });
});
