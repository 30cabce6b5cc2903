// The real program starts without the network. With name lookups sent to a
// resolver that never answers, the page takes three.js and PeerJS from the
// copies inside the program and nothing asks for the CDN's name; with no
// network at all the game starts and plays.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import * as h from './harness.mjs';

const run = promisify(execFile);
const CDN_HOST = 'unpkg.com';
const CDN_LIBRARIES = ['https://unpkg.com/peerjs@1.5.2/dist/peerjs.min.js', 'https://unpkg.com/three@0.149.0/build/three.min.js'];
const LIBRARY_COPIES = ['/vendor/three@0.149.0/three.min.js', '/vendor/peerjs@1.5.2/peerjs.min.js'];

// The addresses WebKit's content blocker refused, in name order.
const blockedAddresses = (stderr) =>
  [...new Set([...stderr.matchAll(/Content blocker prevented .* from loading a resource from (\S+)/g)].map((m) => m[1]))].sort();

// A resolver on loopback that writes down the name of every query and
// answers none.
async function silentResolver(address) {
  const names = [];
  const socket = createSocket('udp4');
  socket.on('message', (packet) => {
    const labels = [];
    for (let at = 12; at < packet.length && packet[at] !== 0; at += packet[at] + 1) {
      labels.push(packet.toString('latin1', at + 1, at + 1 + packet[at]));
    }
    names.push(labels.join('.'));
  });
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(53, address, resolve);
  });
  return { names, close: () => socket.close() };
}

// Runs a program in a mount namespace of its own whose resolver setting
// names only the given server.
function withResolver(dir, address) {
  const conf = join(dir, 'resolv.conf');
  writeFileSync(conf, `nameserver ${address}\noptions timeout:5 attempts:1\n`);
  return ['unshare', '--mount', 'sh', '-c', 'mount --bind "$0" /etc/resolv.conf && exec "$@"', conf];
}

let x, dir, resolver;
before(async () => {
  x = await h.startDisplay();
  dir = h.tempDir('stonefold-offline-');
  resolver = await silentResolver('127.0.0.53');
});
after(async () => {
  resolver?.close();
  await x?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('with lookups never answered, the libraries come from the program and the CDN is never asked', async () => {
  const wrapper = withResolver(dir, '127.0.0.53');
  const host = await h.launchHost({ x, env: { XDG_CONFIG_HOME: dir, http_proxy: undefined, https_proxy: undefined }, debug: true, wrapper });
  const page = await h.connectInspector(host.inspectorPort);
  try {
    await page.waitForPage(60000);
    await h.waitFor(() => page.evaluate('typeof toBuild === "object" && world.size > 0 && toBuild.size === 0'),
      'the start area to be meshed', 60000, 250);
    const loaded = await page.evaluate(`[THREE.REVISION, typeof Peer,
      performance.getEntriesByType('resource').map(e => new URL(e.name)).filter(u => u.pathname.endsWith('.js')).map(u => u.host === location.host ? u.pathname : u.href)]`);
    assert.deepEqual(loaded, ['149', 'function', LIBRARY_COPIES]);
    // Both addresses were refused inside the program (WebKit says so on
    // standard error with the developer tools on), and no lookup of the
    // CDN's name went out for them.
    assert.deepEqual(blockedAddresses(host.stderr()), CDN_LIBRARIES);
    assert.deepEqual(resolver.names.filter((n) => n.includes(CDN_HOST)), []);

    // Any other address goes to the network as before: its lookup is seen.
    await page.evaluate(`fetch(${JSON.stringify(`${CDN_LIBRARIES[0]}?v=1`)}).catch(() => {})`);
    await h.waitFor(() => resolver.names.includes(CDN_HOST), `a lookup of ${CDN_HOST} (seen: ${resolver.names})`, 30000);
    assert.deepEqual(blockedAddresses(host.stderr()), CDN_LIBRARIES);
  } finally {
    page.close();
    await h.closeWindow(x);
    assert.deepEqual(await host.exited, { code: 0, signal: null });
  }
});

test('with no network at all, the program starts and plays', async () => {
  const probe = fileURLToPath(new URL('./start_probe.mjs', import.meta.url));
  const network = fileURLToPath(new URL('./network.sh', import.meta.url));
  const { stdout } = await run(network, ['none', process.execPath, probe, '--play'], { timeout: 300000 });
  const start = JSON.parse(stdout);
  assert.deepEqual(start.libraries, ['object', 'function']);
  assert.deepEqual(start.resources.map((r) => new URL(r).pathname), LIBRARY_COPIES);
  assert.equal(start.play.started, true);
  assert.equal(start.play.broken.length, 3);
  assert.deepEqual(start.exit, { code: 0, signal: null });
});
