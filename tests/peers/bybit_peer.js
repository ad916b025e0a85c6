'use strict';
// A Bybit version 5 stream on a loopback port: it checks a login frame
// against --key and --secret as the exchange does (HMAC-SHA-256 of
// "GET/realtime" and the expiry, which must be an integer still in the
// future) and answers it, answers subscriptions, and on command sends
// frames to every connection. It reports what it sees as JSON lines.
// Pings are answered in the form of the stream the path names: the private
// stream ("/v5/private") with "op" "pong", the public ones with "op" "ping"
// and "ret_msg" "pong".
//
//   --key K --secret S   the credentials a login must carry
//   --refuse T           refuses a subscription that names the topic T
const crypto = require('crypto');
const http = require('http');
const { WebSocketServer } = require('ws');
const { parseArgs, report, onCommands } = require('./peer_io');

const args = parseArgs(process.argv.slice(2));
const server = http.createServer();
const wss = new WebSocketServer({ server });
const clients = new Set();

function checkLogin(frame) {
  const list = Array.isArray(frame.args) ? frame.args : [];
  const [key, expires, signature] = list;
  if (list.length !== 3 || typeof key !== 'string' || typeof signature !== 'string') return 'Params Error';
  if (!Number.isInteger(expires)) return 'Params Error';
  if (expires <= Date.now()) return 'Params Error: expired';
  if (key !== String(args.key)) return 'API key is invalid.';
  const expected = crypto.createHmac('sha256', String(args.secret ?? '')).update('GET/realtime' + expires).digest('hex');
  return signature === expected ? null : 'Error sign, please check your signature generation algorithm.';
}

wss.on('connection', (ws, req) => {
  clients.add(ws);
  const isPrivate = (req.url || '').startsWith('/v5/private');
  report({ event: 'connection', url: req.url });
  ws.on('message', (data) => {
    const text = data.toString();
    report({ event: 'message', text });
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    // Answers carry no req_id, as the exchange's do for requests without one.
    if (frame.op === 'auth') {
      const error = checkLogin(frame);
      report({ event: 'auth', valid: error === null, reason: error });
      ws.send(JSON.stringify({ success: error === null, ret_msg: error ?? '', op: 'auth', conn_id: 'c1' }));
    } else if (frame.op === 'subscribe') {
      report({ event: 'subscribe', topics: frame.args });
      const topics = Array.isArray(frame.args) ? frame.args : [];
      if (args.refuse !== undefined && topics.includes(String(args.refuse))) {
        ws.send(JSON.stringify({ success: false, ret_msg: 'Invalid symbol :[' + args.refuse + ']', conn_id: 'c1', op: 'subscribe' }));
      } else {
        ws.send(JSON.stringify({ success: true, ret_msg: isPrivate ? '' : 'subscribe', conn_id: 'c1', op: 'subscribe' }));
      }
    } else if (frame.op === 'ping') {
      report({ event: 'ping', text });
      const answer = isPrivate
        ? { op: 'pong', args: [String(Date.now())], conn_id: 'c1' }
        : { success: true, ret_msg: 'pong', conn_id: 'c1', op: 'ping' };
      ws.send(JSON.stringify(answer));
    }
  });
  ws.on('close', () => {
    clients.delete(ws);
    report({ event: 'close' });
  });
  ws.on('error', () => {});
});

onCommands((command) => {
  switch (command.cmd) {
    case 'send':
      for (const ws of clients) ws.send(command.text);
      report({ event: 'sent' });
      break;
    case 'close':
      for (const ws of clients) ws.close(1000, 'bye');
      break;
    default:
      report({ event: 'error', message: 'unknown command ' + command.cmd });
  }
});

server.listen(0, '127.0.0.1', () => report({ event: 'listening', port: server.address().port }));
