// The hardware and model box: rows, pulls, the Ollama link.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { answers, closeBrowser, deferred, readyRoutes, withBootPage } from './harness.mjs';

after(closeBrowser);

const OLLAMA_PAGE = 'https://ollama.com/download';
const withModels = (models) => ({ routes: { ...readyRoutes(), 'GET /_core/models/status': models }, query: '?launcher=1' });

describe('model rows', () => {
  const cases = [
    {
      name: 'Chinese texts',
      locale: 'zh-CN',
      summary: '🧠 本机配置：AMD Ryzen 7 7840U · 32 GB 内存 — 建议按本机配置下载以下必备模型',
      rows: ['qwen3.5:4b(2.5 GB)\nqwen3.5:4b 中文理由\n已安装 ✓', 'bge-m3(3.5 GB)\nbge-m3 中文理由\n一键安装 bge-m3'],
    },
    {
      name: 'English texts',
      locale: 'en-US',
      summary: '🧠 Hardware: AMD Ryzen 7 7840U · 32 GB RAM — Recommended offline models for your machine',
      rows: ['qwen3.5:4b(2.5 GB)\nqwen3.5:4b reason\nInstalled ✓', 'bge-m3(3.5 GB)\nbge-m3 reason\nInstall bge-m3'],
    },
  ];
  for (const c of cases) {
    test(`one row per recommendation, in order (${c.name})`, async () => {
      const models = answers.models({ installed: ['qwen3.5:4b-q4'], recommended: ['qwen3.5:4b', 'bge-m3'] });
      await withBootPage({ ...withModels(models), locale: c.locale }, async (s) => {
        await s.page.locator('.hw-row').nth(1).waitFor();
        assert.equal(await s.text('#hw-summary'), c.summary);
        const rows = (await s.page.locator('.hw-row').allInnerTexts()).map((t) => t.replace(/ \(/, '('));
        assert.deepEqual(rows, c.rows);
      });
    });
  }

  test('a missing hardware record and non-list fields count as Local CPU, 16 GB and nothing recommended', async () => {
    const models = { ok: true, ollama_running: true, models: 'qwen3.5:4b' };
    await withBootPage({ ...withModels(models), locale: 'en-US' }, async (s) => {
      await s.page.locator('#hw-summary', { hasText: 'Local CPU · 16 GB RAM — Recommended' }).waitFor();
      assert.equal(await s.page.locator('.hw-row').count(), 0);
    });
  });

  test('an answer that is not JSON leaves the box as it was', async () => {
    await withBootPage(withModels({ json: '<html>proxy error</html>' }), async (s) => {
      await s.gateway.waitFor('GET /_core/models/status');
      await s.page.locator('#ver', { hasText: '最新' }).waitFor();
      assert.equal(await s.text('#hw-summary'), '正在检测本机芯片与内存…');
      assert.equal(await s.page.locator('.hw-row').count(), 0);
    });
  });
});

describe('pulling a model', () => {
  test('the install button pulls the model, then the box checks again and the page opens by itself', async () => {
    const pulled = deferred();
    const routes = {
      ...readyRoutes(),
      'GET /_core/models/status': answers.models({ installed: [] }),
      'POST /_core/models/pull': () => pulled.promise,
    };
    await withBootPage({ routes, locale: 'en-US', allowConsole: [/status of 502/] }, async (s) => {
      const button = s.page.locator('.hw-row button', { hasText: 'Install qwen3.5:4b' });
      await button.click();
      const pull = await s.gateway.waitFor('POST /_core/models/pull');
      assert.deepEqual(pull.body, { model: 'qwen3.5:4b' });
      assert.equal(pull.headers['content-type'], 'application/json');
      assert.equal(await s.page.locator('.hw-row button').textContent(), 'Downloading qwen3.5:4b…');
      assert.ok(await s.page.locator('.hw-row button').isDisabled());
      // The rest of the page stays usable while the pull runs.
      await s.page.locator('#lang-btn').click();
      await s.page.locator('#hero-title', { hasText: '免登录' }).waitFor();
      await s.page.locator('#lang-btn').click();

      s.gateway.routes['GET /_core/models/status'] = answers.models({ installed: ['qwen3.5:4b'] });
      pulled.resolve({ status: 502, json: { error: 'ollama returned HTTP 500', ok: false } });
      await s.gateway.waitFor('GET /_core/models/status', 2);
      await s.page.locator('#hw-box.ok .hw-installed', { hasText: 'Installed ✓' }).waitFor();
      await s.page.clock.runFor(350);
      await s.page.waitForURL(`${s.gateway.origin}/studio/board?guest=1`);
    });
  });

  test('a pull that cannot be sent gives the button back with its pulling text and checks nothing', async () => {
    const routes = { ...readyRoutes(), 'GET /_core/models/status': answers.models({ installed: [] }), 'POST /_core/models/pull': 'drop' };
    await withBootPage({ routes, query: '?launcher=1', allowConsole: [/ERR_EMPTY_RESPONSE/] }, async (s) => {
      const button = s.page.locator('.hw-row button');
      await button.click();
      await s.gateway.waitFor('POST /_core/models/pull');
      await s.page.locator('.hw-row button:not([disabled])', { hasText: '正在下载 qwen3.5:4b…' }).waitFor();
      assert.equal(s.gateway.calls('GET /_core/models/status').length, 1);
    });
  });
});

describe('Ollama not running', () => {
  test('one row with the Ollama text and a button that asks the shell to open the download page', async () => {
    const models = answers.models({ running: false, recommended: ['qwen3.5:4b', 'bge-m3'] });
    await withBootPage({ ...withModels(models), locale: 'en-US' }, async (s) => {
      await s.page.locator('.hw-row button', { hasText: 'Download Ollama' }).click();
      assert.equal(await s.page.locator('.hw-row').count(), 1);
      assert.match(await s.text('.hw-row'), /^Local Ollama engine not detected\./);
      assert.equal(await s.page.locator('#hw-box.ok').count(), 0);
      assert.deepEqual((await s.bridgeCall('open_in_browser')).args, { url: OLLAMA_PAGE });
      assert.deepEqual(s.external, []);
    });
  });

  test('when the shell cannot open it, the model box says why and no window opens', async () => {
    const models = answers.models({ running: false });
    await withBootPage({ ...withModels(models), reject: ['open_in_browser'], locale: 'en-US' }, async (s) => {
      let popups = 0;
      s.context.on('page', () => { popups += 1; });
      const button = s.page.locator('.hw-row button', { hasText: 'Download Ollama' });
      await button.click();
      await s.page.locator('#hw-open-error').waitFor();
      assert.equal(await s.text('#hw-open-error'), `Could not open ${OLLAMA_PAGE}: open_in_browser rejected`);
      assert.ok(await s.page.locator('#hw-box #hw-open-error').isVisible(), 'inside the model box');
      assert.equal(popups, 0, 'the command is the one road in the shell');
      assert.deepEqual(s.external, []);
    });
  });
});
