'use strict';
// A stock Socket.IO 4 server on a loopback port chosen by the system,
// scripted by the test. It reports connections (with the transport once the
// namespace is connected, and whether the access token matched, never the
// token), upgrades, the client's pongs and its events; it answers the
// broker's login ("message" event of type "terminal_login") and emits
// events or drops connections on command.
//
//   --path P                    the server's path (default /socket.io/)
//   --token T                   refuse a namespace connect whose query or
//                               auth object lacks access_token T
//   --password P                the broker login's password (default "secret")
//   --ping-interval MS --ping-timeout MS
//   --refuse-pair P             answer a POST /subscribe of pair P with
//                               {"response":{"executed":false,"error":...}}
//   --subscribe-delay MS        answer each POST /subscribe only after MS
//                               ("http_subscribe_abandoned" when the client
//                               closes it before)
//
// Beside the socket, FXCM's REST route: POST /subscribe with the form field
// "pairs" and the header "Authorization: Bearer <socket id><token>" (the id
// of a connected socket, the --token) answers {"response":{"executed":true},
// "pairs":[...]} and reports "http_subscribe"; a wrong bearer gets 401.
const http = require('http');
const { Server } = require('socket.io');
const { parseArgs, report, onCommands } = require('./peer_io');

const args = parseArgs(process.argv.slice(2));
const password = typeof args.password === 'string' ? args.password : 'secret';

function restRoute(req, res) {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    if (req.method !== 'POST' || req.url !== '/subscribe') {
      res.writeHead(404).end();
      return;
    }
    const pairs = new URLSearchParams(body).getAll('pairs');
    const bearer = String(req.headers.authorization || '');
    const token = typeof args.token === 'string' ? args.token : '';
    const authorized = [...io.sockets.sockets.keys()].some((id) => bearer === 'Bearer ' + id + token);
    report({ event: 'http_subscribe', pairs, authorized, content_type: req.headers['content-type'] || '' });
    const unknown = pairs.find((pair) => pair === args['refuse-pair']);
    const answer = () => {
      res.writeHead(authorized ? 200 : 401, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(!authorized ? { response: { executed: false, error: 'Unauthorized' } }
        : unknown ? { response: { executed: false, error: 'Unknown pair: ' + unknown } }
        : { response: { executed: true }, pairs: pairs.map((Symbol) => ({ Updated: Date.now(), Rates: [1, 2, 3, 0.5], Symbol })) }));
      report({ event: 'http_subscribed', pairs });
    };
    // A client that gives up on a post before its answer is reported.
    res.on('close', () => { if (!res.writableEnded) report({ event: 'http_subscribe_abandoned', pairs }); });
    setTimeout(answer, Number(args['subscribe-delay'] || 0));
  });
}

const httpServer = http.createServer(restRoute);
const io = new Server(httpServer, {
  path: typeof args.path === 'string' ? args.path : '/socket.io/',
  pingInterval: Number(args['ping-interval'] || 25000),
  pingTimeout: Number(args['ping-timeout'] || 20000),
});
let nextId = 1;

io.engine.on('connection', (raw) => {
  raw.on('upgrade', (transport) => report({ event: 'upgraded', transport: transport.name }));
  raw.on('packet', (packet) => {
    if (packet.type === 'pong') report({ event: 'pong' });
  });
});

if (typeof args.token === 'string') {
  io.use((socket, next) => {
    const query = socket.handshake.query.access_token;
    const auth = socket.handshake.auth && socket.handshake.auth.access_token;
    if (query === args.token && auth === args.token) return next();
    report({ event: 'rejected' });
    next(new Error('unauthorized'));
  });
}

io.on('connection', (socket) => {
  const id = nextId++;
  report({ event: 'connection', id, transport: socket.conn.transport.name, token_ok: typeof args.token === 'string' });
  socket.on('message', (message) => {
    report({ event: 'message', id, data: message });
    if (message && message.type === 'terminal_login') {
      if (String(message.password) === password) socket.send({ type: 'auth_success' });
      else socket.send({ type: 'auth_failed', error: 'Invalid account or password' });
    }
  });
  socket.onAny((name, ...values) => {
    if (name !== 'message') report({ event: 'client_event', id, name, values });
  });
  socket.on('disconnect', (reason) => report({ event: 'disconnect', id, reason }));
});

onCommands((command) => {
  switch (command.cmd) {
    case 'emit':
      io.emit(command.name, command.data);
      report({ event: 'sent' });
      break;
    case 'send':
      io.send(command.data);
      report({ event: 'sent' });
      break;
    case 'drop':
      io.disconnectSockets(true);
      break;
    default:
      report({ event: 'error', message: 'unknown command ' + command.cmd });
  }
});

httpServer.listen(0, '127.0.0.1', () => report({ event: 'listening', port: httpServer.address().port }));
