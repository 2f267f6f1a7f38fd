// Websocket sessions that do not end politely, for bench/ws_ends.sh: plays a raw upstream on
// a free port and raw browsers through the gateway, on plain sockets, so that each side can
// keep its connection open after a close or never answer.
//   node ws_ends.js CASE SESSIONS
// prints "port N" (the upstream's) and then reads "gateway PORT PID" from standard input. It
// runs SESSIONS sessions of CASE, lets the browsers leave and watches the gateway's descriptors
// and the upstream's connections end for 5 s, then prints one JSON line of figures. Then it
// opens SESSIONS more that stay, prints "pinned", and on "stopped" prints how many browsers and
// upstream connections the gateway's stop ended.
//
// Cases: quiet (the upstream answers 101 and says nothing), upstream-close (it sends a close and
// keeps its connection), browser-close (a browser sends a close and keeps its connection; the
// upstream answers it), hold-after-close (the browser sends a close and keeps its connection,
// and so does the upstream after that close), never-answer (the upstream never answers the handshake),
// declines (it answers 200 with a Content-Length of 100 and no body).
const net = require('node:net');
const crypto = require('node:crypto');
const fs = require('node:fs');
const readline = require('node:readline');

const [kase, sessionsText] = process.argv.slice(2);
const sessions = Number(sessionsText);
const kWatchMs = 5000;
// The cases whose browsers send the close that the upstream must then see.
const browsersClose = kase === 'browser-close' || kase === 'hold-after-close';

const upstream = { sockets: [], requests: 0, ended: 0, closesSeen: [] };
const kCloseFrame = Buffer.from([0x88, 0x02, 0x03, 0xe8]);

function accept(key) {
  const digest = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  return 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
         `Sec-WebSocket-Accept: ${digest}\r\n\r\n`;
}

const server = net.createServer({ allowHalfOpen: true }, (socket) => {
  upstream.sockets.push(socket);
  let head = '';
  let upgraded = false;
  let ended = false;
  const end = () => { if (!ended) { ended = true; upstream.ended++; } };
  socket.on('end', end);
  socket.on('close', end);
  socket.on('error', () => {});
  socket.on('data', (data) => {
    if (upgraded) {
      // Frames from the gateway: only a close passed on from a browser matters here.
      if (browsersClose && data[0] === 0x88) {
        upstream.closesSeen.push(Date.now());
        if (kase === 'browser-close') { socket.write(Buffer.from([0x88, 0x00])); socket.end(); }
      }
      return;
    }
    head += data.toString('latin1');
    if (!head.includes('\r\n\r\n')) return;
    upstream.requests++;
    upgraded = true;
    const key = /sec-websocket-key: *([^\r]+)/i.exec(head)[1];
    if (kase === 'never-answer') return;
    if (kase === 'declines') { socket.write('HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n'); return; }
    socket.write(accept(key));
    if (kase === 'upstream-close') socket.write(kCloseFrame);
  });
});

// One browser: the handshake through the gateway, then what the case asks of it (nothing for a
// warm-up's).
function browser(port, list, warmUp = false) {
  const b = { socket: null, open: false, closeAt: null, closeCode: null, closeReason: '', ended: false };
  const socket = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true });
  b.socket = socket;
  let buffer = Buffer.alloc(0);
  socket.on('connect', () => {
    const key = crypto.randomBytes(16).toString('base64');
    socket.write(`GET /ws/ends HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
                 `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\n\r\n`);
  });
  socket.on('data', (data) => {
    buffer = Buffer.concat([buffer, data]);
    if (!b.open) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      b.open = buffer.subarray(0, 12).toString() === 'HTTP/1.1 101';
      buffer = buffer.subarray(end + 4);
      if (!warmUp && browsersClose) {
        socket.write(Buffer.from([0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8]));
      }
    }
    // A close frame from the gateway (unmasked, short): its code and reason.
    if (buffer.length >= 2 && buffer[0] === 0x88 && b.closeAt === null) {
      const length = buffer[1] & 0x7f;
      if (buffer.length < 2 + length) return;
      b.closeAt = Date.now();
      if (length >= 2) b.closeCode = buffer.readUInt16BE(2);
      b.closeReason = buffer.subarray(4, 2 + length).toString();
    }
  });
  socket.on('end', () => { b.ended = true; });
  socket.on('close', () => { b.ended = true; });
  socket.on('error', () => {});
  list.push(b);
  return b;
}

function descriptors(pid) {
  try { return fs.readdirSync(`/proc/${pid}/fd`).length; } catch { return -1; }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(predicate, ms) {
  const deadline = Date.now() + ms;
  while (!predicate() && Date.now() < deadline) await sleep(20);
  return predicate();
}

async function openAll(port, list) {
  const sentAt = Date.now();
  for (let i = 0; i < sessions; i++) browser(port, list);
  await until(() => list.every((b) => b.open || b.ended), kWatchMs);
  return sentAt;
}

async function run(port, pid) {
  // A warm-up round: what the gateway makes once (a resolver's own loop) is not counted.
  const warm = [];
  for (let i = 0; i < 20; i++) browser(port, warm, true);
  await until(() => warm.every((b) => b.open || b.ended), kWatchMs);
  for (const b of warm) b.socket.destroy();
  await sleep(500);
  upstream.ended = 0;
  upstream.requests = 0;
  upstream.closesSeen = [];

  const atStart = descriptors(pid);
  const list = [];
  const sentAt = await openAll(port, list);
  const opened = list.filter((b) => b.open).length;
  // What reached the other side while its sender held its connection open.
  if (kase === 'upstream-close' || kase === 'declines') {
    await until(() => list.every((b) => b.closeAt !== null), kWatchMs);
  }
  if (browsersClose) await until(() => upstream.closesSeen.length >= sessions, kWatchMs);
  if (kase === 'never-answer') await until(() => upstream.requests >= sessions, kWatchMs);
  const gotClose = list.filter((b) => b.closeAt !== null);
  const figures = {
    case: kase,
    sessions,
    opened,
    descriptors_at_start: atStart,
    descriptors_with_sessions: descriptors(pid),
    browsers_got_close: gotClose.length,
    close_codes: [...new Set(gotClose.map((b) => b.closeCode))],
    reasons: [...new Set(gotClose.map((b) => b.closeReason.slice(0, 40)))],
    browser_close_latest_ms: gotClose.length ? Math.max(...gotClose.map((b) => b.closeAt - sentAt)) : null,
    upstream_got_close: upstream.closesSeen.length,
    upstream_close_latest_ms: upstream.closesSeen.length ? Math.max(...upstream.closesSeen) - sentAt : null,
    upstream_ended_before_leaving: upstream.ended,
  };
  const leftAt = Date.now();
  for (const b of list) b.socket.destroy();
  const settled = await until(() => descriptors(pid) <= atStart && upstream.ended >= upstream.requests, kWatchMs);
  figures.descriptors_5s_after_leaving = descriptors(pid);
  figures.upstream_ended = upstream.ended;
  figures.upstream_connections = upstream.requests;
  figures.settled_ms = settled ? Date.now() - leftAt : null;
  console.log(JSON.stringify(figures));

  // Sessions that stay, for the stop.
  upstream.ended = 0;
  upstream.requests = 0;
  const pinned = [];
  await openAll(port, pinned);
  if (kase === 'never-answer') await until(() => upstream.requests >= sessions, kWatchMs);
  console.log('pinned');
  return pinned;
}

server.listen(0, '127.0.0.1', () => {
  console.log(`port ${server.address().port}`);
  let pinned = null;
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    const [word, port, pid] = line.split(' ');
    if (word === 'gateway') pinned = await run(Number(port), Number(pid));
    if (word === 'stopped') {
      await until(() => pinned.every((b) => b.ended), 2000);
      console.log(JSON.stringify({ pinned_browsers_ended: pinned.filter((b) => b.ended).length,
                                   pinned_upstream_ended: upstream.ended, pinned_upstream: upstream.requests }));
      process.exit(0);
    }
  });
});
