'use strict';
// A loopback stand-in for Binance: market streams on /stream and the
// WebSocket API on /ws-api. The API checks the session.logon signature with
// Node's Ed25519 against the public key it is given and answers by request
// id; on the command "account" it streams the account events of --events
// to every client that logged on and subscribed. The market side answers
// SUBSCRIBE and then sends the frames of --market.
//
//   --public-key B64   the client's Ed25519 public key, SPKI DER in base64
//   --api-key K        the API key the logon must carry
//   --market F         file with a JSON array of market frames
//   --events F         file with a JSON array of account events
//   --wrapped          the WebSocket API's form: userDataStream.subscribe
//                      answers {"subscriptionId":0} and each account event
//                      goes out as {"subscriptionId":0,"event":{...}}
// Commands beside "account": "revoke" sends the answer without id of a
// revoked session, "terminate" the wrapped eventStreamTerminated and
// "shutdown" serverShutdown, to every API client that logged on.
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const { WebSocketServer } = require('ws');
const { parseArgs, report, onCommands } = require('./peer_io');

const args = parseArgs(process.argv.slice(2));
const publicKey = crypto.createPublicKey({ key: Buffer.from(args['public-key'], 'base64'), format: 'der', type: 'spki' });
const readFrames = (file) => (file ? JSON.parse(fs.readFileSync(file, 'utf8')) : []);
const marketFrames = readFrames(args.market);
const accountEvents = readFrames(args.events);

const server = http.createServer();
const wss = new WebSocketServer({ server });

function logon(ws, request) {
  const params = request.params || {};
  const payload = `apiKey=${params.apiKey}&timestamp=${params.timestamp}`;
  const signature = Buffer.from(String(params.signature || ''), 'base64');
  const verified = signature.length === 64 && crypto.verify(null, Buffer.from(payload), publicKey, signature);
  const accepted = verified && params.apiKey === args['api-key'];
  report({ event: 'logon', verified, accepted, timestamp: params.timestamp, keys: Object.keys(params) });
  ws.authorised = accepted;
  ws.send(JSON.stringify(accepted
    ? { id: request.id, status: 200, result: { apiKey: params.apiKey, authorizedSince: Date.now() } }
    : { id: request.id, status: 401, error: { code: -1022, msg: 'Signature for this request is not valid.' } }));
}

function api(ws, request) {
  report({ event: 'request', method: request.method, id: request.id });
  switch (request.method) {
    case 'session.logon':
      logon(ws, request);
      break;
    case 'userDataStream.subscribe':
      if (!ws.authorised) {
        ws.send(JSON.stringify({ id: request.id, status: 401, error: { code: -2015, msg: 'Not logged in.' } }));
        break;
      }
      ws.subscribed = true;
      ws.send(JSON.stringify({ id: request.id, status: 200, result: args.wrapped ? { subscriptionId: 0 } : {} }));
      break;
    default:
      ws.send(JSON.stringify({ id: request.id, status: 400, error: { code: -1100, msg: 'Unknown method.' } }));
  }
}

wss.on('connection', (ws, req) => {
  report({ event: 'connection', url: req.url });
  ws.on('message', (data) => {
    let request;
    try {
      request = JSON.parse(data.toString());
    } catch (error) {
      report({ event: 'error', message: 'not JSON' });
      return;
    }
    if (req.url.startsWith('/ws-api')) {
      api(ws, request);
    } else if (request.method === 'SUBSCRIBE') {
      report({ event: 'subscribe', params: request.params, id: request.id });
      ws.send(JSON.stringify({ result: null, id: request.id }));
      for (const frame of marketFrames) ws.send(JSON.stringify(frame));
      report({ event: 'streamed', count: marketFrames.length });
    }
  });
  ws.on('close', () => report({ event: 'close', url: req.url }));
  ws.on('error', () => {});
});

const wrap = (event) => (args.wrapped ? { subscriptionId: 0, event } : event);
const sessionFrames = {
  revoke: () => ({ id: null, status: 401, error: { code: -2015, msg: 'Invalid API-key, IP, or permissions for action.' } }),
  terminate: () => ({ subscriptionId: 0, event: { e: 'eventStreamTerminated', E: Date.now() } }),
  shutdown: () => ({ event: { e: 'serverShutdown', E: Date.now() } }),
};

onCommands((command) => {
  let sent = 0;
  if (command.cmd === 'account') {
    for (const ws of wss.clients) {
      if (!ws.subscribed) continue;
      for (const event of accountEvents) ws.send(JSON.stringify(wrap(event)));
      sent += accountEvents.length;
    }
  } else if (sessionFrames[command.cmd]) {
    for (const ws of wss.clients) {
      if (!ws.authorised) continue;
      ws.send(JSON.stringify(sessionFrames[command.cmd]()));
      sent += 1;
    }
  } else {
    report({ event: 'error', message: 'unknown command ' + command.cmd });
    return;
  }
  report({ event: 'streamed', count: sent });
});

server.listen(0, '127.0.0.1', () => report({ event: 'listening', port: server.address().port }));
