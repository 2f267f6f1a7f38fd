// Load for bench/load.sh: many connections that each stay open and send one message a second.
//   node load_client.js http PORT CONNECTIONS SECONDS   keep-alive GET /_core/health on each
//   node load_client.js ws URL CONNECTIONS SECONDS      one 128-byte websocket message each
// Prints one JSON line: what was sent, answered, and every kind of error counted.
const net = require('node:net');
const WebSocket = require('ws');

const [mode, target, connectionsText, secondsText] = process.argv.slice(2);
const connections = Number(connectionsText);
const seconds = Number(secondsText);
// An answer later than this counts as an error; so does one still missing at the end.
const kLateMs = 5000;
const counts = { connections: 0, sent: 0, answered: 0, errors: 0, late: 0, closed: 0, refused: 0, bad_status: 0 };
const peers = [];
let stopping = false;

function report() {
  const missing = peers.reduce((n, p) => n + p.pending.length, 0);
  counts.errors = counts.late + counts.closed + counts.refused + counts.bad_status + missing;
  console.log(JSON.stringify({ mode, ...counts, missing }));
}

function httpPeer(port) {
  const peer = { pending: [], buffer: '' };
  const request = `GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
  const socket = net.connect(port, '127.0.0.1');
  peer.socket = socket;
  socket.setNoDelay(true);
  socket.setEncoding('latin1');
  socket.on('connect', () => { counts.connections++; });
  socket.on('error', () => { if (!stopping) counts.refused++; });
  socket.on('close', () => { if (!stopping) counts.closed++; clearInterval(peer.timer); });
  socket.on('data', (data) => {
    peer.buffer += data;
    for (;;) {
      const end = peer.buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = peer.buffer.slice(0, end);
      const length = Number((/\r\ncontent-length: *(\d+)/i.exec(head) || [0, 0])[1]);
      if (peer.buffer.length < end + 4 + length) return;
      peer.buffer = peer.buffer.slice(end + 4 + length);
      const sentAt = peer.pending.shift();
      if (!head.startsWith('HTTP/1.1 200')) counts.bad_status++;
      else if (Date.now() - sentAt > kLateMs) counts.late++;
      else counts.answered++;
    }
  });
  const send = () => {
    if (stopping || socket.destroyed) return;
    peer.pending.push(Date.now());
    counts.sent++;
    socket.write(request);
  };
  // Spread over the first second so the load is even, then once a second.
  setTimeout(() => { send(); peer.timer = setInterval(send, 1000); }, Math.random() * 1000);
  return peer;
}

function wsPeer(url) {
  const peer = { pending: [] };
  const payload = Buffer.alloc(128, 'x');
  const socket = new WebSocket(url);
  peer.socket = socket;
  socket.on('open', () => {
    counts.connections++;
    const send = () => {
      if (stopping || socket.readyState !== WebSocket.OPEN) return;
      peer.pending.push(Date.now());
      counts.sent++;
      socket.send(payload);
    };
    setTimeout(() => { send(); peer.timer = setInterval(send, 1000); }, Math.random() * 1000);
  });
  socket.on('message', () => {
    const sentAt = peer.pending.shift();
    if (sentAt === undefined) counts.bad_status++;
    else if (Date.now() - sentAt > kLateMs) counts.late++;
    else counts.answered++;
  });
  socket.on('error', () => { if (!stopping) counts.refused++; });
  socket.on('close', () => { if (!stopping) counts.closed++; clearInterval(peer.timer); });
  return peer;
}

// Opened in batches so the listen queue never overflows into SYN retries.
let opened = 0;
const openBatch = () => {
  for (let i = 0; i < 500 && opened < connections; i++, opened++) {
    peers.push(mode === 'ws' ? wsPeer(target) : httpPeer(Number(target)));
  }
  if (opened < connections) setTimeout(openBatch, 50);
};
openBatch();

setTimeout(() => {
  stopping = true;
  for (const p of peers) clearInterval(p.timer);
  // Answers to the last requests still count while they arrive within the late bound.
  setTimeout(() => {
    report();
    for (const p of peers) (p.socket.terminate || p.socket.destroy).call(p.socket);
    process.exit(0);
  }, 2000);
}, seconds * 1000);
