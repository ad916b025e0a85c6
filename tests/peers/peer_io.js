'use strict';
// What both peers share: arguments, one JSON line per event on stdout, one
// JSON command per line on stdin, and exit when the test closes stdin.
const readline = require('readline');

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '');
    const next = argv[i + 1];
    if (next === undefined || next.startsWith('--')) {
      args[name] = true;
    } else {
      args[name] = next;
      i++;
    }
  }
  return args;
}

function report(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

// Microseconds on the monotonic clock.
function now() {
  return Number(process.hrtime.bigint() / 1000n);
}

function onCommands(handler) {
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (!line.trim()) return;
    try {
      handler(JSON.parse(line));
    } catch (error) {
      report({ event: 'error', message: String(error) });
    }
  });
  lines.on('close', () => process.exit(0));
}

module.exports = { parseArgs, report, now, onCommands };
