// Language and region chips, the page outside the shell, and what a person sees.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { answers, closeBrowser, CN, deferred, readyRoutes, US, VERSION, withBootPage } from './harness.mjs';

after(closeBrowser);

const notReadyGateway = { ...readyRoutes(), 'GET /_core/status': answers.status('waiting-services') };
const htmlLang = (s) => s.page.evaluate(() => document.documentElement.lang);
const stored = (s, key) => s.page.evaluate((k) => localStorage.getItem(k), key);

describe('chips', () => {
  test('the language and region chips switch at once and survive a reload', async () => {
    await withBootPage({ routes: notReadyGateway, query: '?launcher=1' }, async (s) => {
      await s.page.locator('#runtime-hint', { hasText: CN }).waitFor();
      await s.page.locator('#lang-btn').click();
      await s.page.locator('#hero-title', { hasText: 'Use Ternivaldo Immediately' }).waitFor();
      assert.equal(await htmlLang(s), 'en');
      assert.equal(await s.text('#lang-btn'), '中文');
      await s.page.locator('#region-btn').click();
      await s.page.locator('#runtime-hint', { hasText: `● Connected to Ternivaldo (${US})` }).waitFor();
      assert.equal(await s.text('#region-btn'), 'Global US');
      assert.equal(s.gateway.calls('GET /_core/status').length, 1, 'the chips do not ask the gateway again');

      await s.page.reload();
      await s.page.locator('#runtime-hint', { hasText: US }).waitFor();
      assert.equal(await s.text('#region-btn'), 'Global US');
      assert.equal(await s.text('#login-btn'), 'Sign In / Cloud Sync');
      assert.equal(await htmlLang(s), 'en');
      await s.page.locator('.tile').nth(3).click();
      await s.page.waitForURL(`${US}/chat?guest=1`);
    });
  });

  const storedCases = [
    { name: 'English browser', locale: 'en-US', storage: {}, hero: 'Use Ternivaldo', lang: 'en', langChip: '中文', regionChip: 'Global US' },
    { name: 'browser without region subtag', locale: 'zh', storage: {}, hero: '免登录', lang: 'zh-Hans', langChip: 'EN', regionChip: '中国区 CN' },
    { name: 'stored language of another value', locale: 'en-US', storage: { tnv_shell_lang: 'fr' }, hero: '免登录', lang: 'en', langChip: 'EN', regionChip: '国际区 US', clickLang: 'zh' },
    { name: 'stored language "constructor"', locale: 'en-US', storage: { tnv_shell_lang: 'constructor' }, hero: '免登录', lang: 'en', langChip: 'EN', regionChip: '国际区 US', clickLang: 'zh' },
    { name: 'stored language "toString"', locale: 'en-US', storage: { tnv_shell_lang: 'toString' }, hero: '免登录', lang: 'en', langChip: 'EN', regionChip: '国际区 US', clickLang: 'zh' },
    { name: 'stored language "__proto__"', locale: 'en-US', storage: { tnv_shell_lang: '__proto__' }, hero: '免登录', lang: 'en', langChip: 'EN', regionChip: '国际区 US', clickLang: 'zh' },
    { name: 'stored region of another value', locale: 'zh-CN', storage: { tnv_cloud_region: 'eu' }, hero: '免登录', lang: 'zh-Hans', langChip: 'EN', regionChip: '中国区 CN', clickRegion: 'cn' },
  ];
  for (const c of storedCases) {
    test(`first render from storage and browser language: ${c.name}`, async () => {
      await withBootPage({ locale: c.locale, storage: c.storage, query: '?launcher=1' }, async (s) => {
        await s.page.locator('#runtime-hint').filter({ hasText: '127.0.0.1' }).waitFor();
        assert.match(await s.text('#hero-title'), new RegExp(c.hero));
        assert.equal(await htmlLang(s), c.lang);
        assert.equal(await s.text('#lang-btn'), c.langChip);
        assert.equal(await s.text('#region-btn'), c.regionChip);
        if (c.clickLang) {
          await s.page.locator('#lang-btn').click();
          assert.equal(await stored(s, 'tnv_shell_lang'), c.clickLang);
          assert.equal(await htmlLang(s), 'zh-Hans');
        }
        if (c.clickRegion) {
          await s.page.locator('#region-btn').click();
          assert.equal(await stored(s, 'tnv_cloud_region'), c.clickRegion);
          assert.equal(await s.text('#region-btn'), c.regionChip);
        }
      });
    });
  }
});

describe('before and without storage', () => {
  test('a chip click while the shell has not answered renders at once; nothing else renders before', async () => {
    const info = deferred();
    await withBootPage({ desktopInfo: info, query: '?launcher=1' }, async (s) => {
      await s.bridgeCall('get_desktop_info');
      assert.equal(await s.text('#ver'), `v${VERSION}`, 'the markup stands until the first render');
      assert.equal(await s.page.locator('.tile').count(), 0);
      assert.equal(s.gateway.requests.length + s.site.requests.length, 0, 'no gateway request before gateway_url is known');
      await s.page.locator('#lang-btn').click();
      await s.page.locator('#hero-title', { hasText: 'Use Ternivaldo Immediately' }).waitFor();
      assert.equal(await s.page.locator('.tile').count(), 6);
      info.resolve();
      await s.gateway.waitFor('GET /_core/update-check');
      await s.page.locator('#ver', { hasText: `v${VERSION} (Latest)` }).waitFor();
    });
  });

  test('storage that cannot be used leaves the defaults, and the chips still switch', async () => {
    await withBootPage({ storageBlocked: true, locale: 'en-US', query: '?launcher=1' }, async (s) => {
      await s.page.locator('#runtime-hint').filter({ hasText: '127.0.0.1' }).waitFor();
      assert.equal(await s.text('#region-btn'), 'Global US');
      await s.page.locator('#lang-btn').click();
      await s.page.locator('#hero-title', { hasText: '免登录' }).waitFor();
      await s.page.locator('#region-btn').click();
      await s.page.locator('#region-btn', { hasText: '中国区 CN' }).waitFor();
      await s.page.reload();
      await s.page.locator('#hero-title', { hasText: 'Use Ternivaldo Immediately' }).waitFor();
    });
  });
});

describe('outside the shell', () => {
  test('without the bridge the page uses its own origin and opens external pages with noopener', async () => {
    const routes = { ...readyRoutes(), 'GET /_core/models/status': answers.models({ running: false }) };
    await withBootPage({ bridge: false, routes, locale: 'en-US' }, async (s) => {
      await s.page.locator('#runtime-hint', { hasText: `● Connected to local Ternivaldo service (${s.site.origin})` }).waitFor();
      assert.equal(await s.text('#ver'), `v${VERSION} (Latest)`);
      for (const key of ['GET /_core/status', 'GET /_core/models/status', 'GET /_core/update-check']) {
        assert.equal(s.site.calls(key).length, 1, key);
      }
      const popup = s.context.waitForEvent('page');
      await s.page.locator('.hw-row button', { hasText: 'Download Ollama' }).click();
      const opened = await popup;
      await opened.waitForURL('https://ollama.com/download');
      assert.equal(await opened.evaluate(() => window.opener), null);
      await s.page.locator('#login-btn').click();
      await s.page.waitForURL(`${s.site.origin}/login`);
    });
  });

  test('a download address that is not a web address is never opened by the page', async () => {
    const routes = {
      ...readyRoutes(),
      'GET /_core/models/status': answers.models({ running: false }),
      'GET /_core/update-check': answers.updateCheck({ download_state: answers.downloadState({ status: 'error', error: 'x' }), download_url: 'javascript:document.title="owned"' }),
    };
    await withBootPage({ bridge: false, routes, query: '?launcher=1' }, async (s) => {
      const popup = s.context.waitForEvent('page');
      await s.page.locator('#update-fallback-btn').click();
      await s.page.locator('.hw-row button').click();
      const opened = await popup;
      await opened.waitForURL('https://ollama.com/download');
      assert.equal(s.context.pages().length, 2, 'only the Ollama page opened');
      assert.equal(await s.page.title(), 'Ternivaldo');
    });
  });
});

describe('what a person sees', () => {
  const shotDir = join(process.env.TERNIVALDO_BINARY_DIR ?? 'build', 'page-screenshots');
  const looks = [
    { lang: 'zh', locale: 'zh-CN', colorScheme: 'light', viewport: { width: 1360, height: 880 } },
    { lang: 'en', locale: 'en-US', colorScheme: 'light', viewport: { width: 1360, height: 880 } },
    { lang: 'en', locale: 'en-US', colorScheme: 'dark', viewport: { width: 960, height: 640 } },
  ];
  for (const look of looks) {
    test(`banner, model box and tiles lay out in order (${look.lang}, ${look.colorScheme}, ${look.viewport.width} px)`, async () => {
      const routes = {
        ...readyRoutes(),
        'GET /_core/models/status': answers.models({ installed: ['qwen3.5:4b'], recommended: ['qwen3.5:4b', 'bge-m3'] }),
        'GET /_core/update-check': answers.updateCheck({
          download_state: answers.downloadState({ status: 'downloading', downloaded_bytes: 31 * 1024 * 1024, total_bytes: 80 * 1024 * 1024, percent: 38 }),
        }),
        'GET /_core/update-status': answers.downloadState({ status: 'downloading', downloaded_bytes: 31 * 1024 * 1024, total_bytes: 80 * 1024 * 1024, percent: 38 }),
      };
      await withBootPage({ routes, locale: look.locale, colorScheme: look.colorScheme, viewport: look.viewport }, async (s) => {
        await s.page.locator('#update-progress-wrap.visible').waitFor();
        await s.page.locator('.hw-row').nth(1).waitFor();
        await s.page.locator('#brand-logo').evaluate((img) => img.decode());
        const boxes = {};
        for (const id of ['card', 'brand-logo', 'update-banner', 'hw-box', 'hero-title', 'tile-grid', 'login-btn']) {
          boxes[id] = await s.page.locator(`#${id}`).boundingBox();
        }
        const order = ['update-banner', 'hw-box', 'hero-title', 'tile-grid', 'login-btn'];
        for (let i = 1; i < order.length; i++) assert.ok(boxes[order[i]].y >= boxes[order[i - 1]].y + boxes[order[i - 1]].height, order[i]);
        assert.equal(boxes['brand-logo'].height, 30);
        assert.ok(await s.page.locator('#brand-logo').evaluate((img) => img.naturalWidth === 226 && img.naturalHeight === 60));
        assert.equal(Math.round(boxes.card.width), Math.round(Math.min(780, look.viewport.width * 0.96)));
        assert.ok(await s.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no horizontal scrolling');
        const columns = await s.page.locator('#tile-grid').evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
        assert.equal(columns, 3);
        const expectedCard = look.colorScheme === 'dark' ? 'rgb(19, 24, 34)' : 'rgb(255, 255, 255)';
        assert.equal(await s.page.locator('#card').evaluate((n) => getComputedStyle(n).backgroundColor), expectedCard);
        mkdirSync(shotDir, { recursive: true });
        await s.page.screenshot({ path: join(shotDir, `boot-${look.lang}-${look.colorScheme}-${look.viewport.width}.png`) });
      });
    });
  }
});
