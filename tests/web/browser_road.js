// Headless Chromium on the workspace's road through the gateway: it loads the app, calls an
// API path, exchanges websocket messages and downloads a large file, then prints what it got
// as JSON for the calling test. Usage: node browser_road.js GATEWAY_URL
const { chromium } = require('playwright-core');

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.TERNIVALDO_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking'],
  });
  try {
    const page = await browser.newPage();
    const response = await page.goto(`${process.argv[2]}/`);
    const result = await page.evaluate(async () => {
      const api = await (await fetch('/api/hello?x=1', { method: 'POST', body: 'hi there' })).json();
      const ws = new WebSocket(`ws://${location.host}/ws/chat`);
      ws.binaryType = 'arraybuffer';
      await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
      const next = () => new Promise((resolve) => { ws.onmessage = (e) => resolve(e.data); });
      ws.send('hello ☃');
      const text = await next();
      ws.send(new Uint8Array([0, 1, 2, 255]));
      const binary = Array.from(new Uint8Array(await next()));
      ws.close();
      const big = await (await fetch('/big.bin')).arrayBuffer();
      const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', big));
      const digest = Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('');
      return { title: document.title, api, text, binary, size: big.byteLength, digest };
    });
    console.log(JSON.stringify({ status: response.status(), ...result }));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
