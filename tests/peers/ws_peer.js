'use strict';
// A WebSocket server on a loopback port chosen by the system, scripted by
// the test: it reports connections and received frames, and on command
// sends frames, closes, drops, stalls (reads and writes nothing, answers no
// ping) or refuses upgrades. Plain HTTP requests get a scripted reply, which
// stands in for an Engine.IO handshake.
//
//   --tls-cert F --tls-key F   serve wss with this certificate
//   --http-status N --http-body T   the reply to plain HTTP requests
//   --silent-upgrade           accept connections but never answer an upgrade
//   --close-after N            close each connection after N received frames
//   --drop-after N             drop each connection (no closing handshake) after N received frames
//   --close-on-connect         close each connection as soon as it is open
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');
const { parseArgs, report, now, onCommands } = require('./peer_io');

const args = parseArgs(process.argv.slice(2));
const server = args['tls-cert']
  ? https.createServer({ cert: fs.readFileSync(args['tls-cert']), key: fs.readFileSync(args['tls-key']) })
  : http.createServer();
const wss = new WebSocketServer({ noServer: true });
const clients = new Map();
const held = new Set();
let nextId = 1;
let refuseLeft = 0;

server.on('request', (req, res) => {
  report({ event: 'http', url: req.url });
  res.writeHead(Number(args['http-status'] || 200), { 'Content-Type': 'text/plain; charset=UTF-8' });
  res.end(typeof args['http-body'] === 'string' ? args['http-body'] : '');
});

server.on('upgrade', (req, socket, head) => {
  if (args['silent-upgrade']) {
    held.add(socket);
    report({ event: 'silent', url: req.url });
    return;
  }
  if (refuseLeft > 0) {
    refuseLeft--;
    report({ event: 'refused', url: req.url });
    socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});

wss.on('connection', (ws, req) => {
  const id = nextId++;
  let received = 0;
  clients.set(id, ws);
  report({ event: 'connection', id, url: req.url });
  if (args['close-on-connect']) ws.close(1000, 'bye');
  ws.on('message', (data, isBinary) => {
    received++;
    report({ event: 'message', id, text: isBinary ? null : data.toString(), at: now() });
    if (args['close-after'] && received >= Number(args['close-after'])) ws.close(1000, 'enough');
    if (args['drop-after'] && received >= Number(args['drop-after'])) ws.terminate();
  });
  ws.on('close', (code) => {
    clients.delete(id);
    report({ event: 'close', id, code });
  });
  ws.on('error', () => {});
});

// Writes `count` copies of one text frame straight to the socket, framed
// once here: the ws library's per-message cost would otherwise be all a
// benchmark measures.
function flood(ws, text, count, done) {
  const payload = Buffer.from(text);
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x81, payload.length]);
  } else if (payload.length < 65536) {
    header = Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
  } else {
    throw new Error('flood frames stay under 64 KiB');
  }
  const frame = Buffer.concat([header, payload]);
  const batch = Buffer.concat(Array(Math.min(count, 1000)).fill(frame));
  let left = count;
  const more = () => {
    while (left > 0) {
      const n = Math.min(left, 1000);
      left -= n;
      const chunk = n === 1000 ? batch : batch.subarray(0, n * frame.length);
      if (!ws._socket.write(chunk)) return ws._socket.once('drain', more);
    }
    done();
  };
  more();
}

onCommands((command) => {
  // A command acts on the connection "id" names, or on every one.
  const targets = command.id !== undefined ? [clients.get(command.id)].filter(Boolean) : [...clients.values()];
  switch (command.cmd) {
    case 'send':
      for (const ws of targets) ws.send(command.text);
      report({ event: 'sent' });
      break;
    case 'flood':
      for (const ws of targets) flood(ws, command.text, command.count, () => report({ event: 'flooded' }));
      break;
    case 'close':
      for (const ws of targets) ws.close(1000, 'bye');
      break;
    case 'drop':
      for (const ws of targets) ws.terminate();
      break;
    case 'stall':
      // The socket stays open but nothing is read (so no ping is answered)
      // and nothing more is sent.
      for (const ws of targets) ws._socket.pause();
      clients.clear();
      report({ event: 'stalled' });
      break;
    case 'refuse':
      refuseLeft = command.count;
      report({ event: 'refusing', count: refuseLeft });
      break;
    default:
      report({ event: 'error', message: 'unknown command ' + command.cmd });
  }
});

server.listen(0, '127.0.0.1', () => report({ event: 'listening', port: server.address().port }));
