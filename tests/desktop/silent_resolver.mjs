// A name resolver that writes down the name of every query it gets and
// answers none, so that a lookup waits until the asker gives up.
//
//   node tests/desktop/silent_resolver.mjs LOG ADDRESS...
//
// listens on UDP port 53 of each address, appends each queried name to the
// file LOG (one per line), and prints "ready" once it listens everywhere.
import { createSocket } from 'node:dgram';
import { appendFileSync } from 'node:fs';
import { isIPv6 } from 'node:net';

// The queried name of a DNS request: its labels, from byte 12 on.
function queriedName(packet) {
  const labels = [];
  for (let at = 12; at < packet.length && packet[at] !== 0; at += packet[at] + 1) {
    labels.push(packet.toString('latin1', at + 1, at + 1 + packet[at]));
  }
  return labels.join('.');
}

async function listen(address, onName) {
  const socket = createSocket(isIPv6(address) ? 'udp6' : 'udp4');
  socket.on('message', (packet) => onName(queriedName(packet)));
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(53, address, resolve);
  });
  return socket;
}

const [log, ...addresses] = process.argv.slice(2);
if (!log || addresses.length === 0) {
  console.error('usage: silent_resolver.mjs LOG ADDRESS...');
  process.exit(2);
}
await Promise.all(addresses.map((a) => listen(a, (name) => appendFileSync(log, name + '\n'))));
console.log('ready');
