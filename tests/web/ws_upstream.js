// API upstream for the gateway's tests. Plain HTTP requests get their own method, URL, headers
// and body back as JSON. Websockets echo every message, and what the server saw is reported
// on standard output, one line each, so a test can check the upstream side.
//   text "headers?"  -> answers the upgrade request's URL and headers as JSON
//   text "ping-me"   -> sends a ping with payload "up-ping"
//   text "close-me"  -> closes with code 4000 and reason "bye"
// The query parameter pick=NAME makes the handshake name that subprotocol, offered or not.
const http = require('node:http');
const { WebSocketServer } = require('ws');

const web = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = Buffer.concat(chunks).toString();
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }));
});
const server = new WebSocketServer({
  server: web,
  maxPayload: 128 * 1024 * 1024,
  handleProtocols: (protocols, request) => {
    const pick = new URL(request.url, 'http://x').searchParams.get('pick');
    if (pick) return pick;
    return protocols.size ? protocols.values().next().value : false;
  },
});

web.listen(0, '127.0.0.1', () => console.log(`port ${web.address().port}`));
server.on('connection', (socket, request) => {
  console.log(`open ${request.url}`);
  socket.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    if (text === 'headers?') {
      socket.send(JSON.stringify({ url: request.url, headers: request.headers }));
    } else if (text === 'ping-me') {
      socket.ping('up-ping');
    } else if (text === 'close-me') {
      socket.close(4000, 'bye');
    } else {
      socket.send(data, { binary: isBinary });
    }
  });
  socket.on('ping', (data) => console.log(`ping ${data.toString()}`));
  socket.on('pong', (data) => console.log(`pong ${data.toString()}`));
  socket.on('close', (code, reason) => console.log(`close ${code} ${reason.toString()}`));
});
