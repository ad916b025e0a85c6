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
//   --refuse T           refuses a subscription that names the topic T (the
//                        "refuse" command sets it later, with the answer's
//                        "text"; "Invalid symbol :[T]" by default)
//   --auth-refusal T     answers every login with the refusal T
//   --auth-delay MS      answers a login only after MS ("auth_answered")
//   --answer-delay MS    answers a subscribe or unsubscribe only after MS
//   --server-offset MS   the server's clock runs MS ms from the host's: a
//                        login's expiry is judged by it, and every answer
//                        carries its time ("time" in milliseconds, as the
//                        exchange's "/v5/market/time" gives it too)
//
// As the exchange does, each connection holds its topics: a subscribe that
// names a topic it already holds is refused whole ("error:already
// subscribed,topic:<T>"), and "unsubscribe" drops topics.
//
// Commands: "send" a text, "close" (a code, 1000 by default) and "drop"
// (the socket cut) act on every connection, or on those whose path starts
// with "path".
const crypto = require('crypto');
const http = require('http');
const { WebSocketServer } = require('ws');
const { parseArgs, report, onCommands } = require('./peer_io');

const args = parseArgs(process.argv.slice(2));
const server = http.createServer();
const wss = new WebSocketServer({ server });
const clients = new Map();  // socket -> its path
let connections = 0;  // each connection's number, in the reports as "conn"
let refused = args.refuse !== undefined ? String(args.refuse) : undefined;
let refusalText;

const serverNow = () => Date.now() + Number(args['server-offset'] || 0);

function checkLogin(frame) {
  const list = Array.isArray(frame.args) ? frame.args : [];
  const [key, expires, signature] = list;
  if (list.length !== 3 || typeof key !== 'string' || typeof signature !== 'string') return 'Params Error';
  if (!Number.isInteger(expires)) return 'Params Error';
  if (expires <= serverNow()) return 'Params Error: expired';
  if (key !== String(args.key)) return 'API key is invalid.';
  const expected = crypto.createHmac('sha256', String(args.secret ?? '')).update('GET/realtime' + expires).digest('hex');
  return signature === expected ? null : 'Error sign, please check your signature generation algorithm.';
}

wss.on('connection', (ws, req) => {
  clients.set(ws, req.url || '');
  const held = new Set();
  const conn = ++connections;
  const isPrivate = (req.url || '').startsWith('/v5/private');
  report({ event: 'connection', url: req.url, conn });
  ws.on('message', (data) => {
    const text = data.toString();
    report({ event: 'message', text });
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    // Answers echo the request's req_id, and carry none for a request
    // without one, as the exchange's do.
    const echo = (answer) => ws.send(JSON.stringify(
      frame.req_id !== undefined ? { ...answer, req_id: frame.req_id } : answer));
    if (frame.op === 'auth') {
      const error = typeof args['auth-refusal'] === 'string' ? args['auth-refusal'] : checkLogin(frame);
      report({ event: 'auth', valid: error === null, reason: error, conn });
      setTimeout(() => {
        echo({ success: error === null, ret_msg: error ?? '', op: 'auth', conn_id: 'c1' });
        report({ event: 'auth_answered' });
      }, Number(args['auth-delay'] || 0));
    } else if (frame.op === 'subscribe') {
      report({ event: 'subscribe', topics: frame.args, url: req.url, req_id: frame.req_id, conn });
      const topics = Array.isArray(frame.args) ? frame.args : [];
      const again = topics.find((topic) => held.has(topic));
      let answer;
      if (refused !== undefined && topics.includes(refused)) {
        const text = refusalText || 'Invalid symbol :[' + refused + ']';
        answer = { success: false, ret_msg: text, conn_id: 'c1', op: 'subscribe' };
      } else if (again !== undefined) {
        answer = { success: false, ret_msg: 'error:already subscribed,topic:' + again, conn_id: 'c1', op: 'subscribe' };
      } else {
        for (const topic of topics) held.add(topic);
        answer = { success: true, ret_msg: isPrivate ? '' : 'subscribe', conn_id: 'c1', op: 'subscribe' };
      }
      report({ event: 'subscribe_answer', success: answer.success, ret_msg: answer.ret_msg, req_id: frame.req_id,
        topics, url: req.url, conn });
      setTimeout(() => { if (ws.readyState === ws.OPEN) echo(answer); }, Number(args['answer-delay'] || 0));
    } else if (frame.op === 'unsubscribe') {
      const topics = Array.isArray(frame.args) ? frame.args : [];
      report({ event: 'unsubscribe', topics, url: req.url, req_id: frame.req_id, conn });
      for (const topic of topics) held.delete(topic);
      const answer = { success: true, ret_msg: '', conn_id: 'c1', op: 'unsubscribe' };
      setTimeout(() => { if (ws.readyState === ws.OPEN) echo(answer); }, Number(args['answer-delay'] || 0));
    } else if (frame.op === 'ping') {
      report({ event: 'ping', text });
      const answer = isPrivate
        ? { op: 'pong', args: [String(serverNow())], conn_id: 'c1' }
        : { success: true, ret_msg: 'pong', conn_id: 'c1', op: 'ping' };
      echo(answer);
    }
  });
  ws.on('close', () => {
    clients.delete(ws);
    report({ event: 'close', url: req.url, conn });
  });
  ws.on('error', () => {});
});

onCommands((command) => {
  const targets = [...clients].filter(([, url]) => url.startsWith(command.path || '')).map(([ws]) => ws);
  switch (command.cmd) {
    case 'send':
      for (const ws of targets) ws.send(command.text);
      report({ event: 'sent' });
      break;
    case 'close':
      for (const ws of targets) ws.close(Number(command.code || 1000), 'bye');
      break;
    case 'drop':
      for (const ws of targets) ws.terminate();
      break;
    case 'refuse':
      refused = command.topic;
      refusalText = command.text;
      report({ event: 'refusing', topic: refused });
      break;
    default:
      report({ event: 'error', message: 'unknown command ' + command.cmd });
  }
});

server.listen(0, '127.0.0.1', () => report({ event: 'listening', port: server.address().port }));
