// Websocket echo load: `connections` clients, each with `window` messages in flight, for
// `seconds`; prints the echoed messages per second. Usage: node ws_client.js URL [seconds]
// [connections] [window] [bytes]
const WebSocket = require('ws');

const [url, seconds = '5', connections = '32', windowSize = '8', bytes = '128'] = process.argv.slice(2);
const payload = Buffer.alloc(Number(bytes), 'x');
let echoed = 0;
let open = 0;
const sockets = [];
const start = () => {
  const t0 = process.hrtime.bigint();
  setTimeout(() => {
    const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
    console.log(`${(echoed / elapsed).toFixed(0)} messages/s`);
    for (const s of sockets) s.terminate();
    process.exit(0);
  }, Number(seconds) * 1000);
  for (const s of sockets) for (let i = 0; i < Number(windowSize); i++) s.send(payload);
};
for (let i = 0; i < Number(connections); i++) {
  const s = new WebSocket(url);
  s.on('open', () => { if (++open === Number(connections)) start(); });
  s.on('message', (data) => { echoed++; s.send(data); });
  s.on('error', (e) => { console.error(e.message); process.exit(1); });
  sockets.push(s);
}
