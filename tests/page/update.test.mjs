// The update banner: check, download with progress, SHA-256 badge, install, and their failures.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { answers, closeBrowser, readyRoutes, VERSION, withBootPage } from './harness.mjs';

after(closeBrowser);

const MB = 1024 * 1024;
const INSTALLER = 'C:\\Users\\ana\\Downloads\\Ternivaldo-0.4.0-setup.exe';
const SHA = answers.updateCheck().sha256;

// launcher=1 keeps the ready page from leaving while the banner is exercised.
function updateRoutes(extra) {
  return { routes: { ...readyRoutes(), 'GET /_core/update-check': answers.updateCheck(), ...extra }, query: '?launcher=1' };
}

const banner = (s) => s.page.locator('#update-banner.visible');
const label = (s, text) => s.page.locator('#update-progress-label', { hasText: text }).waitFor();

describe('download and install', () => {
  test('download, progress, verification and install follow the gateway states', async () => {
    const polls = [
      answers.downloadState({ status: 'downloading', downloaded_bytes: 40 * MB, total_bytes: 80 * MB, percent: 50 }),
      answers.downloadState({ status: 'verifying', downloaded_bytes: 80 * MB, total_bytes: 80 * MB, percent: 99 }),
      answers.downloadState({ status: 'ready', downloaded_bytes: 80 * MB, total_bytes: 80 * MB, percent: 100, sha256: SHA, file_path: INSTALLER }),
    ];
    const options = updateRoutes({
      'POST /_core/update-download': answers.downloadState({ status: 'downloading', version: '0.4.0', downloaded_bytes: 12.5 * MB, total_bytes: 80 * MB, percent: 15 }),
      'GET /_core/update-status': () => polls.shift(),
      'POST /_core/update-install': { ok: true, auto_install: true, dry_run: false, platform: 'windows', file_path: INSTALLER },
    });
    await withBootPage({ ...options, locale: 'en-US' }, async (s) => {
      await banner(s).waitFor();
      assert.equal(await s.text('#update-banner-title'), `🔔 New version v0.4.0 available (current v${VERSION})`);
      assert.equal(await s.text('#update-banner-notes'), 'Faster start <b>and</b> fixes', 'notes are text, never markup');
      assert.equal(await s.text('#ver'), `v${VERSION} · Update v0.4.0`);
      assert.equal(await s.page.locator('#ver-pill.has-update').count(), 1);
      assert.equal(await s.text('#check-update-btn'), 'Update Available');
      assert.ok(await s.page.locator('#update-fallback-btn').isHidden());
      assert.ok(await s.page.locator('#update-progress-wrap').isHidden());

      const download = s.page.locator('#update-download-btn');
      await download.click();
      const posted = await s.gateway.waitFor('POST /_core/update-download');
      const check = answers.updateCheck();
      assert.deepEqual(posted.body, { url: check.download_url, version: '0.4.0', expected_sha256: SHA });
      await label(s, '12.5 MB / 80.0 MB (15%)');
      assert.equal(await download.textContent(), 'Downloading 15%…');
      assert.ok(await download.isDisabled());
      assert.equal(await s.page.locator('#update-progress-bar').evaluate((n) => n.style.width), '15%');

      await s.page.clock.runFor(350);
      await label(s, '40.0 MB / 80.0 MB (50%)');
      await s.page.clock.runFor(350);
      await s.page.locator('#update-download-btn', { hasText: 'Verifying SHA-256…' }).waitFor();
      assert.equal(await s.page.locator('#update-progress-bar').evaluate((n) => n.style.width), '99%');
      await s.page.clock.runFor(350);
      await label(s, '80.0 MB · 100%');
      assert.equal(await s.text('#update-sha-badge'), `SHA-256 Verified (${SHA.slice(0, 12)})`);
      assert.ok(await download.isEnabled());
      assert.equal(await download.textContent(), 'Install & Restart Now');
      // The poll stops at the first state that is no longer in progress.
      await s.page.clock.runFor(3500);
      assert.equal(s.gateway.calls('GET /_core/update-status').length, 3);

      await download.click();
      const install = await s.gateway.waitFor('POST /_core/update-install');
      assert.deepEqual(install.body, { file_path: INSTALLER });
      await s.page.locator('#update-download-btn:disabled', { hasText: 'Installing & Restarting…' }).waitFor();
      await s.page.clock.runFor(3500);
      assert.equal(s.gateway.calls('GET /_core/update-status').length, 3, 'no poll follows an install');
    });
  });

  test('sizes, percentages and states render as the gateway reports them', async () => {
    const cases = [
      { state: { status: 'downloading', downloaded_bytes: 1536, total_bytes: 2048, percent: 150 }, button: 'Downloading 100%…', label: '1.5 KB / 2.0 KB (100%)' },
      { state: { status: 'downloading', downloaded_bytes: 1023, total_bytes: 0, percent: undefined }, button: 'Downloading 0%…', label: '1023 B' },
      { state: { status: 'downloading', downloaded_bytes: -4, total_bytes: 0, percent: -3 }, button: 'Downloading 0%…', label: '0 B' },
      { state: { status: 'ready', downloaded_bytes: 0, total_bytes: 5542880, sha256: null }, button: 'Install & Restart Now', label: '5.3 MB · 100%', badge: false },
      { state: { status: 'ready', downloaded_bytes: 3 * 1024 ** 4, sha256: SHA }, button: 'Install & Restart Now', label: '3072.0 GB · 100%', badge: true },
      { state: { status: 'installing' }, button: 'Installing & Restarting…', label: 'Installing & Restarting…' },
      { state: { status: 'error', error: null }, button: 'Retry Download', label: 'Download failed: network error', fallback: true },
      { state: { status: 'error', error: 'HTTP 404 Not Found' }, button: 'Retry Download', label: 'Download failed: HTTP 404 Not Found', fallback: true },
    ];
    let current = answers.updateCheck();
    const options = updateRoutes({ 'GET /_core/update-check': () => current, 'GET /_core/update-status': () => current.download_state });
    await withBootPage({ ...options, locale: 'en-US' }, async (s) => {
      await banner(s).waitFor();
      for (const c of cases) {
        current = answers.updateCheck({ download_state: answers.downloadState(c.state) });
        await s.page.locator('#check-update-btn').click();
        await label(s, c.label);
        assert.equal(await s.text('#update-progress-label'), c.label);
        assert.equal(await s.text('#update-download-btn'), c.button, c.label);
        assert.equal(await s.page.locator('#update-sha-badge').isVisible(), c.badge === true, c.label);
        assert.equal(await s.page.locator('#update-fallback-btn').isVisible(), c.fallback === true, c.label);
      }
    });
  });
});

// Release texts come from the manifest: an unbroken token must wrap inside its own box.
describe('long tokens', () => {
  test('a 128-character token stays inside the card and clear of the buttons', async () => {
    const token = 'x'.repeat(128);
    const options = updateRoutes({
      'GET /_core/update-check': answers.updateCheck({ latest_version: `0.4.0-${token}`, notes: `Fixes ${token} and more` }),
      'POST /_core/update-download': answers.downloadState({ status: 'downloading', percent: 1 }),
      'GET /_core/update-status': answers.downloadState({ status: 'error', error: `E${token}` }),
    });
    await withBootPage({ ...options, locale: 'en-US' }, async (s) => {
      await banner(s).waitFor();
      await s.page.locator('#update-download-btn').click();
      await s.page.locator('#update-download-btn', { hasText: 'Downloading 1%…' }).waitFor();
      await s.page.clock.runFor(350);
      await label(s, 'Download failed: E');
      const boxes = await s.page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const fits = (id) => { const b = box(id), c = box('update-banner'); return b.left >= c.left && b.right <= c.right; };
        return {
          inside: ['update-banner-title', 'update-banner-notes', 'update-progress-label'].filter(fits),
          // Text running past its own box does not widen the box: compare what it would need.
          overflowing: ['update-banner-title', 'update-banner-notes', 'update-progress-label']
            .filter((id) => { const n = document.getElementById(id); return n.scrollWidth > n.clientWidth + 1; }),
          textRight: Math.max(box('update-banner-title').right, box('update-banner-notes').right),
          actionsLeft: document.querySelector('.update-actions').getBoundingClientRect().left,
          // Whatever sticks out of the card, by id or class.
          outside: [...document.querySelectorAll('#card *')].filter((n) => n.getBoundingClientRect().right > box('card').right + 0.5)
            .map((n) => n.id || n.className),
        };
      });
      assert.deepEqual(boxes.inside, ['update-banner-title', 'update-banner-notes', 'update-progress-label']);
      assert.deepEqual(boxes.overflowing, []);
      assert.ok(boxes.textRight <= boxes.actionsLeft, `title and notes end at ${boxes.textRight}, buttons start at ${boxes.actionsLeft}`);
      assert.deepEqual(boxes.outside, []);
    });
  });
});

describe('failures', () => {
  test('a failed download offers retry and the manual download; a request that fails shows its text', async () => {
    const options = updateRoutes({
      'POST /_core/update-download': answers.downloadState({ status: 'downloading', percent: 1 }),
      'GET /_core/update-status': answers.downloadState({ status: 'error', error: 'HTTP 404 Not Found' }),
    });
    await withBootPage({ ...options, allowConsole: [/ERR_EMPTY_RESPONSE/] }, async (s) => {
      await s.page.locator('#update-download-btn', { hasText: '下载并升级' }).click();
      await s.gateway.waitFor('POST /_core/update-download');
      await s.page.locator('#update-download-btn', { hasText: '正在下载 1%…' }).waitFor();
      await s.page.clock.runFor(350);
      await label(s, '下载失败：HTTP 404 Not Found');
      assert.equal(await s.text('#update-download-btn'), '重试下载');
      await s.page.clock.runFor(3500);
      assert.equal(s.gateway.calls('GET /_core/update-status').length, 1);

      await s.page.locator('#update-fallback-btn', { hasText: '官网手动下载 ↗' }).click();
      assert.deepEqual((await s.bridgeCall('open_in_browser')).args, { url: answers.updateCheck().download_url });

      s.gateway.routes['POST /_core/update-download'] = 'drop';
      await s.page.locator('#update-download-btn').click();
      await s.gateway.waitFor('POST /_core/update-download', 2);
      await label(s, '下载失败：Failed to fetch');
      assert.ok(await s.page.locator('#update-fallback-btn').isVisible());
    });
  });

  test('a refused download without a status shows the idle form again, and no digest means no expected_sha256', async () => {
    const options = updateRoutes({
      'GET /_core/update-check': answers.updateCheck({ sha256: null }),
      'POST /_core/update-download': { status: 400, json: { error: 'invalid download request: expected_sha256 is required', ok: false } },
    });
    await withBootPage({ ...options, allowConsole: [/status of 400/] }, async (s) => {
      await s.page.locator('#update-download-btn', { hasText: '下载并升级' }).click();
      const posted = await s.gateway.waitFor('POST /_core/update-download');
      assert.deepEqual(Object.keys(posted.body).sort(), ['url', 'version']);
      await s.page.locator('#update-download-btn:enabled', { hasText: '下载并升级' }).waitFor();
      assert.ok(await s.page.locator('#update-progress-wrap').isHidden());
    });
  });

  const installCases = [
    { name: 'ok false without error', answer: { status: 200, json: { ok: false } }, file: INSTALLER, body: { file_path: INSTALLER }, text: 'Download failed: HTTP 200' },
    { name: 'a refusal', answer: { status: 400, json: { error: 'installer changed after verification', ok: false } }, file: INSTALLER, body: { file_path: INSTALLER }, text: 'Download failed: installer changed after verification' },
    { name: 'no file path known', answer: { status: 400, json: { error: 'downloaded installer file not found', ok: false } }, file: null, body: {}, text: 'Download failed: downloaded installer file not found' },
  ];
  for (const c of installCases) {
    test(`an install that is refused shows the error state (${c.name})`, async () => {
      const ready = answers.downloadState({ status: 'ready', downloaded_bytes: 80 * MB, total_bytes: 80 * MB, percent: 100, sha256: SHA, file_path: c.file });
      const options = updateRoutes({ 'GET /_core/update-check': answers.updateCheck({ download_state: ready }), 'POST /_core/update-install': c.answer });
      await withBootPage({ ...options, locale: 'en-US', allowConsole: [/status of 400/] }, async (s) => {
        await s.page.locator('#update-download-btn', { hasText: 'Install & Restart Now' }).click();
        assert.deepEqual((await s.gateway.waitFor('POST /_core/update-install')).body, c.body);
        await label(s, c.text);
        assert.equal(await s.text('#update-download-btn'), 'Retry Download');
        assert.ok(await s.page.locator('#update-fallback-btn').isVisible());
      });
    });
  }

  test('without a download_url the buttons lead to the product download section', async () => {
    const options = updateRoutes({ 'GET /_core/update-check': answers.updateCheck({ download_url: null }) });
    await withBootPage(options, async (s) => {
      await s.page.locator('#update-fallback-btn').waitFor();
      await s.page.locator('#update-download-btn').click();
      const { url } = (await s.bridgeCall('open_in_browser')).args;
      assert.match(url, /^https:\/\/[^/]+\/#download$/);
      assert.equal(s.gateway.calls('POST /_core/update-download').length, 0);
    });
  });
});

describe('checks', () => {
  test('manual checks, a later failed check and the 30-minute re-check', async () => {
    let current = answers.noUpdate();
    const options = updateRoutes({ 'GET /_core/update-check': () => current });
    await withBootPage({ ...options, locale: 'en-US', allowConsole: [/ERR_EMPTY_RESPONSE/] }, async (s) => {
      await s.page.locator('#ver', { hasText: `v${VERSION} (Latest)` }).waitFor();
      assert.equal(await s.text('#check-update-btn'), 'Check Updates');
      await s.page.locator('#check-update-btn').click();
      await s.page.locator('#check-update-btn', { hasText: 'Up to date ✓' }).waitFor();
      await s.page.locator('#region-btn').click();
      await s.page.locator('#check-update-btn', { hasText: 'Check Updates' }).waitFor();

      current = answers.updateCheck();
      await s.page.locator('#ver-pill').click();
      await banner(s).waitFor();

      current = { ok: false, current_version: VERSION, update_available: false, error: 'HTTP 404 Not Found', download_state: answers.downloadState() };
      await s.page.locator('#check-update-btn').click();
      await s.page.locator('#ver', { hasText: `Version v${VERSION}` }).waitFor();
      assert.ok(await banner(s).isVisible(), 'an earlier banner stays');
      assert.equal(await s.text('#update-banner-title'), `🔔 New version v0.4.0 available (current v${VERSION})`);
      assert.equal(await s.text('#check-update-btn'), 'Check Updates');

      const before = s.gateway.calls('GET /_core/update-check').length;
      s.gateway.routes['GET /_core/update-check'] = 'drop';
      await s.page.clock.runFor(30 * 60 * 1000 - 1);
      assert.equal(s.gateway.calls('GET /_core/update-check').length, before);
      await s.page.clock.runFor(1);
      await s.gateway.waitFor('GET /_core/update-check', before + 1);
      await s.page.locator('#ver', { hasText: `Version v${VERSION}` }).waitFor();
    });
  });

  test('a download already running when the page starts is polled at once, and a failed poll stops quietly', async () => {
    const running = answers.downloadState({ status: 'downloading', downloaded_bytes: 8 * MB, total_bytes: 80 * MB, percent: 10 });
    const options = updateRoutes({ 'GET /_core/update-check': answers.updateCheck({ download_state: running }), 'GET /_core/update-status': 'drop' });
    await withBootPage({ ...options, allowConsole: [/ERR_EMPTY_RESPONSE/] }, async (s) => {
      await label(s, '8.0 MB / 80.0 MB (10%)');
      await s.page.clock.runFor(350);
      await s.gateway.waitFor('GET /_core/update-status');
      await s.consoleError(/ERR_EMPTY_RESPONSE/);
      await s.page.clock.runFor(3500);
      assert.equal(s.gateway.calls('GET /_core/update-status').length, 1);
      assert.equal(await s.text('#update-progress-label'), '8.0 MB / 80.0 MB (10%)');
    });
  });
});
