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
//   --combined         account events go out in the combined form
//                      {"stream":"<listenKey>","data":{...}}
//   --clock-offset MS  the server's clock runs MS ms from the host's: a
//                      logon more than 1000 ms ahead of it, or older than its
//                      recvWindow, is refused with -1021; "time" answers it
//   --logon-error C    every logon is refused with code C (-2015, -1022, ...)
//   --subscribe-error C  userDataStream.subscribe is refused with code C
//   --refuse-market    SUBSCRIBE is refused
//   --answer-delay MS  SUBSCRIBE and UNSUBSCRIBE are answered only after MS
// The market side holds each connection's streams (UNSUBSCRIBE drops them)
// and, as the exchange does, drops a connection that sends more than 5
// messages within a second ("rate_exceeded").
// Every report of a connection carries its number as "conn".
// Commands beside "account": "revoke" sends the answer without id of a
// revoked session, "terminate" the wrapped eventStreamTerminated,
// "shutdown" serverShutdown and "shutdown-combined" its combined form, to
// every API client that logged on; "market-shutdown" serverShutdown and
// "market-send" a "text" to the market clients that subscribed (or to the
// one whose id is "peer"). As the Bybit peer's do, "send" (a "text"),
// "close" (a "code") and "drop" act on every connection whose path starts
// with "path" (on the API, those whose user data stream is subscribed),
// and "refuse" makes SUBSCRIBE naming the stream "topic" refused (null
// ends it).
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

const serverNow = () => Date.now() + Number(args['clock-offset'] || 0);
const messages = {
  '-2015': 'Invalid API-key, IP, or permissions for action.',
  '-1022': 'Signature for this request is not valid.',
  '-1003': 'Too many requests; current limit is 300 requests per minute.',
};
const refusal = (id, code, status) => ({ id, status, error: { code: Number(code), msg: messages[code] || 'Refused.' } });

// The signed payload: every parameter but the signature, sorted by name.
function logon(ws, request) {
  const params = request.params || {};
  const payload = Object.keys(params).filter((k) => k !== 'signature').sort()
    .map((k) => `${k}=${params[k]}`).join('&');
  const signature = Buffer.from(String(params.signature || ''), 'base64');
  const verified = signature.length === 64 && crypto.verify(null, Buffer.from(payload), publicKey, signature);
  const now = serverNow();
  const window = Number(params.recvWindow || 5000);
  let answer;
  if (params.timestamp > now + 1000) {
    answer = { id: request.id, status: 400,
      error: { code: -1021, msg: "Timestamp for this request was 1000ms ahead of the server's time." } };
  } else if (params.timestamp < now - window) {
    answer = { id: request.id, status: 400,
      error: { code: -1021, msg: 'Timestamp for this request is outside of the recvWindow.' } };
  } else if (args['logon-error']) {
    answer = refusal(request.id, args['logon-error'], 401);
  } else if (!verified || params.apiKey !== args['api-key']) {
    answer = refusal(request.id, '-1022', 401);
  } else {
    answer = { id: request.id, status: 200, result: { apiKey: params.apiKey, authorizedSince: now, serverTime: now } };
  }
  const accepted = answer.status === 200;
  report({ event: 'logon', conn: ws.peerId, verified, accepted, timestamp: params.timestamp, keys: Object.keys(params),
    code: accepted ? 0 : answer.error.code, lateness: params.timestamp - now });
  ws.authorised = accepted;
  ws.send(JSON.stringify(answer));
}

function api(ws, request) {
  report({ event: 'request', method: request.method, id: request.id, conn: ws.peerId });
  switch (request.method) {
    case 'session.logon':
      logon(ws, request);
      break;
    case 'userDataStream.subscribe':
      if (!ws.authorised) {
        ws.send(JSON.stringify({ id: request.id, status: 401, error: { code: -2015, msg: 'Not logged in.' } }));
        break;
      }
      if (args['subscribe-error']) {
        ws.send(JSON.stringify(refusal(request.id, args['subscribe-error'], 400)));
        break;
      }
      ws.subscribed = true;
      report({ event: 'subscribed', id: ws.peerId, conn: ws.peerId });
      ws.send(JSON.stringify({ id: request.id, status: 200, result: args.wrapped ? { subscriptionId: 0 } : {} }));
      break;
    case 'time':
      ws.send(JSON.stringify({ id: request.id, status: 200, result: { serverTime: serverNow() } }));
      break;
    default:
      ws.send(JSON.stringify({ id: request.id, status: 400, error: { code: -1100, msg: 'Unknown method.' } }));
  }
}

let nextId = 1;
let refusedStream = null;
wss.on('connection', (ws, req) => {
  ws.peerId = nextId++;
  ws.path = req.url || '';
  report({ event: 'connection', url: req.url, id: ws.peerId, conn: ws.peerId });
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
      return;
    }
    const now = Date.now();
    ws.received = (ws.received || []).filter((at) => at > now - 1000);
    ws.received.push(now);
    if (ws.received.length > 5) {
      report({ event: 'rate_exceeded', id: ws.peerId });
      ws.terminate();
      return;
    }
    const later = (work) => setTimeout(() => { if (ws.readyState === ws.OPEN) work(); },
      Number(args['answer-delay'] || 0));
    const params = Array.isArray(request.params) ? request.params : [];
    ws.streams = ws.streams || new Set();
    if (request.method === 'SUBSCRIBE') {
      report({ event: 'subscribe', params: request.params, topics: params, id: request.id, peer: ws.peerId,
        conn: ws.peerId });
      if (args['refuse-market'] || (refusedStream !== null && params.includes(refusedStream))) {
        report({ event: 'subscribe_answer', success: false, topics: params, conn: ws.peerId });
        later(() => ws.send(JSON.stringify({ error: { code: 2, msg: 'Invalid request: unknown stream' }, id: request.id })));
        return;
      }
      for (const stream of params) ws.streams.add(stream);
      report({ event: 'subscribe_answer', success: true, topics: params, conn: ws.peerId });
      later(() => {
        ws.send(JSON.stringify({ result: null, id: request.id }));
        for (const frame of marketFrames) ws.send(JSON.stringify(frame));
        report({ event: 'streamed', count: marketFrames.length });
      });
    } else if (request.method === 'UNSUBSCRIBE') {
      report({ event: 'unsubscribe', params: request.params, topics: params, id: request.id, peer: ws.peerId,
        conn: ws.peerId });
      for (const stream of params) ws.streams.delete(stream);
      later(() => ws.send(JSON.stringify({ result: null, id: request.id })));
    } else {
      // Not a frame of this service's market streams.
      report({ event: 'market_request', text: data.toString(), conn: ws.peerId });
    }
  });
  ws.on('close', () => report({ event: 'close', url: req.url, id: ws.peerId, conn: ws.peerId }));
  ws.on('error', () => {});
});

const listenKey = 'pqia91ma19a5s61cv6a81va65sdf19v8a65a1a5s61cv6a81va65sdf19v8a65a1';
const wrap = (event) => {
  if (args.wrapped) return { subscriptionId: 0, event };
  if (args.combined) return { stream: listenKey, data: event };
  return event;
};
const sessionFrames = {
  revoke: () => ({ id: null, status: 401, error: { code: -2015, msg: 'Invalid API-key, IP, or permissions for action.' } }),
  terminate: () => ({ subscriptionId: 0, event: { e: 'eventStreamTerminated', E: Date.now() } }),
  shutdown: () => ({ event: { e: 'serverShutdown', E: Date.now() } }),
  'shutdown-combined': () => ({ stream: '!serverShutdown', data: { e: 'serverShutdown', E: Date.now() } }),
};

// The connections on paths starting with `path`; on the API, only those
// whose user data stream is subscribed.
const onPath = (path) => [...wss.clients].filter((ws) => ws.path.startsWith(path || '') &&
  (!ws.path.startsWith('/ws-api') || ws.subscribed));

const sessionCommands = {
  send: (command) => {
    for (const ws of onPath(command.path)) ws.send(command.text);
    report({ event: 'sent' });
  },
  close: (command) => {
    for (const ws of [...wss.clients].filter((c) => c.path.startsWith(command.path || ''))) {
      ws.close(Number(command.code || 1000), 'bye');
    }
  },
  drop: (command) => {
    for (const ws of [...wss.clients].filter((c) => c.path.startsWith(command.path || ''))) ws.terminate();
  },
  refuse: (command) => {
    refusedStream = command.topic === undefined ? null : command.topic;
    report({ event: 'refusing', topic: refusedStream });
  },
};

onCommands((command) => {
  if (sessionCommands[command.cmd]) {
    sessionCommands[command.cmd](command);
    return;
  }
  let sent = 0;
  const market = [...wss.clients].filter((ws) => ws.streams !== undefined && (!command.peer || ws.peerId === command.peer));
  if (command.cmd === 'market-shutdown') {
    // The market streams' notice before the server goes.
    for (const ws of market) ws.send(JSON.stringify({ e: 'serverShutdown', E: Date.now() }));
    sent = market.length;
  } else if (command.cmd === 'market-send') {
    for (const ws of market) ws.send(command.text);
    sent = market.length;
  } else if (command.cmd === 'account') {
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
