// Websocket upstream for the gateway's tests: echoes every message, and reports what it saw
// on standard output, one line each, so a test can check the upstream side.
//   text "headers?"  -> answers the upgrade request's URL and headers as JSON
//   text "ping-me"   -> sends a ping with payload "up-ping"
//   text "close-me"  -> closes with code 4000 and reason "bye"
// The query parameter pick=NAME makes the handshake name that subprotocol, offered or not.
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({
  host: '127.0.0.1',
  port: 0,
  maxPayload: 128 * 1024 * 1024,
  handleProtocols: (protocols, request) => {
    const pick = new URL(request.url, 'http://x').searchParams.get('pick');
    if (pick) return pick;
    return protocols.size ? protocols.values().next().value : false;
  },
});

server.on('listening', () => console.log(`port ${server.address().port}`));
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
